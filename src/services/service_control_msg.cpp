/*
 * Encodes, decodes and exchanges the service's messages over nng channels. Outgoing calls go from
 * an operation at the end of the file through an encoder to Notify or Ask, which settle who frees
 * the message, and a reply comes back through a decoder as a plain number or a
 * ServiceControlOutcome. Incoming messages reach the on_service_* handlers, which check code and
 * length, decode the body and pass it to the KytService_Update* functions or
 * KytService_OnPfpNegotiate. Messages start with a u32 code, while replies carry only values. The
 * code holds no mutable state of its own: the channel handle and the client pointer come from the
 * caller, and the client must outlive the channels it is registered on.
 */
#include "services/service_control_msg.h"

#include "services/ipc_names.h"
#include "services/service_control.h"
#include "utils/log.h"

#include <cstring>
#include <unistd.h>

namespace service_control {

namespace {

// The same logger name as the client's, so protocol and client lines end up together.
constexpr const char* TAG = "KytService";

using nng_channel::NngMessageReader;
using nng_channel::NngMessageWriter;
using M = ServiceControlMessage;
using B = ServiceBroadcastMessage;

// One row of the message table: the name used in log lines and the exact length of the whole
// message, leading code included.
struct MessageInfo {
    const char* name;
    uint32_t length;
};

// Indexed directly by the message code, so the row order must follow the values of
// ServiceControlMessage; row 0 only fills the unused code 0. A new message needs its row at the
// index of its code, and KYT_SERVICE_CONTROL_LAST must not pass the last row, because the lookups
// below check against that constant and not against the table size.
constexpr MessageInfo kMessages[] = {
    {"Unknown", 0},
    {"UpdateVazState", KYT_SERVICE_MSG_UPDATE_VAZ_STATE_LENGTH},
    {"GetChannelState", KYT_SERVICE_MSG_GET_CHANNEL_STATE_LENGTH},
    {"GetAccessControlState", KYT_SERVICE_MSG_GET_ACCESS_CONTROL_STATE_LENGTH},
    {"SetAuthInfo", KYT_SERVICE_MSG_SET_AUTH_INFO_LENGTH},
    {"SetInvitationPassword", KYT_SERVICE_MSG_SET_INVITATION_PASSWORD_LENGTH},
    {"IsSharerActive", KYT_SERVICE_MSG_CODE_ONLY_LENGTH},
    {"IsSharerPaused", KYT_SERVICE_MSG_CODE_ONLY_LENGTH},
    {"ReloadSettings", KYT_SERVICE_MSG_CODE_ONLY_LENGTH},
    {"DisconnectClient", KYT_SERVICE_MSG_CODE_ONLY_LENGTH},
    {"SuspendClient", KYT_SERVICE_MSG_CODE_ONLY_LENGTH},
    {"ResumeClient", KYT_SERVICE_MSG_CODE_ONLY_LENGTH},
    {"SendAccessControlNotification", KYT_SERVICE_MSG_SEND_ACCESS_CONTROL_NOTIFICATION_LENGTH},
    {"RegisterMachine", KYT_SERVICE_MSG_MACHINE_REGISTRATION_LENGTH},
    {"UnregisterMachine", KYT_SERVICE_MSG_MACHINE_REGISTRATION_LENGTH},
    {"IsMachineRegistered", KYT_SERVICE_MSG_IS_MACHINE_REGISTERED_LENGTH},
    {"OnPfpNegotiate", KYT_SERVICE_MSG_ON_PFP_NEGOTIATE_LENGTH},
    {"EnrollMachineWithToken", KYT_SERVICE_MSG_ENROLL_WITH_TOKEN_LENGTH},
    {"EnrollMachineWithId", KYT_SERVICE_MSG_ENROLL_WITH_ID_LENGTH},
};

// A text handed on as a NUL-terminated text ends at its first NUL byte.
std::string CutAtNul(std::string text)
{
    // Decoded texts are later passed on through c_str(), where a reader stops at the first NUL.
    // Cutting here makes size() and comparisons agree with that: the six bytes "ab", NUL, "xyz"
    // become "ab" with size 2. A text without a NUL is returned whole.
    const size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
    return text;
}

// Builds a message through the writer; the message is freed when a step fails.
template <typename F> Result<KytNngMessage*> Build(F&& write)
{
    // The message belongs to this function until it is returned; on success it passes to the
    // caller, who must send or free it. Encoders therefore never return a half-written message:
    // they give either a complete one or an error.
    KytNngMessage* message = KytNngMessage_New();
    if (!message)
        return NngChannelError::OutOfMemory(0);
    NngMessageWriter writer(message);
    // The callback gets the writer by reference and stops at its first failing step, so a single
    // check here covers all fields.
    Result<Unit> written = write(writer);
    if (!written) {
        KytNngMessage_Free(message);
        return written.error();
    }
    return message;
}

// Returns the error of a failed step from the enclosing function, which must itself return a
// Result. The expression is evaluated once and its value is dropped, so it also serves to skip a
// field that was read before. The do/while makes it one statement, usable after an if without
// braces.
#define KYT_TRY(expr)                                                                                                \
    do {                                                                                                             \
        auto kyt_try_result = (expr);                                                                                \
        if (!kyt_try_result)                                                                                         \
            return kyt_try_result.error();                                                                           \
    } while (0)

// Writes the leading code. It has to come before all other fields, since the receiver picks the
// layout and the expected length from it.
Result<Unit> WriteCode(NngMessageWriter& w, uint32_t code)
{
    return w.write_u32(code);
}

// The body shared by the control message and the broadcast of the broker state, which differ only
// in their code. Field order and capacities must stay equal to those in ReadVazState: state, then
// id (256), URL (128) and connection info (256).
Result<Unit> WriteVazState(NngMessageWriter& w, const VazStateUpdate& u)
{
    KYT_TRY(w.write_i32(u.state));
    KYT_TRY(w.write_text(u.localId.c_str(), KYT_IPC_TEXT_256));
    KYT_TRY(w.write_text(u.url.c_str(), KYT_IPC_TEXT_128));
    KYT_TRY(w.write_text(u.connectionInfo.c_str(), KYT_IPC_TEXT_256));
    return Unit{};
}

// Reads a text field of the given capacity and cuts it at its first NUL. The capacity must be the
// one the encoder used for that field, or the fields after it are read from the wrong place.
Result<std::string> ReadText(NngMessageReader& r, size_t capacity)
{
    auto text = r.read_text(capacity);
    if (!text)
        return text.error();
    return CutAtNul(std::move(text.value()));
}

// Counterpart of WriteVazState, used for both the control message and the broadcast.
Result<VazStateUpdate> ReadVazState(NngMessageReader& r)
{
    VazStateUpdate u;
    auto state = r.read_i32();
    if (!state)
        return state.error();
    u.state = state.value();
    // The three texts are read in wire order before any is checked; no value is taken until all of
    // them have succeeded, so a partly filled update never leaves the function.
    auto id = ReadText(r, KYT_IPC_TEXT_256);
    auto url = ReadText(r, KYT_IPC_TEXT_128);
    auto info = ReadText(r, KYT_IPC_TEXT_256);
    if (!id || !url || !info)
        return NngChannelError::InvalidMessage();
    u.localId = std::move(id.value());
    u.url = std::move(url.value());
    u.connectionInfo = std::move(info.value());
    return u;
}

// The body of a service-control message whose code and length were checked.
Result<ServiceControlRequest> ReadBody(M code, NngMessageReader& r)
{
    // The body is a variant whose type alone does not identify the message: GetChannelState,
    // SetInvitationPassword and IsMachineRegistered all store a plain string. Users must look at
    // the code first.
    ServiceControlRequest request;
    request.code = code;
    switch (code) {
    case M::UpdateVazState: {
        auto u = ReadVazState(r);
        if (!u)
            return u.error();
        request.body = std::move(u.value());
        break;
    }
    // Both carry a single 64-capacity text, so they share one case; IsMachineRegistered has the
    // same shape but a capacity of 128 and needs its own.
    case M::GetChannelState:
    case M::SetInvitationPassword: {
        auto text = ReadText(r, KYT_IPC_TEXT_64);
        if (!text)
            return text.error();
        request.body = std::move(text.value());
        break;
    }
    case M::IsMachineRegistered: {
        auto text = ReadText(r, KYT_IPC_TEXT_128);
        if (!text)
            return text.error();
        request.body = std::move(text.value());
        break;
    }
    case M::GetAccessControlState: {
        auto item = r.read_u16();
        if (!item)
            return item.error();
        request.body = item.value();
        break;
    }
    case M::SetAuthInfo: {
        auto noPassword = r.read_u8();
        auto personal = r.read_u8();
        auto password = ReadText(r, KYT_IPC_TEXT_64);
        if (!noPassword || !personal || !password)
            return NngChannelError::InvalidMessage();
        // Any non-zero byte counts as true, although the encoder writes only 0 or 1.
        request.body = AuthInfo{noPassword.value() != 0, personal.value() != 0, std::move(password.value())};
        break;
    }
    case M::SendAccessControlNotification: {
        auto item = r.read_u16();
        auto value = r.read_u16();
        if (!item || !value)
            return NngChannelError::InvalidMessage();
        request.body = AccessControlNotification{item.value(), value.value()};
        break;
    }
    // The two messages have one layout and differ in the code alone. The five texts must be read
    // in the order encode_machine_registration writes them, as nothing in the bytes names a field.
    case M::RegisterMachine:
    case M::UnregisterMachine: {
        auto deviceCode = ReadText(r, KYT_IPC_TEXT_256);
        auto baseUrl = ReadText(r, KYT_IPC_TEXT_128);
        auto clientId = ReadText(r, KYT_IPC_TEXT_256);
        auto scope = ReadText(r, KYT_IPC_TEXT_256);
        auto brokerUrl = ReadText(r, KYT_IPC_TEXT_128);
        if (!deviceCode || !baseUrl || !clientId || !scope || !brokerUrl)
            return NngChannelError::InvalidMessage();
        request.body = MachineRegistration{std::move(deviceCode.value()), std::move(baseUrl.value()),
                                           std::move(clientId.value()), std::move(scope.value()),
                                           std::move(brokerUrl.value())};
        break;
    }
    case M::OnPfpNegotiate: {
        auto name = ReadText(r, KYT_IPC_TEXT_256);
        auto text = ReadText(r, KYT_IPC_TEXT_256);
        if (!name || !text)
            return NngChannelError::InvalidMessage();
        request.body = PfpNegotiation{std::move(name.value()), std::move(text.value())};
        break;
    }
    case M::EnrollMachineWithToken: {
        // The token has its own read and write calls instead of a text capacity, so it is cut at
        // the NUL here and not by ReadText.
        auto token = r.read_token();
        auto url = ReadText(r, KYT_IPC_TEXT_128);
        if (!token || !url)
            return NngChannelError::InvalidMessage();
        request.body = EnrollWithToken{CutAtNul(std::move(token.value())), std::move(url.value())};
        break;
    }
    case M::EnrollMachineWithId: {
        auto id = ReadText(r, KYT_IPC_TEXT_64);
        auto url = ReadText(r, KYT_IPC_TEXT_128);
        if (!id || !url)
            return NngChannelError::InvalidMessage();
        request.body = EnrollWithId{std::move(id.value()), std::move(url.value())};
        break;
    }
    default: // the code alone
        break;
    }
    // Reached by all cases that did not fail, the code-only ones included, so a request is handed
    // out only when the reader also accepts the end of the message.
    KYT_TRY(r.finish());
    return request;
}

// Length checks on outside bytes, with the log lines of the protocol.
Result<Unit> CheckLength(size_t length, uint32_t expected)
{
    // The match must be exact: a longer message is refused just like a shorter one. That makes a
    // length constant part of the protocol, and a changed field has to change it on both sides.
    if (length != expected) {
        KYT_LOG_W(TAG, "invalid message length");
        return NngChannelError::InvalidMessage();
    }
    return Unit{};
}

Result<uint32_t> ReadLeadingCode(const uint8_t* data, size_t length)
{
    // Uses a reader of its own, so the caller's position does not move; a decoder that goes on to
    // the body starts a new reader and has to skip the code itself. A message too short to hold a
    // u32, an empty one included, ends here as InvalidMessage.
    NngMessageReader r(data, length);
    auto code = r.read_u32();
    if (!code) {
        KYT_LOG_W(TAG, "read out of bounds");
        return NngChannelError::InvalidMessage();
    }
    return code.value();
}

} // namespace

uint32_t service_control_message_length(uint32_t code)
{
    // The range test guards the table index. An unknown code gives 0, which no message that holds
    // a code can match in CheckLength.
    return code >= KYT_SERVICE_CONTROL_FIRST && code <= KYT_SERVICE_CONTROL_LAST ? kMessages[code].length : 0;
}

const char* service_control_message_name(uint32_t code)
{
    // Takes a raw number so that log lines can name a code before it has been accepted; codes
    // outside the range share the name of row 0.
    return code >= KYT_SERVICE_CONTROL_FIRST && code <= KYT_SERVICE_CONTROL_LAST ? kMessages[code].name : "Unknown";
}

const char* service_broadcast_message_name(uint32_t code)
{
    // A switch and not a table, because the targeted broadcast codes have their top bit set and
    // cannot serve as an index. The cast of an unknown number is harmless: it matches no case and
    // falls through to "Unknown".
    switch (static_cast<B>(code)) {
    case B::UpdateVazState:
        return "UpdateVazState";
    case B::UpdateClientBranding:
        return "UpdateClientBranding";
    case B::UpdateChannelState:
        return "UpdateChannelState";
    case B::UpdateAccessControlState:
        return "UpdateAccessControlState";
    case B::UpdateSharerState:
        return "UpdateSharerState";
    }
    return "Unknown";
}

const char* channel_host_control_message_name(uint32_t code)
{
    switch (static_cast<ChannelHostControlMessage>(code)) {
    case ChannelHostControlMessage::ShowFileTransfers:
        return "ShowFileTransfers";
    case ChannelHostControlMessage::SendFile:
        return "SendFile";
    case ChannelHostControlMessage::ShowChatWindow:
        return "ShowChatWindow";
    }
    return "Unknown";
}

// ---- Encoders ----

Result<KytNngMessage*> encode_update_vaz_state(const VazStateUpdate& update)
{
    // The code comes from ServiceControlMessage; the broadcast encoder further down writes the
    // same body under the code of ServiceBroadcastMessage. The two enums are separate number
    // spaces, so the codes must not be swapped.
    return Build([&](NngMessageWriter& w) -> Result<Unit> {
        KYT_TRY(WriteCode(w, static_cast<uint32_t>(M::UpdateVazState)));
        return WriteVazState(w, update);
    });
}

Result<KytNngMessage*> encode_get_channel_state(const char* channelName)
{
    return Build([&](NngMessageWriter& w) -> Result<Unit> {
        KYT_TRY(WriteCode(w, static_cast<uint32_t>(M::GetChannelState)));
        return w.write_text(channelName, KYT_IPC_TEXT_64);
    });
}

Result<KytNngMessage*> encode_get_access_control_state(uint16_t itemId)
{
    return Build([&](NngMessageWriter& w) -> Result<Unit> {
        KYT_TRY(WriteCode(w, static_cast<uint32_t>(M::GetAccessControlState)));
        return w.write_u16(itemId);
    });
}

Result<KytNngMessage*> encode_set_auth_info(bool allowNoPassword, bool allowPersonalPassword, const char* password)
{
    return Build([&](NngMessageWriter& w) -> Result<Unit> {
        KYT_TRY(WriteCode(w, static_cast<uint32_t>(M::SetAuthInfo)));
        KYT_TRY(w.write_u8(allowNoPassword ? 1 : 0));
        KYT_TRY(w.write_u8(allowPersonalPassword ? 1 : 0));
        // Passwords go through write_secret and not write_text: one that does not fit is an error
        // instead of being shortened. Build then frees the message and Notify logs the failure, so
        // no altered password is sent.
        return w.write_secret(password, KYT_IPC_TEXT_64);
    });
}

Result<KytNngMessage*> encode_set_invitation_password(const char* password)
{
    return Build([&](NngMessageWriter& w) -> Result<Unit> {
        KYT_TRY(WriteCode(w, static_cast<uint32_t>(M::SetInvitationPassword)));
        // Refuses a password that is too long, as encode_set_auth_info does.
        return w.write_secret(password, KYT_IPC_TEXT_64);
    });
}

Result<KytNngMessage*> encode_code_only(ServiceControlMessage code)
{
    const auto value = static_cast<uint32_t>(code);
    // Relies on the code-only messages being neighbours in the enum, from IsSharerActive to
    // ResumeClient. Any other code needs a body, so it is refused before a message is allocated. A
    // new code-only message placed outside this range would be refused as well.
    if (value < static_cast<uint32_t>(M::IsSharerActive) || value > static_cast<uint32_t>(M::ResumeClient))
        return NngChannelError::Value();
    return Build([&](NngMessageWriter& w) { return WriteCode(w, value); });
}

Result<KytNngMessage*> encode_send_access_control_notification(uint16_t itemId, uint16_t value)
{
    return Build([&](NngMessageWriter& w) -> Result<Unit> {
        KYT_TRY(WriteCode(w, static_cast<uint32_t>(M::SendAccessControlNotification)));
        KYT_TRY(w.write_u16(itemId));
        return w.write_u16(value);
    });
}

Result<KytNngMessage*> encode_machine_registration(ServiceControlMessage code, const MachineRegistration& fields)
{
    // The code is a parameter because both messages share this layout; the check keeps the layout
    // from being sent under a code whose receiver expects other fields.
    if (code != M::RegisterMachine && code != M::UnregisterMachine)
        return NngChannelError::Value();
    return Build([&](NngMessageWriter& w) -> Result<Unit> {
        KYT_TRY(WriteCode(w, static_cast<uint32_t>(code)));
        KYT_TRY(w.write_text(fields.deviceCode.c_str(), KYT_IPC_TEXT_256));
        KYT_TRY(w.write_text(fields.baseUrl.c_str(), KYT_IPC_TEXT_128));
        KYT_TRY(w.write_text(fields.clientId.c_str(), KYT_IPC_TEXT_256));
        KYT_TRY(w.write_text(fields.scope.c_str(), KYT_IPC_TEXT_256));
        return w.write_text(fields.brokerUrl.c_str(), KYT_IPC_TEXT_128);
    });
}

Result<KytNngMessage*> encode_is_machine_registered(const char* brokerUrl)
{
    return Build([&](NngMessageWriter& w) -> Result<Unit> {
        KYT_TRY(WriteCode(w, static_cast<uint32_t>(M::IsMachineRegistered)));
        return w.write_text(brokerUrl, KYT_IPC_TEXT_128);
    });
}

Result<KytNngMessage*> encode_on_pfp_negotiate(const char* friendlyName, const char* friendlyText)
{
    return Build([&](NngMessageWriter& w) -> Result<Unit> {
        KYT_TRY(WriteCode(w, static_cast<uint32_t>(M::OnPfpNegotiate)));
        KYT_TRY(w.write_text(friendlyName, KYT_IPC_TEXT_256));
        return w.write_text(friendlyText, KYT_IPC_TEXT_256);
    });
}

Result<KytNngMessage*> encode_enroll_with_token(const char* token, const char* brokerUrl)
{
    return Build([&](NngMessageWriter& w) -> Result<Unit> {
        KYT_TRY(WriteCode(w, static_cast<uint32_t>(M::EnrollMachineWithToken)));
        // The counterpart of read_token in ReadBody; the token must come before the broker URL.
        KYT_TRY(w.write_token(token));
        return w.write_text(brokerUrl, KYT_IPC_TEXT_128);
    });
}

Result<KytNngMessage*> encode_enroll_with_id(const char* tokenId, const char* brokerUrl)
{
    return Build([&](NngMessageWriter& w) -> Result<Unit> {
        KYT_TRY(WriteCode(w, static_cast<uint32_t>(M::EnrollMachineWithId)));
        KYT_TRY(w.write_text(tokenId, KYT_IPC_TEXT_64));
        return w.write_text(brokerUrl, KYT_IPC_TEXT_128);
    });
}

Result<KytNngMessage*> encode_reply_i32(int32_t value)
{
    // Replies have no leading code. The asking side knows what it asked and decodes accordingly,
    // so the reply type must match the decoder used for that request.
    return Build([&](NngMessageWriter& w) { return w.write_i32(value); });
}

Result<KytNngMessage*> encode_reply_u16(uint16_t value)
{
    return Build([&](NngMessageWriter& w) { return w.write_u16(value); });
}

Result<KytNngMessage*> encode_reply_bool(bool value)
{
    return Build([&](NngMessageWriter& w) { return w.write_u8(value ? 1 : 0); });
}

Result<KytNngMessage*> encode_broker_reply(const BrokerReply& reply)
{
    return Build([&](NngMessageWriter& w) -> Result<Unit> {
        // The result comes first and the HTTP status second, as decode_broker_reply reads them;
        // read_broker_reply then turns the pair into an outcome.
        KYT_TRY(w.write_i32(reply.result));
        return w.write_u16(reply.httpStatus);
    });
}

Result<KytNngMessage*> encode_broadcast_update_vaz_state(const VazStateUpdate& update)
{
    return Build([&](NngMessageWriter& w) -> Result<Unit> {
        KYT_TRY(WriteCode(w, static_cast<uint32_t>(B::UpdateVazState)));
        return WriteVazState(w, update);
    });
}

Result<KytNngMessage*> encode_broadcast_update_client_branding()
{
    return Build([&](NngMessageWriter& w) { return WriteCode(w, static_cast<uint32_t>(B::UpdateClientBranding)); });
}

Result<KytNngMessage*> encode_broadcast_update_channel_state(uint64_t processId, int32_t state, const char* name)
{
    return Build([&](NngMessageWriter& w) -> Result<Unit> {
        KYT_TRY(WriteCode(w, static_cast<uint32_t>(B::UpdateChannelState)));
        // The process id directly follows the code in the targeted broadcasts, because
        // decode_broadcast reads it before it knows which of them it has.
        KYT_TRY(w.write_u64(processId));
        KYT_TRY(w.write_i32(state));
        return w.write_text(name, KYT_IPC_TEXT_64);
    });
}

Result<KytNngMessage*> encode_broadcast_update_access_control_state(uint64_t processId, uint16_t itemId,
                                                                    uint16_t itemState)
{
    return Build([&](NngMessageWriter& w) -> Result<Unit> {
        KYT_TRY(WriteCode(w, static_cast<uint32_t>(B::UpdateAccessControlState)));
        KYT_TRY(w.write_u64(processId));
        KYT_TRY(w.write_u16(itemId));
        return w.write_u16(itemState);
    });
}

Result<KytNngMessage*> encode_broadcast_update_sharer_state(uint64_t processId, bool active, bool paused)
{
    return Build([&](NngMessageWriter& w) -> Result<Unit> {
        KYT_TRY(WriteCode(w, static_cast<uint32_t>(B::UpdateSharerState)));
        KYT_TRY(w.write_u64(processId));
        KYT_TRY(w.write_u8(active ? 1 : 0));
        return w.write_u8(paused ? 1 : 0);
    });
}

Result<KytNngMessage*> encode_channel_host_control(ChannelHostControlMessage code)
{
    const auto value = static_cast<uint32_t>(code);
    // Only the codes 2 to 4 are accepted, and decode_channel_host_control repeats the same limits.
    // A new window command needs both changed, or one side refuses what the other sends.
    if (value < 2 || value > 4)
        return NngChannelError::Value();
    return Build([&](NngMessageWriter& w) { return WriteCode(w, value); });
}

// ---- Decoders ----

Result<ServiceControlMessage> decode_service_control_code(const uint8_t* data, size_t length)
{
    auto code = ReadLeadingCode(data, length);
    if (!code)
        return code.error();
    // Checks the code only, not the length, which lets the handlers reject and log an unexpected
    // message without decoding its body.
    if (code.value() < KYT_SERVICE_CONTROL_FIRST || code.value() > KYT_SERVICE_CONTROL_LAST)
        return NngChannelError::InvalidMessageType(code.value());
    return static_cast<M>(code.value());
}

Result<ServiceControlRequest> decode_service_control(const uint8_t* data, size_t length)
{
    auto code = decode_service_control_code(data, length);
    if (!code)
        return code.error();
    // The order matters: the code must be known to be in range before it selects the expected
    // length, and the length must match before the body is read.
    KYT_TRY(CheckLength(length, service_control_message_length(static_cast<uint32_t>(code.value()))));
    NngMessageReader r(data, length);
    // Moves the new reader past the code, whose value is already known, so that ReadBody starts at
    // the first field.
    KYT_TRY(r.read_u32());
    return ReadBody(code.value(), r);
}

Result<BroadcastMessage> decode_broadcast(const uint8_t* data, size_t length)
{
    auto code = ReadLeadingCode(data, length);
    if (!code)
        return code.error();
    BroadcastMessage message;
    NngMessageReader r(data, length);
    KYT_TRY(r.read_u32());
    const uint32_t value = code.value();
    // The top bit of the code separates two families. Without it, seen as a non-negative int32,
    // the message is for all listeners and has no process id; with it, a process id follows the
    // code.
    if (static_cast<int32_t>(value) >= 0) {
        if (value == static_cast<uint32_t>(B::UpdateVazState)) {
            KYT_TRY(CheckLength(length, KYT_SERVICE_MSG_UPDATE_VAZ_STATE_LENGTH));
            auto u = ReadVazState(r);
            if (!u)
                return u.error();
            message.code = B::UpdateVazState;
            message.body = std::move(u.value());
        } else if (value == static_cast<uint32_t>(B::UpdateClientBranding)) {
            KYT_TRY(CheckLength(length, KYT_SERVICE_BROADCAST_UPDATE_CLIENT_BRANDING_LENGTH));
            message.code = B::UpdateClientBranding;
        } else {
            return NngChannelError::InvalidMessageType(value);
        }
        return message;
    }
    // The length has not been checked yet, since the expected one depends on the target below, so
    // a message that ends too early is caught by this read.
    auto processId = r.read_u64();
    if (!processId) {
        KYT_LOG_W(TAG, "read out of bounds");
        return NngChannelError::InvalidMessage();
    }
    message.processId = processId.value();
    // The masked part of the code numbers the targeted messages from 1, and the switch counts from
    // 0: a masked part of 2 gives 1, the access-control state. A masked part of 0 wraps around to
    // 4294967295 and lands in the default case as an invalid type.
    const uint32_t target = (value & KYT_SERVICE_BROADCAST_TARGET_MASK) - 1;
    switch (target) {
    case 0: {
        message.code = B::UpdateChannelState;
        KYT_TRY(CheckLength(length, KYT_SERVICE_BROADCAST_UPDATE_CHANNEL_STATE_LENGTH));
        auto state = r.read_i32();
        auto name = ReadText(r, KYT_IPC_TEXT_64);
        if (!state || !name)
            return NngChannelError::InvalidMessage();
        message.body = ChannelStateUpdate{state.value(), std::move(name.value())};
        break;
    }
    case 1: {
        message.code = B::UpdateAccessControlState;
        KYT_TRY(CheckLength(length, KYT_SERVICE_BROADCAST_UPDATE_ACCESS_CONTROL_STATE_LENGTH));
        auto item = r.read_u16();
        auto state = r.read_u16();
        if (!item || !state)
            return NngChannelError::InvalidMessage();
        message.body = AccessControlStateUpdate{item.value(), state.value()};
        break;
    }
    case 2: {
        message.code = B::UpdateSharerState;
        KYT_TRY(CheckLength(length, KYT_SERVICE_BROADCAST_UPDATE_SHARER_STATE_LENGTH));
        auto active = r.read_u8();
        auto paused = r.read_u8();
        if (!active || !paused)
            return NngChannelError::InvalidMessage();
        // The two flags are passed on as raw bytes and not turned into bool, unlike those of
        // SetAuthInfo, so a receiver should test them for non-zero.
        message.body = SharerStateUpdate{active.value(), paused.value()};
        break;
    }
    default:
        return NngChannelError::InvalidMessageType(value);
    }
    return message;
}

Result<ChannelHostControlMessage> decode_channel_host_control(const uint8_t* data, size_t length)
{
    auto code = ReadLeadingCode(data, length);
    if (!code)
        return code.error();
    if (code.value() < 2 || code.value() > 4)
        return NngChannelError::InvalidMessageType(code.value());
    KYT_TRY(CheckLength(length, KYT_SERVICE_MSG_CODE_ONLY_LENGTH));
    return static_cast<ChannelHostControlMessage>(code.value());
}

Result<int32_t> decode_reply_i32(const uint8_t* data, size_t length)
{
    KYT_TRY(CheckLength(length, KYT_SERVICE_REPLY_I32_LENGTH));
    NngMessageReader r(data, length);
    return r.read_i32();
}

Result<uint16_t> decode_reply_u16(const uint8_t* data, size_t length)
{
    KYT_TRY(CheckLength(length, KYT_SERVICE_REPLY_U16_LENGTH));
    NngMessageReader r(data, length);
    return r.read_u16();
}

Result<bool> decode_reply_bool(const uint8_t* data, size_t length)
{
    KYT_TRY(CheckLength(length, KYT_SERVICE_REPLY_BOOL_LENGTH));
    // Reads the byte without a reader, which is sound only because the length check before it has
    // succeeded. Any non-zero value is true.
    return data[0] != 0;
}

Result<BrokerReply> decode_broker_reply(const uint8_t* data, size_t length)
{
    KYT_TRY(CheckLength(length, KYT_SERVICE_REPLY_BROKER_LENGTH));
    NngMessageReader r(data, length);
    auto result = r.read_i32();
    auto status = r.read_u16();
    if (!result || !status)
        return NngChannelError::InvalidMessage();
    // Decoding does not judge the result: a refused operation is still a valid reply here, and
    // read_broker_reply decides what it means.
    return BrokerReply{result.value(), status.value()};
}

// ---- Errors ----

std::string ServiceControlError::to_string() const
{
    switch (kind_) {
    case ServiceControlErrorKind::Peer:
        return "The peer returned " + std::to_string(code_);
    case ServiceControlErrorKind::InvalidResponse:
        return "The peer returned an invalid response";
    case ServiceControlErrorKind::Channel:
        return "A channel error occured: " + (channel_ ? channel_->to_string() : NngChannelError::Channel().to_string());
    case ServiceControlErrorKind::InvalidMessageType:
        // The type is kept as a signed number and printed as unsigned, so a code with the top bit
        // set appears as sent: -1 prints as 4294967295.
        return "Invalid message type " + std::to_string(static_cast<uint32_t>(code_));
    case ServiceControlErrorKind::Http:
        return "Http error " + std::to_string(status_);
    }
    return "The peer returned an invalid response";
}

// The order of the tests decides. A result of 1 is success whatever the status says. A result of 0
// is the answer "not registered" for IsMachineRegistered only; for the other codes it is a
// failure. After that a non-zero HTTP status wins over the result: -2 with 401 gives Http(401),
// while -2 with 0 gives Peer(-2).
ServiceControlOutcome read_broker_reply(ServiceControlMessage code, const BrokerReply& reply)
{
    if (reply.result == 1)
        return true;
    if (code == M::IsMachineRegistered && reply.result == 0)
        return false;
    if (reply.httpStatus != 0)
        return ServiceControlError::Http(reply.httpStatus);
    return ServiceControlError::Peer(reply.result);
}

// ---- Channels ----

namespace {

// Builds socket, channel and handle in turn. Each step takes over the previous object, so a
// failure frees only the outermost one made so far: the socket when there is no channel, the
// channel when there is no handle. The channel is returned without being started, so the callbacks
// are in place before any message can arrive.
KytIpcChannel* OpenDialer(const char* name, uint32_t protocol, KytService* client, bool withRequests)
{
    auto url = nng_channel::format_url(KYT_NNG_TRANSPORT_IPC, name);
    if (!url)
        return nullptr;
    KytNngSocket* socket = KytNngSocket_ConnectEx(url.value().c_str(), protocol);
    if (!socket)
        return nullptr;
    KytNngSocket_SetNonBlocking(socket, true); // dial in the background: the service may come later
    KytNngChannel* channel = KytNngChannel_New(socket);
    if (!channel) {
        KytNngSocket_Free(socket);
        return nullptr;
    }
    // The client becomes the raw context pointer of the callbacks, and no reference is taken here.
    // Without a client the channel gets no callbacks and can only send.
    if (client) {
        if (withRequests) {
            KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_NOTIFICATION,
                                           KytNngChannelNotificationFn(on_service_control_notification), client);
            KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_REQUEST,
                                           KytNngChannelRequestFn(on_service_control_request), client);
        } else {
            KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_NOTIFICATION,
                                           KytNngChannelNotificationFn(on_service_broadcast_notification), client);
        }
    }
    KytIpcChannel* handle = KytIpcChannel_New(channel, true);
    if (!handle)
        KytNngChannel_Free(channel);
    return handle;
}

