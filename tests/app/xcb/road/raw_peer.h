// A bare viewer of the road tests: TLS to the real sharer, then the protocol's opening messages (HANDSHAKE,
// NEGOTIATE) and one authentication exchange (a permission request, or password attempts with SRP), written with
// the protocol's own message objects but none of the viewer's session logic, so that a test can hold a request
// open, send several at once, guess passwords in a loop or leave in the middle.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace road {

class RawPeer {
public:
    // Connects to host:port (from `source` when given, e.g. a second local address) and runs TLS and the opening
    // messages; ok() tells whether that worked.
    RawPeer(const std::string& host, int port, std::chrono::milliseconds timeout, const std::string& source = {});
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    bool ok() const;

    // Sends a permission request with this name and text; true when it went out.
    bool RequestPermission(const std::string& name, const std::string& text);
    // One SRP attempt with this user name and password, up to its outcome: 1 success, 0 refused (retry() tells
    // whether another attempt on this connection is allowed), -1 no outcome (connection ended or time-out).
    int TryPassword(const std::string& username, const std::string& password, std::chrono::milliseconds timeout);
    bool retry() const;
    // The outcome of a permission request (as TryPassword), waiting up to `timeout`.
    int WaitOutcome(std::chrono::milliseconds timeout);
    // True once the sharer has closed the connection (waits up to `timeout` for it).
    bool WaitClosed(std::chrono::milliseconds timeout);
    // Leaves at once: the connection is closed.
    void Close();

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace road
