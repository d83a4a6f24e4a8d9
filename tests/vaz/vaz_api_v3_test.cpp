/*
 * Checks the version-3 broker and PKI calls, first their pure helpers (clock estimate, reply
 * readers, domain pair) without a broker, then the calls on Vaz against the fixture's loopback
 * broker. A broker test shapes the answer with V3 settings, Faults or Script, makes the call, then
 * compares three views: the result or status code, the requests the broker recorded, and the
 * fields left in client_. Vaz works on that same client_, so what one call stores, such as the
 * clock difference or the version, is there for the next. Order therefore matters inside a test,
 * and loops over cases call Reset first where an earlier answer or recorded request would blur the
 * next case.
 */
#include "core/vaz/vaz_api_v3.h"

#include "core/vaz/vaz_util.h"
#include "pki/x509/base64.h"
#include "pki/x509/name.h"
#include "pki/x509/pem.h"
#include "utils/log.h"
#include "v3_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using kyt_vaz_test::kClientPeerId;
using kyt_vaz_test::kHostPeerId;
using kyt_vaz_test::Logged;
using kyt_vaz_test::V3Test;
using nlohmann::json;
using vaz::PeerSigner;
using vaz::Vaz;

// Long enough for the 300 ms delay in SlowAndSilentBrokers to count as in time; that test passes
// 500 instead when it wants the limit to be reached.
constexpr uint64_t kTimeout = 10000;
// Differs from both fixture peers, so the broker does not know it until a test adds it as a peer
// or requests a token for it.
constexpr const char* kPeerA = "0d5f2b7c-3e1a-4c9d-8f06-a2b4c6d8e0f1";

// Loads the signer that the signed calls need. A gtest ASSERT cannot be used here because the
// function returns a value, so a failed load records the error and then ends the whole test
// program.
PeerSigner Signer(const char* peer_id, const std::string& cert, const std::string& key)
{
    auto signer = PeerSigner::load(peer_id, cert, key);
    if (!signer) {
        ADD_FAILURE() << signer.error();
        std::abort();
    }
    // value() on a named result is an lvalue, so the move hands the signer out instead of asking
    // for a copy of it.
    return std::move(signer.value());
}

// ---- pure parts ----

TEST(ClockDifference, TruncatesTowardZeroAndSaturates)
{
    // The two ends of the 64-bit range, where doubling the server time no longer fits.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    // The estimate is the server time minus the midpoint of s0 and s1, computed as (2 * server -
    // (s0 + s1)) / 2. The division drops the fraction toward zero: -3 / 2 gives -1, where rounding
    // down would give -2. For kMin with 1 and 1 the true answer is kMin - 1, which has no 64-bit
    // form, so kMin is expected.
    struct Case {
        int64_t server, s0, s1, expected;
    } cases[] = {
        {1100, 100, 101, 999}, // (2200 - 201) / 2
        {100, 100, 101, 0},    // -1 / 2
        {99, 100, 101, -1},    // -3 / 2
        {100, 100, 100, 0},
        {0, 1700000000, 1700000002, -1700000001},
        {kMax, 0, 0, kMax}, // twice the time would overflow 64 bits
        {kMin, 1, 1, kMin},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vaz::v3_detail::ClockDifference(c.server, c.s0, c.s1), c.expected) << c.server << " " << c.s0;
}

// A reply counts only if the whole text is one JSON object with a string under provider_token.
// Other members are ignored, as "other" in the good reply shows.
TEST(ProviderTokenReply, OnlyAnObjectWithATextToken)
{
    auto good = vaz::v3_detail::ReadProviderToken(R"({"other": 1, "provider_token": "tok-1"})");
    ASSERT_TRUE(good);
    EXPECT_EQ(good.value(), "tok-1");
    // The last entry is a complete object with text after it, so a reader that stopped at the
    // closing brace would wrongly take it. Wrong types and null fail just like a missing member.
    for (const char* bad : {"", "not json", "[\"provider_token\"]", "\"tok\"", "{}", R"({"provider_token": 5})",
                            R"({"provider_token": null})", R"({"provider_token": "a"} trailing)"}) {
        auto token = vaz::v3_detail::ReadProviderToken(bad);
        ASSERT_FALSE(token) << bad;
        EXPECT_EQ(token.error(), KYT_VAZ_STATUS_UNEXPECTED_VALUE) << bad;
    }
}

