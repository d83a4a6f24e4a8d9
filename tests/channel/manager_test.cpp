// Two channel managers, a viewer end and a sharer end, joined back to back through their "Write" callbacks: every
// framed message one writes is queued and handed to the other's RecvMsg when the test pumps.
#include "channel/manager.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/host.h"
#include "channel/local.h"
#include "support/log_capture.h"
#include "support/wire.h"
#include "utils/log.h"
#include "utils/platform.h"

namespace {

using kyt_test::FromHex;
using kyt_test::ToHex;

// One channel to register. Copies share the name pointer, so the text must outlive each
// registration made from the Spec; the cases use string literals.
struct Spec {
    const char* name;
    uint32_t flags;
    bool refuseOpen; // the channel cannot be made: the sharer answers the open request "not available"
};

// Declared ahead because Registration, TestChannel and End point at one another.
struct End;

struct TestChannel;

// The context handed to RegisterChannel, which comes back in each ChannelEntry call. The channel
// manager holds its raw address, so a Registration must neither move nor go away while it is
// registered; End keeps each one behind a unique_ptr for that.
struct Registration {
    End* end;
    Spec spec;
    // Null until the first entry event; ChannelEntry stores the table it is called with, so tests
    // reach Write, SendIrp and the others through here.
    KytChannelEntryPoints* entryPoints;
    // Set from the create event to the destroy event and null otherwise, so the tests read it as
    // "this channel exists".
    TestChannel* channel;
    // Each entry event in order of arrival, including those for which nothing is made; the last
    // one tells how a registration ended.
    std::vector<uint32_t> entryEvents;
};

// The channel object itself, made on the create event and deleted on the destroy event. Its lists
// die with it, so a test has to read them before the channel is closed or the manager terminates.
struct TestChannel {
    Registration* registration;
    KytChannelHandle* handle;
    int started;
    int stopped;
    // One string per message, whether it came as plain data or as a request, so a check need not
    // know how the channel was registered.
    std::vector<std::string> received;
    std::vector<uint16_t> accessItems;
};

// What one side of the connection has seen. It belongs to the test and not to a manager, so the
// counts and lists can still be read after all channels are gone.
struct End {
    std::vector<std::unique_ptr<Registration>> registrations;
    // Counts only the channels made by ChannelEntry. "KytLocal" has an entry function of its own
    // and does not show up here.
    int created = 0;
    int destroyed = 0;
    std::vector<std::pair<std::string, int32_t>> states; // "OnChannelStateChange"
    std::vector<std::string> opened;                     // "Open"(name, id)
    std::vector<std::string> hostEvents;                 // the in-process host's callbacks