KytNngChannel* ChannelOf(KytIpcChannel* handle)
{
    return handle ? handle->channel : nullptr;
}

// Sends a notification: 1 sent, -1 not (the message is freed then).
int Notify(KytIpcChannel* handle, Result<KytNngMessage*> message, const char* name)
{
    // Takes the encoder's result as it is, so operations need no check of their own. An encoding
    // failure, such as a password that is too long, is logged by message name and never with its
    // content.
    if (!message) {
        KYT_LOG_E(TAG, "%s not sent: %s", name, message.error().to_string().c_str());
        return -1;
    }
    KytNngChannel* channel = ChannelOf(handle);
    // The channel owns the message only after a return of 1; in all other cases, a missing channel
    // included, it is still ours and must be freed here.
    if (!channel || KytNngChannel_SendNotification(channel, message.value()) != 1) {
        KytNngMessage_Free(message.value());
        return -1;
    }
    return 1;
}

// Sends a request and returns the reply of the expected length (the caller frees it) or the channel error.
Result<KytNngMessage*> Ask(KytIpcChannel* handle, Result<KytNngMessage*> message, uint32_t replyLength,
                           int32_t timeoutMs, const char* name)
{
    // An encoding failure is returned as the channel error type, so callers handle "could not
    // build" and "could not send" the same way.
    if (!message) {
        KYT_LOG_E(TAG, "%s not sent: %s", name, message.error().to_string().c_str());
        return message.error();
    }
    KytNngChannel* channel = ChannelOf(handle);
    if (!channel) {
        KytNngMessage_Free(message.value());
        return NngChannelError::Channel();
    }
    // The message is given away with this call and must not be touched afterwards, whatever the
    // result. On success the reply belongs to the caller, who frees it after decoding.
    return nng_channel::send_request(channel, message.value(), timeoutMs, replyLength);
}

