// The machine-registration client against the loopback broker (fakes.broker with fakes.machine) over TLS with the
// private test CA: the stand-in issues machine certificates from the test CA, checks the GetMachine signature with
// python3-cryptography and serves the PKI service's CA chain.
#include "core/vaz/vaz_http_client.h"

#include "core/app.h"
#include "core/vaz/vaz.h"
#include "core/vaz/vaz_internal.h"
#include "rtc/cert.h"
#include "rtc/certdata.h"
#include "rtc/webpki.h"
#include "support/fake_services.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/env.h"
#include "utils/log.h"

#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using kyt_test::FakeServices;
using kyt_test::LogCapture;
using kyt_test::TempDir;
using nlohmann::json;

constexpr const char* kRealm = "loopback";
constexpr const char* kToken = "access-token-5ecret-a1b2c3";

// Holds the web trust store and adds the test CA to it.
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
    TrustedCa(const TrustedCa&) = delete;
    TrustedCa& operator=(const TrustedCa&) = delete;
    bool ok() const { return ok_; }

private:
    KytWebPki* store_;
    bool ok_ = false;
};

int Mode(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> FolderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

struct ClientDeleter {
    void operator()(KytVazHttpClient* client) const { KytVazHttpClient_Free(client); }
};
using Client = std::unique_ptr<KytVazHttpClient, ClientDeleter>;

class MachineRegistration : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        services_ = new FakeServices("broker");
        if (services_->ok())
            trust_ = new TrustedCa(services_->caPem());
    }
    static void TearDownTestSuite()
    {
        delete trust_;
        trust_ = nullptr;
        delete services_;
        services_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(services_->ok()) << services_->Log();
        ASSERT_TRUE(trust_ && trust_->ok());
        ASSERT_TRUE(data_.ok());
        char* saved = KytEnv_GetString("DREX_DATA_PATH");
        savedData_ = saved ? std::make_unique<std::string>(saved) : nullptr;
        std::free(saved);
        KytEnv_Set("DREX_DATA_PATH", data_.Path("data").c_str());
        app_ = KytApp_Get();
        ASSERT_NE(app_, nullptr);
        uniqueId_ = KytApp_GetUniqueId(app_)->text;
        ASSERT_FALSE(uniqueId_.empty());

        for (const char* path :
             {"/broker/machine", "/broker/faults", "/broker/responses", "/broker/requests", "/broker/configuration"})
            ASSERT_EQ(services_->Control("DELETE", path).status, 200) << path;
        brokerUrl_ = "https://localhost:" + std::to_string(services_->port("broker", "https"));
        // The published configuration names the stand-in's own PKI chain ("<broker>/grell") and this realm.
        ASSERT_EQ(services_->Control("POST", "/broker/configuration", json({{"realm", kRealm}}).dump()).status, 200);
        folder_ = data_.Path("data") + "/vaz/" + kRealm;
    }

    void TearDown() override
    {
        // No secret reaches the log, whatever the test did.
        for (const auto& record : log_.Records()) {
            for (const char* secret : {kToken, "Bearer", "Signature keyId", "PRIVATE KEY", "Authorization"})
                EXPECT_EQ(record.text.find(secret), std::string::npos) << record.text;
        }
        KytApp_Release();
        KytEnv_Set("DREX_DATA_PATH", savedData_ ? savedData_->c_str() : nullptr);
    }

    Client NewClient()
    {
        Client client(KytVazHttpClient_New());
        EXPECT_NE(client, nullptr);
        if (client) {
            EXPECT_EQ(KytVazHttpClient_Init(client.get(), brokerUrl_.c_str(), nullptr), 1);
        }
        return client;
    }

    std::string File(const char* suffix) const { return folder_ + "/" + uniqueId_ + suffix; }

    json MachineState() const { return services_->Control("GET", "/broker/machine/state").Json(); }
    void Fault(const json& faults) const
    {
        ASSERT_EQ(services_->Control("POST", "/broker/machine/faults", faults.dump()).status, 200);
    }

    // Registers through a client of its own; the machine's files are then in place.
    void Register()
    {
        Client client = NewClient();
        ASSERT_TRUE(client);
        long status = 0;
        ASSERT_EQ(KytVazHttpClient_RegisterMachine(client.get(), kToken, &status), 1) << services_->Log();
        ASSERT_EQ(status, 200);
    }

    // A fresh client (as each connection attempt makes) that loads the stored certificate and asks the broker.
    int LoadAndAsk(long* status)
    {
        Client client = NewClient();
        if (!client || KytVazHttpClient_LoadCertificate(client.get(), false) != 1)
            return -2;
        return KytVazHttpClient_IsMachineRegistered(client.get(), status);
    }

    static FakeServices* services_;
    static TrustedCa* trust_;
    TempDir data_{"kyt_vaz_machine"};
    std::unique_ptr<std::string> savedData_;
    KytApp* app_ = nullptr;
    std::string uniqueId_;
    std::string brokerUrl_;
    std::string folder_;
    LogCapture log_;
};

