// The OAuth client against the identity-service stand-in (tests/support/fakes/identity.py) over HTTPS with the
// stack's private CA; the stand-in checks the assertion and the PKCE verifier with PyJWT and python3-cryptography.
#include "rtc/oauth.h"

#include "utils/app.h"
#include "pki/x509/base64.h"
#include "rtc/certdata.h"
#include "rtc/oauth_internal.h"
#include "rtc/webpki.h"
#include "support/fake_services.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "utils/log.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using kyt_test::FakeServices;
using kyt_test::LogCapture;
using kyt_test::WaitUntil;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kClientId = "drex-test-client";
// Holds a space on purpose, so the requests show whether values are escaped: the device request
// must carry it as openid%20profile.
constexpr const char* kScope = "openid profile";

// The application object's folders for this test process: its own, never the user's.
void UsePrivateFolders()
{
    // A static object, so the folder goes when the test process ends.
    static kyt_test::TempDir folder("kyt_oauth_data");
    // A static initialiser runs once per process, so later calls leave the two paths alone. The
    // call must come before the application object is first used, which is why the fixture makes
    // it at the start of SetUp.
    static const bool pointed = [] {
        setenv("DREX_DATA_PATH", folder.Path("data").c_str(), 1);
        setenv("DREX_SYSTEM_PATH", folder.Path("system").c_str(), 1);
        return true;
    }();
    (void)pointed;
    for (const char* name : {"all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"})
        unsetenv(name);
}

// The text belongs to the application object, so it is copied into a string before the reference
// is given back.
std::string UniqueId()
{
    KytApp* app = KytApp_Get();
    std::string text = KytApp_GetUniqueId(app)->text;
    KytApp_Release();
    return text;
}

std::string DataFolder()
{
    KytApp* app = KytApp_Get();
    std::string text = KytApp_GetDataPath(app);
    KytApp_Release();
    return text;
}

