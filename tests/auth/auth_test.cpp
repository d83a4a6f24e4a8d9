/*
 * Runs a viewer and a sharer authentication object against each other in memory and checks states,
 * results and bytes on the wire. An object's Write callback appends each framed message to its
 * end's outbox; the fixture pops the oldest one, checks the header and passes the body to the
 * other object's KytAuth_RecvMsg, which may queue replies in turn. Type lists, flags and callbacks
 * have to be in place before KytAuth_Begin starts the viewer; the sharer starts by itself on its
 * first data message. The callbacks get their end or SRD record as context, read scripted answers
 * from it and write down what they saw.
 */
#include "auth/auth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "auth/pfp.h"
#include "core/proto.h"
#include "core/proto_control.h"
#include "srd/srd.h"
#include "support/log_capture.h"
#include "utils/log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The sharer's SRD logon check: what it answers and what it was handed.
struct SrdCheck {
    bool registered = true; // OnServerBegin registers "OnLogon" and "OnChangePassword"
    // Zero accepts the logon; another value refuses it and makes OnSrdLogon store refusalStatus.
    int logonAnswer = 0;
    KytStatus refusalStatus = 0; // stored on the SRD object when the logon is refused
    // Refuses by default, so a password change succeeds just where a test sets 0.
    int changeAnswer = -1;
    int logons = 0;
    int changes = 0;
    std::string username;
    std::string password;
    std::string newPassword;
};

// The values are 1, 2 and 8. NTLM (4) is left out, so a test that wants it has to install its own
// lists.
const uint8_t ALL_TYPES[] = {KYT_AUTH_TYPE_PFP, KYT_AUTH_TYPE_SRP, KYT_AUTH_TYPE_SRD};

// One end of an exchange: its object, what it wrote, and what its callbacks saw.
struct End {
    // Freed by the fixture or by the test that made it, not by End. Assigning a new End over this
    // one without freeing first would leak the object.
    KytAuth* auth = nullptr;
    // Oldest message first, which is the order in which the peer has to receive them.
    std::deque<Bytes> outbox;
    // A 0 tells the object that the write failed, although OnWrite has still queued the message.
    int writeResult = 1;
    int successes = 0;
    int failures = 0;
    int authSuccesses = 0;
    // Despite the name, 1 lets a transition through and 0 blocks it.
    int transitionVeto = 1;
    std::string seenUsername;
    // What the begin callbacks set up.
    uint32_t type = KYT_AUTH_TYPE_SRP;
    // The begin callbacks read these fields at each attempt, so a test can change them between two
    // KytAuth_Begin calls on the same objects.
    const char* username = "alice";
    const char* password = "secret";
    const char* newPassword = nullptr; // an SRD change-password request
    // Above 0 accepts the request; both 0 and negative answers refuse it.
    int pfpAnswer = 1;
    bool registerNegotiate = true;
    SrdCheck srd;
};

// Copies the bytes, so the queue does not depend on how long the caller's buffer lives. The
// message is recorded before the scripted result is returned, even when that result means failure.
int OnWrite(void* context, KytAuth*, const uint8_t* data, size_t length)
{
    auto* end = static_cast<End*>(context);
    end->outbox.emplace_back(data, data + length);
    return end->writeResult;
}

int OnSuccess(void* context, KytAuth*, const KytProtoAuthenticateMsg* msg)
{
    EXPECT_EQ(msg->subtype, KYT_AUTHENTICATE_SUCCESS);
    ++static_cast<End*>(context)->successes;
    return 1;
}

int OnFailure(void* context, KytAuth*, const KytProtoAuthenticateMsg* msg)
{
    EXPECT_EQ(msg->subtype, KYT_AUTHENTICATE_FAILURE);
    ++static_cast<End*>(context)->failures;
    // Differs from the 1 and -1 that RecvMsg gives by itself, so a test can tell where the result
    // came from.
    return 7; // passed through by RecvMsg
}

int OnNegotiate(void* context, KytPfp*, const KytPfpMsg*)
{
    return static_cast<End*>(context)->pfpAnswer;
}

// Sets up one viewer attempt, in an order that matters: SetType accepts just a type from the
// common list, so both lists must be set by now, and Init then builds the object for the chosen
// type. A -1 from here makes the attempt fail.
int OnClientBegin(void* context, KytAuth* auth)
{
    auto* end = static_cast<End*>(context);
    if (!KytAuth_SetType(auth, end->type))
        return -1;
    KytAuth_SetUsername(auth, end->username);
    KytAuth_SetPassword(auth, end->password);
    KytAuth_SetNewPassword(auth, end->newPassword);
    if (KytAuth_Init(auth) < 1)
        return -1;
    // The PFP object exists only after Init, so the friendly name cannot be set earlier. "ab"
    // shows up again in the golden bytes.
    if (end->type == KYT_AUTH_TYPE_PFP)
        KytPfp_SetFriendlyName(KytAuth_GetPfp(auth), "ab");
    return 1;
}

// Building a std::string from a null pointer is undefined behaviour; the marker also keeps a
// missing value apart from an empty one in the expectations.
std::string TextOrNull(const char* text)
{
    return text ? text : "(null)";
}

int OnSrdLogon(void* context, KytSrd* srd, const char* username, const char* password)
{
    auto* check = static_cast<SrdCheck*>(context);
    ++check->logons;
    check->username = TextOrNull(username);
    check->password = TextOrNull(password);
    // Stored on refusal only. With refusalStatus 0 the library is left to report its plain failure
    // status.
    if (check->logonAnswer != 0)
        KytSrd_SetAuthFailureStatus(srd, check->refusalStatus);
    return check->logonAnswer;
}

int OnSrdChangePassword(void* context, KytSrd*, const char* username, const char* password, const char* newPassword)
{
    auto* check = static_cast<SrdCheck*>(context);
    ++check->changes;
    check->username = TextOrNull(username);
    check->password = TextOrNull(password);
    check->newPassword = TextOrNull(newPassword);
    return check->changeAnswer;
}

// Prepares the sharer for the type its object already holds instead of choosing one. Init comes
// first because the PFP and SRD objects that take the callbacks do not exist before it.
int OnServerBegin(void* context, KytAuth* auth)
{
    auto* end = static_cast<End*>(context);
    if (KytAuth_Init(auth) < 1)
        return -1;
    if (KytAuth_GetType(auth) == KYT_AUTH_TYPE_PFP && end->registerNegotiate)
        KytPfp_RegisterCallback(KytAuth_GetPfp(auth), "OnPfpNegotiate", OnNegotiate, end);
    // When registered is false both SRD callbacks are left out, which leaves the sharer with no
    // one to judge the logon.
    if (KytAuth_GetType(auth) == KYT_AUTH_TYPE_SRD && end->srd.registered) {
        KytSrd* srd = KytAuth_GetSrd(auth);
        if (!KytSrd_RegisterCallback(srd, "OnLogon", OnSrdLogon, &end->srd) ||
            !KytSrd_RegisterCallback(srd, "OnChangePassword", OnSrdChangePassword, &end->srd))
            return -1;
    }
    return 1;
}

// Plays the sharer's password lookup: the username is known by the time this runs, and the
// password set here is the one the SRP exchange is checked against. Returning 0 lets the exchange
// go on.
int OnServerAuthenticating(void* context, KytAuth* auth)
{
    auto* end = static_cast<End*>(context);
    // A missing username becomes an empty string, since std::string cannot be assigned from null.
    end->seenUsername = KytAuth_GetUsername(auth) ? KytAuth_GetUsername(auth) : "";
    KytAuth_SetPassword(auth, end->password);
    return 0;
}

int OnServerAuthSuccess(void* context, KytAuth*)
{
    ++static_cast<End*>(context)->authSuccesses;
    return 0;
}

int OnStateTransition(void* context, KytAuth*, KytAuthState, KytAuthState)
{
    return static_cast<End*>(context)->transitionVeto;
}

