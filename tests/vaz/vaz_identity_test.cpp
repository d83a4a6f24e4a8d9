// The broker identity: peer certificates judged against the PKI's current chain (a stale chain file or a certificate
// of another id never costs the unique id), PEER_ID_CONFLICT taking a new id a bounded number of times, the state
// file with its legacy settings keys, the version-2 registration request and the import of server certificates.
#include "vaz_stack_fixture.h"

#include "broker_fixture.h"

#include "utils/app.h"
#include "core/settings.h"
#include "core/vaz/vaz.h"
#include "core/vaz/vaz_http_client.h"
#include "core/vaz/vaz_identity.h"
#include "core/vaz/vaz_internal.h"
#include "core/vaz/vaz_thread.h"
#include "support/wait_until.h"
#include "utils/env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kyt_vaz_test {
namespace {

using States = std::vector<uint32_t>;
namespace fs = std::filesystem;

constexpr uint32_t kConnecting = KYT_VAZ_STATE_CONNECTING;
constexpr uint32_t kConnected = KYT_VAZ_STATE_CONNECTED;
constexpr uint32_t kDisconnected = KYT_VAZ_STATE_DISCONNECTED;
constexpr uint32_t kFailure = KYT_VAZ_STATE_FAILURE;

// Base for tests that connect, drop the client and connect again. What carries over between two
// clients is the files under the data path, which a test may change while no client is running.
class VazIdentityTest : public VazStackTest {
protected:
    void SetUp() override
    {
        VazStackTest::SetUp();
        Control("POST", "/broker/v3", R"({"cert_not_after": 7776000})");
    }
    // Returns a copy, which stays usable after Drop, and turns a null id into empty text because a
    // string can't be built from null.
    std::string ClientId() const
    {
        const char* id = KytVaz_GetClientUniqueId(client_);
        return id ? id : "";
    }
    // Uses a client the test has already made and set up, or else makes one. A failed assertion
    // leaves only this helper, not the calling test.
    void Connect()
    {
        // Taken before the start so that the wait looks at new states only. Without it, a second
        // Connect would be satisfied by the states of the first.
        size_t before = log_.size();
        if (!client_)
            client_ = Client();
        ASSERT_EQ(KytVaz_Start(client_), 1);
        ASSERT_TRUE(log_.WaitFor({kConnecting, kConnected}, before)) << Services().Log();
    }
    // Clearing the pointer makes the next Connect build a new client, which has to find its
    // identity in the files.
    void Drop()
    {
        KytVaz_Release(client_);
        client_ = nullptr;
    }
    // The broker's record in order of issue: entry 0 belongs to the first connection, entry 1 to
    // what the second one caused.
    nlohmann::json Issued() const { return Control("GET", "/broker/v3")["issued"]; }
    std::string File(const std::string& id, const std::string& suffix) const { return VazFolder() + "/" + id + suffix; }
    // The application's client unique id, as the next client takes it.
    void SetAppClientId(const std::string& id) const
    {
        std::string text = id;
        // The file holds the id with a closing zero byte, so an id of 36 characters is written as
        // 37 bytes.
        text.push_back('\0');
        ASSERT_TRUE(WriteFile(DataPath() + "/.unique", text));
    }
};

// A chain file that no longer matches the PKI's chain: the certificate is judged against the chain as fetched now,
// so it is valid; the changed chain renews it under the same id.
TEST_F(VazIdentityTest, StaleChainFileRenewsAndKeepsTheId)
{
    Connect();
    const std::string id = ClientId();
    Drop();
    // Replaces the stored chain with another PEM file while no client runs. The certificate and
    // key stay untouched, so only the comparison of chains can differ at the next start.
    ASSERT_TRUE(WriteFile(File(id, "-ca-chain.pem"), ReadFile(Services().folder() + "/server.pem")));

    Connect();
    EXPECT_EQ(ClientId(), id) << "the unique id was replaced over a stale chain file";
    nlohmann::json issued = Issued();
    ASSERT_EQ(issued.size(), 2u) << issued.dump();
    // A renewal, not a new request: the stored certificate was still accepted for this id. The
    // next test shows the other outcome.
    EXPECT_EQ(issued[1]["kind"], "renew");
    EXPECT_EQ(issued[1]["peer_id"], id);
    EXPECT_FALSE(fs::exists(DataPath() + "/.conflict"));
}

// A certificate issued for another id lies under this id's name: a new certificate is requested for this id.
TEST_F(VazIdentityTest, CertificateOfAnotherIdIsReplacedUnderTheSameId)
{
    Connect();
    const std::string first = ClientId();
    Drop();
    const std::string second = "0f0e0d0c-0b0a-4908-8706-050403020100";
    // Certificate, key and chain are copied together, so the key fits the certificate and the
    // chain is current. The id inside the certificate is the one thing that does not match the
    // file name.
    for (const char* suffix : {".crt", ".key", "-ca-chain.pem"})
        fs::copy_file(File(first, suffix), File(second, suffix));
    // Done before the next client exists, because a client takes its id when it is made.
    SetAppClientId(second);

    Connect();
    EXPECT_EQ(ClientId(), second);
    nlohmann::json issued = Issued();
    ASSERT_EQ(issued.size(), 2u) << issued.dump();
    // A plain request: the certificate of the other id is not used as the basis for a renewal.
    EXPECT_EQ(issued[1]["kind"], "request");
    EXPECT_EQ(issued[1]["peer_id"], second);
    // The first id's file serves as the old content, since the copy started out identical to it.
    EXPECT_NE(ReadFile(File(second, ".crt")), ReadFile(File(first, ".crt")));
}

TEST_F(VazIdentityTest, PeerIdConflictTakesANewIdAndAsksAgain)
{
    // Made before the connection so that its id can be read and marked as taken at the broker.
    // Connect then starts this same client.
    client_ = Client();
    const std::string taken = ClientId();
    ASSERT_FALSE(taken.empty());
    Control("POST", "/broker/v3", nlohmann::json({{"taken", {taken}}}).dump());
    Connect();
    const std::string fresh = ClientId();
    EXPECT_NE(fresh, taken);
    nlohmann::json issued = Issued();
    // One entry only, because the refused request issued nothing.
    ASSERT_EQ(issued.size(), 1u) << issued.dump();
    EXPECT_EQ(issued[0]["peer_id"], fresh);
    EXPECT_TRUE(fs::exists(File(fresh, ".crt")));
    // The refused id is asked for once; the repeat goes out under the new id and so under another
    // path.
    EXPECT_EQ(BrokerRequests("/drex/peer/" + taken + "/request").size(), 1u);
}

// A broker that answers every peer-id request with a conflict: the attempt asks a bounded number of times, then
// fails (and is retried by the reconnection rule).
TEST_F(VazIdentityTest, ConflictsAreBoundedAndFailTheAttempt)
{
    // Keeps the next connection attempt far away, so that its requests can't add to the count
    // below. It is set before the client is made.
    KytEnv_Set(VAZ_RECONNECTION_DELAY, "600000");
    // The wildcard matters: a conflict brings a new id and with it a new path, so a rule for one
    // path would catch only the first request.
    Control("POST", "/broker/responses", R"({"method": "POST", "path": "/drex/peer/*", "status": 409,
        "json": {"type": "/drex/problems/resource-already-exists", "title": "Conflict", "status": 409,
                 "detail": "in use"}})");
    client_ = Client();
    ASSERT_EQ(KytVaz_Start(client_), 1);
    ASSERT_TRUE(log_.WaitFor({kConnecting, kFailure, kDisconnected}));
    // The first request plus the retries: a limit of 3 would give 4 requests.
    EXPECT_EQ(BrokerRequests("/drex/peer/*").size(), static_cast<size_t>(1 + KYT_VAZ_PEER_CERT_RETRIES));
}

TEST_F(VazIdentityTest, StateFileIsPrivateAndHoldsTheIdentity)
{
    Connect();
    // This connection stores its state under the server folder, not in the client's own folder,
    // which is where the version-2 tests further down find it.
    const std::string path = DataPath() + "/server/vaz/drex-test/.state";
    // The file holds the token, so neither it nor its folder may be open to other users.
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ModeOf(DataPath() + "/server/vaz/drex-test"), 0700u);
    // Parsing without exceptions gives a discarded value for damaged text, which then fails the
    // comparison instead of ending the test with a throw. Comparing whole objects also rejects
    // extra members.
    nlohmann::json state = nlohmann::json::parse(ReadFile(path), nullptr, false);
    EXPECT_EQ(state, nlohmann::json({{"vazId", KytVaz_GetId(client_)}, {"vazToken", KytVaz_GetToken(client_)}}));
}

// ---- the state file and the legacy settings keys, on a client of its own ----

class VazStateFileTest : public ::testing::Test {
protected:
    // Nothing is started or connected here: the tests call the state, request and import functions
    // directly on a client whose paths and settings point at test data.
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        client_ = KytVaz_New(false);
        ASSERT_NE(client_, nullptr);
        // The version selects the folder of the state file. With 2 it is vazPath, set on the next
        // line.
        KytVaz_SetVersion(client_, 2);
        client_->vazPath.Set(root_.Path("realm").c_str());
        settings_ = KytSettings_New(0, nullptr);
        ASSERT_NE(settings_, nullptr);
        client_->settings = settings_;
    }
    void TearDown() override
    {
        // The client goes first because it still points at the settings, which the test owns and
        // frees itself.
        KytVaz_Release(client_);
        KytSettings_Free(settings_);
    }
    std::string Path() const { return root_.Path("realm") + "/.state"; }
    bool HasSetting(const char* name) const { return KytSettings_HasValue(settings_, name); }

    kyt_test::TempDir root_{"kyt_vazstate"};
    KytVaz* client_ = nullptr;
    KytSettings* settings_ = nullptr;
};

TEST_F(VazStateFileTest, LegacyKeysFillTheGapsAndGoOnceTheFileIsWritten)
{
    // Each value is looked up on its own: the file wins and the settings fill what it lacks. With
    // only "file-id" in the file, the id comes from there and the token is "legacy-token". A
    // damaged file counts as no file.
    struct Case {
        const char* name;
        const char* file; // nullptr: no file
        const char* id;
        const char* token;
    };
    const Case cases[] = {
        {"no file", nullptr, "legacy-id", "legacy-token"},
        {"damaged file", "{not json", "legacy-id", "legacy-token"},
        {"file without the token", R"({"vazId": "file-id"})", "file-id", "legacy-token"},
        {"complete file", R"({"vazId": "file-id", "vazToken": "file-token"})", "file-id", "file-token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case has left a complete file, which would hide the legacy keys in the "no
        // file" case.
        std::filesystem::remove(Path());
        std::filesystem::create_directories(root_.Path("realm"));
        if (c.file) {
            ASSERT_TRUE(WriteFile(Path(), c.file));
        }
        // Set anew for each case, because a save that writes the file removes both keys.
        KytSettings_SetStrValue(settings_, "VazId", "legacy-id");
        KytSettings_SetStrValue(settings_, "VazToken", "legacy-token");
        KytVaz_LoadVazState(client_);
        EXPECT_STREQ(KytVaz_GetId(client_), c.id);
        EXPECT_STREQ(KytVaz_GetToken(client_), c.token);
        KytVaz_SaveVazState(client_);
        EXPECT_EQ(nlohmann::json::parse(ReadFile(Path()), nullptr, false),
                  nlohmann::json({{"vazId", c.id}, {"vazToken", c.token}}));
        EXPECT_EQ(ModeOf(Path()), 0600u);
        // The complete file equals what is saved: it is not written, and the legacy keys stay.
        bool written = std::string(c.name) != "complete file";
        EXPECT_EQ(HasSetting("VazId"), !written);
        EXPECT_EQ(HasSetting("VazToken"), !written);
    }
}

TEST_F(VazStateFileTest, AnEqualFileIsNotRewritten)
{
    std::filesystem::create_directories(root_.Path("realm"));
    // Same values as set below but with other spacing and member order. If the file keeps these
    // exact bytes, the save compared parsed values and wrote nothing.
    const std::string spaced = "{ \"vazToken\" : \"t\",\n  \"vazId\" : \"i\" }\n";
    ASSERT_TRUE(WriteFile(Path(), spaced));
    KytVaz_SetId(client_, "i");
    KytVaz_SetToken(client_, "t");
    KytVaz_SaveVazState(client_);
    EXPECT_EQ(ReadFile(Path()), spaced);
    KytVaz_SetToken(client_, "u");
    KytVaz_SaveVazState(client_);
    // One changed value is enough for a rewrite, and the new text is compact with its members in
    // sorted order.
    EXPECT_EQ(ReadFile(Path()), R"({"vazId":"i","vazToken":"u"})");
}

// Version 2 keeps its state under vazPath and version 3 under serverVazPath. Both paths are set
// throughout, so the version alone decides.
TEST_F(VazStateFileTest, StateFileFollowsTheVersion)
{
    client_->serverVazPath.Set(root_.Path("server").c_str());
    char path[600];
    ASSERT_EQ(KytVaz_GetVazStatePath(client_, path, sizeof(path)), 1);
    EXPECT_EQ(std::string(path), root_.Path("realm") + "/.state");
    KytVaz_SetVersion(client_, 3);
    ASSERT_EQ(KytVaz_GetVazStatePath(client_, path, sizeof(path)), 1);
    EXPECT_EQ(std::string(path), root_.Path("server") + "/.state");
}

// ---- the version-2 registration request ----

int TokenFromCallback(void*, KytVaz*, char* buffer, size_t size)
{
    // Bounded by the caller's buffer and closed with a zero byte. The 1 returned afterwards
    // reports that a token was supplied.
    snprintf(buffer, size, "%s", "access-123");
    return 1;
}

TEST_F(VazStateFileTest, RegistrationRequestLinesFollowTheIdentityAndTheRole)
{
    struct Case {
        const char* name;
        bool identity;
        bool token;
        bool service;
        // Searched for as plain text. An entry may span several lines, which also fixes their
        // order: id, token, then version. The authorization entry ends with the blank line, so
        // that header must be the last.
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"fresh client",
         false,
         false,
         false,
         {"POST /drex/register HTTP/1.1\r\n", "Vaz-Version: 2\r\n", "Kyt-Client-Type: desktop\r\n",
          "Kyt-Server-Type: none\r\n", "Kyt-Client-Unique-Id: 11111111-2222-4333-8444-555555555555\r\n"},
         {"Vaz-Id:", "Vaz-Token:", "Authorization:"}},
        {"known identity, access token",
         true,
         true,
         false,
         {"Vaz-Id: vid\r\nVaz-Token: vtok\r\nVaz-Version: 2\r\n", "Authorization: Bearer access-123\r\n\r\n"},
         {"Date:"}},
        {"service process",
         false,
         false,
         true,
         {"Kyt-Client-Type: none\r\n"},
         {"Kyt-Client-Unique-Id:", "Authorization:"}},
    };
    // Set for all cases, so its absence from the service process request comes from the role and
    // not from a missing id.
    client_->clientUniqueId.Set("11111111-2222-4333-8444-555555555555");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The client is shared by the cases, so null has to clear what an earlier case set.
        KytVaz_SetId(client_, c.identity ? "vid" : nullptr);
        KytVaz_SetToken(client_, c.identity ? "vtok" : nullptr);
        KytVaz_SetServiceProcess(client_, c.service);
        // Registering null takes away the callback of the case before. Otherwise the service
        // process case would still send an authorization line.
        KytVaz_RegisterCallback(client_, KYT_VAZ_CB_ON_GET_ACCESS_TOKEN,
                                c.token ? KytCallbackFunction(static_cast<KytVazOnGetAccessTokenFn>(TokenFromCallback))
                                        : KytCallbackFunction(nullptr),
                                nullptr);
        char* text = nullptr;
        size_t length = 0;
        ASSERT_TRUE(KytVaz_WriteRegisterRequest(client_, &text, &length));
        // Built from the returned length; the buffer belongs to the caller, who frees it with
        // std::free.
        std::string request(text, length);
        std::free(text);
        // The first blank line must be the last four bytes: in a request of 200 bytes it is found
        // at 196.
        EXPECT_EQ(request.size() - 4, request.find("\r\n\r\n")) << "no body: the head ends the request";
        for (const auto& line : c.present)
            EXPECT_NE(request.find(line), std::string::npos) << line << " in\n" << request;
        for (const auto& line : c.absent)
            EXPECT_EQ(request.find(line), std::string::npos) << line << " in\n" << request;
    }
}

// ---- the import of server certificates ----

TEST_F(VazStateFileTest, ImportCopiesTheIdsFilesOnce)
{
    const std::string id = "0a1b2c3d-0000-4000-8000-00000000abcd";
    const std::string folder = root_.Path("import");
    std::filesystem::create_directories(folder + "/vaz/realm-a");
    std::string unique = id;
    unique.push_back('\0');
    // The import finds the id in this file and copies only files that carry it in their name.
    ASSERT_TRUE(WriteFile(folder + "/.unique", unique));
    for (const std::string& name :
         std::vector<std::string>{id + ".crt", id + ".KEY", id + "-ca-chain.pem", id + ".csr", "other.crt"})
        ASSERT_TRUE(WriteFile(folder + "/vaz/realm-a/" + name, name));
    // The import does its work for version 3; under version 2 it returns 0, as checked below.
    KytVaz_SetVersion(client_, 3);

    EXPECT_EQ(KytVazUtil_ImportServerCertificates(client_, folder.c_str()), 1);
    const std::string target = folder + "/server/vaz/realm-a/";
    for (const std::string& name : std::vector<std::string>{id + ".crt", id + ".KEY", id + "-ca-chain.pem"}) {
        // Each source file contains its own name, so a mix-up between files would show here. The
        // ".KEY" entry shows that the suffix is matched in any case and the name kept as it was.
        EXPECT_EQ(ReadFile(target + name), name);
        EXPECT_EQ(ModeOf(target + name), 0600u);
    }
    // Belongs to the right id, but a signing request is not among the kinds that are copied.
    EXPECT_FALSE(std::filesystem::exists(target + id + ".csr"));
    EXPECT_FALSE(std::filesystem::exists(target + "other.crt"));
    EXPECT_EQ(ReadFile(folder + "/server/.unique"), unique);
    EXPECT_EQ(ModeOf(folder + "/server"), 0700u);

    // The server folder now holds ".unique" and "vaz": nothing more to do.
    EXPECT_EQ(KytVazUtil_ImportServerCertificates(client_, folder.c_str()), 0);
    KytVaz_SetVersion(client_, 2);
    EXPECT_EQ(KytVazUtil_ImportServerCertificates(client_, folder.c_str()), 0);
    // Back to the version that imports, so that the -1 below comes from the missing folder and not
    // from the version.
    KytVaz_SetVersion(client_, 3);
    EXPECT_EQ(KytVazUtil_ImportServerCertificates(client_, root_.Path("nothing").c_str()), -1);
}

} // namespace
} // namespace kyt_vaz_test

namespace kyt_vaz_test {
namespace {

// A broker that speaks version 2 only: identification over the RPC link, signed with the machine key of an earlier
// machine registration, verified by the router, and the broker id certificate.
class VazVersion2Test : public VazIdentityTest {
protected:
    void SetUp() override
    {
        VazIdentityTest::SetUp();
        // Set before any client is made in the test, so that Connect's client starts with version
        // 2.
        KytEnv_Set(VAZ_VERSION, "2");
        // The machine registration a version-2 client needs before it can identify.
        KytVazHttpClient* machine = KytVazHttpClient_New();
        ASSERT_NE(machine, nullptr);
        // Init comes before the registration, as in the machine-registration tests.
        ASSERT_EQ(KytVazHttpClient_Init(machine, BrokerUrl().c_str(), nullptr), 1);
        long status = 0;
        ASSERT_EQ(KytVazHttpClient_RegisterMachine(machine, "machine-token", &status), 1) << status;
        // The object is no longer needed: the registration lives on in its files, and the client
        // under test signs with the key stored there.
        KytVazHttpClient_Free(machine);
    }
    nlohmann::json Identity() const { return Control("GET", "/broker/v2/identity"); }
    std::vector<nlohmann::json> RouterRequests(const std::string& kind) const
    {
        nlohmann::json all = Control("GET", "/router/" + kind + "/requests");
        std::vector<nlohmann::json> out;
        for (const auto& r : all["requests"])
            out.push_back(r);
        return out;
    }
    // Gives the first value, or empty text when the header is missing, so a comparison with ""
    // also stands for "not sent".
    static std::string Header(const nlohmann::json& record, const std::string& name)
    {
        std::vector<std::string> values = RecordedHeader(record, name);
        return values.empty() ? std::string() : values[0];
    }
};

TEST_F(VazVersion2Test, IdentifiesSignedKeepsItsIdentityAndGetsItsIdCertificate)
{
    Connect();
    EXPECT_EQ(KytVaz_GetVersion(client_), 2u);
    nlohmann::json identity = Identity();
    ASSERT_EQ(identity["issued"].size(), 1u) << identity.dump();
    const std::string id = KytVaz_GetId(client_);
    EXPECT_EQ(id, "vaz-1");
    // The broker's record maps each issued id to its token, so this checks that the client kept
    // the pair together.
    EXPECT_EQ(identity["issued"][id], KytVaz_GetToken(client_));
    EXPECT_EQ(nlohmann::json::parse(ReadFile(VazFolder() + "/.state"), nullptr, false),
              nlohmann::json({{"vazId", id}, {"vazToken", KytVaz_GetToken(client_)}}));

    std::vector<nlohmann::json> registers;
    // The router records the other requests to the broker too, such as the one for the id
    // certificate, so only registrations are picked out.
    for (const auto& r : RouterRequests("broker"))
        if (r.value("path", "") == "/drex/register")
            registers.push_back(r);
    ASSERT_EQ(registers.size(), 1u);
    EXPECT_EQ(Header(registers[0], "vaz-id"), "") << "a fresh client has no identity to send";
    EXPECT_EQ(Header(registers[0], "authorization").rfind("Signature ", 0), 0u) << "a registered machine signs";
    // The signed registration carries a date, unlike the request with a bearer token tested above.
    EXPECT_FALSE(Header(registers[0], "date").empty());
    EXPECT_EQ(Header(registers[0], "kyt-client-unique-id"), KytVaz_GetClientUniqueId(client_));

    std::vector<nlohmann::json> verifies = RouterRequests("verify");
    ASSERT_EQ(verifies.size(), 1u);
    EXPECT_EQ(Header(verifies[0], "vaz-id"), id);
    // The router must be shown the token the broker issued last.
    EXPECT_EQ(Header(verifies[0], "vaz-pop-token"), identity["pop_tokens"].back());

    // The broker id certificate, requested over the link for the vaz id.
    EXPECT_TRUE(
        kyt_test::WaitUntil([&] { return fs::exists(VazFolder() + "/" + id + ".crt"); }, std::chrono::seconds(5)));
    // Read after the wait for the file, because the certificate may arrive later than the
    // connected state.
    ASSERT_EQ(Identity()["certificates"].size(), 1u);
    EXPECT_EQ(Identity()["certificates"][0], "CN=" + id);

    // The next start sends the identity back and keeps it.
    Drop();
    Connect();
    EXPECT_STREQ(KytVaz_GetId(client_), id.c_str());
    // The router returns its whole history each time, so the list is refilled from the start:
    // entry 0 is the first connection and entry 1 this one.
    registers.clear();
    for (const auto& r : RouterRequests("broker"))
        if (r.value("path", "") == "/drex/register")
            registers.push_back(r);
    ASSERT_EQ(registers.size(), 2u);
    EXPECT_EQ(Header(registers[1], "vaz-id"), id);
    EXPECT_EQ(Header(registers[1], "vaz-token"), Identity()["issued"][id]);
    EXPECT_EQ(Identity()["certificates"].size(), 1u) << "the stored id certificate is reused";
}

TEST_F(VazVersion2Test, RegistrationWithoutAProofTokenFailsBeforeTheStateIsSaved)
{
    // A second attempt would register again and could change the id that is checked below.
    KytEnv_Set(VAZ_RECONNECTION_DELAY, "600000");
    Control("POST", "/broker/v2/identity", R"({"omit": ["Pop-Token"]})");
    client_ = Client();
    ASSERT_EQ(KytVaz_Start(client_), 1);
    ASSERT_TRUE(log_.WaitFor({kConnecting, kFailure, kDisconnected}));
    EXPECT_STREQ(KytVaz_GetId(client_), "vaz-1") << "the id taken over stays in memory";
    // The state is written only after the proof token is in hand, so a failed registration leaves
    // no file for a later client to load.
    EXPECT_FALSE(fs::exists(VazFolder() + "/.state"));
}

} // namespace
} // namespace kyt_vaz_test

namespace kyt_vaz_test {
namespace {

// In the service process no client certificate is made: the server peer certificate, the host registration (which
// gives the vaz id and the proof token) and the router's verification are.
TEST_F(VazIdentityTest, ServiceProcessRegistersTheHostOnly)
{
    client_ = Client();
    // The role must be set before the start, which is why the client is made here and not by
    // Connect.
    KytVaz_SetServiceProcess(client_, true);
    // The sharing server is only held, never used, on this road: any address stands for it.
    static int serverStandIn = 0;
    KytVaz_SetServer(client_, reinterpret_cast<KytServer*>(&serverStandIn));
    const char* serverId = KytVaz_GetServerUniqueId(client_);
    ASSERT_NE(serverId, nullptr) << "the application object gives no server unique id";
    const std::string id = serverId;
    Connect();
    nlohmann::json v3 = Control("GET", "/broker/v3");
    // One certificate in total, and the next line ties it to the server's id: none was issued for
    // the client's id.
    ASSERT_EQ(v3["issued"].size(), 1u) << v3.dump();
    EXPECT_EQ(v3["issued"][0]["peer_id"], id);
    ASSERT_EQ(v3["registrations"].size(), 1u);
    EXPECT_EQ(v3["registrations"][0]["body"]["server_type"], "Unattended");
    // The vaz id is derived from the registered host: server id X becomes "host-X". The state file
    // below must hold the same value.
    EXPECT_STREQ(KytVaz_GetId(client_), ("host-" + id).c_str());
    EXPECT_STREQ(KytVaz_GetPopToken(client_), v3["pop_tokens"][id].get<std::string>().c_str());
    const std::string folder = DataPath() + "/server/vaz/drex-test/";
    EXPECT_EQ(ModeOf(folder + id + ".key"), 0600u);
    EXPECT_EQ(nlohmann::json::parse(ReadFile(folder + ".state"), nullptr, false)["vazId"], "host-" + id);
    nlohmann::json verifies = Control("GET", "/router/verify/requests")["requests"];
    ASSERT_EQ(verifies.size(), 1u);
    // Comparing the whole list requires the header to be sent exactly once.
    EXPECT_EQ(RecordedHeader(verifies[0], "vaz-pop-token"), std::vector<std::string>{KytVaz_GetPopToken(client_)});
    EXPECT_FALSE(fs::exists(VazFolder() + "/" + client_->clientUniqueId.c_str() + ".crt"))
        << "no client certificate in the service process";
}

} // namespace
} // namespace kyt_vaz_test