int32_t AskI32(KytIpcChannel* handle, Result<KytNngMessage*> message, int32_t timeoutMs, const char* name)
{
    // Every failure becomes -1, so a caller cannot tell it from a service that really answered -1.
    auto reply = Ask(handle, std::move(message), KYT_SERVICE_REPLY_I32_LENGTH, timeoutMs, name);
    if (!reply)
        return -1;
    auto value = decode_reply_i32(KytNngMessage_GetData(reply.value()), KytNngMessage_GetLength(reply.value()));
    // Freed before the value is examined, so a reply that fails to decode does not leak; the
    // decoded number is a copy and does not depend on the message.
    KytNngMessage_Free(reply.value());
    return value ? value.value() : -1;
}

bool AskBool(KytIpcChannel* handle, M code, int32_t timeoutMs)
{
    // A failed request gives false, the same as an honest "no". Callers that need to know the
    // difference must check the connection first.
    auto reply = Ask(handle, encode_code_only(code), KYT_SERVICE_REPLY_BOOL_LENGTH, timeoutMs,
                     service_control_message_name(static_cast<uint32_t>(code)));
    if (!reply)
        return false;
    auto value = decode_reply_bool(KytNngMessage_GetData(reply.value()), KytNngMessage_GetLength(reply.value()));
    KytNngMessage_Free(reply.value());
    return value && value.value();
}