    // Compares by content and gives the first match, or null for a name that was not registered on
    // this end. A result that is not null may still have no channel.
    Registration* Find(const std::string& name)
    {
        for (auto& r : registrations) {
            if (name == r->spec.name)
                return r.get();
        }
        return nullptr;
    }
};

int32_t ChannelEvent(void* object, KytChannelHandle* handle, uint32_t event, void* argument1, void* argument2)
{
    auto* channel = static_cast<TestChannel*>(object);
    switch (event) {
    case KYT_CHANNEL_EVENT_STARTED:
        ++channel->started;
        // The channel confirms its start by calling back into the table from inside the event, and
        // the result of that call becomes the result of the event.
        return channel->registration->entryPoints->StartChannel(handle);
    case KYT_CHANNEL_EVENT_STOPPED:
        ++channel->stopped;
        return 1;
    case KYT_CHANNEL_EVENT_DATA:
        // For data events argument2 is the byte count carried in a pointer, not an address: 5
        // bytes arrive as the pointer value 5. The text is copied because argument1 belongs to the
        // caller.
        channel->received.emplace_back(static_cast<const char*>(argument1),
                                       static_cast<size_t>(reinterpret_cast<uintptr_t>(argument2)));
        return 1;
    case KYT_CHANNEL_EVENT_REQUEST: {
        KytIoRequest copy;
        KytIoRequest_Zero(&copy);
        // The request moves into a local copy, zeroed first so that the transfer does not meet
        // leftover values. If the transfer fails nothing is recorded, and the request is not
        // completed here.
        if (!KytIoRequest_Transfer(&copy, static_cast<KytIoRequest*>(argument1)))
            return -1;
        // The payload is copied out before complete runs, since a completion may release the
        // buffers. Complete is called on the copy, which holds the request after the transfer; the
        // 0 that follows differs from the 1 of an event handled in place.
        channel->received.emplace_back(static_cast<const char*>(copy.input.data), copy.input.length);
        copy.complete(&copy, 1);
        return 0;
    }
    case KYT_CHANNEL_EVENT_ACCESS:
        // The access item is the pointer value of argument1 itself, so it is narrowed back to 16
        // bits and not dereferenced.
        channel->accessItems.push_back(static_cast<uint16_t>(reinterpret_cast<uintptr_t>(argument1)));
        return 1;
    default:
        return 1;
    }
}

// The entry function shared by the test channels of both ends. It notes the event and the table
// before acting on either, so a refused create is on record too.
int32_t ChannelEntry(KytChannelEntryPoints* entryPoints, void* context, KytChannelInitHandle* initHandle,
                     uint32_t event, void* argument1, void*)
{
    auto* registration = static_cast<Registration*>(context);
    registration->entryEvents.push_back(event);
    registration->entryPoints = entryPoints;
    if (event == KYT_CHANNEL_EVENT_CREATE) {
        // Refusing before anything is allocated keeps created equal to destroyed, and
        // registration->channel stays null.
        if (registration->spec.refuseOpen)
            return -1;
        auto* channel = new TestChannel{registration, nullptr, 0, 0, {}, {}};
        // The registration points at the object before OpenChannel is called, so a lookup by name
        // made during the opening already finds it. OpenChannel fills in the handle, which Write,
        // SendIrp and CloseChannel need later.
        registration->channel = channel;
        ++registration->end->created;
        return entryPoints->OpenChannel(initHandle, channel, &channel->handle, ChannelEvent);
    }
    if (event == KYT_CHANNEL_EVENT_DESTROY) {
        auto* channel = static_cast<TestChannel*>(argument1);
        // The handle is read from the object and closed before the object is deleted. Clearing
        // registration->channel in between makes later lookups give null and not a pointer to
        // freed memory.
        const int result = entryPoints->CloseChannel(channel->handle);
        registration->channel = nullptr;
        ++registration->end->destroyed;
        delete channel;
        return result;
    }
    return 1;
}

// Returns void because ASSERT_EQ needs it. A failed assertion leaves only this function, so the
// caller carries on with the channels registered so far.
void RegisterAll(End* end, KytChannelEntryPoints* entryPoints, const std::vector<Spec>& specs)
{
    for (const Spec& spec : specs) {
        // The registration is stored before RegisterChannel gets its address, as the call reports
        // the registered event to ChannelEntry with that pointer. Further entries may move the
        // unique_ptrs in the vector but not the objects they own.
        end->registrations.push_back(std::make_unique<Registration>(Registration{end, spec, nullptr, nullptr, {}}));
        ASSERT_EQ(entryPoints->RegisterChannel(entryPoints, end->registrations.back().get(), nullptr, spec.name,
                                               spec.flags, ChannelEntry),
                  1);
    }
}

// What the sharer's platform companion does in process: it loads the server channels into the host and follows
// the channel objects through the host's callbacks.
struct CompanionConfig {
    End* end = nullptr;
    std::vector<Spec> specs;
    bool withLocal = false;
};
// MakeCompanion is given nothing but the host, so the end and the specs reach it through this
// global. The Pair constructor overwrites it, so a Pair has to load its server before the next
// Pair is built.
CompanionConfig g_companion;

// The base stands first, so the pointer that MakeCompanion returns as void* can be read as the
// base as well as cast back in FreeCompanion.
struct TestCompanion {
    KytChannelHostCompanion base;
    End* end;
};

// The cast must name the type that MakeCompanion allocated. The End is only borrowed from the Pair
// and is left alone.
void FreeCompanion(void* companion)
{
    delete static_cast<TestCompanion*>(companion);
}

// Notes the event as one string, verb, space and name, such as "Open KytClipboard", which the
// negotiation test searches for. HostStart and HostClose use the same form.
int HostOpen(void* context, const char* name, int32_t, void*)
{
    static_cast<End*>(context)->hostEvents.push_back(std::string("Open ") + name);
    return 1;
}

int HostStart(void* context, const char* name, int32_t, void*)
{
    static_cast<End*>(context)->hostEvents.push_back(std::string("Start ") + name);
    return 1;
}

int HostClose(void* context, const char* name, int32_t, void*)
{
    static_cast<End*>(context)->hostEvents.push_back(std::string("Close ") + name);
    return 1;
}

// Gives null both for an unknown name and for a registered one whose channel does not exist at the
// moment.
void* HostGetByName(void* context, const char* name)
{
    Registration* r = static_cast<End*>(context)->Find(name);
    return r ? r->channel : nullptr;
}

// The callbacks go in before the channels are registered, so no open or start of a channel can
// come too early to be noted. The local channel is loaded last and only on request, because most
// negotiation tests count and compare just their own channels.
void* MakeCompanion(KytChannelHost* host)
{
    End* end = g_companion.end;
    KytChannelHost_RegisterCallback(host, "Open", HostOpen, end);
    KytChannelHost_RegisterCallback(host, "Start", HostStart, end);
    KytChannelHost_RegisterCallback(host, "Close", HostClose, end);
    KytChannelHost_RegisterCallback(host, "GetByName", HostGetByName, end);
    RegisterAll(end, KytChannelHost_GetEntryPoints(host), g_companion.specs);
    if (g_companion.withLocal) {
        const KytChannelEntryFn entries[] = {KytLocalServer_ChannelEntry};
        EXPECT_EQ(KytChannelHost_LoadChannels(host, entries, 1), 0);
    }
    return new TestCompanion{{nullptr, FreeCompanion}, end};
}

// Only an address to recognise: the static gives the same pointer on each call, so tests can
// compare it, but there is no access control behind it to read. The managers need it because
// creating one with a null access control gives null.
KytAccessControl* FakeAccessControl()
{
    static int object;
    return reinterpret_cast<KytAccessControl*>(&object);
}

// Appends without dropping repeats, so a state reported twice shows up twice.
void OnState(void* context, const char* name, int32_t state)
{
    static_cast<End*>(context)->states.emplace_back(name, state);
}

// Notes name and id together, for example "KytClipboard=0".
void OnOpen(void* context, const char* name, int32_t id, void*)
{
    static_cast<End*>(context)->opened.push_back(std::string(name) + "=" + std::to_string(id));
}

// Owns both managers and everything their callbacks write to. The destructor body frees the
// managers while the ends, the lists and the wire are still alive, so callbacks made during the
// freeing have valid targets.
class Pair {
public:
    End clientEnd;
    End serverEnd;
    KytChannelManager* client = nullptr;
    KytChannelManager* server = nullptr;
    // Grows with each write and is not shortened by Pump, so a test can look at a whole exchange
    // after it was delivered.
    std::vector<std::string> sentByClient; // hex of every framed message
    std::vector<std::string> sentByServer;

    // The viewer's channels are registered here at once, while the sharer's are only noted in
    // g_companion and come into being when Begin loads the server. Until then
    // serverEnd.registrations is empty.
    Pair(const std::vector<Spec>& clientSpecs, const std::vector<Spec>& serverSpecs, bool stoppedOnOpen = false,
         bool withLocal = false)
    {
        client = KytChannelManager_New(false, false, FakeAccessControl());
        server = KytChannelManager_New(true, false, FakeAccessControl());
        EXPECT_NE(client, nullptr);
        EXPECT_NE(server, nullptr);
        // The "Write" callbacks get the Pair as context, since both directions share one wire; the
        // state and open callbacks get the End they report for.
        KytChannelManager_RegisterCallback(client, "Write", ToServer, this);
        KytChannelManager_RegisterCallback(server, "Write", ToClient, this);
        KytChannelManager_RegisterCallback(client, "OnChannelStateChange", OnState, &clientEnd);
        KytChannelManager_RegisterCallback(server, "OnChannelStateChange", OnState, &serverEnd);
        KytChannelManager_RegisterCallback(client, "Open", OnOpen, &clientEnd);
        KytChannelManager_RegisterCallback(server, "Open", OnOpen, &serverEnd);
        // Set on the sharer only: with 1 the channels of both ends stay stopped after activation
        // until StartStoppedChannels is called on the sharer.
        KytChannelManager_SetChannelsStateOnOpen(server, stoppedOnOpen ? 1 : 0);
        RegisterAll(&clientEnd, KytChannelManager_GetEntryPoints(client), clientSpecs);
        g_companion.end = &serverEnd;
        g_companion.specs = serverSpecs;
        g_companion.withLocal = withLocal;
        KytPlatform_SetEntry(nullptr, "KytChannelHost", reinterpret_cast<KytPlatformFn>(&MakeCompanion));
    }