// A file that cannot be opened yields an empty string and no error. Callers that expect content
// must therefore check for something in it.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Holds the web trust store for the test with the stand-ins' CA in it.
class TrustedCa {
public:
    // Adds the CA to the shared chain of the store. The length includes the terminating zero,
    // because mbedtls requires it to be counted for PEM input. A result other than 0 means that at
    // least one certificate was not read, so ok_ stays false.
    explicit TrustedCa(const std::string& pem) : store_(KytWebPki_Get())
    {
        if (store_ && !pem.empty())
            ok_ = mbedtls_x509_crt_parse(KytWebPki_GetCaChainHandle(store_),
                                         reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1) == 0;
    }
    // Gives back the reference only if one was obtained, so that the gets and releases of the
    // store stay in balance.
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

// Lets unique_ptr free clients, so a test that returns early at a failed ASSERT still releases its
// client.
struct ClientDeleter {
    void operator()(KytOAuthClient* client) const { KytOAuthClient_Free(client); }
};
using Client = std::unique_ptr<KytOAuthClient, ClientDeleter>;

// Runs on the polling thread while the test thread reads the counter, which is why the context is
// an atomic.
void OnSuccess(void* context)
{
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

class OAuthTest : public ::testing::Test {
protected:
    // The folders come first because the client and the trust store may reach the application
    // object. A failed ASSERT here keeps the test body from running against a server that did not
    // start.
    void SetUp() override
    {
        UsePrivateFolders();
        ASSERT_TRUE(fakes_.ok()) << fakes_.Log();
        ASSERT_TRUE(trust_.ok());
        base_ = "https://127.0.0.1:" + std::to_string(fakes_.port("identity", "https"));
        client_ = NewClient();
        ASSERT_TRUE(client_);
    }

    // Makes a further client with the same settings and no shared login. Tests use it for
    // independent rounds or to act as the next start of the program.
    Client NewClient() const
    {
        Client client(KytOAuthClient_New());
        if (client) {
            KytOAuthClient_SetBaseUrl(client.get(), base_.c_str());
            KytOAuthClient_SetClientId(client.get(), kClientId);
            KytOAuthClient_SetScope(client.get(), kScope);
        }
        return client;
    }

    Json Control(const std::string& method, const std::string& path, const Json& body = Json::object()) const
    {
        FakeServices::Reply reply = fakes_.Control(method, path, body.dump());
        EXPECT_EQ(reply.status, 200) << method << " " << path << ": " << reply.body;
        return reply.Json();
    }
    void Fault(const Json& fault) const { Control("POST", "/identity/fault", fault); }
    void Configure(const Json& settings) const { Control("POST", "/identity/config", settings); }

    // The requests the stand-in received on a route, in order.
    std::vector<Json> Requests(const std::string& route) const
    {
        std::vector<Json> found;
        // Returns the requests of one route from the common log, oldest first. The log runs on for
        // the whole test, so counts include what earlier steps sent.
        for (const Json& entry : Control("GET", "/identity/requests"))
            if (entry["route"] == route)
                found.push_back(entry);
        return found;
    }
    std::string DeviceState(const std::string& code) const
    {
        Json state = Control("GET", "/identity/state");
        // The key is checked first because indexing a missing one would add a null, and taking a
        // string from null throws. An unknown code gives an empty text.
        return state["devices"].contains(code) ? state["devices"][code]["state"].get<std::string>() : "";
    }
    // The second argument is the last part of the control path: "approve", "deny" or "expire".
    Json Device(const std::string& code, const std::string& change) const
    {
        return Control("POST", "/identity/" + change, {{"device_code", code}});
    }

    // A device login through to the token, the user approving at once; the device code.
    std::string LogIn(KytOAuthClient* client, const std::string& username = "test.user") const
    {
        // Works without the polling thread: the approval is in place before GetAccessToken asks,
        // so a single token request is enough. An empty result means failure, which callers check
        // before they go on.
        if (KytOAuthClient_SendAuthorizationRequest(client) != 1)
            return "";
        // Copied at once, because the client's text may change with later requests.
        const std::string code = KytOAuthClient_GetDeviceCode(client);
        Control("POST", "/identity/approve", {{"device_code", code}, {"username", username}});
        return KytOAuthClient_GetAccessToken(client, true) ? code : "";
    }

    // No record holds any of the texts.
    static void ExpectNotLogged(const LogCapture& log, const std::vector<std::string>& secrets)
    {
        // Searches each captured record for each secret. Empty secrets are skipped, since an empty
        // text is found in every string and would fail each record.
        for (const kyt_test::LogRecord& record : log.Records())
            for (const std::string& secret : secrets)
                if (!secret.empty()) {
                    EXPECT_EQ(record.text.find(secret), std::string::npos) << "logged: " << record.text;
                }
    }

    FakeServices fakes_{"identity"};
    TrustedCa trust_{fakes_.caPem()};
    std::string base_;
    Client client_;
};

// Calls the getter twice and finds one request for the configuration, so the second answer comes
// from what the client kept.
TEST_F(OAuthTest, DiscoveryIsFetchedOnceAndNamesTheEndpoints)
{
    const char* endpoint = KytOAuthClient_GetUserInfoEndpoint(client_.get());
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(std::string(endpoint), base_ + "/openid/userinfo");
    EXPECT_STREQ(KytOAuthClient_GetUserInfoEndpoint(client_.get()), endpoint);
    ASSERT_EQ(Requests("openid").size(), 1u);
    EXPECT_EQ(Requests("openid")[0]["headers"]["User-Agent"], KYT_CURL_USER_AGENT);
}

// Walks through the whole login: request a device code, poll in the background, approve, wait for
// the end, use the token. The later checks compare the requests the server saw with what the
// client reports.
TEST_F(OAuthTest, DeviceLoginEndToEndWithThePollingThread)
{
    LogCapture log;
    std::atomic<int> successes{0};
    ASSERT_TRUE(KytOAuthClient_RegisterCallback(client_.get(), KYT_OAUTH_CALLBACK_SUCCESS,
                                                KytCallbackFunction(OnSuccess), &successes));
    EXPECT_FALSE(
        KytOAuthClient_RegisterCallback(client_.get(), "OnSomethingElse", KytCallbackFunction(OnSuccess), &successes));
    // Before the device authorisation there is nothing to show, and null says so.
    EXPECT_EQ(KytOAuthClient_GetVerificationUri(client_.get()), nullptr);
    ASSERT_EQ(KytOAuthClient_SendAuthorizationRequest(client_.get()), 1);
    const std::string code = KytOAuthClient_GetDeviceCode(client_.get());
    EXPECT_EQ(DeviceState(code), "pending");
    EXPECT_EQ(std::string(KytOAuthClient_GetVerificationUri(client_.get())), base_ + "/device");

    const std::vector<Json> asked = Requests("device");
    ASSERT_EQ(asked.size(), 1u);
    // The body is compared as a whole, so the order of the fields and the escaping of the space in
    // the scope are fixed too.
    EXPECT_EQ(asked[0]["body"], "client_id=drex-test-client&scope=openid%20profile&auth_type=none&prompt=select_account");
    EXPECT_EQ(asked[0]["headers"]["Content-Type"], "application/x-www-form-urlencoded");

    ASSERT_EQ(KytOAuthClient_StartTokenRequestThread(client_.get()), 1);
    // Two requests are awaited because one would not show that the thread repeats its question
    // while the user has not answered.
    ASSERT_TRUE(WaitUntil([&] { return Requests("token").size() >= 2; }, 30s)) << "the thread does not poll";
    EXPECT_EQ(KytOAuthClient_StartTokenRequestThread(client_.get()), 1); // already running: no second thread
    EXPECT_EQ(successes.load(), 0);
    EXPECT_TRUE(KytOAuthClient_IsAuthorizationPending(client_.get()));
    Device(code, "approve");

    kyt_event finish = KytOAuthClient_GetFinishEventHandle(client_.get());
    // The finish event is the signal that the thread is done. The counter is read after it, since
    // the callback runs on the other thread and an earlier look could still find 0.
    ASSERT_EQ(kyt_wait_single(finish, 30000), KYT_WAIT_OBJECT_0);
    EXPECT_EQ(successes.load(), 1);
    EXPECT_FALSE(KytOAuthClient_IsAuthorizationPending(client_.get()));
    const std::vector<Json> polls = Requests("token");
    // Every poll must go out with the same body. The colons of the grant type appear as %3A.
    for (const Json& poll : polls) {
        EXPECT_EQ(poll["path"], "/openid/token"); // the configuration's endpoint
        EXPECT_EQ(poll["body"], "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"
                                "&client_id=drex-test-client&device_code=" +
                                    code);
    }
    // The last poll is the one that brought the token; the test stopped it being answered earlier
    // by approving late.
    EXPECT_EQ(polls.back()["status"], 200);

    const char* token = KytOAuthClient_GetAccessToken(client_.get(), true);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(Requests("token").size(), polls.size()) << "a held token is used, not fetched again";
    EXPECT_EQ(KytOAuthClient_StopTokenRequestThread(client_.get()), 1);
    EXPECT_EQ(successes.load(), 1);
    EXPECT_STREQ(KytOAuthClient_GetDeviceCode(client_.get()), code.c_str()); // kept for renewals

    ExpectNotLogged(log, {token, code});
}

// Plays the answers a login can meet. Pending and slow_down let the thread go on, while a token or
// another error ends it, and only the token may call the callback.
TEST_F(OAuthTest, PollingAnswers)
{
    struct Case {
        const char* name;
        std::vector<std::string> answers; // scripted answers of the first polls
        const char* change;               // what the user does after them ("" nothing)
        bool success;
        const char* logged; // error-level text, or ""
    } cases[] = {
        {"slow down, then approved", {"slow_down", "authorization_pending", "slow_down"}, "approve", true, ""},
        {"denied", {"authorization_pending"}, "deny", false, "IsAuthorizationPending error received: access_denied"},
        {"expired", {}, "expire", false, "IsAuthorizationPending error received: expired_token"},
        {"other error", {"server_error"}, "", false, "IsAuthorizationPending error received: server_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Client client = NewClient();
        std::atomic<int> successes{0};
        KytOAuthClient_RegisterCallback(client.get(), KYT_OAUTH_CALLBACK_SUCCESS, KytCallbackFunction(OnSuccess),
                                        &successes);
        ASSERT_EQ(KytOAuthClient_SendAuthorizationRequest(client.get()), 1);
        const std::string code = KytOAuthClient_GetDeviceCode(client.get());
        // Kept so that the check after the login can show that the slow_down answers did not
        // change it.
        const int interval = KytOAuthClient_GetPollInterval(client.get());
        // The script is set before the thread starts; otherwise the first poll could get an
        // ordinary answer and the sequence would be shifted.
        Control("POST", "/identity/script", {{"device_code", code}, {"answers", c.answers}});
        // The cases share one request log, so the wait below counts from here. With 4 earlier
        // polls and 3 scripted answers it waits for 7 in total.
        const size_t before = Requests("token").size();
        ASSERT_EQ(KytOAuthClient_StartTokenRequestThread(client.get()), 1);
        ASSERT_TRUE(WaitUntil([&] { return Requests("token").size() >= before + c.answers.size(); }, 30s));
        // The user acts only after the scripted answers are used up. The server_error row needs no
        // action, since that answer itself ends the login.
        if (*c.change)
            Device(code, c.change);
        ASSERT_EQ(kyt_wait_single(KytOAuthClient_GetFinishEventHandle(client.get()), 30000), KYT_WAIT_OBJECT_0);
        EXPECT_EQ(successes.load(), c.success ? 1 : 0);
        EXPECT_EQ(KytOAuthClient_GetPollInterval(client.get()), interval) << "slow_down keeps the interval";
        if (*c.logged) {
            EXPECT_EQ(log.Count(KYT_LOG_ERROR, c.logged), 1);
        }
        // The thread has already finished by itself at this point, and stopping it must still
        // report success.
        EXPECT_EQ(KytOAuthClient_StopTokenRequestThread(client.get()), 1);
    }
}

// Stops a login half-way, checks that no success was reported, then approves and starts again with
// the same device code.
TEST_F(OAuthTest, StopEndsAPendingLoginAndTheThreadRunsAgainAfterwards)
{
    std::atomic<int> successes{0};
    KytOAuthClient_RegisterCallback(client_.get(), KYT_OAUTH_CALLBACK_SUCCESS, KytCallbackFunction(OnSuccess),
                                    &successes);
    ASSERT_EQ(KytOAuthClient_SendAuthorizationRequest(client_.get()), 1);
    const std::string code = KytOAuthClient_GetDeviceCode(client_.get());
    ASSERT_EQ(KytOAuthClient_StartTokenRequestThread(client_.get()), 1);
    // Waits for a poll to reach the server, so that the stop meets a login that is really under
    // way.
    ASSERT_TRUE(WaitUntil([&] { return !Requests("token").empty(); }, 30s));
    EXPECT_EQ(KytOAuthClient_StopTokenRequestThread(client_.get()), 1);
    // A stop signals the end as well, so code waiting for the finish event does not hang. The
    // counter of successes tells the two endings apart.
    EXPECT_TRUE(kyt_event_is_set(KytOAuthClient_GetFinishEventHandle(client_.get())));
    EXPECT_EQ(successes.load(), 0);

    // A stop leaves the stop event set: a new start must still poll and finish the login.
    Device(code, "approve");
    ASSERT_EQ(KytOAuthClient_StartTokenRequestThread(client_.get()), 1);
    // The stop left the finish event set, so the new start has to clear it. If it did not, this
    // wait would return at once and the counter below would still be 0.
    ASSERT_EQ(kyt_wait_single(KytOAuthClient_GetFinishEventHandle(client_.get()), 30000), KYT_WAIT_OBJECT_0);
    EXPECT_EQ(successes.load(), 1);
}

// Reads from a second thread while the polling thread replaces the token and other fields, and
// keeps all pointers it was given.
TEST_F(OAuthTest, OtherThreadsReadWhileThePollingThreadWorks)
{
    std::atomic<int> successes{0};
    KytOAuthClient_RegisterCallback(client_.get(), KYT_OAUTH_CALLBACK_SUCCESS, KytCallbackFunction(OnSuccess),
                                    &successes);
    ASSERT_EQ(KytOAuthClient_SendAuthorizationRequest(client_.get()), 1);
    const std::string code = KytOAuthClient_GetDeviceCode(client_.get());
    ASSERT_EQ(KytOAuthClient_StartTokenRequestThread(client_.get()), 1);
    kyt_event finish = KytOAuthClient_GetFinishEventHandle(client_.get());
    // Both variables are written by the window thread and read here after join, which puts the
    // accesses in order without a lock.
    std::string name;
    size_t readings = 0;
    // The login window's reads; every text handed out must stay readable while the other thread replaces fields.
    std::thread window([&] {
        // Collects each pointer handed out during the loop. The list is read again in full on
        // every round, so texts from the first round are used long after newer ones replaced them.
        std::vector<const char*> seen;
        // Goes on until the login has ended and the user name is known, because the name can be
        // had only once there is a token.
        while (!kyt_event_is_set(finish) || name.empty()) {
            for (const char* text :
                 {KytOAuthClient_GetAccessToken(client_.get(), true), KytOAuthClient_GetVerificationUri(client_.get()),
                  KytOAuthClient_GetDeviceCode(client_.get()), KytOAuthClient_GetUsername(client_.get(), true)})
                if (text)
                    seen.push_back(text);
            // Building a string walks the text up to its terminator, so a pointer whose memory was
            // released would be read here.
            for (const char* text : seen)
                readings += std::string(text).size() > 0;
            if (const char* user = KytOAuthClient_GetUsername(client_.get(), true))
                name = user;
            std::this_thread::sleep_for(20ms);
        }
    });
    // Four polls give the reader time to overlap with several updates before the approval brings
    // the largest change.
    ASSERT_TRUE(WaitUntil([&] { return Requests("token").size() >= 4; }, 30s));
    Device(code, "approve");
    EXPECT_EQ(kyt_wait_single(finish, 30000), KYT_WAIT_OBJECT_0);
    window.join();
    EXPECT_EQ(successes.load(), 1);
    EXPECT_EQ(name, "test.user");
    EXPECT_GT(readings, 0u);
}

// Carries the client along with the counter, because the callback receives a single context
// pointer.
struct StopFromCallback {
    KytOAuthClient* client;
    std::atomic<int> calls{0};
};

// Called by the polling thread itself. A thread cannot join itself, so the stop must notice this
// case and return without waiting for its own end.
void StopOnSuccess(void* context)
{
    auto* state = static_cast<StopFromCallback*>(context);
    state->calls.fetch_add(1);
    EXPECT_EQ(KytOAuthClient_StopTokenRequestThread(state->client), 1); // the login window closing itself
}

TEST_F(OAuthTest, SuccessCallbackMayStopTheThread)
{
    StopFromCallback state{client_.get()};
    KytOAuthClient_RegisterCallback(client_.get(), KYT_OAUTH_CALLBACK_SUCCESS, KytCallbackFunction(StopOnSuccess),
                                    &state);
    ASSERT_EQ(KytOAuthClient_SendAuthorizationRequest(client_.get()), 1);
    // Approved before the thread starts, so the first poll already brings the token and the
    // callback.
    Device(KytOAuthClient_GetDeviceCode(client_.get()), "approve");
    ASSERT_EQ(KytOAuthClient_StartTokenRequestThread(client_.get()), 1);
    ASSERT_EQ(kyt_wait_single(KytOAuthClient_GetFinishEventHandle(client_.get()), 30000), KYT_WAIT_OBJECT_0);
    EXPECT_EQ(state.calls.load(), 1);
    // A new login starts a new thread after the one that stopped itself.
    ASSERT_EQ(KytOAuthClient_SendAuthorizationRequest(client_.get()), 1);
    Device(KytOAuthClient_GetDeviceCode(client_.get()), "approve");
    ASSERT_EQ(KytOAuthClient_StartTokenRequestThread(client_.get()), 1);
    // Reaching 2 shows that the second start made a working thread although the first one had
    // asked for its own end.
    ASSERT_TRUE(WaitUntil([&] { return state.calls.load() == 2; }, 30s));
    // The callback holds the address of the local state, while client_ is a member that outlives
    // this function. Freeing the client here makes sure that the thread is gone before state is.
    client_.reset(); // Free joins the thread
}

// Covers a stop during a transfer, when the thread is inside curl and cannot look at the stop
// event by itself.
TEST_F(OAuthTest, StopCutsShortAPollTheServerSitsOn)
{
    LogCapture log;
    ASSERT_EQ(KytOAuthClient_SendAuthorizationRequest(client_.get()), 1);
    // The server holds back its answer for 60 seconds, far longer than the transfer limit, so the
    // poll cannot end in an ordinary way during the test.
    Fault({{"route", "token"}, {"delay", 60}});
    ASSERT_EQ(KytOAuthClient_StartTokenRequestThread(client_.get()), 1);
    ASSERT_TRUE(WaitUntil([&] { return !Requests("token").empty(); }, 30s));
    EXPECT_EQ(KytOAuthClient_StopTokenRequestThread(client_.get()), 1);
    // Ended by the stop, not by the transfer's own 10 s limit.
    EXPECT_EQ(
        log.Count(
            KYT_LOG_WARN,
            "curl_easy_perform failure on call \"TokenRequest\": Operation was aborted by an application callback"),
        1);
}

// The reply gives seconds and the client keeps milliseconds. Fractions are cut before the
// conversion: 2.9 becomes 2 and then 2000, while 0.5 becomes 0 and falls back to 5000, like a
// zero, negative, missing or non-numeric value. The value 1e12 is held at 2147483 seconds, since
// 2147483000 still fits an int.
TEST_F(OAuthTest, PollIntervalFromTheDeviceAuthorisation)
{
    struct Case {
        Json interval; // null: left out of the reply
        int ms;
    } cases[] = {
        {nullptr, 5000}, {0, 5000}, {7, 7000}, {2.9, 2000}, {-3, 5000}, {0.5, 5000}, {"7", 5000}, {1e12, 2147483000},
    };
    // The default applies before any reply too, so a caller gets a usable wait time from the
    // start.
    EXPECT_EQ(KytOAuthClient_GetPollInterval(client_.get()), 5000); // no reply yet
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval.dump());
        // The setting holds for the replies that follow, so each case needs a fresh device
        // authorisation before the interval is read.
        Configure({{"interval", c.interval}});
        ASSERT_EQ(KytOAuthClient_SendAuthorizationRequest(client_.get()), 1);
        EXPECT_EQ(KytOAuthClient_GetPollInterval(client_.get()), c.ms);
    }
}

// Shows that no polling thread is needed for a renewal: GetAccessToken finds its token expired and
// fetches another with the device code it kept.
TEST_F(OAuthTest, ExpiredDeviceTokenIsRenewedWithTheSameDeviceCode)
{
    Configure({{"token_lifetime", 1}});
    const std::string code = LogIn(client_.get());
    ASSERT_FALSE(code.empty());
    // Copied, because the client replaces its token and the comparison below needs the old text.
    const std::string first = KytOAuthClient_GetAccessToken(client_.get(), true);
    EXPECT_EQ(Requests("token").size(), 1u); // within its second the token is held
    std::string second;
    // Asks every 50 ms. Until the second is over the same token comes back, and a renewal that
    // fails for a moment gives null, which simply means another round.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const char* token = KytOAuthClient_GetAccessToken(client_.get(), true);
            second = token ? token : "";
            return !second.empty() && second != first;
        },
        30s, 50ms));
    // Exactly two tokens were issued for this code, so the repeated questions were answered from
    // the held token and did not each fetch a new one.
    EXPECT_EQ(Control("GET", "/identity/state")["devices"][code]["issued"], 2);
    for (const Json& poll : Requests("token"))
        EXPECT_NE(poll["body"].get<std::string>().find("device_code=" + code), std::string::npos);
}

