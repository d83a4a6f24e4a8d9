#include "core/vaz/vaz.h"

#include "utils/app.h"
#include "core/settings.h"
#include "core/vaz/vaz_internal.h"
#include "core/vaz/vaz_oauth_data.h"
#include "rtc/oauth.h"
#include "rtc/webpki.h"
#include "support/fake_services.h"
#include "rpc/zorv_msg.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/env.h"
#include "utils/event.h"
#include "utils/log.h"

#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Saved, unset and restored around each test, so values from the developer's shell cannot change
// what a new client reads.
const char* const kVariables[] = {"DREX_DATA_PATH", "DREX_SYSTEM_PATH", "DREX_DOWNLOAD_PATH",
                                  VAZ_VERSION,      VAZ_RECONNECTION_DELAY};

// Has no lock: the tests read it directly after the call that is expected to report, without
// waiting for another thread.
struct StateLog {
    std::vector<uint32_t> states;
};

// The context is the log given at registration. It must outlive the client, because the final
// release reports a state as well.
int RecordState(void* context, KytVaz*, uint32_t state)
{
    static_cast<StateLog*>(context)->states.push_back(state);
    return 0;
}

// A failed ASSERT leaves only this helper and not the calling test, which then carries on with an
// empty log.
void WatchStates(KytVaz* client, StateLog* log)
{
    ASSERT_TRUE(KytVaz_RegisterCallback(client, KYT_VAZ_CB_ON_STATE_CHANGE,
                                        KytCallbackFunction(static_cast<KytVazOnStateChangeFn>(RecordState)), log));
}

// Each test runs with the application's folders in a temporary folder of its own and without the broker
// variables; it must leave no default client behind.
class KytVazTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : kVariables) {
            char* value = KytEnv_GetString(name);
            saved_.push_back({name, value ? value : "", value != nullptr});
            // The returned text belongs to the caller, so it is freed once copied into saved_.
            std::free(value);
            KytEnv_Set(name, nullptr);
        }
        // Comes after the loop so that TearDown can put the variables back even when the folder
        // could not be made.
        ASSERT_TRUE(root_.ok());
        KytEnv_Set("DREX_DATA_PATH", root_.Path("data").c_str());
        KytEnv_Set("DREX_SYSTEM_PATH", root_.Path("system").c_str());
        KytEnv_Set("DREX_DOWNLOAD_PATH", root_.Path("downloads").c_str());
    }

    void TearDown() override
    {
        // The default client is shared by the whole process. One left over would hand its count
        // and settings to the next test, so the leak is reported where it arises.
        EXPECT_EQ(KytVaz_GetRef(nullptr), 0) << "a default client was left behind";
        for (const auto& v : saved_)
            KytEnv_Set(v.name.c_str(), v.present ? v.value.c_str() : nullptr);
    }

    // A client that belongs to no slot, destroyed by one Release.
    static KytVaz* Loose() { return KytVaz_New(false); }

    struct Saved {
        std::string name;
        std::string value;
        // Separates a variable that was unset from one that was set to "", so each is restored as
        // it was.
        bool present;
    };
    std::vector<Saved> saved_;
    // Built before SetUp and destroyed after TearDown, so the folders exist for as long as the
    // variables point at them.
    kyt_test::TempDir root_{"kyt_vaz"};
};

// ---- registry and counts ----

TEST_F(KytVazTest, RegistrySharesOneClientPerUrlAndKeepsTheDefaultApart)
{
    // The counts to follow: two calls with the same URL give a1 a count of 2, while the other
    // clients have 1 each. Every Get below needs its own Release, or the later checks for an empty
    // registry fail.
    KytVaz* a1 = KytVaz_Get("wss://a.example");
    ASSERT_NE(a1, nullptr);
    KytVaz* a2 = KytVaz_Get("wss://a.example");
    KytVaz* b = KytVaz_Get("wss://b.example");
    KytVaz* upper = KytVaz_Get("wss://A.example"); // the match is exact
    KytVaz* def = KytVaz_Get(nullptr);
    ASSERT_TRUE(b && upper && def);

    EXPECT_EQ(a1, a2);
    EXPECT_EQ(KytVaz_GetRef(a1), 2);
    EXPECT_NE(a1, b);
    EXPECT_NE(a1, upper);
    EXPECT_NE(def, a1);
    EXPECT_NE(def, b);
    EXPECT_STREQ(KytVaz_GetUrl(a1), "wss://a.example");
    EXPECT_STREQ(KytVaz_GetUrl(def), "");
    // Asking for the count does not add to it: this reads the 1 from KytVaz_Get(nullptr), and the
    // next line raises it to 2.
    EXPECT_EQ(KytVaz_GetRef(nullptr), 1);
    EXPECT_EQ(KytVaz_AddRef(nullptr), 2); // NULL stands for the default client
    EXPECT_EQ(KytVaz_GetRef(def), 2);

    // Watches for the moment of destruction: the log must still be empty after the first release
    // and hold DISCONNECTED after the second.
    StateLog aLog;
    WatchStates(a1, &aLog);
    KytVaz_Release(a2);
    EXPECT_EQ(KytVaz_GetRef(a1), 1);
    EXPECT_TRUE(aLog.states.empty()) << "destroyed before the last release";
    KytVaz_Release(a1);
    EXPECT_EQ(aLog.states, (std::vector<uint32_t>{KYT_VAZ_STATE_DISCONNECTED})) << "stopped at the last release";

    KytVaz_Release(b);
    KytVaz_Release(upper); // the registry is empty now and freed
    // Shows that the emptied registry can be built up again and that no old count survives: the
    // client starts at 1, not at a leftover value.
    KytVaz* again = KytVaz_Get("wss://a.example");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(KytVaz_GetRef(again), 1) << "a new client after the registry was freed";
    KytVaz_Release(again);

    // The default client stands at 2 here. Releasing through NULL takes it to 1, and releasing
    // through its own pointer ends it.
    KytVaz_Release(nullptr);
    EXPECT_EQ(KytVaz_GetRef(nullptr), 1);
    KytVaz_Release(def);
    EXPECT_EQ(KytVaz_GetRef(nullptr), 0);
    // Without a default client NULL means nothing.
    KytVaz_Release(nullptr);
    // The result 0 also shows that AddRef does not create a default client, unlike
    // KytVaz_Get(nullptr).
    EXPECT_EQ(KytVaz_AddRef(nullptr), 0);
}

