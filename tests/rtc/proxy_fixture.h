// Loopback servers for the proxy tests: a TLS echo server built from the acceptor, a scripted proxy whose steps
// the test writes, and child proxy processes from the system (tinyproxy, microsocks).
#pragma once

#include "rtc/cert.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kyt_test {

// A listening socket on 127.0.0.1 (ephemeral port); -1 on failure.
int ListenLoopback(int& port);
// Reads exactly n bytes (blocking, 30 s at most); false on close, error or time-out.
bool ReadExactly(int fd, std::vector<uint8_t>& out, size_t n);
bool WriteAll(int fd, const void* data, size_t n);
// Copies bytes both ways until either side closes.
void Relay(int a, int b);
int ConnectLoopback(int port); // blocking socket connected to 127.0.0.1:port, -1 on failure

// Accepts connections one after another on its own thread and hands each socket to the script (which may keep it
// open by relaying); the socket is closed after the script returns.
class ScriptedServer {
public:
    using Script = std::function<void(int fd, int index)>;
    explicit ScriptedServer(Script script);
    ~ScriptedServer();
    int port() const { return port_; }
    int accepted() const { return accepted_; }
    // Waits until n scripts have returned (30 s at most): what a script records is complete only then.
    bool WaitHandled(int n) const;

private:
    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<int> handled_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One TLS connection at a time: TLS accept with a self-signed identity, then it echoes 4 bytes back.
class TlsEchoServer {
public:
    TlsEchoServer();
    ~TlsEchoServer();
    int port() const { return server_ ? server_->port() : 0; }
    int echoed() const { return echoed_; }
    int innerHint() const { return innerHint_; }

private:
    KytCert* identity_ = nullptr;
    std::atomic<int> echoed_{0};
    std::atomic<int> innerHint_{-1};
    std::unique_ptr<ScriptedServer> server_; // stopped before the identity is freed
};

// A child process started from argv, terminated and reaped on destruction.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    bool running() const { return pid_ > 0; }
    // Polls until a TCP connection to 127.0.0.1:port succeeds (30 s at most).
    bool WaitListening(int port) const;

private:
    pid_t pid_ = -1;
};

bool HaveProgram(const char* name); // found in PATH

} // namespace kyt_test
