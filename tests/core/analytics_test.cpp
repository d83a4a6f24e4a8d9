// The telemetry front end: parameter lists and their limits, the event document that reaches the telemetry
// stand-in (client facts, groups, "client_event_id"), timed events on a test clock, the reference count, and that
// with AnalyticsEnabled off nothing is ever sent.
#include "core/analytics.h"

#include "core/settings.h"
#include "rtc/webpki.h"
#include "support/fake_services.h"
#include "utils/version.h"

#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using kyt_test::FakeServices;
using Json = nlohmann::json;

// Lets a unique_ptr free the list through the C API, also when an ASSERT leaves a test early.
// unique_ptr skips the call for a null pointer, so a failed New needs no extra care.
struct ListDeleter {
    void operator()(KytAnalyticsParameterList* list) const { KytAnalyticsParameterList_Free(list); }
};
using List = std::unique_ptr<KytAnalyticsParameterList, ListDeleter>;

// The fixture owns the settings through this. Members are destroyed after TearDown, so the
// settings outlive the front end that was started with them.
struct SettingsDeleter {
    void operator()(KytSettings* settings) const { KytSettings_Free(settings); }
};
using Settings = std::unique_ptr<KytSettings, SettingsDeleter>;

// Milliseconds for the timed-event test, atomic so that a read from another thread would be no
// data race. The value carries over between tests, so a test sets it before relying on it.
std::atomic<uint64_t> g_now{1000};
uint64_t TestTicks()
{
    return g_now.load();
}

// The "timed_event" values of every event logged while it lives.
class Observed {
public:
    // Hands over this object's address as the context, so the object must stay where it is until
    // the destructor clears the observer again.
    Observed() { KytAnalytics_SetObserver(&Observed::Observe, this); }
    ~Observed() { KytAnalytics_SetObserver(nullptr, nullptr); }
    // Moving the vector out leaves it empty, so a second call would return just the lines added
    // since the first.
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return std::move(seen_);
    }

private:
    // Static because the API takes a plain function pointer; the context argument leads back to
    // the object.
    static void Observe(void* context, const char*, const KytAnalyticsParameterList* list)
    {
        auto* self = static_cast<Observed*>(context);
        std::string line;
        // Joins four values into one line with "-" for a missing key: a start, which has a name
        // but no durations, gives "start - - -", and a stop after 30 seconds gives "stop 30000 30
        // 1".
        for (const char* key :
             {"timed_event.name", "timed_event.duration_ms", "timed_event.duration_sec", "timed_event.duration_min"}) {
            const char* value = KytAnalyticsParameterList_Find(list, key);
            line += std::string(line.empty() ? "" : " ") + (value ? value : "-");
        }
        // The line is finished before the lock is taken, so the lock covers only the append that
        // Take() could collide with.
        std::lock_guard<std::mutex> guard(self->lock_);
        self->seen_.push_back(line);
    }
    std::mutex lock_;
    std::vector<std::string> seen_;
};

