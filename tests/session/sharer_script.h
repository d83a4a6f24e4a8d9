// The sharing end of a session, scripted for the viewer's tests: a listener on 127.0.0.1 that accepts one
// connection (TCP with TLS, plain TCP, or WebSocket with or without TLS) and plays the sharer's side from HANDSHAKE
// to Active with the real protocol objects (SRP authentication, capabilities, channel manager); then it records
// every message the viewer sends and sends what the test hands it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/capabilities.h"
#include "core/proto.h"
#include "core/status.h"
#include "rtc/cert.h"

struct KytTransport;

namespace kyt_test {

using Bytes = std::vector<uint8_t>;

enum class Wire { Tls, Plain, WebSocket, SecureWebSocket };

struct Message {
    uint8_t type = 0;
    uint8_t flags = 0;
    Bytes body;
};

struct SharerOptions {
    Wire wire = Wire::Tls;
    std::string password = "secret";
    bool refuseHandshake = false;
    KytStatus refuseStatus = KSTATUS_HANDSHAKE_INCOMPATIBLE;
    std::vector<KytCodecDef> codecs{{8, 2, 0}, {8, 3, 0}};
    // Viewing and Interact allowed, Clipboard and FileTransfer on request, Exec and Chat disabled.
    std::vector<KytAccessControlDef> access{{1, 1, 0}, {2, 1, 0}, {3, 2, 0}, {4, 2, 0}, {5, 4, 0}, {6, 4, 0}};
    uint16_t width = 96;
    uint16_t height = 64;
    bool stopAfterAuthentication = false; // the script ends once authentication has an outcome
    // The sharer's certificate for its port (owned by the sharer from then on); null: a self-signed one for
    // CN=localhost.
    std::function<KytCert*(int port)> identity;
};

// A framed message: the body writer's output behind its header.
template <typename Writer> Bytes Frame(uint8_t type, Writer&& writer, uint8_t flags = 0)
{
    KytStream* s = KytStream_New(nullptr, 256, true);
    Bytes out;
    if (KytProto_Prologue(s) == 1 && writer(s) == 1) {
        KytProtoHeader header{};
        if (KytProto_Epilogue(s, &header, type, flags) == 1)
            out.assign(header.message, header.message + header.messageLength);
    }
    KytStream_Free(s);
    return out;
}

// A graphics update of the rectangle of a BGRX frame: JPEG (with the YCoCg-R planes unless `standard`) or GFWX.
Bytes GraphicsUpdate(const std::vector<uint8_t>& frame, uint32_t frameWidth, uint32_t frameHeight, int16_t x, int16_t y,
                     uint16_t width, uint16_t height, bool standard = false, uint16_t codecId = KYT_CODEC_JPEG);
Bytes StatusMessage(KytStatus status);
Bytes TerminateMessage(KytStatus status);

// Reads the next framed message of a transport: 1, 0 on time-out, -1 when the connection ended.
int ReceiveMessage(KytTransport* transport, Message* message, uint32_t timeoutMs);

class ScriptedSharer {
public:
    explicit ScriptedSharer(SharerOptions options = {});
    ~ScriptedSharer();
    ScriptedSharer(const ScriptedSharer&) = delete;
    ScriptedSharer& operator=(const ScriptedSharer&) = delete;

    int port() const { return port_; }
    const KytCert* certificate() const { return cert_; }
    std::string url() const; // "127.0.0.1:<port>"

    // Waits until the script reached the active phase (ACTIVATE received); false on time-out or script failure.
    bool WaitActive(uint32_t timeoutMs = 20000);
    // Waits until at least `count` messages of the type arrived in the active phase.
    bool WaitFor(uint8_t type, size_t count, uint32_t timeoutMs = 20000);
    // Waits until the script ended (the viewer went away or the script failed).
    bool WaitDone(uint32_t timeoutMs = 20000);
    int Send(const Bytes& message); // from the test's thread
    void Disconnect();
    std::vector<Message> Received(uint8_t type);

    std::string failure() const; // the script's first failure, empty when none
    int authAttempts() const { return authAttempts_; }
    bool authenticated() const { return authenticated_; }
    uint16_t viewerCodecId() const { return viewerCodecId_; }
    uint16_t associateWord() const { return associateWord_; }
    uint32_t viewerHandshakeVersion() const { return viewerVersion_; }
    std::vector<uint8_t> viewerAuthTypes() const;

private:
    void Run();
    bool Script();
    bool Accept();
    bool Expect(uint8_t type, Message* message);
    void Fail(const std::string& why);

    SharerOptions options_;
    int listener_ = -1;
    int port_ = 0;
    KytCert* cert_ = nullptr;
    KytTransport* transport_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool active_ = false;
    bool done_ = false;
    std::string failure_;
    std::vector<Message> received_;
    std::vector<uint8_t> viewerAuthTypes_;
    std::atomic<int> authAttempts_{0};
    std::atomic<bool> authenticated_{false};
    std::atomic<uint16_t> viewerCodecId_{0};
    std::atomic<uint16_t> associateWord_{0xFFFF};
    std::atomic<uint32_t> viewerVersion_{0};
};

} // namespace kyt_test