ServiceControlOutcome AskBroker(KytIpcChannel* handle, M code, Result<KytNngMessage*> message, int32_t timeoutMs)
{
    const char* name = service_control_message_name(static_cast<uint32_t>(code));
    auto reply = Ask(handle, std::move(message), KYT_SERVICE_REPLY_BROKER_LENGTH, timeoutMs, name);
    if (!reply) {
        // A malformed answer is reported as InvalidResponse whether the channel layer or the
        // decoder below notices it; other errors, such as a time-out, keep the channel error as
        // detail.
        if (reply.error().kind() == nng_channel::NngChannelErrorKind::InvalidMessage)
            return ServiceControlError::InvalidResponse();
        return ServiceControlError::Channel(reply.error());
    }
    auto value = decode_broker_reply(KytNngMessage_GetData(reply.value()), KytNngMessage_GetLength(reply.value()));
    KytNngMessage_Free(reply.value());
    if (!value)
        return ServiceControlError::InvalidResponse();
    return read_broker_reply(code, value.value());
}

} // namespace

KytIpcChannel* open_service_control(KytService* client)
{
    // A pair socket with both callbacks: the service sends notifications and also asks requests of
    // its own over this channel.
    return OpenDialer(KYT_IPC_SERVICE_CONTROL, KYT_NNG_PROTOCOL_PAIR, client, true);
}