TEST(KytAnalyticsParameterListTest, SlotsKeysAndValues)
{
    List list(KytAnalyticsParameterList_New());
    ASSERT_TRUE(list);
    // Every byte differs, so a swapped field or byte order would show in the text. The first two
    // bytes of the array form the fourth group, "090a", and the other six the last one.
    const KytGuid guid = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}};
    // Each add returns the slot it filled, counted from 0, or -1 when nothing was added.
    EXPECT_EQ(KytAnalyticsParameterList_Add(list.get(), "g", "none"), 0);
    EXPECT_EQ(KytAnalyticsParameterList_AddBool(list.get(), "g", "bool", true), 1);
    // Without a group the key has no prefix: it is found as "int", while the others need "g." in
    // front.
    EXPECT_EQ(KytAnalyticsParameterList_AddInt(list.get(), nullptr, "int", -7), 2);
    EXPECT_EQ(KytAnalyticsParameterList_AddDouble(list.get(), "g", "double", 1.5), 3);
    EXPECT_EQ(KytAnalyticsParameterList_AddString(list.get(), "g", "text", "hello"), 4);
    EXPECT_EQ(KytAnalyticsParameterList_AddGuid(list.get(), "g", "guid", &guid), 5);
    struct Case {
        const char* key;
        const char* value;
    };
    // The list keeps each value as text whatever type was added, and an entry without a value
    // reads as "null". The event document turns them back into typed JSON.
    for (const Case& c : {Case{"g.none", "null"}, Case{"g.bool", "true"}, Case{"int", "-7"}, Case{"g.double", "1.5"},
                          Case{"g.text", "hello"}, Case{"g.guid", "01020304-0506-0708-090a-0b0c0d0e0f10"}}) {
        ASSERT_NE(KytAnalyticsParameterList_Find(list.get(), c.key), nullptr) << c.key;
        EXPECT_STREQ(KytAnalyticsParameterList_Find(list.get(), c.key), c.value) << c.key;
    }
    // A lookup needs the full key. The entry was added under "g", so only "g.none" finds it.
    EXPECT_EQ(KytAnalyticsParameterList_Find(list.get(), "none"), nullptr);

    // Missing arguments and keys longer than 127 characters add nothing.
    const std::string name127(127, 'n');
    // The limit applies to group, dot and name together: 2 + 126 = 128 characters are refused,
    // while 127 without a group still fit. That add gets slot 6, which shows that the refused ones
    // before it used no slot.
    const std::string name126(126, 'n');
    EXPECT_EQ(KytAnalyticsParameterList_AddString(list.get(), "g", "t", nullptr), -1);
    EXPECT_EQ(KytAnalyticsParameterList_AddGuid(list.get(), "g", "u", nullptr), -1);
    EXPECT_EQ(KytAnalyticsParameterList_AddInt(list.get(), "g", nullptr, 1), -1);
    EXPECT_EQ(KytAnalyticsParameterList_AddInt(nullptr, "g", "x", 1), -1);
    EXPECT_EQ(KytAnalyticsParameterList_AddInt(list.get(), "g", name126.c_str(), 1), -1); // 128 with "g."
    EXPECT_EQ(KytAnalyticsParameterList_AddInt(list.get(), nullptr, name127.c_str(), 1), 6);
    EXPECT_EQ(KytAnalyticsParameterList_Count(list.get()), 7);

    // 64 slots, then -1 and the list unchanged.
    for (int32_t i = 7; i < KYT_ANALYTICS_MAX_PARAMETERS; ++i) {
        // Starting at the current count of 7 makes i both the value and the expected slot, up to
        // the last slot, 63.
        const std::string name = std::to_string(i);
        ASSERT_EQ(KytAnalyticsParameterList_AddInt(list.get(), "e", name.c_str(), i), i);
    }
    EXPECT_EQ(KytAnalyticsParameterList_AddBool(list.get(), "e", "over", true), -1);
    EXPECT_EQ(KytAnalyticsParameterList_Count(list.get()), KYT_ANALYTICS_MAX_PARAMETERS);
}

TEST(KytAnalyticsTest, WithoutAFrontEndEveryCallAnswersMinusOne)
{
    // Also secures the precondition: a result of 0 means that no earlier test left a front end
    // running.
    ASSERT_EQ(KytAnalytics_Release(), 0); // extra releases stay at 0
    // A real id and a real list, so that the -1 answers come from the absent front end and not
    // from a missing argument.
    const KytGuid id = {1, 2, 3, {4}};
    List list(KytAnalyticsParameterList_New());
    ASSERT_TRUE(list);
    EXPECT_EQ(KytAnalytics_LogParameters("user_events", list.get()), -1);
    EXPECT_EQ(KytAnalytics_Log("user_events", "x"), -1);
    EXPECT_EQ(KytAnalytics_LogStartParameters("user_events", list.get(), &id), -1);
    EXPECT_EQ(KytAnalytics_LogStopParameters("user_events", list.get(), &id), -1);
    EXPECT_EQ(KytAnalytics_Flush(1), -1);
}

class KytAnalyticsServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"})
            unsetenv(name);
        ASSERT_TRUE(fakes_.ok()) << fakes_.Log();
        pki_ = KytWebPki_Get();
        ASSERT_NE(pki_, nullptr);
        const std::string& ca = fakes_.caPem();
        // Mbed TLS takes PEM text only when the length includes the terminating zero, hence size()
        // + 1. A positive result would count certificates that could not be parsed, so nothing but
        // 0 will do.
        ASSERT_EQ(mbedtls_x509_crt_parse(KytWebPki_GetCaChainHandle(pki_),
                                         reinterpret_cast<const unsigned char*>(ca.c_str()), ca.size() + 1),
                  0);
        settings_.reset(KytSettings_New(0, nullptr));
        ASSERT_TRUE(settings_);
        const std::string base = "https://127.0.0.1:" + std::to_string(fakes_.port("telemetry", "https"));
        ASSERT_EQ(KytSettings_SetAnalyticsUrl(settings_.get(), base.c_str()), 0);
        KytAnalytics_SetRequestTimeout(5000);
    }
    void TearDown() override
    {
        // A test may end with several references held, or with none after a failed assertion.
        // Releasing until 0 covers both, as extra releases stay at 0. It comes first because the
        // front end must be gone before its clock and the CA chain are taken away.
        while (KytAnalytics_Release() > 0) {
        }
        KytAnalytics_SetTickSource(nullptr);
        KytAnalytics_SetRequestTimeout(0);
        // GoogleTest runs TearDown even when SetUp stopped early, and then the PKI may not have
        // been acquired.
        if (pki_)
            KytWebPki_Release();
    }
    // The events the stand-in received, in order; every request must have kept the API's rules.
    std::vector<Json> Received() const
    {
        std::vector<Json> events;
        const Json requests = fakes_.Control("GET", "/telemetry/requests").Json();
        for (const Json& request : requests) {
            EXPECT_EQ(request["status"], 201) << request["problems"].dump();
            // With exceptions off, a broken body parses to a discarded value. is_object() is false
            // for it, so the request adds no events instead of ending the test with a throw.
            const Json body = Json::parse(request["body"].get<std::string>(), nullptr, false);
            if (body.is_object() && body.contains("user_events"))
                for (const Json& event : body["user_events"])
                    events.push_back(event);
        }
        return events;
    }
    // Counts posts, not events: one batch with two events is 1.
    size_t Requests() const { return fakes_.Control("GET", "/telemetry/requests").Json().size(); }

    FakeServices fakes_{"telemetry"};
    KytWebPki* pki_ = nullptr;
    Settings settings_;
};

