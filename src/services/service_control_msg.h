// The protocol between the application and the unattended service, in three local channels: service control (a
// pair over ipc; the application asks for state, passes settings and actions, the service pushes its broker state
// and asks the desktop user for permission), the service broadcast (the service publishes state changes to every
// application instance) and the channel-host control channel of this session (the application asks the channel
// host for its windows).
//
// Every message is a fixed layout of little-endian fields behind a 32-bit code (replies carry none), with text
// fields of one length byte and N bytes (services/ipc_channel.h). This header holds the codes, lengths and names,
// the encoders and decoders of every message in both directions (the service's stand-in in the tests uses the
// same ones), the error of a service-control request, the three channels' openers and the protocol operations.
//
// Contract:
// - Decoders take outside bytes: they check the exact length and the code, never read past the end, and return an
//   NngChannelError (InvalidMessage, InvalidMessageType) instead of a value; a text that is not valid UTF-8 reads
//   as the empty text, and a text holding a NUL byte is cut at it.
// - Encoders return a new message (the caller sends or frees it) or the error that kept it from being written.
//   Ordinary texts are cut at their field at a character boundary; passwords are never cut: a password longer
//   than its field is refused (Value) and nothing is sent.
// - The operations take the channel handle of their channel and fail at once for a null handle or channel. A
//   request waits for its reply at most its time-out (10000 ms, 60000 ms for the two enrolment requests); a reply
//   of the wrong length is logged as "invalid message length" and the request fails.
// - The handlers registered by the openers run on the channel's worker thread and hand every valid message to
//   the KytService entry points (services/service_control.h); a malformed message is logged and dropped, and a
//   request that cannot be decoded is answered with the 4-byte error reply -1.
#pragma once

#include "rtc/nng_socket.h"
#include "services/ipc_channel.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

struct KytService;