KytIpcChannel* open_service_broadcast(KytService* client)
{
    // The subscriber side only listens, so no request callback is registered and requests must go
    // through the control channel.
    return OpenDialer(KYT_IPC_SERVICE_BROADCAST, KYT_NNG_PROTOCOL_PUBSUB, client, false);
}

KytIpcChannel* open_channel_host_control()
{
    // The endpoint name is made at run time as an object that must be freed, in contrast to the
    // fixed names of the two service endpoints.
    KytIpcName* name = KytIpc_GetObjectName(static_cast<uint32_t>(IpcObject::ChannelHostControl));
    if (!name)
        return nullptr;
    auto url = nng_channel::format_url(KYT_NNG_TRANSPORT_IPC, KytIpc_GetObjectNameString(name));
    // The URL holds its own text by now, so the name is released before the result is checked and
    // both outcomes free it.
    KytIpc_FreeObjectName(name);
    if (!url)
        return nullptr;
    KytNngSocket* socket = KytNngSocket_ConnectEx(url.value().c_str(), KYT_NNG_PROTOCOL_PAIR);
    if (!socket)
        return nullptr;
    KytNngSocket_SetLinger(socket, true);
    KytNngChannel* channel = KytNngChannel_New(socket);
    if (!channel) {
        KytNngSocket_Free(socket);
        return nullptr;
    }
    // No callbacks are registered: this channel only sends commands. From here on the failure
    // rules are those of OpenDialer, with the handle taking over the channel.
    KytNngChannel_SetNonBlocking(channel, true);
    KytIpcChannel* handle = KytIpcChannel_New(channel, true);
    if (!handle)
        KytNngChannel_Free(channel);
    return handle;
}