// GetOnce gives the caller sole creation: it returns NULL when a default client exists, whatever
// the argument. A client it made is an ordinary default client afterwards, shared by Get and
// counted with it.
TEST_F(KytVazTest, GetOnceCreatesOnlyWithoutADefaultClient)
{
    KytVaz* first = KytVaz_GetOnce(false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(KytVaz_GetRef(first), 1);
    EXPECT_EQ(KytVaz_GetClientUniqueId(first), nullptr) << "ids are loaded only when asked";

    EXPECT_EQ(KytVaz_GetOnce(true), nullptr);
    EXPECT_EQ(KytVaz_GetRef(first), 1) << "the existing count is untouched";
    // Get finds the client that GetOnce made, so the count becomes 2 and two releases are needed
    // below.
    EXPECT_EQ(KytVaz_Get(nullptr), first);
    EXPECT_EQ(KytVaz_GetRef(first), 2);
    KytVaz_Release(first);
    KytVaz_Release(first);
    EXPECT_EQ(KytVaz_GetRef(nullptr), 0);
}

// A loose client starts with a count of 0, so a single Release without an AddRef must destroy it
// rather than wrap the count or do nothing.
TEST_F(KytVazTest, ReleaseAtZeroDestroysLikeTheLastRelease)
{
    KytVaz* client = Loose();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(KytVaz_GetRef(client), 0);
    StateLog log;
    WatchStates(client, &log);
    KytVaz_Release(client); // would go below 0: destroyed (the sanitizer reports a leak otherwise)
    EXPECT_EQ(log.states, (std::vector<uint32_t>{KYT_VAZ_STATE_DISCONNECTED}));
}

// Eight threads of 300 rounds each create, share and destroy the same three clients, so a last
// release often competes with a new Get for the same slot.
TEST_F(KytVazTest, ConcurrentGetAndReleaseKeepCountsWhole)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    const char* const urls[] = {nullptr, "wss://one.example", "wss://two.example"};
    // Threads count their failures here and the main thread checks the total once after joining
    // them.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Shifts the starting URL by thread: in round 0 thread 0 takes the default client,
                // thread 1 the first URL and thread 2 the second, so both kinds of slot are in use
                // together.
                const char* url = urls[(t + i) % 3];
                KytVaz* client = KytVaz_Get(url);
                if (!client || !KytVaz_CompareUrl(client, url)) {
                    ++wrong;
                    continue;
                }
                KytVaz_AddRef(client);
                // This thread holds two references of its own at this point, so the count is at
                // least 2 whatever the others do. An exact comparison would depend on timing.
                if (KytVaz_GetRef(client) < 2)
                    ++wrong;
                KytVaz_Release(client);
                KytVaz_Release(client);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(KytVaz_GetRef(nullptr), 0);
    // A count above 1 would mean that a lost release had kept an old client in the registry.
    KytVaz* fresh = KytVaz_Get("wss://one.example");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(KytVaz_GetRef(fresh), 1) << "every client was destroyed at its last release";
    KytVaz_Release(fresh);
}

// ---- creation ----

TEST_F(KytVazTest, VersionAndReconnectionDelayFromTheEnvironment)
{
    // Only versions 2 and 3 are accepted; 4, 1, 0 and -2 all fall back to 3. For the delay, an
    // unset variable and a negative number give 30000, whereas "" and "abc" read as 0, which is a
    // valid delay and is kept.
    const struct {
        const char* version;
        uint32_t expectedVersion;
        const char* delay;
        uint32_t expectedDelay;
    } cases[] = {
        {nullptr, 3, nullptr, 30000}, {"2", 2, "5000", 5000}, {"3", 3, "0", 0},
        {"4", 3, "-1", 30000},        {"1", 3, "", 0},        {"0", 3, "abc", 0}, // no leading number reads as 0
        {"-2", 3, "120000", 120000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version ? c.version : "unset") + " / " + (c.delay ? c.delay : "unset"));
        // Set before the client is made, since creation is where both values are read. A NULL
        // entry unsets the variable.
        KytEnv_Set(VAZ_VERSION, c.version);
        KytEnv_Set(VAZ_RECONNECTION_DELAY, c.delay);
        KytVaz* client = Loose();
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(KytVaz_GetVersion(client), c.expectedVersion);
        EXPECT_EQ(client->reconnectionDelay, c.expectedDelay);
        EXPECT_EQ(client->idleDelay, 60000u);
        EXPECT_EQ(client->connectTimeout, 10000u);
        // A new client already wants a connection although it is idle and neither of its events is
        // set. The on-demand test below shows how that wish is withdrawn.
        EXPECT_TRUE(client->connectionRequested);
        EXPECT_EQ(KytVaz_GetState(client), static_cast<uint32_t>(KYT_VAZ_STATE_IDLE));
        EXPECT_FALSE(kyt_event_is_set(client->connectedEvent));
        EXPECT_FALSE(kyt_event_is_set(client->stopEvent));
        EXPECT_STRNE(KytVaz_GetMachineName(client), "");
        EXPECT_STRNE(KytVaz_GetUserAgent(client), "");
        KytVaz_Release(client);
    }
}

