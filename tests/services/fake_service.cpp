/*
 * Plays the service's side of the control, broadcast and channel host endpoints, so that a client
 * can be tested without the real service. A request arrives on a channel's worker thread, is
 * decoded and recorded, and is then answered from the values and faults a test has set, while the
 * test thread reads the records, waits for them or sends messages of its own. One mutex, lock_,
 * guards everything both threads touch. Channels are therefore freed, and requests sent, only
 * after it is released, because a worker may be waiting for it.
 */
#include "fake_service.h"

#include "rtc/nng_channel.h"
#include "rtc/nng_socket.h"
#include "services/ipc_channel.h"
#include "services/ipc_names.h"

#include "platform/linux/singleton.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kyt_test {

namespace sc = service_control;
using M = sc::ServiceControlMessage;

namespace {

// Opens an endpoint and wraps it in a channel that is not started yet, so the caller can register
// callbacks first. Returns null if any step fails. The socket is freed here only when no channel
// could be made for it; after that the caller has just the channel to free.
KytNngChannel* Listen(const char* name, uint32_t protocol)
{
    auto url = nng_channel::format_url(KYT_NNG_TRANSPORT_IPC, name);
    if (!url)
        return nullptr;
    KytNngSocket* socket = KytNngSocket_ListenEx(url.value().c_str(), protocol, false);
    if (!socket)
        return nullptr;
    KytNngChannel* channel = KytNngChannel_New(socket);
    if (!channel)
        KytNngSocket_Free(socket);
    return channel;
}

// Copies the bytes into a new message that the caller must send or free; null if it can't be
// allocated or sized.
KytNngMessage* Bytes(const std::vector<uint8_t>& bytes)
{
    KytNngMessage* message = KytNngMessage_New();
    if (!message)
        return nullptr;
    if (KytNngMessage_SetLength(message, static_cast<uint32_t>(bytes.size())) != 1) {
        KytNngMessage_Free(message);
        return nullptr;
    }
    // An empty vector's data() may be null, which memcpy must not be given even for a length of 0.
    if (!bytes.empty())
        std::memcpy(KytNngMessage_GetData(message), bytes.data(), bytes.size());
    return message;
}

// The reply length of a request code (0 for notifications).
uint32_t ReplyLength(M code)
{
    // Used only to build a reply of the wrong size: Answer adds one byte to this, so a code
    // without a reply gets a single byte.
    switch (code) {
    case M::GetChannelState:
    case M::SuspendClient:
    case M::ResumeClient:
    case M::SendAccessControlNotification:
    case M::OnPfpNegotiate:
        return sc::KYT_SERVICE_REPLY_I32_LENGTH;
    case M::GetAccessControlState:
        return sc::KYT_SERVICE_REPLY_U16_LENGTH;
    case M::IsSharerActive:
    case M::IsSharerPaused:
        return sc::KYT_SERVICE_REPLY_BOOL_LENGTH;
    case M::RegisterMachine:
    case M::UnregisterMachine:
    case M::IsMachineRegistered:
    case M::EnrollMachineWithToken:
    case M::EnrollMachineWithId:
        return sc::KYT_SERVICE_REPLY_BROKER_LENGTH;
    default:
        return 0;
    }
}

KytNngMessage* ErrorReply()
{
    // All bits set, which is -1 as a signed 32-bit number in either byte order. Each call makes a
    // new message because the receiver takes it over.
    return Bytes({0xFF, 0xFF, 0xFF, 0xFF});
}

} // namespace

FakeService::FakeService() = default;

// The worker threads hold a pointer to this object as their callback context, so both groups of
// channels must be gone before the members are destroyed.
FakeService::~FakeService()
{
    Stop();
    StopChannelHost();
}

