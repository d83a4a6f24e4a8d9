/*
 * Plays the router's side of the wire protocol for tests, over a loopback TCP socket. The free
 * functions build message images and read little-endian fields; ScriptedRouter carries such images
 * over a single client connection. Accept() has to succeed before messages can flow, and it
 * replaces the client held so far. Reads run against one deadline for the whole message, however
 * many pieces it arrives in. Handshake() and HandshakeOnly() chain these steps into the opening
 * exchange, after which a test goes on with Read() and Send().
 */
#include "scripted_router.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kyt_test {

namespace {

void Set32(Bytes& out, size_t at, uint32_t v)
{
    for (size_t i = 0; i < 4; ++i)
        out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Never negative, because poll takes a negative timeout as "wait forever". At 0 it still reports
// data that has already arrived.
int Remaining(std::chrono::steady_clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

} // namespace

// The size field counts the header too: a payload of 2 bytes gives 18. The offset is written as
// given and not checked against the layout, so a test can send a wrong one.
Bytes RpcMessage(uint8_t type, uint8_t offset, uint16_t flags, uint32_t srcId, uint32_t dstId, const Bytes& payload)
{
    Bytes out(16 + payload.size());
    Set32(out, 0, static_cast<uint32_t>(out.size()));
    out[4] = type;
    out[5] = offset;
    out[6] = static_cast<uint8_t>(flags);
    out[7] = static_cast<uint8_t>(flags >> 8);
    Set32(out, 8, srcId);
    Set32(out, 12, dstId);
    if (!payload.empty())
        std::memcpy(out.data() + 16, payload.data(), payload.size());
    return out;
}

Bytes RpcCall(uint8_t type, uint16_t flags, uint32_t srcId, uint32_t dstId, uint32_t callId, const std::string& text)
{
    Bytes payload(4 + text.size());
    Set32(payload, 0, callId);
    if (!text.empty())
        std::memcpy(payload.data() + 4, text.data(), text.size());
    // The call id travels as the first four payload bytes, right behind the 16 common ones, so the
    // text starts at byte 20, the offset given here.
    return RpcMessage(type, 20, flags, srcId, dstId, payload);
}

Bytes RpcResolve(uint16_t flags, uint32_t srcId, uint32_t dstId, uint32_t id, const std::string& name)
{
    // Id, then kind, length and two flag bytes, then the name and its NUL: "vaz" takes 4 + 4 + 3 +
    // 1 = 12 bytes, 28 with the header. The length has one byte, so it matches the name up to 255
    // characters.
    Bytes payload(4 + 4 + name.size() + 1, 0);
    Set32(payload, 0, id);
    payload[4] = 1;
    payload[5] = static_cast<uint8_t>(name.size());
    if (!name.empty())
        std::memcpy(payload.data() + 8, name.data(), name.size());
    return RpcMessage(15, 16, flags, srcId, dstId, payload);
}

// Too few bytes read as 0, so a test can look at a field of an empty message without a check of
// its own.
uint32_t Le32(const Bytes& b, size_t at)
{
    if (b.size() < at + 4)
        return 0;
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

uint16_t Le16(const Bytes& b, size_t at)
{
    if (b.size() < at + 2)
        return 0;
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

ScriptedRouter::ScriptedRouter()
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 in the address, which makes the system choose a free one; getsockname reads
    // it back. When the setup fails, port() stays 0.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 4) != 0)
        return;
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

ScriptedRouter::~ScriptedRouter()
{
    CloseClient();
    if (listener_ >= 0)
        ::close(listener_);
}

std::string ScriptedRouter::Url() const
{
    return "tcp://127.0.0.1:" + std::to_string(port_) + "/";
}

bool ScriptedRouter::Accept(std::chrono::milliseconds timeout)
{
    CloseClient();
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
        return false;
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return client_ >= 0;
}

bool ScriptedRouter::ReadExact(uint8_t* out, size_t n, std::chrono::steady_clock::time_point end)
{
    size_t got = 0;
    while (got < n) {
        pollfd p{client_, POLLIN, 0};
        if (::poll(&p, 1, Remaining(end)) != 1)
            return false;
        ssize_t r = ::recv(client_, out + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

Bytes ScriptedRouter::Read(std::chrono::milliseconds timeout)
{
    if (client_ < 0)
        return {};
    auto end = std::chrono::steady_clock::now() + timeout;
    uint8_t head[4];
    if (!ReadExact(head, 4, end))
        return {};
    uint32_t size = Le32(Bytes(head, head + 4), 0);
    // The size includes its own four bytes; anything smaller would make size - 4 wrap around
    // below. The upper bound of 16 MiB keeps a garbage size from turning into a huge allocation.
    if (size < 4 || size > (1u << 24))
        return {};
    Bytes message(head, head + 4);
    message.resize(size);
    if (!ReadExact(message.data() + 4, size - 4, end))
        return {};
    return message;
}

bool ScriptedRouter::ReadsEnd(std::chrono::milliseconds timeout)
{
    if (client_ < 0)
        return true;
    pollfd p{client_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
        return false;
    // A byte that did arrive is consumed, so after a false result the stream may no longer stand
    // at the start of a message.
    uint8_t byte;
    return ::recv(client_, &byte, 1, 0) == 0;
}

bool ScriptedRouter::Send(const Bytes& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the test process.
        ssize_t r = ::send(client_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        sent += static_cast<size_t>(r);
    }
    return true;
}

void ScriptedRouter::CloseClient()
{
    if (client_ >= 0)
        ::close(client_);
    client_ = -1;
}

// *reg is assigned only once the handshake has been answered. It then holds whatever was read,
// even when the type check makes the result false.
bool ScriptedRouter::HandshakeOnly(Bytes* reg)
{
    if (!Accept())
        return false;
    Bytes hello = Read();
    if (hello.size() != 28 || hello[4] != 1)
        return false;
    Bytes answer = RpcMessage(1, 28, 0x4000, kRouterId, kClientId, Bytes{1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    answer[0] = 28;
    if (!Send(answer))
        return false;
    *reg = Read();
    return reg->size() >= 8 && (*reg)[4] == 11;
}

bool ScriptedRouter::Handshake(uint16_t registerFlags)
{
    Bytes reg;
    if (!HandshakeOnly(&reg))
        return false;
    // The two zero bytes are the interface count, so this is an 18-byte Register response that
    // lists no interfaces.
    return Send(RpcMessage(11, 16, registerFlags, kRouterId, kClientId, Bytes{0, 0}));
}

} // namespace kyt_test
