#include "core/vaz/vaz_util.h"

#include "core/app.h"
#include "core/vaz/vaz_internal.h"
#include "rtc/webpki.h"
#include "support/fake_services.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tool_run.h"
#include "utils/env.h"
#include "utils/log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using kyt_test::HttpsServer;
using kyt_test::ReadFileText;
using kyt_test::WriteFileText;

// Saves the variables a test changes and puts them back afterwards.
class SavedEnvironment {
public:
    explicit SavedEnvironment(std::vector<std::string> names)
    {
        for (auto& name : names) {
            char* value = KytEnv_GetString(name.c_str());
            saved_.push_back({name, value ? value : "", value != nullptr});
            std::free(value);
        }
    }
    ~SavedEnvironment()
    {
        for (const auto& v : saved_)
            KytEnv_Set(v.name.c_str(), v.present ? v.value.c_str() : nullptr);
    }

private:
    struct Saved {
        std::string name;
        std::string value;
        bool present;
    };
    std::vector<Saved> saved_;
};

// The application's folders in a temporary folder of the test's own.
class VazFolders : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        KytEnv_Set("DREX_DATA_PATH", root_.Path("data").c_str());
        KytEnv_Set("DREX_SYSTEM_PATH", root_.Path("system").c_str());
        KytEnv_Set("DREX_DOWNLOAD_PATH", root_.Path("downloads").c_str());
    }

    std::string DataPath() const
    {
        KytApp* app = KytApp_Get();
        std::string path = KytApp_GetDataPath(app) ? KytApp_GetDataPath(app) : "";
        KytApp_Release();
        return path;
    }
    std::string ServerPath() const
    {
        KytApp* app = KytApp_Get();
        std::string path = KytApp_GetServerPath(app) ? KytApp_GetServerPath(app) : "";
        KytApp_Release();
        return path;
    }

    SavedEnvironment env_{{"DREX_DATA_PATH", "DREX_SYSTEM_PATH", "DREX_DOWNLOAD_PATH", VAZ_VERSION}};
    kyt_test::TempDir root_{"kyt_vazutil"};
};

// ---- the HTTP URL of a broker URL ----

TEST(VazUtilHttpUrl, BrokerUrlsMapToTheirWebApiBase)
{
    const std::string publicHost = KYT_VAZ_PUBLIC_HOST;
    const std::string testHost = KYT_VAZ_PUBLIC_TEST_HOST;
    std::string upperTest = testHost;
    for (char& c : upperTest)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string url;
        int result;
        std::string http;
    } cases[] = {
        {"wss://broker.example", 1, "https://broker.example:443"},
        {"wss://broker.example/", 1, "https://broker.example:443"},
        {"ws://broker.example:8080/api/", 1, "http://broker.example:8080/api"},
        {"ws://broker.example", 1, "http://broker.example:80"},
        {"https://broker.example:8443/base", 1, "https://broker.example:8443/base"},
        {"http://127.0.0.1:9000/", 1, "http://127.0.0.1:9000"},
        {"WSS://Broker.Example/", 1, "https://Broker.Example:443"}, // the scheme in any case
        {"Ws://broker.example:81", 1, "http://broker.example:81"},
        {"wss://broker.example/path//", 1, "https://broker.example:443/path/"}, // one slash only
        {"wss://broker.example/x?token=1", 1, "https://broker.example:443/x"},  // the query is dropped
        {"wss://[::1]:4443/", 1, "https://[::1]:4443"},
        {"wss://" + publicHost, 1, "https://api." + publicHost},
        {"wss://" + publicHost + ":8443/some/path/", 1, "https://api." + publicHost},
        {"tcp://" + upperTest + ":9", 1, "https://api." + upperTest}, // any scheme on the public hosts
        {"ftp://broker.example/", -1, ""},
        {"tcp://broker.example:10", -1, ""},
        {"broker.example:443", -1, ""}, // a scheme is required
        {"wss://broker.example:99999", -1, ""},
        {"", -1, ""},
    };
    for (const Case& c : cases) {
        char out[256] = "unchanged";
        EXPECT_EQ(KytVazUtil_GetVazHttpUrl(out, sizeof(out), c.url.c_str()), c.result) << c.url;
        if (c.result == 1)
            EXPECT_EQ(std::string(out), c.http) << c.url;
    }
}