FakeServices* MachineRegistration::services_ = nullptr;
TrustedCa* MachineRegistration::trust_ = nullptr;

TEST_F(MachineRegistration, WithoutCertificateTheMachineIsNotRegisteredAndNothingIsAsked)
{
    Client client = NewClient();
    ASSERT_TRUE(client);
    EXPECT_EQ(std::string(KytVazHttpClient_GetVazHttpUrl(client.get())), brokerUrl_);
    EXPECT_EQ(KytVazHttpClient_GetCert(client.get()), nullptr);
    long status = -1;
    EXPECT_EQ(KytVazHttpClient_IsMachineRegistered(client.get(), &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(log_.Count(KYT_LOG_DEBUG, "No certificate: Machine is not registered."), 1);
    EXPECT_EQ(MachineState()["requests"]["get"], 0);
    // Nothing stored yet: loading fails (the first chain is new, so no certificate is trusted under it).
    EXPECT_EQ(KytVazHttpClient_LoadCertificate(client.get(), false), -1);
    EXPECT_EQ(log_.Count(KYT_LOG_DEBUG, "Certificate can't be loaded."), 1);
    EXPECT_FALSE(KytVaz_IsMachineRegistered(nullptr));
}

TEST_F(MachineRegistration, RegisterAskUnregisterAndRegisterAgain)
{
    Client client = NewClient();
    ASSERT_TRUE(client);
    long status = 0;
    ASSERT_EQ(KytVazHttpClient_RegisterMachine(client.get(), kToken, &status), 1) << services_->Log();
    EXPECT_EQ(status, 200);
    ASSERT_NE(KytVazHttpClient_GetCert(client.get()), nullptr);

    // The broker received the request members and issued a certificate for this machine.
    json state = MachineState();
    ASSERT_TRUE(state["machines"].contains(uniqueId_)) << state.dump();
    EXPECT_FALSE(state["machines"][uniqueId_]["machine_name"].get<std::string>().empty());
    EXPECT_NE(state["machines"][uniqueId_]["user_agent"].get<std::string>().find("DrexKyt"), std::string::npos);

    // The files, private where they must be; no file of the registration in progress is left.
    EXPECT_EQ(Mode(folder_), 0700);
    EXPECT_EQ(Mode(File(".key")), 0600);
    for (const char* suffix : {".crt", ".csr", "-ca-chain.pem"})
        EXPECT_TRUE(Exists(File(suffix))) << suffix;
    EXPECT_EQ(FolderEntries(folder_).size(), 4u);

    // Registered: the signed GetMachine passes the stand-in's own check.
    status = 0;
    EXPECT_EQ(KytVazHttpClient_IsMachineRegistered(client.get(), &status), 1);
    EXPECT_EQ(status, 200);
    state = MachineState();
    ASSERT_EQ(state["checks"].size(), 1u);
    EXPECT_TRUE(state["checks"][0]["valid"].get<bool>()) << state["checks"][0]["reason"];
    EXPECT_EQ(state["checks"][0]["id"], uniqueId_);

    // The next connection attempt's client finds it from the files.
    status = 0;
    EXPECT_EQ(LoadAndAsk(&status), 1);
    EXPECT_EQ(status, 200);

    // Through the broker client object.
    KytVaz* vaz = KytVaz_New(false);
    ASSERT_NE(vaz, nullptr);
    EXPECT_FALSE(KytVaz_IsMachineRegistered(vaz));
    vaz->httpClient = client.get();
    EXPECT_TRUE(KytVaz_IsMachineRegistered(vaz));
    vaz->httpClient = nullptr;
    KytVaz_Free(vaz);

    // Unregistered: the broker forgot it and the files are gone; the client no longer holds a certificate.
    status = 0;
    ASSERT_EQ(KytVazHttpClient_UnregisterMachine(client.get(), kToken, &status), 1);
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(MachineState()["machines"].empty());
    EXPECT_TRUE(FolderEntries(folder_).empty());
    EXPECT_EQ(KytVazHttpClient_GetCert(client.get()), nullptr);
    EXPECT_EQ(KytVazHttpClient_IsMachineRegistered(client.get(), &status), 0);

    // The same client registers again with fresh paths.
    ASSERT_EQ(KytVazHttpClient_RegisterMachine(client.get(), kToken, &status), 1);
    EXPECT_EQ(KytVazHttpClient_IsMachineRegistered(client.get(), &status), 1);
}

// What GetMachine's reply means, the status always handed out.
TEST_F(MachineRegistration, GetMachineAnswers)
{
    ASSERT_NO_FATAL_FAILURE(Register());
    struct Case {
        const char* name;
        json answer; // null: the stand-in's real answer after it forgot the machine
        int result;
        long status;
    };
    const Case cases[] = {
        {"forgotten by the broker", nullptr, 0, 404},
        {"404", {{"status", 404}}, 0, 404},
        {"401", {{"status", 401}, {"json", {{"error", "unauthorized"}}}}, 0, 401},
        {"500", {{"status", 500}, {"json", {{"error", "boom"}}}}, -1, 500},
        {"403", {{"status", 403}}, -1, 403},
        {"200 with any body", {{"status", 200}, {"body", "<html>ok</html>"}, {"content_type", "text/html"}}, 1, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(services_->Control("DELETE", "/broker/machine/faults").status, 200);
        if (c.answer.is_null()) {
            ASSERT_EQ(services_->Control("DELETE", "/broker/machine").status, 200);
        } else {
            Fault({{"get", c.answer}});
        }
        log_.Clear();
        long status = 0;
        EXPECT_EQ(LoadAndAsk(&status), c.result);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(log_.Count(KYT_LOG_INFO, "Curl request returned bad response on call \"GetMachine\" (HTTP response=" +
                                               std::to_string(c.status) + ")"),
                  c.result < 0 ? 1 : 0);
    }
}

// A refused or malformed CreateMachine reply never becomes the machine's certificate, and the files of the earlier
// registration stay as they were.
TEST_F(MachineRegistration, RefusedOrWrongCreateRepliesKeepTheEarlierRegistration)
{
    ASSERT_NO_FATAL_FAILURE(Register());
    const json bogusPem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    struct Case {
        const char* name;
        json faults;
        long status;
        const char* log; // the transfer helper's line, or nullptr
    };
    const Case cases[] = {
        {"500 with an error body", {{"create", {{"status", 500}, {"json", {{"certificate", "x"}}}}}}, 500,
         "Curl request returned bad response on call \"CreateMachine\" (HTTP response=500)"},
        {"401", {{"create", {{"status", 401}}}}, 401,
         "Curl request returned bad response on call \"CreateMachine\" (HTTP response=401)"},
        {"no certificate member", {{"create", {{"status", 200}, {"json", {{"error", "none"}}}}}}, 200, nullptr},
        {"certificate of the wrong type", {{"create", {{"status", 200}, {"json", {{"certificate", 42}}}}}}, 200,
         nullptr},
        {"empty certificate", {{"create", {{"status", 200}, {"json", {{"certificate", ""}}}}}}, 200, nullptr},
        {"body no object", {{"create", {{"status", 200}, {"json", json::array({"certificate"})}}}}, 200, nullptr},
        {"an HTML page", {{"create", {{"status", 200}, {"body", "<html/>"}, {"content_type", "text/html"}}}}, 200,
         nullptr},
        {"no certificate in the PEM", {{"create", {{"status", 200}, {"json", {{"certificate", bogusPem}}}}}}, 200,
         nullptr},
        {"certificate for another key", {{"wrong_key", true}}, 200, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(services_->Control("DELETE", "/broker/machine/faults").status, 200);
        Fault(c.faults);
        log_.Clear();
        Client client = NewClient();
        ASSERT_TRUE(client);
        long status = 0;
        EXPECT_EQ(KytVazHttpClient_RegisterMachine(client.get(), kToken, &status), -1);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(KytVazHttpClient_GetCert(client.get()), nullptr);
        EXPECT_EQ(log_.Count(KYT_LOG_WARN, "KytVazHttpClient_RequestCreateMachine failure: -1"), 1);
        if (c.log) {
            EXPECT_EQ(log_.Count(KYT_LOG_INFO, c.log), 1);
        }
        EXPECT_EQ(FolderEntries(folder_).size(), 4u); // nothing of the attempt is left
        ASSERT_EQ(services_->Control("DELETE", "/broker/machine/faults").status, 200);
        // The stored registration still loads and is still the one the broker knows.
        if (!c.faults.contains("wrong_key")) {
            long asked = 0;
            EXPECT_EQ(LoadAndAsk(&asked), 1);
        }
    }
}

// The CA chain of the PKI service: a failed fetch stops registration; a changed chain refuses the stored
// certificate.
TEST_F(MachineRegistration, CaChainFaults)
{
    struct Case {
        const char* name;
        json chain;
    };
    const Case cases[] = {
        {"500", {{"status", 500}, {"body", "-----BEGIN CERTIFICATE-----"}}},
        {"404", {{"status", 404}}},
        {"empty", {{"status", 200}, {"body", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fault({{"chain", c.chain}});
        log_.Clear();
        Client client = NewClient();
        ASSERT_TRUE(client);
        long status = 0;
        EXPECT_EQ(KytVazHttpClient_RegisterMachine(client.get(), kToken, &status), -1);
        EXPECT_EQ(log_.Count(KYT_LOG_WARN, "KytVazHttpClient_GetCaChain failure: -1"), 1);
        EXPECT_EQ(KytVazHttpClient_LoadCertificate(client.get(), false), -1);
        EXPECT_EQ(MachineState()["requests"]["create"], 0);
    }

    ASSERT_EQ(services_->Control("DELETE", "/broker/machine/faults").status, 200);
    ASSERT_NO_FATAL_FAILURE(Register());
    // A different chain: stored as the new one, and the certificate issued under the old one is not loaded.
    Fault({{"chain", {{"status", 200}, {"body", services_->caPem() + services_->caPem()}}}});
    log_.Clear();
    Client client = NewClient();
    ASSERT_TRUE(client);
    EXPECT_EQ(KytVazHttpClient_LoadCertificate(client.get(), false), -1);
    EXPECT_EQ(log_.Count(KYT_LOG_DEBUG, "Certificate can't be loaded."), 1);
    EXPECT_EQ(KytVazHttpClient_GetCert(client.get()), nullptr);
}

TEST_F(MachineRegistration, DeleteMachineFaultsKeepTheFiles)
{
    ASSERT_NO_FATAL_FAILURE(Register());
    for (int code : {500, 404, 401}) {
        SCOPED_TRACE(code);
        Fault({{"delete", {{"status", code}}}});
        Client client = NewClient();
        ASSERT_TRUE(client);
        long status = 0;
        EXPECT_EQ(KytVazHttpClient_UnregisterMachine(client.get(), kToken, &status), -1);
        EXPECT_EQ(status, code);
        EXPECT_EQ(FolderEntries(folder_).size(), 4u);
    }
}

TEST_F(MachineRegistration, MissingTokensSendNothing)
{
    Client client = NewClient();
    ASSERT_TRUE(client);
    long status = -1;
    for (const char* token : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_EQ(KytVazHttpClient_RequestCreateMachine(client.get(), uniqueId_.c_str(), token, &status), -1);
        EXPECT_EQ(KytVazHttpClient_UnregisterMachine(client.get(), token, &status), -1);
        EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(KytVazHttpClient_RequestCreateMachine(client.get(), nullptr, kToken, &status), -1);
    json state = MachineState();
    EXPECT_EQ(state["requests"]["create"], 0);
    EXPECT_EQ(state["requests"]["delete"], 0);
    // A token the broker does not take: refused with 401, nothing stored.
    ASSERT_EQ(services_->Control("POST", "/broker/machine/token", R"({"token": "the-right-one"})").status, 200);
    EXPECT_EQ(KytVazHttpClient_RegisterMachine(client.get(), kToken, &status), -1);
    EXPECT_EQ(status, 401);
    EXPECT_FALSE(Exists(File(".crt")));
}

TEST_F(MachineRegistration, InitFailures)
{
    Client client(KytVazHttpClient_New());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(KytVazHttpClient_Init(client.get(), "ftp://localhost/", nullptr), -1);
    EXPECT_EQ(KytVazHttpClient_Init(client.get(), ("https://localhost/" + std::string(200, 'a')).c_str(), nullptr),
              -1);
    // The broker's configuration lacks a required member.
    ASSERT_EQ(services_->Control("POST", "/broker/configuration", R"({"grell_uri": null})").status, 200);
    EXPECT_EQ(KytVazHttpClient_Init(client.get(), brokerUrl_.c_str(), nullptr), -1);
    EXPECT_EQ(KytVazHttpClient_IsMachineRegistered(nullptr, nullptr), -1);
}

// A broker that accepts the connection and never answers: the call fails within libcurl's time-outs.
TEST_F(MachineRegistration, SilentBroker)
{
    ASSERT_NO_FATAL_FAILURE(Register());
    Client client = NewClient();
    ASSERT_TRUE(client);
    ASSERT_EQ(KytVazHttpClient_LoadCertificate(client.get(), false), 1);
    ASSERT_EQ(services_->Control("POST", "/broker/faults", R"({"silent": true})").status, 200);
    log_.Clear();
    long status = -1;
    EXPECT_EQ(KytVazHttpClient_IsMachineRegistered(client.get(), &status), -1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(log_.Count(KYT_LOG_WARN, "curl_easy_perform failure on call \"GetMachine\""), 1);
}

} // namespace