// ---- Handlers ----

void on_service_control_notification(KytNngMessage* message, void* client)
{
    const uint8_t* data = KytNngMessage_GetData(message);
    const size_t length = KytNngMessage_GetLength(message);
    // Looks at the code first, so that an unexpected but valid message is logged by name and
    // dropped without reading its body.
    auto code = decode_service_control_code(data, length);
    if (!code) {
        KYT_LOG_W(TAG, "%s", code.error().to_string().c_str());
        return;
    }
    if (code.value() != M::UpdateVazState) {
        KYT_LOG_W(TAG, "unexpected message %s", service_control_message_name(static_cast<uint32_t>(code.value())));
        return;
    }
    auto decoded = decode_service_control(data, length);
    if (!decoded) {
        KYT_LOG_W(TAG, "%s", decoded.error().to_string().c_str());
        return;
    }
    // The variant is sure to hold a VazStateUpdate, because the code was checked above and
    // ReadBody stores that type for it. The texts live in "decoded" and are valid only during the
    // call, so the client has to copy what it keeps.
    const auto& u = std::get<VazStateUpdate>(decoded.value().body);
    KytService_UpdateVazState(static_cast<KytService*>(client), static_cast<uint32_t>(u.state), u.localId.c_str(),
                              u.url.c_str(), u.connectionInfo.c_str());
}