TEST(VazUtilHttpUrl, ResultThatDoesNotFitFailsInsteadOfBeingCut)
{
    const std::string http = "https://broker.example:443";
    std::vector<char> exact(http.size() + 1);
    EXPECT_EQ(KytVazUtil_GetVazHttpUrl(exact.data(), exact.size(), "wss://broker.example"), 1);
    EXPECT_EQ(std::string(exact.data()), http);
    std::vector<char> shortBuffer(http.size());
    EXPECT_EQ(KytVazUtil_GetVazHttpUrl(shortBuffer.data(), shortBuffer.size(), "wss://broker.example"), -1);
    EXPECT_EQ(KytVazUtil_GetVazHttpUrl(nullptr, 64, "wss://broker.example"), -1);
    char out[64];
    EXPECT_EQ(KytVazUtil_GetVazHttpUrl(out, sizeof(out), nullptr), -1);
}

// ---- the published configuration ----

// The web trust store with the test server's CA added, for the length of a test.
class TrustedCa {
public:
    explicit TrustedCa(const std::string& pem) : store_(KytWebPki_Get())
    {
        if (store_)
            ok_ = mbedtls_x509_crt_parse(KytWebPki_GetCaChainHandle(store_),
                                         reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1) == 0;
    }
    ~TrustedCa()
    {
        if (store_)
            KytWebPki_Release();
    }
    bool ok() const { return ok_; }

private:
    KytWebPki* store_;
    bool ok_ = false;
};

const char* const kFullDocument = R"({"vaz_router_uri": "wss://router.example/", "sarvo_uri": "https://id.example",
    "grell_uri": "https://pki.example", "realm": "example", "drex_client_id": "drex-client", "extra": [1, 2]})";

class VazConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.ok());
        ASSERT_TRUE(trust_.ok());
    }

    // The broker URL whose HTTP URL is the server's base under `prefix`; the document goes to the file the server
    // answers for "<prefix>/.well-known/configuration".
    std::string BrokerUrl(const std::string& prefix) const
    {
        return "wss://localhost:" + std::to_string(server_.port()) + prefix;
    }
    bool Serve(const std::string& document) const
    {
        return server_.PutFile(".well-known_configuration", document);
    }

    HttpsServer server_{KYT_SOURCE_DIR};
    TrustedCa trust_{server_.caPem()};
};