// Brings up both endpoints and then, if a system folder is known, takes the instance lock. Either
// everything succeeds or whatever was opened is freed again and the object stays stopped, so Start
// can be tried again. It returns true at once when already running.
bool FakeService::Start()
{
    if (Running())
        return true;
    KytNngChannel* control = Listen(KYT_IPC_SERVICE_CONTROL, KYT_NNG_PROTOCOL_PAIR);
    KytNngChannel* broadcast = Listen(KYT_IPC_SERVICE_BROADCAST, KYT_NNG_PROTOCOL_PUBSUB);
    if (control) {
        // Registered before the channel starts, so that no early message meets a channel without a
        // handler.
        KytNngChannel_RegisterCallback(control, KYT_NNG_CALLBACK_REQUEST, KytNngChannelRequestFn(OnRequest), this);
        KytNngChannel_RegisterCallback(control, KYT_NNG_CALLBACK_NOTIFICATION,
                                       KytNngChannelNotificationFn(OnNotification), this);
    }
    // Reached with either pointer null as well: the checks run from left to right, so a channel is
    // started only if both exist.
    if (!control || !broadcast || KytNngChannel_Start(control) != 1 || KytNngChannel_Start(broadcast) != 1) {
        KytNngChannel_Free(control);
        KytNngChannel_Free(broadcast);
        return false;
    }
    // The instance lock last: whoever sees it finds both endpoints listening.
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(lock_);
        folder = systemFolder_;
    }
    // A folder given through SetSystemFolder wins over DREX_SYSTEM_PATH. With neither, no lock is
    // taken and Start still succeeds.
    if (folder.empty()) {
        const char* system = std::getenv("DREX_SYSTEM_PATH");
        folder = system ? system : "";
    }
    // A descriptor when 0 or more. Inside the block below both -1 (open failed) and -2 (the folder
    // or the lock could not be had) lead to failure; -1 is fine only when there is no folder and
    // the block is skipped.
    int held = -1;
    if (!folder.empty()) {
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            held = -2;
        const std::string path = folder + "/" + KYT_SINGLETON_SERVICE_LOCK;
        if (held == -1)
            held = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        // flock belongs to the open file description, so a second instance is refused even within
        // the same process. LOCK_NB makes that an immediate failure instead of a wait.
        if (held >= 0 && ::flock(held, LOCK_EX | LOCK_NB) != 0) {
            ::close(held);
            held = -2;
        }
        if (held < 0) {
            KytNngChannel_Free(control);
            KytNngChannel_Free(broadcast);
            return false;
        }
    }
    std::lock_guard<std::mutex> lock(lock_);
    // Stored only once everything has succeeded. Requests that arrive before this point are
    // already answered, since Answer does not use these members, but Running still says false.
    control_ = control;
    broadcast_ = broadcast;
    instanceLock_ = held;
    return true;
}

void FakeService::SetSystemFolder(const std::string& folder)
{
    // Read by Start alone, so a change while running takes effect at the next start.
    std::lock_guard<std::mutex> lock(lock_);
    systemFolder_ = folder;
}

void FakeService::Stop()
{
    KytNngChannel* control = nullptr;
    KytNngChannel* broadcast = nullptr;
    int held = -1;
    {
        // Swapping under the mutex makes Running false at once and leaves nothing for a second
        // Stop to close. The frees follow outside this block: a worker that still waits for lock_
        // could not finish if Stop held it meanwhile. Recorded requests and configured replies are
        // kept for a later Start.
        std::lock_guard<std::mutex> lock(lock_);
        std::swap(control, control_);
        std::swap(broadcast, broadcast_);
        std::swap(held, instanceLock_);
    }
    // The lock goes first: once the pipes are gone, nobody finds the service running any more.
    if (held >= 0)
        ::close(held);
    KytNngChannel_Free(control); // waits for its worker thread, which takes lock_
    KytNngChannel_Free(broadcast);
}

bool FakeService::Running() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return control_ != nullptr;
}

bool FakeService::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const
{
    // The condition runs with lock_ held, so it must read the members directly; calling Count or
    // another locking method from it would deadlock, as std::mutex is not recursive. The result is
    // the condition's last value, so one that comes true right at the timeout still counts.
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, timeout, done);
}