// The good text is built from the client's certificate file: the PEM armour is removed, and the
// DER bytes are encoded again without line breaks. The bad texts are mostly small changes to that
// same text.
TEST(CertificateReply, StrictBase64OfACertificate)
{
    const std::string pem = kyt_vaz_test::CommandOutput("cat '" + V3Test::Cert("client") + "'");
    auto block = pki::x509::Pem::parse(pem);
    ASSERT_TRUE(block);
    const std::string text = pki::x509::base64_encode(block.value().data);
    auto certificate = vaz::v3_detail::ReadCertificateReply(text);
    ASSERT_TRUE(certificate);
    // Kept in a variable of its own because cn is a pointer obtained from it and is still read two
    // lines later.
    const pki::x509::Name subject = certificate.value().subject_name();
    const auto* cn = pki::x509::find_common_name(subject);
    ASSERT_NE(cn, nullptr);
    EXPECT_EQ(pki::x509::to_utf8_lossy(*cn).view(), kClientPeerId);

    // Cutting four characters removes exactly one base64 group, so what is left is still
    // well-formed base64. That case must therefore fail on the shortened certificate and not on
    // the encoding.
    const std::string cases[] = {
        text + "\n",                       // a line break after the text
        text.substr(0, 64) + "\n" + text.substr(64), // wrapped like PEM
        text.substr(0, text.size() - 4),   // cut
        pem,                               // PEM is not the reply's form
        pki::x509::base64_encode(std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01, 0x01}), // DER, no certificate
        "",
    };
    // Only the first 40 characters go into the failure message, since most of these texts are as
    // long as a certificate.
    for (const std::string& bad : cases) {
        auto read = vaz::v3_detail::ReadCertificateReply(bad);
        ASSERT_FALSE(read) << bad.substr(0, 40);
        EXPECT_EQ(read.error(), KYT_VAZ_STATUS_UNEXPECTED_VALUE);
    }
}

// The user domain and the DNS domain are sent as a pair: if one is unusable, the other is dropped
// too.
TEST(HostDomains, BothOrNeither)
{
    // A null user means the name is not known and drops both, while an empty one is a known value
    // and is sent. A dns_result of -1 drops both even though the dns text looks usable, so the
    // result code decides before the text does.
    struct Case {
        const char* user;
        int dns_result;
        const char* dns;
        bool sent;
        const char* expected_dns;
    } cases[] = {
        {"CORP", 1, "Corp.Example", true, "corp.example"},
        {"", 1, "corp.example", true, "corp.example"}, // an empty user domain is known
        {nullptr, 1, "corp.example", false, nullptr},
        {"\xff", 1, "corp.example", false, nullptr}, // not UTF-8
        {"CORP", 1, "", false, nullptr},             // empty DNS domain
        {"CORP", -1, "corp.example", false, nullptr},
    };
    for (const Case& c : cases) {
        const auto domains = vaz::v3_detail::MakeHostDomains(c.user, c.dns_result, c.dns);
        // A null pointer must not be streamed as a C string, hence the replacement text in the
        // message.
        EXPECT_EQ(domains.user_domain.has_value(), c.sent) << (c.user ? c.user : "(null)");
        EXPECT_EQ(domains.user_dns_domain.has_value(), c.sent);
        if (c.sent) {
            // The user domain goes out exactly as given ("CORP"), while the DNS domain is put in
            // lower case ("Corp.Example" becomes "corp.example").
            EXPECT_EQ(*domains.user_domain, c.user);
            EXPECT_EQ(*domains.user_dns_domain, c.expected_dns);
        }
    }
}

// ---- capabilities ----

TEST_F(V3Test, CapabilitiesRequestAndWhatIsStored)
{
    // The reply's version 2 and login_required true are checked in client_ below. The quote inside
    // the hash is there to show how the log line escapes it.
    V3({{"vaz_version", 2}, {"login_required", true}, {"branding", {{"url", "https://b.example/x.zip"},
                                                                     {"hash", "ab\"cd"}}}});
    // Puts the broker's clock 1000 seconds ahead of the local one.
    Faults({{"clock_offset", 1000}});
    // The capture must exist before the call, or the entry and exit records would be missed.
    kyt_test::LogCapture log;
    auto result = Vaz(client_).capabilities_v3(kTimeout);
    ASSERT_TRUE(result) << result.error();

    const auto records = RequestsTo("/drex/capabilities");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["method"], "POST");
    // The body is compared as text, so spacing and member names count as well as the value.
    EXPECT_EQ(records[0]["body"], R"({"vaz_version":3})");
    EXPECT_EQ(CallHeaders(records[0]), (std::vector<std::string>{"content-type"}));
    EXPECT_EQ(kyt_vaz_test::RecordedHeader(records[0], "content-type"),
              (std::vector<std::string>{"application/json"}));

    EXPECT_EQ(KytVaz_GetVersion(client_), 2u);
    EXPECT_TRUE(KytVaz_LoginRequired(client_));
    // Whole seconds make the estimate vary a little. Sent at 100 and answered at 101, a broker
    // time of 1100 gives (2200 - 201) / 2 = 999, and 1101 gives 2001 / 2 = 1000.
    EXPECT_GE(KytVaz_GetClockDiff(client_), 998); // the round trip on loopback is well below a second
    EXPECT_LE(KytVaz_GetClockDiff(client_), 1001);
    EXPECT_STREQ(KytVaz_GetBrandingUrl(client_), "https://b.example/x.zip");
    EXPECT_STREQ(KytVaz_GetBrandingHash(client_), "ab\"cd");

    // Read back from the client so that the expected text follows whichever value was measured.
    // The search text stops at "(+/- " because the margin depends on the round trip.
    const std::string diff = std::to_string(KytVaz_GetClockDiff(client_));
    EXPECT_TRUE(Logged(log, KYT_LOG_INFO, "Estimated clock difference with server: " + diff + "s (+/- "));
    // These are raw strings, so the backslash is part of the expected text: the stored hash ab"cd
    // is logged as ab\"cd.
    EXPECT_TRUE(Logged(log, KYT_LOG_INFO,
                       R"(Server has branding: BrandingInfo { branding_url: "https://b.example/x.zip", )"
                       R"(branding_hash: "ab\"cd" })"));
    EXPECT_TRUE(Logged(log, KYT_LOG_DEBUG, "Entered Vaz::capabilities_v3"));
    EXPECT_TRUE(Logged(log, KYT_LOG_DEBUG, "Entered VazHttpClient::capabilities_v3"));
    EXPECT_TRUE(Logged(log, KYT_LOG_DEBUG, "Exited VazHttpClient::capabilities_v3 successfully"));
    EXPECT_TRUE(Logged(log, KYT_LOG_DEBUG, "Exited Vaz::capabilities_v3 successfully"));
}

