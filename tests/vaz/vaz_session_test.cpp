// The brokered session against the loopback stack: a viewer and a sharer, each with its own broker client, meet
// through the broker and the relay; the record's lifecycle, the session list and the idle timer.
#include "vaz_session_fixture.h"

#include "core/vaz/vaz.h"
#include "core/vaz/vaz_internal.h"
#include "core/vaz/vaz_session.h"
#include "core/vaz/vaz_session_internal.h"
#include "core/vaz/vyn/vyn_association.h"
#include "core/settings.h"
#include "rtc/transport.h"
#include "session/broker.h"
#include "session/shared.h"
#include "session/sharee.h"
#include "core/vaz/vaz_http_handler.h"
#include "core/vaz/vaz_thread.h"
#include "support/facade_capture.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "utils/arraylist.h"
#include "utils/env.h"
#include "utils/log.h"
#include "utils/timer.h"

#include <chrono>
#include <string>

using namespace std::chrono_literals;
using kyt_vaz_test::Session;
using kyt_vaz_test::Transport;

namespace {

std::vector<std::string> NoLocalAddresses()
{
    return {};
}

// Keeps the viewer's host candidates on 127.0.0.1 (one machine plays both peers) while alive.
struct HostsReachable {
    HostsReachable() { VynLocalAddresses_SetSourceForTesting(NoLocalAddresses); }
    ~HostsReachable() { VynLocalAddresses_SetSourceForTesting(nullptr); }
};

bool Selected(const kyt_test::FacadeCapture& capture, const std::string& kind)
{
    for (const auto& line : capture.Lines())
        if (line.find("selected ") != std::string::npos && line.find("?ctype=" + kind) != std::string::npos)
            return true;
    return false;
}

class VazSession : public kyt_vaz_test::SessionStackTest {};

} // namespace

// Both protocol versions, over a host candidate and over the relay: the viewer initiates by the sharer's broker id,
// takes a transport, runs its TLS handshake against the sharer's certificate end to end, and the sharer's server
// gets the new sharer. The broker saw the session created, completed and (version 3) every message relayed.
TEST_F(VazSession, ViewerReachesSharerByIdOverHostAndRelayWithEndToEndTls)
{
    const struct {
        uint32_t version;
        bool hosts;
    } cases[] = {{3, true}, {3, false}, {2, true}, {2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + (c.hosts ? " host" : " relay"));
        KytEnv_Set("VYN_GATHER_HOSTS", c.hosts ? nullptr : "0");
        HostsReachable reachable;
        ASSERT_TRUE(StartPeers(c.version));
        kyt_test::FacadeCapture capture;

        Session session(KytVazSession_New(viewer_));
        ASSERT_NE(session, nullptr);
        kyt_event cancel = kyt_event_create(true, false);
        const int initiated = KytVazSession_Initiate(session.get(), SharerId().c_str(), 20000, cancel);
        kyt_event_close(cancel);
        ASSERT_EQ(initiated, 1) << Services().Log();
        EXPECT_EQ(KytVazSession_GetVersion(session.get()), c.version);
        EXPECT_EQ(KytVazSession_GetVynVersion(session.get()), 2u);
        EXPECT_TRUE(KytVazSession_IsListed(session.get()));
        EXPECT_TRUE(Selected(capture, c.hosts ? "host" : "relay")) << ::testing::PrintToString(capture.Lines());

        Transport transport(KytVazSession_GetTransport(session.get()));
        ASSERT_NE(transport, nullptr);
        session.reset(); // the viewer keeps the transport; the record goes
        ASSERT_EQ(ViewerTls(transport.get(), SharerName(c.version)), 1) << Services().Log();
        EXPECT_TRUE(kyt_test::WaitUntil([&] { return SharerClients() == 1; }, 10s));
        const std::string marker = "viewer-marker-" + std::to_string(c.version);
        ASSERT_EQ(KytTransport_Send(transport.get(), marker.data(), static_cast<uint32_t>(marker.size())),
                  static_cast<int>(marker.size()));
        EXPECT_FALSE(RelaySaw(marker)) << "only ciphertext crosses the relay";

        const nlohmann::json record = LastSession();
        EXPECT_EQ(record["version"], c.version);
        const nlohmann::json events = record["events"];
        EXPECT_NE(std::find(events.begin(), events.end(), "completed"), events.end()) << events.dump();
        if (c.version == 3) {
            for (const char* message : {"message /drex/kyt/peer/initiate 200", "message /drex/kyt/peer/exchange 200",
                                        "message /drex/kyt/peer/complete 200"})
                EXPECT_NE(std::find(events.begin(), events.end(), message), events.end()) << events.dump();
        }
        transport.reset();
        StopPeers();
    }
}