    // Freeing comes before the count check, because channels still open are destroyed on the way.
    // The platform entry is taken out again so that a later test does not get this companion.
    // Tests that have already called Terminate pass through here too.
    ~Pair()
    {
        KytChannelManager_Free(client);
        KytChannelManager_Free(server);
        KytPlatform_SetEntry(nullptr, "KytChannelHost", nullptr);
        EXPECT_EQ(clientEnd.created, clientEnd.destroyed);
        EXPECT_EQ(serverEnd.created, serverEnd.destroyed);
    }

    // Load the sharer's end and start the negotiation. The viewer's channels are the test's own registrations: its
    // manager is not loaded, as loading a viewer's manager only registers the channels of the client entry table
    // (what the entry-table tests cover), which would stand beside the test channels of the same names.
    void Begin()
    {
        // The server is loaded first, since that creates the companion and its channels, and it
        // has to be ready before the client's list request is delivered. Nothing is delivered
        // here; the messages wait on the wire for Pump.
        ASSERT_EQ(KytChannelManager_Load(server), 1);
        ASSERT_EQ(KytChannelManager_Begin(server), 1);
        ASSERT_GT(KytChannelManager_Begin(client), 0);
    }

    // Delivers at most the given number of messages, or with a negative number runs until the wire
    // is empty, answers queued on the way included. The result is the number delivered, so Pump(3)
    // on a wire that runs dry after two gives 2.
    int Pump(int steps = -1)
    {
        int delivered = 0;
        while (steps < 0 || delivered < steps) {
            Message m;
            {
                // The lock covers only taking the message. RecvMsg may answer through "Write",
                // which ends in Queue and takes the same mutex, so holding it during delivery
                // would deadlock.
                std::lock_guard<std::mutex> guard(lock_);
                if (wire_.empty())
                    break;
                m = std::move(wire_.front());
                wire_.pop_front();
            }
            KytStream s{};
            // The stream borrows the bytes of m, so m must stay alive until RecvMsg is done with
            // the header read from it.
            s.buffer = s.pointer = m.bytes.data();
            s.length = s.capacity = m.bytes.size();
            KytProtoHeader header{};
            EXPECT_EQ(KytProto_ReadHeader(&s, &header), 1);
            // Each write must be exactly one whole message. The length includes the 4 header
            // bytes: a body of 34 bytes makes a message of 38.
            EXPECT_EQ(header.messageLength, m.bytes.size());
            // An answered open request gives the result of sending the answer.
            EXPECT_GT(KytChannelManager_RecvMsg(m.toServer ? server : client, &header), 0);
            ++delivered;
        }
        return delivered;
    }

    // Both ends must have finished negotiating before either is activated. No delivery follows the
    // activation, so whatever is sent from then on is for the test to pump. A failed assertion
    // returns to the test without stopping it.
    void Connect()
    {
        Begin();
        Pump();
        ASSERT_EQ(KytChannelManager_GetState(client), KYT_CHANNEL_MANAGER_READY);
        ASSERT_EQ(KytChannelManager_GetState(server), KYT_CHANNEL_MANAGER_READY);
        ASSERT_EQ(KytChannelManager_Activate(server), 1);
        ASSERT_EQ(KytChannelManager_Activate(client), 1);
    }

private:
    struct Message {
        bool toServer = false;
        std::vector<uint8_t> bytes;
    };
    // Guards the wire, and in Queue the lists of sent messages as well.
    std::mutex lock_;
    std::deque<Message> wire_;