// Answers the one request the service makes of the application. The peer waits for the reply, so
// an unexpected or malformed request gets an error reply instead of silence; NULL is returned only
// when no reply message can be built.
KytNngMessage* on_service_control_request(KytNngMessage* request, void* client)
{
    const uint8_t* data = KytNngMessage_GetData(request);
    const size_t length = KytNngMessage_GetLength(request);
    auto code = decode_service_control_code(data, length);
    if (!code)
        return nng_channel::error_reply(code.error());
    if (code.value() != M::OnPfpNegotiate) {
        KYT_LOG_W(TAG, "unexpected message %s", service_control_message_name(static_cast<uint32_t>(code.value())));
        auto reply = Build([](NngMessageWriter& w) { return w.write_error_reply(); });
        return reply ? reply.value() : nullptr;
    }
    auto decoded = decode_service_control(data, length);
    if (!decoded)
        return nng_channel::error_reply(decoded.error());
    const auto& pfp = std::get<PfpNegotiation>(decoded.value().body);
    // Blocks until the registered callback has answered, and the reply goes out only after that.
    // Without a callback the answer is -1, which is sent as an ordinary reply.
    const int32_t answer = KytService_OnPfpNegotiate(static_cast<KytService*>(client), pfp.friendlyName.c_str(),
                                                     pfp.friendlyText.c_str());
    auto reply = encode_reply_i32(answer);
    return reply ? reply.value() : nullptr;
}