// Builds one part of a token: the JSON text encoded in base64url, which is how header and payload
// are written in a JWT.
std::string Segment(const Json& value)
{
    const std::string text = value.dump();
    return pki::x509::base64url_encode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The lifetime is the difference between the two times and runs from the moment of loading, so the
// clock of this machine need not agree with the server's. 4600 - 1000 gives 3600 seconds, or
// 3600000 ms.
TEST(OAuthJwtTest, ExpiryFromIssueAndExpiryTimes)
{
    struct Case {
        Json payload;
        // The range allows a second to pass between loading and asking. Where both bounds are -1
        // the answer must be exact.
        int low, high; // time left in ms right after loading; -1 never expires
    } cases[] = {
        {{{"iat", 1000}, {"exp", 4600}}, 3599000, 3600000},
        {{{"exp", 4600}}, -1, -1},
        {{{"iat", 1000}}, -1, -1},
        {{{"iat", 4600}, {"exp", 1000}}, -1, -1},
        {{{"iat", 1000}, {"exp", 1000}}, -1, -1},
        {{{"iat", 0}, {"exp", 4600}}, -1, -1},
        {{{"iat", -5}, {"exp", 4600}}, -1, -1},
        {{{"iat", "1000"}, {"exp", "4600"}}, -1, -1},
        {{{"iat", 1}, {"exp", 1e15}}, 2147483000, 2147483647}, // beyond the timer's range: cut to it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        KytOAuthJwt* token = KytOAuthJwt_New();
        ASSERT_NE(token, nullptr);
        // The third part is the same fixed text for each payload. Load accepts it, so a token that
        // loads has not had its signature verified.
        const std::string text = Segment({{"alg", "RS256"}, {"typ", "JWT"}}) + "." + Segment(c.payload) + ".c2ln";
        ASSERT_EQ(KytOAuthJwt_Load(token, text.c_str()), 1);
        EXPECT_STREQ(KytOAuthJwt_GetRaw(token), text.c_str());
        const int left = KytOAuthJwt_GetTimeLeft(token);
        EXPECT_GE(left, c.low);
        EXPECT_LE(left, c.high);
        // Tokens without a usable pair of times count as valid here as well, since -1 stands for
        // no known end.
        EXPECT_TRUE(KytOAuthJwt_IsValid(token));
        KytOAuthJwt_Free(token);
    }
    KytOAuthJwt* token = KytOAuthJwt_New();
    // Two parts are not enough for a token, which needs three.
    EXPECT_EQ(KytOAuthJwt_Load(token, "not.a-token"), -1);
    EXPECT_EQ(KytOAuthJwt_Load(token, nullptr), -1);
    // Issued at 10 and expiring at 11, these times are long past on the calendar. The token is
    // still valid for one second after loading, because only the difference counts.
    const std::string shortLived = Segment({{"alg", "RS256"}}) + "." + Segment({{"iat", 10}, {"exp", 11}}) + ".c2ln";
    ASSERT_EQ(KytOAuthJwt_Load(token, shortLived.c_str()), 1);
    EXPECT_TRUE(WaitUntil([&] { return !KytOAuthJwt_IsValid(token); }, 30s));
    // An expired token reports 0, which keeps it apart from the -1 of one that does not expire.
    EXPECT_EQ(KytOAuthJwt_GetTimeLeft(token), 0);
    KytOAuthJwt_Free(token);
    EXPECT_FALSE(KytOAuthJwt_IsValid(nullptr));
    EXPECT_EQ(KytOAuthJwt_SetHeader(nullptr, "{}"), -1);
}

// Fetches the name with the device token and then asks again. A single request on the route shows
// that the second answer was held.
TEST_F(OAuthTest, UserNameFromTheUserInformation)
{
    ASSERT_FALSE(LogIn(client_.get(), "ada.lovelace").empty());
    const std::string token = KytOAuthClient_GetAccessToken(client_.get(), true);
    const char* name = KytOAuthClient_GetUsername(client_.get(), true);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "ada.lovelace");
    EXPECT_STREQ(KytOAuthClient_GetUsername(client_.get(), true), "ada.lovelace");
    const std::vector<Json> asked = Requests("userinfo");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["headers"]["Authorization"], "Bearer " + token);
}

