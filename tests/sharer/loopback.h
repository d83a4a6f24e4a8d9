// The loopback fixture of the sharer tests: the listening server on 127.0.0.1 (an ephemeral port) in interactive
// mode with a fake desktop platform behind the in-process system host, sharers that log in with SRP ("secret") or
// PFP (the local user accepts) and attach to the system host on association, and real viewers that connect to it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_system.h"
#include "session/server.h"
#include "session/sharee.h"
#include "session/sharer.h"

namespace kyt_test {

// A ready-framed graphics update (UPDATE, codec JPEG) whose rectangle starts at x, with a coded body of `payload`
// bytes (not a valid picture: the viewer's decode of it fails and the update is reported all the same).
std::string UpdateMessage(int16_t x, size_t payload = 8);

class Loopback {
public:
    Loopback();
    ~Loopback();
    bool ok() const { return server_ != nullptr && port_ > 0; }
    int port() const { return port_; }
    std::string url() const { return "127.0.0.1:" + std::to_string(port_); }
    KytServer* server() { return server_; }
    KytSettings* settings() { return settings_; }
    FakeSystem& fake() { return fake_; }

    // A viewer with the credentials of the type (KYT_AUTH_CREDENTIALS_*), connected and run until Active (or not).
    KytSharee* Connect(uint32_t credentials, KytSettings* settings = nullptr, int* result = nullptr);
    // The sharers the server accepted so far; each is freed by the fixture unless the server freed it.
    std::vector<KytSharer*> Accepted();
    KytSharer* WaitAccepted(size_t index, std::chrono::milliseconds timeout);
    std::atomic<int> terminates{0};
    std::atomic<int> detaches{0};

private:
    static int OnAccept(void* context, KytServer* server, KytSharer* sharer);
    static int OnDetach(void* context, KytServer* server, KytSharer* sharer);
    static int OnTerminated(void* context, KytSharer* sharer);

    FakeSystem fake_;
    KytSettings* settings_ = nullptr;
    KytServer* server_ = nullptr;
    int port_ = 0;
    std::mutex lock_;
    std::vector<KytSharer*> accepted_;
    std::vector<KytSharer*> dropped_; // freed by the server
};

} // namespace kyt_test