// Polls every 5 ms, because connecting and disconnecting do not signal changed_. The mutex is held
// for each check, so Stop can't take the channel away in the middle of it, and released while
// sleeping, so the worker can go on.
bool FakeService::WaitForClient(std::chrono::milliseconds timeout) const
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (control_ && KytNngChannel_IsConnected(control_))
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The reverse of WaitForClient, with one difference: a stopped service counts as having no client
// and returns true at once.
bool FakeService::WaitForNoClient(std::chrono::milliseconds timeout) const
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (!control_ || !KytNngChannel_IsConnected(control_))
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// As WaitForClient, but for the broadcast endpoint, which has its own connections.
bool FakeService::WaitForSubscriber(std::chrono::milliseconds timeout) const
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (broadcast_ && KytNngChannel_IsConnected(broadcast_))
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Applies to every request code that has no fault of its own.
void FakeService::SetFault(Fault fault)
{
    std::lock_guard<std::mutex> lock(lock_);
    fault_ = fault;
}

// A fault for one code takes precedence over the general one. None removes the entry, so the code
// falls back to the general fault; it does not exempt the code from it.
void FakeService::SetFault(M code, Fault fault)
{
    std::lock_guard<std::mutex> lock(lock_);
    if (fault == Fault::None)
        faults_.erase(static_cast<uint32_t>(code));
    else
        faults_[static_cast<uint32_t>(code)] = fault;
}

// A name that was never set is answered with -1.
void FakeService::SetChannelState(const std::string& name, int32_t state)
{
    std::lock_guard<std::mutex> lock(lock_);
    channelStates_[name] = state;
}

void FakeService::SetAccessControlState(uint16_t item, uint16_t state)
{
    std::lock_guard<std::mutex> lock(lock_);
    accessControl_[item] = state;
}

// Afterwards a query for this item gets the error reply, not a state of 0.
void FakeService::ForgetAccessControlState(uint16_t item)
{
    std::lock_guard<std::mutex> lock(lock_);
    accessControl_.erase(item);
}

void FakeService::SetSharer(bool active, bool paused)
{
    std::lock_guard<std::mutex> lock(lock_);
    active_ = active;
    paused_ = paused;
}

// Used for suspending, resuming and access control notifications, which are answered with 1 unless
// a value is set here.
void FakeService::SetResult(M code, int32_t value)
{
    std::lock_guard<std::mutex> lock(lock_);
    results_[static_cast<uint32_t>(code)] = value;
}

// Used for the machine registration and enrolment requests. The reply stays until it is replaced;
// without one they are answered with {1, 200}.
void FakeService::SetBrokerReply(M code, sc::BrokerReply reply)
{
    std::lock_guard<std::mutex> lock(lock_);
    brokerReplies_[static_cast<uint32_t>(code)] = reply;
}

// Returns a copy, so the caller can go through it while the worker keeps adding requests.
std::vector<sc::ServiceControlRequest> FakeService::Received() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return received_;
}

int FakeService::Count(M code) const
{
    std::lock_guard<std::mutex> lock(lock_);
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& r : received_)
        n += r.code == code;
    return n;
}

// Counts everything recorded so far, not just what arrives during the call: with one such request
// already there, waiting for 1 returns immediately. The counting is repeated here because Count
// would lock the mutex that is already held.
bool FakeService::WaitForCount(M code, int count, std::chrono::milliseconds timeout) const
{
    return WaitFor(
        [&] {
            int n = 0;
            for (const auto& r : received_)
                n += r.code == code;
            return n >= count;
        },
        timeout);
}

std::optional<sc::ServiceControlRequest> FakeService::Last(M code) const
{
    std::lock_guard<std::mutex> lock(lock_);
    // Searches from the newest entry back, so requests with other codes in between don't matter.
    for (auto it = received_.rbegin(); it != received_.rend(); ++it)
        if (it->code == code)
            return *it;
    return std::nullopt;
}

int FakeService::Malformed() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return malformed_;
}