// Checks that a logout clears code, token and user together, so that nothing of the first user
// shows up in the login of the second.
TEST_F(OAuthTest, LogoutEndsTheDeviceLoginAndANewLoginStartsAfresh)
{
    // With no device code there is nothing to end, so the call fails before a request is sent.
    EXPECT_EQ(KytOAuthClient_Logout(client_.get()), -1); // no device code
    EXPECT_TRUE(Requests("logout").empty());
    const std::string code = LogIn(client_.get(), "first.user");
    ASSERT_FALSE(code.empty());
    ASSERT_STREQ(KytOAuthClient_GetUsername(client_.get(), true), "first.user");

    ASSERT_EQ(KytOAuthClient_Logout(client_.get()), 1);
    EXPECT_EQ(KytOAuthClient_GetDeviceCode(client_.get()), nullptr);
    EXPECT_EQ(DeviceState(code), "logged_out");
    ASSERT_EQ(Requests("logout").size(), 1u);
    EXPECT_EQ(Requests("logout")[0]["query"]["code"], code);
    // The first token had not expired, so null here means that the logout itself dropped it.
    EXPECT_EQ(KytOAuthClient_GetAccessToken(client_.get(), true), nullptr);

    // The next login polls for its own token and tells of it; the old user is gone.
    std::atomic<int> successes{0};
    KytOAuthClient_RegisterCallback(client_.get(), KYT_OAUTH_CALLBACK_SUCCESS, KytCallbackFunction(OnSuccess),
                                    &successes);
    ASSERT_EQ(KytOAuthClient_SendAuthorizationRequest(client_.get()), 1);
    const std::string second = KytOAuthClient_GetDeviceCode(client_.get());
    ASSERT_EQ(KytOAuthClient_StartTokenRequestThread(client_.get()), 1);
    // One of the three token requests belongs to the first login, so at least two polls were made
    // for the new code.
    ASSERT_TRUE(WaitUntil([&] { return DeviceState(second) == "pending" && Requests("token").size() >= 3; }, 30s));
    // A token left over from the first user would have ended the new login at once and raised this
    // counter.
    EXPECT_EQ(successes.load(), 0);
    Control("POST", "/identity/approve", {{"device_code", second}, {"username", "second.user"}});
    ASSERT_EQ(kyt_wait_single(KytOAuthClient_GetFinishEventHandle(client_.get()), 30000), KYT_WAIT_OBJECT_0);
    EXPECT_EQ(successes.load(), 1);
    EXPECT_STREQ(KytOAuthClient_GetUsername(client_.get(), true), "second.user");
}

