// The loopback broker's HTTPS side for the request tests: the stand-in stack with its "broker" service, the test
// CA added to the program's web trust store for the test's life, and small helpers to script answers, set fault
// switches and read what the broker received.
#pragma once

#include "rtc/webpki.h"
#include "support/fake_services.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace kyt_vaz_test {

inline void ClearProxyEnvironment()
{
    for (const char* name : {"all_proxy", "ALL_PROXY", "socks_proxy", "SOCKS_PROXY", "https_proxy", "HTTPS_PROXY",
                             "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"})
        unsetenv(name);
}

// Holds the web trust store and adds a CA to it.
class TrustedCa {
public:
    explicit TrustedCa(const std::string& pem) : store_(KytWebPki_Get())
    {
        if (store_ && !pem.empty())
            ok_ = mbedtls_x509_crt_parse(KytWebPki_GetCaChainHandle(store_),
                                         reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1) == 0;
    }
    ~TrustedCa()
    {
        if (store_)
            KytWebPki_Release();
    }
    TrustedCa(const TrustedCa&) = delete;
    TrustedCa& operator=(const TrustedCa&) = delete;
    bool ok() const { return ok_; }

private:
    KytWebPki* store_;
    bool ok_ = false;
};

class BrokerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearProxyEnvironment();
        ASSERT_TRUE(services_.ok()) << services_.Log();
        trust_ = std::make_unique<TrustedCa>(services_.caPem());
        ASSERT_TRUE(trust_->ok());
    }
    void TearDown() override { ClearProxyEnvironment(); }

    int port() const { return services_.port("broker", "https"); }
    std::string Url(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(port()) + path;
    }
    // Scripts one answer (the stand-in's scripted-answer object).
    void Script(const nlohmann::json& answer) const
    {
        auto reply = services_.Control("POST", "/broker/responses", answer.dump());
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    void Faults(const nlohmann::json& faults) const
    {
        auto reply = services_.Control("POST", "/broker/faults", faults.dump());
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    void Reset() const
    {
        services_.Control("DELETE", "/broker/faults");
        services_.Control("DELETE", "/broker/responses");
        services_.Control("DELETE", "/broker/requests");
    }
    nlohmann::json Requests() const
    {
        auto reply = services_.Control("GET", "/broker/requests");
        EXPECT_EQ(reply.status, 200) << reply.body;
        nlohmann::json parsed = reply.Json();
        return parsed.is_object() ? parsed["requests"] : nlohmann::json::array();
    }

    kyt_test::FakeServices services_{"broker"};
    std::unique_ptr<TrustedCa> trust_;
};

// The header lines of a recorded request with that name (letter case ignored), in order.
inline std::vector<std::string> RecordedHeader(const nlohmann::json& record, const std::string& name)
{
    std::vector<std::string> values;
    for (const auto& pair : record["headers"]) {
        std::string key = pair[0].get<std::string>();
        for (char& c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key == name)
            values.push_back(pair[1].get<std::string>());
    }
    return values;
}

// The standard output of a shell command; empty when it could not run.
inline std::string CommandOutput(const std::string& command)
{
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return {};
    std::string out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe.get())) > 0)
        out.append(chunk, n);
    return out;
}

} // namespace kyt_vaz_test
