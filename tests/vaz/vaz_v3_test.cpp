#include "core/vaz/vaz_v3.h"

#include "core/vaz/vaz_status.h"
#include "support/facade_capture.h"
#include "utils/log.h"
#include "v3_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using kyt_vaz_test::CommandOutput;
using kyt_vaz_test::kClientPeerId;
using kyt_vaz_test::kHostPeerId;
using kyt_vaz_test::Logged;
using kyt_vaz_test::NowhereInLog;
using kyt_vaz_test::V3Test;
using nlohmann::json;

constexpr uint32_t kTimeout = 10000;
constexpr const char* kNewPeer = "5e9a1c3b-7d2f-4a68-b0c4-e1f3a5b7c9d2";

std::string Quoted(const std::string& text)
{
    return "'" + text + "'";
}

// The public key of a PEM file (certificate or key) as openssl prints it.
std::string PublicKeyOf(const std::string& path, bool certificate)
{
    return CommandOutput(certificate ? "openssl x509 -noout -pubkey -in " + Quoted(path) + " 2>/dev/null"
                                     : "openssl pkey -pubout -in " + Quoted(path) + " 2>/dev/null");
}

class EntryPointTest : public V3Test {
protected:
    // Writes the buffer's PEM to a file and checks it with openssl against the broker's CA: its subject, its key.
    void ExpectIssued(const char* buffer, const char* peer, const std::string& key_path)
    {
        const std::string path = root_.Path("issued.pem");
        ASSERT_TRUE(kyt_test::WriteFileText(path, buffer));
        const std::string ca = root_.Path("ca.pem");
        ASSERT_TRUE(kyt_test::WriteFileText(ca, services_.caPem()));
        EXPECT_EQ(CommandOutput("openssl verify -CAfile " + Quoted(ca) + " " + Quoted(path) + " 2>&1"),
                  path + ": OK\n");
        EXPECT_EQ(CommandOutput("openssl x509 -noout -subject -nameopt RFC2253 -in " + Quoted(path)),
                  std::string("subject=CN=") + peer + "\n");
        const std::string key = PublicKeyOf(key_path, false);
        EXPECT_FALSE(key.empty());
        EXPECT_EQ(PublicKeyOf(path, true), key) << "the certificate is for the peer's own key";
    }
};