TEST_F(V3Test, CapabilitiesVersionBrandingAndTheBrokerClockBehind)
{
    KytEnv_Set("VAZ_VERSION", "2"); // the version asked for goes into the body
    // Old values are put in first; otherwise the empty strings checked below would not prove that
    // a reply without branding clears them.
    KytVaz_SetBrandingUrl(client_, "old-url");
    KytVaz_SetBrandingHash(client_, "old-hash");
    V3({{"vaz_version", 4}});
    Faults({{"clock_offset", -500}});
    ASSERT_TRUE(Vaz(client_).capabilities_v3(kTimeout));
    EXPECT_EQ(RequestsTo("/drex/capabilities").at(0)["body"], R"({"vaz_version":2})");
    // The version asked for, 2, does not reach the client's field either: only the body carries
    // it.
    EXPECT_EQ(KytVaz_GetVersion(client_), 3u) << "version 4 is not stored";
    // The same one-second rounding as with a broker ahead, here around -500.
    EXPECT_GE(KytVaz_GetClockDiff(client_), -501);
    EXPECT_LE(KytVaz_GetClockDiff(client_), -499);
    EXPECT_STREQ(KytVaz_GetBrandingUrl(client_), "") << "no branding clears it";
    EXPECT_STREQ(KytVaz_GetBrandingHash(client_), "");

    // A branding URL too long for the client's field: logged, the call still succeeds.
    V3({{"branding", {{"url", std::string(200, 'u')}, {"hash", "h"}}}});
    kyt_test::LogCapture log;
    ASSERT_TRUE(Vaz(client_).capabilities_v3(kTimeout));
    EXPECT_TRUE(Logged(log, KYT_LOG_WARN, "set_branding_url failed"));
    // URL and hash are stored independently: the URL that does not fit does not keep "h" from
    // being stored.
    EXPECT_FALSE(Logged(log, KYT_LOG_WARN, "set_branding_hash failed"));
    EXPECT_STREQ(KytVaz_GetBrandingHash(client_), "h");
}