// The client takes its id from the application object, and a reset has to change both. Otherwise
// the client and the application would go on under different ids.
TEST_F(KytVazTest, UniqueIdsComeFromTheApplicationObject)
{
    KytVaz* client = KytVaz_Get(nullptr);
    ASSERT_NE(client, nullptr);
    KytApp* app = KytApp_Get();
    ASSERT_NE(app, nullptr);
    // Copied into a string because the text belongs to the application object, which is released
    // on the next line.
    std::string appId = KytApp_GetUniqueId(app)->text;
    KytApp_Release();
    // A GUID in text form: 32 hexadecimal digits and 4 hyphens.
    ASSERT_EQ(appId.size(), 36u);
    ASSERT_NE(KytVaz_GetClientUniqueId(client), nullptr);
    EXPECT_EQ(KytVaz_GetClientUniqueId(client), appId);

    KytVaz_ResetClientUniqueId(client);
    ASSERT_NE(KytVaz_GetClientUniqueId(client), nullptr);
    // Also a copy, so the comparison with the application's id does not depend on the client's
    // buffer.
    std::string fresh = KytVaz_GetClientUniqueId(client);
    EXPECT_NE(fresh, appId);
    // Fetched again to show that the reset reached the application object and was not kept in the
    // client alone.
    app = KytApp_Get();
    EXPECT_EQ(fresh, KytApp_GetUniqueId(app)->text);
    KytApp_Release();
    KytVaz_Release(client);
}

// ---- state ----

TEST_F(KytVazTest, StateRuleSignalsConnectedAndReportsOnlyChanges)
{
    KytVaz* client = Loose();
    ASSERT_NE(client, nullptr);
    StateLog log;
    WatchStates(client, &log);
    // Set before the first state so that GetLocalId has something to hide: it shows this id only
    // while connected, whereas GetId shows it in every state.
    KytVaz_SetId(client, "peer-42");
    // Nine steps give seven reports, because the second 2 and the second 3 repeat the current
    // state. The last 5 is reported again, since 7 came in between: only the directly preceding
    // state counts.
    const uint32_t steps[] = {2, 2, 3, 3, 4, 5, 1, 7, 5};
    const std::vector<uint32_t> reported = {2, 3, 4, 5, 1, 7, 5};
    for (uint32_t state : steps) {
        SCOPED_TRACE(state);
        KytVaz_SetState(client, state);
        EXPECT_EQ(KytVaz_GetState(client), state);
        // The event follows the state both ways: it is set on entering CONNECTED and cleared on
        // leaving, so a waiter cannot be released by an earlier connection.
        EXPECT_EQ(kyt_event_is_set(client->connectedEvent), state == KYT_VAZ_STATE_CONNECTED);
        EXPECT_STREQ(KytVaz_GetLocalId(client), state == KYT_VAZ_STATE_CONNECTED ? "peer-42" : "");
        EXPECT_STREQ(KytVaz_GetId(client), "peer-42");
    }
    EXPECT_EQ(log.states, reported);
    // No default client exists in this test, so NULL leads to no client. The getters then answer
    // with FAILURE and an empty text.
    EXPECT_EQ(KytVaz_GetState(nullptr), static_cast<uint32_t>(KYT_VAZ_STATE_FAILURE));
    EXPECT_STREQ(KytVaz_GetLocalId(nullptr), "");

    // A removed callback is not called any more.
    ASSERT_TRUE(KytVaz_RegisterCallback(client, KYT_VAZ_CB_ON_STATE_CHANGE, nullptr, nullptr));
    KytVaz_SetState(client, KYT_VAZ_STATE_IDLE);
    EXPECT_EQ(log.states, reported);
    KytVaz_Release(client);
}

// Registration looks up the slot by name and then compares the function's type with what that slot
// expects. A refused call leaves the slots as they were.
TEST_F(KytVazTest, CallbackRegistrationChecksNameAndType)
{
    KytVaz* client = Loose();
    ASSERT_NE(client, nullptr);
    StateLog log;
    // Wraps the function together with its type, which is what lets registration refuse a state
    // callback in the access-token slot.
    auto state = KytCallbackFunction(static_cast<KytVazOnStateChangeFn>(RecordState));
    EXPECT_FALSE(KytVaz_RegisterCallback(client, "VazClientOnSomethingElse", state, &log));
    EXPECT_FALSE(KytVaz_RegisterCallback(client, KYT_VAZ_CB_ON_GET_ACCESS_TOKEN, state, &log)) << "wrong type";
    EXPECT_TRUE(KytVaz_RegisterCallback(client, KYT_VAZ_CB_VERIFY_X509_CERTIFICATE, state, &log)) << "any type";
    // The certificate slot now holds the same function, so an entry in the log would mean that a
    // state change had called the wrong slot.
    KytVaz_SetState(client, KYT_VAZ_STATE_CONNECTING);
    EXPECT_TRUE(log.states.empty()) << "only the state-change slot is called";
    KytVaz_Release(client);
}

