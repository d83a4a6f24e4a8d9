// The loopback stand-ins of the outside services (the broker router and the broker behind it, and whatever else
// tests/support/fakes/stack.py registers) for one test: the Python stack runs as a child process
// (/usr/bin/python3 -m fakes.stack) in a temporary folder of its own, every port chosen by the system on 127.0.0.1.
// The constructor waits until the stack has written its port file (or ended); ok() says whether it did. The
// destructor ends the child (SIGTERM, then SIGKILL) and, when the current test has failed, prints the stack's log
// to stderr. The child is also ended when the thread that made the object ends (PR_SET_PDEATHSIG): make it on
// the test's own thread.
//
// Control() speaks to the stack's plain-HTTP control port (JSON bodies; the routes are listed in the stack's
// and each service's module docstring) and is safe from several threads at once.
#pragma once

#include "support/temp_dir.h"

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <string>

namespace kyt_test {

class FakeServices {
public:
    // services: a comma-separated list ("router", "router,identity"); empty starts every service of the stack.
    // sourceDir: the repository root; empty takes the checkout this fixture was built from.
    explicit FakeServices(const std::string& services = "", const std::string& sourceDir = "");
    ~FakeServices();
    FakeServices(const FakeServices&) = delete;
    FakeServices& operator=(const FakeServices&) = delete;

    bool ok() const { return started_; }
    // The port of a service's transport ("router", "tcp" / "tls" / "ws" / "wss"); 0 when it has none.
    int port(const std::string& service, const std::string& transport) const;
    int controlPort() const { return control_; }
    // "<scheme>://<host>:<port(service, scheme)>/", e.g. Url("router", "wss", "localhost").
    std::string Url(const std::string& service, const std::string& scheme,
                    const std::string& host = "127.0.0.1") const;
    const std::string& caPem() const { return caPem_; } // the test CA's certificate, PEM
    const std::string& caPath() const { return caPath_; }
    const std::string& folder() const { return dir_.path(); }
    const nlohmann::json& ports() const { return ports_; } // the port file's object
    std::string Log() const;                               // what the stack logged so far

    struct Reply {
        int status = 0; // HTTP status; 0 when the control port could not be reached
        std::string body;
        nlohmann::json Json() const; // the body parsed; a discarded value when it is no JSON
    };
    // One control request, e.g. Control("POST", "/router/faults", R"({"silent": true})").
    Reply Control(const std::string& method, const std::string& path, const std::string& jsonBody = "") const;
    // Restarts a service on the same ports (its connections dropped, its ids forgotten); with downMs > 0 its ports
    // stop listening for that long first. True when the stack confirmed it.
    bool Restart(const std::string& service, int downMs = 0) const;

private:
    void Stop();

    TempDir dir_{"kyt_fakes"};
    pid_t pid_ = -1;
    bool started_ = false;
    int control_ = 0;
    nlohmann::json ports_;
    std::string caPem_;
    std::string caPath_;
};

} // namespace kyt_test