namespace service_control {

using nng_channel::NngChannelError;
using nng_channel::Result;
using nng_channel::Unit;

// ---- Time-outs ----

constexpr int32_t KYT_SERVICE_REQUEST_TIMEOUT_MS = 10000;
constexpr int32_t KYT_SERVICE_ENROLL_TIMEOUT_MS = 60000;

// ---- Service-control messages ----

enum class ServiceControlMessage : uint32_t {
    UpdateVazState = 1,                // service to application, notification
    GetChannelState = 2,               // request, reply i32
    GetAccessControlState = 3,         // request, reply u16
    SetAuthInfo = 4,                   // notification
    SetInvitationPassword = 5,         // notification
    IsSharerActive = 6,                // request, reply byte
    IsSharerPaused = 7,                // request, reply byte
    ReloadSettings = 8,                // notification
    DisconnectClient = 9,              // notification
    SuspendClient = 10,                // request, reply i32
    ResumeClient = 11,                 // request, reply i32
    SendAccessControlNotification = 12, // request, reply i32
    RegisterMachine = 13,              // request, broker reply
    UnregisterMachine = 14,            // request, broker reply
    IsMachineRegistered = 15,          // request, broker reply
    OnPfpNegotiate = 16,               // service to application, request, reply i32
    EnrollMachineWithToken = 17,       // request, broker reply
    EnrollMachineWithId = 18,          // request, broker reply
};

constexpr uint32_t KYT_SERVICE_CONTROL_FIRST = 1;
constexpr uint32_t KYT_SERVICE_CONTROL_LAST = 18;

// Lengths of the messages (the code included) and of the replies.
constexpr uint32_t KYT_SERVICE_MSG_UPDATE_VAZ_STATE_LENGTH = 651;
constexpr uint32_t KYT_SERVICE_MSG_GET_CHANNEL_STATE_LENGTH = 69;
constexpr uint32_t KYT_SERVICE_MSG_GET_ACCESS_CONTROL_STATE_LENGTH = 6;
constexpr uint32_t KYT_SERVICE_MSG_SET_AUTH_INFO_LENGTH = 71;
constexpr uint32_t KYT_SERVICE_MSG_SET_INVITATION_PASSWORD_LENGTH = 69;
constexpr uint32_t KYT_SERVICE_MSG_CODE_ONLY_LENGTH = 4;
constexpr uint32_t KYT_SERVICE_MSG_SEND_ACCESS_CONTROL_NOTIFICATION_LENGTH = 8;
constexpr uint32_t KYT_SERVICE_MSG_MACHINE_REGISTRATION_LENGTH = 1033;
constexpr uint32_t KYT_SERVICE_MSG_IS_MACHINE_REGISTERED_LENGTH = 133;
constexpr uint32_t KYT_SERVICE_MSG_ON_PFP_NEGOTIATE_LENGTH = 518;
constexpr uint32_t KYT_SERVICE_MSG_ENROLL_WITH_TOKEN_LENGTH = 1159;
constexpr uint32_t KYT_SERVICE_MSG_ENROLL_WITH_ID_LENGTH = 198;
constexpr uint32_t KYT_SERVICE_REPLY_I32_LENGTH = 4;
constexpr uint32_t KYT_SERVICE_REPLY_U16_LENGTH = 2;
constexpr uint32_t KYT_SERVICE_REPLY_BOOL_LENGTH = 1;
constexpr uint32_t KYT_SERVICE_REPLY_BROKER_LENGTH = 6;

// The message's length for a code of 1 to 18, else 0.
uint32_t service_control_message_length(uint32_t code);
// The display name ("UpdateVazState" ...) of a code of 1 to 18, else "Unknown".
const char* service_control_message_name(uint32_t code);

// ---- Service broadcast messages ----

enum class ServiceBroadcastMessage : uint32_t {
    UpdateVazState = 1,
    UpdateClientBranding = 2,
    UpdateChannelState = 0x80000001,       // targeted: a u64 process id at offset 4
    UpdateAccessControlState = 0x80000002, // targeted
    UpdateSharerState = 0x80000003,        // targeted
};

constexpr uint32_t KYT_SERVICE_BROADCAST_TARGET_MASK = 0x07FFFFFF;
constexpr uint32_t KYT_SERVICE_BROADCAST_UPDATE_CLIENT_BRANDING_LENGTH = 4;
constexpr uint32_t KYT_SERVICE_BROADCAST_UPDATE_CHANNEL_STATE_LENGTH = 81;
constexpr uint32_t KYT_SERVICE_BROADCAST_UPDATE_ACCESS_CONTROL_STATE_LENGTH = 16;
constexpr uint32_t KYT_SERVICE_BROADCAST_UPDATE_SHARER_STATE_LENGTH = 14;

const char* service_broadcast_message_name(uint32_t code); // "Unknown" for other codes

// ---- Channel-host control messages (notifications of the code alone) ----

enum class ChannelHostControlMessage : uint32_t {
    ShowFileTransfers = 2,
    SendFile = 3,
    ShowChatWindow = 4,
};

const char* channel_host_control_message_name(uint32_t code); // "Unknown" for other codes

// ---- Decoded records ----

// UpdateVazState: the service's broker client state (a KytVazState value) and its texts.
struct VazStateUpdate {
    int32_t state = 0;
    std::string localId;
    std::string url;
    std::string connectionInfo;
    bool operator==(const VazStateUpdate&) const = default;
};

struct AuthInfo {
    bool allowNoPassword = false;
    bool allowPersonalPassword = false;
    std::string personalPassword;
    bool operator==(const AuthInfo&) const = default;
};

// RegisterMachine and UnregisterMachine: the OAuth client's values and the broker URL.
struct MachineRegistration {
    std::string deviceCode;
    std::string baseUrl;
    std::string clientId;
    std::string scope;
    std::string brokerUrl;
    bool operator==(const MachineRegistration&) const = default;
};

struct PfpNegotiation {
    std::string friendlyName;
    std::string friendlyText;
    bool operator==(const PfpNegotiation&) const = default;
};

struct EnrollWithToken {
    std::string token;     // at most 1024 bytes
    std::string brokerUrl; // empty when none was given
    bool operator==(const EnrollWithToken&) const = default;
};

struct EnrollWithId {
    std::string tokenId;
    std::string brokerUrl;
    bool operator==(const EnrollWithId&) const = default;
};

// The answer of the service to the registration and enrolment requests.
struct BrokerReply {
    int32_t result = 0;
    uint16_t httpStatus = 0;
    bool operator==(const BrokerReply&) const = default;
};

struct AccessControlNotification {
    uint16_t itemId = 0;
    uint16_t value = 0;
    bool operator==(const AccessControlNotification&) const = default;
};

// One decoded service-control message from either side: the code and, for the codes with fields, their record.
struct ServiceControlRequest {
    ServiceControlMessage code = ServiceControlMessage::UpdateVazState;
    std::variant<std::monostate, VazStateUpdate, std::string /* channel name, invitation password or broker URL */,
                 uint16_t /* access-control item */, AuthInfo, AccessControlNotification, MachineRegistration,
                 PfpNegotiation, EnrollWithToken, EnrollWithId>
        body;
};

// Targeted broadcast records.
struct ChannelStateUpdate {
    int32_t state = 0;
    std::string name;
    bool operator==(const ChannelStateUpdate&) const = default;
};
struct AccessControlStateUpdate {
    uint16_t itemId = 0;
    uint16_t itemState = 0;
    bool operator==(const AccessControlStateUpdate&) const = default;
};
struct SharerStateUpdate {
    uint8_t active = 0;
    uint8_t paused = 0;
    bool operator==(const SharerStateUpdate&) const = default;
};

struct BroadcastMessage {
    ServiceBroadcastMessage code = ServiceBroadcastMessage::UpdateVazState;
    uint64_t processId = 0; // targeted messages only
    std::variant<std::monostate, VazStateUpdate, ChannelStateUpdate, AccessControlStateUpdate, SharerStateUpdate> body;
};

// ---- Encoders ----
// Each returns a new message holding exactly the layout, or the error (OutOfMemory, Value for a password that does
// not fit). Texts are NUL-terminated; NULL is the empty text.

Result<KytNngMessage*> encode_update_vaz_state(const VazStateUpdate& update);
Result<KytNngMessage*> encode_get_channel_state(const char* channelName);
Result<KytNngMessage*> encode_get_access_control_state(uint16_t itemId);
Result<KytNngMessage*> encode_set_auth_info(bool allowNoPassword, bool allowPersonalPassword, const char* password);
Result<KytNngMessage*> encode_set_invitation_password(const char* password);
// Codes 6 to 11 (the code alone); Value for any other code.
Result<KytNngMessage*> encode_code_only(ServiceControlMessage code);
Result<KytNngMessage*> encode_send_access_control_notification(uint16_t itemId, uint16_t value);
// Code 13 or 14 (Value for another).
Result<KytNngMessage*> encode_machine_registration(ServiceControlMessage code, const MachineRegistration& fields);
Result<KytNngMessage*> encode_is_machine_registered(const char* brokerUrl);
Result<KytNngMessage*> encode_on_pfp_negotiate(const char* friendlyName, const char* friendlyText);
// The token's first 1024 bytes with their count; a NULL URL writes a zero length byte and 128 zero bytes.
Result<KytNngMessage*> encode_enroll_with_token(const char* token, const char* brokerUrl);
Result<KytNngMessage*> encode_enroll_with_id(const char* tokenId, const char* brokerUrl);

// Replies.
Result<KytNngMessage*> encode_reply_i32(int32_t value);
Result<KytNngMessage*> encode_reply_u16(uint16_t value);
Result<KytNngMessage*> encode_reply_bool(bool value);
Result<KytNngMessage*> encode_broker_reply(const BrokerReply& reply);

// Broadcast messages. The targeted ones carry the receiver's process id.
Result<KytNngMessage*> encode_broadcast_update_vaz_state(const VazStateUpdate& update);
Result<KytNngMessage*> encode_broadcast_update_client_branding();
Result<KytNngMessage*> encode_broadcast_update_channel_state(uint64_t processId, int32_t state, const char* name);
Result<KytNngMessage*> encode_broadcast_update_access_control_state(uint64_t processId, uint16_t itemId,
                                                                    uint16_t itemState);
Result<KytNngMessage*> encode_broadcast_update_sharer_state(uint64_t processId, bool active, bool paused);

// Channel-host control.
Result<KytNngMessage*> encode_channel_host_control(ChannelHostControlMessage code);

// ---- Decoders ----
// Outside bytes: InvalidMessage for a short message ("read out of bounds") or a wrong length ("invalid message
// length"), InvalidMessageType with the code for a code that is not a defined one.

// The code of a service-control message (1 to 18).
Result<ServiceControlMessage> decode_service_control_code(const uint8_t* data, size_t length);
// A whole service-control message of any code, checked against its length.
Result<ServiceControlRequest> decode_service_control(const uint8_t* data, size_t length);
// A broadcast message; a targeted one is returned with its process id whatever it is (the receiver compares).
Result<BroadcastMessage> decode_broadcast(const uint8_t* data, size_t length);
Result<ChannelHostControlMessage> decode_channel_host_control(const uint8_t* data, size_t length);

// Replies: exactly their length.
Result<int32_t> decode_reply_i32(const uint8_t* data, size_t length);
Result<uint16_t> decode_reply_u16(const uint8_t* data, size_t length);
Result<bool> decode_reply_bool(const uint8_t* data, size_t length); // true for any non-zero byte
Result<BrokerReply> decode_broker_reply(const uint8_t* data, size_t length);

// ---- The error of a service-control request ----

enum class ServiceControlErrorKind : uint32_t {
    Peer = 0,               // the service answered with an error code
    InvalidResponse = 1,    // the answer could not be read
    Channel = 2,            // the channel failed (Timeout or Channel)
    InvalidMessageType = 3, // an unexpected message type arrived
    Http = 4,               // the broker answered the service with an HTTP status
};

class ServiceControlError {
public:
    static ServiceControlError Peer(int32_t code) { return {ServiceControlErrorKind::Peer, code, 0, {}}; }
    static ServiceControlError InvalidResponse() { return {ServiceControlErrorKind::InvalidResponse, 0, 0, {}}; }
    static ServiceControlError Channel(const NngChannelError& error)
    {
        return {ServiceControlErrorKind::Channel, 0, 0, error};
    }
    static ServiceControlError InvalidMessageType(uint32_t type)
    {
        return {ServiceControlErrorKind::InvalidMessageType, static_cast<int32_t>(type), 0, {}};
    }
    static ServiceControlError Http(uint16_t status) { return {ServiceControlErrorKind::Http, 0, status, {}}; }

