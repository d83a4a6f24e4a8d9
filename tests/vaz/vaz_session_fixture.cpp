/*
 * Builds the surroundings of a brokered-session test: one set of loopback services per suite, and
 * per test up to two real broker clients connected to it. SetUp saves and clears the environment,
 * points the folders at a temporary one and wipes what an earlier test left in the services.
 * StartPeers passes the protocol version through the environment, makes the sharer with its
 * sharing server, waits for it and then makes the viewer. TearDown stops clients and server before
 * it restores the environment and removes the folder.
 */
#include "vaz_session_fixture.h"

#include "broker_fixture.h"
#include "core/settings.h"
#include "core/vaz/vaz.h"
#include "core/vaz/vaz_http_client.h"
#include "core/vaz/vaz_internal.h"
#include "core/vaz/vaz_rpc_requests.h"
#include "core/vaz/vaz_session.h"
#include "core/vaz/vyn/vyn_association.h"
#include "core/vaz/vaz_thread.h"
#include "rtc/cert.h"
#include "rtc/startup.h"
#include "rtc/tls.h"
#include "rtc/transport.h"
#include "session/server.h"
#include "support/wait_until.h"
#include "utils/env.h"
#include "utils/guid.h"

#include <cstdlib>

namespace kyt_vaz_test {

namespace {

// Each name here is cleared before a test and restored after it, so the tests do not depend on the
// caller's environment. A variable the fixture sets must be listed, or its value would reach the
// next test.
const char* const kVariables[] = {"DREX_DATA_PATH",  "DREX_SYSTEM_PATH",  "DREX_DOWNLOAD_PATH",  VAZ_VERSION,
                                  VAZ_RECONNECTION_DELAY, "VYN_GATHER_HOSTS", "VYN_TRANSPORT_POLICY",
                                  "VYN_CANDIDATE_TRANSPORTS"};

std::string NewGuidText()
{
    KytGuid guid{};
    KytGuid_Generate(&guid);
    // A GUID's text takes 36 characters, or 38 with braces, so 40 leaves room for the terminator.
    char text[40] = {};
    KytGuid_BinToStr(&guid, text, 0);
    return text;
}

struct Check {
    KytCert* ca;
    std::string name;
};

int CheckSharer(void* user, KytCert* peer, const char*, const char*, uint32_t*, void*)
{
    const auto* check = static_cast<const Check*>(user);
    // A missing certificate is refused like a failed check. KytCert_Verify gives 0 for success,
    // which is turned into 1 to accept and -1 to refuse.
    return peer && KytCert_Verify(peer, check->ca, nullptr, check->name.c_str()) == 0 ? 1 : -1;
}

} // namespace

std::unique_ptr<kyt_test::FakeServices> SessionStackTest::services_;
std::unique_ptr<TrustedCa> SessionStackTest::trust_;

void SessionDeleter::operator()(KytVazSession* session) const
{
    KytVazSession_Release(session);
    KytVazSession_Free(session);
}

void TransportDeleter::operator()(KytTransport* transport) const
{
    KytTransport_Free(transport);
}

void SessionStackTest::SetUpTestSuite()
{
    ClearProxyEnvironment();
    KytSocket_Startup();
    services_ = std::make_unique<kyt_test::FakeServices>("router,broker,relay");
    // When the services failed to start, trust_ stays null and the first assertion of SetUp fails
    // each test with their log.
    if (services_->ok())
        trust_ = std::make_unique<TrustedCa>(services_->caPem());
}

void SessionStackTest::TearDownTestSuite()
{
    trust_.reset();
    services_.reset();
}

void SessionStackTest::SetUp()
{
    ASSERT_TRUE(services_ && services_->ok()) << (services_ ? services_->Log() : "");
    ASSERT_TRUE(trust_ && trust_->ok());
    for (const char* name : kVariables) {
        char* value = KytEnv_GetString(name);
        // The flag keeps an unset variable apart from an empty one: TearDown restores the first
        // with null and the second with an empty text. The value is copied here because the string
        // is freed on the next line.
        saved_.push_back({name, value ? value : "", value != nullptr});
        std::free(value);
        KytEnv_Set(name, nullptr);
    }
    root_ = std::make_unique<kyt_test::TempDir>("kyt_vazsession");
    ASSERT_TRUE(root_->ok());
    KytEnv_Set("DREX_DATA_PATH", root_->Path("data").c_str());
    KytEnv_Set("DREX_SYSTEM_PATH", root_->Path("system").c_str());
    KytEnv_Set("DREX_DOWNLOAD_PATH", root_->Path("downloads").c_str());
    KytEnv_Set(VAZ_RECONNECTION_DELAY, "200");
    // Certificates valid for 90 days: not renewed at every connection.
    services_->Control("POST", "/broker/v3", R"({"cert_not_after": 7776000})");
    // The services outlive the test, so faults, scripted answers and recorded sessions of the test
    // before would still be there.
    for (const char* path : {"/broker/faults", "/broker/responses", "/broker/requests", "/broker/sessions",
                             "/broker/v2/faults", "/router/faults", "/router/broker/responses", "/relay/faults"})
        services_->Control("DELETE", path);
}

void SessionStackTest::TearDown()
{
    // Running clients depend on the folders and variables set above, so they are stopped before
    // either changes. gtest calls TearDown after a failed SetUp too, so StopPeers has to cope with
    // peers that were never made.
    StopPeers();
    for (const auto& v : saved_)
        KytEnv_Set(v.name.c_str(), v.present ? v.value.c_str() : nullptr);
    saved_.clear();
    root_.reset();
}

void SessionStackTest::StopPeers()
{
    // The server first: the sharers it holds close their transports, whose sessions end at the broker while both
    // clients are still connected.
    if (server_) {
        KytServer_Stop(server_);
        // Both clients let go of the server before it is freed, because a serving viewer holds the
        // same pointer as the sharer.
        for (KytVaz* client : {sharer_, viewer_})
            if (client)
                KytVaz_SetServer(client, nullptr);
        KytServer_Free(server_);
        server_ = nullptr;
    }
    for (KytVaz** client : {&viewer_, &sharer_}) {
        if (*client) {
            // Gives back the reference taken in MakePeer. The pointer is cleared so that a second
            // call from TearDown, after a test called StopPeers itself, skips this client.
            KytVaz_Release(*client);
            *client = nullptr;
        }
    }
    KytSettings_Free(settings_);
    settings_ = nullptr;
}

// Makes one client and starts it last, so that ids, folders, server and URL are set before its
// broker thread runs. The sharer must be made first: a serving viewer borrows server_, and a
// non-null sharer_ tells this method that a second client is being added.
KytVaz* SessionStackTest::MakePeer(const std::string& name, bool withServer, bool serves)
{
    KytVaz* client = KytVaz_New(true);
    EXPECT_NE(client, nullptr);
    if (!client)
        return nullptr;
    KytVaz_AddRef(client);
    // Two peers in one process. The sharer keeps the application's ids and folders (the machine registration's
    // files are its client peer's, named after the application's unique id); the viewer gets ids and broker folders
    // of its own (alone, it is the machine and keeps them).
    if (!withServer && sharer_) {
        const std::string clientId = NewGuidText();
        client->clientUniqueId.Set(clientId.c_str());
        client->serverUniqueId.Set(NewGuidText().c_str());
        client->vazPath.Set(root_->Path(name + "/vaz/drex-test").c_str());
        client->serverVazPath.Set(root_->Path(name + "/server/vaz/drex-test").c_str());
    }
    if (withServer) {
        sharerPeerId_ = KytVaz_GetServerUniqueId(client) ? KytVaz_GetServerUniqueId(client) : "";
        settings_ = KytSettings_New(0, nullptr);
        KytSettings_SetSourceHostname(settings_, "127.0.0.1");
        KytSettings_SetSourcePort(settings_, 0);
        server_ = KytServer_New(settings_);
        EXPECT_NE(server_, nullptr);
        KytServer_SetUnattendedMode(server_, true); // no system host: the hand-over is what counts here
        EXPECT_EQ(KytServer_Start(server_), 1);
        // What the application installs at start-up: the sharing server's side of a brokered session.
        static const KytVazSharerFunctions kSharerFunctions{&KytServer_GatherHosts, &KytServer_GetSettings,
                                                            &KytServer_StartBrokeredSharer};
        // The table is static because its address is handed over and has to stay valid after this
        // method returns.
        KytVaz_SetSharerFunctions(&kSharerFunctions);
        KytServer_SetRelayHook(VynAssociation_RelayHook, nullptr); // host candidates reach their association
        KytVaz_SetServer(client, server_);
    } else {
        viewerPeerId_ = KytVaz_GetClientUniqueId(client);
        if (serves)
            KytVaz_SetServer(client, server_); // borrowed: only its presence counts on the viewer
    }
    KytVaz_SetUrl(client, ("https://localhost:" + std::to_string(services_->port("broker", "https"))).c_str());
    KytVaz_SetEnabled(client, true);
    EXPECT_EQ(KytVaz_Start(client), 1);
    return client;
}

void SessionStackTest::RegisterMachine(uint32_t version) const
{
    if (version != 2)
        return;
    // A version-2 client identifies with the key of an earlier machine registration.
    KytVazHttpClient* machine = KytVazHttpClient_New();
    ASSERT_NE(machine, nullptr);
    const std::string url = "https://localhost:" + std::to_string(services_->port("broker", "https"));
    ASSERT_EQ(KytVazHttpClient_Init(machine, url.c_str(), nullptr), 1);
    long status = 0;
    EXPECT_EQ(KytVazHttpClient_RegisterMachine(machine, "machine-token", &status), 1) << status;
    KytVazHttpClient_Free(machine);
}

bool SessionStackTest::StartPeers(uint32_t version, bool viewerServes)
{
    KytEnv_Set(VAZ_VERSION, std::to_string(version).c_str());
    RegisterMachine(version);
    // One after the other: both peers live on one machine and share its registration files, which the first
    // connection makes.
    sharer_ = MakePeer("sharer", true);
    if (!sharer_)
        return false;
    // A failed wait is recorded but does not return here; the states read at the end decide the
    // result.
    EXPECT_EQ(KytVaz_Wait(sharer_, 30000, nullptr), 1) << services_->Log();
    viewer_ = MakePeer("viewer", false, viewerServes);
    if (!viewer_)
        return false;
    EXPECT_EQ(KytVaz_Wait(viewer_, 30000, nullptr), 1) << services_->Log();
    EXPECT_EQ(KytVaz_GetVersion(viewer_), version);
    return KytVaz_GetState(sharer_) == KYT_VAZ_STATE_CONNECTED && KytVaz_GetState(viewer_) == KYT_VAZ_STATE_CONNECTED;
}

bool SessionStackTest::StartViewer(uint32_t version)
{
    KytEnv_Set(VAZ_VERSION, std::to_string(version).c_str());
    RegisterMachine(version);
    viewer_ = MakePeer("viewer", false);
    if (!viewer_)
        return false;
    EXPECT_EQ(KytVaz_Wait(viewer_, 30000, nullptr), 1) << services_->Log();
    return KytVaz_GetState(viewer_) == KYT_VAZ_STATE_CONNECTED;
}

std::string SessionStackTest::SharerId() const
{
    return KytVaz_GetId(sharer_);
}

nlohmann::json SessionStackTest::Control(const std::string& method, const std::string& path,
                                         const nlohmann::json& body) const
{
    // A null body is sent as an empty text, since dump would turn it into the word null.
    kyt_test::FakeServices::Reply reply = services_->Control(method, path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(reply.status, 200) << method << " " << path << ": " << reply.body;
    return reply.Json();
}

nlohmann::json SessionStackTest::LastSession() const
{
    const nlohmann::json state = Sessions();
    // back() must not be called on an empty array, so a broker without sessions gives an empty
    // object.
    if (!state.contains("sessions") || state["sessions"].empty())
        return nlohmann::json::object();
    return state["sessions"].back();
}

int SessionStackTest::ViewerTls(KytTransport* transport, const std::string& name) const
{
    KytCert* ca = KytCert_LoadPemData(services_->caPem().c_str());
    Check check{ca, name};
    KytTransport_RegisterCallback(transport, KYT_TLS_CALLBACK_VERIFY, static_cast<KytTlsVerifyFn>(CheckSharer),
                                  &check);
    kyt_event own = kyt_event_create(true, false);
    const int result = KytTransport_TlsConnect(transport, 10000, own);
    kyt_event_close(own);
    // The callback was given the address of the local Check, which in turn points to ca. It is
    // unregistered before both are gone, because the transport lives on with the caller.
    KytTransport_RegisterCallback(transport, KYT_TLS_CALLBACK_VERIFY, nullptr, nullptr);
    KytCert_Free(ca);
    return result;
}

int SessionStackTest::SharerClients() const
{
    return server_ ? KytServer_GetClientCount(server_) : 0;
}

bool SessionStackTest::RelaySaw(const std::string& text) const
{
    // A reply without the key yields null, which does not equal true, so the result is then false.
    return Control("POST", "/relay/search", nlohmann::json{{"text", text}})["found"] == true;
}

} // namespace kyt_vaz_test