// Hands one framed message to the object: the header is checked, the body goes to RecvMsg.
int Receive(KytAuth* auth, const Bytes& message)
{
    // KytStream_Init wants a writable pointer, so the const message is copied first.
    Bytes copy(message);
    KytStream s{};
    KytStream_Init(&s, copy.data(), copy.size(), false);
    KytProtoHeader header{};
    EXPECT_EQ(KytProto_ReadHeader(&s, &header), 1);
    EXPECT_EQ(header.type, KYT_AUTHENTICATE_MSG);
    // messageLength counts the header too: the golden PFP request has a 16-byte body and a 4-byte
    // header, 20 bytes in all.
    EXPECT_EQ(header.messageLength, copy.size());
    // The stream now stands just behind the header, where RecvMsg expects the body to begin.
    return KytAuth_RecvMsg(auth, &s);
}

// A framed authenticate message from a record (the peer's side of a test).
Bytes Frame(const KytProtoAuthenticateMsg& msg)
{
    KytStream* s = KytStream_New(nullptr, 64, true);
    KytProtoHeader header{};
    EXPECT_EQ(KytProto_WriteMsg(
                  s, &header, KYT_AUTHENTICATE_MSG, 0,
                  [](KytStream* st, const void* m) {
                      // The writer gets back, as an untyped pointer, the same &msg that is passed
                      // below, so the cast restores its real type.
                      return KytProto_WriteAuthenticateMsg(st, static_cast<const KytProtoAuthenticateMsg*>(m));
                  },
                  &msg),
              1);
    // Copied out before the stream is freed, so the returned bytes do not depend on its storage.
    Bytes bytes(header.message, header.message + header.messageLength);
    KytStream_Free(s);
    return bytes;
}

// Takes the payload by value because the record just points at it; the parameter stays alive until
// Frame has written the bytes. An empty payload goes out as a null pointer with length 0.
Bytes DataMsg(uint8_t type, Bytes payload)
{
    KytProtoAuthenticateMsg msg{};
    msg.subtype = KYT_AUTHENTICATE_DATA;
    msg.authType = type;
    msg.data.length = static_cast<uint16_t>(payload.size());
    msg.data.data = payload.empty() ? nullptr : payload.data();
    return Frame(msg);
}

// Lets a test send a success that no sharer has earned.
Bytes SuccessMsg()
{
    KytProtoAuthenticateMsg msg{};
    msg.subtype = KYT_AUTHENTICATE_SUCCESS;
    return Frame(msg);
}

Bytes FailureMsg(bool retry, KytStatus status)
{
    KytProtoAuthenticateMsg msg{};
    msg.subtype = KYT_AUTHENTICATE_FAILURE;
    msg.flags = retry ? KYT_AUTHENTICATE_FLAG_RETRY : 0;
    msg.status = status;
    return Frame(msg);
}

// Byte 4 is the first byte after the four-byte short header. Other tests read byte 5 as the flags
// and byte 6 as the type of a data message. A message too short to have a subtype gives 0, which
// matches none of the subtypes 1 to 3.
uint8_t Subtype(const Bytes& message)
{
    return message.size() > 4 ? message[4] : 0;
}

// Owns one viewer and one sharer for each test. The begin callbacks are not registered here,
// because some tests need the path an object takes without them.
class KytAuthTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        viewer_.auth = KytAuth_New(false);
        sharer_.auth = KytAuth_New(true);
        // Fatal checks, so that no callback is registered on a null object.
        ASSERT_NE(viewer_.auth, nullptr);
        ASSERT_NE(sharer_.auth, nullptr);
        // The contexts are the addresses of the two members. Those stay the same when Reset
        // assigns new values to them, so the pointers remain valid.
        for (End* end : {&viewer_, &sharer_}) {
            KytAuth_RegisterCallback(end->auth, "Write", OnWrite, end);
            KytAuth_RegisterCallback(end->auth, "OnFailure", OnFailure, end);
        }
        KytAuth_RegisterCallback(viewer_.auth, "OnSuccess", OnSuccess, &viewer_);
        KytAuth_RegisterCallback(sharer_.auth, "OnServerAuthSuccess", OnServerAuthSuccess, &sharer_);
    }
    void TearDown() override
    {
        KytAuth_Free(viewer_.auth);
        KytAuth_Free(sharer_.auth);
    }

    // NEGOTIATE in the sessions' order: the viewer stores its own flags and list before the peer's, the sharer the
    // peer's before its own.
    void Negotiate(uint32_t viewerFlags = 1, uint32_t sharerFlags = 1)
    {
        // The order decides the SRP extension: the viewer works it out when the remote flags come
        // in, the sharer when it sets its local ones. With 1 and 1 both ends turn it on; with 0
        // and 1 neither does.
        KytAuth_SetLocalFlags(viewer_.auth, viewerFlags);
        KytAuth_SetLocalList(viewer_.auth, ALL_TYPES, 3);
        KytAuth_SetRemoteFlags(sharer_.auth, viewerFlags);
        KytAuth_SetRemoteList(sharer_.auth, ALL_TYPES, 3);
        KytAuth_SetLocalFlags(sharer_.auth, sharerFlags);
        KytAuth_SetLocalList(sharer_.auth, ALL_TYPES, 3);
        KytAuth_SetRemoteFlags(viewer_.auth, sharerFlags);
        KytAuth_SetRemoteList(viewer_.auth, ALL_TYPES, 3);
    }

    // Without these callbacks an object falls back to its credentials path. The
    // "OnServerAuthenticating" handler is what gives the sharer its password for SRP.
    void UseBeginCallbacks()
    {
        KytAuth_RegisterCallback(viewer_.auth, "OnClientBegin", OnClientBegin, &viewer_);
        KytAuth_RegisterCallback(sharer_.auth, "OnServerBegin", OnServerBegin, &sharer_);
        KytAuth_RegisterCallback(sharer_.auth, "OnServerAuthenticating", OnServerAuthenticating, &sharer_);
    }

    // A fresh pair of ends, as SetUp leaves them.
    void Reset()
    {
        // The old objects have to be freed before the ends are overwritten, since the pointers to
        // them are lost after that.
        TearDown();
        viewer_ = End{};
        sharer_ = End{};
        SetUp();
    }

    // Delivers the oldest message of one end to the other; the receiver's result.
    int Deliver(End& from, End& to)
    {
        // ASSERT_FALSE needs a function that returns void, so the failure is noted here and the
        // return below stops the step. The -100 is a result no test expects.
        EXPECT_FALSE(from.outbox.empty());
        if (from.outbox.empty())
            return -100;
        Bytes message = from.outbox.front();
        // Removed before the receiver runs, so whatever the receiver queues is seen apart from the
        // message being handled.
        from.outbox.pop_front();
        return Receive(to.auth, message);
    }

    // Runs the exchange until neither end has anything to say.
    void Pump()
    {
        // The limit of 20 rounds keeps two ends that go on answering each other from hanging the
        // test. Results of single deliveries are ignored here; the tests judge the outcome by the
        // final states.
        for (int i = 0; i < 20 && (!viewer_.outbox.empty() || !sharer_.outbox.empty()); ++i) {
            while (!viewer_.outbox.empty())
                Deliver(viewer_, sharer_);
            while (!sharer_.outbox.empty())
                Deliver(sharer_, viewer_);
        }
    }

    End viewer_;
    End sharer_;
};

TEST(KytAuthNamesTest, TypeAndStateNames)
{
    struct Case {
        uint32_t value;
        const char* type;
        const char* state;
    };
    // One number is looked up in both name tables. Types have gaps, so 3, 5, 6 and 7 are "Unknown"
    // there, while states run from 0 to 6 without a gap. 0xFFFFFFFF checks that a huge value is
    // not used as an index.
    const Case cases[] = {{0, "None", "Initial"},  {1, "PFP", "Continue"},
                          {2, "SRP", "Finish"},    {3, "Unknown", "Success"},
                          {4, "NTLM", "Cancel"},   {5, "Unknown", "Failure"},
                          {6, "Unknown", "Final"}, {7, "Unknown", "Unknown"},
                          {8, "SRD", "Unknown"},   {0xFFFFFFFF, "Unknown", "Unknown"}};
    for (const Case& c : cases) {
        EXPECT_STREQ(KytAuth_GetTypeName(c.value), c.type) << c.value;
        EXPECT_STREQ(KytAuth_GetStateName(c.value), c.state) << c.value;
    }
}

