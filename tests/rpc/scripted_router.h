// A router end that a test scripts byte by byte: a TCP listener on 127.0.0.1 (port chosen by the system) that
// accepts one client at a time, reads the client's messages whole (by their size field) and sends exactly the
// bytes the test gives, including malformed and partial ones. Message images are built here from the field values,
// independently of the library's encoders.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kyt_test {

using Bytes = std::vector<uint8_t>;

// Header images: size, type, offset, flags, srcId, dstId (little-endian), then the payload.
Bytes RpcMessage(uint8_t type, uint8_t offset, uint16_t flags, uint32_t srcId, uint32_t dstId,
                 const Bytes& payload = {});
// The 20-byte call header and the payload (Verify, HTTP).
Bytes RpcCall(uint8_t type, uint16_t flags, uint32_t srcId, uint32_t dstId, uint32_t callId, const std::string& text);
// A Resolve message: header, id, identity (kind 1, flags 0) with the name.
Bytes RpcResolve(uint16_t flags, uint32_t srcId, uint32_t dstId, uint32_t id, const std::string& name);
uint32_t Le32(const Bytes& bytes, size_t at);
uint16_t Le16(const Bytes& bytes, size_t at);

class ScriptedRouter {
public:
    static constexpr uint32_t kRouterId = 0x00010001;
    static constexpr uint32_t kClientId = 0x00020042;

    ScriptedRouter();
    ~ScriptedRouter();
    ScriptedRouter(const ScriptedRouter&) = delete;
    ScriptedRouter& operator=(const ScriptedRouter&) = delete;

    int port() const { return port_; }
    std::string Url() const; // "tcp://127.0.0.1:<port>/"

    // Accepts the next client (dropping the current one); false when none came in time.
    bool Accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The client's next whole message; empty when the client closed, the time ran out or the size is absurd.
    Bytes Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the client closed its end with nothing more sent within the time.
    bool ReadsEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool Send(const Bytes& bytes);
    void CloseClient();

    // The usual opening: accepts, reads the handshake, answers it with the two ids, reads the Register request and
    // answers it (flags for the Register response). False when any step went otherwise.
    bool Handshake(uint16_t registerFlags = 0x4000);
    // Accepts, reads the handshake and answers it; reads the Register request into *reg (not answered).
    bool HandshakeOnly(Bytes* reg);

private:
    bool ReadExact(uint8_t* out, size_t n, std::chrono::steady_clock::time_point end);

    int listener_ = -1;
    int client_ = -1;
    int port_ = 0;
};

} // namespace kyt_test
