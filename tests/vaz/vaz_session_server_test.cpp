// The sharer's side of brokered sessions against the loopback stack: a connected sharer's broker client receives
// initiate messages that the broker stand-in sends over the RPC link with tokens it mints and signatures it makes
// (fakes.sessions), and accepts only those whose token and signature check out. A refused initiate is answered 400,
// logged with its own text and leaves no session behind.
#include "core/vaz/vaz.h"
#include "core/vaz/vaz_http_client.h"
#include "core/vaz/vaz_http_handler.h"
#include "core/vaz/vaz_session.h"
#include "core/vaz/vaz_thread.h"
#include "support/log_capture.h"
#include "utils/env.h"
#include "utils/log.h"
#include "vaz_stack_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>

namespace kyt_vaz_test {
namespace {

using kyt_test::LogCapture;
using nlohmann::json;

// Makes a random UUID in the version 4 layout: 36 characters with dashes at 8, 13, 18 and 23, a 4
// at index 14 and one of 8, 9, a or b at index 19, since 8 + random() % 4 gives 8 to 11. The
// generator is static, so it is seeded once and later calls continue its sequence.
std::string NewUuid()
{
    static std::mt19937_64 random{std::random_device{}()};
    const char* hex = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            text += '-';
        else if (i == 14)
            text += '4';
        else if (i == 19)
            text += hex[8 + random() % 4];
        else
            text += hex[random() % 16];
    }
    return text;
}

class SessionServerTest : public VazStackTest {
protected:
    // A connected sharer's client (a server is held but not used by the initiate).
    void ConnectSharer(const char* version)
    {
        KytEnv_Set(VAZ_VERSION, version);
        if (std::string(version) == "2") {
            // The machine registration a version-2 client needs before it can identify.
            KytVazHttpClient* machine = KytVazHttpClient_New();
            ASSERT_NE(machine, nullptr);
            ASSERT_EQ(KytVazHttpClient_Init(machine, BrokerUrl().c_str(), nullptr), 1);
            long status = 0;
            ASSERT_EQ(KytVazHttpClient_RegisterMachine(machine, "machine-token", &status), 1) << status;
            KytVazHttpClient_Free(machine);
        }
        Control("POST", "/broker/v3", R"({"cert_not_after": 7776000})");
        client_ = Client();
        // The address alone counts: it gives the client a server pointer that is not null, and it
        // must not be used as a KytServer. It is static so that the address stays valid after this
        // method returns.
        static int serverStandIn = 0;
        KytVaz_SetServer(client_, reinterpret_cast<KytServer*>(&serverStandIn));
        ASSERT_EQ(KytVaz_Start(client_), 1);
        ASSERT_TRUE(log_.WaitFor({KYT_VAZ_STATE_CONNECTING, KYT_VAZ_STATE_CONNECTED})) << Services().Log();
    }
    std::string Mint(int version, const json& claims, const json& extra = json::object()) const
    {
        // The extra options come first and version and claims are written over them, so a row can
        // add options but not replace these two.
        json body = extra;
        body["version"] = version;
        body["claims"] = claims;
        return Control("POST", "/broker/sessions/token", body.dump())["token"];
    }
    // The broker relays an initiate to the sharer; the status of the sharer's answer (0 when there was none).
    int Initiate(const json& headers, const json& sign = nullptr) const
    {
        json body{{"peer", KytVaz_GetZorvPeerId(client_)},
                  {"target", "/drex/kyt/peer/initiate"},
                  {"headers", headers},
                  {"timeout_ms", 15000}};
        // A null sign leaves the key out, which is how the version 2 test sends its requests.
        if (!sign.is_null())
            body["sign"] = sign;
        json answer = Control("POST", "/broker/sessions/send", body.dump());
        const std::string response = answer.value("response", "");
        // The status starts after the 9 characters of "HTTP/1.1 ": from "HTTP/1.1 400 Bad Request"
        // substr(9, 3) takes 400. No answer, or one that starts differently, gives 0, which
        // matches neither the 200 nor the 400 a test expects.
        return response.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(response.substr(9, 3)) : 0;
    }
    // Takes an accepted session out again (the test's own clean-up).
    void Drop(const std::string& sessionId)
    {
        // The session has to be in the list, as both tests check just before. It leaves the list
        // before it is freed, so the client keeps no pointer to freed memory.
        KytVazSession* session = KytVaz_FindSessionById(client_, sessionId.c_str());
        KytVazSession_Release(session);
        KytVazSession_Free(session);
    }
};

struct InitiateCase {
    const char* name;
    json claims;        // over the defaults of the accepted case
    json mint;          // further token options ("forge", "issued_offset")
    json sign;          // over the defaults of the accepted case (version 3)
    json headers;       // replacing the request's (version 2: Vaz-Source-Id)
    const char* logged; // the warning of a refusal; nullptr for the accepted case
};

// Changes one aspect per row against an accepted initiate. In "signed by another viewer" the
// signature belongs to an id other than the token's peer_source_id, so the row fails for invalid
// token data and not for an invalid signature. The rows with a changed claim fail with the same
// text, since their tokens are not forged but name the wrong session or sharer.
TEST_F(SessionServerTest, Version3InitiateIsAcceptedOnlyWithItsTokenAndTheViewersSignature)
{
    ConnectSharer("3");
    const std::string serverPeer = KytVaz_GetServerUniqueId(client_);
    const std::string other = NewUuid();
    // Negative offsets lie in the past: a certificate valid from -7200 to -3600 seconds ended an
    // hour ago, and a signature created at -180 is three minutes old.
    const InitiateCase cases[] = {
        {"accepted", json::object(), json::object(), json::object(), nullptr, nullptr},
        {"forged token", json::object(), {{"forge", true}}, json::object(), nullptr, "Invalid session token (V3)"},
        {"expired token", json::object(), {{"issued_offset", -1000}}, json::object(), nullptr,
         "Invalid session token (V3)"},
        {"token of another session", {{"vaz_session_id", other}}, json::object(), json::object(), nullptr,
         "Session token contains invalid data."},
        {"token for another sharer", {{"peer_target_id", other}}, json::object(), json::object(), nullptr,
         "Session token contains invalid data."},
        {"signed by another viewer", json::object(), json::object(), {{"peer_id", other}}, nullptr,
         "Session token contains invalid data."},
        {"bad signature", json::object(), json::object(), {{"tamper", true}}, nullptr, "Invalid HTTP signature (V3)"},
        {"expired certificate", json::object(), json::object(), {{"cert_not_before", -7200}, {"cert_not_after", -3600}},
         nullptr, "Invalid HTTP signature (V3)"},
        {"replayed outside the time window", json::object(), json::object(), {{"created_offset", -180}}, nullptr,
         "Invalid HTTP signature (V3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New ids for each row, so a session from an earlier row cannot be taken for this row's.
        const std::string sessionId = NewUuid();
        const std::string viewer = NewUuid();
        json claims{{"vaz_session_id", sessionId}, {"peer_source_id", viewer}, {"peer_target_id", serverPeer}};
        // update replaces single keys and keeps the rest: with vaz_session_id changed to other,
        // the token names one session while the header below still names sessionId.
        claims.update(c.claims);
        json sign{{"peer_id", viewer}};
        sign.update(c.sign);
        // Explicit arrays are needed: a brace list of two-element lists that start with a string
        // would become a JSON object.
        const json headers = json::array({json::array({"Vaz-Session-Id", sessionId}),
                                          json::array({"Vaz-Session-Token", Mint(3, claims, c.mint)}),
                                          json::array({"Vaz-Version", "3"}), json::array({"Vyn-Version", "2"})});
        LogCapture capture;
        const int status = Initiate(headers, sign);
        if (!c.logged) {
            EXPECT_EQ(status, 200);
            EXPECT_NE(KytVaz_FindSessionById(client_, sessionId.c_str()), nullptr) << "the session is listed";
            Drop(sessionId);
            continue;
        }
        EXPECT_EQ(status, 400);
        EXPECT_EQ(KytVaz_FindSessionById(client_, sessionId.c_str()), nullptr) << "nothing is accepted";
        EXPECT_EQ(capture.Count(KYT_LOG_WARN, c.logged), 1) << c.logged;
    }
}

TEST_F(SessionServerTest, Version2InitiateIsAcceptedOnlyWithATokenBoundToItsSessionAndPeers)
{
    ConnectSharer("2");
    const std::string sharerId = KytVaz_GetId(client_);
    // With an empty id the target claim would be empty too, and the rows would no longer test that
    // the token is bound to this sharer.
    ASSERT_FALSE(sharerId.empty());
    // The sign column is null throughout, as Initiate is called without it here. In the last row
    // update sets both peer claims to null and does not remove the keys.
    const InitiateCase cases[] = {
        {"accepted", json::object(), json::object(), nullptr, nullptr, nullptr},
        {"forged token", json::object(), {{"forge", true}}, nullptr, nullptr, "Invalid session token (V2)"},
        {"expired token", json::object(), {{"issued_offset", -1000}}, nullptr, nullptr, "Invalid session token (V2)"},
        {"token of another session", {{"vaz_session_id", NewUuid()}}, json::object(), nullptr, nullptr,
         "Session token contains invalid data."},
        {"token for another sharer", {{"vaz_target_id", "vaz-999"}}, json::object(), nullptr, nullptr,
         "Session token contains invalid data."},
        {"token of another viewer", json::object(), json::object(), nullptr,
         json::array({json::array({"Vaz-Source-Id", "vaz-998"})}), "Session token contains invalid data."},
        {"token without its peers", {{"vaz_source_id", nullptr}, {"vaz_target_id", nullptr}}, json::object(), nullptr,
         nullptr, "Session token contains invalid data."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sessionId = NewUuid();
        json claims{{"vaz_session_id", sessionId}, {"vaz_source_id", "vaz-viewer"}, {"vaz_target_id", sharerId}};
        claims.update(c.claims);
        // A row's own headers replace the default source header, so the request carries one
        // Vaz-Source-Id. With vaz-998 there and vaz-viewer in the token the two disagree, and the
        // initiate is refused.
        json headers = c.headers.is_null() ? json::array({json::array({"Vaz-Source-Id", "vaz-viewer"})}) : c.headers;
        headers.push_back(json::array({"Vaz-Session-Id", sessionId}));
        headers.push_back(json::array({"Vaz-Session-Token", Mint(2, claims, c.mint)}));
        headers.push_back(json::array({"Vaz-Version", "2"}));
        LogCapture capture;
        const int status = Initiate(headers);
        if (!c.logged) {
            EXPECT_EQ(status, 200);
            EXPECT_NE(KytVaz_FindSessionById(client_, sessionId.c_str()), nullptr) << "the session is listed";
            Drop(sessionId);
            continue;
        }
        EXPECT_EQ(status, 400);
        EXPECT_EQ(KytVaz_FindSessionById(client_, sessionId.c_str()), nullptr) << "nothing is accepted";
        EXPECT_EQ(capture.Count(KYT_LOG_WARN, c.logged), 1) << c.logged;
    }
}

} // namespace
} // namespace kyt_vaz_test