TEST_F(EntryPointTest, ArgumentsAreRefusedBeforeAnyRequest)
{
    const std::string key = Key("client");
    const std::string cert = Cert("client");
    char buffer[4096];
    const char* bad = "\xc3\x28";
    struct Case {
        const char* what;
        uint32_t (*call)(KytVaz*, const char*, const char*, const char*, char*);
        KytVaz* client;
        const char* a;
        const char* b;
        const char* c;
    };
    auto request = [](KytVaz* v, const char* id, const char* k, const char*, char* out) {
        return KytVaz_RequestPeerIdV3(v, id, k, out, 4096, kTimeout);
    };
    auto renew = [](KytVaz* v, const char* id, const char* k, const char* c, char* out) {
        return KytVaz_RenewPeerIdV3(v, id, k, c, out, 4096, kTimeout);
    };
    auto client = [](KytVaz* v, const char*, const char* k, const char* c, char*) {
        return KytVaz_RegisterClientV3(v, k, c, kTimeout);
    };
    auto host = [](KytVaz* v, const char*, const char* k, const char* c, char*) {
        return KytVaz_RegisterHostV3(v, k, c, kTimeout);
    };
    const Case cases[] = {
        {"request: no client", request, nullptr, kNewPeer, key.c_str(), nullptr},
        {"request: no peer id", request, client_, nullptr, key.c_str(), nullptr},
        {"request: peer id not UTF-8", request, client_, bad, key.c_str(), nullptr},
        {"request: no key path", request, client_, kNewPeer, nullptr, nullptr},
        {"request: key path not UTF-8", request, client_, kNewPeer, bad, nullptr},
        {"renew: no peer id", renew, client_, nullptr, key.c_str(), cert.c_str()},
        {"renew: no certificate path", renew, client_, kClientPeerId, key.c_str(), nullptr},
        {"renew: certificate path not UTF-8", renew, client_, kClientPeerId, key.c_str(), bad},
        {"renew: no key path", renew, client_, kClientPeerId, nullptr, cert.c_str()},
        {"client: no key path", client, client_, nullptr, nullptr, cert.c_str()},
        {"client: certificate path not UTF-8", client, client_, nullptr, key.c_str(), bad},
        {"client: no client", client, nullptr, nullptr, key.c_str(), cert.c_str()},
        {"host: no certificate path", host, client_, nullptr, key.c_str(), nullptr},
        {"host: key path not UTF-8", host, client_, nullptr, bad, cert.c_str()},
    };
    for (const Case& c : cases) {
        kyt_test::LogCapture log;
        EXPECT_EQ(c.call(c.client, c.a, c.b, c.c, buffer), KYT_VAZ_STATUS_INTERNAL) << c.what;
        EXPECT_TRUE(Logged(log, KYT_LOG_ERROR, "vaz error: Internal")) << c.what;
    }
    {
        kyt_test::LogCapture log;
        EXPECT_EQ(KytVaz_CapabilitiesV3(nullptr, kTimeout), KYT_VAZ_STATUS_INTERNAL);
        EXPECT_TRUE(Logged(log, KYT_LOG_ERROR, "vaz error: Internal"));
    }
    // The register entry points need the peer's unique id.
    client_->serverUniqueId.Clear();
    EXPECT_EQ(KytVaz_RegisterHostV3(client_, key.c_str(), cert.c_str(), kTimeout), KYT_VAZ_STATUS_INTERNAL);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(EntryPointTest, KeyFileFailuresComeBeforeTheBroker)
{
    const std::string missing = root_.Path("missing.key");
    const std::string garbage = root_.Path("garbage.key");
    ASSERT_TRUE(kyt_test::WriteFileText(garbage, "no pem in here"));
    struct Case {
        std::string path;
        const char* logged;
        bool through_facade; // the key reader's errors go to the utility module's facade target
    } cases[] = {
        {missing, "IO error: No such file or directory", false},
        {garbage, "PEM error: ", false},
        {Cert("client"), "kyt::utils: key error: ", true}, // a certificate block is no key
    };
    for (const Case& c : cases) {
        kyt_test::LogCapture log;
        kyt_test::FacadeCapture facade;
        char buffer[4096] = {};
        EXPECT_EQ(KytVaz_RequestPeerIdV3(client_, kNewPeer, c.path.c_str(), buffer, sizeof(buffer), kTimeout), 1u);
        if (c.through_facade) {
            const auto lines = facade.Lines();
            ASSERT_EQ(lines.size(), 1u) << c.logged;
            EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << lines[0];
        } else {
            EXPECT_TRUE(Logged(log, KYT_LOG_ERROR, c.logged)) << c.logged;
        }
    }
    EXPECT_TRUE(Requests().empty());
}

TEST_F(EntryPointTest, RequestPeerIdWritesTheIssuedCertificate)
{
    kyt_test::LogCapture log;
    char buffer[4096];
    std::memset(buffer, 'x', sizeof(buffer));
    ASSERT_EQ(KytVaz_RequestPeerIdV3(client_, kNewPeer, Key("client").c_str(), buffer, sizeof(buffer), kTimeout),
              KYT_VAZ_STATUS_SUCCESS);
    ASSERT_NE(std::memchr(buffer, '\0', sizeof(buffer)), nullptr);
    EXPECT_EQ(std::string(buffer).rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    ExpectIssued(buffer, kNewPeer, Key("client"));
    EXPECT_EQ(V3State()["certificates"].at(0)["peer_id"], kNewPeer);

    EXPECT_TRUE(Logged(log, KYT_LOG_INFO, "Entered KytVaz_RequestPeerIdV3"));
    for (const char* call : {"Vaz::request_peer_id_v3", "Vaz::request_cert_to_grell_v3"}) {
        EXPECT_TRUE(Logged(log, KYT_LOG_DEBUG, std::string("Entered ") + call)) << call;
        EXPECT_TRUE(Logged(log, KYT_LOG_DEBUG, std::string("Exited ") + call + " successfully")) << call;
    }
    // Neither the provider token nor the key reaches the log.
    const auto sign = RequestsTo("/sign");
    ASSERT_EQ(sign.size(), 1u);
    const std::string bearer = kyt_vaz_test::RecordedHeader(sign[0], "authorization").at(0);
    ASSERT_EQ(bearer.rfind("Bearer ", 0), 0u);
    EXPECT_TRUE(NowhereInLog(log, bearer.substr(7)));
    const std::string key_text = CommandOutput("sed -n 2p " + Quoted(Key("client")));
    ASSERT_GT(key_text.size(), 20u);
    EXPECT_TRUE(NowhereInLog(log, key_text.substr(0, 20)));

    // The same id again is in use at the broker.
    kyt_test::LogCapture again;
    EXPECT_EQ(KytVaz_RequestPeerIdV3(client_, kNewPeer, Key("client").c_str(), buffer, sizeof(buffer), kTimeout),
              KYT_VAZ_STATUS_PEER_ID_CONFLICT);
    EXPECT_TRUE(Logged(again, KYT_LOG_ERROR, "vaz error: PeerIdConflict"));
}

TEST_F(EntryPointTest, BufferTooSmallIsLeftUntouched)
{
    kyt_test::LogCapture log;
    char buffer[100];
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(KytVaz_RequestPeerIdV3(client_, kNewPeer, Key("client").c_str(), buffer, sizeof(buffer), kTimeout),
              KYT_VAZ_STATUS_INTERNAL);
    EXPECT_TRUE(Logged(log, KYT_LOG_ERROR, "C-provided array isn't big enough to store certificate"));
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(sizeof(buffer), 'x'));
    EXPECT_EQ(RequestsTo("/sign").size(), 1u) << "both broker calls were made";
}

TEST_F(EntryPointTest, RenewKeepsTheKeyPair)
{
    char buffer[4096] = {};
    ASSERT_EQ(KytVaz_RenewPeerIdV3(client_, kClientPeerId, Key("client").c_str(), Cert("client").c_str(), buffer,
                                   sizeof(buffer), kTimeout),
              KYT_VAZ_STATUS_SUCCESS);
    ExpectIssued(buffer, kClientPeerId, Key("client"));
    const json renew = RequestsTo(std::string("/drex/peer/") + kClientPeerId + "/renew").at(0);
    EXPECT_TRUE(renew["signature"]["valid"]) << renew["signature"];

    // A signer that cannot be made: the certificate file is missing.
    kyt_test::LogCapture log;
    const std::string missing = root_.Path("none.crt");
    EXPECT_EQ(KytVaz_RenewPeerIdV3(client_, kClientPeerId, Key("client").c_str(), missing.c_str(), buffer,
                                   sizeof(buffer), kTimeout),
              KYT_VAZ_STATUS_INTERNAL);
    EXPECT_TRUE(Logged(log, KYT_LOG_ERROR, "couldn't read " + missing + " cert file: "));
}

TEST_F(EntryPointTest, PkiFailuresAreLoggedTwice)
{
    V3({{"refuse_csr", true}});
    kyt_test::LogCapture log;
    char buffer[4096] = {};
    EXPECT_EQ(KytVaz_RequestPeerIdV3(client_, kNewPeer, Key("client").c_str(), buffer, sizeof(buffer), kTimeout),
              KYT_VAZ_STATUS_BAD_REQUEST);
    EXPECT_TRUE(Logged(log, KYT_LOG_ERROR, "Error on Vaz::request_cert_to_grell_v3: vaz error: BadRequest"));
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "vaz error: BadRequest"), 2);
    EXPECT_EQ(buffer[0], '\0');
}