// A failing reply must leave the clock difference, the login flag, the branding URL and the
// version as they were, whichever way it fails.
TEST_F(V3Test, CapabilitiesFailuresChangeNothing)
{
    // A case fails through faults on the broker's own answer, through a scripted answer, or
    // through both. The 201 case carries a complete, readable record, so it fails on the status
    // alone: only 200 is taken. An error body that cannot be read does not change the code that
    // the HTTP status gives.
    struct Case {
        const char* what;
        json faults;
        json scripted; // an answer of the route, or null
        KytVazStatusCode status;
    } cases[] = {
        {"400", {{"status", 400}}, nullptr, KYT_VAZ_STATUS_BAD_REQUEST},
        {"401", {{"status", 401}}, nullptr, KYT_VAZ_STATUS_UNAUTHORIZED},
        {"403", {{"status", 403}}, nullptr, KYT_VAZ_STATUS_FORBIDDEN},
        {"404", {{"status", 404}}, nullptr, KYT_VAZ_STATUS_NOT_FOUND},
        {"500", {{"status", 500}}, nullptr, KYT_VAZ_STATUS_INTERNAL},
        {"404 body no record", {{"status", 404}, {"error_body", "oops"}}, nullptr, KYT_VAZ_STATUS_NOT_FOUND},
        {"201 with a good record", json::object(),
         {{"status", 201}, {"json", {{"vaz_version", 3}, {"login_required", true}, {"unix_timestamp", 5}}}},
         KYT_VAZ_STATUS_INTERNAL},
        {"html page", {{"content_type", "text/html"}}, {{"status", 200}, {"body", "<html>hello</html>"}},
         KYT_VAZ_STATUS_UNEXPECTED_VALUE},
        {"other record", json::object(), {{"status", 200}, {"json", {{"provider_token", "x"}}}},
         KYT_VAZ_STATUS_UNEXPECTED_VALUE},
        {"timestamp a text", json::object(),
         {{"status", 200}, {"json", {{"vaz_version", 3}, {"login_required", true}, {"unix_timestamp", "5"}}}},
         KYT_VAZ_STATUS_UNEXPECTED_VALUE},
    };
    for (const Case& c : cases) {
        Reset();
        // Known values to compare with afterwards. They differ from what the replies carry, such
        // as login_required true in the 201 record against false here, so a partly stored reply
        // would show.
        KytVaz_SetVersion(client_, 3);
        KytVaz_SetClockDiff(client_, 77);
        KytVaz_SetLoginRequired(client_, false);
        KytVaz_SetBrandingUrl(client_, "kept");
        Faults(c.faults);
        // Null means the broker's own route answers, shaped only by the case's faults.
        if (!c.scripted.is_null()) {
            // Copied because the case is const and the method and path still have to be added.
            json answer = c.scripted;
            answer["method"] = "POST";
            answer["path"] = "/drex/capabilities";
            Script(answer);
        }
        auto result = Vaz(client_).capabilities_v3(kTimeout);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.status) << c.what;
        EXPECT_EQ(KytVaz_GetClockDiff(client_), 77) << c.what;
        EXPECT_FALSE(KytVaz_LoginRequired(client_)) << c.what;
        EXPECT_STREQ(KytVaz_GetBrandingUrl(client_), "kept") << c.what;
        EXPECT_EQ(KytVaz_GetVersion(client_), 3u) << c.what;
    }
}

TEST_F(V3Test, SlowAndSilentBrokers)
{
    Faults({{"delay_ms", 300}});
    EXPECT_TRUE(Vaz(client_).capabilities_v3(kTimeout)) << "a slow reply within the time-out is taken";
    // The delay is set back to 0 so that only the silence is left to cause the failure.
    Faults({{"delay_ms", 0}, {"silent", true}});
    kyt_test::LogCapture log;
    // The broker gives no answer at all, so the call waits out its whole limit; a short one keeps
    // the test quick.
    auto result = Vaz(client_).capabilities_v3(500);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), KYT_VAZ_STATUS_INTERNAL);
    // 28 is libcurl's code for an operation that timed out. The search stops after the number, so
    // the rest of libcurl's message is free to differ.
    EXPECT_TRUE(Logged(log, KYT_LOG_ERROR, "curl error: Internal(28"));
}

TEST_F(V3Test, UrlsThatAreNoTextFailBeforeAnyRequest)
{
    const PeerSigner signer = Signer(kClientPeerId, Cert("client"), Key("client"));
    // In the first URL the byte 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue it.
    struct Case {
        const char* url;
        const char* what;
    } cases[] = {{"\xc3\x28://x", "not UTF-8"}, {"", "empty"}};
    for (const Case& c : cases) {
        Reset();
        client_->httpUrl.Set(c.url);
        client_->configuration.pkiUri.Set(c.url);
        const Vaz vaz(client_);
        auto resolve = vaz.resolve_v3(vaz::ResolveRequest{vaz::ResolveByAlias{"a"}}, signer, kTimeout);
        ASSERT_FALSE(resolve);
        EXPECT_EQ(resolve.error(), KYT_VAZ_STATUS_INTERNAL) << c.what;
        auto token = vaz.request_peer_id_v3(kPeerA, kTimeout);
        ASSERT_FALSE(token);
        EXPECT_EQ(token.error(), KYT_VAZ_STATUS_INTERNAL) << c.what;
        auto registered = vaz.register_client_v3(signer, kTimeout);
        ASSERT_FALSE(registered);
        EXPECT_EQ(registered.error(), KYT_VAZ_STATUS_INTERNAL) << c.what;
        // Shows that the three errors above arose before anything was sent, since INTERNAL alone
        // could also come from a failed transfer.
        EXPECT_TRUE(Requests().empty()) << c.what;
    }
    // Only the client's link is cleared. The fixture still holds the object in http_ and frees it
    // in TearDown, so nothing is lost here.
    client_->httpClient = nullptr;
    auto capabilities = Vaz(client_).capabilities_v3(kTimeout);
    ASSERT_FALSE(capabilities);
    EXPECT_EQ(capabilities.error(), KYT_VAZ_STATUS_INTERNAL) << "no machine-registration client";
}

// ---- resolve ----