// ---- edit section, setters and flags ----

TEST_F(KytVazTest, UrlAndEnabledSetChangedOnlyOnARealChange)
{
    // At 206 characters, meant to be longer than a client stores. Setting it twice must count as
    // no change, so the comparison has to work on the text as cut, not on the full input.
    const std::string longUrl = "wss://" + std::string(200, 'x');
    const struct {
        const char* before;
        const char* set;
        bool changed;
        std::string stored;
    } cases[] = {
        {"", nullptr, false, ""},
        {"", "", false, ""},
        {"wss://a", "wss://a", false, "wss://a"},
        {"wss://a", "wss://b", true, "wss://b"},
        {"", "wss://x", true, "wss://x"},
        {"wss://a", nullptr, true, ""},
        {"wss://a", "wss://a/", true, "wss://a/"},
        {longUrl.c_str(), longUrl.c_str(), false, longUrl.substr(0, KYT_VAZ_NAME_LENGTH)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " -> " + (c.set ? c.set : "NULL"));
        KytVaz* client = Loose();
        ASSERT_NE(client, nullptr);
        // Done ahead of EditEnter, which clears the changed flag, so that only the second set is
        // measured.
        KytVaz_SetUrl(client, c.before);
        KytVaz_EditEnter(client);
        KytVaz_SetUrl(client, c.set);
        EXPECT_EQ(KytVaz_EditLeave(client), c.changed);
        EXPECT_EQ(KytVaz_GetUrl(client), c.stored);
        KytVaz_EditEnter(client);
        // An edit section without a setter must report no change, otherwise the previous section's
        // result would be acted on twice.
        EXPECT_FALSE(KytVaz_EditLeave(client)) << "leaving clears the flag";
        KytVaz_Release(client);
    }

    // Setting the value already held must not raise the flag; only the two rows where before and
    // set differ do.
    const struct {
        bool before;
        bool set;
        bool changed;
    } flags[] = {{false, false, false}, {false, true, true}, {true, true, false}, {true, false, true}};
    for (const auto& c : flags) {
        SCOPED_TRACE(std::to_string(c.before) + " -> " + std::to_string(c.set));
        KytVaz* client = Loose();
        ASSERT_NE(client, nullptr);
        KytVaz_SetEnabled(client, c.before);
        KytVaz_EditEnter(client); // entering clears what the first set raised
        KytVaz_SetEnabled(client, c.set);
        EXPECT_EQ(KytVaz_EditLeave(client), c.changed);
        EXPECT_EQ(KytVaz_GetEnabled(client), c.set);
        KytVaz_Release(client);
    }
}

TEST_F(KytVazTest, OnDemandClearsTheConnectionRequestOnlyWhenSwitchedOn)
{
    // The request falls only on the step from off to on. Switching on again keeps a pending
    // request, and switching off leaves it in place.
    const struct {
        bool before;
        bool set;
        bool changed;
        bool requested; // the connection request afterwards, starting from set
    } cases[] = {
        {false, true, true, false},
        {true, true, false, true},
        {true, false, true, true},
        {false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " -> " + std::to_string(c.set));
        KytVaz* client = Loose();
        ASSERT_NE(client, nullptr);
        KytVaz_SetOnDemand(client, c.before);
        // Has to follow the first SetOnDemand, which may itself have cleared the request.
        client->connectionRequested = true; // as a wait sets it
        KytVaz_EditEnter(client);
        // Returns 1 in all four rows, so the result says nothing about a change; that comes from
        // EditLeave.
        EXPECT_EQ(KytVaz_SetOnDemand(client, c.set), 1);
        EXPECT_EQ(KytVaz_EditLeave(client), c.changed);
        EXPECT_EQ(KytVaz_GetOnDemand(client), c.set);
        EXPECT_EQ(client->connectionRequested, c.requested);
        KytVaz_Release(client);
    }
}

// Two independent inputs decide the texts. A service process has no client type and hides its
// client id; a server makes the server type "standalone", or "unattended" inside a service
// process.
TEST_F(KytVazTest, ServiceProcessAndServerDecideTypesAndClientId)
{
    auto* server = reinterpret_cast<KytServer*>(0x1000); // only compared with NULL
    const struct {
        bool service;
        KytServer* server;
        const char* clientType;
        const char* serverType;
        bool clientIdShown;
    } cases[] = {
        {false, nullptr, "desktop", "none", true},
        {false, server, "desktop", "standalone", true},
        {true, nullptr, "none", "none", false},
        {true, server, "none", "unattended", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.service) + (c.server ? " with server" : ""));
        KytVaz* client = Loose();
        ASSERT_NE(client, nullptr);
        // Written into the field directly, since a loose client has no ids loaded. Without it the
        // id would be NULL in each row and the service case would prove nothing.
        client->clientUniqueId.Set("0123abcd-4567-89ef-0123-456789abcdef");
        KytVaz_SetServiceProcess(client, c.service);
        KytVaz_SetServer(client, c.server);
        EXPECT_EQ(KytVaz_IsServiceProcess(client), c.service);
        EXPECT_STREQ(KytVaz_GetClientType(client), c.clientType);
        EXPECT_STREQ(KytVaz_GetServerType(client), c.serverType);
        EXPECT_EQ(KytVaz_GetClientUniqueId(client) != nullptr, c.clientIdShown);
        EXPECT_EQ(KytVaz_GetServerUniqueId(client), nullptr) << "empty";
        EXPECT_EQ(KytVaz_GetMachineUniqueId(client), nullptr) << "empty";
        // Takes the made-up pointer away so that destroying the client cannot reach through it.
        KytVaz_SetServer(client, nullptr);
        KytVaz_Release(client);
    }
}