// Called on the control channel's worker thread with lock_ held.
KytNngMessage* FakeService::Answer(const uint8_t* data, size_t length)
{
    // A message that can't be decoded is only counted and never enters received_, so Count and
    // Last see well-formed requests alone.
    auto decoded = sc::decode_service_control(data, length);
    if (!decoded) {
        ++malformed_;
        return ErrorReply();
    }
    const sc::ServiceControlRequest& request = decoded.value();
    // Recorded before any fault is applied, so a test can tell a request that was stalled or
    // refused on purpose from one that never arrived.
    received_.push_back(request);
    changed_.notify_all();

    Fault fault = fault_;
    if (auto it = faults_.find(static_cast<uint32_t>(request.code)); it != faults_.end())
        fault = it->second;
    switch (fault) {
    // No reply is sent, and the client is left waiting until its own time limit.
    case Fault::Stall:
        return nullptr;
    case Fault::ErrorReply:
        return ErrorReply();
    // The right kind of answer with one byte too many, to see whether the client checks the
    // length.
    case Fault::WrongLength:
        return Bytes(std::vector<uint8_t>(ReplyLength(request.code) + 1, 0));
    case Fault::None:
        break;
    }

    auto resultOf = [&](M code) {
        auto it = results_.find(static_cast<uint32_t>(code));
        return it == results_.end() ? 1 : it->second;
    };
    // Starts out as an error. Each case below either assigns an encoded reply or returns by
    // itself.
    sc::Result<KytNngMessage*> reply = nng_channel::NngChannelError::Value();
    switch (request.code) {
    case M::GetChannelState: {
        auto it = channelStates_.find(std::get<std::string>(request.body));
        reply = sc::encode_reply_i32(it == channelStates_.end() ? -1 : it->second);
        break;
    }
    // Unlike a channel name that isn't known, an item that isn't known has no default state and
    // yields the error reply.
    case M::GetAccessControlState: {
        auto it = accessControl_.find(std::get<uint16_t>(request.body));
        if (it == accessControl_.end())
            return ErrorReply();
        reply = sc::encode_reply_u16(it->second);
        break;
    }
    case M::IsSharerActive:
        reply = sc::encode_reply_bool(active_);
        break;
    case M::IsSharerPaused:
        reply = sc::encode_reply_bool(paused_);
        break;
    case M::SuspendClient:
    case M::ResumeClient:
    case M::SendAccessControlNotification:
        reply = sc::encode_reply_i32(resultOf(request.code));
        break;
    case M::RegisterMachine:
    case M::UnregisterMachine:
    case M::IsMachineRegistered:
    case M::EnrollMachineWithToken:
    case M::EnrollMachineWithId: {
        auto it = brokerReplies_.find(static_cast<uint32_t>(request.code));
        reply = sc::encode_broker_reply(it == brokerReplies_.end() ? sc::BrokerReply{1, 200} : it->second);
        break;
    }
    default: // a notification sent as a request, or a message of the service's own direction
        return ErrorReply();
    }
    // A reply that can't be encoded turns into null, which looks to the client like a stall.
    return reply ? reply.value() : nullptr;
}

// Runs on the control channel's worker thread, with the object passed as context. The mutex is
// held for the whole answer, so a test's change to the configuration applies either fully before
// or fully after a request.
KytNngMessage* FakeService::OnRequest(KytNngMessage* request, void* context)
{
    auto* self = static_cast<FakeService*>(context);
    std::lock_guard<std::mutex> lock(self->lock_);
    return self->Answer(KytNngMessage_GetData(request), KytNngMessage_GetLength(request));
}

// Notifications go into the same list as requests, so Count, Last and WaitForCount cover both.
// Faults don't apply here, as there is nothing to answer.
void FakeService::OnNotification(KytNngMessage* message, void* context)
{
    auto* self = static_cast<FakeService*>(context);
    std::lock_guard<std::mutex> lock(self->lock_);
    auto decoded = sc::decode_service_control(KytNngMessage_GetData(message), KytNngMessage_GetLength(message));
    if (!decoded) {
        ++self->malformed_;
    } else {
        self->received_.push_back(decoded.value());
    }
    self->changed_.notify_all();
}