TEST_F(V3Test, ResolveIsSignedWithTheEstimatedClockDifference)
{
    V3({{"peers", {{{"alias", "office"}, {"peer_id", kPeerA}, {"zorv_id", 0x1A2B}}}}});
    Faults({{"clock_offset", 1000}}); // a signature made on the local clock alone is refused
    // The same signer serves the refused and the accepted call, so the stored clock difference is
    // what changes between them.
    const PeerSigner signer = Signer(kClientPeerId, Cert("client"), Key("client"));
    const Vaz vaz(client_);
    auto refused = vaz.resolve_v3(vaz::ResolveRequest{vaz::ResolveByAlias{"office"}}, signer, kTimeout);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), KYT_VAZ_STATUS_UNAUTHORIZED);

    // Stores the difference of about 1000 seconds in client_, from where the next signature's time
    // is corrected. Without this call the second resolve would be refused like the first.
    ASSERT_TRUE(vaz.capabilities_v3(kTimeout));
    kyt_test::LogCapture log;
    auto resolved = vaz.resolve_v3(vaz::ResolveRequest{vaz::ResolveByAlias{"office"}}, signer, kTimeout);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(resolved.value().peer_id.to_string(), kPeerA);
    EXPECT_EQ(resolved.value().zorv_id, 0x1A2Bu);
    const auto records = RequestsTo("/drex/resolve");
    // The refused request reached the broker as well, so the accepted one is at index 1.
    ASSERT_EQ(records.size(), 2u);
    const json& record = records[1];
    EXPECT_EQ(record["method"], "POST");
    EXPECT_TRUE(record["signature"]["valid"]) << record["signature"];
    EXPECT_EQ(record["signature"]["peer_id"], kClientPeerId);
    EXPECT_EQ(record["body"], R"({"alias":"office"})");
    // CallHeaders keeps the order received, so this checks the order of the headers and not only
    // their presence.
    EXPECT_EQ(CallHeaders(record),
              (std::vector<std::string>{"vaz-peer-certificate", "vaz-peer-id", "authorization", "content-type"}));
    EXPECT_TRUE(Logged(log, KYT_LOG_INFO, std::string(R"(Resolved "office" -> (")") + kPeerA + "\", 0x1A2B)"));

    auto by_zorv = vaz.resolve_v3(vaz::ResolveRequest{vaz::ResolveByZorvId{0x1A2B}}, signer, kTimeout);
    ASSERT_TRUE(by_zorv);
    // JSON has no hexadecimal numbers: 0x1A2B is 4096 + 2560 + 32 + 11 = 6699.
    EXPECT_EQ(RequestsTo("/drex/resolve").back()["body"], R"({"zorv_id":6699})");
    // With no alias in the request, the log line has no "name ->" part.
    EXPECT_TRUE(Logged(log, KYT_LOG_INFO, std::string("Resolved (\"") + kPeerA + "\", 0x1A2B)"));
}

// Separates "the broker does not know this peer" from "the address was not found": the first needs
// a problem-details body, the second is a bare 404.
TEST_F(V3Test, ResolveFailures)
{
    const PeerSigner signer = Signer(kClientPeerId, Cert("client"), Key("client"));
    // The third case has HTTP status 400 but status 404 in its problem details and still gives
    // PEER_NOT_FOUND, so the number in the body decides over the one on the reply. A null answer
    // leaves the broker to look up "nobody" itself.
    struct Case {
        const char* what;
        json scripted;
        KytVazStatusCode status;
    } cases[] = {
        {"unknown peer (problem details 404)", nullptr, KYT_VAZ_STATUS_PEER_NOT_FOUND},
        {"404 without a body", {{"status", 404}, {"body", ""}}, KYT_VAZ_STATUS_NOT_FOUND},
        {"problem details status 404 on a 400 reply",
         {{"status", 400}, {"json", {{"type", "/x"}, {"title", "t"}, {"status", 404}, {"detail", "d"}}}},
         KYT_VAZ_STATUS_PEER_NOT_FOUND},
        {"not a resolve reply", {{"status", 200}, {"json", {{"peer_id", "no-uuid"}, {"zorv_id", 1}}}},
         KYT_VAZ_STATUS_UNEXPECTED_VALUE},
        {"201", {{"status", 201}, {"json", {{"peer_id", kPeerA}, {"zorv_id", 1}}}}, KYT_VAZ_STATUS_INTERNAL},
    };
    for (const Case& c : cases) {
        Reset();
        if (!c.scripted.is_null()) {
            json answer = c.scripted;
            answer["path"] = "/drex/resolve";
            Script(answer);
        }
        auto result = Vaz(client_).resolve_v3(vaz::ResolveRequest{vaz::ResolveByAlias{"nobody"}}, signer, kTimeout);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.status) << c.what;
    }
}

// ---- peer ids ----