TEST(KytAuthNegotiationTest, CommonListFollowsBothLists)
{
    struct Case {
        Bytes local;
        Bytes remote;
        Bytes supported;
        Bytes unsupported;
    };
    const Case cases[] = {
        {{1, 2, 8}, {2, 1, 8}, {1, 2, 8}, {0, 4}},
        {{1, 2, 8}, {2, 8, 4}, {2, 8}, {1, 4}},
        {{8}, {1, 2}, {}, {1, 2, 8}},
        {{}, {1, 2, 8}, {}, {1, 2, 8}},
    };
    for (const Case& c : cases) {
        KytAuth* auth = KytAuth_New(false);
        // The remote list goes in first here, while other tests set the local one first, so the
        // common list has to come out right in either order. Local {1, 2, 8} with remote {2, 8, 4}
        // leaves {2, 8}: 1 is missing on the far side and 4 on the near side.
        ASSERT_TRUE(KytAuth_SetRemoteList(auth, c.remote.data(), c.remote.size()));
        ASSERT_TRUE(KytAuth_SetLocalList(auth, c.local.data(), c.local.size()));
        // The type is printed as int because a uint8_t would be streamed as a character.
        for (uint8_t type : c.supported)
            EXPECT_TRUE(KytAuth_IsSupported(auth, type)) << int(type);
        for (uint8_t type : c.unsupported)
            EXPECT_FALSE(KytAuth_IsSupported(auth, type)) << int(type);
        KytAuth_Free(auth);
    }
    EXPECT_TRUE(KytAuth_IsTypeInList(ALL_TYPES, 3, 8));
    // With length 2 the search covers 1 and 2 and has to stop before the 8.
    EXPECT_FALSE(KytAuth_IsTypeInList(ALL_TYPES, 2, 8));
    // Cut down to a byte, 0x101 would be 1, which is in the list, so the comparison has to use the
    // full value.
    EXPECT_FALSE(KytAuth_IsTypeInList(ALL_TYPES, 3, 0x101)); // not a type byte
    EXPECT_FALSE(KytAuth_IsTypeInList(nullptr, 3, 1));
}

TEST(KytAuthNegotiationTest, ListsKeepTheirFirst255Types)
{
    // The filler 9 is a type the other side does not offer, so just the two entries set below can
    // match.
    Bytes list(300, 9);
    list[254] = 2; // the last kept
    list[255] = 1; // the first dropped
    const uint8_t one[] = {1};
    const uint8_t two[] = {2};
    // Tests the limit on both sides: one list is the long one, the other holds a single type.
    for (bool localLong : {true, false}) {
        KytAuth* auth = KytAuth_New(false);
        KytAuth_SetLocalList(auth, localLong ? list.data() : one, localLong ? list.size() : 1);
        KytAuth_SetRemoteList(auth, localLong ? one : list.data(), localLong ? 1 : list.size());
        // Type 1 stands at index 255, the 256th entry, so it was cut off and is not common.
        EXPECT_FALSE(KytAuth_IsSupported(auth, 1));
        // Setting the lists again replaces the earlier ones. Type 2 stands at index 254, the last
        // one kept, so now there is a match.
        KytAuth_SetLocalList(auth, localLong ? list.data() : two, localLong ? list.size() : 1);
        KytAuth_SetRemoteList(auth, localLong ? two : list.data(), localLong ? 1 : list.size());
        EXPECT_TRUE(KytAuth_IsSupported(auth, 2));
        KytAuth_Free(auth);
    }
}

TEST(KytAuthNegotiationTest, SetTypeOnlyTakesCommonTypes)
{
    KytAuth* auth = KytAuth_New(false);
    // SRP is the type before any list or choice is set.
    EXPECT_EQ(KytAuth_GetType(auth), KYT_AUTH_TYPE_SRP);
    const uint8_t local[] = {1, 2};
    const uint8_t remote[] = {1, 8};
    KytAuth_SetLocalList(auth, local, 2);
    KytAuth_SetRemoteList(auth, remote, 2);
    // {1, 2} and {1, 8} share just 1, so SRD is refused although the peer offers it, and the type
    // stays as it was.
    EXPECT_FALSE(KytAuth_SetType(auth, KYT_AUTH_TYPE_SRD));
    EXPECT_EQ(KytAuth_GetType(auth), KYT_AUTH_TYPE_SRP);
    EXPECT_TRUE(KytAuth_SetType(auth, KYT_AUTH_TYPE_PFP));
    EXPECT_EQ(KytAuth_GetType(auth), KYT_AUTH_TYPE_PFP);
    EXPECT_FALSE(KytAuth_SetType(auth, KYT_AUTH_TYPE_NTLM));
    KytAuth_Free(auth);
}

TEST(KytAuthNegotiationTest, SrpExtensionNeedsBothFlagWordsAndStays)
{
    struct Case {
        bool server;
        uint32_t local;
        uint32_t remote;
        bool extended;
    };
    // Bit 0 has to be set in both words. 3 and 5 share it, so the extension is on; 2 and 3 share
    // just bit 1, so it stays off.
    const Case cases[] = {
        {false, 1, 1, true}, {false, 1, 0, false}, {false, 0, 1, false}, {false, 3, 5, true},
        {true, 1, 1, true},  {true, 0, 1, false},  {true, 2, 3, false},
    };
    for (const Case& c : cases) {
        KytAuth* auth = KytAuth_New(c.server);
        // Each side marks the extension in the setter it calls second.
        if (c.server) {
            KytAuth_SetRemoteFlags(auth, c.remote);
            KytAuth_SetLocalFlags(auth, c.local);
        } else {
            KytAuth_SetLocalFlags(auth, c.local);
            KytAuth_SetRemoteFlags(auth, c.remote);
        }
        EXPECT_EQ(KytAuth_IsSrpExtended(auth), c.extended) << c.server << c.local << c.remote;
        // With both words at zero a fresh decision would say no, so a true result below can only
        // be the one kept from before.
        KytAuth_SetLocalFlags(auth, 0);
        KytAuth_SetRemoteFlags(auth, 0);
        EXPECT_EQ(KytAuth_IsSrpExtended(auth), c.extended) << "nothing clears it";
        KytAuth_Free(auth);
    }
}

TEST_F(KytAuthTest, EnvelopeGoldenBytes)
{
    Negotiate();
    UseBeginCallbacks();
    viewer_.type = KYT_AUTH_TYPE_PFP;
    ASSERT_EQ(KytAuth_Begin(viewer_.auth), 1);
    ASSERT_EQ(viewer_.outbox.size(), 1u);
    // Short header {body size 16, type 3, flags 0x80}, data subtype 1, flags 0, type 1, data flags 0, length 10,
    // the PFP request {type 1, flags 1, "ab", ""}.
    EXPECT_EQ(viewer_.outbox.front(), (Bytes{0x10, 0x00, 0x03, 0x80, 0x01, 0x00, 0x01, 0x00, 0x0A, 0x00,
                                             0x01, 0x00, 0x01, 0x00, 0x02, 'a',  'b',  0x00, 0x00, 0x00}));
    ASSERT_EQ(Deliver(viewer_, sharer_), 1);
    ASSERT_EQ(sharer_.outbox.size(), 1u);
    // 0x18 is a body of 24 bytes: subtype 2, flags 0 and 22 zero bytes. With the 4-byte header the
    // message is 28 bytes long.
    Bytes success = {0x18, 0x00, 0x03, 0x80, 0x02, 0x00};
    success.resize(4 + 24, 0);
    EXPECT_EQ(sharer_.outbox.front(), success);

    // A refused request: failure subtype 3, no retry, status 0x8017FFFF.
    KytAuth* sharer = KytAuth_New(true);
    End refused;
    refused.auth = sharer;
    refused.pfpAnswer = -1;
    KytAuth_RegisterCallback(sharer, "Write", OnWrite, &refused);
    KytAuth_RegisterCallback(sharer, "OnServerBegin", OnServerBegin, &refused);
    KytAuth_SetRemoteList(sharer, ALL_TYPES, 3);
    KytAuth_SetLocalList(sharer, ALL_TYPES, 3);
    // No KytAuth_Begin is called on this sharer; its first data message starts it. The result is 1
    // although the request is refused, because the refusal was answered with a failure message.
    ASSERT_EQ(Receive(sharer, DataMsg(1, {0x01, 0x00, 0x01, 0x00, 0x02, 'a', 'b', 0x00, 0x00, 0x00})), 1);
    ASSERT_EQ(refused.outbox.size(), 1u);
    // The status is written with its low byte first, so 0x8017FFFF ends the message as FF FF 17
    // 80.
    EXPECT_EQ(refused.outbox.front(), (Bytes{0x08, 0x00, 0x03, 0x80, 0x03, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x17, 0x80}));
    KytAuth_Free(sharer);
}