TEST_F(VazConfigurationTest, DocumentsGiveTheirMembersOrFailWhole)
{
    struct Case {
        const char* name;
        std::string document;
        int result;
        std::string router; // "<broker>" stands for the broker URL itself
        std::string realm;
    } cases[] = {
        {"full", kFullDocument, 1, "wss://router.example/", "example"},
        {"without router", R"({"sarvo_uri": "s", "grell_uri": "g", "realm": "r", "drex_client_id": "c"})", 1,
         "<broker>", "r"},
        {"without grell", R"({"sarvo_uri": "s", "realm": "r", "drex_client_id": "c"})", -1, "", ""},
        {"without sarvo", R"({"grell_uri": "g", "realm": "r", "drex_client_id": "c"})", -1, "", ""},
        {"without realm", R"({"sarvo_uri": "s", "grell_uri": "g", "drex_client_id": "c"})", -1, "", ""},
        {"without client id", R"({"sarvo_uri": "s", "grell_uri": "g", "realm": "r"})", -1, "", ""},
        {"realm a number", R"({"sarvo_uri": "s", "grell_uri": "g", "realm": 5, "drex_client_id": "c"})", -1, "",
         ""},
        {"router null",
         R"({"vaz_router_uri": null, "sarvo_uri": "s", "grell_uri": "g", "realm": "r", "drex_client_id": "c"})",
         -1, "", ""},
        {"an array", R"([{"sarvo_uri": "s", "grell_uri": "g", "realm": "r", "drex_client_id": "c"}])", -1, "", ""},
        {"not JSON", "<html>maintenance</html>", -1, "", ""},
        {"truncated", std::string(kFullDocument).substr(0, 60), -1, "", ""},
        {"empty", "", -1, "", ""},
    };
    const std::string broker = BrokerUrl("/files");
    for (const Case& c : cases) {
        ASSERT_TRUE(Serve(c.document)) << c.name;
        KytVazConfiguration configuration;
        configuration.realm.Set("before");
        EXPECT_EQ(KytVazUtil_GetConfiguration(broker.c_str(), &configuration), c.result) << c.name;
        if (c.result == 1) {
            EXPECT_EQ(configuration.routerUri.c_str(), c.router == "<broker>" ? broker : c.router) << c.name;
            EXPECT_EQ(configuration.realm.c_str(), c.realm) << c.name;
        } else {
            EXPECT_STREQ(configuration.realm.c_str(), "before") << c.name << ": a failure must not write";
        }
    }
}

TEST_F(VazConfigurationTest, RecordCarriesEveryMember)
{
    ASSERT_TRUE(Serve(kFullDocument));
    KytVazConfiguration* configuration = KytVazConfiguration_New(BrokerUrl("/files").c_str());
    ASSERT_NE(configuration, nullptr);
    EXPECT_STREQ(KytVazConfiguration_GetRouterUri(configuration), "wss://router.example/");
    EXPECT_STREQ(KytVazConfiguration_GetIdentityServerUri(configuration), "https://id.example");
    EXPECT_STREQ(KytVazConfiguration_GetPkiUri(configuration), "https://pki.example");
    EXPECT_STREQ(KytVazConfiguration_GetRealm(configuration), "example");
    EXPECT_STREQ(KytVazConfiguration_GetClientId(configuration), "drex-client");
    KytVazConfiguration_Free(configuration);
    // The request went to the document's path under the HTTP URL.
    EXPECT_NE(server_.Requests().find("GET /files/.well-known/configuration"), std::string::npos)
        << server_.Requests();
    EXPECT_EQ(KytVazConfiguration_GetRealm(nullptr), nullptr);
    KytVazConfiguration_Free(nullptr);

    // A text longer than a member's room keeps its first 127 characters.
    std::string longRealm(200, 'r');
    nlohmann::json document = nlohmann::json::parse(kFullDocument);
    document["realm"] = longRealm;
    ASSERT_TRUE(Serve(document.dump()));
    configuration = KytVazConfiguration_New(BrokerUrl("/files").c_str());
    ASSERT_NE(configuration, nullptr);
    EXPECT_EQ(KytVazConfiguration_GetRealm(configuration), longRealm.substr(0, KYT_VAZ_NAME_LENGTH));
    KytVazConfiguration_Free(configuration);
}

// An error status is never read as a configuration, not even when its body is a well-formed document (the server
// answers "/status/<code>/.well-known/configuration" with that status and the served document as body).
TEST_F(VazConfigurationTest, ErrorStatusesAreFailuresEvenWithADocumentBody)
{
    ASSERT_TRUE(Serve(kFullDocument));
    for (int status : {400, 401, 403, 404, 500, 502, 503}) {
        std::string broker = BrokerUrl("/status/" + std::to_string(status));
        KytVazConfiguration configuration;
        EXPECT_EQ(KytVazUtil_GetConfiguration(broker.c_str(), &configuration), -1) << status;
        EXPECT_TRUE(configuration.realm.empty()) << status;
    }
    // The same document with a success status is read.
    KytVazConfiguration configuration;
    EXPECT_EQ(KytVazUtil_GetConfiguration(BrokerUrl("/status/200").c_str(), &configuration), 1);
    EXPECT_STREQ(configuration.realm.c_str(), "example");
}