// Separates two questions. SendTokenRequest reports whether an answer came, and
// IsAuthorizationPending judges what that answer says.
TEST_F(OAuthTest, ServerThatForgotTheDeviceCodeEndsTheLogin)
{
    ASSERT_FALSE(LogIn(client_.get()).empty());
    ASSERT_TRUE(fakes_.Restart("identity"));
    EXPECT_TRUE(Control("GET", "/identity/state")["devices"].empty());
    LogCapture log;
    EXPECT_EQ(KytOAuthClient_SendTokenRequest(client_.get()), 1); // an answer, with an error
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "HTTP request on token endpoint returned an error: invalid_grant"), 1);
    EXPECT_FALSE(KytOAuthClient_IsAuthorizationPending(client_.get()));
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "IsAuthorizationPending error received: invalid_grant"), 1);
    // The refused renewal also ends the use of the earlier token, so the caller has to log in
    // again.
    EXPECT_EQ(KytOAuthClient_GetAccessToken(client_.get(), true), nullptr);
}

// Builds the address without sending a request. A buffer that is too small comes back empty, so a
// cut address cannot be opened by mistake.
TEST_F(OAuthTest, LogoutUrl)
{
    char buffer[512];
    ASSERT_EQ(KytOAuthClient_GetLogoutUrl(client_.get(), buffer, sizeof(buffer)), 1);
    EXPECT_EQ(std::string(buffer), base_ + "/auth/fclogout?iss=" + kClientId);
    char small[16];
    EXPECT_EQ(KytOAuthClient_GetLogoutUrl(client_.get(), small, sizeof(small)), -1);
    EXPECT_STREQ(small, "");
    // Null removes a setting. Without a client id the address cannot be built, even though the
    // buffer is large enough.
    KytOAuthClient_SetClientId(client_.get(), nullptr);
    EXPECT_EQ(KytOAuthClient_GetClientId(client_.get()), nullptr);
    EXPECT_EQ(KytOAuthClient_GetLogoutUrl(client_.get(), buffer, sizeof(buffer)), -1);
}

// Fetches the chain repeatedly and compares it with the stored file. The flag tells the caller
// whether it differs, and a bad reply must leave both the file and its content alone.
TEST_F(OAuthTest, CaChainIsStoredWhenItChanges)
{
    ASSERT_EQ(KytOAuthClient_InitCertificatePath(client_.get()), 1);
    const std::string chainFile = DataFolder() + "/sarvo/127.0.0.1/" + UniqueId() + "-ca-chain.pem";
    // The data folder is shared by the tests of this process, so files of an earlier one are
    // removed first. The path is then set up again for the first fetch.
    KytOAuthClient_CertificateDelete(client_.get());
    ASSERT_EQ(KytOAuthClient_InitCertificatePath(client_.get()), 1);

    bool changed = false;
    ASSERT_EQ(KytOAuthClient_GetCaChain(client_.get(), &changed), 1);
    EXPECT_TRUE(changed);
    const std::string chain = ReadFile(chainFile);
    EXPECT_NE(chain.find("BEGIN CERTIFICATE"), std::string::npos);

    // The modification time is compared down to nanoseconds, as a rewrite with the same content
    // within one second would otherwise go unnoticed.
    struct stat before {};
    ASSERT_EQ(stat(chainFile.c_str(), &before), 0);
    ASSERT_EQ(KytOAuthClient_GetCaChain(client_.get(), &changed), 1);
    EXPECT_FALSE(changed);
    struct stat after {};
    ASSERT_EQ(stat(chainFile.c_str(), &after), 0);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec) << "an unchanged chain is not written";

    Configure({{"chain", "swap"}});
    ASSERT_EQ(KytOAuthClient_GetCaChain(client_.get(), &changed), 1);
    EXPECT_TRUE(changed);
    EXPECT_NE(ReadFile(chainFile), chain);

    // One reply has the right status but contains nothing except white space, the other is an
    // error with a text. Neither may replace the stored chain.
    for (const Json& fault : {Json{{"route", "chain"}, {"body", " \r\n\t "}, {"count", 1}},
                              Json{{"route", "chain"}, {"status", 404}, {"body", "gone"}, {"count", 1}}}) {
        SCOPED_TRACE(fault.dump());
        const std::string stored = ReadFile(chainFile);
        Fault(fault);
        // Set to true beforehand, so that the false expected afterwards proves that the failing
        // call wrote the flag.
        changed = true;
        EXPECT_EQ(KytOAuthClient_GetCaChain(client_.get(), &changed), -1);
        EXPECT_FALSE(changed);
        EXPECT_EQ(ReadFile(chainFile), stored);
    }
}

