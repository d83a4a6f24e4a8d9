// The telemetry event sender against the telemetry stand-in (tests/support/fakes/telemetry.py, HTTPS with the
// stack's private CA), which checks every post against the event API's rules: batches and their JSON, the write key
// in the Authorization header, error answers counted as failures, and a dead or silent service that neither grows
// the queue without bound nor holds up the stop beyond the request time-out.
#include "core/analytics_client.h"

#include "rtc/webpki.h"
#include "support/fake_services.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "utils/log.h"

#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using kyt_test::FakeServices;
using kyt_test::WaitUntil;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kProject = "0123456789abcdef01234567";
constexpr const char* kKey = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
constexpr uint64_t kLongInterval = 300000;

struct ClientDeleter {
    void operator()(AnalyticsClient* client) const { analytics_client_free(client); }
};
using Client = std::unique_ptr<AnalyticsClient, ClientDeleter>;

// A port of 127.0.0.1 on which nothing listens (bound, then closed).
int DeadPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (fd >= 0)
            ::close(fd);
        return 1;
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

class AnalyticsClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"})
            unsetenv(name);
        ASSERT_TRUE(fakes_.ok()) << fakes_.Log();
        pki_ = KytWebPki_Get();
        ASSERT_NE(pki_, nullptr);
        const std::string& ca = fakes_.caPem();
        ASSERT_EQ(mbedtls_x509_crt_parse(KytWebPki_GetCaChainHandle(pki_),
                                         reinterpret_cast<const unsigned char*>(ca.c_str()), ca.size() + 1),
                  0);
        base_ = "https://127.0.0.1:" + std::to_string(fakes_.port("telemetry", "https"));
    }
    void TearDown() override
    {
        if (pki_)
            KytWebPki_Release();
    }

    Client Started(uint64_t interval = kLongInterval, uint32_t timeoutMs = 0, const std::string& base = "") const
    {
        Client client(analytics_client_new((base.empty() ? base_ : base).c_str(), kProject, kKey, interval));
        EXPECT_TRUE(client);
        if (client && timeoutMs) {
            EXPECT_EQ(analytics_client_set_timeout(client.get(), timeoutMs), 1);
        }
        if (client) {
            EXPECT_EQ(analytics_client_start(client.get()), 1);
        }
        return client;
    }
    Json Requests() const
    {
        FakeServices::Reply reply = fakes_.Control("GET", "/telemetry/requests");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.Json();
    }
    void Fault(const Json& fault) const
    {
        EXPECT_EQ(fakes_.Control("POST", "/telemetry/fault", fault.dump()).status, 200);
    }
    static size_t Events(const Json& request, const std::string& collection)
    {
        const Json body = Json::parse(request.value("body", ""), nullptr, false);
        return body.is_object() && body.contains(collection) ? body[collection].size() : 0;
    }

    FakeServices fakes_{"telemetry"};
    KytWebPki* pki_ = nullptr;
    std::string base_;
};