TEST_F(VazConfigurationTest, UnreachableOrUntrustedBrokersAndBadArgumentsFail)
{
    ASSERT_TRUE(Serve(kFullDocument));
    KytVazConfiguration configuration;
    EXPECT_EQ(KytVazUtil_GetConfiguration(BrokerUrl("/files").c_str(), nullptr), -1);
    EXPECT_EQ(KytVazUtil_GetConfiguration(nullptr, &configuration), -1);
    EXPECT_EQ(KytVazUtil_GetConfiguration("ftp://localhost/", &configuration), -1);
    // Plain HTTP to the TLS port: the transfer fails.
    std::string plain = "ws://localhost:" + std::to_string(server_.port()) + "/files";
    EXPECT_EQ(KytVazUtil_GetConfiguration(plain.c_str(), &configuration), -1);
    // A server whose CA is not in the trust store.
    HttpsServer other(KYT_SOURCE_DIR);
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other.PutFile(".well-known_configuration", kFullDocument));
    std::string untrusted = "wss://localhost:" + std::to_string(other.port()) + "/files";
    EXPECT_EQ(KytVazUtil_GetConfiguration(untrusted.c_str(), &configuration), -1);
    EXPECT_TRUE(configuration.realm.empty());
}

// Against the loopback broker stand-in, over TLS with the stack's private CA.
TEST(VazConfigurationBroker, BrokerDocumentAndFaults)
{
    kyt_test::FakeServices services("router,broker");
    ASSERT_TRUE(services.ok()) << services.Log();
    TrustedCa trust(services.caPem());
    ASSERT_TRUE(trust.ok());
    const std::string broker = "wss://localhost:" + std::to_string(services.port("broker", "https")) + "/";
    const std::string router = "wss://localhost:" + std::to_string(services.port("router", "wss")) + "/";
    nlohmann::json document = services.Control("GET", "/broker/configuration").Json();
    ASSERT_TRUE(document.is_object());

    struct Case {
        const char* name;
        std::string configuration; // merged into the broker's document
        std::string faults;        // the broker's fault switches
        int result;
        std::string router;
    } cases[] = {
        {"published document", "", "", 1, router},
        {"no router member", R"({"vaz_router_uri": null})", "", 1, broker},
        {"no grell member", R"({"grell_uri": null})", "", -1, ""},
        {"service unavailable with the document as body", "",
         nlohmann::json({{"status", 503}, {"error_body", document}}).dump(), -1, ""},
        {"not found with a problem record", "", R"({"status": 404})", -1, ""},
        {"success status with a body that is no object", "", R"({"status": 200, "error_body": ["x"]})", -1, ""},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(services.Control("DELETE", "/broker/configuration").status, 200);
        ASSERT_EQ(services.Control("DELETE", "/broker/faults").status, 200);
        if (!c.configuration.empty())
            ASSERT_EQ(services.Control("POST", "/broker/configuration", c.configuration).status, 200);
        if (!c.faults.empty())
            ASSERT_EQ(services.Control("POST", "/broker/faults", c.faults).status, 200);
        KytVazConfiguration configuration;
        EXPECT_EQ(KytVazUtil_GetConfiguration(broker.c_str(), &configuration), c.result) << c.name;
        if (c.result == 1) {
            EXPECT_EQ(configuration.routerUri.c_str(), c.router) << c.name;
            EXPECT_EQ(configuration.realm.c_str(), document.value("realm", "")) << c.name;
            EXPECT_EQ(configuration.pkiUri.c_str(), document.value("grell_uri", "")) << c.name;
            EXPECT_EQ(configuration.identityServerUri.c_str(), document.value("sarvo_uri", "")) << c.name;
            EXPECT_EQ(configuration.clientId.c_str(), document.value("drex_client_id", "")) << c.name;
        } else {
            EXPECT_TRUE(configuration.realm.empty()) << c.name;
        }
    }
    nlohmann::json requests = services.Control("GET", "/broker/requests").Json()["requests"];
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["path"], "/.well-known/configuration");
}