TEST_F(KytAuthTest, PfpAcceptedAndRefused)
{
    // 0 and -1 take the same branch, which pins down that an answer has to be above zero to
    // accept.
    for (int answer : {1, 0, -1}) {
        TearDown();
        viewer_ = End{};
        sharer_ = End{};
        SetUp();
        Negotiate();
        UseBeginCallbacks();
        viewer_.type = KYT_AUTH_TYPE_PFP;
        sharer_.pfpAnswer = answer;
        ASSERT_EQ(KytAuth_Begin(viewer_.auth), 1);
        EXPECT_EQ(KytAuth_GetState(viewer_.auth), KYT_AUTH_STATE_CONTINUE);
        Pump();
        if (answer > 0) {
            EXPECT_EQ(KytAuth_GetState(sharer_.auth), KYT_AUTH_STATE_SUCCESS);
            EXPECT_EQ(KytAuth_GetState(viewer_.auth), KYT_AUTH_STATE_SUCCESS);
            EXPECT_EQ(viewer_.successes, 1);
            EXPECT_EQ(sharer_.authSuccesses, 1);
        } else {
            EXPECT_EQ(KytAuth_GetState(sharer_.auth), KYT_AUTH_STATE_FAILURE);
            EXPECT_EQ(KytAuth_GetState(viewer_.auth), KYT_AUTH_STATE_FAILURE);
            // A PFP refusal is final at the first attempt, unlike a wrong SRP password, which
            // leaves attempts over.
            EXPECT_FALSE(KytAuth_ShouldRetry(sharer_.auth));
            EXPECT_FALSE(KytAuth_ShouldRetry(viewer_.auth));
            EXPECT_EQ(KytAuth_GetStatus(viewer_.auth), KSTATUS_AUTH_FAILURE);
            EXPECT_EQ(viewer_.failures, 1);
            EXPECT_EQ(viewer_.successes, 0);
        }
    }
}

TEST_F(KytAuthTest, PfpWithoutNegotiateHandlerIsRefused)
{
    // Through the begin callback that registers nothing, and through the credentials path.
    for (bool beginCallback : {true, false}) {
        TearDown();
        viewer_ = End{};
        sharer_ = End{};
        SetUp();
        Negotiate();
        KytAuth_RegisterCallback(viewer_.auth, "OnClientBegin", OnClientBegin, &viewer_);
        // Without this callback the sharer starts through its credentials path, and
        // registerNegotiate is not read at all. Both ways have to end in a refusal, as no handler
        // ever accepted the request.
        if (beginCallback)
            KytAuth_RegisterCallback(sharer_.auth, "OnServerBegin", OnServerBegin, &sharer_);
        viewer_.type = KYT_AUTH_TYPE_PFP;
        sharer_.registerNegotiate = false;
        ASSERT_EQ(KytAuth_Begin(viewer_.auth), 1);
        Pump();
        EXPECT_EQ(KytAuth_GetState(sharer_.auth), KYT_AUTH_STATE_FAILURE) << beginCallback;
        EXPECT_EQ(KytAuth_GetState(viewer_.auth), KYT_AUTH_STATE_FAILURE);
        EXPECT_EQ(viewer_.successes, 0);
        EXPECT_EQ(sharer_.authSuccesses, 0);
        EXPECT_FALSE(KytAuth_ShouldRetry(viewer_.auth));
    }
}

TEST_F(KytAuthTest, SrpExchangeInBothForms)
{
    // The sharer offers the extension in both rounds; a viewer that sends 0 is enough to bring
    // both ends to the plain form.
    for (uint32_t flags : {1u, 0u}) {
        TearDown();
        viewer_ = End{};
        sharer_ = End{};
        SetUp();
        Negotiate(flags, 1);
        UseBeginCallbacks();
        EXPECT_EQ(KytAuth_IsSrpExtended(viewer_.auth), flags == 1);
        EXPECT_EQ(KytAuth_IsSrpExtended(sharer_.auth), flags == 1);
        ASSERT_EQ(KytAuth_Begin(viewer_.auth), 1);
        EXPECT_EQ(KytAuth_GetState(viewer_.auth), KYT_AUTH_STATE_CONTINUE);
        // Messages are delivered one by one instead of with Pump, so that the states between them
        // can be checked.
        ASSERT_EQ(Deliver(viewer_, sharer_), 1); // message 1 in, message 2 out
        EXPECT_EQ(sharer_.seenUsername, "alice");
        EXPECT_EQ(KytAuth_GetState(sharer_.auth), KYT_AUTH_STATE_CONTINUE);
        ASSERT_EQ(Deliver(sharer_, viewer_), 1); // message 2 in, message 3 out
        ASSERT_EQ(Deliver(viewer_, sharer_), 1); // message 3 in, message 4 and success out
        EXPECT_EQ(KytAuth_GetState(sharer_.auth), KYT_AUTH_STATE_SUCCESS);
        EXPECT_EQ(sharer_.authSuccesses, 1);
        // The last proof and the verdict are two separate messages, and their order matters: the
        // viewer has to verify message 4 before it may accept the success.
        ASSERT_EQ(sharer_.outbox.size(), 2u);
        EXPECT_EQ(Subtype(sharer_.outbox[0]), KYT_AUTHENTICATE_DATA);
        EXPECT_EQ(Subtype(sharer_.outbox[1]), KYT_AUTHENTICATE_SUCCESS);
        ASSERT_EQ(Deliver(sharer_, viewer_), 1); // message 4 verified
        // Finish means that the viewer's own method is done but the sharer's verdict has not come
        // yet.
        EXPECT_EQ(KytAuth_GetState(viewer_.auth), KYT_AUTH_STATE_FINISH);
        ASSERT_EQ(Deliver(sharer_, viewer_), 1);
        EXPECT_EQ(KytAuth_GetState(viewer_.auth), KYT_AUTH_STATE_SUCCESS);
        EXPECT_EQ(viewer_.successes, 1);
        EXPECT_TRUE(viewer_.outbox.empty());
    }
}

TEST_F(KytAuthTest, SrpWithoutUsernameUsesDrex)
{
    Negotiate();
    UseBeginCallbacks();
    // Both ends still use the same password, so the exchange succeeds under the name the library
    // puts in.
    viewer_.username = nullptr;
    ASSERT_EQ(KytAuth_Begin(viewer_.auth), 1);
    Pump();
    EXPECT_EQ(sharer_.seenUsername, "drex");
    EXPECT_EQ(KytAuth_GetState(viewer_.auth), KYT_AUTH_STATE_SUCCESS);
}