TEST_F(EntryPointTest, StatusesOfCapabilitiesAndRegistrations)
{
    GiveServer();
    Faults({{"status", 401}});
    {
        kyt_test::LogCapture log;
        EXPECT_EQ(KytVaz_CapabilitiesV3(client_, kTimeout), KYT_VAZ_STATUS_UNAUTHORIZED);
        EXPECT_TRUE(Logged(log, KYT_LOG_INFO, "Entered KytVaz_CapabilitiesV3"));
        EXPECT_TRUE(Logged(log, KYT_LOG_ERROR, "Error on Vaz::capabilities_v3: vaz error: Unauthorized"));
    }
    {
        kyt_test::LogCapture log;
        EXPECT_EQ(KytVaz_RegisterClientV3(client_, Key("client").c_str(), Cert("client").c_str(), kTimeout), 1u);
        EXPECT_TRUE(Logged(log, KYT_LOG_INFO, "Entered KytVaz_RegisterClientV3"));
        EXPECT_TRUE(Logged(log, KYT_LOG_ERROR, "Error on Vaz::register_client_v3: vaz error: Unauthorized"));
    }
    {
        kyt_test::LogCapture log;
        EXPECT_EQ(KytVaz_RegisterHostV3(client_, Key("host").c_str(), Cert("host").c_str(), kTimeout), 1u);
        EXPECT_TRUE(Logged(log, KYT_LOG_ERROR, "Error on Vaz::register_host_v3: vaz error: Unauthorized"));
    }
    Reset();
    Faults({{"clock_offset", 600}});
    V3({{"vaz_id", "broker-id-9"}});
    kyt_test::LogCapture log;
    EXPECT_EQ(KytVaz_CapabilitiesV3(client_, kTimeout), KYT_VAZ_STATUS_SUCCESS);
    EXPECT_EQ(KytVaz_RegisterClientV3(client_, Key("client").c_str(), Cert("client").c_str(), kTimeout), 0u);
    EXPECT_EQ(KytVaz_RegisterHostV3(client_, Key("host").c_str(), Cert("host").c_str(), kTimeout), 0u);
    EXPECT_TRUE(Logged(log, KYT_LOG_INFO, "Entered KytVaz_RegisterHostV3"));
    EXPECT_STREQ(KytVaz_GetId(client_), "broker-id-9");
    const json state = V3State();
    ASSERT_EQ(state["registrations"].size(), 2u);
    EXPECT_EQ(state["registrations"][0]["peer_id"], kClientPeerId);
    EXPECT_EQ(state["registrations"][1]["peer_id"], kHostPeerId);
    const std::string pop = state["pop_tokens"][kHostPeerId].get<std::string>();
    EXPECT_TRUE(NowhereInLog(log, pop)) << "the proof-of-possession token stays out of the log";
}

} // namespace
