// A broker client linked to the loopback router as the connection cycle would leave it: a real ZorvRpcPeer
// connected over TCP, its relayed requests posted to the client's dispatch queue and answered there by the
// client's HTTP handler, the broker's routing id known and the client Connected. A thread of the fixture stands in
// for the broker thread: it owns the dispatch queue and runs what is posted to it. The application's folders live
// in a temporary folder of the test's own.
#pragma once

#include "support/fake_services.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct KytVaz;
struct KytDispatchQueue;
struct ZorvRpc;
struct ZorvRpcPeer;

namespace kyt_test {

// Owns a dispatch queue on a thread of its own and runs each posted item.
class BrokerThreadStandIn {
public:
    explicit BrokerThreadStandIn(KytDispatchQueue* queue);
    ~BrokerThreadStandIn();
    int ran() const { return ran_.load(); }

private:
    KytDispatchQueue* queue_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> owning_{false};
    std::atomic<int> ran_{0};
    std::thread thread_;
};

class VazRpcTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Links the client to the router (once); false when the link could not be made.
    bool Link();
    // The client's routing id at the router; 0 before Link.
    uint32_t PeerId() const;
    // A control request that must succeed (status 200), its JSON answer.
    nlohmann::json Control(const std::string& method, const std::string& path, const std::string& body = "") const;

    std::unique_ptr<FakeServices> services_;
    KytVaz* client_ = nullptr;
    ZorvRpc* rpc_ = nullptr;
    ZorvRpcPeer* peer_ = nullptr;
    std::unique_ptr<BrokerThreadStandIn> brokerThread_;

private:
    struct Saved {
        std::string name;
        std::string value;
        bool present;
    };
    std::vector<Saved> saved_;
    TempDir root_{"kyt_vazrpc"};
};

} // namespace kyt_test