TEST_F(KytAuthTest, WrongPasswordAllowsAnotherAttempt)
{
    Negotiate();
    UseBeginCallbacks();
    viewer_.password = "guess";
    ASSERT_EQ(KytAuth_Begin(viewer_.auth), 1);
    Pump();
    EXPECT_EQ(KytAuth_GetState(sharer_.auth), KYT_AUTH_STATE_FAILURE);
    EXPECT_EQ(KytAuth_GetState(viewer_.auth), KYT_AUTH_STATE_FAILURE);
    EXPECT_EQ(KytAuth_GetStatus(viewer_.auth), KSTATUS_AUTH_FAILURE);
    EXPECT_TRUE(KytAuth_ShouldRetry(viewer_.auth));
    // The sharer counts the attempts; the viewer learns from the retry flag in the failure message
    // whether it may go on.
    EXPECT_EQ(KytAuth_GetNumAttempts(sharer_.auth), 1u);
    EXPECT_EQ(viewer_.successes, 0);

    // The second attempt runs on the same two objects. OnClientBegin reads the new password when
    // KytAuth_Begin calls it again.
    viewer_.password = "secret";
    ASSERT_EQ(KytAuth_Begin(viewer_.auth), 1);
    Pump();
    EXPECT_EQ(KytAuth_GetState(sharer_.auth), KYT_AUTH_STATE_SUCCESS);
    EXPECT_EQ(KytAuth_GetState(viewer_.auth), KYT_AUTH_STATE_SUCCESS);
    EXPECT_EQ(viewer_.successes, 1);
}

TEST_F(KytAuthTest, SrdLogonAccepted)
{
    Negotiate();
    UseBeginCallbacks();
    viewer_.type = KYT_AUTH_TYPE_SRD;
    ASSERT_EQ(KytAuth_Begin(viewer_.auth), 1);
    EXPECT_EQ(KytAuth_GetState(viewer_.auth), KYT_AUTH_STATE_CONTINUE);
    // Initiate, Offer, Accept, Confirm and Delegate, each in a data message of type SRD, the ends taking turns.
    End* turn[] = {&viewer_, &sharer_};
    // The viewer sends at i = 0, 2 and 4, the sharer at 1 and 3. Exactly one message waits at each
    // turn.
    for (int i = 0; i < 5; ++i) {
        End& from = *turn[i % 2];
        End& to = *turn[1 - i % 2];
        ASSERT_EQ(from.outbox.size(), 1u) << i;
        EXPECT_EQ(Subtype(from.outbox.front()), KYT_AUTHENTICATE_DATA) << i;
        EXPECT_EQ(from.outbox.front()[6], KYT_AUTH_TYPE_SRD) << i;
        EXPECT_EQ(sharer_.srd.logons, 0) << "no check before the exchange is complete";
        ASSERT_EQ(Deliver(from, to), 1) << i;
        // The fourth message (i = 3) takes the viewer to Finish and the fifth takes the sharer to
        // Success, so just the first three leave their receiver in Continue.
        if (i < 3) {
            EXPECT_EQ(KytAuth_GetState(to.auth), KYT_AUTH_STATE_CONTINUE) << i;
        }
    }
    EXPECT_EQ(KytAuth_GetState(viewer_.auth), KYT_AUTH_STATE_FINISH);
    EXPECT_NE(KytAuth_GetSrd(sharer_.auth), nullptr);
    EXPECT_EQ(sharer_.srd.logons, 1);
    EXPECT_EQ(sharer_.srd.changes, 0);
    EXPECT_EQ(sharer_.srd.username, "alice");
    EXPECT_EQ(sharer_.srd.password, "secret");
    EXPECT_EQ(KytAuth_GetState(sharer_.auth), KYT_AUTH_STATE_SUCCESS);
    EXPECT_EQ(sharer_.authSuccesses, 1);
    ASSERT_EQ(sharer_.outbox.size(), 1u);
    EXPECT_EQ(Subtype(sharer_.outbox.front()), KYT_AUTHENTICATE_SUCCESS);
    ASSERT_EQ(Deliver(sharer_, viewer_), 1);
    EXPECT_EQ(KytAuth_GetState(viewer_.auth), KYT_AUTH_STATE_SUCCESS);
    EXPECT_EQ(viewer_.successes, 1);
    EXPECT_TRUE(viewer_.outbox.empty());
}

TEST_F(KytAuthTest, SrdRefusedLogonReportsStoredStatusUntilRetryLimit)
{
    Negotiate();
    UseBeginCallbacks();
    viewer_.type = KYT_AUTH_TYPE_SRD;
    sharer_.srd.logonAnswer = -1;
    struct Case {
        KytStatus stored; // by the sharer's check on this attempt's SRD object
        KytStatus reported;
    };
    // A refusal that stores nothing is reported as the plain failure, also after one that stored a status.
    const Case attempts[] = {{KSTATUS_AUTH_ACCOUNT_DISABLED, KSTATUS_AUTH_ACCOUNT_DISABLED},
                             {0, KSTATUS_AUTH_FAILURE},
                             {KSTATUS_AUTH_PASSWORD_MUST_CHANGE, KSTATUS_AUTH_PASSWORD_MUST_CHANGE},
                             {KSTATUS_AUTH_INVALID_LOGON_HOURS, KSTATUS_AUTH_INVALID_LOGON_HOURS}};
    int attempt = 0;
    for (const Case& c : attempts) {
        ++attempt;
        // Has to be set before Pump, since the logon check reads it while the messages are being
        // delivered.
        sharer_.srd.refusalStatus = c.stored;
        ASSERT_EQ(KytAuth_Begin(viewer_.auth), 1) << attempt;
        Pump();
        // The counters run on over all attempts, as neither end is reset between them.
        EXPECT_EQ(sharer_.srd.logons, attempt);
        EXPECT_EQ(KytAuth_GetState(sharer_.auth), KYT_AUTH_STATE_FAILURE) << attempt;
        EXPECT_EQ(KytAuth_GetState(viewer_.auth), KYT_AUTH_STATE_FAILURE) << attempt;
        EXPECT_EQ(KytAuth_GetStatus(viewer_.auth), c.reported) << attempt;
        EXPECT_EQ(viewer_.failures, attempt);
        // With the default maximum of 3 the fourth refusal ends the retries.
        EXPECT_EQ(KytAuth_ShouldRetry(viewer_.auth), attempt <= 3) << attempt;
        EXPECT_EQ(KytAuth_GetNumAttempts(sharer_.auth), static_cast<uint32_t>(attempt));
    }
    EXPECT_EQ(viewer_.successes, 0);
    EXPECT_EQ(sharer_.authSuccesses, 0);
    // The sharer begins no further attempt.
    ASSERT_EQ(KytAuth_Begin(viewer_.auth), 1);
    // The viewer can still start, but the sharer has used up its attempts and turns the first
    // message away with -1, without a reply or a change of state.
    EXPECT_EQ(Deliver(viewer_, sharer_), -1);
    EXPECT_TRUE(sharer_.outbox.empty());
    EXPECT_EQ(KytAuth_GetState(sharer_.auth), KYT_AUTH_STATE_FAILURE);
}

TEST_F(KytAuthTest, SrdRetryAfterRefusedLogonSucceeds)
{
    Negotiate();
    UseBeginCallbacks();
    viewer_.type = KYT_AUTH_TYPE_SRD;
    // The fake check does not compare passwords; logonAnswer alone decides. The two passwords show
    // that the second attempt hands over the new one and not a kept copy.
    viewer_.password = "guess";
    sharer_.srd.logonAnswer = -1;
    sharer_.srd.refusalStatus = KSTATUS_AUTH_ACCOUNT_RESTRICTION;
    ASSERT_EQ(KytAuth_Begin(viewer_.auth), 1);
    Pump();
    EXPECT_EQ(sharer_.srd.password, "guess");
    EXPECT_EQ(KytAuth_GetState(viewer_.auth), KYT_AUTH_STATE_FAILURE);
    EXPECT_EQ(KytAuth_GetStatus(viewer_.auth), KSTATUS_AUTH_ACCOUNT_RESTRICTION);
    // Fatal, because the rest of the test is about an attempt that the sharer still allows.
    ASSERT_TRUE(KytAuth_ShouldRetry(viewer_.auth));

    viewer_.password = "secret";
    sharer_.srd.logonAnswer = 0;
    ASSERT_EQ(KytAuth_Begin(viewer_.auth), 1);
    Pump();
    EXPECT_EQ(sharer_.srd.logons, 2);
    EXPECT_EQ(sharer_.srd.password, "secret");
    EXPECT_EQ(KytAuth_GetState(sharer_.auth), KYT_AUTH_STATE_SUCCESS);
    EXPECT_EQ(KytAuth_GetState(viewer_.auth), KYT_AUTH_STATE_SUCCESS);
    EXPECT_EQ(viewer_.successes, 1);
    EXPECT_EQ(sharer_.authSuccesses, 1);
}