TEST_F(V3Test, PeerIdRequestAndRenewal)
{
    const Vaz vaz(client_);
    auto token = vaz.request_peer_id_v3(kPeerA, kTimeout);
    ASSERT_TRUE(token) << token.error();
    EXPECT_FALSE(token.value().empty());
    // A copy, because RequestsTo returns a temporary vector that is gone after this statement.
    const json request = RequestsTo(std::string("/drex/peer/") + kPeerA + "/request").at(0);
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["body"], "");
    // A first request takes no signer, so it carries neither a signature nor peer headers; the
    // renewal below has both.
    EXPECT_TRUE(request["signature"].is_null());
    EXPECT_TRUE(CallHeaders(request).empty());

    auto taken = vaz.request_peer_id_v3(kPeerA, kTimeout); // the broker knows it now
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), KYT_VAZ_STATUS_PEER_ID_CONFLICT);

    const PeerSigner signer = Signer(kClientPeerId, Cert("client"), Key("client"));
    auto renewed = vaz.renew_peer_id_v3(kClientPeerId, signer, kTimeout);
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_NE(renewed.value(), token.value());
    const json renewal = RequestsTo(std::string("/drex/peer/") + kClientPeerId + "/renew").at(0);
    EXPECT_TRUE(renewal["signature"]["valid"]) << renewal["signature"];
    EXPECT_EQ(CallHeaders(renewal),
              (std::vector<std::string>{"vaz-peer-certificate", "vaz-peer-id", "authorization"}));
    // Three calls were made but two tokens issued: the conflicting request produced none.
    EXPECT_EQ(V3State()["issued"].size(), 2u);
}

// Covers how the reply to a peer id request is read, with the broker's answer scripted for each
// case.
TEST_F(V3Test, PeerIdReplyCases)
{
    const std::string path = std::string("/drex/peer/") + kPeerA + "/request";
    const json conflict = {{"type", "/drex/problems/resource-already-exists"}, {"title", "Conflict"},
                           {"status", 409}, {"detail", "in use"}};
    // Differs from the conflict in its type alone. That is enough to turn PEER_ID_CONFLICT into
    // INTERNAL, so a 409 status by itself does not mean the id is taken.
    json other_type = conflict;
    other_type["type"] = "/drex/problems/other";
    struct Case {
        const char* what;
        json scripted;
        KytVazStatusCode status;
    } cases[] = {
        {"conflict", {{"status", 409}, {"json", conflict}}, KYT_VAZ_STATUS_PEER_ID_CONFLICT},
        {"409 of another type", {{"status", 409}, {"json", other_type}},
         KYT_VAZ_STATUS_INTERNAL},
        {"401", {{"status", 401}, {"body", ""}}, KYT_VAZ_STATUS_UNAUTHORIZED},
        {"not JSON", {{"status", 200}, {"body", "provider_token=abc"}}, KYT_VAZ_STATUS_UNEXPECTED_VALUE},
        {"token a number", {{"status", 200}, {"json", {{"provider_token", 12}}}}, KYT_VAZ_STATUS_UNEXPECTED_VALUE},
        {"no token", {{"status", 200}, {"json", json::object()}}, KYT_VAZ_STATUS_UNEXPECTED_VALUE},
    };
    for (const Case& c : cases) {
        Reset();
        json answer = c.scripted;
        answer["path"] = path;
        Script(answer);
        auto result = Vaz(client_).request_peer_id_v3(kPeerA, kTimeout);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.status) << c.what;
    }
}

// ---- PKI ----

