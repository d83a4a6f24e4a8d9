// The brokered session against the loopback stack: a viewer and a sharer, each with its own broker client, meet
// through the broker and the relay; the record's lifecycle, the session list and the idle timer.
#include "vaz_session_fixture.h"

#include "core/vaz/vaz.h"
#include "core/vaz/vaz_internal.h"
#include "core/vaz/vaz_session.h"
#include "core/vaz/vaz_session_internal.h"
#include "core/vaz/vyn/vyn_association.h"
#include "rtc/transport.h"
#include "support/facade_capture.h"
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