TEST_F(KytVazTest, AuthContextIdTakesOnlyGuidTexts)
{
    const char* const lower = "0123abcd-4567-89ef-0123-456789abcdef";
    // A refused text returns -1 and must leave the earlier id untouched, which is why each row
    // starts from `lower`. NULL is no error: it clears the id and returns 1, unlike "", which is
    // refused.
    const struct {
        const char* text;
        int result;
        const char* stored; // after starting from `lower`
    } cases[] = {
        {lower, 1, lower},
        {"FEDCBA98-7654-3210-FEDC-BA9876543210", 1, "fedcba98-7654-3210-fedc-ba9876543210"},
        {"not a guid", -1, lower},
        {"", -1, lower},
        {"0123abcd-4567-89ef-0123-456789abcde", -1, lower},   // one digit short
        {"0123abcd-4567-89ef-0123-456789abcdef0", -1, lower}, // one too many
        {"0123abcd+4567-89ef-0123-456789abcdef", -1, lower},
        {nullptr, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "NULL");
        KytVaz* client = Loose();
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(KytVaz_SetAuthContextId(client, lower), 1);
        EXPECT_EQ(KytVaz_SetAuthContextId(client, c.text), c.result);
        EXPECT_STREQ(KytVaz_GetAuthContextId(client), c.stored);
        // The id is held as a GUID value, which is why the upper-case row reads back in lower
        // case. The nil GUID stands for "none" and is shown as an empty text.
        EXPECT_EQ(KytGuid_IsNil(&client->authContextId), c.stored[0] == '\0');
        KytVaz_Release(client);
    }
}

// Two groups of setters cut in the same way but differ in reporting: the branding setters return
// -1 for a cut text, while those for the id and the token return nothing.
TEST_F(KytVazTest, TextSettersCutAtTheirCapacity)
{
    KytVaz* client = Loose();
    ASSERT_NE(client, nullptr);
    // Exactly the capacity, which does not include the end of the text: this length is stored
    // whole, and one character more is cut.
    const std::string fits(KYT_VAZ_NAME_LENGTH, 'b');
    const std::string over = fits + "c";
    const struct {
        int (*set)(KytVaz*, const char*);
        const char* (*get)(KytVaz*);
    } branding[] = {{KytVaz_SetBrandingUrl, KytVaz_GetBrandingUrl}, {KytVaz_SetBrandingHash, KytVaz_GetBrandingHash}};
    for (const auto& b : branding) {
        EXPECT_EQ(b.set(client, fits.c_str()), 1);
        EXPECT_EQ(b.get(client), fits);
        // The -1 does not mean that nothing was stored. The text has been replaced by its first
        // KYT_VAZ_NAME_LENGTH characters, as the next check shows.
        EXPECT_EQ(b.set(client, over.c_str()), -1);
        EXPECT_EQ(b.get(client), fits) << "the cut text is kept";
        EXPECT_EQ(b.set(client, nullptr), 1);
        EXPECT_STREQ(b.get(client), "");
    }

    const struct {
        void (*set)(KytVaz*, const char*);
        const char* (*get)(KytVaz*);
        size_t capacity;
    } texts[] = {{KytVaz_SetId, KytVaz_GetId, KYT_VAZ_ID_LENGTH}, {KytVaz_SetToken, KytVaz_GetToken, KYT_VAZ_TOKEN_LENGTH}};
    for (const auto& t : texts) {
        SCOPED_TRACE(t.capacity);
        // Ten characters over the capacity in use, so each buffer is overrun by the input whatever
        // its size.
        const std::string longer(t.capacity + 10, 'z');
        t.set(client, longer.c_str());
        EXPECT_EQ(t.get(client), longer.substr(0, t.capacity));
        t.set(client, nullptr);
        EXPECT_STREQ(t.get(client), "");
    }
    KytVaz_Release(client);
}

TEST_F(KytVazTest, PlainValuesAndCapabilityBits)
{
    KytVaz* client = Loose();
    ASSERT_NE(client, nullptr);
    KytVaz_SetClockDiff(client, -3600);
    EXPECT_EQ(KytVaz_GetClockDiff(client), -3600);
    KytVaz_SetVersion(client, 2);
    EXPECT_EQ(KytVaz_GetVersion(client), 2u);

    // Set directly to have a neighbouring bit present: the login setter must touch its own bit and
    // leave these two as they are.
    client->capabilities = KYT_VAZ_CAPABILITY_V2 | KYT_VAZ_CAPABILITY_RELAY_REQUIRED;
    EXPECT_TRUE(KytVaz_VynRelayRequired(client));
    EXPECT_FALSE(KytVaz_LoginRequired(client));
    KytVaz_SetLoginRequired(client, true);
    EXPECT_TRUE(KytVaz_LoginRequired(client));
    KytVaz_SetLoginRequired(client, false);
    EXPECT_FALSE(KytVaz_LoginRequired(client));
    EXPECT_EQ(client->capabilities, KYT_VAZ_CAPABILITY_V2 | KYT_VAZ_CAPABILITY_RELAY_REQUIRED) << "other bits kept";

    // An absent token is NULL and not "", so callers can test the pointer. Setting NULL returns to
    // that state.
    EXPECT_EQ(KytVaz_GetPopToken(client), nullptr);
    KytVaz_SetPopToken(client, "pop-token-1");
    EXPECT_STREQ(KytVaz_GetPopToken(client), "pop-token-1");
    KytVaz_SetPopToken(client, nullptr);
    EXPECT_EQ(KytVaz_GetPopToken(client), nullptr);

    EXPECT_EQ(KytVaz_GetServerCert(client), nullptr) << "no set loaded and no server";
    EXPECT_EQ(KytVaz_GetHttpClient(client), nullptr);
    EXPECT_EQ(KytVaz_GetZorvPeerId(client), 0u);
    KytVaz_Release(client);
}