    // Copies the bytes, as the writer's buffer need not outlive the call, and answers with the
    // full length as a write that succeeded. That count comes back to the channel: writing "hi"
    // gives 6, made of 4 header bytes and 2 of data.
    static int32_t Queue(Pair* pair, bool toServer, const uint8_t* data, uint32_t length)
    {
        std::lock_guard<std::mutex> guard(pair->lock_);
        pair->wire_.push_back({toServer, std::vector<uint8_t>(data, data + length)});
        (toServer ? pair->sentByClient : pair->sentByServer).push_back(ToHex(data, length));
        return static_cast<int32_t>(length);
    }
    // Static so that it fits the callback type; the Pair travels in the context.
    static int32_t ToServer(void* context, const uint8_t* data, uint32_t length)
    {
        return Queue(static_cast<Pair*>(context), true, data, length);
    }
    static int32_t ToClient(void* context, const uint8_t* data, uint32_t length)
    {
        return Queue(static_cast<Pair*>(context), false, data, length);
    }
};

// The two sets differ in the single bit 0x10000. Most cases give the first to the viewer and the
// second to the sharer, but "all available" swaps them for "KytChat".
constexpr uint32_t CLIENT_FLAGS = 0x60000;
constexpr uint32_t SERVER_FLAGS = 0x70000;
// Added to some channels so that a case covers both deliveries: ChannelEvent puts data events and
// request events into the same list.
constexpr uint32_t AS_REQUESTS = KYT_CHANNEL_FLAG_DATA_AS_REQUESTS;

// Sends one message from every started channel on each end, through Write and through a "Send" request in turn,
// and checks that exactly the started channels of the other end with the same name received it.
void ExpectDataBothWays(Pair& pair, const std::vector<std::string>& open)
{
    // Each direction is run to its end before the other starts, so a failure tells which way the
    // data was lost.
    for (bool fromClient : {true, false}) {
        End& from = fromClient ? pair.clientEnd : pair.serverEnd;
        End& to = fromClient ? pair.serverEnd : pair.clientEnd;
        for (auto& r : to.registrations) {
            // Messages from earlier traffic are dropped first, as the comparison below is for
            // exact equality.
            if (r->channel)
                r->channel->received.clear();
        }
        int n = 0;
        for (const std::string& name : open) {
            Registration* r = from.Find(name);
            ASSERT_TRUE(r && r->channel) << name;
            const std::string text = (fromClient ? "c>" : "s>") + name;
            KytChannelEntryPoints* ep = r->entryPoints;
            // Even places in the list use Write and odd places a request: of four channels the
            // first and third write, the second and fourth send requests. A list with one name
            // would exercise Write alone.
            if (n++ % 2 == 0) {
                EXPECT_GT(ep->Write(r->channel->handle, text.data(), static_cast<int32_t>(text.size())), 0);
            } else {
                KytIoRequest request;
                KytIoRequest_Init(&request);
                request.type = KYT_CHANNEL_IRP_SEND;
                // The payload stays the property of text, as no owning flag is set. Both text and
                // the request go out of scope before Pump runs, so SendIrp has to be done with the
                // bytes when it returns.
                request.input.data = const_cast<char*>(text.data());
                request.input.length = static_cast<uint32_t>(text.size());
                EXPECT_EQ(ep->SendIrp(r->channel->handle, &request, 0), 1);
            }
        }
        // Delivered only after all channels have sent, so the messages of several channels are on
        // the wire together and must be sorted out by id.
        pair.Pump();
        // Runs over all registrations of the receiving end, not just the open ones: a refused or
        // unmatched channel is expected to have an empty list.
        for (auto& r : to.registrations) {
            std::vector<std::string> expected;
            for (const std::string& name : open) {
                if (name == r->spec.name)
                    expected.push_back((fromClient ? "c>" : "s>") + name);
            }
            std::vector<std::string> got = r->channel ? r->channel->received : std::vector<std::string>{};
            EXPECT_EQ(got, expected) << (fromClient ? "to the sharer: " : "to the viewer: ") << r->spec.name;
        }
    }
}

// The order of open decides which channels use Write and which use requests. In clientIds -1
// stands for a channel that was refused or had no partner.
struct NegotiationCase {
    const char* label;
    std::vector<Spec> client;
    std::vector<Spec> server;
    bool stoppedOnOpen;
    std::vector<std::string> open; // started on both ends once the case is done
    std::map<std::string, int32_t> clientIds;
};

TEST(ChannelManagerTest, NegotiatesAndCarriesDataBothWays)
{
    const std::vector<NegotiationCase> cases = {
        {"all available",
         {{"KytClipboard", CLIENT_FLAGS, false},
          {"KytFileTransfer", CLIENT_FLAGS | AS_REQUESTS, false},
          {"KytExec", CLIENT_FLAGS, false},
          {"KytChat", SERVER_FLAGS, false}},
         {{"KytClipboard", SERVER_FLAGS, false},
          {"KytFileTransfer", SERVER_FLAGS, false},
          {"KytExec", SERVER_FLAGS | AS_REQUESTS, false},
          {"KytChat", CLIENT_FLAGS, false}},
         false,
         {"KytClipboard", "KytFileTransfer", "KytExec", "KytChat"},
         {{"KytClipboard", 0}, {"KytFileTransfer", 1}, {"KytExec", 2}, {"KytChat", 3}}},
        // The sharer refuses the second channel: every later channel's id differs from its place in the
        // viewer's table, and its data must still arrive.
        {"one unavailable",
         {{"KytClipboard", CLIENT_FLAGS, false},
          {"KytFileTransfer", CLIENT_FLAGS, false},
          {"KytExec", CLIENT_FLAGS | AS_REQUESTS, false},
          {"KytChat", CLIENT_FLAGS, false}},
         {{"KytClipboard", SERVER_FLAGS, false},
          {"KytFileTransfer", SERVER_FLAGS, true},
          {"KytExec", SERVER_FLAGS, false},
          {"KytChat", SERVER_FLAGS | AS_REQUESTS, false}},
         false,
         {"KytClipboard", "KytExec", "KytChat"},
         {{"KytClipboard", 0}, {"KytFileTransfer", -1}, {"KytExec", 1}, {"KytChat", 2}}},
        // Only the intersection opens, in the sharer's list order.
        {"intersection",
         {{"KytChat", CLIENT_FLAGS, false}, {"KytExec", CLIENT_FLAGS, false}, {"KytClipboard", CLIENT_FLAGS, false}},
         {{"KytClipboard", SERVER_FLAGS, false},
          {"KytFileTransfer", SERVER_FLAGS, false},
          {"KytChat", SERVER_FLAGS, false}},
         false,
         {"KytClipboard", "KytChat"},
         {{"KytClipboard", 0}, {"KytChat", 1}, {"KytExec", -1}}},
        {"started later",
         {{"KytClipboard", CLIENT_FLAGS, false}, {"KytChat", CLIENT_FLAGS | AS_REQUESTS, false}},
         {{"KytClipboard", SERVER_FLAGS, false}, {"KytChat", SERVER_FLAGS, false}},
         true,
         {"KytClipboard", "KytChat"},
         {{"KytClipboard", 0}, {"KytChat", 1}}},
    };
    for (const NegotiationCase& c : cases) {
        SCOPED_TRACE(c.label);
        {
            // A new Pair for each case, destroyed inside the trace, so that a mismatch of created
            // and destroyed channels is reported with the label of its case.
            Pair pair(c.client, c.server, c.stoppedOnOpen);
            pair.Connect();
            if (c.stoppedOnOpen) {
                for (const std::string& name : c.open) {
                    EXPECT_EQ(KytChannelManager_GetChannelState(pair.client, name.c_str()), KYT_CHANNEL_STATE_STOPPED);
                    EXPECT_EQ(KytChannelManager_GetChannelState(pair.server, name.c_str()), KYT_CHANNEL_STATE_STOPPED);
                    // Activation alone must not have started anything yet.
                    EXPECT_EQ(pair.clientEnd.Find(name)->channel->started, 0);
                }
                KytChannelManager_StartStoppedChannels(pair.server);
                // One message starts both channels of the case. The count also shows that
                // activation itself put nothing on the wire, since Connect does not pump
                // afterwards.
                EXPECT_EQ(pair.Pump(), 1); // one ChannelStartReq
            }
            for (const std::string& name : c.open) {
                EXPECT_EQ(KytChannelManager_GetChannelState(pair.client, name.c_str()), KYT_CHANNEL_STATE_STARTED)
                    << name;
                EXPECT_EQ(KytChannelManager_GetChannelState(pair.server, name.c_str()), KYT_CHANNEL_STATE_STARTED)
                    << name;
                // Exactly 1, so a start that is reported twice fails as well.
                EXPECT_EQ(pair.clientEnd.Find(name)->channel->started, 1) << name;
                EXPECT_EQ(pair.serverEnd.Find(name)->channel->started, 1) << name;
            }
            for (const auto& [name, id] : c.clientIds)
                EXPECT_EQ(KytChannelManager_GetChannelId(pair.client, name.c_str()), id) << name;
            for (const std::string& name : c.open) {
                // Data messages carry only the id, so both ends must have settled on the same one
                // for each name.
                EXPECT_EQ(KytChannelManager_GetChannelId(pair.server, name.c_str()),
                          KytChannelManager_GetChannelId(pair.client, name.c_str()))
                    << name;
            }
            ExpectDataBothWays(pair, c.open);
            // The in-process host learnt of every sharer channel that opened and started.
            for (const std::string& name : c.open) {
                EXPECT_NE(std::find(pair.serverEnd.hostEvents.begin(), pair.serverEnd.hostEvents.end(), "Open " + name),
                          pair.serverEnd.hostEvents.end());
                EXPECT_NE(
                    std::find(pair.serverEnd.hostEvents.begin(), pair.serverEnd.hostEvents.end(), "Start " + name),
                    pair.serverEnd.hostEvents.end());
            }
        }
    }
}

// Terminate at every point of the exchange: every channel object made is destroyed, every channel that opened
// ends Final, and every registration hears it is removed.
TEST(ChannelManagerTest, TerminatesInEveryState)
{
    const std::vector<Spec> client = {{"KytClipboard", CLIENT_FLAGS, false}, {"KytChat", CLIENT_FLAGS, false}};
    const std::vector<Spec> server = {{"KytClipboard", SERVER_FLAGS, false}, {"KytChat", SERVER_FLAGS, false}};
    const struct {
        const char* label;
        // Each delivery moves one end forward. The first message takes the sharer from 1 to 2, the
        // second the viewer from 1 to 2, the third the sharer to 3 and the fourth the viewer to 3.
        // The value -2 skips loading altogether, so both states stay 0.
        int steps; // messages delivered before Terminate; -1: all, then activation
        int32_t clientState;
        int32_t serverState;
        bool started;
    } cases[] = {
        {"before load", -2, 0, 0, false},   {"list requested", 0, 1, 1, false}, {"list answered", 1, 1, 2, false},
        {"open requested", 2, 2, 2, false}, {"open answered", 3, 2, 3, false},  {"ids assigned", 4, 3, 3, false},
        {"active", -1, 3, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Pair pair(client, server, false, true);
        if (c.steps >= -1) {
            pair.Begin();
            if (c.steps >= 0) {
                pair.Pump(c.steps);
            } else {
                pair.Pump();
                ASSERT_EQ(KytChannelManager_Activate(pair.server), 1);
                ASSERT_EQ(KytChannelManager_Activate(pair.client), 1);
            }
        } else {
            // Without a finished negotiation there is nothing to activate, and the call is
            // refused.
            EXPECT_EQ(KytChannelManager_Activate(pair.client), -1);
        }
        EXPECT_EQ(KytChannelManager_GetState(pair.client), c.clientState);
        EXPECT_EQ(KytChannelManager_GetState(pair.server), c.serverState);
        // No messages are pumped between or after the two calls, so each end must clean up without
        // hearing from the other.
        EXPECT_EQ(KytChannelManager_Terminate(pair.client), 1);
        EXPECT_EQ(KytChannelManager_Terminate(pair.server), 1);
        for (End* end : {&pair.clientEnd, &pair.serverEnd}) {
            EXPECT_EQ(end->created, end->destroyed);
            // Comparing created with itself makes this a check for the started case only; in the
            // others the number depends on how far the exchange got. Two is the number of specs
            // per end, with "KytLocal" uncounted.
            EXPECT_EQ(end->created, c.started ? 2 : end->created);
            // Added by hand, because the local channel has no Registration in the end's list.
            std::vector<std::string> names = {"KytLocal"};
            for (auto& r : end->registrations) {
                EXPECT_EQ(r->channel, nullptr);
                EXPECT_EQ(r->entryEvents.back(), KYT_CHANNEL_EVENT_UNREGISTERED) << r->spec.name;
                names.push_back(r->spec.name);
            }
            // Each channel that was made ends Final; a started one is stopped first.
            for (const std::string& name : names) {
                std::vector<int32_t> seen;
                for (const auto& [n, state] : end->states) {
                    if (n == name)
                        seen.push_back(state);
                }
                // A channel that was not made before Terminate reported no state, and there is
                // nothing to check for it.
                if (seen.empty())
                    continue;
                EXPECT_EQ(seen.back(), KYT_CHANNEL_STATE_FINAL) << name;
                const bool wasStarted = std::find(seen.begin(), seen.end(), KYT_CHANNEL_STATE_STARTED) != seen.end();
                if (wasStarted) {
                    // Started, Stopped and Final need at least three entries, and the check guards
                    // the index from the end on the next line.
                    ASSERT_GE(seen.size(), 3u);
                    EXPECT_EQ(seen[seen.size() - 2], KYT_CHANNEL_STATE_STOPPED) << name;
                }
                // The local channel starts when the server is loaded, ahead of the negotiation, so
                // it may have been started in cases where the others were not.
                if (name != "KytLocal") {
                    EXPECT_EQ(wasStarted, c.started) << name;
                }
            }
        }
        if (c.started) {
            // After Terminate the names are no longer known to the manager, which is not the same
            // as being reported Final.
            for (auto& r : pair.clientEnd.registrations)
                EXPECT_EQ(KytChannelManager_GetChannelState(pair.client, r->spec.name), KYT_CHANNEL_STATE_INVALID);
        }
    }
}

TEST(ChannelManagerTest, StateChangesAreReportedOnce)
{
    // Opening stopped puts a Stopped between Open and Started, so Stopped is expected twice: once
    // while waiting and once on the way to Final.
    Pair pair({{"KytClipboard", CLIENT_FLAGS, false}}, {{"KytClipboard", SERVER_FLAGS, false}}, true);
    pair.Connect();
    KytChannelManager_StartStoppedChannels(pair.server);
    pair.Pump();
    KytChannelManager_Terminate(pair.client);
    const std::vector<std::pair<std::string, int32_t>> expected = {
        {"KytClipboard", KYT_CHANNEL_STATE_INITIAL}, {"KytClipboard", KYT_CHANNEL_STATE_OPEN},
        {"KytClipboard", KYT_CHANNEL_STATE_STOPPED}, {"KytClipboard", KYT_CHANNEL_STATE_STARTED},
        {"KytClipboard", KYT_CHANNEL_STATE_STOPPED}, {"KytClipboard", KYT_CHANNEL_STATE_FINAL}};
    // The whole list is compared, so a missing, repeated or reordered report fails.
    EXPECT_EQ(pair.clientEnd.states, expected);
    EXPECT_EQ(pair.clientEnd.opened, std::vector<std::string>{"KytClipboard=0"});
}

// The CHANNEL messages of one exchange, byte for byte: the viewer asks for two channels, the sharer has one of
// them and answers the open request of both ("not available" for the other).
TEST(ChannelManagerTest, ChannelMessagesGolden)
{
    // The sharer's "KytExec" is registered but refuses to open. It therefore appears in the list
    // answer like the other and fails only in the open answer.
    Pair pair({{"KytClipboard", CLIENT_FLAGS, false}, {"KytExec", CLIENT_FLAGS, false}},
              {{"KytClipboard", SERVER_FLAGS, false}, {"KytExec", SERVER_FLAGS, true}}, true);
    pair.Connect();
    KytChannelManager_StartStoppedChannels(pair.server);
    pair.Pump();
    // The leading byte counts the characters without the closing zero: 0x0C is 12, so the string
    // takes 14 bytes on the wire, and "KytExec" takes 9.
    const std::string clipboard = "0C 4B7974436C6970626F617264 00"; // String64 "KytClipboard"
    const std::string exec = "07 4B7974457865 63 00";               // String64 "KytExec"
    // The counts are checked before the lists are indexed. The body length 0x22 is 34: 3 bytes up
    // to the count, then 4 + 14 for the first entry and 4 + 9 for the second. The start request
    // has one entry, 3 + 18 = 21, or 0x15.
    ASSERT_EQ(pair.sentByClient.size(), 2u);
    ASSERT_EQ(pair.sentByServer.size(), 3u);
    // ListReq: header {body 0x22, type 6, class 0 | short}, subtype 1, flags 0, count 2, entries with value 0.
    EXPECT_EQ(pair.sentByClient[0],
              kyt_test::Canonical("2200 06 80 | 01 00 02 | 00000000 " + clipboard + " | 00000000 " + exec));
    // ListRsp: the sharer's channels, each starting stopped (value 4).
    EXPECT_EQ(pair.sentByServer[0],
              kyt_test::Canonical("2200 06 80 | 02 00 02 | 04000000 " + clipboard + " | 04000000 " + exec));
    // OpenReq: the entries copied unchanged.
    EXPECT_EQ(pair.sentByClient[1],
              kyt_test::Canonical("2200 06 80 | 03 00 02 | 04000000 " + clipboard + " | 04000000 " + exec));
    // OpenRsp: id 0, and 0x80000001 for the channel that could not be made.
    EXPECT_EQ(pair.sentByServer[1],
              kyt_test::Canonical("2200 06 80 | 04 00 02 | 00000000 " + clipboard + " | 01000080 " + exec));
    // StartReq for the channel that waited stopped.
    EXPECT_EQ(pair.sentByServer[2], kyt_test::Canonical("1500 06 80 | 07 00 01 | 00000000 " + clipboard));
    // Channel data: class 1, the channel id as type.
    Registration* r = pair.clientEnd.Find("KytClipboard");
    ASSERT_TRUE(r && r->channel);
    // The result counts the framed message, 4 header bytes and 2 of data.
    EXPECT_EQ(r->entryPoints->Write(r->channel->handle, "hi", 2), 6);
    EXPECT_EQ(pair.sentByClient.back(), kyt_test::Canonical("0200 00 81 | 6869"));
    // Delivers the data message as well, so the sharer must accept what was just compared.
    pair.Pump();
}

TEST(ChannelManagerTest, RegistrationRules)
{
    KytChannelManager* manager = KytChannelManager_New(false, false, FakeAccessControl());
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(KytChannelManager_New(false, false, nullptr), nullptr);
    KytChannelEntryPoints* ep = KytChannelManager_GetEntryPoints(manager);
    EXPECT_EQ(ep->size, 96u);
    End end;
    // One registration serves all cases, so its event list shows how many of them got as far as
    // the entry function.
    Registration reg{&end, {"x", 0, false}, nullptr, nullptr, {}};
    // The two lengths sit on either side of the limit: 63 characters are accepted and 64 are not.
    // The strings must outlive the table of cases, which keeps pointers into them.
    const std::string name63(63, 'n');
    const std::string name64(64, 'n');
    const struct {
        const char* name;
        uint32_t flags;
        bool withCallback;
        int result;
    } cases[] = {
        {name63.c_str(), 0, true, 1}, {name64.c_str(), 0, true, -1}, {"", 0, true, -1},
        {nullptr, 0, true, -1},       {"KytExec", 0, false, -1},
    };
    for (const auto& c : cases) {
        KytChannelInitHandle* handle = nullptr;
        EXPECT_EQ(ep->RegisterChannel(ep, &reg, &handle, c.name, c.flags, c.withCallback ? ChannelEntry : nullptr),
                  c.result);
        // A refused registration must leave the caller's handle null, not just return -1.
        EXPECT_EQ(handle != nullptr, c.result == 1);
    }
    // Only the accepted registration heard event 1.
    EXPECT_EQ(reg.entryEvents, std::vector<uint32_t>{KYT_CHANNEL_EVENT_REGISTERED});
    EXPECT_EQ(KytChannelManager_GetChannelState(manager, "unknown"), KYT_CHANNEL_STATE_INVALID);
    // The accepted registration has &reg as its context, so the manager is freed while reg and end
    // are still in scope.
    KytChannelManager_Free(manager);
}

// Channel data under an id no channel carries is dropped with the log, and the session goes on.
TEST(ChannelManagerTest, DataForAnUnknownIdIsDropped)
{
    Pair pair({{"KytClipboard", CLIENT_FLAGS, false}}, {{"KytClipboard", SERVER_FLAGS, false}});
    pair.Connect();
    kyt_test::LogCapture logs;
    // Type 5 is used as the channel id, while the only open channel has id 0. The message goes
    // straight to the server and does not pass the wire.
    std::vector<uint8_t> message = FromHex("0100 05 81 | 41");
    KytStream s{};
    s.buffer = s.pointer = message.data();
    s.length = s.capacity = message.size();
    KytProtoHeader header{};
    ASSERT_EQ(KytProto_ReadHeader(&s, &header), 1);
    // The result is still 1: an unknown id is not treated as a failure of the connection.
    EXPECT_EQ(KytChannelManager_RecvMsg(pair.server, &header), 1);
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "Received IRP for invalid channel id: 5"), 1);
    EXPECT_TRUE(pair.serverEnd.Find("KytClipboard")->channel->received.empty());
    // A CHANNEL body that breaks off is refused.
    std::vector<uint8_t> broken = FromHex("0400 06 80 | 03 00 01 00");
    // Buffer and pointer are both set anew, because the stream is reused after reading the first
    // message. This body announces one entry but ends after the first byte of its 4-byte value, so
    // the header is read without trouble and only the body is refused.
    s.buffer = s.pointer = broken.data();
    s.length = s.capacity = broken.size();
    ASSERT_EQ(KytProto_ReadHeader(&s, &header), 1);
    EXPECT_EQ(KytChannelManager_RecvMsg(pair.server, &header), -1);
    // Write with nothing to write sends nothing.
    Registration* r = pair.clientEnd.Find("KytClipboard");
    const size_t sent = pair.sentByClient.size();
    // A length of zero is a success with nothing sent, while a negative length or a null pointer
    // with a length is an error. The unchanged count below shows that none of the three reached
    // the wire.
    EXPECT_EQ(r->entryPoints->Write(r->channel->handle, "x", 0), 0);
    EXPECT_EQ(r->entryPoints->Write(r->channel->handle, "x", -1), -1);
    EXPECT_EQ(r->entryPoints->Write(r->channel->handle, nullptr, 3), -1);
    EXPECT_EQ(pair.sentByClient.size(), sent);
}