TEST_F(KytAuthTest, SrdWithoutOnLogonIsRefused)
{
    // Through the begin callback that registers nothing, and through the credentials path.
    for (bool beginCallback : {true, false}) {
        Reset();
        Negotiate();
        KytAuth_RegisterCallback(viewer_.auth, "OnClientBegin", OnClientBegin, &viewer_);
        if (beginCallback)
            KytAuth_RegisterCallback(sharer_.auth, "OnServerBegin", OnServerBegin, &sharer_);
        viewer_.type = KYT_AUTH_TYPE_SRD;
        sharer_.srd.registered = false;
        ASSERT_EQ(KytAuth_Begin(viewer_.auth), 1);
        Pump();
        // The sharer took the type from the data message, even in the round with no begin
        // callback.
        EXPECT_EQ(KytAuth_GetType(sharer_.auth), KYT_AUTH_TYPE_SRD) << beginCallback;
        EXPECT_EQ(KytAuth_GetState(sharer_.auth), KYT_AUTH_STATE_FAILURE) << beginCallback;
        EXPECT_EQ(KytAuth_GetState(viewer_.auth), KYT_AUTH_STATE_FAILURE) << beginCallback;
        EXPECT_EQ(KytAuth_GetStatus(viewer_.auth), KSTATUS_AUTH_FAILURE);
        EXPECT_EQ(viewer_.failures, 1);
        EXPECT_EQ(viewer_.successes, 0);
        EXPECT_EQ(sharer_.authSuccesses, 0);
        // Differs from PFP, where a missing handler ends the attempts at once.
        EXPECT_TRUE(KytAuth_ShouldRetry(viewer_.auth)) << "a refused logon is a counted attempt like any other";
    }
}

TEST_F(KytAuthTest, SrdChangePasswordReachesOnChangePassword)
{
    struct Case {
        int answer;
        KytAuthState state;
    };
    for (const Case& c : {Case{-1, KYT_AUTH_STATE_FAILURE}, Case{0, KYT_AUTH_STATE_SUCCESS}}) {
        Reset();
        Negotiate();
        UseBeginCallbacks();
        viewer_.type = KYT_AUTH_TYPE_SRD;
        // A new password turns the request into a change, so the sharer calls "OnChangePassword"
        // in place of "OnLogon", with the old and the new password.
        viewer_.newPassword = "fresh";
        sharer_.srd.changeAnswer = c.answer;
        ASSERT_EQ(KytAuth_Begin(viewer_.auth), 1);
        Pump();
        EXPECT_EQ(sharer_.srd.changes, 1) << c.answer;
        EXPECT_EQ(sharer_.srd.logons, 0) << "a change request is not a logon";
        EXPECT_EQ(sharer_.srd.username, "alice");
        EXPECT_EQ(sharer_.srd.password, "secret");
        EXPECT_EQ(sharer_.srd.newPassword, "fresh");
        EXPECT_EQ(KytAuth_GetState(sharer_.auth), c.state) << c.answer;
        EXPECT_EQ(KytAuth_GetState(viewer_.auth), c.state) << c.answer;
        EXPECT_EQ(viewer_.successes, c.answer == 0 ? 1 : 0);
        // An accepted change leaves the viewer's status at 0.
        EXPECT_EQ(KytAuth_GetStatus(viewer_.auth), c.answer == 0 ? 0 : KSTATUS_AUTH_FAILURE);
    }
}

TEST_F(KytAuthTest, SharerRetryLimit)
{
    Negotiate();
    UseBeginCallbacks();
    // Every attempt's first message is unreadable: each one is a failed step.
    const Bytes garbage = DataMsg(KYT_AUTH_TYPE_SRP, {0xDE, 0xAD});
    for (int attempt = 1; attempt <= 4; ++attempt) {
        // The result is 1 even for a failed step, because the sharer could still send its failure
        // message.
        ASSERT_EQ(Receive(sharer_.auth, garbage), 1) << attempt;
        ASSERT_EQ(sharer_.outbox.size(), 1u);
        const Bytes failure = sharer_.outbox.front();
        // Emptied each time, so the size check of the next round counts just one new message.
        sharer_.outbox.clear();
        ASSERT_EQ(Subtype(failure), KYT_AUTHENTICATE_FAILURE);
        // Byte 5 holds the failure flags. Attempts 1 to 3 offer a retry and the fourth does not,
        // which makes four failed steps in all with the default maximum of 3.
        EXPECT_EQ(failure[5], attempt <= 3 ? KYT_AUTHENTICATE_FLAG_RETRY : 0) << attempt;
        EXPECT_EQ(KytAuth_GetNumAttempts(sharer_.auth), static_cast<uint32_t>(attempt));
        EXPECT_EQ(KytAuth_ShouldRetry(sharer_.auth), attempt <= 3);
    }
    // No further attempt begins.
    EXPECT_EQ(Receive(sharer_.auth, garbage), -1);
    EXPECT_TRUE(sharer_.outbox.empty());
}

TEST_F(KytAuthTest, ViewerRefusesBareSuccessBeforeItsMethodFinished)
{
    // A sharer that does not know the password answers message 1 or message 3 with a bare success.
    for (int answered : {1, 3}) {
        TearDown();
        viewer_ = End{};
        sharer_ = End{};
        SetUp();
        Negotiate();
        UseBeginCallbacks();
        // With this password the sharer could not produce a message 4 that the viewer would
        // accept, so the success below has no proof behind it.
        sharer_.password = "not the password";
        ASSERT_EQ(KytAuth_Begin(viewer_.auth), 1);
        if (answered == 3) {
            ASSERT_EQ(Deliver(viewer_, sharer_), 1);
            ASSERT_EQ(Deliver(sharer_, viewer_), 1); // message 3 goes out
        }
        // Drops the viewer's own pending message, so that what is found in the outbox later is its
        // answer to the success.
        viewer_.outbox.clear();
        EXPECT_EQ(KytAuth_GetState(viewer_.auth), KYT_AUTH_STATE_CONTINUE);
        // The viewer is in Continue, not Finish, so its method has not verified the sharer.
        // Accepting the message here would let a peer without the password pass.
        EXPECT_EQ(Receive(viewer_.auth, SuccessMsg()), -1) << answered;
        EXPECT_EQ(KytAuth_GetState(viewer_.auth), KYT_AUTH_STATE_FAILURE);
        EXPECT_EQ(viewer_.successes, 0);
        EXPECT_FALSE(KytAuth_ShouldRetry(viewer_.auth));
        ASSERT_EQ(viewer_.outbox.size(), 1u);
        EXPECT_EQ(Subtype(viewer_.outbox.front()), KYT_AUTHENTICATE_FAILURE);
    }
    // Nor in the initial state.
    KytAuth* fresh = KytAuth_New(false);
    EXPECT_EQ(Receive(fresh, SuccessMsg()), -1);
    EXPECT_NE(KytAuth_GetState(fresh), KYT_AUTH_STATE_SUCCESS);
    KytAuth_Free(fresh);
}

TEST_F(KytAuthTest, SharerRefusesSuccessMessage)
{
    // A success travels from sharer to viewer. Arriving the wrong way it is rejected without
    // touching the state, so the sharer can still serve a proper attempt.
    EXPECT_EQ(Receive(sharer_.auth, SuccessMsg()), -1);
    EXPECT_EQ(KytAuth_GetState(sharer_.auth), KYT_AUTH_STATE_INITIAL);
    EXPECT_TRUE(KytAuth_ShouldRetry(sharer_.auth));
    EXPECT_TRUE(sharer_.outbox.empty());
}