// Takes over the message in every case: on success the channel has it, and on failure, or without
// a channel, it is freed here. Callers must not touch it afterwards.
bool FakeService::Send(KytNngChannel* channel, sc::Result<KytNngMessage*> message)
{
    if (!message)
        return false;
    if (!channel || KytNngChannel_SendNotification(channel, message.value()) != 1) {
        KytNngMessage_Free(message.value());
        return false;
    }
    return true;
}

// The control channel for a push, none while no application is connected: the pair socket would queue the
// message for a peer that may never come, and nng does not free what it still queues when the socket closes.
KytNngChannel* FakeService::PushChannel() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return control_ && KytNngChannel_IsConnected(control_) ? control_ : nullptr;
}

// Returns false while no application is connected, so a test should wait with WaitForClient first.
bool FakeService::PushVazState(const sc::VazStateUpdate& update)
{
    return Send(PushChannel(), sc::encode_update_vaz_state(update));
}

// Sends the bytes unchecked, so a test can push messages that no encoder would produce.
bool FakeService::PushRaw(const std::vector<uint8_t>& bytes)
{
    return Send(PushChannel(), Bytes(bytes));
}

std::optional<std::vector<uint8_t>> FakeService::AskRaw(const std::vector<uint8_t>& bytes,
                                                        std::chrono::milliseconds timeout)
{
    // The mutex covers only the copying of the pointer. The request below blocks until the reply
    // or the timeout, and the worker needs lock_ in the meantime for messages coming in on the
    // same channel.
    std::unique_lock<std::mutex> lock(lock_);
    KytNngChannel* control = control_;
    lock.unlock();
    KytNngMessage* request = Bytes(bytes);
    if (!control || !request) {
        KytNngMessage_Free(request);
        return std::nullopt;
    }
    KytNngMessage* reply = nullptr;
    const int rv =
        KytNngChannel_SendRequestWithTimeout(control, request, &reply, static_cast<int32_t>(timeout.count()));
    // Only 1 means that there is a reply. On a negative result the request was not taken over and
    // is freed here; on 0 it no longer belongs to this function, and freeing it would be a double
    // free.
    if (rv != 1) {
        if (rv < 0)
            KytNngMessage_Free(request);
        return std::nullopt;
    }
    const uint8_t* data = KytNngMessage_GetData(reply);
    // Copied out first, because the pointer refers to memory inside the reply that is freed next.
    std::vector<uint8_t> out(data, data + KytNngMessage_GetLength(reply));
    KytNngMessage_Free(reply);
    return out;
}

// Asks the application a question and returns its 32-bit answer. The encoded message is copied
// into bytes and freed, since AskRaw builds a message of its own. An encoding failure, a missing
// reply and an undecodable reply all give nullopt, so the caller can't tell them apart.
std::optional<int32_t> FakeService::AskPfpNegotiate(const char* friendlyName, const char* friendlyText)
{
    auto message = sc::encode_on_pfp_negotiate(friendlyName, friendlyText);
    if (!message)
        return std::nullopt;
    const uint8_t* data = KytNngMessage_GetData(message.value());
    std::vector<uint8_t> bytes(data, data + KytNngMessage_GetLength(message.value()));
    KytNngMessage_Free(message.value());
    auto reply = AskRaw(bytes);
    if (!reply)
        return std::nullopt;
    auto value = sc::decode_reply_i32(reply->data(), reply->size());
    if (!value)
        return std::nullopt;
    return value.value();
}

// Unlike a push, this does not check for a listener. A publisher keeps nothing for subscribers
// that join later, so a test that expects the message to arrive should call WaitForSubscriber
// first.
bool FakeService::Publish(const std::vector<uint8_t>& bytes)
{
    std::unique_lock<std::mutex> lock(lock_);
    KytNngChannel* broadcast = broadcast_;
    lock.unlock();
    return Send(broadcast, Bytes(bytes));
}

