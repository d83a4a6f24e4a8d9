// The version-3 tests' fixture: the loopback broker (its HTTPS API and the PKI's /sign on one port), a broker
// client whose HTTP and PKI URLs point at it, a machine-registration client for the capabilities call, and the
// client and host peer certificates with their keys (made once by openssl for the test program).
#pragma once

#include "broker_fixture.h"
#include "core/vaz/vaz.h"
#include "core/vaz/vaz_configuration.h"
#include "core/vaz/vaz_http_client.h"
#include "core/vaz/vaz_internal.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace kyt_vaz_test {

inline constexpr const char* kClientPeerId = "7b0e3c1a-55d2-4f0b-9a61-2c8e4d9f1a03";
inline constexpr const char* kHostPeerId = "c41d8a2e-0f6b-4e57-8b3c-91a7d5e2f604";

// The peers' files: <name>.crt (self-signed, CN = the peer id) and <name>.key (PKCS #8), for "client" and "host".
class PeerKeys {
public:
    static const PeerKeys& Get()
    {
        static const PeerKeys keys;
        return keys;
    }
    bool ok() const { return ok_; }
    std::string Path(const std::string& name) const { return dir_.Path(name); }

private:
    PeerKeys()
    {
        const std::string d = "'" + dir_.path() + "'";
        ok_ = kyt_test::RunShell("cd " + d + " && for p in client:" + std::string(kClientPeerId) + " host:" +
                                 std::string(kHostPeerId) + "; do openssl req -x509 -newkey rsa:2048 -nodes "
                                 "-keyout ${p%%:*}.key -out ${p%%:*}.crt -subj /CN=${p#*:} -days 2 "
                                 ">/dev/null 2>&1 || exit 1; done") == 0;
    }
    kyt_test::TempDir dir_{"kyt_vaz_v3_keys"};
    bool ok_ = false;
};

class V3Test : public BrokerTest {
public:
    static std::string Key(const char* peer) { return PeerKeys::Get().Path(std::string(peer) + ".key"); }
    static std::string Cert(const char* peer) { return PeerKeys::Get().Path(std::string(peer) + ".crt"); }

protected:
    void SetUp() override
    {
        BrokerTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(PeerKeys::Get().ok());
        for (const char* name : {"DREX_DATA_PATH", "USERDOMAIN", "VAZ_VERSION"}) {
            char* value = KytEnv_GetString(name);
            saved_.push_back({name, value ? value : "", value != nullptr});
            free(value);
        }
        ASSERT_TRUE(root_.ok());
        KytEnv_Set("DREX_DATA_PATH", root_.Path("data").c_str());
        KytEnv_Set("USERDOMAIN", nullptr);
        KytEnv_Set("VAZ_VERSION", nullptr);

        client_ = KytVaz_New(false);
        ASSERT_NE(client_, nullptr);
        client_->httpUrl.Set(Base().c_str());
        client_->configuration.pkiUri.Set(Base().c_str());
        client_->clientUniqueId.Set(kClientPeerId);
        client_->serverUniqueId.Set(kHostPeerId);
        client_->machineName.Set("desk-07");
        http_ = KytVazHttpClient_New();
        ASSERT_NE(http_, nullptr);
        KytVazConfiguration configuration;
        configuration.pkiUri.Set(Base().c_str());
        configuration.realm.Set("test");
        ASSERT_EQ(KytVazHttpClient_Init(http_, Base().c_str(), &configuration), 1);
        client_->httpClient = http_;
    }

    void TearDown() override
    {
        if (client_) {
            client_->httpClient = nullptr;
            KytVaz_Free(client_);
        }
        KytVazHttpClient_Free(http_);
        for (const auto& v : saved_)
            KytEnv_Set(v.name.c_str(), v.present ? v.value.c_str() : nullptr);
        BrokerTest::TearDown();
    }

    std::string Base() const { return "https://127.0.0.1:" + std::to_string(port()); }
    // The sharer's server type comes from the server the client is given (borrowed, never read here).
    void GiveServer() { client_->server = reinterpret_cast<KytServer*>(&serverStandIn_); }

    void V3(const nlohmann::json& settings) const
    {
        auto reply = services_.Control("POST", "/broker/v3", settings.dump());
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    nlohmann::json V3State() const { return services_.Control("GET", "/broker/v3").Json(); }

    // The recorded requests to one path.
    std::vector<nlohmann::json> RequestsTo(const std::string& path) const
    {
        std::vector<nlohmann::json> found;
        for (const auto& record : Requests())
            if (record["path"] == path)
                found.push_back(record);
        return found;
    }

    // The names of a record's headers (lower case) among the ones the broker calls set, in the order received.
    // libcurl's own defaults are left out: "Accept: */*" and, on a POST that names no type, the form type.
    static std::vector<std::string> CallHeaders(const nlohmann::json& record)
    {
        static const std::vector<std::string> kNames = {
            "vaz-peer-certificate", "vaz-peer-id", "authorization", "content-type", "accept",
            "vaz-version",          "http-authorization", "expect"};
        std::vector<std::string> names;
        for (const auto& pair : record["headers"]) {
            std::string name = pair[0].get<std::string>();
            const std::string value = pair[1].get<std::string>();
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if ((name == "accept" && value == "*/*") ||
                (name == "content-type" && value == "application/x-www-form-urlencoded"))
                continue;
            for (const auto& known : kNames)
                if (name == known)
                    names.push_back(name);
        }
        return names;
    }

    struct Saved {
        std::string name;
        std::string value;
        bool present;
    };
    std::vector<Saved> saved_;
    kyt_test::TempDir root_{"kyt_vaz_v3"};
    KytVaz* client_ = nullptr;
    KytVazHttpClient* http_ = nullptr;
    char serverStandIn_ = 0;
};

// Log records at a level whose text holds the part.
inline bool Logged(const kyt_test::LogCapture& log, int level, const std::string& part)
{
    return log.Count(level, part) > 0;
}

// TRUE when no record of the log holds the text.
inline bool NowhereInLog(const kyt_test::LogCapture& log, const std::string& secret)
{
    for (const auto& record : log.Records())
        if (record.text.find(secret) != std::string::npos)
            return false;
    return true;
}

} // namespace kyt_vaz_test