// ---- settings ----

TEST_F(KytVazTest, SettingsImportAndExportThroughAFile)
{
    // Each row differs from a new client in at least one value, so the first import has to report
    // a change. The third row manages this with an empty URL through its two flags.
    const struct {
        const char* url;
        bool enabled;
        bool onDemand;
    } cases[] = {{"wss://broker.test:8443", false, true}, {"wss://other.test", true, false}, {"", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string path = root_.Path("DrexKyt.cfg");
        KytSettings* written = KytSettings_New(0, nullptr);
        ASSERT_NE(written, nullptr);
        // The setters report success with 0, while writing and loading a file report it with 1.
        ASSERT_EQ(KytSettings_SetVazUrl(written, c.url), 0);
        ASSERT_EQ(KytSettings_SetVazEnabled(written, c.enabled), 0);
        ASSERT_EQ(KytSettings_SetVazOnDemand(written, c.onDemand), 0);
        ASSERT_EQ(KytSettings_WriteFile(written, path.c_str()), 1);
        KytSettings_Free(written);

        // A second object, so the values checked below have really passed through the file.
        KytSettings* loaded = KytSettings_New(0, nullptr);
        ASSERT_NE(loaded, nullptr);
        ASSERT_EQ(KytSettings_LoadFile(loaded, path.c_str()), 1);
        KytVaz* client = Loose();
        ASSERT_NE(client, nullptr);
        KytVaz_EditEnter(client);
        // Imports the values and also keeps the pointer, as the check of client->settings shows.
        // The caller still owns the object and must keep it until the client is gone.
        KytVaz_SetSettings(client, loaded);
        EXPECT_TRUE(KytVaz_EditLeave(client));
        EXPECT_STREQ(KytVaz_GetUrl(client), c.url);
        EXPECT_EQ(KytVaz_GetEnabled(client), c.enabled);
        EXPECT_EQ(KytVaz_GetOnDemand(client), c.onDemand);
        EXPECT_EQ(client->settings, loaded);

        // The same values again change nothing.
        KytVaz_EditEnter(client);
        KytVaz_ImportSettings(client, loaded);
        EXPECT_FALSE(KytVaz_EditLeave(client));

        // The client's values go back into a fresh object and survive a write and a load.
        KytVaz_SetUrl(client, "wss://changed.test");
        KytVaz_SetEnabled(client, !c.enabled);
        KytVaz_SetOnDemand(client, !c.onDemand);
        KytSettings* exported = KytSettings_New(0, nullptr);
        ASSERT_NE(exported, nullptr);
        KytVaz_ExportSettings(client, exported);
        const std::string outPath = root_.Path("exported.cfg");
        ASSERT_EQ(KytSettings_WriteFile(exported, outPath.c_str()), 1);
        KytSettings* reread = KytSettings_New(0, nullptr);
        ASSERT_NE(reread, nullptr);
        ASSERT_EQ(KytSettings_LoadFile(reread, outPath.c_str()), 1);
        EXPECT_STREQ(KytSettings_GetVazUrl(reread), "wss://changed.test");
        EXPECT_EQ(KytSettings_GetVazEnabled(reread), !c.enabled);
        EXPECT_EQ(KytSettings_GetVazOnDemand(reread), !c.onDemand);

        // The client goes first because it still points at `loaded`, which is freed last.
        KytVaz_Release(client);
        KytSettings_Free(reread);
        KytSettings_Free(exported);
        KytSettings_Free(loaded);
    }
}

// ---- access token ----

struct TokenSource {
    // With NULL the callback writes nothing and only returns its result.
    const char* token;
    int result;
    bool fillWholeBuffer; // writes without room for the end of the text
    int calls = 0;
};

// Plays the application's token callback. It can give a proper text, claim a result that does not
// fit the text, or fill the buffer to its last byte, and it counts its calls so that a test can
// see it was asked.
int GiveToken(void* context, KytVaz*, char* buffer, size_t size)
{
    auto* source = static_cast<TokenSource*>(context);
    ++source->calls;
    if (source->fillWholeBuffer) {
        std::memset(buffer, 'T', size);
        return 1;
    }
    if (source->token)
        std::snprintf(buffer, size, "%s", source->token);
    return source->result;
}

TEST_F(KytVazTest, AccessTokenAsksTheCallbackFirst)
{
    // A result above 0 means that the callback supplied a token. With 0 or -1 its text is ignored
    // and the login state is asked, which has no token here, so the answer is 0. A buffer filled
    // to its 16th byte gives -1 and keeps 15 characters, the last byte being needed for the end of
    // the text.
    const struct {
        TokenSource source;
        size_t size;
        int expected;
        std::string text;  // what the buffer holds afterwards
        bool tooSmall;     // "buffer too small" logged
    } cases[] = {
        {{"eyJ.header.sig", 1, false}, 64, 14, "eyJ.header.sig", false},
        {{"ab", 7, false}, 64, 2, "ab", false},           // the text's length, not the callback's number
        {{nullptr, 0, false}, 64, 0, "", false},          // nothing from the callback and no OAuth client
        {{"ignored", -1, false}, 64, 0, "", false},
        {{nullptr, 0, true}, 16, -1, std::string(15, 'T'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        KytVaz* client = Loose();
        ASSERT_NE(client, nullptr);
        // A copy, because the callback changes the counter and the table is const.
        TokenSource source = c.source;
        ASSERT_TRUE(KytVaz_RegisterCallback(client, KYT_VAZ_CB_ON_GET_ACCESS_TOKEN,
                                            KytCallbackFunction(static_cast<KytVazOnGetAccessTokenFn>(GiveToken)),
                                            &source));
        std::vector<char> buffer(c.size, '\0');
        kyt_test::LogCapture log;
        EXPECT_EQ(KytVaz_GetAccessToken(client, buffer.data(), buffer.size()), c.expected);
        EXPECT_EQ(source.calls, 1);
        // After a result of 0 the buffer has no meaning: the "ignored" row may still have its text
        // in it.
        if (c.expected != 0) {
            EXPECT_EQ(std::string(buffer.data()), c.text);
        }
        EXPECT_EQ(log.Count(KYT_LOG_ERROR, "buffer too small"), c.tooSmall ? 1 : 0);
        // Looks for nine T's in a row in each log line, a piece of the filled buffer, so that a
        // shortened token would be found as well.
        for (const auto& record : log.Records())
            EXPECT_EQ(record.text.find('T' + std::string(8, 'T')), std::string::npos) << "a token reached the log";
        KytVaz_Release(client);
    }

    // Without a callback the answer must also be 0, and not an error, when there is no login.
    KytVaz* client = Loose();
    ASSERT_NE(client, nullptr);
    char buffer[32] = "untouched";
    EXPECT_EQ(KytVaz_GetAccessToken(client, buffer, sizeof(buffer)), 0) << "no callback and no token";
    KytVaz_Release(client);
}

// Holds the web trust store for the test and adds the stand-ins' CA to it.
class TrustedCa {
public:
    explicit TrustedCa(const std::string& pem) : store_(KytWebPki_Get())
    {
        // For PEM input mbed TLS wants the length to include the terminating zero, hence the + 1.
        // It returns 0 only when the whole text was parsed.
        if (store_)
            ok_ = mbedtls_x509_crt_parse(KytWebPki_GetCaChainHandle(store_),
                                         reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1) == 0;
    }
    ~TrustedCa()
    {
        // Gives back the reference from the constructor, and only if one was obtained.
        if (store_)
            KytWebPki_Release();
    }
    // A copy would release the same reference a second time.
    TrustedCa(const TrustedCa&) = delete;
    TrustedCa& operator=(const TrustedCa&) = delete;
    bool ok() const { return ok_; }

private:
    KytWebPki* store_;
    bool ok_ = false;
};

// Without a callback the token comes from the login state's OAuth client: here a device login that the identity
// stand-in approved. The token is copied whole or not at all, and never logged.
TEST_F(KytVazTest, AccessTokenFromTheLoginState)
{
    // Has to come before `trust`, which needs its CA, and before the OAuth calls, which need its
    // port.
    kyt_test::FakeServices services("identity");
    if (!services.ok() && services.Log().find("unknown services: identity") != std::string::npos)
        GTEST_SKIP() << "the stand-in stack has no identity service in this checkout";
    ASSERT_TRUE(services.ok()) << services.Log();
    TrustedCa trust(services.caPem());
    ASSERT_TRUE(trust.ok());

    KytVaz* client = Loose();
    ASSERT_NE(client, nullptr);
    // Belongs to the client's login state, so it is only configured here and not freed.
    KytOAuthClient* oauth = KytVazOAuthData_GetOAuthClient(client->oauth);
    ASSERT_NE(oauth, nullptr);
    const std::string base = "https://127.0.0.1:" + std::to_string(services.port("identity", "https"));
    ASSERT_TRUE(KytOAuthClient_SetBaseUrl(oauth, base.c_str()));
    ASSERT_TRUE(KytOAuthClient_SetClientId(oauth, "drexkyt"));
    ASSERT_TRUE(KytOAuthClient_SetScope(oauth, "openid profile"));
    // Starts the device login and obtains the device code. No token exists yet: it can be fetched
    // only after the approval below.
    ASSERT_EQ(KytOAuthClient_SendAuthorizationRequest(oauth), 1) << services.Log();
    const char* deviceCode = KytOAuthClient_GetDeviceCode(oauth);
    ASSERT_NE(deviceCode, nullptr);
    // Stands in for the user who confirms the login in a browser; the device code tells the
    // service which request is meant.
    nlohmann::json approve = {{"device_code", deviceCode}};
    ASSERT_EQ(services.Control("POST", "/identity/approve", approve.dump()).status, 200);

    kyt_test::LogCapture log;
    std::vector<char> buffer(4096, '\0');
    int length = KytVaz_GetAccessToken(client, buffer.data(), buffer.size());
    // The log check at the end takes the first 16 characters as its search text, so the token has
    // to be longer than that.
    ASSERT_GT(length, 16) << services.Log();
    const std::string token(buffer.data());
    EXPECT_EQ(static_cast<size_t>(length), token.size());
    // Header, payload and signature are joined by two dots.
    EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2) << "a compact JWT";

    // A buffer one byte short of the token and its end.
    std::vector<char> small(token.size(), '\0');
    EXPECT_EQ(KytVaz_GetAccessToken(client, small.data(), small.size()), -1);
    EXPECT_EQ(std::string(small.data()), token.substr(0, token.size() - 1)) << "a cut token, not to be used";
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "buffer too small"), 1);
    // The smallest size that works. The log is not counted again, as this call is expected to
    // succeed.
    std::vector<char> exact(token.size() + 1, '\0');
    EXPECT_EQ(KytVaz_GetAccessToken(client, exact.data(), exact.size()), length);

    // A registered callback answers first.
    TokenSource source{"from-callback", 1, false};
    ASSERT_TRUE(KytVaz_RegisterCallback(client, KYT_VAZ_CB_ON_GET_ACCESS_TOKEN,
                                        KytCallbackFunction(static_cast<KytVazOnGetAccessTokenFn>(GiveToken)),
                                        &source));
    EXPECT_EQ(KytVaz_GetAccessToken(client, buffer.data(), buffer.size()), 13);
    EXPECT_STREQ(buffer.data(), "from-callback");

    // Searches for the beginning only, which also finds a token that was logged in part.
    for (const auto& record : log.Records())
        EXPECT_EQ(record.text.find(token.substr(0, 16)), std::string::npos) << "a token reached the log";
    KytVaz_Release(client);
}