TEST(ChannelManagerTest, AccessChangesReachStartedAndWaitingChannels)
{
    Pair pair({{"KytClipboard", CLIENT_FLAGS, false}},
              {{"KytClipboard", SERVER_FLAGS, false}, {"KytChat", SERVER_FLAGS, false}}, false);
    pair.Connect();
    // Called on the sharer only; the item has to arrive at its clipboard channel exactly once.
    KytChannelManager_OnAccessControlEnable(pair.server, KYT_ACCESS_CONTROL_CLIPBOARD);
    EXPECT_EQ(pair.serverEnd.Find("KytClipboard")->channel->accessItems,
              std::vector<uint16_t>{KYT_ACCESS_CONTROL_CLIPBOARD});
    // "KytChat" was never asked for: it has no channel, so nothing reaches it.
    EXPECT_EQ(pair.serverEnd.Find("KytChat")->entryEvents.back(), KYT_CHANNEL_EVENT_REGISTERED);
}

// Out of process without a way to start the host: the load fails clearly (the host process itself is covered by
// the out-of-process tests).
TEST(ChannelManagerTest, OutOfProcessWithoutStartCallbackFails)
{
    // The process id keeps the owner names of test runs going on at the same time apart.
    const std::string owner = "kyt-test-" + std::to_string(getpid());
    KytChannelManager* manager = KytChannelManager_NewForOwner(true, true, FakeAccessControl(), owner.c_str());
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(KytChannelManager_IsOutOfProcess(manager));
    kyt_test::LogCapture logs;
    EXPECT_EQ(KytChannelManager_Load(manager), -1);
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "no \"StartChannelHost\" callback"), 1);
    EXPECT_EQ(logs.Count(KYT_LOG_ERROR, "Channel manager start failed"), 1);
    // A failed load leaves no host behind, and the manager can still be freed.
    EXPECT_EQ(KytChannelManager_GetChannelHost(manager), nullptr);
    KytChannelManager_Free(manager);
}

