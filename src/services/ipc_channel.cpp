/*
 * Builds and reads the binary messages that pass over a channel, and sends requests with one set
 * of errors. NngMessageWriter and NngMessageReader mirror each other: both move a cursor through
 * one message, and texts sit in fields of fixed size behind their length. A failed read leaves the
 * cursor where it was. Text fields go out through to_utf8 and are checked again on the way in. The
 * KytIpcChannel functions wrap a KytNngChannel together with a flag that says who frees it.
 */
#include "services/ipc_channel.h"

#include "utils/log.h"
#include "utils/stream.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr const char* TAG = "services::nng_channel";

// Length of the well-formed UTF-8 sequence at p (at most n bytes available), 0 when it is ill-formed.
size_t SequenceLength(const uint8_t* p, size_t n)
{
    const uint8_t b = p[0];
    if (b < 0x80)
        return 1;
    size_t len;
    uint32_t min;
    uint32_t cp;
    if ((b & 0xE0) == 0xC0) {
        len = 2, min = 0x80, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3, min = 0x800, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, cp = b & 0x07;
    } else {
        return 0;
    }
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Refuses a code point written with more bytes than it needs (C0 80 would be 0, below the
    // minimum 0x80), one above the Unicode range, and the surrogates. E2 82 AC passes: cp goes
    // from 2 to 130 to 8364, which is at least 0x800, so the length is 3.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// The longest prefix of the well-formed text of at most limit bytes that ends at a character boundary.
size_t CutAtBoundary(const std::string& utf8, size_t limit)
{
    if (utf8.size() <= limit)
        return utf8.size();
    size_t cut = limit;
    // utf8[cut] is the first byte left out; while it continues a character, that character would
    // be split. For 61 C3 A9 and a limit of 2, A9 moves the cut to 1, where C3 starts a character,
    // and only 61 is kept.
    while (cut > 0 && (static_cast<uint8_t>(utf8[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

} // namespace

// With owned, freeing the handle frees the channel too. When this returns null, the channel still
// belongs to the caller.
KytIpcChannel* KytIpcChannel_New(KytNngChannel* channel, bool owned)
{
    auto* handle = new (std::nothrow) KytIpcChannel;
    if (!handle)
        return nullptr;
    handle->channel = channel;
    handle->owned = owned;
    return handle;
}

int KytIpcChannel_Start(KytIpcChannel* handle)
{
    if (!handle || !handle->channel)
        return -1;
    return KytNngChannel_Start(handle->channel) == 1 ? 1 : -1;
}

void KytIpcChannel_Free(KytIpcChannel* handle)
{
    if (!handle)
        return;
    if (handle->owned)
        KytNngChannel_Free(handle->channel);
    delete handle;
}

void KytIpcChannel_Release(KytIpcChannel* handle)
{
    if (!handle)
        return;
    // The channel is stopped even when the handle doesn't own it; only the freeing depends on
    // owned.
    if (handle->channel)
        KytNngChannel_Stop(handle->channel);
    KytIpcChannel_Free(handle);
}

namespace nng_channel {

std::string NngChannelError::to_string() const
{
    switch (kind_) {
    case NngChannelErrorKind::Channel:
        return "A channel error occured";
    case NngChannelErrorKind::Timeout:
        return "The request timed out";
    case NngChannelErrorKind::OutOfMemory:
        return "Failed to allocate memory " + std::to_string(number_);
    case NngChannelErrorKind::InvalidMessageType:
        return "Invalid message type " + std::to_string(number_);
    case NngChannelErrorKind::InvalidMessage:
        return "Invalid message";
    case NngChannelErrorKind::Value:
        return "Invalid value";
    }
    return "Invalid value";
}

bool is_valid_utf8(const char* bytes, size_t length)
{
    if (!bytes)
        return length == 0;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes);
    size_t i = 0;
    while (i < length) {
        size_t n = SequenceLength(p + i, length - i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string to_utf8(const char* text)
{
    std::string out;
    if (!text)
        return out;
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    const size_t length = std::strlen(text);
    size_t i = 0;
    while (i < length) {
        size_t n = SequenceLength(p + i, length - i);
        if (n == 0) {
            // U+FFFD replaces one bad byte and the search goes on at the next, so good text after
            // it survives. 61 FF 62 grows from 3 to 5 bytes, which is why the writers measure
            // lengths after the conversion.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text + i, n);
            i += n;
        }
    }
    return out;
}

Result<std::string> format_url(uint32_t transport, const char* name)
{
    char buffer[KYT_IPC_URL_SIZE] = {};
    if (KytNngTransport_FormatUrl(buffer, sizeof(buffer), transport, name) < 0)
        return NngChannelError::Value();
    return std::string(buffer);
}

Result<KytNngMessage*> send_request(KytNngChannel* channel, KytNngMessage* request, int32_t timeoutMs,
                                    std::optional<uint32_t> expectedLength)
{
    KytNngMessage* reply = nullptr;
    const int rv = KytNngChannel_SendRequestWithTimeout(channel, request, &reply, timeoutMs);
    if (rv == 0)
        return NngChannelError::Timeout();
    if (rv != 1) {
        KytNngMessage_Free(request); // not sent: still ours
        return NngChannelError::Channel();
    }
    if (expectedLength && KytNngMessage_GetLength(reply) != *expectedLength) {
        KYT_LOG_W(TAG, "invalid message length");
        KytNngMessage_Free(reply);
        return NngChannelError::InvalidMessage();
    }
    // The caller now owns the reply and has to free it.
    return reply;
}

Result<Unit> NngMessageWriter::write_bytes(const void* bytes, size_t length)
{
    if (!message_)
        return NngChannelError::Value();
    // Writing inside the message overwrites; past its end the message grows first. The limit is
    // checked before the cast to 32 bits, and the cursor moves only on success.
    const size_t end = cursor_ + length;
    if (end > KytNngMessage_GetLength(message_)) {
        if (end > KYT_NNG_MAX_PAYLOAD || KytNngMessage_SetLength(message_, static_cast<uint32_t>(end)) != 1)
            return NngChannelError::OutOfMemory(end);
    }
    if (length)
        std::memcpy(KytNngMessage_GetData(message_) + cursor_, bytes, length);
    cursor_ = end;
    return Unit{};
}

Result<Unit> NngMessageWriter::write_u8(uint8_t value)
{
    return write_bytes(&value, 1);
}

Result<Unit> NngMessageWriter::write_u16(uint16_t value)
{
    uint8_t b[2];
    KytStream s{};
    KytStream_Init(&s, b, sizeof(b), false);
    KytStream_Write_UINT16(&s, value);
    return write_bytes(b, sizeof(b));
}

Result<Unit> NngMessageWriter::write_u32(uint32_t value)
{
    uint8_t b[4];
    KytStream s{};
    KytStream_Init(&s, b, sizeof(b), false);
    KytStream_Write_UINT32(&s, value);
    return write_bytes(b, sizeof(b));
}

Result<Unit> NngMessageWriter::write_i32(int32_t value)
{
    return write_u32(static_cast<uint32_t>(value));
}

Result<Unit> NngMessageWriter::write_u64(uint64_t value)
{
    // Low half first, as read_u64 expects: 0x0000000100000002 goes out as 2 and then 1.
    auto low = write_u32(static_cast<uint32_t>(value));
    if (!low)
        return low;
    return write_u32(static_cast<uint32_t>(value >> 32));
}

Result<Unit> NngMessageWriter::write_field(const std::string& utf8, size_t count, size_t capacity, size_t lengthBytes)
{
    // The field has the same size whatever the text, with zeros behind it: 3 bytes in a capacity
    // of 8 give the length, the text and 5 zeros, 9 bytes in all. count must not exceed capacity,
    // which the callers ensure.
    std::string field(lengthBytes + capacity, '\0');
    field[0] = static_cast<char>(count & 0xFF);
    if (lengthBytes == 2)
        field[1] = static_cast<char>((count >> 8) & 0xFF);
    std::memcpy(field.data() + lengthBytes, utf8.data(), count);
    return write_bytes(field.data(), field.size());
}

Result<Unit> NngMessageWriter::write_text(const char* text, size_t capacity)
{
    if (capacity == 0)
        return NngChannelError::Value();
    const std::string utf8 = to_utf8(text);
    // One length byte counts up to 255, so a larger capacity doesn't carry more text. What doesn't
    // fit is dropped at a character boundary.
    return write_field(utf8, CutAtBoundary(utf8, std::min<size_t>(capacity, 255)), capacity, 1);
}

Result<Unit> NngMessageWriter::write_secret(const char* text, size_t capacity)
{
    if (capacity == 0)
        return NngChannelError::Value();
    const std::string utf8 = to_utf8(text);
    // A shortened secret would be a different one, so it is refused before anything is written;
    // the log gets its size and not its text.
    if (utf8.size() > std::min<size_t>(capacity, 255)) {
        KYT_LOG_W(TAG, "a secret of %zu bytes does not fit a field of %zu", utf8.size(), capacity);
        return NngChannelError::Value();
    }
    return write_field(utf8, utf8.size(), capacity, 1);
}

Result<Unit> NngMessageWriter::write_token(const char* text)
{
    const std::string utf8 = to_utf8(text);
    // Cuts where write_secret refuses, so a caller that can't accept a shortened token checks the
    // length first, as the enroll command does.
    return write_field(utf8, CutAtBoundary(utf8, KYT_IPC_TOKEN_SIZE), KYT_IPC_TOKEN_SIZE, 2);
}

Result<Unit> NngMessageWriter::write_error_reply()
{
    if (!message_)
        return NngChannelError::Value();
    // Drops whatever was written before: the reply is 4 bytes long and holds just the error code.
    cursor_ = 0;
    if (KytNngMessage_SetLength(message_, 4) != 1)
        return NngChannelError::OutOfMemory(4);
    return write_i32(KYT_IPC_ERROR_REPLY);
}

bool NngMessageReader::take(size_t n, const uint8_t** out)
{
    if (!data_ && n)
        return false;
    // The stream is a view made for the bounds check alone; the bytes aren't copied, and the
    // cursor moves only when all n of them are there.
    KytStream s{};
    s.buffer = const_cast<uint8_t*>(data_);
    s.pointer = s.buffer + cursor_;
    s.length = s.capacity = length_;
    if (!KytStream_CheckSafeRead(&s, n))
        return false;
    *out = data_ + cursor_;
    cursor_ += n;
    return true;
}

Result<uint8_t> NngMessageReader::read_u8()
{
    const uint8_t* p = nullptr;
    if (!take(1, &p))
        return NngChannelError::InvalidMessage();
    return p[0];
}

Result<uint16_t> NngMessageReader::read_u16()
{
    const uint8_t* p = nullptr;
    if (!take(2, &p))
        return NngChannelError::InvalidMessage();
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

Result<uint32_t> NngMessageReader::read_u32()
{
    const uint8_t* p = nullptr;
    if (!take(4, &p))
        return NngChannelError::InvalidMessage();
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

Result<int32_t> NngMessageReader::read_i32()
{
    auto v = read_u32();
    if (!v)
        return v.error();
    return static_cast<int32_t>(v.value());
}

Result<uint64_t> NngMessageReader::read_u64()
{
    const size_t start = cursor_;
    auto low = read_u32();
    auto high = read_u32();
    // With 6 bytes left the low half is read and the high half fails; the cursor goes back so that
    // the failed call consumes nothing.
    if (!low || !high) {
        cursor_ = start;
        return NngChannelError::InvalidMessage();
    }
    return static_cast<uint64_t>(low.value()) | (static_cast<uint64_t>(high.value()) << 32);
}

Result<std::string> NngMessageReader::read_bytes(size_t length)
{
    const uint8_t* p = nullptr;
    if (!take(length, &p))
        return NngChannelError::InvalidMessage();
    return std::string(reinterpret_cast<const char*>(p), length);
}

Result<std::string> NngMessageReader::read_text(size_t capacity)
{
    const uint8_t* p = nullptr;
    if (!take(1 + capacity, &p))
        return NngChannelError::InvalidMessage();
    // The whole field is consumed, however short the text, so the next read starts at the next
    // field. A stated length above the capacity is lowered to it, which keeps the text inside the
    // field.
    const size_t n = std::min<size_t>(p[0], capacity);
    const char* text = reinterpret_cast<const char*>(p + 1);
    if (!is_valid_utf8(text, n))
        return std::string();
    return std::string(text, n);
}

Result<std::string> NngMessageReader::read_token()
{
    const uint8_t* p = nullptr;
    if (!take(2 + KYT_IPC_TOKEN_SIZE, &p))
        return NngChannelError::InvalidMessage();
    const size_t n = std::min<size_t>(static_cast<size_t>(p[0] | (p[1] << 8)), KYT_IPC_TOKEN_SIZE);
    const char* text = reinterpret_cast<const char*>(p + 2);
    // As in read_text, ill-formed text comes back as an empty string and not as an error, so the
    // caller can't tell it from an empty field.
    if (!is_valid_utf8(text, n))
        return std::string();
    return std::string(text, n);
}

Result<uint32_t> NngMessageReader::read_code(uint32_t codeCount)
{
    const size_t start = cursor_;
    auto code = read_u32();
    if (!code)
        return code.error();
    // Accepted codes run from 0 to codeCount - 1: with a count of 5, 4 passes and 5 is refused,
    // with the cursor put back before the code.
    if (code.value() >= codeCount) {
        cursor_ = start;
        return NngChannelError::InvalidMessageType(code.value());
    }
    return code.value();
}

Result<Unit> NngMessageReader::finish() const
{
    // Bytes left over mean that the message is longer than the layout just read, so this belongs
    // after the last field.
    if (cursor_ != length_)
        return NngChannelError::InvalidMessage();
    return Unit{};
}

KytNngMessage* error_reply(const NngChannelError& error)
{
    // Logged first, so the error is on record even when no reply can be built and null is
    // returned. Otherwise the caller owns the reply.
    KYT_LOG_W(TAG, "%s", error.to_string().c_str());
    KytNngMessage* reply = KytNngMessage_New();
    if (!reply)
        return nullptr;
    NngMessageWriter writer(reply);
    if (!writer.write_error_reply()) {
        KytNngMessage_Free(reply);
        return nullptr;
    }
    return reply;
}

} // namespace nng_channel
