/*
 * Keeps the process's single link to the background service in a reference-counted record.
 * Requests go out over the control channel, or over a channel-host channel that opens on first
 * use; incoming events arrive through the KytService_Update functions, which notify the registered
 * callbacks and, for the broker state, store it first. The fetch functions pull states by request
 * and hand them to an installed sink. The expected order is Get, RegisterCallback, Connect,
 * requests, Close, Release: Close ends waiting requests but frees nothing, and the last Release
 * stops the channels before freeing what their callbacks use.
 */
#include "services/service_control.h"

#include "core/capabilities.h"
#include "core/settings.h"
#include "core/vaz/vaz.h"
#include "rtc/nng_channel.h"
#include "rtc/nng_socket.h"
#include "rtc/oauth.h"
#include "services/ipc_channel.h"
#include "services/ipc_names.h"
#include "services/service_control_msg.h"
#include "platform/linux/singleton.h"
#include "utils/log.h"


#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace sc = service_control;

namespace {

constexpr const char* TAG = "KytService";

// These values index the record's callbacks, so the order must match the rows of
// kCallbackTemplate; a row moved in one place alone would send events to the wrong handlers.
enum CallbackIndex : size_t {
    kOnVazStateChange,
    kOnChannelStateChange,
    kOnAccessControlStateChange,
    kOnSharerStateChange,
    kOnClientBrandingChange,
    kOnPfpNegotiate,
    kOnConnect,
    kOnDisconnect,
    kCallbackCount,
};

// The null row ends the table, which is why the record's array holds kCallbackCount + 1 = 9
// entries.
const KytCallback kCallbackTemplate[] = {
    KytCallback_Declare<KytServiceVazStateChangeFn>(KYT_SERVICE_ON_VAZ_STATE_CHANGE),
    KytCallback_Declare<KytServiceChannelStateChangeFn>(KYT_SERVICE_ON_CHANNEL_STATE_CHANGE),
    KytCallback_Declare<KytServiceAccessControlStateChangeFn>(KYT_SERVICE_ON_ACCESS_CONTROL_STATE_CHANGE),
    KytCallback_Declare<KytServiceSharerStateChangeFn>(KYT_SERVICE_ON_SHARER_STATE_CHANGE),
    KytCallback_Declare<KytServiceEventFn>(KYT_SERVICE_ON_CLIENT_BRANDING_CHANGE),
    KytCallback_Declare<KytServicePfpNegotiateFn>(KYT_SERVICE_ON_PFP_NEGOTIATE),
    KytCallback_Declare<KytServiceEventFn>(KYT_SERVICE_ON_CONNECT),
    KytCallback_Declare<KytServiceEventFn>(KYT_SERVICE_ON_DISCONNECT),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The channels' names, the order in which their states are fetched.
constexpr const char* kChannelNames[] = {"KytClipboard", "KytFileTransfer", "KytExec", "KytChat"};
// State 7 (InvalidChannel) lies above this limit, so a fetch skips it instead of storing it.
constexpr int32_t kLastChannelState = 6; // Final

// Channel state names (the channels library, above this one, has the same table).
const char* ChannelStateName(int32_t state)
{
    static constexpr const char* names[] = {"Initial", "Open",  "Started",       "Suspended",
                                            "Stopped", "Closed", "Final", "InvalidChannel"};
    return state >= 0 && state < 8 ? names[state] : "Unknown";
}

const char* Printable(const char* text)
{
    return text ? text : "(null)";
}

std::mutex gRecordLock; // the record pointer and the reference count
KytService* gService = nullptr;
int gReferences = 0;

std::mutex gSinkLock;
KytServiceStateSink gSink{};
bool gHaveSink = false;

// Copies the sink out under the lock, so that its functions are later called without holding it.
// With no sink, out stays as the caller initialised it.
bool Sink(KytServiceStateSink* out)
{
    std::lock_guard<std::mutex> lock(gSinkLock);
    if (gHaveSink)
        *out = gSink;
    return gHaveSink;
}

} // namespace

struct KytService {
    KytCallback callbacks[kCallbackCount + 1] = {};
    KytIpcChannel* broadcast = nullptr;
    KytIpcChannel* control = nullptr;
    KytIpcChannel* channelHost = nullptr;
    KytVazClientInfo* vazState = nullptr;
    // Guards the broker state and the calls of "OnVazStateChange"; recursive, so that a handler may read the state.
    std::recursive_mutex lock;
    std::mutex channelHostLock; // the channel-host channel, opened on first use
    std::atomic<bool> closed{false}; // KytService_Close ran: nothing is sent any more
    std::atomic<int32_t> requestTimeoutMs{sc::KYT_SERVICE_REQUEST_TIMEOUT_MS};
    std::atomic<int32_t> enrollTimeoutMs{sc::KYT_SERVICE_ENROLL_TIMEOUT_MS};
};

namespace {

// The control channel, none once the record was closed.
KytIpcChannel* Control(KytService* service)
{
    // Checked at each request, so a closed record yields NULL although the channel itself lives on
    // until FreeRecord.
    return service && !service->closed ? service->control : nullptr;
}

void OnPipeConnected(KytNngConnectionContext*, void* context)
{
    auto* service = static_cast<KytService*>(context);
    KYT_LOG_D(TAG, "service control connected");
    KytCallback_Notify<KytServiceEventFn>(service->callbacks[kOnConnect]);
}

void OnPipeDisconnected(KytNngConnectionContext*, void* context)
{
    auto* service = static_cast<KytService*>(context);
    // The stored state changes before OnDisconnect runs, so its handler already reads the
    // disconnected state, with no id or URL. OnVazStateChange therefore comes first.
    KytService_UpdateVazState(service, KYT_VAZ_STATE_DISCONNECTED, nullptr, nullptr, nullptr);
    KytCallback_Notify<KytServiceEventFn>(service->callbacks[kOnDisconnect]);
}

void FreeRecord(KytService* service)
{
    // The channels go first, because their callbacks still use the record and its vazState until
    // they have stopped.
    KytIpcChannel_Release(service->broadcast);
    KytIpcChannel_Release(service->control);
    KytIpcChannel_Release(service->channelHost);
    KytVazClientInfo_Free(service->vazState);
    delete service;
}

// Maps a failed registration outcome to its result code.
int RegistrationCode(const char* operation, const sc::ServiceControlOutcome& outcome, bool* value)
{
    // A bool means the service answered, so the code is success for false as well; the answer
    // travels through value. An unregistered machine thus gives KYT_SERVICE_REGISTRATION_SUCCESS
    // with *value false.
    if (const bool* ok = std::get_if<bool>(&outcome)) {
        if (value)
            *value = *ok;
        return KYT_SERVICE_REGISTRATION_SUCCESS;
    }
    const auto& error = std::get<sc::ServiceControlError>(outcome);
    KYT_LOG_D(TAG, "%s failed: %s", operation, error.to_string().c_str());
    switch (error.kind()) {
    case sc::ServiceControlErrorKind::Http:
        if (error.httpStatus() == 401)
            return KYT_SERVICE_REGISTRATION_HTTP_401;
        if (error.httpStatus() == 403)
            return KYT_SERVICE_REGISTRATION_HTTP_403;
        KYT_LOG_D(TAG, "unmapped http response %u", static_cast<unsigned>(error.httpStatus()));
        return KYT_SERVICE_REGISTRATION_FAILURE;
    case sc::ServiceControlErrorKind::Peer:
        return error.code() == -2 ? KYT_SERVICE_REGISTRATION_REFUSED : KYT_SERVICE_REGISTRATION_FAILURE;
    default:
        return KYT_SERVICE_REGISTRATION_FAILURE;
    }
}

bool Registration(KytOAuthClient* oauth, const char* brokerUrl, sc::MachineRegistration* fields)
{
    if (!oauth)
        return false;
    auto text = [](const char* t) { return std::string(t ? t : ""); };
    fields->deviceCode = text(KytOAuthClient_GetDeviceCode(oauth));
    fields->baseUrl = text(KytOAuthClient_GetBaseUrl(oauth));
    fields->clientId = text(KytOAuthClient_GetClientId(oauth));
    fields->scope = text(KytOAuthClient_GetScope(oauth));
    fields->brokerUrl = text(brokerUrl);
    return true;
}

// The channel-host channel, opened and started on first use; NULL when it cannot be (the next call tries again).
KytIpcChannel* ChannelHost(KytService* service)
{
    // Held across opening and starting, so two first callers cannot open two channels.
    // KytService_Close sets closed under the same lock: it either finds the channel stored here or
    // makes this function return before opening one.
    std::lock_guard<std::mutex> lock(service->channelHostLock);
    if (service->channelHost || service->closed)
        return service->channelHost;
    KytIpcChannel* channel = sc::open_channel_host_control();
    if (!channel) {
        KYT_LOG_W(TAG, "the channel-host control channel cannot be opened");
        return nullptr;
    }
    if (KytIpcChannel_Start(channel) != 1) {
        KYT_LOG_D(TAG, "no channel host listens");
        KytIpcChannel_Free(channel);
        return nullptr;
    }
    service->channelHost = channel;
    return channel;
}

int ChannelHostNotify(KytService* service, sc::ChannelHostControlMessage code)
{
    if (!service)
        return -1;
    KytIpcChannel* channel = ChannelHost(service);
    if (!channel)
        return -1;
    return sc::send_channel_host_control(channel, code);
}

// A caller's text that is not long enough for a password field must not be cut: refused with an ERROR line.
bool PasswordFits(const char* operation, const char* password)
{
    // Measured after conversion, since replacing an ill-formed byte with U+FFFD takes three bytes.
    // 62 ASCII characters and one stray byte FF come to 62 + 3 = 65 and are refused, while 64
    // ASCII characters fit.
    const size_t size = nng_channel::to_utf8(password).size();
    if (size <= KYT_IPC_TEXT_64)
        return true;
    KYT_LOG_E(TAG, "%s: the password is %zu bytes long, more than the %zu its field holds; nothing was sent",
              operation, size, KYT_IPC_TEXT_64);
    return false;
}

} // namespace

// ---- Lifecycle ----

KytService* KytService_Get()
{
    std::lock_guard<std::mutex> lock(gRecordLock);
    // Creates the record on the first call and counts a reference on each successful one, to be
    // paired with a KytService_Release. The record becomes visible after its callbacks are
    // initialised, so a failure leaves gService NULL and a later call starts afresh.
    if (!gService) {
        auto* service = new (std::nothrow) KytService;
        if (!service)
            return nullptr;
        if (!KytCallback_Init(service->callbacks, kCallbackTemplate)) {
            delete service;
            return nullptr;
        }
        gService = service;
        gReferences = 0;
    }
    ++gReferences;
    return gService;
}

// Returns the references left. After two KytService_Get calls the first release gives 1 and the
// second gives 0 and frees the record; with no record the result is 0 too.
int KytService_Release()
{
    KytService* doomed = nullptr;
    int left = 0;
    {
        std::lock_guard<std::mutex> lock(gRecordLock);
        if (!gService || gReferences <= 0)
            return 0;
        left = --gReferences;
        if (left == 0) {
            doomed = gService;
            // Cleared under the lock, so a KytService_Get running meanwhile builds a new record
            // instead of handing out the doomed one. The freeing waits until the lock is dropped,
            // as a callback still running may itself call KytService_Get.
            gService = nullptr;
        }
    }
    if (doomed)
        FreeRecord(doomed); // stops the channels: no callback runs on the record after this
    return left;
}

// Works once per record: when control is stored, a further call returns -1. Handlers belong in
// place before it, because events can arrive as soon as a channel starts.
int KytService_Connect(KytService* service)
{
    if (!service || service->control)
        return -1;
    service->broadcast = sc::open_service_broadcast(service);
    // The broadcast is optional: its failure costs a warning, and the control channel is still
    // tried.
    if (!service->broadcast || KytIpcChannel_Start(service->broadcast) != 1)
        KYT_LOG_W(TAG, "the service broadcast is not available");
    KytIpcChannel* control = sc::open_service_control(service);
    if (!control) {
        KYT_LOG_E(TAG, "the service control channel cannot be created");
        return -1;
    }
    KytNngChannel_RegisterCallback(control->channel, KYT_NNG_CALLBACK_PIPE_CONNECTED,
                                   KytNngChannelPipeFn(OnPipeConnected), service);
    KytNngChannel_RegisterCallback(control->channel, KYT_NNG_CALLBACK_PIPE_DISCONNECTED,
                                   KytNngChannelPipeFn(OnPipeDisconnected), service);
    // Stored before the start, because OnConnect may run before KytIpcChannel_Start returns and
    // its handler may send a request through Control. A failed start leaves it stored.
    service->control = control;
    return KytIpcChannel_Start(control) == 1 ? 1 : -1;
}

void KytService_Close(KytService* service)
{
    if (!service)
        return;
    KytIpcChannel* channelHost = nullptr;
    {
        std::lock_guard<std::mutex> lock(service->channelHostLock);
        // Set under channelHostLock, so ChannelHost cannot store a new channel after the pointer
        // is copied here.
        service->closed = true;
        channelHost = service->channelHost;
    }
    // The requests waiting on each channel end now, and later ones are refused; the channels themselves stop
    // with the record.
    for (KytIpcChannel* channel : {service->control, channelHost})
        if (channel && channel->channel)
            KytNngChannel_CancelRequests(channel->channel);
}

bool KytService_RegisterCallback(KytService* service, const char* name, KytCallbackFunction function, void* context)
{
    if (!service || !name)
        return false;
    return KytCallback_Register(service->callbacks, name, function, context);
}

void KytService_SetRequestTimeouts(KytService* service, int32_t requestMs, int32_t enrollMs)
{
    if (!service)
        return;
    // Zero or a negative value keeps the current timeout, so one of the two can be changed alone.
    if (requestMs > 0)
        service->requestTimeoutMs = requestMs;
    if (enrollMs > 0)
        service->enrollTimeoutMs = enrollMs;
}

// ---- State ----

bool KytService_IsServiceRunning()
{
    return KytSingleton_IsServicePresent();
}

bool KytService_IsConnected(KytService* service)
{
    KytIpcChannel* control = Control(service);
    return control && control->channel && KytNngChannel_IsConnected(control->channel);
}

// The text is copied into a buffer of the calling thread, because another thread's update can free
// vazState once the lock is dropped. The pointer stays good until the thread's next successful
// call; a NULL result leaves the buffer alone.
const char* KytService_GetVazId(KytService* service)
{
    thread_local std::string copy;
    if (!service)
        return nullptr;
    std::lock_guard<std::recursive_mutex> lock(service->lock);
    const char* id = service->vazState ? KytVazClientInfo_GetLocalId(service->vazState) : nullptr;
    if (!id)
        return nullptr;
    copy = id;
    return copy.c_str();
}

const char* KytService_GetVazUrl(KytService* service)
{
    thread_local std::string copy;
    if (!service)
        return nullptr;
    std::lock_guard<std::recursive_mutex> lock(service->lock);
    const char* url = service->vazState ? KytVazClientInfo_GetUrl(service->vazState) : nullptr;
    if (!url)
        return nullptr;
    copy = url;
    return copy.c_str();
}

KytVazClientInfo* KytService_GetVazState(KytService* service)
{
    if (!service)
        return nullptr;
    std::lock_guard<std::recursive_mutex> lock(service->lock);
    // A clone, which the caller owns: the stored state may be freed by the next update.
    return KytVazClientInfo_Clone(service->vazState);
}

void KytService_InstallStateSink(const KytServiceStateSink* sink)
{
    std::lock_guard<std::mutex> lock(gSinkLock);
    gHaveSink = sink != nullptr;
    // Copied, so the caller's structure need not outlive the call; NULL removes the sink.
    gSink = sink ? *sink : KytServiceStateSink{};
}

int KytService_FetchCurrentChannelState(KytService* service, KytChannelInfo* info)
{
    KytServiceStateSink sink{};
    if (!service || !info || !Sink(&sink) || !sink.SetChannelState)
        return -1;
    KYT_LOG_D(TAG, "Fetching current state of channels");
    // Up to four requests run in turn, so the call can block for four timeouts. A failure stops
    // the loop, and states already passed to the sink stay there: if KytExec fails, KytClipboard
    // and KytFileTransfer have already been handled.
    for (const char* name : kChannelNames) {
        const int32_t state = sc::get_channel_state(Control(service), name, service->requestTimeoutMs);
        if (state < 0) {
            KYT_LOG_E(TAG, "Call to GetChannelState failed for %s", name);
            return -1;
        }
        if (state <= kLastChannelState)
            sink.SetChannelState(info, name, state);
    }
    return 1;
}

int KytService_GetAccessControlList(KytService* service, KytAccessControlList* list)
{
    if (!list)
        return 0;
    std::memset(list, 0, sizeof(*list));
    if (!service)
        return 0;
    for (uint16_t item = 1; item <= 6; ++item) {
        const int32_t answer = sc::get_access_control_state(Control(service), item, service->requestTimeoutMs);
        if (answer < 0) {
            KYT_LOG_W(TAG, "Call to GetAccessControlState failed for %u", static_cast<unsigned>(item));
            continue; // never stored as a value
        }
        KytAccessControlDef& entry = list->entries[list->count++];
        // The answer packs two bytes: 259 (0x0103) gives flags 3 and reserved 1. Entries are
        // stored without gaps, so after a failed item 2 entries[1] holds item 3; look items up by
        // kind, not by position.
        entry.kind = item;
        entry.flags = static_cast<uint8_t>(answer & 0xFF);
        entry.reserved = static_cast<uint8_t>((answer >> 8) & 0xFF);
    }
    return list->count;
}

int KytService_FetchCurrentAccessControlState(KytService* service, KytAccessControl* accessControl)
{
    KytServiceStateSink sink{};
    if (!service || !accessControl || !Sink(&sink) || !sink.SetAccessControlList)
        return -1;
    KYT_LOG_D(TAG, "Fetching current state of access control");
    KytAccessControlList answered{};
    if (KytService_GetAccessControlList(service, &answered) == 0)
        return -1; // nothing answered: the access control keeps what it has
    KytAccessControlList list{};
    // Merges by item number: a fresh answer wins, and an unanswered item falls back to the state
    // the sink knows, if it offers that lookup. If item 3 alone timed out, the list holds new
    // values for the other five and the old one for 3. An item with neither is left out, so count
    // can stay below 6.
    for (uint16_t item = 1; item <= 6; ++item) {
        const KytAccessControlDef* def = nullptr;
        for (uint8_t i = 0; i < answered.count; ++i)
            if (answered.entries[i].kind == item)
                def = &answered.entries[i];
        if (!def && sink.GetAccessControlDef)
            def = sink.GetAccessControlDef(accessControl, item); // the last known state
        if (def)
            list.entries[list.count++] = *def;
    }
    return sink.SetAccessControlList(accessControl, &list) == 1 ? 1 : -1;
}

// Unlike the other fetches this accepts a NULL service. A result of 1 means that both flags were
// written to info, not that the service answered.
int KytService_FetchCurrentSharerState(KytService* service, KytSharerInfo* info)
{
    KytServiceStateSink sink{};
    if (!info || !Sink(&sink) || !sink.SetSharing || !sink.SetSharingPaused)
        return -1;
    KYT_LOG_D(TAG, "Fetching current state of sharer");
    bool active = false;
    bool paused = false;
    // Without a connection no request is sent and both flags stay false, which spares the caller
    // two timeouts.
    if (service && KytService_IsConnected(service)) {
        active = sc::is_sharer_active(Control(service), service->requestTimeoutMs);
        paused = sc::is_sharer_paused(Control(service), service->requestTimeoutMs);
    }
    sink.SetSharing(info, active);
    sink.SetSharingPaused(info, paused);
    return 1;
}

// ---- Settings and actions ----

int KytService_SetClientSettings(KytService* service, const KytSettings* settings)
{
    if (!service || !settings)
        return -1;
    const char* password = KytSettings_GetPersonalPassword(settings);
    if (!PasswordFits("SetAuthInfo", password))
        return -1;
    return sc::set_auth_info(Control(service), KytSettings_GetAllowNoPassword(settings),
                             KytSettings_GetAllowPersonalPassword(settings), password ? password : "");
}

int KytService_SetInvitationPassword(KytService* service, const char* password)
{
    if (!service || !PasswordFits("SetInvitationPassword", password))
        return -1;
    return sc::set_invitation_password(Control(service), password);
}

int KytService_SendReloadSettings(KytService* service)
{
    // No check of service is needed: Control accepts NULL and passes NULL on. Requests with a
    // timeout check it themselves, because they read the timeout from the record.
    return sc::reload_settings(Control(service));
}

int KytService_DisconnectClient(KytService* service)
{
    return sc::disconnect_client(Control(service));
}

int32_t KytService_SuspendClient(KytService* service)
{
    return service ? sc::suspend_client(Control(service), service->requestTimeoutMs) : -1;
}

int32_t KytService_ResumeClient(KytService* service)
{
    return service ? sc::resume_client(Control(service), service->requestTimeoutMs) : -1;
}

int32_t KytService_SendAccessControlNotification(KytService* service, uint16_t itemId, uint16_t value)
{
    return service ? sc::send_access_control_notification(Control(service), itemId, value, service->requestTimeoutMs)
                   : -1;
}

int KytService_RegisterMachine(KytService* service, KytOAuthClient* oauth, const char* brokerUrl)
{
    sc::MachineRegistration fields;
    // Fields are gathered as copies before anything is sent, so a missing OAuth client fails early
    // and the client's texts need not last through the wait.
    if (!service || !Registration(oauth, brokerUrl, &fields))
        return KYT_SERVICE_REGISTRATION_FAILURE;
    return RegistrationCode("RegisterMachine", sc::register_machine(Control(service), fields, service->requestTimeoutMs),
                            nullptr);
}

int KytService_UnregisterMachine(KytService* service, KytOAuthClient* oauth, const char* brokerUrl)
{
    sc::MachineRegistration fields;
    if (!service || !Registration(oauth, brokerUrl, &fields))
        return KYT_SERVICE_REGISTRATION_FAILURE;
    return RegistrationCode("UnregisterMachine",
                            sc::unregister_machine(Control(service), fields, service->requestTimeoutMs), nullptr);
}

int KytService_IsMachineRegistered(KytService* service, const char* brokerUrl, bool* registered)
{
    if (!service || !brokerUrl)
        return KYT_SERVICE_REGISTRATION_FAILURE;
    // registered is written when the service gave an answer and left untouched on failure, so read
    // it after a success code. It may be NULL.
    return RegistrationCode("IsMachineRegistered",
                            sc::is_machine_registered(Control(service), brokerUrl, service->requestTimeoutMs),
                            registered);
}

int KytService_EnrollMachineWithToken(KytService* service, const char* token, const char* brokerUrl)
{
    if (!service || !token)
        return KYT_SERVICE_REGISTRATION_FAILURE;
    return RegistrationCode("EnrollMachineWithToken",
                            sc::enroll_machine_with_token(Control(service), token, brokerUrl, service->enrollTimeoutMs),
                            nullptr);
}

int KytService_EnrollMachineWithId(KytService* service, const char* tokenId, const char* brokerUrl)
{
    if (!service || !tokenId)
        return KYT_SERVICE_REGISTRATION_FAILURE;
    return RegistrationCode("EnrollMachineWithId",
                            sc::enroll_machine_with_id(Control(service), tokenId, brokerUrl, service->enrollTimeoutMs),
                            nullptr);
}

int KytService_ShowFileTransfers(KytService* service)
{
    // This and the next two calls go to the channel host, not the service, so they work without
    // KytService_Connect. The first of them opens the channel; with no host listening the result
    // is -1.
    return ChannelHostNotify(service, sc::ChannelHostControlMessage::ShowFileTransfers);
}

int KytService_SendFile(KytService* service)
{
    return ChannelHostNotify(service, sc::ChannelHostControlMessage::SendFile);
}

int KytService_ShowChatWindow(KytService* service)
{
    return ChannelHostNotify(service, sc::ChannelHostControlMessage::ShowChatWindow);
}

// ---- Entry points of the protocol handlers ----

void KytService_UpdateVazState(KytService* service, uint32_t state, const char* localId, const char* url,
                               const char* connectionInfo)
{
    if (!service)
        return;
    // Held through the callback, so handlers see changes in the order they were stored. Other
    // threads reading the state wait meanwhile, so a handler must not block on such a thread.
    std::lock_guard<std::recursive_mutex> lock(service->lock);
    KYT_LOG_D(TAG, "KytService_UpdateVazState: %d - %s - %s", static_cast<int>(state), Printable(localId),
              Printable(url));
    KytVazClientInfo* info = KytVazClientInfo_New(state, localId, url, connectionInfo);
    if (!info) {
        KYT_LOG_E(TAG, "the broker state cannot be kept: out of memory");
        return; // the previous state stays
    }
    KytVazClientInfo_Free(service->vazState);
    service->vazState = info;
    // The record keeps ownership of info, and the next update frees it; a handler that needs it
    // longer must clone it.
    KytCallback_Notify<KytServiceVazStateChangeFn>(service->callbacks[kOnVazStateChange],
                                                   static_cast<const KytVazClientInfo*>(info));
}

void KytService_UpdateChannelState(KytService* service, int32_t state, const char* name)
{
    if (!service)
        return;
    KYT_LOG_D(TAG, "KytService_UpdateChannelState: %s - %s", ChannelStateName(state), Printable(name));
    KytCallback_Notify<KytServiceChannelStateChangeFn>(service->callbacks[kOnChannelStateChange], state, name);
}

void KytService_UpdateAccessControlState(KytService* service, uint16_t itemId, uint16_t itemState)
{
    if (!service)
        return;
    KYT_LOG_D(TAG, "KytService_UpdateAccessControlState: %d", static_cast<int>(itemId));
    KytCallback_Notify<KytServiceAccessControlStateChangeFn>(service->callbacks[kOnAccessControlStateChange], itemId,
                                                             itemState);
}

void KytService_UpdateSharerState(KytService* service, uint8_t active, uint8_t paused)
{
    if (!service)
        return;
    KYT_LOG_D(TAG, "KytService_UpdateSharerState");
    KytCallback_Notify<KytServiceSharerStateChangeFn>(service->callbacks[kOnSharerStateChange], active, paused);
}

void KytService_UpdateClientBranding(KytService* service)
{
    if (!service)
        return;
    KYT_LOG_D(TAG, "KytService_UpdateClientBranding");
    KytCallback_Notify<KytServiceEventFn>(service->callbacks[kOnClientBrandingChange]);
}

// The one entry point here that brings back an answer: the handler's result is returned to the
// caller, so the negotiation waits for the handler. A NULL service gives -1.
int32_t KytService_OnPfpNegotiate(KytService* service, const char* friendlyName, const char* friendlyText)
{
    if (!service)
        return -1;
    KYT_LOG_D(TAG, "KytService_OnPfpNegotiate: %s - %s", Printable(friendlyName), Printable(friendlyText));
    return KytCallback_Call<KytServicePfpNegotiateFn>(service->callbacks[kOnPfpNegotiate], -1, friendlyName,
                                                      friendlyText);
}