// The host of the base URL becomes the name of a folder. The hosts "." and ".." would lead out of
// the intended place, so they are refused along with missing and unreadable URLs.
TEST_F(OAuthTest, CertificatePathNeedsAUsableHost)
{
    struct Case {
        const char* base;
        int result;
    } cases[] = {
        {nullptr, -1},         {"", -1},
        {"https://../x", -1},  {"https://./x", -1},
        {"no url at all", -1}, {"https://localhost:4443/base", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base ? c.base : "(none)");
        LogCapture log;
        KytOAuthClient_SetBaseUrl(client_.get(), c.base);
        EXPECT_EQ(KytOAuthClient_InitCertificatePath(client_.get()), c.result);
        // Each refused base gives one warning and the good one gives none.
        EXPECT_EQ(log.Count(KYT_LOG_WARN, "KytOAuthClient_GetOAuthPath failure: -1"), c.result == 1 ? 0 : 1);
    }
    struct stat folder {};
    ASSERT_EQ(stat((DataFolder() + "/sarvo/localhost").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((DataFolder() + "/sarvo").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

// Follows the unattended route: the device token pays for a certificate, the certificate signs an
// assertion, and the assertion leads to a service token. Each step needs the result of the one
// before, so the order cannot be changed.
TEST_F(OAuthTest, ServiceCertificateAndServiceAuthorisation)
{
    LogCapture log;
    KytOAuthClient_CertificateDelete(client_.get());
    // Without a device login there is no token to ask for the certificate with.
    EXPECT_EQ(KytOAuthClient_CertificateCreate(client_.get()), -1);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "KytOAuthClient_RequestServiceCertificate failure: -1"), 1);
    EXPECT_TRUE(Requests("service").empty());

    ASSERT_FALSE(LogIn(client_.get()).empty());
    const std::string deviceToken = KytOAuthClient_GetAccessToken(client_.get(), true);
    // The second argument selects the kind of token: true for the device login and false for the
    // service. The device login does not stand in for the missing certificate, so this gives null
    // and sends nothing.
    EXPECT_EQ(KytOAuthClient_GetAccessToken(client_.get(), false), nullptr); // no service certificate yet
    EXPECT_TRUE(Requests("authorize").empty());
    ASSERT_EQ(KytOAuthClient_CertificateCreate(client_.get()), 1);
    ASSERT_NE(KytOAuthClient_GetServerCertificate(client_.get()), nullptr);
    const std::string uid = UniqueId();
    EXPECT_EQ(Control("GET", "/identity/state")["services"], Json::array({uid}));
    const std::vector<Json> asked = Requests("service");
    ASSERT_EQ(asked.size(), 1u);
    // The request for the certificate is authorised with the user's token, which is why it could
    // not be made before the login.
    EXPECT_EQ(asked[0]["headers"]["Authorization"], "Bearer " + deviceToken);
    EXPECT_EQ(asked[0]["headers"]["Content-Type"], "application/json");
    const Json body = Json::parse(asked[0]["body"].get<std::string>());
    EXPECT_EQ(body["client_id"], kClientId);
    EXPECT_EQ(body["app_id"], "drex-unattended");
    EXPECT_EQ(body["unique_id"], uid);

    const std::string folder = DataFolder() + "/sarvo/127.0.0.1/";
    struct stat key {};
    ASSERT_EQ(stat((folder + uid + ".key").c_str(), &key), 0);
    // The private key may be read and written by its owner alone.
    EXPECT_EQ(key.st_mode & 0777, 0600u);

    const char* serviceToken = KytOAuthClient_GetAccessToken(client_.get(), false);
    ASSERT_NE(serviceToken, nullptr);
    // Copied so that it can still be compared and searched for in the log after further calls on
    // the client.
    const std::string service = serviceToken;
    const std::vector<Json> authorized = Requests("authorize");
    ASSERT_EQ(authorized.size(), 1u);
    EXPECT_EQ(authorized[0]["status"], 200); // the stand-in checked the assertion against the issued certificate
    EXPECT_EQ(authorized[0]["query"]["scope"], kScope);
    EXPECT_EQ(authorized[0]["query"]["client_id"], kClientId);
    const std::vector<Json> logins = Requests("login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["status"], 200); // the stand-in matched the verifier to the challenge
    EXPECT_EQ(logins[0]["path"], "/auth/token");
    const std::string loginBody = logins[0]["body"];
    // The text "code_verifier=" has 14 characters, so the rest of the body after it is the
    // verifier. This works because it is the last field.
    const std::string verifier = loginBody.substr(loginBody.find("code_verifier=") + 14);
    // RFC 7636 4.1: 43 to 128 characters of the unreserved set.
    EXPECT_GE(verifier.size(), 43u);
    EXPECT_LE(verifier.size(), 128u);
    EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
              std::string::npos);
    EXPECT_EQ(KytOAuthClient_GetAccessToken(client_.get(), false), service); // held
    EXPECT_STREQ(KytOAuthClient_GetUsername(client_.get(), false), "sarvo");

    // A new client (the next start) loads the stored certificate while the chain stays the same.
    Client next = NewClient();
    // This client has not logged in with a device. It gets its service token from the stored files
    // alone, as an unattended start has to.
    EXPECT_EQ(KytOAuthClient_CertificateLoad(next.get()), 1);
    EXPECT_NE(KytOAuthClient_GetServerCertificate(next.get()), nullptr);
    EXPECT_NE(KytOAuthClient_GetAccessToken(next.get(), false), nullptr);
    Configure({{"chain", "swap"}});
    Client third = NewClient();
    // A changed chain makes the stored certificate unusable: loading fails and the client is left
    // without one, so a new certificate has to be requested.
    EXPECT_EQ(KytOAuthClient_CertificateLoad(third.get()), -1);
    EXPECT_EQ(KytOAuthClient_GetServerCertificate(third.get()), nullptr);

    ExpectNotLogged(log, {deviceToken, service, verifier});
}

// Breaks the service login at its two requests in turn, first the authorisation and then the
// exchange of the code. The certificate from the start is reused throughout.
TEST_F(OAuthTest, ServiceAssertionRefusedOrLoginRefused)
{
    ASSERT_FALSE(LogIn(client_.get()).empty());
    ASSERT_EQ(KytOAuthClient_CertificateCreate(client_.get()), 1);
    struct Case {
        Json fault;
        // A reply without an error field or a description is logged with the word unknown in its
        // place, so the message keeps its shape.
        const char* logged; // debug text, or ""
    } cases[] = {
        {{{"route", "authorize"}, {"status", 401}, {"body", R"({"error":"invalid_client"})"}}, ""},
        {{{"route", "authorize"}, {"status", 200}, {"body", R"({"other":"x"})"}}, ""},
        {{{"route", "login"}, {"status", 400}, {"body", R"({"error":"invalid_grant"})"}},
         "Service can't get an access token. Error: invalid_grant - Error description: unknown"},
        {{{"route", "login"}, {"status", 400}, {"body", R"({"error":"invalid_grant","error_description":"used"})"}},
         "Service can't get an access token. Error: invalid_grant - Error description: used"},
        {{{"route", "login"}, {"status", 200}, {"body", R"({})"}},
         "Service can't get an access token. Error: unknown - Error description: unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        LogCapture log;
        Json fault = c.fault;
        // The fault lasts for one request. It is used up by its own case and cannot reach the next
        // one, and after the loop the same client must succeed.
        fault["count"] = 1;
        Fault(fault);
        // Each refusal gives null and is not remembered, so every case sends its requests again.
        EXPECT_EQ(KytOAuthClient_GetAccessToken(client_.get(), false), nullptr);
        if (*c.logged) {
            EXPECT_EQ(log.Count(KYT_LOG_DEBUG, c.logged), 1);
        }
    }
    EXPECT_NE(KytOAuthClient_GetAccessToken(client_.get(), false), nullptr); // the faults are spent
}

// Runs one faulty reply per case through the request it belongs to. A reply the client can read as
// JSON gives 1 on the token route even when it reports an error, while a refused status or another
// format gives -1.
TEST_F(OAuthTest, FaultSwitches)
{
    const std::string code = LogIn(client_.get());
    ASSERT_FALSE(code.empty());
    static const std::string kUnknownReply = R"({"refresh_token":"r3fr35h-53cr3t"})";
    // The log message in the table states the length of this reply, so the two have to change
    // together.
    ASSERT_EQ(kUnknownReply.size(), 34u);
    using Call = int (*)(KytOAuthClient*);
    const Call authorization = KytOAuthClient_SendAuthorizationRequest;
    const Call token = KytOAuthClient_SendTokenRequest;
    // GetUsername returns a text and not a number, so it is wrapped to fit the common signature. A
    // lambda without captures converts to the plain function pointer.
    const Call username = [](KytOAuthClient* c) { return KytOAuthClient_GetUsername(c, true) ? 1 : -1; };
    const Call logout = KytOAuthClient_Logout;
    struct Case {
        const char* name;
        Json fault;
        Call call;
        int result;
        int level;
        // An empty text means that the case makes no demand on the log beyond the check for
        // secrets.
        const char* logged;
    } cases[] = {
        {"device status",
         {{"route", "device"}, {"status", 503}, {"body", "busy"}},
         authorization,
         -1,
         KYT_LOG_INFO,
         "Curl request returned bad response on call \"AuthorizationRequest\" (HTTP response=503)"},
        {"device html",
         {{"route", "device"}, {"status", 200}, {"body", "<html>hi</html>"}, {"content_type", "text/html"}},
         authorization,
         -1,
         KYT_LOG_INFO,
         ""},
        {"token refused status",
         {{"route", "token"}, {"status", 401}, {"body", "{}"}},
         token,
         -1,
         KYT_LOG_INFO,
         "Curl request returned bad response on call \"TokenRequest\" (HTTP response=401)"},
        {"token error",
         {{"route", "token"}, {"status", 400}, {"body", R"({"error":"slow_down"})"}},
         token,
         1,
         KYT_LOG_DEBUG,
         "HTTP request on token endpoint returned an error: slow_down"},
        {"token unknown",
         {{"route", "token"}, {"status", 200}, {"body", kUnknownReply}},
         token,
         1,
         KYT_LOG_DEBUG,
         "HTTP request on token endpoint returned an unknown response: (HTTP response=200, 34 bytes)"},
        {"token not json",
         {{"route", "token"}, {"status", 200}, {"body", "access_token=x"}, {"content_type", "text/plain"}},
         token,
         -1,
         KYT_LOG_INFO,
         ""},
        {"userinfo status",
         {{"route", "userinfo"}, {"status", 500}, {"body", "{}"}},
         username,
         -1,
         KYT_LOG_INFO,
         "Curl request returned bad response on call \"GetUserInfoRequest\" (HTTP response=500)"},
        {"logout status",
         {{"route", "logout"}, {"status", 500}, {"body", "{}"}},
         logout,
         -1,
         KYT_LOG_INFO,
         "Curl request returned bad response on call \"Logout\" (HTTP response=500)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Json fault = c.fault;
        fault["count"] = 1;
        Fault(fault);
        EXPECT_EQ(c.call(client_.get()), c.result);
        if (*c.logged) {
            EXPECT_EQ(log.Count(c.level, c.logged), 1);
        }
        // The unknown reply carries a token, and the message about it may give its length but not
        // its content. The device code must stay out of the log in every case too.
        ExpectNotLogged(log, {"r3fr35h-53cr3t", code});
    }
    EXPECT_STREQ(KytOAuthClient_GetDeviceCode(client_.get()), code.c_str()) << "failed requests keep the login";
}

// New values are to be taken over only after a good reply. If the old code were cleared before the
// request, a failing server would log the user out.
TEST_F(OAuthTest, FailedDeviceAuthorisationKeepsTheLogin)
{
    const std::string code = LogIn(client_.get());
    ASSERT_FALSE(code.empty());
    // Copied before the failing request, so the comparison does not look at the client's own text
    // twice.
    const std::string uri = KytOAuthClient_GetVerificationUri(client_.get());
    Fault({{"route", "device"}, {"status", 500}, {"body", "{}"}, {"count", 1}});
    EXPECT_EQ(KytOAuthClient_SendAuthorizationRequest(client_.get()), -1);
    EXPECT_STREQ(KytOAuthClient_GetDeviceCode(client_.get()), code.c_str());
    EXPECT_STREQ(KytOAuthClient_GetVerificationUri(client_.get()), uri.c_str());
    EXPECT_NE(KytOAuthClient_GetAccessToken(client_.get(), true), nullptr);
    Fault({{"route", "logout"}, {"status", 500}, {"body", "{}"}, {"count", 1}});
    // A logout that the server did not confirm keeps the code, so that the caller can try again.
    EXPECT_EQ(KytOAuthClient_Logout(client_.get()), -1);
    EXPECT_STREQ(KytOAuthClient_GetDeviceCode(client_.get()), code.c_str());
}

// Over-long values must stop the request. Cutting them to the size of the buffer would send a
// different client id or device code to the server.
TEST_F(OAuthTest, RequestsThatDoNotFitAreNeverSent)
{
    const std::string longId(600, 'c');
    KytOAuthClient_SetClientId(client_.get(), longId.c_str());
    EXPECT_EQ(KytOAuthClient_SendAuthorizationRequest(client_.get()), -1);
    EXPECT_TRUE(Requests("device").empty());
    // The client id is valid again from here, so the failures that follow can only come from the
    // device code.
    KytOAuthClient_SetClientId(client_.get(), kClientId);
    KytOAuthClient_SetDeviceCode(client_.get(), std::string(500, 'd').c_str());
    EXPECT_EQ(KytOAuthClient_SendTokenRequest(client_.get()), -1);
    EXPECT_EQ(KytOAuthClient_Logout(client_.get()), -1);
    EXPECT_TRUE(Requests("token").empty());
    EXPECT_TRUE(Requests("logout").empty());
    // The address of an endpoint comes from the configuration, so this one request is made before
    // the size of the body is found to be too large.
    EXPECT_EQ(Requests("openid").size(), 1u); // only the configuration went out
    KytOAuthClient_SetScope(client_.get(), nullptr);
    EXPECT_EQ(KytOAuthClient_SendAuthorizationRequest(client_.get()), -1);
    EXPECT_TRUE(Requests("device").empty());
}

TEST_F(OAuthTest, SilentServerEndsWithinTheTransferTimeOut)
{
    LogCapture log;
    // The delay of 30 seconds is well beyond the 10-second limit of a transfer, so the client has
    // to give up first.
    Fault({{"route", "openid"}, {"delay", 30}});
    EXPECT_EQ(KytOAuthClient_GetUserInfoEndpoint(client_.get()), nullptr);
    // Here the text is curl's for a time-out, unlike the one for a stop, and it appears once
    // because the request is not repeated.
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "curl_easy_perform failure on call \"OpenIdConfigRequest\": Timeout was reached"),
              1);
}

TEST_F(OAuthTest, ServerOutsideTheTrustStoreIsRefused)
{
    FakeServices other("identity"); // its own CA, never given to the trust store
    ASSERT_TRUE(other.ok());
    Client client = NewClient();
    const std::string base = "https://127.0.0.1:" + std::to_string(other.port("identity", "https"));
    KytOAuthClient_SetBaseUrl(client.get(), base.c_str());
    LogCapture log;
    EXPECT_EQ(KytOAuthClient_SendAuthorizationRequest(client.get()), -1);
    // Matches the message without curl's reason, which follows it and may be worded differently by
    // another TLS library.
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "curl_easy_perform failure on call \"AuthorizationRequest\""), 1);
}