// ---- folders and files ----

TEST_F(VazFolders, LastRealmIsWrittenAsACompactObject)
{
    std::string file = DataPath() + "/vaz/default.json";
    EXPECT_EQ(KytVazUtil_WriteLastRealmUsed(nullptr, nullptr), -1);
    EXPECT_TRUE(ReadFileText(file).empty());
    ASSERT_EQ(KytVazUtil_WriteLastRealmUsed(nullptr, "first"), 1);
    EXPECT_EQ(ReadFileText(file), R"({"realm":"first"})");
    ASSERT_EQ(KytVazUtil_WriteLastRealmUsed(nullptr, "a \"quoted\" realm"), 1);
    nlohmann::json written = nlohmann::json::parse(ReadFileText(file), nullptr, false);
    ASSERT_TRUE(written.is_object());
    EXPECT_EQ(written.size(), 1u);
    EXPECT_EQ(written.value("realm", ""), "a \"quoted\" realm");

    // A file that cannot be written: its place is taken by a folder.
    ASSERT_EQ(std::remove(file.c_str()), 0);
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    EXPECT_EQ(KytVazUtil_WriteLastRealmUsed(nullptr, "second"), -1);
}

TEST_F(VazFolders, RealmFoldersLieUnderVazAndRefuseUnusableRealms)
{
    char out[512];
    ASSERT_EQ(KytVazUtil_GetVazPath(out, sizeof(out), "example"), 1);
    EXPECT_EQ(std::string(out), DataPath() + "/vaz/example");
    ASSERT_EQ(KytVazUtil_GetServerVazPath(out, sizeof(out), "example"), 1);
    EXPECT_EQ(std::string(out), ServerPath() + "/vaz/example");
    EXPECT_NE(access(out, F_OK), 0); // nothing is made

    // The realm comes from the broker's document: it may only name a folder beneath "vaz".
    for (const char* realm : {"", ".", "..", "../escape", "a/b", "a\\b", "tab\there"}) {
        EXPECT_EQ(KytVazUtil_GetVazPath(out, sizeof(out), realm), -1) << realm;
        EXPECT_EQ(KytVazUtil_GetServerVazPath(out, sizeof(out), realm), -1) << realm;
    }
    EXPECT_EQ(KytVazUtil_GetVazPath(out, sizeof(out), nullptr), -1);
    EXPECT_EQ(KytVazUtil_GetVazPath(out, sizeof(out), "..."), 1); // a name of dots is still a name
    std::string path = DataPath() + "/vaz/example";
    std::vector<char> tight(path.size());
    EXPECT_EQ(KytVazUtil_GetVazPath(tight.data(), tight.size(), "example"), -1);
}

TEST_F(VazFolders, VersionComesFromTheEnvironment)
{
    struct Case {
        const char* value; // NULL: unset
        uint32_t version;
    } cases[] = {{nullptr, 3}, {"2", 2}, {"3", 3}, {"7", 7}, {"0", 3}, {"-2", 3}, {"abc", 3}};
    for (const Case& c : cases) {
        KytEnv_Set(VAZ_VERSION, c.value);
        EXPECT_EQ(KytVazUtil_GetVazVersion(), c.version) << (c.value ? c.value : "unset");
    }
}

