/*
 * Runs the client data functions against a local HTTPS server that stores JSON records by id, so a
 * test can plant a record, call the code and read back what was posted. A record names a broker
 * and a target id: the tests write one under a key, read it back for a matching broker, and apply
 * the record behind an invitation link to session settings. The fixture trusts the server's CA and
 * makes that server the link service before a test runs. It also generates a fresh key for each
 * test, whose text form is the record id.
 */
#include "client/clientdata.h"

#include "core/settings.h"
#include "core/urlprotocol.h"
#include "rtc/webpki.h"
#include "support/https_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kBroker = "wss://broker.example";

class ClientDataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY", "http_proxy"})
            unsetenv(name);
        ASSERT_TRUE(server_.ok());
        pki_ = KytWebPki_Get();
        ASSERT_NE(pki_, nullptr);
        const std::string ca = server_.caPem();
        // The length includes the terminating NUL, which mbedTLS needs to recognize PEM text.
        ASSERT_EQ(mbedtls_x509_crt_parse(KytWebPki_GetCaChainHandle(pki_),
                                         reinterpret_cast<const unsigned char*>(ca.c_str()), ca.size() + 1),
                  0);
        KytUrlProtocol_SetLinkServiceUrl(server_.Url("").c_str());
        ASSERT_TRUE(KytGuid_Generate(&key_));
        char text[KYT_GUID_STRING_LENGTH + 1];
        // This spelling has to equal the one the client puts in its URL, or planted records would
        // not be found; RecordUrlOfAKey checks that.
        ASSERT_TRUE(KytGuid_BinToStr(&key_, text, 0));
        record_ = text;
    }
    void TearDown() override
    {
        KytUrlProtocol_SetLinkServiceUrl(nullptr);
        if (pki_)
            KytWebPki_Release();
    }
    // Parsing without exceptions turns a malformed record into a discarded value, so a comparison
    // fails instead of the test ending in a throw.
    nlohmann::json Stored() const { return nlohmann::json::parse(server_.ReadRecord(record_), nullptr, false); }
    int Posts() const
    {
        const std::string log = server_.Requests();
        int count = 0;
        // The search resumes one character past the last hit, so repeated posts in the log are
        // counted separately.
        for (size_t at = log.find("POST /key/"); at != std::string::npos; at = log.find("POST /key/", at + 1))
            ++count;
        return count;
    }

    kyt_test::HttpsServer server_{KYT_SOURCE_DIR};
    KytWebPki* pki_ = nullptr;
    KytGuid key_{};
    std::string record_;
};

TEST_F(ClientDataTest, RecordUrlOfAKey)
{
    // An all-zero key is not refused; it gives a URL with the zeros written out in full.
    KytGuid nil{};
    KytClientData* data = KytClientData_New(&nil);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(kyt_client_data_detail::GetUrl(data)),
              server_.Url("/key/00000000-0000-0000-0000-000000000000"));
    KytClientData_Free(data);
    data = KytClientData_New(&key_);
    EXPECT_EQ(std::string(kyt_client_data_detail::GetUrl(data)), server_.Url("/key/" + record_));
    KytClientData_Free(data);
}