TEST_F(AnalyticsClientTest, OneBatchCarriesEveryCollectionWithTheKeyInTheHeader)
{
    Client client = Started();
    ASSERT_TRUE(client);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(analytics_client_log(client.get(), "user_events", ("{\"n\":" + std::to_string(i) + "}").c_str()), 1);
    ASSERT_EQ(analytics_client_log(client.get(), "other", R"({"keen":{"timestamp":"old"},"x":true})"), 1);
    ASSERT_EQ(analytics_client_flush(client.get(), true), 1);

    const Json requests = Requests();
    ASSERT_EQ(requests.size(), 1u) << requests.dump();
    const Json& request = requests[0];
    EXPECT_EQ(request["status"], 201) << request["problems"].dump();
    EXPECT_TRUE(request["problems"].empty()) << request["problems"].dump();
    EXPECT_EQ(request["path"], std::string("/3.0/projects/") + kProject + "/events");
    EXPECT_EQ(request["query"], "");
    EXPECT_EQ(request["headers"].value("Authorization", ""), kKey);
    EXPECT_EQ(request["body"].get<std::string>().find(kKey), std::string::npos);

    const Json body = Json::parse(request["body"].get<std::string>());
    ASSERT_EQ(body.size(), 2u);
    ASSERT_EQ(body["user_events"].size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(body["user_events"][i]["n"], i); // arrival order
        EXPECT_EQ(body["user_events"][i]["keen"]["addons"], Json::array());
    }
    // An existing "keen" member is replaced by the stamp.
    EXPECT_NE(body["other"][0]["keen"]["timestamp"], "old");
    EXPECT_EQ(body["other"][0]["x"], true);

    // Nothing left: a second flush posts nothing.
    ASSERT_EQ(analytics_client_flush(client.get(), true), 1);
    EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(AnalyticsClientTest, TheFiveThousandthEventSendsAndStopPostsTheRest)
{
    Client client = Started();
    ASSERT_TRUE(client);
    for (size_t i = 0; i < KYT_ANALYTICS_CLIENT_BATCH; ++i)
        ASSERT_EQ(analytics_client_log(client.get(), "user_events", "{}"), 1) << i;
    ASSERT_TRUE(WaitUntil([&] { return Requests().size() == 1 && Requests()[0]["status"] != 0; }, 60s));
    EXPECT_EQ(Events(Requests()[0], "user_events"), KYT_ANALYTICS_CLIENT_BATCH);

    ASSERT_EQ(analytics_client_log(client.get(), "user_events", R"({"last":1})"), 1);
    analytics_client_stop(client.get());
    // The stop returned after the half-full batch was posted.
    const Json requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["status"], 201);
    EXPECT_EQ(Events(requests[1], "user_events"), 1u);

    // Stopped: nothing is taken any more, and the client does not start again.
    EXPECT_EQ(analytics_client_log(client.get(), "user_events", "{}"), -1);
    EXPECT_EQ(analytics_client_flush(client.get(), false), -1);
    EXPECT_EQ(analytics_client_start(client.get()), 0);
}

TEST_F(AnalyticsClientTest, WhatLogTakesAndRefuses)
{
    Client idle(analytics_client_new(base_.c_str(), kProject, kKey, kLongInterval));
    ASSERT_TRUE(idle);
    EXPECT_EQ(analytics_client_log(idle.get(), "user_events", "{}"), -1); // not started
    EXPECT_EQ(analytics_client_flush(idle.get(), true), -1);

    Client client = Started();
    ASSERT_TRUE(client);
    struct Case {
        const char* collection;
        const char* text;
        int result;
    };
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const Case cases[] = {
        {"c", "{\"a\":1}", 1}, {"c", "[1,2]", 1},                                                  // queued as it is
        {"c", "42", 1},        {"c", "{\"a\":", -1},                                               // no JSON
        {"c", "", -1},         {"c", "\"\xff\"", -1},                                              // not UTF-8
        {"\xc3", "{}", -1},    {nullptr, "{}", -1},   {"c", nullptr, -1}, {"c", deep.c_str(), -1}, // nested too deep
    };
    for (const Case& c : cases)
        EXPECT_EQ(analytics_client_log(client.get(), c.collection, c.text), c.result) << (c.text ? c.text : "null");
    ASSERT_EQ(analytics_client_flush(client.get(), true), 1);
    const Json requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    const Json body = Json::parse(requests[0]["body"].get<std::string>());
    ASSERT_EQ(body["c"].size(), 3u);
    EXPECT_TRUE(body["c"][0].contains("keen"));
    EXPECT_EQ(body["c"][1], Json::parse("[1,2]"));
    EXPECT_EQ(body["c"][2], 42);

    // What new refuses: a project id that would change the address, a key that would add a header.
    EXPECT_EQ(analytics_client_new(base_.c_str(), "abc/../x", kKey, 1000), nullptr);
    EXPECT_EQ(analytics_client_new(base_.c_str(), kProject, "KEY\r\nX-Other: 1", 1000), nullptr);
    EXPECT_EQ(analytics_client_new(base_.c_str(), nullptr, kKey, 1000), nullptr);
    EXPECT_EQ(analytics_client_new(base_.c_str(), kProject, "", 1000), nullptr);
}