TEST_F(V3Test, CertificateRequestToThePki)
{
    const PeerSigner signer = Signer(kClientPeerId, Cert("client"), Key("client"));
    // Signed with the signer's own key, so the key in the issued certificate can be compared with
    // the one in this request.
    auto csr = pki::x509::CertificationRequest::generate(pki::x509::Name::new_common_name(kClientPeerId),
                                                         signer.private_key(),
                                                         pki::x509::SignatureAlgorithm::RsaSha256);
    ASSERT_TRUE(csr);
    const Vaz vaz(client_);
    // The PKI takes the broker's provider token as its bearer token, so a token has to be fetched
    // before each certificate request that is meant to get past that check.
    auto token = vaz.renew_peer_id_v3(kClientPeerId, signer, kTimeout);
    ASSERT_TRUE(token);
    auto certificate = vaz.request_cert_to_grell_v3(csr.value(), token.value(), kTimeout);
    ASSERT_TRUE(certificate) << certificate.error();
    EXPECT_EQ(certificate.value().subject_name(), csr.value().certification_request_info.subject);
    // into_public_key is called on the moved certificate and uses it up, so the subject has to be
    // compared first.
    EXPECT_EQ(std::move(certificate.value()).into_public_key(),
              csr.value().certification_request_info.subject_public_key_info);

    const json record = RequestsTo("/sign").at(0);
    EXPECT_EQ(record["method"], "POST");
    EXPECT_EQ(CallHeaders(record), (std::vector<std::string>{"authorization", "content-type", "accept"}));
    EXPECT_EQ(kyt_vaz_test::RecordedHeader(record, "authorization"),
              (std::vector<std::string>{"Bearer " + token.value()}));
    auto der = csr.value().to_der();
    ASSERT_TRUE(der);
    // The body is raw DER, which a JSON string cannot hold as it is, so the record is read through
    // its base64 form.
    EXPECT_EQ(record["body_b64"], pki::x509::base64_encode(der.value()));

    // The token was for one use; a used one, a refused request and a reply with a line break all fail.
    struct Case {
        // A fresh token in the last two cases makes sure that the failure comes from the refused
        // request or the line break and not from the token. Settings carry over between cases,
        // which is why the third one sets refuse_csr back to false.
        const char* what;
        json settings;
        bool fresh_token;
        KytVazStatusCode status;
    } cases[] = {
        {"used token", json::object(), false, KYT_VAZ_STATUS_FORBIDDEN},
        {"refused CSR", {{"refuse_csr", true}}, true, KYT_VAZ_STATUS_BAD_REQUEST},
        {"line break after the base64", {{"refuse_csr", false}, {"sign_reply_suffix", "\n"}}, true,
         KYT_VAZ_STATUS_UNEXPECTED_VALUE},
    };
    for (const Case& c : cases) {
        V3(c.settings);
        // Starts as the token already spent on the successful request above, which is just what
        // the first case needs.
        std::string provider = token.value();
        if (c.fresh_token) {
            auto fresh = vaz.renew_peer_id_v3(kClientPeerId, signer, kTimeout);
            ASSERT_TRUE(fresh);
            provider = fresh.value();
        }
        auto failed = vaz.request_cert_to_grell_v3(csr.value(), provider, kTimeout);
        ASSERT_FALSE(failed) << c.what;
        EXPECT_EQ(failed.error(), c.status) << c.what;
    }
}

// ---- registration ----

int GiveToken(void*, KytVaz*, char* buffer, size_t size)
{
    // snprintf keeps the write within size and ends the text with a zero byte; the return value 1
    // reports that a token was supplied.
    return snprintf(buffer, size, "%s", "access-secret-42") > 0 ? 1 : 0;
}

// Registers twice, first without and then with an access-token callback, so that the two records
// differ in just the http-authorization header.
TEST_F(V3Test, ClientRegistration)
{
    const PeerSigner signer = Signer(kClientPeerId, Cert("client"), Key("client"));
    const Vaz vaz(client_);
    KytVaz_SetVersion(client_, 3);
    ASSERT_TRUE(vaz.register_client_v3(signer, kTimeout));
    // The cast makes the compiler check GiveToken against the callback's exact type before
    // KytCallbackFunction hides that type.
    ASSERT_TRUE(KytVaz_RegisterCallback(client_, KYT_VAZ_CB_ON_GET_ACCESS_TOKEN,
                                        KytCallbackFunction(static_cast<KytVazOnGetAccessTokenFn>(GiveToken)),
                                        nullptr));
    ASSERT_TRUE(vaz.register_client_v3(signer, kTimeout));

    const auto records = RequestsTo(std::string("/drex/peer/") + kClientPeerId + "/register");
    ASSERT_EQ(records.size(), 2u);
    for (const json& record : records) {
        EXPECT_EQ(record["method"], "PUT");
        EXPECT_TRUE(record["signature"]["valid"]) << record["signature"];
        EXPECT_EQ(record["body"], R"({"machine_name":"desk-07","client_type":"Desktop"})");
        EXPECT_EQ(kyt_vaz_test::RecordedHeader(record, "vaz-version"), (std::vector<std::string>{"3"}));
        // The request has a JSON body but names no content type. RecordedHeader is used here
        // because CallHeaders would silently skip libcurl's default form type.
        EXPECT_TRUE(kyt_vaz_test::RecordedHeader(record, "content-type").empty());
    }
    EXPECT_EQ(CallHeaders(records[0]),
              (std::vector<std::string>{"vaz-peer-certificate", "vaz-peer-id", "authorization", "vaz-version"}));
    EXPECT_EQ(CallHeaders(records[1]), (std::vector<std::string>{"vaz-peer-certificate", "vaz-peer-id",
                                                                 "authorization", "vaz-version",
                                                                 "http-authorization"}));
    EXPECT_EQ(kyt_vaz_test::RecordedHeader(records[1], "http-authorization"),
              (std::vector<std::string>{"Bearer access-secret-42"}));

    // The service process has no client type that the broker takes: refused before any request.
    Reset();
    KytVaz_SetServiceProcess(client_, true);
    auto refused = vaz.register_client_v3(signer, kTimeout);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), KYT_VAZ_STATUS_INTERNAL);
    // Put back so that the next refusal can come only from the machine name, which is not valid
    // UTF-8.
    KytVaz_SetServiceProcess(client_, false);
    client_->machineName.Set("\xff");
    auto no_name = vaz.register_client_v3(signer, kTimeout);
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error(), KYT_VAZ_STATUS_INTERNAL);
    // Covers both refusals since the Reset: neither the service process nor the unreadable name
    // led to a request.
    EXPECT_TRUE(Requests().empty());
}