TEST_F(KytAnalyticsServiceTest, AnEventCarriesTheClientFactsAndItsGroups)
{
    KytAnalytics_Init(settings_.get());
    List list(KytAnalyticsParameterList_New());
    ASSERT_TRUE(list);
    const KytGuid channel = {0xa1b2c3d4, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00}};
    KytAnalyticsParameterList_AddString(list.get(), nullptr, "event_type", "file_transfer");
    KytAnalyticsParameterList_AddString(list.get(), nullptr, "event_type_ex", "create");
    KytAnalyticsParameterList_AddGuid(list.get(), "event_info", "channel_session_id", &channel);
    KytAnalyticsParameterList_AddBool(list.get(), "event_info", "server", false);
    KytAnalyticsParameterList_AddInt(list.get(), "event_info", "session_id", 7);
    KytAnalyticsParameterList_AddDouble(list.get(), "event_info", "ratio", 0.25);
    KytAnalyticsParameterList_Add(list.get(), "event_info", "nothing");
    // "event_type_ex" already holds the string "create", so nothing can be nested below it. The
    // entry is left out of the document, and the event is still sent.
    KytAnalyticsParameterList_AddString(list.get(), nullptr, "event_type_ex.x", "no object"); // skipped
    ASSERT_EQ(KytAnalytics_LogParameters("user_events", list.get()), 1);
    ASSERT_EQ(KytAnalytics_LogString("user_events", "single", "one"), 1);
    ASSERT_EQ(KytAnalytics_Flush(1), 1);

    const std::vector<Json> events = Received();
    ASSERT_EQ(events.size(), 2u);
    const Json& event = events[0];
    const Json& facts = event["client_info"];
    // The exact count makes a newly added fact fail here until the checks below cover it.
    ASSERT_EQ(facts.size(), 7u) << facts.dump();
    EXPECT_EQ(facts["version"], KytVersion_Get(nullptr, nullptr, nullptr));
    EXPECT_EQ(facts["version_string"], std::to_string(KytVersion_GetMajor()) + "." +
                                           std::to_string(KytVersion_GetMinor()) + "." +
                                           std::to_string(KytVersion_GetPatch()));
    // A GUID as text has 32 hex digits and 4 hyphens.
    EXPECT_EQ(facts["session_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(facts["platform"], "Linux");
    EXPECT_TRUE(facts["platform_version"].is_string());
    EXPECT_TRUE(facts["platform_version_extra"].is_string());
    EXPECT_TRUE(facts["unique_id"].is_string());
    EXPECT_EQ(event["event_type"], "file_transfer");
    EXPECT_EQ(event["event_type_ex"], "create");
    // Comparing the whole object also checks the types: false, 7 and 0.25 must arrive as JSON
    // values and not as the text the list holds, and the entry without a value as null.
    EXPECT_EQ(event["event_info"], (Json{{"channel_session_id", "a1b2c3d4-1111-2222-3344-556677889900"},
                                         {"server", false},
                                         {"session_id", 7},
                                         {"ratio", 0.25},
                                         {"nothing", nullptr}}));
    EXPECT_EQ(event["client_event_id"].get<std::string>().size(), 36u);
    EXPECT_TRUE(event.contains("keen"));
    // One session id per process, one event id per event.
    EXPECT_EQ(events[1]["client_info"]["session_id"], facts["session_id"]);
    EXPECT_NE(events[1]["client_event_id"], event["client_event_id"]);
    EXPECT_EQ(events[1]["single"], "one");
}

TEST_F(KytAnalyticsServiceTest, TimedEventsMeasureFromTheFirstStart)
{
    // Set before Init, so the front end never sees the real clock in this test. TearDown restores
    // the default.
    KytAnalytics_SetTickSource(TestTicks);
    KytAnalytics_Init(settings_.get());
    Observed observed;
    const KytGuid id = {0x11, 0x22, 0x33, {0x44}};
    // Differs from the first id only in its first field, so a lookup that ignored that field would
    // wrongly find the running start.
    const KytGuid other = {0x99, 0x22, 0x33, {0x44}};
    g_now = 1000;
    EXPECT_EQ(KytAnalytics_LogStart("user_events", "event_type", "session", &id), 1);
    EXPECT_EQ(KytAnalytics_LogStart("user_events", "event_type", "session", &id), -1);   // started already
    EXPECT_EQ(KytAnalytics_LogStop("user_events", "event_type", "session", &other), -1); // never started
    // 30000 ms are 30 s and half a minute, reported as 1 because minutes never fall below 1. At
    // 150000 ms the 2.5 minutes are cut to 2, and at 500 ms the seconds are cut to 0 while the
    // minutes stay 1.
    g_now = 1000 + 30000;
    EXPECT_EQ(KytAnalytics_LogStop("user_events", "event_type", "session", &id), 1);
    g_now = 1000 + 150000;
    EXPECT_EQ(KytAnalytics_LogStop("user_events", "event_type", "session", &id), 1); // again, since the start
    g_now = 1000 + 500;
    EXPECT_EQ(KytAnalytics_LogStop("user_events", "event_type", "session", &id), 1);
    // Six calls but four lines: the repeated start and the stop without a start are refused before
    // the observer hears of them.
    EXPECT_EQ(observed.Take(),
              (std::vector<std::string>{"start - - -", "stop 30000 30 1", "stop 150000 150 2", "stop 500 0 1"}));
    ASSERT_EQ(KytAnalytics_Flush(1), 1);
    const std::vector<Json> events = Received();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1]["timed_event"], (Json{{"name", "stop"},
                                              {"id", "00000011-0022-0033-4400-000000000000"},
                                              {"duration_ms", 30000},
                                              {"duration_sec", 30},
                                              {"duration_min", 1}}));
    EXPECT_EQ(events[1]["event_type"], "session");
}