TEST_F(AnalyticsClientTest, AnErrorStatusIsAFailedPost)
{
    kyt_test::LogCapture log;
    Client client = Started();
    ASSERT_TRUE(client);
    struct Case {
        int status;
        int errors;
    };
    for (const Case& c : {Case{0, 0}, Case{500, 1}, Case{403, 1}, Case{0, 0}}) {
        log.Clear();
        Fault(c.status ? Json{{"status", c.status}} : Json::object());
        ASSERT_EQ(analytics_client_log(client.get(), "user_events", "{}"), 1);
        ASSERT_EQ(analytics_client_flush(client.get(), true), 1);
        EXPECT_EQ(log.Count(KYT_LOG_ERROR, "Events can't be sent"), c.errors) << c.status;
    }
    // Each failed batch was dropped, not sent again.
    const Json requests = Requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const Json& request : requests)
        EXPECT_EQ(Events(request, "user_events"), 1u);
}

TEST_F(AnalyticsClientTest, NoRequestWithoutEventsAndAtEveryInterval)
{
    Client client = Started(50);
    ASSERT_TRUE(client);
    ASSERT_EQ(analytics_client_log(client.get(), "user_events", "{}"), 1);
    // The interval's end sends without a flush.
    ASSERT_TRUE(WaitUntil([&] { return Requests().size() == 1; }, 30s));
    std::this_thread::sleep_for(300ms); // several empty intervals
    EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(AnalyticsClientTest, ASilentServiceBoundsTheQueueAndTheStop)
{
    Fault({{"delay", 3600}});
    Client client = Started(kLongInterval, 5000);
    ASSERT_TRUE(client);
    ASSERT_EQ(analytics_client_log(client.get(), "user_events", "{}"), 1);
    ASSERT_EQ(analytics_client_flush(client.get(), false), 1);
    // The worker hangs in the post while the service stays silent; the queue takes its bound and no more.
    ASSERT_TRUE(WaitUntil([&] { return Requests().size() == 1; }, 30s));
    size_t accepted = 0;
    while (accepted <= KYT_ANALYTICS_CLIENT_MAX_QUEUED && analytics_client_log(client.get(), "user_events", "{}") == 1)
        ++accepted;
    EXPECT_EQ(accepted, KYT_ANALYTICS_CLIENT_MAX_QUEUED);
    EXPECT_EQ(analytics_client_flush(client.get(), false), -1); // full

    // The stop ends within about the request time-out; the queued events are dropped, not posted one batch after
    // another into the silence. (A bound for a loaded machine, not a measurement.)
    const auto start = std::chrono::steady_clock::now();
    analytics_client_stop(client.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_LE(Requests().size(), 2u);
}

TEST_F(AnalyticsClientTest, ADeadServiceDoesNotHoldTheStop)
{
    kyt_test::LogCapture log;
    Client client = Started(kLongInterval, 1000, "https://127.0.0.1:" + std::to_string(DeadPort()));
    ASSERT_TRUE(client);
    ASSERT_EQ(analytics_client_log(client.get(), "user_events", "{}"), 1);
    ASSERT_EQ(analytics_client_flush(client.get(), true), 1); // the flush's send is done, though it failed
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "Events can't be sent"), 1);
    ASSERT_EQ(analytics_client_log(client.get(), "user_events", "{}"), 1);
    analytics_client_stop(client.get());
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "Events can't be sent"), 2);
}

} // namespace