// A broker of version 3 that answers "incompatible version" to the session creation: the viewer falls back to the
// version-2 road, whose create call is then signed, and still reaches the sharer.
TEST_F(VazSession, IncompatibleVersionFallsBackToVersion2EndToEnd)
{
    HostsReachable reachable;
    ASSERT_TRUE(StartPeers(3, true));
    ASSERT_STRNE(KytVaz_GetId(viewer_), "") << "the version-2 road names the viewer by its broker id";
    Control("POST", "/broker/sessions", {{"incompatible_version", true}});
    kyt_test::LogCapture log;
    Session session(KytVazSession_New(viewer_));
    kyt_event cancel = kyt_event_create(true, false);
    const int initiated = KytVazSession_Initiate(session.get(), SharerId().c_str(), 20000, cancel);
    kyt_event_close(cancel);
    ASSERT_EQ(initiated, 1) << Services().Log();
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "KytVazSession_InitiateV3_c failed with INCOMPATIBLE_VERSION: try fallback "
                                      "to V2 session creation"),
              1);
    EXPECT_EQ(KytVazSession_GetVersion(session.get()), 2u);
    Transport transport(KytVazSession_GetTransport(session.get()));
    ASSERT_NE(transport, nullptr);
    session.reset();
    ASSERT_EQ(ViewerTls(transport.get(), sharerPeerId_), 1) << "the version-3 sharer keeps its server certificate";
    EXPECT_TRUE(kyt_test::WaitUntil([&] { return SharerClients() == 1; }, 10s));

    // The version-2 create after the fall-back carries the viewer's peer id, certificate, date and signature.
    const nlohmann::json requests = Control("GET", "/router/broker/requests");
    int creates = 0;
    for (const auto& record : requests["requests"]) {
        if (record.value("path", "") != "/session")
            continue;
        ++creates;
        std::vector<std::string> names;
        for (const auto& pair : record["headers"])
            names.push_back(pair[0].get<std::string>());
        EXPECT_EQ(names, (std::vector<std::string>{"Vaz-Version", "Content-Type", "Content-Length", "Vaz-Peer-Id",
                                                   "Vaz-Peer-Certificate", "Date", "Http-Authorization"}));
        for (const auto& pair : record["headers"]) {
            if (pair[0] == "Vaz-Peer-Id") {
                EXPECT_EQ(pair[1], viewerPeerId_);
            }
        }
    }
    EXPECT_EQ(creates, 1);
}

// The record on its own: the session list with the idle timer, the id limits, the single teardown, an unknown
// version's terminate.
TEST(VazSessionRecord, ListIdleTimerLimitsAndSingleTeardown)
{
    KytVaz* client = KytVaz_New(false);
    ASSERT_NE(client, nullptr);
    KytVaz_AddRef(client);
    ASSERT_EQ(KytVaz_Start(client), 1); // a disabled client: its thread only initialises the timers
    ASSERT_TRUE(kyt_test::WaitUntil([&] { return KytTimer_GetCallback(&client->idleTimer) != nullptr; }, 5s));
    const int32_t refs = KytVaz_GetRef(client);

    KytVazSession* a = KytVazSession_New(client);
    KytVazSession* b = KytVazSession_New(client);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(KytVaz_GetRef(client), refs + 2) << "each session holds the client";
    EXPECT_FALSE(KytVazSession_InsertById(a, "not-a-guid"));
    EXPECT_FALSE(KytVazSession_IsListed(a));
    KytTimerQueue_Insert(client->timerQueue, &client->idleTimer);
    ASSERT_TRUE(KytTimer_IsQueued(&client->idleTimer));
    ASSERT_TRUE(KytVazSession_InsertById(a, "0a1b2c3d-0000-4000-8000-000000000001"));
    EXPECT_FALSE(KytTimer_IsQueued(&client->idleTimer)) << "the first session stops the idle timer";
    ASSERT_TRUE(KytVazSession_InsertById(b, "0a1b2c3e-0000-4000-8000-000000000002"));
    EXPECT_TRUE(KytVazSession_HasKey(a, 0x0a1b2c3d));
    EXPECT_EQ(KytVaz_FindSessionById(client, "0A1B2C3E-0000-4000-8000-000000000002"), b);
    KytVazSession_Release(a);
    EXPECT_FALSE(KytTimer_IsQueued(&client->idleTimer)) << "one session is left";
    KytVazSession_Release(a); // not listed any more: nothing
    KytVazSession_Release(b);
    EXPECT_TRUE(KytTimer_IsQueued(&client->idleTimer)) << "the last session restarts the idle timer";
    EXPECT_EQ(KytTimer_GetTimeout(&client->idleTimer, 0) > 0, true);
    EXPECT_EQ(KytVaz_FindSessionById(client, "0a1b2c3e-0000-4000-8000-000000000002"), nullptr);

    const std::string longId(40, 'f');
    KytVazSession_SetSessionId(a, longId.c_str());
    KytVazSession_SetSourcePeerId(a, longId.c_str());
    EXPECT_EQ(std::string(KytVazSession_GetSessionId(a)), longId.substr(0, 36));
    EXPECT_EQ(std::string(KytVazSession_GetSourcePeerId(a)), longId.substr(0, 36));
    KytVazSession_SetToken(a, "t1");
    KytVazSession_SetToken(a, nullptr);
    EXPECT_EQ(KytVazSession_GetToken(a), nullptr);

    kyt_test::LogCapture log;
    KytVazSession_SetVersion(a, 1);
    EXPECT_EQ(KytVazSession_Terminate(a), -1);
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "KytVazSession_Terminate: Unexpected VazVersion: 1"), 1);

    // A terminate message began the teardown: the transport's close then does nothing to the record.
    KytVazSession_SetVersion(a, 3);
    KytTransport* first = KytTransport_New(KYT_TRANSPORT_FLAG_CHAIN);
    ASSERT_NE(first, nullptr);
    KytVazSession_AttachTransport(a, first);
    ASSERT_TRUE(KytVazSession_InsertById(a, "0a1b2c3d-0000-4000-8000-000000000001"));
    EXPECT_TRUE(KytVazSession_BeginClosing(a));
    EXPECT_FALSE(KytVazSession_BeginClosing(a)) << "only one caller begins the teardown";
    KytTransport_Disconnect(first);
    EXPECT_TRUE(KytVazSession_IsListed(a)) << "the close found the teardown begun and left the record";
    KytVazSession_Release(a);
    KytVazSession_Free(a); // detaches its close callback from the transport it never owned
    KytTransport_Free(first);

    // The transport's close alone tears the session down once: out of the list, its reference gone.
    KytTransport* second = KytTransport_New(KYT_TRANSPORT_FLAG_CHAIN);
    ASSERT_NE(second, nullptr);
    KytVazSession_SetVersion(b, 3);
    KytVazSession_AttachTransport(b, second);
    ASSERT_TRUE(KytVazSession_InsertById(b, "0a1b2c3e-0000-4000-8000-000000000002"));
    KytTransport_Disconnect(second);
    EXPECT_EQ(KytVaz_FindSessionById(client, "0a1b2c3e-0000-4000-8000-000000000002"), nullptr);
    EXPECT_EQ(KytVaz_GetRef(client), refs);
    KytTransport_Disconnect(second); // closes once: no second teardown
    KytTransport_Free(second);
    KytVaz_Release(client);
}