    ServiceControlErrorKind kind() const { return kind_; }
    int32_t code() const { return code_; }           // Peer: the result value; InvalidMessageType: the type
    uint16_t httpStatus() const { return status_; } // Http
    const std::optional<NngChannelError>& channelError() const { return channel_; }
    // "The peer returned <code>", "The peer returned an invalid response", "A channel error occured: <text>",
    // "Invalid message type <type>", "Http error <status>".
    std::string to_string() const;
    bool operator==(const ServiceControlError&) const = default;

private:
    ServiceControlError(ServiceControlErrorKind kind, int32_t code, uint16_t status,
                        std::optional<NngChannelError> channel)
        : kind_(kind), code_(code), status_(status), channel_(channel)
    {
    }
    ServiceControlErrorKind kind_;
    int32_t code_;
    uint16_t status_;
    std::optional<NngChannelError> channel_;
};

// The outcome of a registration or enrolment request: success (true for IsMachineRegistered when registered) or
// the failure.
using ServiceControlOutcome = std::variant<bool, ServiceControlError>;

// Reads a broker reply for the request code: 13, 14, 17 and 18 succeed (true) on result 1; 15 gives false on
// result 0 and true on 1; otherwise Http for a non-zero status, else Peer with the result.
ServiceControlOutcome read_broker_reply(ServiceControlMessage code, const BrokerReply& reply);

// ---- Channels ----

// Service control: a pair dialer of "ipc://.../drex_service_control" dialing in the background, with the
// notification and request handlers registered for the client. Not started; NULL when it cannot be made.
KytIpcChannel* open_service_control(KytService* client);
// Service broadcast: a subscriber of "drex_service_broadcast" dialing in the background, with the notification
// handler. Not started; NULL when it cannot be made.
KytIpcChannel* open_service_broadcast(KytService* client);
// Channel-host control of this session ("drex_channel_host_control_<session>"): a pair dialer with linger 100 ms and
// non-blocking sends, no handler. Not started; NULL when it cannot be made.
KytIpcChannel* open_channel_host_control();

// The handlers the openers register (exposed for the tests and the fuzz target: they take outside bytes).
void on_service_control_notification(KytNngMessage* message, void* client);
KytNngMessage* on_service_control_request(KytNngMessage* request, void* client);
void on_service_broadcast_notification(KytNngMessage* message, void* client);

// ---- Operations (service control unless said otherwise) ----
// A null handle or channel fails at once. timeoutMs defaults to the request's time-out.

int32_t get_channel_state(KytIpcChannel* channel, const char* name,
                          int32_t timeoutMs = KYT_SERVICE_REQUEST_TIMEOUT_MS); // -1 on any failure
int32_t get_access_control_state(KytIpcChannel* channel, uint16_t itemId,
                                 int32_t timeoutMs = KYT_SERVICE_REQUEST_TIMEOUT_MS); // u16 widened, -1 on failure
// 1 sent, -1 not sent (also for a password longer than its 64-byte field, with an ERROR line).
int set_auth_info(KytIpcChannel* channel, bool allowNoPassword, bool allowPersonalPassword, const char* password);
int set_invitation_password(KytIpcChannel* channel, const char* password);
bool is_sharer_active(KytIpcChannel* channel, int32_t timeoutMs = KYT_SERVICE_REQUEST_TIMEOUT_MS);
bool is_sharer_paused(KytIpcChannel* channel, int32_t timeoutMs = KYT_SERVICE_REQUEST_TIMEOUT_MS);
int reload_settings(KytIpcChannel* channel);   // 1 sent, -1 not
int disconnect_client(KytIpcChannel* channel); // 1 sent, -1 not
int32_t suspend_client(KytIpcChannel* channel, int32_t timeoutMs = KYT_SERVICE_REQUEST_TIMEOUT_MS); // reply or -1
int32_t resume_client(KytIpcChannel* channel, int32_t timeoutMs = KYT_SERVICE_REQUEST_TIMEOUT_MS);  // reply or -1
int32_t send_access_control_notification(KytIpcChannel* channel, uint16_t itemId, uint16_t value,
                                         int32_t timeoutMs = KYT_SERVICE_REQUEST_TIMEOUT_MS); // reply or -1
ServiceControlOutcome register_machine(KytIpcChannel* channel, const MachineRegistration& fields,
                                       int32_t timeoutMs = KYT_SERVICE_REQUEST_TIMEOUT_MS);
ServiceControlOutcome unregister_machine(KytIpcChannel* channel, const MachineRegistration& fields,
                                         int32_t timeoutMs = KYT_SERVICE_REQUEST_TIMEOUT_MS);
ServiceControlOutcome is_machine_registered(KytIpcChannel* channel, const char* brokerUrl,
                                            int32_t timeoutMs = KYT_SERVICE_REQUEST_TIMEOUT_MS);
ServiceControlOutcome enroll_machine_with_token(KytIpcChannel* channel, const char* token, const char* brokerUrl,
                                                int32_t timeoutMs = KYT_SERVICE_ENROLL_TIMEOUT_MS);
ServiceControlOutcome enroll_machine_with_id(KytIpcChannel* channel, const char* tokenId, const char* brokerUrl,
                                             int32_t timeoutMs = KYT_SERVICE_ENROLL_TIMEOUT_MS);
// Channel-host control: 1 sent, -1 not (at once when no channel host is connected).
int send_channel_host_control(KytIpcChannel* channel, ChannelHostControlMessage code);

} // namespace service_control