// Only channels registered closable (0x1) go when the peer asks; 0x2 without 0x1 does not make one closable.
TEST(ChannelManagerTest, PeerCloseDestroysOnlyClosableChannels)
{
    Pair pair({{"KytClipboard", CLIENT_FLAGS | 0x1, false}, {"KytChat", CLIENT_FLAGS | 0x2, false}},
              {{"KytClipboard", SERVER_FLAGS, false}, {"KytChat", SERVER_FLAGS, false}});
    pair.Connect();
    const std::string clipboard = "0C 4B7974436C6970626F617264 00";
    const std::string chat = "07 4B797443686174 00";
    // A request naming both channels, fed directly to the viewer. The body is 34 bytes again, as
    // "KytChat" has as many letters as "KytExec".
    std::vector<uint8_t> message = FromHex("2200 06 80 | 05 00 02 | 00000000 " + clipboard + " | 00000000 " + chat);
    KytStream s{};
    s.buffer = s.pointer = message.data();
    s.length = s.capacity = message.size();
    KytProtoHeader header{};
    ASSERT_EQ(KytProto_ReadHeader(&s, &header), 1);
    ASSERT_EQ(header.messageLength, message.size());
    // The request as a whole succeeds even though one of its two channels is kept.
    EXPECT_EQ(KytChannelManager_RecvMsg(pair.client, &header), 1);
    EXPECT_EQ(pair.clientEnd.Find("KytClipboard")->channel, nullptr);
    EXPECT_NE(pair.clientEnd.Find("KytChat")->channel, nullptr);
    EXPECT_EQ(KytChannelManager_GetChannelState(pair.client, "KytClipboard"), KYT_CHANNEL_STATE_INVALID);
    EXPECT_EQ(KytChannelManager_GetChannelState(pair.client, "KytChat"), KYT_CHANNEL_STATE_STARTED);
}