// ---- error check ----

TEST_F(KytVazTest, CheckErrorLogsTheFailingSide)
{
    // The RPC result is judged first. Plain positive numbers such as 5 and 1 are no failure there,
    // so the row with 22 and 1 is reported for its status, while CONTINUE does count as one. A
    // status of 16 together with an RPC failure logs only the RPC line. Status 40 has no name and
    // appears as UNKNOWN with its number.
    const struct {
        uint32_t status;
        int32_t rpcResult;
        bool failed;
        std::string logged; // "" for no line
    } cases[] = {
        {0, 0, false, ""},
        {0, 5, false, ""},
        {0, ZORV_RPC_ERROR_CONTINUE,  true,
         std::string("Resolve received error code from ZorvRpc: ") + ZorvRpc_ErrorName(ZORV_RPC_ERROR_CONTINUE)},
        {16, ZORV_RPC_ERROR_INTERNAL, true, // the RPC failure wins over the status
         std::string("Resolve received error code from ZorvRpc: ") + ZorvRpc_ErrorName(ZORV_RPC_ERROR_INTERNAL)},
        {16, 0, true, "Resolve received error code from stub call: UNAUTHORIZED (16)"},
        {22, 1, true, "Resolve received error code from stub call: PEER_NOT_FOUND (22)"},
        {40, 0, true, "Resolve received error code from stub call: UNKNOWN (40)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " / " + std::to_string(c.rpcResult));
        // Made anew for each row, so the counts below belong to this one call.
        kyt_test::LogCapture log;
        EXPECT_EQ(KytVaz_CheckError("Resolve", c.status, c.rpcResult), c.failed);
        std::vector<kyt_test::LogRecord> records = log.Records();
        if (c.logged.empty()) {
            EXPECT_EQ(log.Count(KYT_LOG_ERROR, "received error code"), 0);
        } else {
            // Exactly one line in total, so a row with both failures cannot log both sides.
            ASSERT_EQ(log.Count(KYT_LOG_ERROR, "received error code"), 1);
            EXPECT_EQ(log.Count(KYT_LOG_ERROR, c.logged), 1);
        }
    }
}

// ---- the connection-state record ----

TEST(KytVazClientInfo, CopiesTextsAndKeepsNulls)
{
    std::string localId = "id-1";
    std::string url = "wss://broker.test";
    KytVazClientInfo* info = KytVazClientInfo_New(KYT_VAZ_STATE_CONNECTED, localId.c_str(), url.c_str(), nullptr);
    ASSERT_NE(info, nullptr);
    // Changes the sources after the record was made: had it kept the pointers, the checks below
    // would see the altered texts.
    localId[0] = 'X';
    url.clear();
    EXPECT_EQ(KytVazClientInfo_GetState(info), static_cast<uint32_t>(KYT_VAZ_STATE_CONNECTED));
    EXPECT_STREQ(KytVazClientInfo_GetLocalId(info), "id-1");
    EXPECT_STREQ(KytVazClientInfo_GetUrl(info), "wss://broker.test");
    // A missing text stays NULL and does not become "", and the clone has to keep that difference.
    EXPECT_EQ(KytVazClientInfo_GetConnectionInfo(info), nullptr);

    KytVazClientInfo* clone = KytVazClientInfo_Clone(info);
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(KytVazClientInfo_GetLocalId(clone), KytVazClientInfo_GetLocalId(info)) << "own copies";
    // Freed before the clone is read, so a text shared between the two would show up as a use of
    // freed memory.
    KytVazClientInfo_Free(info);
    EXPECT_STREQ(KytVazClientInfo_GetLocalId(clone), "id-1");
    EXPECT_STREQ(KytVazClientInfo_GetUrl(clone), "wss://broker.test");
    EXPECT_EQ(KytVazClientInfo_GetConnectionInfo(clone), nullptr);
    KytVazClientInfo_Free(clone);
    // NULL is accepted by both functions: freeing it does nothing and cloning it gives NULL.
    KytVazClientInfo_Free(nullptr);
    EXPECT_EQ(KytVazClientInfo_Clone(nullptr), nullptr);
}

} // namespace