// What the stand-in answers to a raw POST (trusting the stack's CA): {status, body}.
std::pair<long, std::string> RawPost(const FakeServices& fakes, const std::string& url, const std::string& body)
{
    // A status of 0 stays in place when the transfer fails, and no expected status equals it.
    std::pair<long, std::string> result{0, ""};
    CURL* handle = curl_easy_init();
    if (!handle)
        return result;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // Takes the CA from a file and so does not depend on the trust store that the client under
    // test uses.
    curl_easy_setopt(handle, CURLOPT_CAINFO, fakes.caPath().c_str());
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    // curl keeps the pointer and does not copy the text, so body has to live until the transfer is
    // over. The same holds for the header list, which is freed after it.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 30L);
    // The plus sign turns the lambda into a function pointer, which a variadic function such as
    // curl_easy_setopt needs. The callback must return the number of bytes it was given, or curl
    // aborts the transfer.
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    });
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &result.second);
    if (curl_easy_perform(handle) == CURLE_OK)
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.first);
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    return result;
}

// The stand-in reads form bodies strictly and holds the verifier to RFC 7636, so the client's tests through it can
// fail: a raw space, a 31-character verifier are refused, their proper forms pass the same check.
TEST_F(OAuthTest, StandInRefusesWhatIsNotFormEncodedAndShortVerifiers)
{
    const std::string device = base_ + "/auth/device-authorization";
    const std::string token = base_ + "/auth/token";
    // Has 32 characters, from which the verifier lengths are made: the first 31 are too few, and
    // all 32 with 11 more give 43, the shortest allowed length.
    const std::string alphabet = "23456789abcdefghjkimnpqrstuvwxyz";
    struct Case {
        std::string url;
        std::string body;
        long status;
        // Names the reason for the refusal, because the status 400 alone could come from a
        // different check. The 43-character verifier gets as far as the unknown code, which shows
        // that it passed the check of its form, while 42 letters and an escaped slash have the
        // right length but a character that is not allowed.
        const char* said; // in the answer
    } cases[] = {
        {device, "client_id=c&scope=openid profile&auth_type=none&prompt=select_account", 400, "not form-encoded"},
        {device, "client_id=c&scope=openid%20profile&auth_type=none&prompt=select_account", 200, "device_code"},
        {device, "client_id=a&b&scope=openid", 400, "not form-encoded"},
        {device, "client_id=a=b&scope=openid", 400, "not form-encoded"},
        {device, "client_id=a%26b&scope=openid+profile", 200, "device_code"},
        {token, "grant_type=authorization_code&client_id=c&code=x&code_verifier=" + alphabet.substr(0, 31), 400,
         "code_verifier must be 43 to 128 unreserved characters"},
        {token, "grant_type=authorization_code&client_id=c&code=x&code_verifier=" + std::string(129, 'a'), 400,
         "code_verifier must be 43 to 128 unreserved characters"},
        {token, "grant_type=authorization_code&client_id=c&code=x&code_verifier=" + std::string(42, 'a') + "%2F", 400,
         "code_verifier must be 43 to 128 unreserved characters"},
        {token, "grant_type=authorization_code&client_id=c&code=x&code_verifier=" + alphabet + alphabet.substr(0, 11),
         400, "unknown or used code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto [status, answer] = RawPost(fakes_, c.url, c.body);
        EXPECT_EQ(status, c.status) << answer;
        // The answer is printed on failure, since the text of the refusal says which check was
        // hit.
        EXPECT_NE(answer.find(c.said), std::string::npos) << answer;
    }
}

// Values that need escaping reach the server whole: a client id with a space, "&" and "=", device codes with
// "+", "/", " ", "&", "=" and "%", through the device login, its renewal, the service authorisation and the logout.
TEST_F(OAuthTest, ValuesThatNeedEscapingReachTheServerWhole)
{
    const char* clientId = "drex test&client=1";
    // Device codes issued from now on end in these characters, so the setting has to come before
    // the login.
    Configure({{"device_code_suffix", "+/ &=%"}});
    Client client = NewClient();
    // The id is changed on a client of its own, before its first request, so that the whole login
    // uses it.
    KytOAuthClient_SetClientId(client.get(), clientId);
    const std::string code = LogIn(client.get());
    ASSERT_FALSE(code.empty());
    EXPECT_NE(code.find("+/ &=%"), std::string::npos);
    for (const Json& entry : Requests("device"))
        EXPECT_EQ(entry["status"], 200) << entry["body"];
    ASSERT_FALSE(Requests("token").empty());
    EXPECT_EQ(Requests("token").back()["status"], 200) << Requests("token").back()["body"];

    ASSERT_EQ(KytOAuthClient_CertificateCreate(client.get()), 1);
    ASSERT_NE(KytOAuthClient_GetAccessToken(client.get(), false), nullptr);
    ASSERT_EQ(Requests("authorize").size(), 1u);
    EXPECT_EQ(Requests("authorize")[0]["query"]["client_id"], clientId);
    EXPECT_EQ(Requests("authorize")[0]["query"]["scope"], kScope);

    char buffer[512];
    ASSERT_EQ(KytOAuthClient_GetLogoutUrl(client.get(), buffer, sizeof(buffer)), 1);
    // This URL is compared in its escaped form: the space is %20, "&" is %26 and "=" is %3D. Left
    // as they are, the last two would split the value into several fields.
    EXPECT_EQ(std::string(buffer), base_ + "/auth/fclogout?iss=drex%20test%26client%3D1");
    ASSERT_EQ(KytOAuthClient_Logout(client.get()), 1);
    // The server found the device by the decoded code, so the special characters survived the
    // logout request too.
    EXPECT_EQ(DeviceState(code), "logged_out");
}

// Our form encoding against Python's urllib.parse: the same text as quote(value, safe=""), and a body of such
// values read back whole by parse_qs with strict parsing.
TEST(OAuthFormValueTest, AgreesWithPythonsUrllib)
{
    // Mixes characters that must stay as they are with separators, control characters and text in
    // UTF-8, whose bytes are escaped one by one.
    const std::vector<std::string> values = {"openid profile",
                                             "a&b=c",
                                             "urn:ietf:params:oauth:grant-type:device_code",
                                             "100% sure",
                                             "plus+sign",
                                             "\xc3\xbcnicode \xe2\x82\xac",
                                             "-._~",
                                             "",
                                             "/?#[]@!$'()*,;",
                                             "tab\tline\nend\x7f",
                                             "ABCxyz0189"};
    kyt_test::TempDir folder("kyt_oauth_form");
    ASSERT_TRUE(folder.ok());
    Json encoded = Json::array();
    std::string body;
    // Numbers the fields v0, v1 and so on, so that the script can return the values in their
    // original order.
    for (size_t i = 0; i < values.size(); ++i) {
        encoded.push_back(kyt_oauth::FormValue(values[i]));
        body += (i ? "&v" : "v") + std::to_string(i) + "=" + kyt_oauth::FormValue(values[i]);
    }
    {
        // The streams live in a block of their own. Both files are closed at its end, and
        // therefore complete before Python opens them.
        std::ofstream out(folder.Path("in.json"));
        out << Json({{"values", values}, {"body", body}}).dump();
        std::ofstream script(folder.Path("check.py"));
        // The script answers with two lists, the quoted values and those read back. It asks
        // parse_qs to keep blank fields, which it would drop by default and so leave a gap in the
        // numbering.
        script << "import json, sys, urllib.parse\n"
                  "data = json.load(open(sys.argv[1]))\n"
                  "quoted = [urllib.parse.quote(v, safe='') for v in data['values']]\n"
                  "parsed = urllib.parse.parse_qs(data['body'], keep_blank_values=True, strict_parsing=True)\n"
                  "print(json.dumps({'quoted': quoted, 'parsed': [parsed['v%d' % i][0] for i in "
                  "range(len(data['values']))]}))\n";
    }
    const std::string command = "/usr/bin/python3 " + folder.Path("check.py") + " " + folder.Path("in.json");
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    // Reads until the pipe is closed. A read may return less than a full chunk, so only the bytes
    // received are added.
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;)
        output.append(chunk, n);
    // pclose returns the exit status of the script, so an exception in Python, for example from
    // strict parsing, fails the test here.
    ASSERT_EQ(pclose(pipe), 0) << output;
    // Parsing without exceptions gives a discarded value for bad input, which the next check
    // catches and reports together with the output.
    const Json python = Json::parse(output, nullptr, false);
    ASSERT_TRUE(python.is_object()) << output;
    EXPECT_EQ(python["quoted"], encoded);
    EXPECT_EQ(python["parsed"], Json(values));
}