TEST_F(KytAuthTest, FailureMessageSetsStatusAndRetry)
{
    struct Case {
        bool sharer;
        bool retry;
        KytStatus status;
    };
    for (const Case& c : {Case{false, true, KSTATUS_AUTH_FAILURE}, Case{false, false, KSTATUS_AUTH_ACCOUNT_DISABLED},
                          Case{true, false, KSTATUS_AUTH_FAILURE}}) {
        End& end = c.sharer ? sharer_ : viewer_;
        // The first two cases share the viewer, so the attempt count is put back to zero to keep
        // them independent.
        KytAuth_SetNumAttempts(end.auth, 0);
        EXPECT_EQ(Receive(end.auth, FailureMsg(c.retry, c.status)), 7) << "the OnFailure result";
        EXPECT_EQ(KytAuth_GetState(end.auth), KYT_AUTH_STATE_FAILURE);
        EXPECT_EQ(KytAuth_GetStatus(end.auth), c.status);
        // The retry answer follows the flag in the message, not just the receiver's own count.
        EXPECT_EQ(KytAuth_ShouldRetry(end.auth), c.retry);
    }
    KytAuth* plain = KytAuth_New(false);
    EXPECT_EQ(Receive(plain, FailureMsg(false, KSTATUS_AUTH_FAILURE)), 1) << "no OnFailure: 1";
    KytAuth_Free(plain);
}

TEST_F(KytAuthTest, WrongStateAndUnknownMessages)
{
    // Data to a viewer that has not begun: refused, nothing sent.
    EXPECT_EQ(Receive(viewer_.auth, DataMsg(KYT_AUTH_TYPE_SRP, {1, 2, 3})), -1);
    EXPECT_TRUE(viewer_.outbox.empty());
    // An unknown subtype is ignored.
    KytProtoAuthenticateMsg other{};
    other.subtype = 9;
    // Returning 1 without a state change means that a peer may send subtypes this code does not
    // know without ending the connection.
    EXPECT_EQ(Receive(viewer_.auth, Frame(other)), 1);
    EXPECT_EQ(KytAuth_GetState(viewer_.auth), KYT_AUTH_STATE_INITIAL);
    // Unreadable bodies.
    for (const Bytes& body : {Bytes{}, Bytes{1}, Bytes{1, 0, 2, 0, 5, 0, 1}, Bytes{3, 1, 0, 0, 0xFF}}) {
        Bytes copy(body);
        copy.push_back(0); // storage even for the empty body; the stream's length excludes it
        KytStream s{};
        // The bodies are an empty one, a lone subtype byte, a data message that claims 5 bytes but
        // carries 1, and a failure whose status is cut after one byte. Each has to be rejected
        // before anything is done with it.
        KytStream_Init(&s, copy.data(), body.size(), false);
        EXPECT_EQ(KytAuth_RecvMsg(sharer_.auth, &s), -1) << body.size();
    }
    EXPECT_TRUE(sharer_.outbox.empty());
    EXPECT_EQ(KytAuth_RecvMsg(nullptr, nullptr), -1);
}

TEST_F(KytAuthTest, NtlmStepsAlwaysFail)
{
    const uint8_t ntlm[] = {KYT_AUTH_TYPE_NTLM};
    for (End* end : {&viewer_, &sharer_}) {
        KytAuth_SetLocalList(end->auth, ntlm, 1);
        KytAuth_SetRemoteList(end->auth, ntlm, 1);
    }
    UseBeginCallbacks();
    viewer_.type = KYT_AUTH_TYPE_NTLM;
    // The result is that of sending the failure message, so it is 1 although the attempt itself
    // has failed; the state tells the outcome.
    EXPECT_EQ(KytAuth_Begin(viewer_.auth), 1);
    EXPECT_EQ(KytAuth_GetState(viewer_.auth), KYT_AUTH_STATE_FAILURE);
    ASSERT_EQ(viewer_.outbox.size(), 1u);
    EXPECT_EQ(Subtype(viewer_.outbox.front()), KYT_AUTHENTICATE_FAILURE);

    ASSERT_EQ(Receive(sharer_.auth, DataMsg(KYT_AUTH_TYPE_NTLM, {1, 2, 3, 4})), 1);
    EXPECT_EQ(KytAuth_GetState(sharer_.auth), KYT_AUTH_STATE_FAILURE);
    ASSERT_EQ(sharer_.outbox.size(), 1u);
    EXPECT_EQ(Subtype(sharer_.outbox.front()), KYT_AUTHENTICATE_FAILURE);

    uint8_t* output = nullptr;
    size_t length = 0;
    // Called directly, the step fails as well and leaves output null, so there is nothing to free.
    EXPECT_EQ(KytAuth_Authenticate(viewer_.auth, nullptr, 0, &output, &length), -1);
    EXPECT_EQ(output, nullptr);
}

TEST_F(KytAuthTest, SharerRefusesTypesOutsideTheCommonList)
{
    const uint8_t srpOnly[] = {KYT_AUTH_TYPE_SRP};
    KytAuth_SetRemoteList(sharer_.auth, ALL_TYPES, 3);
    KytAuth_SetLocalList(sharer_.auth, srpOnly, 1);
    UseBeginCallbacks();
    // The request is well formed and the negotiate handler would accept it, so the failure comes
    // from the type: the common list holds just SRP.
    ASSERT_EQ(Receive(sharer_.auth, DataMsg(KYT_AUTH_TYPE_PFP, {0x01, 0x00, 0x01, 0x00, 0x01, 'a', 0, 0, 0})), 1);
    EXPECT_EQ(KytAuth_GetState(sharer_.auth), KYT_AUTH_STATE_FAILURE);
    EXPECT_EQ(sharer_.authSuccesses, 0);
}

TEST_F(KytAuthTest, FailedWriteFailsTheStep)
{
    // The sharer's verdict does not reach the viewer: the attempt does not count as a success.
    Negotiate();
    UseBeginCallbacks();
    viewer_.type = KYT_AUTH_TYPE_PFP;
    ASSERT_EQ(KytAuth_Begin(viewer_.auth), 1);
    // Set after the viewer has begun, so just the sharer's answer fails to go out.
    sharer_.writeResult = 0;
    ASSERT_EQ(Deliver(viewer_, sharer_), 1);
    EXPECT_EQ(KytAuth_GetState(sharer_.auth), KYT_AUTH_STATE_FAILURE);

    // The viewer's first message does not go out: Failure, and the callback path returns the Write result.
    KytAuth* viewer = KytAuth_New(false);
    End end;
    end.auth = viewer;
    end.writeResult = 0;
    KytAuth_RegisterCallback(viewer, "Write", OnWrite, &end);
    KytAuth_RegisterCallback(viewer, "OnClientBegin", OnClientBegin, &end);
    KytAuth_SetLocalList(viewer, ALL_TYPES, 3);
    KytAuth_SetRemoteList(viewer, ALL_TYPES, 3);
    // 0 is the result of the Write callback passed on, whereas a failed step whose message did go
    // out returns 1.
    EXPECT_EQ(KytAuth_Begin(viewer), 0);
    EXPECT_EQ(KytAuth_GetState(viewer), KYT_AUTH_STATE_FAILURE);
    KytAuth_Free(viewer);
}