int g_localHandled = 0;
KytAccessControl* g_responseControl = nullptr;
uint32_t g_responseValue = 0;

void LocalHandler(KytLocalChannel*)
{
    ++g_localHandled;
}

// Packs both values into one number for a single comparison: kind 2 with reason 0 becomes 0x20000.
int RecordAccessResponse(KytAccessControl* control, uint16_t kind, uint16_t reason)
{
    g_responseControl = control;
    g_responseValue = (uint32_t{kind} << 16) | reason;
    return 1;
}

// The sharer's manager opens and starts "KytLocal" at load; the application reaches it by name, synchronously,
// and the local user's answer goes from it to the access control.
TEST(ChannelManagerTest, LocalChannelOnTheSharer)
{
    Pair pair({{"KytClipboard", CLIENT_FLAGS, false}}, {{"KytClipboard", SERVER_FLAGS, false}}, false, true);
    pair.Connect();
    // The handle is the local channel object itself. It exists only on the sharer, so the same
    // question to the viewer gives null.
    auto* local = static_cast<KytLocalChannel*>(KytChannelManager_GetLocalHandle(pair.server, "KytLocal"));
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(KytChannelManager_GetLocalHandle(pair.client, "KytLocal"), nullptr);
    // The local channel opens during the load, before the negotiated ones, and so comes first in
    // the list.
    EXPECT_EQ(pair.serverEnd.opened.front(), "KytLocal=0");
    EXPECT_NE(std::find(pair.serverEnd.states.begin(), pair.serverEnd.states.end(),
                        std::make_pair(std::string("KytLocal"), int32_t{KYT_CHANNEL_STATE_STARTED})),
              pair.serverEnd.states.end());
    EXPECT_EQ(KytLocalChannel_GetChannelByName(local, "KytClipboard"), pair.serverEnd.Find("KytClipboard")->channel);

    const KytChannelAccessHooks hooks{nullptr, nullptr, RecordAccessResponse};
    // The hooks apply to the whole process, so they are taken out again below before other tests
    // run.
    KytChannel_SetAccessHooks(&hooks);
    KytLocalChannel_SetAccessControl(local, FakeAccessControl());
    g_responseControl = nullptr;
    EXPECT_EQ(KytLocalChannel_SendAccessResponse(local, 2, 0), 1);
    EXPECT_EQ(g_responseControl, FakeAccessControl());
    EXPECT_EQ(g_responseValue, 2u << 16);
    KytChannel_SetAccessHooks(nullptr);

    g_localHandled = 0;
    ASSERT_TRUE(KytLocalChannel_SetRequestHandler(local, KYT_LOCAL_IRP_REQUEST_4, LocalHandler));
    for (int i = 0; i < 3; ++i) {
        KytIoRequest request;
        uint8_t payload[2] = {1, 2};
        KytChannelManager_IrpInit(&request, KYT_LOCAL_IRP_REQUEST_4, payload, sizeof(payload));
        // Marks the request as one whose sender waits. Sending only queues it, and LocalReturn
        // then blocks until the worker has completed it, which also keeps payload in scope for as
        // long as it is in use.
        request.flags = KYT_IO_REQUEST_SYNCHRONOUS;
        EXPECT_EQ(KytChannelManager_LocalSendIrp(pair.server, "KytLocal", &request), 0); // queued
        EXPECT_EQ(KytChannelManager_LocalReturn(pair.server, &request, 30000), 1);
        EXPECT_EQ(request.status, 1);
        EXPECT_EQ(request.input.length, 2u);
        KytIoRequest_Free(&request); // the copy the channel worked on came back owned
    }
    // The counter is a plain int raised by the channel's worker. Reading it here is in order
    // because LocalReturn has waited for each of the three requests.
    EXPECT_EQ(g_localHandled, 3);
    KytIoRequest request;
    KytChannelManager_IrpInit(&request, KYT_LOCAL_IRP_REQUEST_4, nullptr, 0);
    // An unknown name and an end without a local channel are refused in the same way.
    EXPECT_EQ(KytChannelManager_LocalSendIrp(pair.server, "KytNothing", &request), -1);
    EXPECT_EQ(KytChannelManager_LocalSendIrp(pair.client, "KytLocal", &request), -1);
}