// The viewer's connection by target id: with the brokered road installed, an id without a port goes through the
// viewer's broker client and leaves the session in Handshake over the brokered transport; a broker client that is not
// enabled sends the same text down the direct road.
TEST_F(VazSession, ViewerConnectionByIdTakesTheBrokeredRoad)
{
    struct Road {
        Road() { KytShareeBroker_Set(KytVazSession_ViewerRoad()); }
        ~Road() { KytShareeBroker_Set(nullptr); }
    } road;
    HostsReachable reachable;
    ASSERT_TRUE(StartPeers(3));
    // The sharer's certificate chains to the test CA, which the web trust store holds for the test.
    auto connect = [&](KytVaz* vaz, const std::string& target) {
        KytSharee* sharee = KytSharee_New(KytSettings_New(0, nullptr)); // the session owns its settings
        EXPECT_NE(sharee, nullptr);
        KytSharee_SetVaz(sharee, vaz);
        kyt_event cancel = kyt_event_create(true, false);
        const int result = KytSharee_ConnectUrl(sharee, target.c_str(), 20000, cancel);
        kyt_event_close(cancel);
        return std::make_pair(result, sharee);
    };

    kyt_test::LogCapture log;
    auto [result, sharee] = connect(viewer_, SharerId());
    ASSERT_EQ(result, 1) << Services().Log();
    EXPECT_EQ(KytSharee_GetState(sharee), static_cast<uint32_t>(KYT_SHARED_STATE_HANDSHAKE));
    EXPECT_EQ(KytSharee_GetVazServerVersion(sharee), 3u);
    EXPECT_EQ(KytSharee_GetVazVersion(sharee), 3u);
    EXPECT_EQ(KytSharee_GetVynVersion(sharee), 2u);
    char info[256] = {};
    KytSharee_GetConnectionInfo(sharee, info, sizeof(info));
    EXPECT_NE(std::string(info).find("| Vaz v3 Vyn v2 |"), std::string::npos) << info;
    EXPECT_EQ(log.Count(KYT_LOG_INFO, "Attempt local connection"), 0);
    EXPECT_TRUE(kyt_test::WaitUntil([&] { return SharerClients() == 1; }, 10s));
    KytSharee_Disconnect(sharee);
    KytSharee_Free(sharee);

    KytVaz* disabled = KytVaz_New(false);
    ASSERT_NE(disabled, nullptr);
    KytVaz_AddRef(disabled);
    auto [direct, other] = connect(disabled, "sharer-without-broker.invalid");
    EXPECT_LT(direct, 1);
    EXPECT_EQ(log.Count(KYT_LOG_INFO, "Attempt local connection"), 1) << "peer not found: the direct road";
    KytSharee_Free(other);
    KytVaz_Release(disabled);
}
