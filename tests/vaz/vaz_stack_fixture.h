// The whole loopback broker road for the connection-cycle tests: one stand-in stack (router and broker, the PKI on
// the broker's port) per test suite, the test CA in the web trust store, and per test its own application folders
// and a clean slate at the stand-ins. A client made by Client() runs the real broker thread against it; the states it
// passes through are recorded from "VazClientOnStateChange".
#pragma once

#include "support/fake_services.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct KytVaz;

namespace kyt_vaz_test {

// The states one client passed through, in order, from any thread.
class StateLog {
public:
    void Add(uint32_t state);
    std::vector<uint32_t> States() const;
    // Waits until the log ends with the sequence (starting at or after `from`); true when it did.
    bool WaitFor(const std::vector<uint32_t>& tail, size_t from = 0,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    size_t size() const;

private:
    mutable std::mutex lock_;
    std::vector<uint32_t> states_;
};

class VazStackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // An enabled client of the loopback broker's URL (or the given one) whose states go to log_; released in
    // TearDown unless the test released it (set client_ to nullptr then).
    KytVaz* Client(const std::string& url = "");
    std::string BrokerUrl() const;
    // A control request that must answer 200; its JSON.
    nlohmann::json Control(const std::string& method, const std::string& path, const std::string& body = "") const;
    // Broker requests received whose path matches (exact, or prefix with a trailing "*").
    std::vector<nlohmann::json> BrokerRequests(const std::string& path) const;
    // The application data folder of this test and the broker folder of the default realm.
    std::string DataPath() const { return root_->Path("data"); }
    std::string VazFolder() const { return DataPath() + "/vaz/drex-test"; }
    static kyt_test::FakeServices& Services() { return *services_; }

    KytVaz* client_ = nullptr;
    StateLog log_;

private:
    struct Saved {
        std::string name;
        std::string value;
        bool present;
    };
    std::vector<Saved> saved_;
    std::unique_ptr<kyt_test::TempDir> root_;
    static std::unique_ptr<kyt_test::FakeServices> services_;
};

// The mode bits of a path (0 when it does not exist).
unsigned ModeOf(const std::string& path);
std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& text);

} // namespace kyt_vaz_test
