// The channel handle of the local services and the conventions of their fixed-layout messages: little-endian
// fields packed without gaps behind a 32-bit message code (replies carry none), fixed text fields of one length
// byte and N bytes, the 4-byte error reply (-1) to a request that cannot be decoded, and the error kinds.
#pragma once

#include "rtc/nng_channel.h"
#include "rtc/nng_socket.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

// Capacities of the fixed text fields, and the token field (a 16-bit length and 1024 bytes).
constexpr size_t KYT_IPC_TEXT_64 = 64;
constexpr size_t KYT_IPC_TEXT_128 = 128;
constexpr size_t KYT_IPC_TEXT_256 = 256;
constexpr size_t KYT_IPC_TOKEN_SIZE = 1024;
constexpr int32_t KYT_IPC_ERROR_REPLY = -1;
constexpr size_t KYT_IPC_URL_SIZE = 512;

// The channel handle: a channel (NULL after a failed creation) and whether the handle frees it.
struct KytIpcChannel {
    KytNngChannel* channel;
    bool owned;
};

KytIpcChannel* KytIpcChannel_New(KytNngChannel* channel, bool owned); // NULL when memory runs out
// 1 when the channel started, else -1 (also for a NULL handle); the handle stays valid either way.
int KytIpcChannel_Start(KytIpcChannel* handle);
// Frees the channel when the handle owns it, then the handle; NULL accepted.
void KytIpcChannel_Free(KytIpcChannel* handle);
// Releases the handle for good: stops the channel, then frees as KytIpcChannel_Free.
void KytIpcChannel_Release(KytIpcChannel* handle);

namespace nng_channel {

enum class NngChannelErrorKind : uint32_t {
    Channel = 0,
    Timeout = 1,
    OutOfMemory = 2,        // with the size asked for
    InvalidMessageType = 3, // with the received code
    InvalidMessage = 4,
    Value = 5,
};

class NngChannelError {
public:
    static NngChannelError Channel() { return NngChannelError(NngChannelErrorKind::Channel, 0); }
    static NngChannelError Timeout() { return NngChannelError(NngChannelErrorKind::Timeout, 0); }
    static NngChannelError OutOfMemory(uint64_t size)
    {
        return NngChannelError(NngChannelErrorKind::OutOfMemory, size);
    }
    static NngChannelError InvalidMessageType(uint32_t code)
    {
        return NngChannelError(NngChannelErrorKind::InvalidMessageType, code);
    }
    static NngChannelError InvalidMessage() { return NngChannelError(NngChannelErrorKind::InvalidMessage, 0); }
    static NngChannelError Value() { return NngChannelError(NngChannelErrorKind::Value, 0); }

    NngChannelErrorKind kind() const { return kind_; }
    uint64_t number() const { return number_; }
    // The display text: "A channel error occured", "The request timed out", "Failed to allocate memory <size>",
    // "Invalid message type <code>", "Invalid message", "Invalid value".
    std::string to_string() const;
    bool operator==(const NngChannelError& other) const = default;

private:
    NngChannelError(NngChannelErrorKind kind, uint64_t number) : kind_(kind), number_(number) {}
    NngChannelErrorKind kind_;
    uint64_t number_;
};

// A value or the error that kept it from being made.
template <typename T> class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(NngChannelError error) : v_(error) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const NngChannelError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, NngChannelError> v_;
};

using Unit = std::monostate;

// TRUE when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(const char* bytes, size_t length);
// The text as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string to_utf8(const char* text);

// "<transport>://<name>" (inproc 1, ipc 2 with the runtime folder), or Value when it cannot be written.
Result<std::string> format_url(uint32_t transport, const char* name);

// Sends a request and waits for its reply: 1 gives the reply (the caller frees it), 0 Timeout, -1 Channel (the
// request is then freed here). A reply whose length is not expectedLength is freed and gives InvalidMessage.
Result<KytNngMessage*> send_request(KytNngChannel* channel, KytNngMessage* request, int32_t timeoutMs,
                                    std::optional<uint32_t> expectedLength = std::nullopt);

// Writes at a cursor into a message's payload, growing its length as the cursor passes the end.
class NngMessageWriter {
public:
    explicit NngMessageWriter(KytNngMessage* message) : message_(message) {}
    Result<Unit> write_bytes(const void* bytes, size_t length);
    Result<Unit> write_u8(uint8_t value);
    Result<Unit> write_u16(uint16_t value);
    Result<Unit> write_u32(uint32_t value);
    Result<Unit> write_i32(int32_t value);
    Result<Unit> write_u64(uint64_t value);
    // A text field of the capacity (64, 128 or 256): the UTF-8 text cut at the last character boundary that fits
    // (and never beyond the 255 bytes a length byte can count), zero-filled to the capacity.
    Result<Unit> write_text(const char* text, size_t capacity);
    // As write_text for a secret (a password): a value that does not fit is refused with Value, never cut.
    Result<Unit> write_secret(const char* text, size_t capacity);
    // The token field: a 16-bit length and 1024 bytes, cut like a text.
    Result<Unit> write_token(const char* text);
    // Resets the cursor and leaves exactly the 4-byte value -1.
    Result<Unit> write_error_reply();
    size_t position() const { return cursor_; }

private:
    Result<Unit> write_field(const std::string& utf8, size_t count, size_t capacity, size_t lengthBytes);
    KytNngMessage* message_;
    size_t cursor_ = 0;
};

// Reads fields off the front of a payload; reading past its end gives InvalidMessage and changes nothing.
class NngMessageReader {
public:
    NngMessageReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
    explicit NngMessageReader(KytNngMessage* message)
        : data_(KytNngMessage_GetData(message)), length_(KytNngMessage_GetLength(message))
    {
    }
    Result<uint8_t> read_u8();
    Result<uint16_t> read_u16();
    Result<uint32_t> read_u32();
    Result<int32_t> read_i32();
    Result<uint64_t> read_u64();
    Result<std::string> read_bytes(size_t length);
    // A text field: the first min(length byte, capacity) bytes; the empty text when they are not valid UTF-8.
    Result<std::string> read_text(size_t capacity);
    Result<std::string> read_token();
    // The leading message code, InvalidMessageType when it is not below codeCount.
    Result<uint32_t> read_code(uint32_t codeCount);
    size_t remaining() const { return length_ - cursor_; }
    // InvalidMessage unless every byte was read: a message has exactly the length its layout gives.
    Result<Unit> finish() const;

private:
    bool take(size_t n, const uint8_t** out);
    const uint8_t* data_;
    size_t length_;
    size_t cursor_ = 0;
};

// The error reply (FF FF FF FF) to a request that could not be decoded, after logging the error's display text.
KytNngMessage* error_reply(const NngChannelError& error);

} // namespace nng_channel