TEST_F(KytAnalyticsServiceTest, ReleasesCountAndTheLastOneSendsWhatIsQueued)
{
    KytAnalytics_Init(settings_.get());
    KytAnalytics_Init(settings_.get());
    ASSERT_EQ(KytAnalytics_Log("user_events", "first"), 1);
    EXPECT_EQ(KytAnalytics_Release(), 1);
    ASSERT_EQ(KytAnalytics_Log("user_events", "second"), 1); // still running
    // Nobody has asked for a flush and one reference is still held, so both events are waiting in
    // the queue.
    EXPECT_EQ(Requests(), 0u);
    EXPECT_EQ(KytAnalytics_Release(), 0); // stops the sender: the batch leaves now
    EXPECT_EQ(KytAnalytics_Release(), 0);
    EXPECT_EQ(KytAnalytics_Log("user_events", "third"), -1);
    const std::vector<Json> events = Received();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].contains("first"));
    EXPECT_TRUE(events[1].contains("second"));
}

TEST_F(KytAnalyticsServiceTest, TelemetryOffSendsNothing)
{
    ASSERT_EQ(KytSettings_SetAnalyticsEnabled(settings_.get(), false), 0);
    KytAnalytics_Init(settings_.get());
    Observed observed;
    const KytGuid id = {0x55, 0, 0, {0}};
    EXPECT_EQ(KytAnalytics_Log("user_events", "x"), -1);
    EXPECT_EQ(KytAnalytics_LogBool("user_events", "x", true), -1);
    EXPECT_EQ(KytAnalytics_LogStart("user_events", "k", "v", &id), -1);
    EXPECT_EQ(KytAnalytics_LogStop("user_events", "k", "v", &id), -1); // the start was entered all the same
    // All four calls answer -1 and yet reach the observer. The stop is among them only because its
    // start was remembered; otherwise it would be refused unseen, leaving three.
    EXPECT_EQ(observed.Take().size(), 4u);
    EXPECT_EQ(KytAnalytics_Flush(1), -1);
    EXPECT_EQ(KytAnalytics_Release(), 0);
    // Asked after the release, because the last release sends what is queued: an event wrongly
    // kept would have arrived by now.
    EXPECT_EQ(Requests(), 0u);
}

} // namespace