// Needs no server: the calls have to fail on a null client or on missing settings before a
// connection is tried.
TEST(OAuthClientTest, NullClientAndSettings)
{
    // This test does not use the fixture, so it must redirect the folders itself before a client
    // is made.
    UsePrivateFolders();
    EXPECT_EQ(KytOAuthClient_SendAuthorizationRequest(nullptr), -1);
    EXPECT_EQ(KytOAuthClient_GetAccessToken(nullptr, true), nullptr);
    EXPECT_EQ(KytOAuthClient_GetScope(nullptr), nullptr);
    KytOAuthClient_Free(nullptr);
    Client client(KytOAuthClient_New());
    ASSERT_TRUE(client);
    EXPECT_EQ(KytOAuthClient_SendAuthorizationRequest(client.get()), -1); // nothing set
    KytOAuthClient_SetBaseUrl(client.get(), "https://a.example");
    EXPECT_STREQ(KytOAuthClient_GetBaseUrl(client.get()), "https://a.example");
    KytOAuthClient_SetBaseUrl(client.get(), nullptr);
    EXPECT_EQ(KytOAuthClient_GetBaseUrl(client.get()), nullptr);
    KytOAuthJwt* assertion = nullptr;
    // The assertion is signed with the service certificate, so without one the call fails and the
    // output pointer stays null.
    EXPECT_EQ(KytOAuthClient_BuildJWT(client.get(), &assertion), -1); // no service certificate
    EXPECT_EQ(assertion, nullptr);
    EXPECT_EQ(KytOAuthClient_StopTokenRequestThread(client.get()), 1); // none runs
}

} // namespace