TEST_F(KytAuthTest, BeginCallbackResults)
{
    struct Case {
        bool sharer;
        int result;
        KytAuthState state;
    };
    // Static, so that the lambda below can read it without a capture; a lambda with captures
    // cannot become a function pointer.
    static int answer;
    auto begin = [](void*, KytAuth*) -> int { return answer; };
    // The callback's result comes back from KytAuth_Begin unchanged, but the state depends on the
    // role: 0 cancels a viewer and leaves a sharer in Initial, and a negative value fails the
    // viewer.
    const Case cases[] = {
        {false, 0, KYT_AUTH_STATE_CANCEL},
        {false, -3, KYT_AUTH_STATE_FAILURE},
        {true, 0, KYT_AUTH_STATE_INITIAL},
        {true, 2, KYT_AUTH_STATE_CONTINUE},
    };
    for (const Case& c : cases) {
        KytAuth* auth = KytAuth_New(c.sharer);
        answer = c.result;
        // The cast turns the lambda into an ordinary function pointer, like the other callbacks
        // here.
        KytAuth_RegisterCallback(auth, c.sharer ? "OnServerBegin" : "OnClientBegin",
                                 static_cast<int (*)(void*, KytAuth*)>(begin), nullptr);
        EXPECT_EQ(KytAuth_Begin(auth), c.result);
        EXPECT_EQ(KytAuth_GetState(auth), c.state);
        KytAuth_Free(auth);
    }
    // The sharer's begin refusing a data message: -1, no step.
    answer = 0;
    KytAuth_RegisterCallback(sharer_.auth, "OnServerBegin", static_cast<int (*)(void*, KytAuth*)>(begin), nullptr);
    EXPECT_EQ(Receive(sharer_.auth, DataMsg(KYT_AUTH_TYPE_SRP, {1})), -1);
    EXPECT_TRUE(sharer_.outbox.empty());
}

// Script and record for the credentials callback, which an object uses when it has no begin
// callback.
struct CredentialsSeen {
    // A bit mask with its own values: PFP is 1, SRP is 2 and SRD is 4. A common list of {8, 1} is
    // therefore offered as 5, not 9.
    uint32_t offered = 0;
    int result = 1;
    uint32_t choice = KYT_AUTH_CREDENTIALS_SRP;
};

int OnCredentials(void* context, KytAuth*, KytAuthCredentials* record)
{
    auto* seen = static_cast<CredentialsSeen*>(context);
    seen->offered = record->offered;
    record->choice = seen->choice;
    std::strcpy(record->username, "alice");
    // Fills the whole array and leaves no terminator, so reading it as a plain C string would run
    // past its end. The test expects the stored password to stop at 255 characters.
    std::memset(record->password, 's', sizeof(record->password)); // unterminated
    return seen->result;
}

TEST_F(KytAuthTest, CredentialsPath)
{
    struct Case {
        Bytes common;
        uint32_t offered;
        int result;
    };
    const Case cases[] = {
        {{1, 2, 8}, 7, 1},
        {{2}, 2, 1},
        {{8, 1}, 5, 1},
        {{2}, 2, 0},
    };
    for (const Case& c : cases) {
        KytAuth* auth = KytAuth_New(false);
        End end;
        end.auth = auth;
        CredentialsSeen seen;
        seen.result = c.result;
        KytAuth_RegisterCallback(auth, "Write", OnWrite, &end);
        KytAuth_RegisterCallback(auth, "Credentials", OnCredentials, &seen);
        KytAuth_SetLocalList(auth, c.common.data(), c.common.size());
        KytAuth_SetRemoteList(auth, c.common.data(), c.common.size());
        // A result below 1 ends the attempt before it starts: Begin gives -1, the state stays
        // Initial and nothing is sent.
        if (c.result < 1) {
            EXPECT_EQ(KytAuth_Begin(auth), -1);
            EXPECT_EQ(KytAuth_GetState(auth), KYT_AUTH_STATE_INITIAL);
            EXPECT_TRUE(end.outbox.empty());
        } else {
            EXPECT_EQ(KytAuth_Begin(auth), 1);
            EXPECT_STREQ(KytAuth_GetUsername(auth), "alice");
            ASSERT_NE(KytAuth_GetPassword(auth), nullptr);
            EXPECT_EQ(std::strlen(KytAuth_GetPassword(auth)), 255u);
        }
        // Checked for the refused case too, because the offer is filled in before the callback
        // decides.
        EXPECT_EQ(seen.offered, c.offered);
        KytAuth_Free(auth);
    }
}

TEST_F(KytAuthTest, StateTransitionsCanBeVetoed)
{
    // Has to exist before the transitions, since the last check looks for the log line of one of
    // them.
    kyt_test::LogCapture log;
    KytAuth_RegisterCallback(viewer_.auth, "OnStateTransition", OnStateTransition, &viewer_);
    viewer_.transitionVeto = 0;
    EXPECT_EQ(KytAuth_TransitionToState(viewer_.auth, KYT_AUTH_STATE_CONTINUE), 0);
    EXPECT_EQ(KytAuth_GetState(viewer_.auth), KYT_AUTH_STATE_INITIAL);
    viewer_.transitionVeto = 1;
    // Initial goes straight to Finish here: the function does not demand the usual order of
    // states, so keeping to it is up to the callers.
    EXPECT_EQ(KytAuth_TransitionToState(viewer_.auth, KYT_AUTH_STATE_FINISH), 1);
    EXPECT_EQ(KytAuth_GetState(viewer_.auth), KYT_AUTH_STATE_FINISH);
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "TransitionToState: Initial -> Finish"), 1);
}

TEST_F(KytAuthTest, FieldsAndDefaults)
{
    KytAuth* auth = viewer_.auth;
    EXPECT_EQ(KytAuth_GetState(auth), KYT_AUTH_STATE_INITIAL);
    EXPECT_EQ(KytAuth_GetMaxAttempts(auth), 3u);
    EXPECT_EQ(KytAuth_GetNumAttempts(auth), 0u);
    EXPECT_TRUE(KytAuth_ShouldRetry(auth));
    EXPECT_FALSE(KytAuth_IsInitialized(auth));
    EXPECT_EQ(KytAuth_GetPfp(auth), nullptr);
    EXPECT_EQ(KytAuth_GetSrd(auth), nullptr);
    EXPECT_EQ(KytAuth_GetUsername(auth), nullptr);
    KytAuth_SetUsername(auth, "bob");
    EXPECT_STREQ(KytAuth_GetUsername(auth), "bob");
    // Null clears the stored name instead of keeping the old one.
    KytAuth_SetUsername(auth, nullptr);
    EXPECT_EQ(KytAuth_GetUsername(auth), nullptr);
    KytAuth_SetPassword(auth, "pw");
    EXPECT_STREQ(KytAuth_GetPassword(auth), "pw");
    KytAuth_SetNewPassword(auth, "new");
    KytAuth_SetMaxAttempts(auth, 5);
    KytAuth_SetNumAttempts(auth, 2);
    KytAuth_SetRememberPassword(auth, true);
    KytAuth_SetAutomaticLogin(auth, true);
    EXPECT_EQ(KytAuth_GetMaxAttempts(auth), 5u);
    EXPECT_EQ(KytAuth_GetNumAttempts(auth), 2u);
    EXPECT_TRUE(KytAuth_GetRememberPassword(auth));
    EXPECT_TRUE(KytAuth_GetAutomaticLogin(auth));

    // Init builds the object of the type once; Uninit frees it.
    const uint8_t pfp[] = {KYT_AUTH_TYPE_PFP};
    KytAuth_SetLocalList(auth, pfp, 1);
    KytAuth_SetRemoteList(auth, pfp, 1);
    ASSERT_TRUE(KytAuth_SetType(auth, KYT_AUTH_TYPE_PFP));
    EXPECT_EQ(KytAuth_Init(auth), 1);
    KytPfp* object = KytAuth_GetPfp(auth);
    EXPECT_NE(object, nullptr);
    // A second Init succeeds without building a new object, so callbacks and settings already
    // placed on the first one stay in force.
    EXPECT_EQ(KytAuth_Init(auth), 1);
    EXPECT_EQ(KytAuth_GetPfp(auth), object);
    EXPECT_TRUE(KytAuth_IsInitialized(auth));
    KytAuth_Uninit(auth);
    EXPECT_FALSE(KytAuth_IsInitialized(auth));
    EXPECT_EQ(KytAuth_GetPfp(auth), nullptr);
    // An unknown callback name is reported with false, which is why OnServerBegin checks its own
    // SRD registrations.
    EXPECT_FALSE(KytAuth_RegisterCallback(auth, "Authenticate", OnWrite, nullptr));
}

} // namespace