TEST_F(V3Test, HostRegistrationStoresIdAndPopToken)
{
    const PeerSigner signer = Signer(kHostPeerId, Cert("host"), Key("host"));
    const Vaz vaz(client_);
    // No server has been given to the client yet, so there is no server type to register with and
    // the call stops before sending.
    auto no_server = vaz.register_host_v3(signer, kTimeout);
    ASSERT_FALSE(no_server) << "server type \"none\"";
    EXPECT_EQ(no_server.error(), KYT_VAZ_STATUS_INTERNAL);
    EXPECT_TRUE(Requests().empty());

    GiveServer();
    V3({{"vaz_id", "host-id-1"}});
    ASSERT_TRUE(vaz.register_host_v3(signer, kTimeout));
    EXPECT_STREQ(KytVaz_GetId(client_), "host-id-1");
    // The broker's own record of the token it handed to this peer, so the client's copy is
    // compared with the source.
    const std::string pop = V3State()["pop_tokens"][kHostPeerId].get<std::string>();
    // Must come before the comparison, which would otherwise build a string from a null pointer.
    ASSERT_NE(KytVaz_GetPopToken(client_), nullptr);
    EXPECT_EQ(KytVaz_GetPopToken(client_), pop);
    const json record = RequestsTo(std::string("/drex/peer/") + kHostPeerId + "/register").at(0);
    EXPECT_EQ(record["body"], R"({"machine_name":"desk-07","server_type":"Standalone"})")
        << "without USERDOMAIN no domain is sent";
    EXPECT_TRUE(record["signature"]["valid"]);

    // With USERDOMAIN set the domains go only when the machine has a DNS domain too.
    KytEnv_Set("USERDOMAIN", "CORP");
    ASSERT_TRUE(vaz.register_host_v3(signer, kTimeout));
    char dns[128] = {};
    // The expected body is worked out from this machine's real DNS domain, so the check holds both
    // where there is one and where there is none.
    const int dns_result = KytVazUtil_GetDnsDomain(dns, sizeof(dns));
    const auto domains = vaz::v3_detail::MakeHostDomains("CORP", dns_result, dns);
    vaz::RegisterBody expected{"desk-07", vaz::HostRegistration{vaz::ServerType::Standalone, domains.user_domain,
                                                                domains.user_dns_domain}};
    EXPECT_EQ(RequestsTo(std::string("/drex/peer/") + kHostPeerId + "/register").back()["body"],
              vaz::WriteRegisterBody(expected));
    // Read again because this registration's reply brought its own Pop-Token, and the client must
    // hold the latest.
    const std::string second_pop = V3State()["pop_tokens"][kHostPeerId].get<std::string>();
    EXPECT_EQ(KytVaz_GetPopToken(client_), second_pop);

    // A reply without Pop-Token keeps the new id; one without Vaz-Id stores nothing.
    V3({{"vaz_id", "host-id-2"}, {"omit_pop_token", true}});
    auto no_pop = vaz.register_host_v3(signer, kTimeout);
    ASSERT_FALSE(no_pop);
    EXPECT_EQ(no_pop.error(), KYT_VAZ_STATUS_UNEXPECTED_VALUE);
    // The id is stored before the missing token is noticed, so a failed call can still have
    // changed the id. Code that relies on the old id after an error would break here.
    EXPECT_STREQ(KytVaz_GetId(client_), "host-id-2");
    V3({{"vaz_id", "host-id-3"}, {"omit_pop_token", false}, {"omit_vaz_id", true}});
    auto no_id = vaz.register_host_v3(signer, kTimeout);
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error(), KYT_VAZ_STATUS_UNEXPECTED_VALUE);
    EXPECT_STREQ(KytVaz_GetId(client_), "host-id-2");
    // Still the token of the second registration, so neither of the two failing replies touched
    // it.
    EXPECT_EQ(KytVaz_GetPopToken(client_), second_pop) << "nothing stored";

    // Only 200 is success.
    Script({{"path", std::string("/drex/peer/") + kHostPeerId + "/register"}, {"status", 201},
            {"headers", {{"Vaz-Id", "x"}, {"Pop-Token", "y"}}}});
    // The scripted reply has both headers, so the status 201 is the only reason left to refuse it,
    // and the id "x" must not be stored.
    auto created = vaz.register_host_v3(signer, kTimeout);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), KYT_VAZ_STATUS_INTERNAL);
    EXPECT_STREQ(KytVaz_GetId(client_), "host-id-2");
}

} // namespace
