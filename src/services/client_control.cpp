/*
 * Carries typed calls as fixed byte layouts over one in-process pair channel, with both ends built
 * here. On the client side, the client functions pack a request, pass it through Exchange and
 * decode the bytes that come back. On the server side, OnRequest and OnNotification read the
 * leading code and call the matching slot of the proxy record, which is the only state the two
 * callbacks share. The same integer, GUID and text helpers serve both ends, so a change to a
 * layout has to be made in the writer and the reader together.
 */
#include "services/client_control.h"

#include "services/ipc_names.h"
#include "utils/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

using nng_channel::NngChannelError;
using nng_channel::Result;
using nng_channel::Unit;

namespace {

constexpr const char* TAG = "KytClientControl";

// Indexed directly by the message code, so the order must follow ClientControlMessage and the
// number of entries must match KYT_CLIENT_CONTROL_MESSAGE_COUNT. Entry 0 doubles as the name for
// codes out of range.
constexpr const char* kMessageNames[] = {"Unknown",      "GetVazInfo",    "ClientTerminate", "SessionStart",
                                         "SessionStop",  "SharerSuspend", "SharerResume",    "SharerDisconnect"};
// Indexed by the state number in the GetVazInfo reply. The array's size is also the range check,
// so a state added here becomes acceptable to get_vaz_info.
constexpr const char* kVazStateNames[] = {"Initial",      "Idle",         "Connecting", "Connected", "Disconnecting",
                                          "Disconnected", "Reconnecting", "Failure",    "Final"};

uint32_t ReadU32(const uint8_t* p)
{
    // Each byte is widened to 32 bits before the shift; a plain uint8_t would be promoted to int,
    // and a high byte of 0x80 or more shifted by 24 would reach the sign bit. The bytes 87 01 00
    // 00 give 0x187, which is 391.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void WriteU32(uint8_t* p, uint32_t v)
{
    // Each cast keeps the low 8 bits of the shifted value, so the result does not depend on the
    // machine's byte order. A result of -1 goes out as FF FF FF FF.
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// A reply message of exactly these bytes; NULL when memory runs out.
KytNngMessage* ReplyOf(const uint8_t* bytes, uint32_t length)
{
    KytNngMessage* reply = KytNngMessage_New();
    if (!reply)
        return nullptr;
    // Until it is returned the message belongs to this function, so a failed resize has to free it
    // here.
    if (KytNngMessage_SetLength(reply, length) != 1) {
        KytNngMessage_Free(reply);
        return nullptr;
    }
    // An empty reply is requested with a NULL pointer, which must not reach memcpy.
    if (length)
        std::memcpy(KytNngMessage_GetData(reply), bytes, length);
    return reply;
}

KytNngMessage* ResultReply(int32_t result)
{
    uint8_t bytes[KYT_CC_RESULT_REPLY_SIZE];
    WriteU32(bytes, static_cast<uint32_t>(result));
    return ReplyOf(bytes, sizeof(bytes));
}

KytNngMessage* InvalidLength()
{
    KYT_LOG_W(TAG, "invalid message length");
    return nng_channel::error_reply(NngChannelError::InvalidMessage());
}

// Checks go from the general to the particular: the code must be present, then in range, then the
// length must suit the message, and only then is the slot looked up. Every path ends in a reply,
// since the client waits for one without a time limit.
KytNngMessage* OnRequest(KytNngMessage* request, void* context)
{
    auto* proxy = static_cast<KytClientControlProxy*>(context);
    const uint8_t* data = KytNngMessage_GetData(request);
    const uint32_t length = KytNngMessage_GetLength(request);
    if (length < KYT_CC_CODE_SIZE) {
        KYT_LOG_W(TAG, "read out of bounds");
        return nng_channel::error_reply(NngChannelError::InvalidMessage());
    }
    const uint32_t code = ReadU32(data);
    // Must come before the cast to the enum: 0 and anything from 8 up are refused here, so the
    // switch sees only codes 1 to 7.
    if (code == 0 || code >= KYT_CLIENT_CONTROL_MESSAGE_COUNT)
        return nng_channel::error_reply(NngChannelError::InvalidMessageType(code));
    KYT_LOG_D(TAG, "request %s", KytClientControl_GetMessageName(code));
    switch (static_cast<ClientControlMessage>(code)) {
    case ClientControlMessage::GetVazInfo: {
        if (!proxy->GetVazInfo)
            return nng_channel::error_reply(NngChannelError::Value());
        uint8_t reply[KYT_CC_VAZ_INFO_REPLY_SIZE] = {};
        // The slot's return value is not used for this message; the outcome travels in the reply
        // itself. A slot that writes nothing therefore leaves -1 as the result.
        WriteU32(reply, static_cast<uint32_t>(-1));
        proxy->GetVazInfo(proxy, reply);
        return ReplyOf(reply, sizeof(reply));
    }
    case ClientControlMessage::ClientTerminate:
        if (!proxy->ClientTerminate)
            return nng_channel::error_reply(NngChannelError::Value());
        return ResultReply(proxy->ClientTerminate(proxy, nullptr));
    case ClientControlMessage::SessionStart: {
        // The exact length is what lets the slot read at fixed offsets without checks of its own:
        // the last field, the password, starts at 326 and takes 1 + 64 bytes, ending at 391.
        if (length != KYT_CC_SESSION_START_SIZE)
            return InvalidLength();
        if (!proxy->SessionStart)
            return nng_channel::error_reply(NngChannelError::Value());
        uint8_t reply[KYT_CC_SESSION_START_REPLY_SIZE] = {};
        WriteU32(reply, static_cast<uint32_t>(-1));
        // Both pointers are borrowed: the request bytes belong to the message and the reply is a
        // local array, so the slot must not keep either after it returns.
        KytClientControlSessionStart argument{data, reply};
        proxy->SessionStart(proxy, &argument);
        return ReplyOf(reply, sizeof(reply));
    }
    case ClientControlMessage::SessionStop:
        if (length != KYT_CC_SESSION_STOP_SIZE)
            return InvalidLength();
        if (!proxy->SessionStop)
            return nng_channel::error_reply(NngChannelError::Value());
        // The cast only fits the slot's untyped argument. The slot gets the whole message, code
        // included, so the session id starts at KYT_CC_STOP_ID and not at 0.
        return ResultReply(proxy->SessionStop(proxy, const_cast<uint8_t*>(data)));
    default: // SharerSuspend, SharerResume, SharerDisconnect are notifications
        KYT_LOG_W(TAG, "unexpected message %s", KytClientControl_GetMessageName(code));
        // A notification code sent as a request still gets an answer, an empty one, so that the
        // sender does not wait forever.
        return ReplyOf(nullptr, 0);
    }
}

// Nothing can be sent back from here, so each refusal is only logged and the slot's return value
// is ignored.
void OnNotification(KytNngMessage* message, void* context)
{
    auto* proxy = static_cast<KytClientControlProxy*>(context);
    const uint8_t* data = KytNngMessage_GetData(message);
    const uint32_t length = KytNngMessage_GetLength(message);
    if (length < KYT_CC_CODE_SIZE) {
        KYT_LOG_W(TAG, "read out of bounds");
        return;
    }
    const uint32_t code = ReadU32(data);
    if (code == 0 || code >= KYT_CLIENT_CONTROL_MESSAGE_COUNT) {
        KYT_LOG_W(TAG, "%s", NngChannelError::InvalidMessageType(code).to_string().c_str());
        return;
    }
    KytClientControlFn slot = nullptr;
    switch (static_cast<ClientControlMessage>(code)) {
    case ClientControlMessage::SharerSuspend:
        slot = proxy->SharerSuspend;
        break;
    case ClientControlMessage::SharerResume:
        slot = proxy->SharerResume;
        break;
    case ClientControlMessage::SharerDisconnect:
        slot = proxy->SharerDisconnect;
        break;
    default:
        KYT_LOG_W(TAG, "unexpected message %s", KytClientControl_GetMessageName(code));
        return;
    }
    if (slot)
        slot(proxy, nullptr);
    else
        KYT_LOG_D(TAG, "%s is not handled here", KytClientControl_GetMessageName(code));
}

Result<std::string> ClientControlUrl()
{
    return nng_channel::format_url(KYT_NNG_TRANSPORT_INPROC, KYT_IPC_CLIENT_CONTROL);
}

// A request of the code alone (or the given bytes), sent and answered with exactly expectedLength bytes.
Result<std::string> Exchange(KytNngChannel* channel, const uint8_t* bytes, uint32_t length, uint32_t expectedLength)
{
    if (!channel)
        return NngChannelError::Channel();
    KytNngMessage* request = KytNngMessage_New();
    if (!request)
        return NngChannelError::OutOfMemory(length);
    nng_channel::NngMessageWriter writer(request);
    // The request still belongs to this function while it is being filled, so a failed write frees
    // it. Once it is handed to send_request, it is not touched here again.
    if (auto w = writer.write_bytes(bytes, length); !w) {
        KytNngMessage_Free(request);
        return w.error();
    }
    auto reply = nng_channel::send_request(channel, request, KYT_NNG_INFINITE_TIMEOUT, expectedLength);
    if (!reply)
        return reply.error();
    // The bytes are copied out so that the reply message can be freed before returning. The string
    // is used as a byte buffer and may hold zeros, hence the explicit length.
    std::string out(reinterpret_cast<const char*>(KytNngMessage_GetData(reply.value())),
                    KytNngMessage_GetLength(reply.value()));
    KytNngMessage_Free(reply.value());
    return out;
}

Result<std::string> ExchangeCode(KytNngChannel* channel, ClientControlMessage code, uint32_t expectedLength)
{
    uint8_t bytes[KYT_CC_CODE_SIZE];
    WriteU32(bytes, static_cast<uint32_t>(code));
    return Exchange(channel, bytes, sizeof(bytes), expectedLength);
}

// The byte count of the longest prefix of `text` that fits `limit` bytes and ends at a character boundary.
size_t CutAtBoundary(const std::string& text, size_t limit)
{
    if (text.size() <= limit)
        return text.size();
    // text[n] is the first byte that would be dropped. While it is a UTF-8 continuation byte
    // (10xxxxxx), the cut would split a character, so it moves back. With the bytes 61 C3 A9 and a
    // limit of 2, A9 is a continuation and C3 is not, so the result is 1.
    size_t n = limit;
    while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

} // namespace

const char* KytClientControl_GetMessageName(uint32_t code)
{
    return code < KYT_CLIENT_CONTROL_MESSAGE_COUNT ? kMessageNames[code] : kMessageNames[0];
}

const char* KytClientControl_GetVazStateName(uint32_t state)
{
    return state < std::size(kVazStateNames) ? kVazStateNames[state] : nullptr;
}

void KytClientControl_WriteGuid(uint8_t* out, const KytGuid* guid)
{
    if (!out)
        return;
    // A NULL guid is written as sixteen zero bytes.
    KytGuid g{};
    if (guid)
        g = *guid;
    WriteU32(out, g.Data1);
    out[4] = static_cast<uint8_t>(g.Data2);
    out[5] = static_cast<uint8_t>(g.Data2 >> 8);
    out[6] = static_cast<uint8_t>(g.Data3);
    out[7] = static_cast<uint8_t>(g.Data3 >> 8);
    std::memcpy(out + 8, g.Data4, 8);
}

void KytClientControl_ReadGuid(const uint8_t* in, KytGuid* guid)
{
    if (!in || !guid)
        return;
    guid->Data1 = ReadU32(in);
    guid->Data2 = static_cast<uint16_t>(in[4] | (in[5] << 8));
    guid->Data3 = static_cast<uint16_t>(in[6] | (in[7] << 8));
    std::memcpy(guid->Data4, in + 8, 8);
}

std::string KytClientControl_ReadText(const uint8_t* layout, uint32_t offset, uint32_t capacity)
{
    if (!layout)
        return std::string();
    // The length byte comes from the other end and is not trusted beyond the field: 200 in a
    // 64-byte field reads 64 bytes.
    const size_t length = std::min<size_t>(layout[offset], capacity);
    const char* text = reinterpret_cast<const char*>(layout + offset + 1);
    // Without a zero byte, find returns the end of the range and the whole length is kept. Only
    // the bytes before the zero are then checked as UTF-8, so what follows it cannot spoil the
    // text.
    const size_t end = std::find(text, text + length, '\0') - text;
    if (!nng_channel::is_valid_utf8(text, end))
        return std::string();
    return std::string(text, end);
}

void KytClientControl_WriteText(uint8_t* layout, uint32_t offset, uint32_t capacity, const char* text)
{
    if (!layout)
        return;
    const std::string utf8 = nng_channel::to_utf8(text ? text : "");
    // The length is stored in one byte, so even a 256-byte field holds at most 255: 300 ASCII
    // characters are cut to 255 and one zero remains.
    const size_t count = CutAtBoundary(utf8, std::min<size_t>(capacity, 255));
    layout[offset] = static_cast<uint8_t>(count);
    // Clears the whole field first, so a shorter text leaves no earlier bytes behind it.
    std::memset(layout + offset + 1, 0, capacity);
    std::memcpy(layout + offset + 1, utf8.data(), count);
}

KytIpcChannel* KytClientControlServer_New(KytClientControlProxy* proxy)
{
    if (!proxy)
        return nullptr;
    auto url = ClientControlUrl();
    if (!url)
        return nullptr;
    KytNngSocket* socket = KytNngSocket_ListenEx(url.value().c_str(), KYT_NNG_PROTOCOL_PAIR, true);
    if (!socket) {
        KYT_LOG_E(TAG, "cannot listen on %s", url.value().c_str());
        return nullptr;
    }
    KytNngSocket_SetLinger(socket, true);
    KytNngChannel* channel = KytNngChannel_New(socket);
    if (!channel) {
        // The socket is freed separately only while no channel exists; after that, the later
        // failure path frees the channel alone.
        KytNngSocket_Free(socket);
        return nullptr;
    }
    // The proxy is registered as a bare pointer and not copied, so it must outlive the channel.
    // Both callbacks are in place before the handle is returned, and so before the caller can
    // start it.
    KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_NOTIFICATION, &OnNotification, proxy);
    KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_REQUEST, &OnRequest, proxy);
    KytIpcChannel* handle = KytIpcChannel_New(channel, true);
    if (!handle)
        KytNngChannel_Free(channel);
    return handle;
}

namespace client_control {

void write_vaz_info(const VazInfo& info, std::string& out)
{
    nlohmann::ordered_json j;
    j["vazId"] = info.vazId;
    j["vazUrl"] = info.vazUrl;
    j["vazState"] = info.vazState;
    // Invalid UTF-8 is replaced in the output; with the default handler, dump would throw on it.
    out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace client {

Result<KytNngChannel*> connect()
{
    auto url = ClientControlUrl();
    if (!url)
        return url.error();
    KytNngSocket* socket = KytNngSocket_ConnectEx(url.value().c_str(), KYT_NNG_PROTOCOL_PAIR);
    if (!socket)
        return NngChannelError::Channel();
    KytNngChannel* channel = KytNngChannel_New(socket);
    if (!channel) {
        KytNngSocket_Free(socket);
        return NngChannelError::Channel();
    }
    // The dial itself blocks (it fails at once without a server); the sends do not.
    KytNngChannel_SetNonBlocking(channel, true);
    return channel;
}

Result<VazInfo> get_vaz_info(KytNngChannel* channel)
{
    // An error reply has 4 bytes, so it cannot pass for the 202 bytes expected here.
    auto reply = ExchangeCode(channel, ClientControlMessage::GetVazInfo, KYT_CC_VAZ_INFO_REPLY_SIZE);
    if (!reply)
        return reply.error();
    const auto* bytes = reinterpret_cast<const uint8_t*>(reply.value().data());
    const char* state = KytClientControl_GetVazStateName(ReadU32(bytes + KYT_CC_VAZ_INFO_STATE));
    if (!state)
        return NngChannelError::Value();
    VazInfo info;
    info.vazId = KytClientControl_ReadText(bytes, KYT_CC_VAZ_INFO_ID, KYT_IPC_TEXT_64);
    info.vazUrl = KytClientControl_ReadText(bytes, KYT_CC_VAZ_INFO_URL, KYT_IPC_TEXT_128);
    info.vazState = state;
    return info;
}

Result<Unit> client_terminate(KytNngChannel* channel)
{
    auto reply = ExchangeCode(channel, ClientControlMessage::ClientTerminate, KYT_CC_RESULT_REPLY_SIZE);
    if (!reply)
        return reply.error();
    return Unit{};
}

Result<KytGuid> session_start(KytNngChannel* channel, const std::string& target, const std::string& username,
                              const std::string& password)
{
    uint8_t request[KYT_CC_SESSION_START_SIZE] = {};
    WriteU32(request, static_cast<uint32_t>(ClientControlMessage::SessionStart));
    KytClientControl_WriteText(request, KYT_CC_START_TARGET, KYT_IPC_TEXT_256, target.c_str());
    KytClientControl_WriteText(request, KYT_CC_START_USERNAME, KYT_IPC_TEXT_64, username.c_str());
    // A text with a zero byte would end early; a password cut short would only fail at the sharer, or worse be
    // taken for another: both refused here.
    if (target.find('\0') != std::string::npos || username.find('\0') != std::string::npos ||
        password.find('\0') != std::string::npos || nng_channel::to_utf8(password.c_str()).size() > KYT_IPC_TEXT_64) {
        KYT_LOG_W(TAG, "the password does not fit its field");
        return NngChannelError::Value();
    }
    // The check above has already limited the password to 64 bytes, so this write cannot shorten
    // it: 64 bytes are sent whole, 65 never get here.
    KytClientControl_WriteText(request, KYT_CC_START_PASSWORD, KYT_IPC_TEXT_64, password.c_str());
    auto reply = Exchange(channel, request, sizeof(request), KYT_CC_SESSION_START_REPLY_SIZE);
    if (!reply)
        return reply.error();
    const auto* bytes = reinterpret_cast<const uint8_t*>(reply.value().data());
    // A reply of the right size may still carry the preset -1 with a zero id, so the result
    // decides whether the id means anything.
    if (static_cast<int32_t>(ReadU32(bytes)) != 1)
        return NngChannelError::InvalidMessage();
    KytGuid id{};
    KytClientControl_ReadGuid(bytes + KYT_CC_START_REPLY_ID, &id);
    return id;
}

Result<Unit> session_stop(KytNngChannel* channel, const KytGuid& sessionId)
{
    uint8_t request[KYT_CC_SESSION_STOP_SIZE] = {};
    WriteU32(request, static_cast<uint32_t>(ClientControlMessage::SessionStop));
    KytClientControl_WriteGuid(request + KYT_CC_STOP_ID, &sessionId);
    auto reply = Exchange(channel, request, sizeof(request), KYT_CC_RESULT_REPLY_SIZE);
    if (!reply)
        return reply.error();
    return Unit{};
}

} // namespace client
} // namespace client_control