// Declares local variables and ends in a return, so it has to be the whole body of a method. The
// message expression is evaluated after the mutex is released.
#define KYT_FAKE_PUBLISH(expr)                                                                                       \
    std::unique_lock<std::mutex> lock(lock_);                                                                        \
    KytNngChannel* broadcast = broadcast_;                                                                           \
    lock.unlock();                                                                                                   \
    return Send(broadcast, expr)

bool FakeService::PublishVazState(const sc::VazStateUpdate& update)
{
    KYT_FAKE_PUBLISH(sc::encode_broadcast_update_vaz_state(update));
}

bool FakeService::PublishClientBranding()
{
    KYT_FAKE_PUBLISH(sc::encode_broadcast_update_client_branding());
}

// Publishing only sends the message. The state that a later GetChannelState request gets is still
// the one from SetChannelState, and a test that wants both to agree must set both; the same goes
// for access control and sharer states.
bool FakeService::PublishChannelState(uint64_t processId, int32_t state, const char* name)
{
    KYT_FAKE_PUBLISH(sc::encode_broadcast_update_channel_state(processId, state, name));
}

bool FakeService::PublishAccessControlState(uint64_t processId, uint16_t item, uint16_t state)
{
    KYT_FAKE_PUBLISH(sc::encode_broadcast_update_access_control_state(processId, item, state));
}

bool FakeService::PublishSharerState(uint64_t processId, bool active, bool paused)
{
    KYT_FAKE_PUBLISH(sc::encode_broadcast_update_sharer_state(processId, active, paused));
}

#undef KYT_FAKE_PUBLISH

// A separate endpoint with its own life: it neither needs Start nor ends with Stop, and takes no
// instance lock. Only notifications have a handler here.
bool FakeService::StartChannelHost()
{
    KytIpcName* name = KytIpc_GetObjectName(static_cast<uint32_t>(IpcObject::ChannelHostControl));
    if (!name)
        return false;
    KytNngChannel* channel = Listen(KytIpc_GetObjectNameString(name), KYT_NNG_PROTOCOL_PAIR);
    // Released only after Listen, which builds its address from the string that belongs to this
    // object.
    KytIpc_FreeObjectName(name);
    if (!channel)
        return false;
    KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_NOTIFICATION,
                                   KytNngChannelNotificationFn(OnChannelHostNotification), this);
    if (KytNngChannel_Start(channel) != 1) {
        KytNngChannel_Free(channel);
        return false;
    }
    std::lock_guard<std::mutex> lock(lock_);
    channelHost_ = channel;
    return true;
}

// Same pattern as Stop: the pointer is taken out under the mutex and freed without it, as the
// handler on this channel locks it too. Codes already recorded stay readable.
void FakeService::StopChannelHost()
{
    KytNngChannel* channel = nullptr;
    {
        std::lock_guard<std::mutex> lock(lock_);
        std::swap(channel, channelHost_);
    }
    KytNngChannel_Free(channel);
}

void FakeService::OnChannelHostNotification(KytNngMessage* message, void* context)
{
    auto* self = static_cast<FakeService*>(context);
    // Decoded before locking, since this touches only the message. The codes go into a list of
    // their own, apart from received_, while messages that can't be decoded share the malformed_
    // counter with the control channel.
    auto code = sc::decode_channel_host_control(KytNngMessage_GetData(message), KytNngMessage_GetLength(message));
    std::lock_guard<std::mutex> lock(self->lock_);
    if (code)
        self->channelHostReceived_.push_back(static_cast<uint32_t>(code.value()));
    else
        ++self->malformed_;
    self->changed_.notify_all();
}

std::vector<uint32_t> FakeService::ChannelHostReceived() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return channelHostReceived_;
}

// Waits for a total since the object was created, in whatever mix of codes; ChannelHostReceived
// then shows which ones came and in what order.
bool FakeService::WaitForChannelHost(size_t count, std::chrono::milliseconds timeout) const
{
    return WaitFor([&] { return channelHostReceived_.size() >= count; }, timeout);
}

} // namespace kyt_test