void on_service_broadcast_notification(KytNngMessage* message, void* client)
{
    auto decoded = decode_broadcast(KytNngMessage_GetData(message), KytNngMessage_GetLength(message));
    if (!decoded) {
        KYT_LOG_W(TAG, "%s", decoded.error().to_string().c_str());
        return;
    }
    auto* service = static_cast<KytService*>(client);
    const BroadcastMessage& m = decoded.value();
    // The same top-bit rule as in decode_broadcast. The process id must be compared for targeted
    // messages only: the others carry none, and comparing it would drop broker-state and branding
    // updates meant for everyone.
    const bool targeted = static_cast<int32_t>(static_cast<uint32_t>(m.code)) < 0;
    if (targeted && m.processId != static_cast<uint64_t>(getpid()))
        return; // another application instance's
    // Dispatches on the type of the body, which is unique for each broadcast that has one. The
    // branding change has no body and is therefore recognised by its code in the last branch.
    if (const auto* u = std::get_if<VazStateUpdate>(&m.body)) {
        KytService_UpdateVazState(service, static_cast<uint32_t>(u->state), u->localId.c_str(), u->url.c_str(),
                                  u->connectionInfo.c_str());
    } else if (const auto* c = std::get_if<ChannelStateUpdate>(&m.body)) {
        KytService_UpdateChannelState(service, c->state, c->name.c_str());
    } else if (const auto* a = std::get_if<AccessControlStateUpdate>(&m.body)) {
        KytService_UpdateAccessControlState(service, a->itemId, a->itemState);
    } else if (const auto* s = std::get_if<SharerStateUpdate>(&m.body)) {
        KytService_UpdateSharerState(service, s->active, s->paused);
    } else if (m.code == B::UpdateClientBranding) {
        KytService_UpdateClientBranding(service);
    }
}

// ---- Operations ----

int32_t get_channel_state(KytIpcChannel* channel, const char* name, int32_t timeoutMs)
{
    // The reply is the channel's state, or -1 on failure, so a caller must test for a negative
    // value before using it as a state.
    return AskI32(channel, encode_get_channel_state(name), timeoutMs, "GetChannelState");
}

int32_t get_access_control_state(KytIpcChannel* channel, uint16_t itemId, int32_t timeoutMs)
{
    auto reply = Ask(channel, encode_get_access_control_state(itemId), KYT_SERVICE_REPLY_U16_LENGTH, timeoutMs,
                     "GetAccessControlState");
    if (!reply)
        return -1;
    auto value = decode_reply_u16(KytNngMessage_GetData(reply.value()), KytNngMessage_GetLength(reply.value()));
    KytNngMessage_Free(reply.value());
    // The u16 is widened to int32 so that -1 stays outside the range of real states: an answer of
    // 65535 is returned as 65535 and cannot be mistaken for a failure.
    return value ? static_cast<int32_t>(value.value()) : -1;
}

int set_auth_info(KytIpcChannel* channel, bool allowNoPassword, bool allowPersonalPassword, const char* password)
{
    // Sent as a notification: 1 means that the channel took the message, not that the service has
    // applied the settings.
    return Notify(channel, encode_set_auth_info(allowNoPassword, allowPersonalPassword, password), "SetAuthInfo");
}

int set_invitation_password(KytIpcChannel* channel, const char* password)
{
    return Notify(channel, encode_set_invitation_password(password), "SetInvitationPassword");
}

bool is_sharer_active(KytIpcChannel* channel, int32_t timeoutMs)
{
    // False also stands for a request that failed or timed out.
    return AskBool(channel, M::IsSharerActive, timeoutMs);
}

bool is_sharer_paused(KytIpcChannel* channel, int32_t timeoutMs)
{
    return AskBool(channel, M::IsSharerPaused, timeoutMs);
}

int reload_settings(KytIpcChannel* channel)
{
    return Notify(channel, encode_code_only(M::ReloadSettings), "ReloadSettings");
}

int disconnect_client(KytIpcChannel* channel)
{
    return Notify(channel, encode_code_only(M::DisconnectClient), "DisconnectClient");
}

int32_t suspend_client(KytIpcChannel* channel, int32_t timeoutMs)
{
    // Suspending and resuming are requests and not notifications like disconnect_client, so they
    // block for up to timeoutMs and return the service's own result.
    return AskI32(channel, encode_code_only(M::SuspendClient), timeoutMs, "SuspendClient");
}

int32_t resume_client(KytIpcChannel* channel, int32_t timeoutMs)
{
    return AskI32(channel, encode_code_only(M::ResumeClient), timeoutMs, "ResumeClient");
}

int32_t send_access_control_notification(KytIpcChannel* channel, uint16_t itemId, uint16_t value, int32_t timeoutMs)
{
    return AskI32(channel, encode_send_access_control_notification(itemId, value), timeoutMs,
                  "SendAccessControlNotification");
}

ServiceControlOutcome register_machine(KytIpcChannel* channel, const MachineRegistration& fields, int32_t timeoutMs)
{
    // The code is given twice, once to the encoder for the wire and once to AskBroker for the log
    // name and the reading of the reply. The two must agree.
    return AskBroker(channel, M::RegisterMachine, encode_machine_registration(M::RegisterMachine, fields), timeoutMs);
}

ServiceControlOutcome unregister_machine(KytIpcChannel* channel, const MachineRegistration& fields, int32_t timeoutMs)
{
    return AskBroker(channel, M::UnregisterMachine, encode_machine_registration(M::UnregisterMachine, fields),
                     timeoutMs);
}

ServiceControlOutcome is_machine_registered(KytIpcChannel* channel, const char* brokerUrl, int32_t timeoutMs)
{
    // The only broker request for which false is a regular outcome; for the others an outcome is
    // either true or an error.
    return AskBroker(channel, M::IsMachineRegistered, encode_is_machine_registered(brokerUrl), timeoutMs);
}

ServiceControlOutcome enroll_machine_with_token(KytIpcChannel* channel, const char* token, const char* brokerUrl,
                                                int32_t timeoutMs)
{
    // The service contacts the broker before it replies, so callers pass the longer enrolment
    // time-out here.
    return AskBroker(channel, M::EnrollMachineWithToken, encode_enroll_with_token(token, brokerUrl), timeoutMs);
}

ServiceControlOutcome enroll_machine_with_id(KytIpcChannel* channel, const char* tokenId, const char* brokerUrl,
                                             int32_t timeoutMs)
{
    return AskBroker(channel, M::EnrollMachineWithId, encode_enroll_with_id(tokenId, brokerUrl), timeoutMs);
}

int send_channel_host_control(KytIpcChannel* channel, ChannelHostControlMessage code)
{
    KytNngChannel* nng = ChannelOf(channel);
    // The only operation that looks for a pipe before sending. The others leave it to the channel
    // layer to deal with a peer that is not there yet.
    if (!nng || !KytNngChannel_IsConnected(nng))
        return -1; // no channel host: fail at once
    return Notify(channel, encode_channel_host_control(code), channel_host_control_message_name(static_cast<uint32_t>(code)));
}

} // namespace service_control