TEST_F(ClientDataTest, PersistCreatesOrUpdatesTheRecord)
{
    // No record yet (404): a new one is posted.
    ASSERT_TRUE(KytClientData_PersistTargetId(&key_, kBroker, "123456789"));
    EXPECT_EQ(Stored(), nlohmann::json({{"vazUrl", kBroker}, {"targetId", "123456789"}}));
    // Other members survive; ours are replaced.
    ASSERT_TRUE(server_.PutRecord(record_, R"({"note":"keep me","vazUrl":"wss://old","targetId":"1"})"));
    // The update merges into the fetched object: target id "1" becomes "987" and the unknown
    // member "note" is posted back unchanged.
    ASSERT_TRUE(KytClientData_PersistTargetId(&key_, kBroker, "987"));
    EXPECT_EQ(Stored(), nlohmann::json({{"note", "keep me"}, {"vazUrl", kBroker}, {"targetId", "987"}}));
    // A reply that is no JSON: only our two members are posted.
    ASSERT_TRUE(server_.PutRecord(record_, "<html>not json</html>"));
    // The fetch succeeded here and merely gave no usable object, so replacing the record is
    // allowed, unlike after a failed fetch.
    ASSERT_TRUE(KytClientData_PersistTargetId(&key_, kBroker, "5"));
    EXPECT_EQ(Stored(), nlohmann::json({{"vazUrl", kBroker}, {"targetId", "5"}}));
    EXPECT_FALSE(KytClientData_PersistTargetId(nullptr, kBroker, "5"));
    EXPECT_FALSE(KytClientData_PersistTargetId(&key_, kBroker, nullptr));
}

TEST_F(ClientDataTest, RecordThatCannotBeFetchedIsNotOverwritten)
{
    const std::string original = R"({"note":"precious","vazUrl":"wss://other","targetId":"42"})";
    ASSERT_TRUE(server_.PutRecord(record_, original));
    // The companion record named "<id>.status" makes the server answer requests for that id with
    // 500.
    ASSERT_TRUE(server_.PutRecord(record_ + ".status", "500"));
    // A 404 proves there is no record, but a 500 says nothing about what is stored. Posting after
    // it could wipe out members the client never saw, so no POST may be sent.
    EXPECT_FALSE(KytClientData_PersistTargetId(&key_, kBroker, "1"));
    EXPECT_EQ(Posts(), 0);
    EXPECT_EQ(server_.ReadRecord(record_), original);
    char buffer[32] = "untouched";
    EXPECT_FALSE(KytClientData_RetrieveTargetId(&key_, "wss://other", buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "untouched");
}

TEST_F(ClientDataTest, RetrieveMatchesTheBrokerIgnoringCase)
{
    // The size counts the terminating NUL: with 8, "123456789012" is cut to the seven characters
    // "1234567" and still reported as found. A numeric target id, an array and text that is no
    // JSON count as not found.
    struct Case {
        const char* record;
        const char* broker;
        size_t size;
        bool found;
        const char* value;
    } cases[] = {
        {R"({"vazUrl":"WSS://Broker.Example","targetId":"123456789012"})", kBroker, 64, true, "123456789012"},
        {R"({"vazUrl":"wss://broker.example","targetId":"123456789012"})", kBroker, 8, true, "1234567"},
        {R"({"vazUrl":"wss://another.example","targetId":"1"})", kBroker, 64, false, "untouched"},
        {R"({"vazUrl":"wss://broker.example"})", kBroker, 64, false, "untouched"},
        {R"({"vazUrl":"wss://broker.example","targetId":7})", kBroker, 64, false, "untouched"},
        {R"(["vazUrl"])", kBroker, 64, false, "untouched"},
        {"not json", kBroker, 64, false, "untouched"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(server_.PutRecord(record_, c.record));
        // The marker shows that a failed lookup leaves the caller's buffer as it was.
        char buffer[64] = "untouched";
        EXPECT_EQ(KytClientData_RetrieveTargetId(&key_, c.broker, buffer, c.size), c.found) << c.record;
        EXPECT_STREQ(buffer, c.value) << c.record;
    }
}

TEST_F(ClientDataTest, LoadClientDataSetsTheTargetIdOfTheLink)
{
    KytSettings* settings = KytSettings_New(0, nullptr);
    ASSERT_NE(settings, nullptr);
    ASSERT_TRUE(server_.PutRecord("inv1", R"({"vazUrl":"WSS://BROKER.example","targetId":"111222333"})"));
    ASSERT_TRUE(server_.PutRecord("inv2", R"({"vazUrl":"wss://other.example","targetId":"444"})"));
    ASSERT_TRUE(server_.PutRecord("inv3", R"({"vazUrl":"wss://broker.example"})"));

    EXPECT_EQ(KytClientData_LoadClientData(server_.Url("/inv1").c_str(), kBroker, settings), 1);
    ASSERT_NE(KytSettings_GetTargetId(settings), nullptr);
    EXPECT_STREQ(KytSettings_GetTargetId(settings), "111222333");
    // These run after a successful load, so each failure must also leave the target id 111222333
    // in place.
    struct Case {
        std::string link;
        const char* broker;
    } failures[] = {
        {server_.Url("/inv2"), kBroker},    // another broker's record
        {server_.Url("/inv3"), kBroker},    // no target id
        {server_.Url("/none"), kBroker},    // no record
        {server_.Url("/inv1"), nullptr},    // no broker URL
        {"http://127.0.0.1/inv1", kBroker}, // not https
    };
    for (const Case& c : failures) {
        EXPECT_EQ(KytClientData_LoadClientData(c.link.c_str(), c.broker, settings), -1) << c.link;
        EXPECT_STREQ(KytSettings_GetTargetId(settings), "111222333") << c.link;
    }
    EXPECT_EQ(KytClientData_LoadClientData(server_.Url("/inv1").c_str(), kBroker, nullptr), -1);
    // An invitation id alone goes to the link service.
    ASSERT_TRUE(server_.PutRecord("inv4", R"({"vazUrl":"wss://broker.example","targetId":"555"})"));
    // The bare id leads to the same server as a full link because SetUp made it the link service.
    EXPECT_EQ(KytClientData_LoadClientData("inv4", kBroker, settings), 1);
    EXPECT_STREQ(KytSettings_GetTargetId(settings), "555");
    KytSettings_Free(settings);
}

} // namespace