TEST(VazUtilMachine, ComputerNameAndDomain)
{
    char name[300] = {};
    ASSERT_EQ(KytVazUtil_GetComputerName(name, sizeof(name)), 1);
    EXPECT_GT(std::strlen(name), 0u);
    EXPECT_EQ(KytVazUtil_GetComputerName(nullptr, 10), -1);
    char tiny[1];
    EXPECT_EQ(KytVazUtil_GetComputerName(tiny, sizeof(tiny)), -1);

    char domain[300] = "unchanged";
    int result = KytVazUtil_GetDnsDomain(domain, sizeof(domain));
    EXPECT_TRUE(result == 1 || result == -1);
    if (result == 1)
        EXPECT_EQ(std::strchr(domain, '/'), nullptr);
    EXPECT_EQ(KytVazUtil_GetDnsDomain(nullptr, 10), -1);
}

// ---- HTTP signatures ----

TEST(VazUtilSignature, SignatureVerifiesWithAnIndependentImplementation)
{
    kyt_test::TempDir dir("kyt_vazsig");
    ASSERT_TRUE(dir.ok());
    const std::string keys = std::string(KYT_SOURCE_DIR) + "/tests/pki/data/keys/";
    const std::string signingString = "date: Tue, 07 Jun 2022 20:51:35 GMT";
    char value[1024] = {};
    ASSERT_EQ(KytVazUtil_CreateHttpSignature((keys + "rsa2048.pk8.pem").c_str(), "machine-1", signingString.c_str(),
                                             value, sizeof(value)),
              1);
    EXPECT_NE(std::strstr(value, "keyId=machine-1"), nullptr) << value;
    ASSERT_TRUE(WriteFileText(dir.Path("signing"), signingString));
    auto good = kyt_test::RunTool({"/usr/bin/python3", kyt_test::FakePath("httpsig.py"), "verify", "--public-key",
                                   keys + "rsa2048.pub.pem", "--signing-string", dir.Path("signing"),
                                   "--header-value", value});
    EXPECT_EQ(good.exit_code, 0) << good.err;
    // Another string does not verify against it, so the check above means something.
    ASSERT_TRUE(WriteFileText(dir.Path("other"), "date: Wed, 08 Jun 2022 20:51:35 GMT"));
    auto bad = kyt_test::RunTool({"/usr/bin/python3", kyt_test::FakePath("httpsig.py"), "verify", "--public-key",
                                  keys + "rsa2048.pub.pem", "--signing-string", dir.Path("other"), "--header-value",
                                  value});
    EXPECT_NE(bad.exit_code, 0);
}

TEST(VazUtilSignature, MissingKeysArgumentsAndSmallBuffersFail)
{
    kyt_test::TempDir dir("kyt_vazsig");
    ASSERT_TRUE(dir.ok());
    const std::string key = std::string(KYT_SOURCE_DIR) + "/tests/pki/data/keys/rsa2048.pk8.pem";
    ASSERT_TRUE(WriteFileText(dir.Path("garbage.pem"), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
    ASSERT_TRUE(WriteFileText(dir.Path("empty.pem"), ""));
    char value[1024];
    char small[16];
    struct Case {
        std::string keyPath;
        const char* keyId;
        const char* signingString;
        char* out;
        size_t size;
    } cases[] = {
        {dir.Path("missing.pem"), "id", "date: x", value, sizeof(value)},
        {dir.Path("garbage.pem"), "id", "date: x", value, sizeof(value)},
        {dir.Path("empty.pem"), "id", "date: x", value, sizeof(value)},
        {key, nullptr, "date: x", value, sizeof(value)},
        {key, "id", nullptr, value, sizeof(value)},
        {key, "id", "date: x", nullptr, sizeof(value)},
        {key, "id", "date: x", small, sizeof(small)},
    };
    kyt_test::LogCapture capture; // the signing layer logs its own failures
    for (const Case& c : cases)
        EXPECT_EQ(KytVazUtil_CreateHttpSignature(c.keyPath.c_str(), c.keyId, c.signingString, c.out, c.size), -1)
            << c.keyPath << " " << (c.keyId ? c.keyId : "(null id)") << " " << c.size;
}

} // namespace