// Atomic because the test sets it while the worker thread polls it.
std::atomic<bool> g_release{false};

// Keeps the worker busy until the test lets it go. Terminate joins the worker, so g_release must
// be set first or the test would hang.
void BlockingHandler(KytLocalChannel*)
{
    while (!g_release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A sender that stops waiting may let its request go: the completion that comes later leaves it alone.
TEST(ChannelManagerTest, LocalReturnTimeOutAbandonsTheRequest)
{
    // With no specs only the local channel exists. Begin is enough, since that channel is started
    // by the load and needs no negotiation.
    Pair pair({}, {}, false, true);
    pair.Begin();
    auto* local = static_cast<KytLocalChannel*>(KytChannelManager_GetLocalHandle(pair.server, "KytLocal"));
    ASSERT_NE(local, nullptr);
    ASSERT_TRUE(KytLocalChannel_SetRequestHandler(local, KYT_LOCAL_IRP_REQUEST_5, BlockingHandler));
    g_release = false;
    {
        // Allocated on its own so that it is really gone at the end of the block; a late write to
        // it could then be noticed by a memory checker.
        auto request = std::make_unique<KytIoRequest>();
        KytChannelManager_IrpInit(request.get(), KYT_LOCAL_IRP_REQUEST_5, nullptr, 0);
        request->flags = KYT_IO_REQUEST_SYNCHRONOUS;
        ASSERT_EQ(KytChannelManager_LocalSendIrp(pair.server, "KytLocal", request.get()), 0);
        // The handler is still blocked after 20 milliseconds, so the wait has to time out with -1.
        EXPECT_EQ(KytChannelManager_LocalReturn(pair.server, request.get(), 20), -1);
        KytIoRequest_Free(request.get());
    } // the sender's record is gone before the channel completes its copy
    g_release = true;
    KytChannelManager_Terminate(pair.server); // joins the worker, after the late completion
}

int32_t EnabledOnlyClipboard(KytAccessControl*, uint16_t item)
{
    return item == KYT_ACCESS_CONTROL_CLIPBOARD;
}

// Also compares the control, so a call that passes anything but the manager's own access control
// reads as not enabled.
bool IsEnabledHook(KytAccessControl* control, uint16_t item)
{
    return control == FakeAccessControl() && EnabledOnlyClipboard(control, item);
}

bool CanEnableHook(KytAccessControl*, uint16_t item)
{
    return item != KYT_ACCESS_CONTROL_EXEC;
}

TEST(ChannelManagerTest, AccessQueriesAndOptionGoThroughTheTable)
{
    // The viewer's "KytChat" is registered with the server flag alone, in contrast to the
    // clipboard's flags; QueryOption tells the two apart with -1 and 1.
    Pair pair({{"KytClipboard", CLIENT_FLAGS, false}, {"KytChat", KYT_CHANNEL_FLAG_SERVER, false}},
              {{"KytClipboard", SERVER_FLAGS, false}, {"KytChat", SERVER_FLAGS, false}});
    pair.Connect();
    Registration* clipboard = pair.clientEnd.Find("KytClipboard");
    Registration* chat = pair.clientEnd.Find("KytChat");
    KytChannelEntryPoints* ep = clipboard->entryPoints;
    EXPECT_EQ(ep->QueryOption(clipboard->channel->handle), 1);
    EXPECT_EQ(ep->QueryOption(chat->channel->handle), -1);
    // Without hooks the answer is no, even for an item that the hook would allow.
    EXPECT_FALSE(ep->IsAccessEnabled(clipboard->channel->handle, KYT_ACCESS_CONTROL_CLIPBOARD)); // no hooks yet
    const KytChannelAccessHooks hooks{IsEnabledHook, CanEnableHook, nullptr};
    KytChannel_SetAccessHooks(&hooks);
    EXPECT_TRUE(ep->IsAccessEnabled(clipboard->channel->handle, KYT_ACCESS_CONTROL_CLIPBOARD));
    // File transfer is not enabled but can be, so a table that mixed up the two hooks would fail
    // on this pair of checks.
    EXPECT_FALSE(ep->IsAccessEnabled(clipboard->channel->handle, KYT_ACCESS_CONTROL_FILE_TRANSFER));
    EXPECT_TRUE(ep->CanEnableAccess(clipboard->channel->handle, KYT_ACCESS_CONTROL_FILE_TRANSFER));
    EXPECT_FALSE(ep->CanEnableAccess(clipboard->channel->handle, KYT_ACCESS_CONTROL_EXEC));
    KytChannel_SetAccessHooks(nullptr);
    EXPECT_EQ(ep->GetChannelHost(ep), nullptr); // a viewer end has no channel host
    // The sharer's channels were registered through the host's table, and from there the way leads
    // back to the host that the manager holds.
    KytChannelEntryPoints* serverEp = pair.serverEnd.Find("KytClipboard")->entryPoints;
    EXPECT_EQ(serverEp->GetChannelHost(serverEp), KytChannelManager_GetChannelHost(pair.server));
    EXPECT_NE(KytChannelManager_GetChannelHost(pair.server), nullptr);
}

} // namespace
