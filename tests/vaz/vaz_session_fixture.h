// The brokered-session tests' fixture: one stand-in stack (router, broker with session brokering, relay) per test
// suite with the test CA in the web trust store, and per test a viewer and a sharer: two broker clients of their own
// (own unique ids, own broker folders) that run the real broker thread against the stack; the sharer has a sharing
// server listening on 127.0.0.1 (unattended: no system host), so that its session thread can hand a transport over.
#pragma once

#include "support/fake_services.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

struct KytVaz;
struct KytServer;
struct KytSettings;
struct KytTransport;
struct KytVazSession;

namespace kyt_vaz_test {

class TrustedCa;

class SessionStackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Makes and connects the two peers with the broker protocol version (2 or 3); false (and a failure) when either
    // does not reach Connected.
    // `viewerServes`: the viewer machine shares too (it then registers as a host and has a broker-given id, which
    // the version-2 road names as its source).
    bool StartPeers(uint32_t version, bool viewerServes = false);
    // Only the viewer, for the tests whose other end is the broker's scripted answers.
    bool StartViewer(uint32_t version);
    // Releases both peers and the sharing server (TearDown does it too).
    void StopPeers();
    // The sharer's broker-given id: the id a viewer connects to.
    std::string SharerId() const;

    // A control request that must answer 200; its JSON.
    nlohmann::json Control(const std::string& method, const std::string& path, const nlohmann::json& body = {}) const;
    nlohmann::json Sessions() const { return Control("GET", "/broker/sessions"); }
    // The broker's session records (GET /broker/sessions), the last one made.
    nlohmann::json LastSession() const;

    // Runs the TLS client handshake on a viewer's transport, checking the sharer's certificate against the test CA
    // for the name: the handshake's result.
    int ViewerTls(KytTransport* transport, const std::string& name) const;
    // The name the sharer's certificate carries: its server peer id (version 3), its broker id (version 2).
    std::string SharerName(uint32_t version) const { return version >= 3 ? sharerPeerId_ : SharerId(); }
    // Number of sharers attached to the sharer's server.
    int SharerClients() const;
    // TRUE when the loopback relay forwarded the text in clear.
    bool RelaySaw(const std::string& text) const;

    static kyt_test::FakeServices& Services() { return *services_; }

    KytVaz* viewer_ = nullptr;
    KytVaz* sharer_ = nullptr;
    KytServer* server_ = nullptr;
    KytSettings* settings_ = nullptr;
    std::string sharerPeerId_;
    std::string viewerPeerId_;

private:
    KytVaz* MakePeer(const std::string& name, bool withServer, bool serves = false);
    void RegisterMachine(uint32_t version) const;
    struct Saved {
        std::string name;
        std::string value;
        bool present;
    };
    std::vector<Saved> saved_;
    std::unique_ptr<kyt_test::TempDir> root_;
    static std::unique_ptr<kyt_test::FakeServices> services_;
    static std::unique_ptr<TrustedCa> trust_;
};

// Frees a session the way every caller does: out of the list, then freed.
struct SessionDeleter {
    void operator()(KytVazSession* session) const;
};
using Session = std::unique_ptr<KytVazSession, SessionDeleter>;

struct TransportDeleter {
    void operator()(KytTransport* transport) const;
};
using Transport = std::unique_ptr<KytTransport, TransportDeleter>;

} // namespace kyt_vaz_test
