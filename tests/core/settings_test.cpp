/*
 * Exercises the settings object through its public functions, from JSON text on disk to typed
 * getters and back to a written file. The fixture points the data folders at a temporary folder
 * and creates one object; a test puts a file there, loads it, reads or changes values, then
 * compares the written file with what it expects. Values can come from the object's own document,
 * from chained files, from the command line or from memory alone, and much of the checking
 * concerns which source answers a read and which reaches the disk. Environment, locale and working
 * files are shared state, so tests that change them put them back.
 */
#include "core/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cmdline.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/env.h"
#include "utils/log.h"

namespace {

// Gives each test its own folder and its own settings object. GoogleTest constructs a new fixture
// per test, so nothing stored in one object can leak into the next test; only process-wide state
// such as environment variables needs explicit cleaning.
class KytSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, but GoogleTest still runs TearDown, so
        // settings_ can be null there.
        ASSERT_TRUE(folder_.ok());
        // The variables have to be in place before the object is created, so that a folder looked
        // up during or after creation is the temporary one and not the user's own.
        for (const char* name : {"DREX_DATA_PATH", "DREX_SYSTEM_PATH", "DREX_DOWNLOAD_PATH"})
            KytEnv_Set(name, folder_.path().c_str());
        // Zero arguments and a null vector mean there is no command line, so the values seen by
        // most tests come from files and setters alone.
        settings_ = KytSettings_New(0, nullptr);
        ASSERT_NE(settings_, nullptr);
    }

    // Frees whichever object settings_ points to by now, since some tests replace it. Passing null
    // as the value removes the variable, which matters because the environment outlives the
    // fixture.
    void TearDown() override
    {
        KytSettings_Free(settings_);
        for (const char* name : {"DREX_DATA_PATH", "DREX_SYSTEM_PATH", "DREX_DOWNLOAD_PATH"})
            KytEnv_Set(name, nullptr);
    }

    std::string Path(const std::string& name) const { return folder_.Path(name); }

    // Creates or replaces a file in the folder with exactly these bytes and returns its full path,
    // so that a call can write a file and hand it to the code under test in one expression.
    std::string Put(const std::string& name, const std::string& text) const
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the path is returned. A named stream would still be open when the caller
        // loads the file if it outlived the call.
        std::ofstream(Path(name), std::ios::binary) << text;
        return Path(name);
    }

    // Returns the file's bytes unchanged. A missing file yields an empty string, so a check that
    // some text is absent proves something only after the write itself has been asserted.
    std::string Get(const std::string& name) const
    {
        std::ifstream in(Path(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Loads the text into a fresh object of the fixture.
    void Load(const std::string& text, int expected = 1)
    {
        // The file name is fixed, so each call overwrites the previous file, and the object is
        // reused: values given on the command line survive a second load. A failed assertion
        // leaves this helper but not the calling test, which carries on.
        ASSERT_EQ(KytSettings_LoadFile(settings_, Put("DrexKyt.cfg", text).c_str()), expected);
    }

    // As a member, the folder outlives TearDown, so it still exists while the settings object is
    // being freed.
    kyt_test::TempDir folder_{"kyt_settings"};
    KytSettings* settings_ = nullptr;
};

// Key lookup ignores case and gives back the canonical spelling. Unknown and null names are
// answered with the NONE type or a null pointer.
TEST_F(KytSettingsTest, KeyTableQueries)
{
    EXPECT_EQ(KytSettings_GetOptionType("accesscontrol.chat"), KYT_SETTINGS_TYPE_INT);
    EXPECT_STREQ(KytSettings_GetOptionNameSensitive("accesscontrol.chat"), "AccessControl.Chat");
    EXPECT_EQ(KytSettings_GetOptionType("VERSIONCHECK"), KYT_SETTINGS_TYPE_BOOL);
    EXPECT_EQ(KytSettings_GetOptionType("VazUrl"), KYT_SETTINGS_TYPE_STRING);
    EXPECT_EQ(KytSettings_GetOptionType("NoSuchKey"), KYT_SETTINGS_TYPE_NONE);
    EXPECT_EQ(KytSettings_GetOptionType(nullptr), KYT_SETTINGS_TYPE_NONE);
    EXPECT_EQ(KytSettings_GetOptionNameSensitive("NoSuchKey"), nullptr);
    int32_t min = 0, max = 0;
    // Minimum and maximum are both 900 here, so this key has one possible effective value whatever
    // a file says.
    EXPECT_TRUE(KytSettings_GetOptionMinMaxValues("UpdateRetryInterval", &min, &max));
    EXPECT_EQ(min, 900);
    EXPECT_EQ(max, 900);
    EXPECT_TRUE(KytSettings_GetOptionMinMaxValues("updatecheckinterval", &min, &max));
    EXPECT_EQ(min, 3600);
    EXPECT_EQ(max, 604800);
    // A text key has no range and an unknown key has no entry; both answer false, so a caller
    // can't tell the two apart by this function.
    EXPECT_FALSE(KytSettings_GetOptionMinMaxValues("Language", &min, &max));
    EXPECT_FALSE(KytSettings_GetOptionMinMaxValues("NoSuchKey", &min, &max));
}

// An object that has loaded nothing answers with the built-in defaults, and a text key without a
// default answers null.
TEST_F(KytSettingsTest, DefaultsOfAFreshObject)
{
    EXPECT_EQ(KytSettings_GetMaxFrameRate(settings_), 30u);
    EXPECT_EQ(KytSettings_GetQualityMode(settings_), 2u);
    EXPECT_EQ(KytSettings_GetSourcePort(settings_), 4489u);
    EXPECT_EQ(KytSettings_GetSchemaVersion(settings_), 1u);
    EXPECT_EQ(KytSettings_GetUpdateCheckInterval(settings_), 86400u);
    EXPECT_TRUE(KytSettings_GetAllowNoPassword(settings_));
    EXPECT_FALSE(KytSettings_GetUdpTransport(settings_));
    EXPECT_STREQ(KytSettings_GetLanguage(settings_), "en");
    EXPECT_STREQ(KytSettings_GetVazUrl(settings_), KYT_SETTINGS_VAZ_URL_DEFAULT);
    EXPECT_EQ(KytSettings_GetChatLogPath(settings_), nullptr);
    EXPECT_FALSE(KytSettings_GetAutomationEnabled());
    // Getters accept a null object and fall back to the default, whereas setters report -1 because
    // there is nowhere to store the value.
    EXPECT_EQ(KytSettings_GetMaxFrameRate(nullptr), 30u);
    EXPECT_EQ(KytSettings_SetMaxFrameRate(nullptr, 5), -1);
}

// The fixed getter never answers the stored value; the user's switch is off until the settings turn it on.
TEST_F(KytSettingsTest, AutomationEnabledIsStoredAndOffByDefault)
{
    EXPECT_FALSE(KytSettings_HasValue(settings_, "AutomationEnabled"));
    EXPECT_FALSE(KytSettings_GetAutomationSwitch(settings_));
    EXPECT_EQ(KytSettings_SetAutomationEnabled(settings_, true), 0); // not the default: stored
    EXPECT_TRUE(KytSettings_HasValue(settings_, "AutomationEnabled"));
    EXPECT_TRUE(KytSettings_GetAutomationSwitch(settings_));
    // This getter takes no object, so it can't see the value stored above; the switch getter is
    // the one that follows the setting.
    EXPECT_FALSE(KytSettings_GetAutomationEnabled());
    EXPECT_FALSE(KytSettings_GetAutomationSwitch(nullptr));
    EXPECT_EQ(KytSettings_SetAutomationEnabled(nullptr, false), -1);
}

// Loads one small document per row and reads it through the matching getter. Numbers are cut to 32
// bits, then limited to the key's range, and the file's own value is left alone.
TEST_F(KytSettingsTest, IntegersAreClampedOnRead)
{
    // Pairs a document with the getter to call, so that keys with different ranges share one loop.
    struct Case {
        const char* file;
        uint32_t (*getter)(const KytSettings*);
        uint32_t expected;
    };
    // The 32-bit step explains the odd results: 4294967301 is 2^32 + 5 and leaves 5, -2 becomes
    // 2^32 - 2 or 0xFFFFFFFE, and -3.7 is first cut to -3, giving 0xFFFFFFFD. For MaxFrameRate, -1
    // becomes 4294967295, far above the maximum, and so ends at 30 and not at 1.
    const Case cases[] = {
        {R"({"MaxFrameRate": 60})", KytSettings_GetMaxFrameRate, 30},
        {R"({"MaxFrameRate": -1})", KytSettings_GetMaxFrameRate, 30}, // unsigned comparison
        {R"({"MaxFrameRate": 0})", KytSettings_GetMaxFrameRate, 1},
        {R"({"MaxFrameRate": 12.9})", KytSettings_GetMaxFrameRate, 12},
        {R"({"MaxFrameRate": "20"})", KytSettings_GetMaxFrameRate, 30}, // wrong JSON type: the default
        {R"({"MaxFrameRate": true})", KytSettings_GetMaxFrameRate, 30},
        {R"({"LoggingLevel": 9})", KytSettings_GetLoggingLevel, 9}, // no maximum, never clamped
        {R"({"LoggingLevel": -2})", KytSettings_GetLoggingLevel, 0xFFFFFFFEu},
        {R"({"LoggingLevel": 4294967301})", KytSettings_GetLoggingLevel, 5},     // low 32 bits
        {R"({"LoggingLevel": -3.7})", KytSettings_GetLoggingLevel, 0xFFFFFFFDu}, // toward zero
        {R"({"UpdateRetryInterval": 5})", KytSettings_GetUpdateRetryInterval, 900},
        {R"({"UpdateRetryInterval": 100000})", KytSettings_GetUpdateRetryInterval, 900},
        {R"({"UpdateCheckInterval": 60})", KytSettings_GetUpdateCheckInterval, 3600},
        {R"({"DesktopWidth": 5000})", KytSettings_GetDesktopWidth, 3840},
        {R"({"AccessControl": {"Chat": 2}})", KytSettings_GetAccessControlChat, 2},
        {R"({"AccessControl": {"Chat": 9}})", KytSettings_GetAccessControlChat, 4},
        {R"({"AccessControl.Chat": 3})", KytSettings_GetAccessControlChat, 1}, // a dotted name is nested
    };
    for (const Case& c : cases) {
        // Adds the document's text to a failure message, as the same assertion line serves all
        // rows.
        SCOPED_TRACE(c.file);
        Load(c.file);
        EXPECT_EQ(c.getter(settings_), c.expected);
    }
}

// Setting a key to its default while the document lacks it succeeds but stores nothing, which
// keeps files free of entries that only restate defaults.
TEST_F(KytSettingsTest, WriteRuleNeverStoresABareDefault)
{
    Load("{}");
    EXPECT_EQ(KytSettings_SetMaxFrameRate(settings_, 30), 0);
    EXPECT_FALSE(KytSettings_HasValue(settings_, "MaxFrameRate"));
    EXPECT_EQ(KytSettings_SetLanguage(settings_, "en"), 0);
    EXPECT_FALSE(KytSettings_HasValue(settings_, "Language"));

    Load(R"({"MaxFrameRate": 20, "QualityMode": "5"})");
    // Here the document already holds 20, so the default has to be stored: skipping it would leave
    // 20 as the effective value.
    EXPECT_EQ(KytSettings_SetMaxFrameRate(settings_, 30), 0);
    EXPECT_TRUE(KytSettings_HasValue(settings_, "MaxFrameRate"));
    EXPECT_EQ(KytSettings_GetMaxFrameRate(settings_), 30u);
    // A member of the wrong type counts as absent for the rule, and is replaced by a real change.
    EXPECT_EQ(KytSettings_SetQualityMode(settings_, 3), 0);
    // The file held the text "5", which reads as the default 2. Since 3 differs from that, the
    // text is replaced by a number.
    EXPECT_EQ(KytSettings_GetQualityMode(settings_), 3u);
    // Out-of-range values are stored as given and clamped on read.
    EXPECT_EQ(KytSettings_SetMaxFrameRate(settings_, 99), 0);
    EXPECT_EQ(KytSettings_GetMaxFrameRate(settings_), 30u);

    EXPECT_EQ(KytSettings_SetFriendlyName(settings_, "box"), 0);
    EXPECT_EQ(KytSettings_SetFriendlyName(settings_, nullptr), -1);
    // 0xC3 announces a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the text is
    // refused.
    EXPECT_EQ(KytSettings_SetFriendlyName(settings_, "bad \xC3\x28 text"), -1);
    EXPECT_EQ(KytSettings_SetFriendlyName(settings_, "\xED\xA0\x80"), -1); // a surrogate
    // The refused calls above leave the earlier value in place.
    EXPECT_STREQ(KytSettings_GetFriendlyName(settings_), "box");
    // The generic text setter reports success as 1, unlike the typed setters, which report 0. The
    // name needs no entry in the key table, and its dots create nested objects.
    EXPECT_EQ(KytSettings_SetStrValue(settings_, "Free.Form", "x"), 1);
    EXPECT_EQ(KytSettings_SetStrValue(settings_, "FriendlyName.Sub", "x"), -1); // a text is no object
    EXPECT_EQ(KytSettings_SetStrValue(settings_, "Other", nullptr), -1);
    const char* text = nullptr;
    EXPECT_EQ(KytSettings_GetStrValue(settings_, "Free.Form", &text), 1);
    EXPECT_STREQ(text, "x");
    // MaxFrameRate holds the number 99 at this point, and the text getter doesn't convert numbers.
    EXPECT_EQ(KytSettings_GetStrValue(settings_, "MaxFrameRate", &text), -1);
}

// A chained file overrides the object's own document key by key, provided that the key may be
// chained and has the right JSON type. The five keys below each show a different outcome.
TEST_F(KytSettingsTest, PrecedenceOverTheChain)
{
    Load(R"({"VersionCheck": false, "MaxFrameRate": 10, "QualityMode": 1, "LoggingLevel": 2})");
    EXPECT_FALSE(KytSettings_GetVersionCheck(settings_));
    const std::string chained =
        Put("system.cfg", R"({"VersionCheck": true, "MaxFrameRate": 99, "QualityMode": "3", "VazId": "abc"})");
    // The return value is the number of files now in the chain, not a plain success flag.
    ASSERT_EQ(KytSettings_ChainFile(settings_, chained.c_str()), 1);
    EXPECT_TRUE(KytSettings_GetVersionCheck(settings_));          // the chained file holds it, default or not
    // The own file says 10, so 30 can only come from the chained 99 after clamping.
    EXPECT_EQ(KytSettings_GetMaxFrameRate(settings_), 30u);       // chained values are clamped too
    EXPECT_EQ(KytSettings_GetQualityMode(settings_), 1u);         // wrong JSON type: the own file decides
    EXPECT_EQ(KytSettings_GetLoggingLevel(settings_), 2u);        // absent from the chain: the own file decides
    EXPECT_EQ(KytSettings_GetRecordingFrameRate(settings_), 15u); // held nowhere: the default

    // Writes go to the own document only; the chained value still answers.
    EXPECT_EQ(KytSettings_SetVersionCheck(settings_, false), 0);
    EXPECT_TRUE(KytSettings_GetVersionCheck(settings_));

    // Non-chainable keys are read from their own document alone.
    const char* text = nullptr;
    // VazId stands only in the chained file. Asking the parent fails, while asking the chained
    // object itself, at index 0, finds it.
    EXPECT_EQ(KytSettings_GetStrValue(settings_, "VazId", &text), -1);
    EXPECT_EQ(KytSettings_GetStrValue(KytSettings_GetChainedSettings(settings_, 0), "VazId", &text), 1);
    EXPECT_STREQ(text, "abc");

    // The newest chained file is searched first; the chain holds at most eight.
    const std::string newer = Put("newer.cfg", R"({"VersionCheck": false})");
    ASSERT_EQ(KytSettings_ChainFile(settings_, newer.c_str()), 2);
    EXPECT_FALSE(KytSettings_GetVersionCheck(settings_));
    // A missing file still takes a slot, so the count climbs from 3 to the maximum although
    // nothing is loaded.
    for (int count = 3; count <= KYT_SETTINGS_MAX_CHAIN; ++count)
        EXPECT_EQ(KytSettings_ChainFile(settings_, Path("missing.cfg").c_str()), count);
    // With the chain full, even a readable file is refused.
    EXPECT_EQ(KytSettings_ChainFile(settings_, newer.c_str()), -1);
    // Valid indexes run from 0 to 7; a negative index or one past the end gives null and doesn't
    // wrap around.
    EXPECT_NE(KytSettings_GetChainedSettings(settings_, 7), nullptr);
    EXPECT_EQ(KytSettings_GetChainedSettings(settings_, 8), nullptr);
    EXPECT_EQ(KytSettings_GetChainedSettings(settings_, -1), nullptr);
}

// Reading and writing split a name at its dots, but removal takes it literally, so a nested value
// can only be removed together with its parent object.
TEST_F(KytSettingsTest, DottedNamesAndRemoval)
{
    Load(R"({"AccessControl": {"Chat": 2}, "FriendlyName": "pc"})");
    EXPECT_TRUE(KytSettings_HasValue(settings_, "AccessControl.Chat"));
    EXPECT_EQ(KytSettings_RemoveValue(settings_, "AccessControl.Chat"), -1); // not split at dots
    EXPECT_EQ(KytSettings_GetAccessControlChat(settings_), 2u);
    EXPECT_EQ(KytSettings_RemoveValue(settings_, "FriendlyName"), 1);
    EXPECT_EQ(KytSettings_RemoveValue(settings_, "FriendlyName"), -1);
    // Adds Exec to the AccessControl object that already holds Chat, so the single removal below
    // takes out both.
    EXPECT_EQ(KytSettings_SetAccessControlExec(settings_, 4), 0);
    EXPECT_EQ(KytSettings_GetAccessControlExec(settings_), 4u);
    EXPECT_EQ(KytSettings_RemoveValue(settings_, "AccessControl"), 1);
    // With the parent gone, Chat falls back from 2 to its default of 1.
    EXPECT_EQ(KytSettings_GetAccessControlChat(settings_), 1u);
}

// Separates two kinds of failed load. A missing or unparsable file leaves the previous document in
// force, whereas valid JSON whose top level is not an object displaces it and leaves the object on
// defaults.
TEST_F(KytSettingsTest, LoadFailures)
{
    Load(R"({"MaxFrameRate": 10})");
    // Missing or broken files keep the previous document.
    EXPECT_EQ(KytSettings_LoadFile(settings_, Path("missing.cfg").c_str()), -1);
    EXPECT_EQ(KytSettings_GetMaxFrameRate(settings_), 10u);
    EXPECT_EQ(KytSettings_LoadFile(settings_, Put("broken.cfg", "{\"MaxFrameRate\": ").c_str()), -1);
    EXPECT_EQ(KytSettings_GetMaxFrameRate(settings_), 10u);
    // Comments are allowed.
    Load("/* block */ {\n// line\n\"MaxFrameRate\": 12 /* x */}");
    EXPECT_EQ(KytSettings_GetMaxFrameRate(settings_), 12u);
    // An array at the top level: defaults, and writes are refused.
    Load(R"([{"MaxFrameRate": 10}])", -1);
    // The answer is the default 30 and neither the earlier 12 nor the 10 inside the array.
    EXPECT_EQ(KytSettings_GetMaxFrameRate(settings_), 30u);
    // Named values need an object at the top level, so nothing can be stored until a proper
    // document is loaded.
    EXPECT_EQ(KytSettings_SetMaxFrameRate(settings_, 10), -1);
    EXPECT_EQ(KytSettings_SetStrValue(settings_, "A", "b"), -1);
    EXPECT_FALSE(KytSettings_HasValue(settings_, "MaxFrameRate"));
}

// An old schema version makes the load itself reset a list of keys and write the result back to
// the file, with no call to WriteFile.
TEST_F(KytSettingsTest, SchemaVersionZeroResetsAndRewritesTheFile)
{
    // Set before the load to show that the reset also reaches a flag held outside the document.
    KytSettings_SetAutomatedMode(settings_, true);
    Load(R"({"SchemaVersion": 0, "MaxFrameRate": 10, "ControlMode": 2, "TargetHost": "h", "Language": "fr"})");
    EXPECT_FALSE(KytSettings_GetAutomatedMode(settings_));
    const auto written = nlohmann::ordered_json::parse(Get("DrexKyt.cfg"));
    EXPECT_EQ(written["SchemaVersion"], 1);
    // The default is written out explicitly here, although the setters would leave it out of a
    // document that lacks the key.
    EXPECT_EQ(written["MaxFrameRate"], 30);
    EXPECT_EQ(written["ControlMode"], 2);  // outside the reset list
    EXPECT_EQ(written["TargetHost"], "h"); // a string key without a default keeps its text
    EXPECT_EQ(written["TargetId"], "h");   // from the load fix-up
    EXPECT_EQ(written["Language"], "en");  // a string key with a default gets it
}

// Loading does more than parse: it splits a host that carries a port, derives the target id and
// exports two switches as environment variables.
TEST_F(KytSettingsTest, LoadFixUps)
{
    // One variable starts out absent and the other preset, which shows that a load creates a
    // variable but doesn't replace one.
    KytEnv_Set("FORCE_RELAY", nullptr);
    KytEnv_Set("KYT_CLIENT_DEBUG", "0");
    Load(R"({"TargetHost": "h.example:6000", "TargetPort": 1, "ForceRelay": true, "ClientDebugMode": true})");
    EXPECT_STREQ(KytSettings_GetTargetId(settings_), "h.example:6000");
    EXPECT_STREQ(KytSettings_GetTargetHostname(settings_), "h.example");
    // The port inside TargetHost wins over the separate TargetPort of 1, while the id keeps the
    // combined text.
    EXPECT_EQ(KytSettings_GetTargetPort(settings_), 6000u);
    // The returned strings belong to the caller and are released with free below.
    char* relay = KytEnv_GetString("FORCE_RELAY");
    char* debug = KytEnv_GetString("KYT_CLIENT_DEBUG");
    EXPECT_STREQ(relay, "1");
    EXPECT_STREQ(debug, "0"); // an existing variable is kept
    free(relay);
    free(debug);
    // The load has set a variable of the whole process; left in place, it would be seen by tests
    // that run later in the same process.
    KytEnv_Set("FORCE_RELAY", nullptr);
    KytEnv_Set("KYT_CLIENT_DEBUG", nullptr);

    // Without a TargetHost nothing changes, not even a stored port.
    Load(R"({"TargetPort": 5000})");
    EXPECT_EQ(KytSettings_GetTargetPort(settings_), 5000u);
    EXPECT_FALSE(KytSettings_HasValue(settings_, "TargetId"));
}

// Compares the written file byte for byte, so any change to indentation, member order, number
// format or escaping shows up here.
TEST_F(KytSettingsTest, WriterFormatIsExact)
{
    // The members cover the number rules: 3.0 and -7 are written as whole numbers, 12.9 gets six
    // decimals, and so does 5000000000, which doesn't fit a signed 32-bit integer. Empty
    // containers stay on one line.
    Load(R"({"Empty": {}, "List": [1, "a", [], {"k": null}], "Float": 12.9, "Big": 5000000000, "Neg": -7,
             "Whole": 3.0})");
    ASSERT_EQ(KytSettings_SetMaxFrameRate(settings_, 20), 0);
    ASSERT_EQ(KytSettings_SetUdpTransport(settings_, true), 0);
    ASSERT_EQ(KytSettings_SetAccessControlChat(settings_, 2), 0);
    // 4294967295 is stored as given and doesn't fit a signed 32-bit integer either, hence its
    // decimals in the expected text.
    ASSERT_EQ(KytSettings_SetAccessControlExec(settings_, 0xFFFFFFFFu), 0);
    ASSERT_EQ(KytSettings_SetFriendlyName(settings_, "q\"b\\s/\b\f\n\r\t\x01\x1F\xC3\xA9"), 0);
    ASSERT_EQ(KytSettings_WriteFile(settings_, Path("out.cfg").c_str()), 1);
    // Loaded members keep their order and new ones follow in the order they were set. The raw
    // string stops before the UTF-8 letter because a raw string would keep \xC3\xA9 as eight plain
    // characters. The file ends without a newline.
    const char* golden = R"({
    "Empty": {},
    "List": [
        1,
        "a",
        [],
        {
            "k": null
        }
    ],
    "Float": 12.900000,
    "Big": 5000000000.000000,
    "Neg": -7,
    "Whole": 3,
    "MaxFrameRate": 20,
    "UdpTransport": true,
    "AccessControl": {
        "Chat": 2,
        "Exec": 4294967295.000000
    },
    "FriendlyName": "q\"b\\s/\b\f\n\r\t\u0001\u001f)"
                         "\xC3\xA9\"\n}";
    EXPECT_EQ(Get("out.cfg"), golden);
}

// Sends every control character from 1 to 31 through a write and a load. Zero is left out because
// it would end the C string.
TEST_F(KytSettingsTest, ControlCharactersStayValidJson)
{
    std::string text = "start";
    for (char c = 1; c < 0x20; ++c)
        text += c;
    ASSERT_EQ(KytSettings_SetFriendlyName(settings_, text.c_str()), 0);
    ASSERT_EQ(KytSettings_WriteFile(settings_, Path("ctl.cfg").c_str()), 1);
    const std::string written = Get("ctl.cfg");
    EXPECT_NE(written.find("\\u000b"), std::string::npos);
    // The writer's own line breaks are the one control character allowed in the file, so a newline
    // from the value has to be escaped. The cast to unsigned char keeps bytes above 0x7F from
    // counting as negative.
    for (char c : written)
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << static_cast<int>(c);
    // A second object is used so that the text can only have come from the file, not from the
    // value still held in settings_.
    KytSettings* again = KytSettings_New(0, nullptr);
    ASSERT_EQ(KytSettings_LoadFile(again, Path("ctl.cfg").c_str()), 1);
    EXPECT_STREQ(KytSettings_GetFriendlyName(again), text.c_str());
    KytSettings_Free(again);
}

// A write looks at what already stands in the target's place. Content that can't be parsed blocks
// the write, since replacing it would lose whatever the user had there.
TEST_F(KytSettingsTest, UnparsableFileIsNeverOverwritten)
{
    const std::string broken = "{\"PersonalPassword\": \"secret\", oops";
    Load(broken, -1);
    // The failed load still leaves a usable object, and this value gives the later writes
    // something to store.
    KytSettings_SetMaxFrameRate(settings_, 10);
    EXPECT_EQ(KytSettings_WriteFile(settings_, Path("DrexKyt.cfg").c_str()), -1);
    // Compares all the bytes, as a refused write must not have truncated the file either.
    EXPECT_EQ(Get("DrexKyt.cfg"), broken);
    // A missing file is created; an empty one holds nothing to lose and is replaced.
    EXPECT_EQ(KytSettings_WriteFile(settings_, Path("new.cfg").c_str()), 1);
    EXPECT_EQ(Get("new.cfg"), "{\n    \"MaxFrameRate\": 10\n}");
    Put("empty.cfg", "");
    EXPECT_EQ(KytSettings_WriteFile(settings_, Path("empty.cfg").c_str()), 1);
    EXPECT_EQ(Get("empty.cfg"), Get("new.cfg"));
    // No temporary file stays behind.
    int entries = 0;
    // The folder should hold DrexKyt.cfg, new.cfg and empty.cfg; a leftover from a write would
    // make the count four or more.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder_.path()))
        ++entries;
    EXPECT_EQ(entries, 3);
    // Missing parent folders are not created.
    EXPECT_EQ(KytSettings_WriteFile(settings_, Path("no/such/folder.cfg").c_str()), -1);
}

// Both a newly created file and one that existed with wider permissions end up readable and
// writable by the owner alone.
TEST_F(KytSettingsTest, FilesAreOwnerOnly)
{
    ASSERT_EQ(KytSettings_SetPersonalPassword(settings_, "secret"), 0);
    ASSERT_EQ(KytSettings_WriteFile(settings_, Path("new.cfg").c_str()), 1);
    struct stat info {};
    ASSERT_EQ(stat(Path("new.cfg").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string open = Put("open.cfg", "{}");
    // The mode is set explicitly because the one Put leaves behind depends on the umask of whoever
    // runs the test.
    ASSERT_EQ(chmod(open.c_str(), 0644), 0);
    ASSERT_EQ(KytSettings_WriteFile(settings_, open.c_str()), 1);
    ASSERT_EQ(stat(open.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A settings file that other users may open is made private to its owner when it is loaded, own or chained.
TEST_F(KytSettingsTest, WideFilePermissionsAreTightenedOnLoad)
{
    // The 0400 row has to stay last: Put reopens the same files on every pass, and an ordinary
    // user can't open a read-only file for writing.
    const struct {
        unsigned mode;
        bool warned;
    } cases[] = {{0644, true}, {0666, true},  {0640, true},  {0604, true},
                 {0620, true}, {0700, false}, {0600, false}, {0400, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        for (bool chained : {false, true}) {
            // Created anew on every pass, so that the count below covers one load and not the
            // warnings of earlier rows.
            kyt_test::LogCapture log;
            const std::string path = Put(chained ? "system.cfg" : "DrexKyt.cfg", "{\"PersonalPassword\": \"p\"}");
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
            if (chained) {
                // The object is kept for the whole test, and each row adds one link to its chain.
                // Eight rows just fill the eight places, so a ninth would need a new object.
                ASSERT_GT(KytSettings_ChainFile(settings_, path.c_str()), 0);
            } else {
                ASSERT_EQ(KytSettings_LoadFile(settings_, path.c_str()), 1);
            }
            struct stat info {};
            ASSERT_EQ(stat(path.c_str(), &info), 0);
            // Any permission for group or others triggers the change: 0640 & 077 is 040, so the
            // file becomes 0600. For 0700 the result is 0, and the mode stays as it was, execute
            // bit included; 0400 is likewise not widened.
            const unsigned expected = (c.mode & 077) ? 0600 : c.mode;
            // The wider mask also covers the set-id and sticky bits, which must not appear.
            EXPECT_EQ(info.st_mode & 07777, expected) << "chained " << chained;
            EXPECT_EQ(log.Count(KYT_LOG_WARN, "tightened to 0600"), c.warned ? 1 : 0) << "chained " << chained;
            EXPECT_STREQ(KytSettings_GetPersonalPassword(settings_), "p");
        }
    }
}

// Passwords given on the command line are used for the run, but every write keeps what the file held: the stored
// personal password stays, keys the file lacked stay absent, and the other options of the command line stay out too.
TEST_F(KytSettingsTest, CommandLinePasswordsNeverReachTheFile)
{
    const std::string file = "{\"PersonalPassword\": \"stored\", \"MaxFrameRate\": 10}";
    Load(file);
    // Held as strings because the parser takes pointers to writable characters. The vector must
    // not change once argv is filled, as argv points into its elements.
    std::vector<std::string> args = {"drexkyt",    "--source-pass", "cli-secret", "--target-pass",
                                     "cli-target", "--max-fps",     "20"};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    auto parse = [&] {
        // Wrapped in a lambda because it is needed twice. A fatal assertion leaves only the
        // lambda, so the test itself goes on.
        ASSERT_EQ(KytSettings_ParseCommandLineArguments(settings_, static_cast<int>(argv.size()), argv.data()), 0);
    };
    // One source password option sets three values: the source password, the personal password and
    // its type.
    auto checkRun = [&](const KytSettings* s) {
        EXPECT_STREQ(KytSettings_GetSourcePassword(s), "cli-secret");
        EXPECT_STREQ(KytSettings_GetPersonalPassword(s), "cli-secret");
        EXPECT_EQ(KytSettings_GetPersonalPasswordType(s), 1u);
        EXPECT_STREQ(KytSettings_GetTargetPassword(s), "cli-target");
    };
    // Searches the raw text before parsing it, so a password stored under an unexpected key is
    // found too. The member checks then show that the file's own values survived.
    auto checkWritten = [&](const std::string& name, int frameRate) {
        const std::string text = Get(name);
        EXPECT_EQ(text.find("cli-secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("cli-target"), std::string::npos) << text;
        const nlohmann::json written = nlohmann::json::parse(text);
        EXPECT_EQ(written.value("PersonalPassword", ""), "stored");
        EXPECT_FALSE(written.contains("SourcePass"));
        EXPECT_FALSE(written.contains("PersonalPasswordType"));
        EXPECT_FALSE(written.contains("TargetPass"));
        EXPECT_EQ(written.value("MaxFrameRate", 0), frameRate);
    };
    parse();
    checkRun(settings_);
    EXPECT_EQ(KytSettings_GetMaxFrameRate(settings_), 20u);
    ASSERT_EQ(KytSettings_WriteFile(settings_, Path("DrexKyt.cfg").c_str()), 1);
    checkWritten("DrexKyt.cfg", 10); // the frame rate of the command line is for the run as well

    // The start-up order parses again after loading the file: the run keeps the command line, the file its own.
    Load(file);
    // The load has replaced the document, yet the command line's values still answer before they
    // are parsed a second time.
    checkRun(settings_);
    parse();
    checkRun(settings_);
    // A copy has to carry both sides, the values for the run and what the file held, or writing
    // the copy would put the command line's values on disk.
    KytSettings* clone = KytSettings_Clone(settings_);
    ASSERT_NE(clone, nullptr);
    checkRun(clone);
    EXPECT_EQ(KytSettings_GetMaxFrameRate(clone), 20u);
    ASSERT_EQ(KytSettings_WriteFile(clone, Path("clone.cfg").c_str()), 1);
    checkWritten("clone.cfg", 10);
    KytSettings_Free(clone);
    ASSERT_EQ(KytSettings_Refresh(settings_), 1); // the file as it was loaded; the run keeps its rate of 20
    checkRun(settings_);
    EXPECT_EQ(KytSettings_GetMaxFrameRate(settings_), 20u);
    // A refresh must not blur the two sides either: the file still gets 10 while the run reads 20.
    ASSERT_EQ(KytSettings_WriteFile(settings_, Path("DrexKyt.cfg").c_str()), 1);
    checkWritten("DrexKyt.cfg", 10);
}

// Under a locale with a decimal comma, C library functions such as strtod and printf read and
// write "12,9". Settings files have to use the point whatever the locale, so the test loads and
// writes under such a locale.
TEST_F(KytSettingsTest, NumbersIgnoreTheLocale)
{
    const char* locales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"};
    // Copied into a string because later setlocale calls may overwrite the buffer that the
    // returned pointer refers to.
    const std::string previous = setlocale(LC_ALL, nullptr);
    const char* chosen = nullptr;
    for (const char* name : locales) {
        if (setlocale(LC_ALL, name)) {
            chosen = name;
            break;
        }
    }
    if (!chosen) {
        // No comma-decimal locale is installed: compile one from the system's locale sources into the test's
        // folder and point the C library at it.
        const std::string folder = Path("locales");
        const std::string command =
            "mkdir -p '" + folder + "' && localedef -i de_DE -f UTF-8 '" + folder + "/de_DE.UTF-8' > /dev/null 2>&1";
        if (std::system(command.c_str()) == 0) {
            // LOCPATH makes the C library look for locales in this folder. It is removed again if
            // the new locale can't be selected.
            setenv("LOCPATH", folder.c_str(), 1);
            if (setlocale(LC_ALL, "de_DE.UTF-8"))
                chosen = "de_DE.UTF-8";
            else
                unsetenv("LOCPATH");
        }
    }
    // Skipped and not failed, since the machine lacks what the test needs and nothing has been
    // learnt about the settings code.
    if (!chosen)
        GTEST_SKIP() << "no comma-decimal locale installed and none could be compiled";
    // Results are gathered while the locale is active and compared only after it has been
    // restored, so the checks run under the original locale.
    const char decimalPoint = localeconv()->decimal_point[0];
    Load(R"({"MaxFrameRate": 12.9, "Ratio": 0.5})");
    const uint32_t frameRate = KytSettings_GetMaxFrameRate(settings_);
    const int written = KytSettings_WriteFile(settings_, Path("out.cfg").c_str());
    setlocale(LC_ALL, previous.c_str());
    unsetenv("LOCPATH");
    // Confirms that the chosen locale really used a comma; with a point, the other checks would
    // prove nothing.
    EXPECT_EQ(decimalPoint, ',');
    EXPECT_EQ(frameRate, 12u);
    EXPECT_EQ(written, 1);
    // Both fractions survive the round trip: 12.9 was not cut at the point when read, and no comma
    // was written.
    EXPECT_EQ(Get("out.cfg"), "{\n    \"MaxFrameRate\": 12.900000,\n    \"Ratio\": 0.500000\n}");
}

// Host, port and id are kept in step: setting any one of them updates the others, and a port equal
// to the default is left out of the id.
TEST_F(KytSettingsTest, TargetAndSourceHostnames)
{
    struct Case {
        const char* text;
        const char* host;
        uint32_t port;
        const char* id;
    };
    // The text is split at its last colon, so "fe80::1" gives the host "fe80:" and port 1. Port
    // 4489 is the default and disappears from the id. The letters in "h:abc" give port 0, which
    // the id leaves out as well.
    const Case cases[] = {
        {"host.example:5000", "host.example", 5000, "host.example:5000"},
        {"host.example:4489", "host.example", 4489, "host.example"},
        {"host.example", "host.example", 4489, "host.example"},
        {"fe80::1", "fe80:", 1, "fe80::1"},
        {"h:abc", "h", 0, "h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Clears what the previous row stored, so a port left over from it can't pass for the
        // default.
        Load("{}");
        EXPECT_EQ(KytSettings_SetTargetHostname(settings_, c.text), 0);
        EXPECT_STREQ(KytSettings_GetTargetHostname(settings_), c.host);
        EXPECT_EQ(KytSettings_GetTargetPort(settings_), c.port);
        EXPECT_STREQ(KytSettings_GetTargetId(settings_), c.id);
    }
    EXPECT_EQ(KytSettings_SetTargetId(settings_, "x:7"), 0);
    EXPECT_STREQ(KytSettings_GetTargetHostname(settings_), "x");
    // Changing the port alone rebuilds the id from the stored host, turning "x:7" into "x:5000".
    EXPECT_EQ(KytSettings_SetTargetPort(settings_, 5000), 0);
    EXPECT_STREQ(KytSettings_GetTargetId(settings_), "x:5000");

    Load("{}");
    EXPECT_EQ(KytSettings_SetTargetPort(settings_, 5000), 0); // no host: no id
    EXPECT_EQ(KytSettings_GetTargetId(settings_), nullptr);
    EXPECT_EQ(KytSettings_SetTargetHostname(settings_, nullptr), 0);
    // Clearing the host also takes the port back from 5000 to the default.
    EXPECT_EQ(KytSettings_GetTargetPort(settings_), 4489u);
    EXPECT_EQ(KytSettings_GetTargetHostname(settings_), nullptr);

    EXPECT_EQ(KytSettings_SetSourceHostname(settings_, "src:7000"), 0);
    EXPECT_STREQ(KytSettings_GetSourceHostname(settings_), "src");
    EXPECT_EQ(KytSettings_GetSourcePort(settings_), 7000u);
    // A host without a port resets the port and doesn't keep the 7000 from the call before.
    EXPECT_EQ(KytSettings_SetSourceHostname(settings_, "src2"), 0);
    EXPECT_EQ(KytSettings_GetSourcePort(settings_), 4489u);

    char* text = nullptr;
    // On success the function allocates the text and the caller frees it. A port of 0 is left out,
    // as is done for the id above.
    EXPECT_TRUE(KytSettings_MakeHostname(&text, "a", 0, 4489));
    EXPECT_STREQ(text, "a");
    free(text);
    EXPECT_TRUE(KytSettings_MakeHostname(&text, "a", 80, 4489));
    EXPECT_STREQ(text, "a:80");
    free(text);
    // After a refused call there is no new text to free; the pointer still holds the address
    // released above.
    EXPECT_FALSE(KytSettings_MakeHostname(&text, nullptr, 80, 4489));
    uint32_t port = 0;
    EXPECT_TRUE(KytSettings_ParseHostname("b", &text, &port, 99));
    EXPECT_STREQ(text, "b");
    // Without a port in the text, the fallback given by the caller is returned.
    EXPECT_EQ(port, 99u);
    free(text);
    EXPECT_FALSE(KytSettings_ParseHostname(nullptr, &text, &port, 99));
}

// Some setters raise a flag when the effective value really changes, and EditLeave reports it.
// Code that reacts to changes relies on no-op calls staying silent.
TEST_F(KytSettingsTest, NotifyingSettersRaiseTheChangedFlag)
{
    KytSettings_EditEnter(settings_);
    EXPECT_EQ(KytSettings_SetControlMode(settings_, 0), 0); // equals the effective value
    EXPECT_FALSE(KytSettings_EditLeave(settings_));
    EXPECT_EQ(KytSettings_SetMaxFrameRate(settings_, 5), 0); // plain setters never raise it
    EXPECT_FALSE(KytSettings_EditLeave(settings_));
    // Changes the effective mode from 0 to 2, which raises the flag even though EditLeave has
    // already been called since EditEnter.
    EXPECT_EQ(KytSettings_SetControlMode(settings_, 2), 0);
    EXPECT_TRUE(KytSettings_EditLeave(settings_));
    EXPECT_FALSE(KytSettings_GetShareeEnabled(settings_));
    EXPECT_TRUE(KytSettings_GetSharerEnabled(settings_));

    // Starts a new edit, in which the flag raised by the mode change must no longer be reported.
    KytSettings_EditEnter(settings_);
    // Id 1 is "en", already the effective language, so this counts as no change; id 6 below does.
    KytSettings_SetLanguageId(settings_, 1);
    EXPECT_FALSE(KytSettings_EditLeave(settings_));
    KytSettings_SetLanguageId(settings_, 6);
    EXPECT_TRUE(KytSettings_EditLeave(settings_));
    EXPECT_STREQ(KytSettings_GetLanguage(settings_), "zh-CN");
    EXPECT_EQ(KytSettings_GetLanguageId(settings_), 6);
}

// Language ids and names map to each other in both directions, and the control mode decides which
// of the two roles is enabled.
TEST_F(KytSettingsTest, LanguagesAndRoles)
{
    const struct {
        const char* name;
        int id;
    } languages[] = {{"en", 1}, {"fr", 2}, {"de", 3}, {"it", 4}, {"pl", 5}, {"zh-CN", 6}, {"zh-TW", 7}};
    for (const auto& language : languages) {
        EXPECT_EQ(KytSettings_GetLanguageIdFromName(language.name), language.id);
        EXPECT_STREQ(KytSettings_GetLanguageNameFromId(language.id), language.name);
    }
    // Unlike key names, language names are matched with case: "FR" is unknown and falls back to id
    // 1, as null does.
    EXPECT_EQ(KytSettings_GetLanguageIdFromName("FR"), 1);
    EXPECT_EQ(KytSettings_GetLanguageIdFromName(nullptr), 1);
    EXPECT_STREQ(KytSettings_GetLanguageNameFromId(0), "en");

    // Mode 0 enables both roles, 1 the sharee and 2 the sharer. Out-of-range modes are clamped
    // before the roles are derived.
    const struct {
        uint32_t mode;
        bool sharer;
        bool sharee;
    } roles[] = {{0, true, true}, {1, false, true}, {2, true, false}, {7, true, false}}; // 7 clamps to 2
    for (const auto& role : roles) {
        Load("{\"ControlMode\": " + std::to_string(role.mode) + "}");
        EXPECT_EQ(KytSettings_GetSharerEnabled(settings_), role.sharer) << role.mode;
        EXPECT_EQ(KytSettings_GetShareeEnabled(settings_), role.sharee) << role.mode;
    }
}

// Passwords for the target, links and the bookmark live in the object but not in its file. Cloning
// copies them along with the document and the chain, and the two objects are independent from then
// on.
TEST_F(KytSettingsTest, MemoryOnlyValuesAndClone)
{
    Load(R"({"MaxFrameRate": 10})");
    ASSERT_EQ(KytSettings_ChainFile(settings_, Put("chain.cfg", R"({"QualityMode": 3})").c_str()), 1);
    KytSettings_SetTargetPassword(settings_, "tp");
    KytSettings_SetInvitationLink(settings_, "inv");
    KytSettings_SetUniqueLink(settings_, "uniq");
    KytSettings_SetAuthenticationType(settings_, 8);
    KytSettings_SetAutomatedMode(settings_, true);
    KytGuid guid{};
    // Nothing has been set yet, so the getter reports false; a bookmark's presence is tracked
    // apart from its contents.
    EXPECT_FALSE(KytSettings_GetBookmark(settings_, &guid));
    guid.Data1 = 42;
    KytSettings_SetBookmark(settings_, &guid);

    KytSettings* copy = KytSettings_Clone(settings_);
    ASSERT_NE(copy, nullptr);
    // Changes the original after cloning: if the copy shared its document or its strings, the
    // checks on the copy below would see the new values.
    KytSettings_SetMaxFrameRate(settings_, 20);
    KytSettings_SetTargetPassword(settings_, nullptr);
    EXPECT_EQ(KytSettings_GetMaxFrameRate(copy), 10u);
    EXPECT_EQ(KytSettings_GetQualityMode(copy), 3u);
    EXPECT_STREQ(KytSettings_GetTargetPassword(copy), "tp");
    EXPECT_EQ(KytSettings_GetTargetPassword(settings_), nullptr);
    EXPECT_STREQ(KytSettings_GetInvitationLink(copy), "inv");
    EXPECT_STREQ(KytSettings_GetUniqueLink(copy), "uniq");
    EXPECT_EQ(KytSettings_GetAuthenticationType(copy), 8u);
    EXPECT_TRUE(KytSettings_GetAutomatedMode(copy));
    KytGuid out{};
    EXPECT_TRUE(KytSettings_GetBookmark(copy, &out));
    EXPECT_EQ(out.Data1, 42u);
    // Null clears the bookmark, after which the getter reports false again.
    KytSettings_SetBookmark(copy, nullptr);
    EXPECT_FALSE(KytSettings_GetBookmark(copy, &out));

    // Must succeed before the searches below mean anything, since a missing file reads as empty
    // text in which nothing is found.
    ASSERT_EQ(KytSettings_WriteFile(copy, Path("copy.cfg").c_str()), 1);
    EXPECT_EQ(Get("copy.cfg").find("tp"), std::string::npos);
    EXPECT_EQ(Get("copy.cfg").find("inv"), std::string::npos);
    KytSettings_Free(copy);
}

// A refresh reads the object's own file and the chained ones again from their remembered paths,
// while values held only in memory stay.
TEST_F(KytSettingsTest, RefreshRereadsOwnAndChainedFiles)
{
    Load(R"({"MaxFrameRate": 10})");
    const std::string chained = Put("chain.cfg", R"({"QualityMode": 3})");
    ASSERT_EQ(KytSettings_ChainFile(settings_, chained.c_str()), 1);
    KytSettings_SetTargetPassword(settings_, "tp");
    // Both files change behind the object's back, so the new values can only arrive through the
    // refresh.
    Put("DrexKyt.cfg", R"({"MaxFrameRate": 11})");
    Put("chain.cfg", R"({"QualityMode": 1})");
    EXPECT_EQ(KytSettings_Refresh(settings_), 1);
    EXPECT_EQ(KytSettings_GetMaxFrameRate(settings_), 11u);
    EXPECT_EQ(KytSettings_GetQualityMode(settings_), 1u);
    EXPECT_STREQ(KytSettings_GetTargetPassword(settings_), "tp");
    // A chained file that no longer parses doesn't fail the refresh; its last good document, with
    // QualityMode 1, remains in force.
    Put("chain.cfg", "{broken");
    EXPECT_EQ(KytSettings_Refresh(settings_), 1);
    EXPECT_EQ(KytSettings_GetQualityMode(settings_), 1u);
}

} // namespace

namespace {

// Every value the command line sets is for the run: the file keeps its own values of those keys (or lacks them, as
// it did), while the run reads the command line's; keys the command line does not name are written as set.
TEST_F(KytSettingsTest, CommandLineValuesNeverReachTheFile)
{
    struct Case {
        const char* file;
        std::vector<std::string> args;
        std::vector<std::pair<const char*, nlohmann::json>> written; // members the written file must hold
        std::vector<const char*> absent;                              // members it must not have
    };
    // The first row gives port 0 on the command line, which has to count as a real value and not
    // as absent. The second sets many keys at once, including ports carried inside host names, so
    // keys that are merely derived, such as TargetPort and TargetId, must stay out of the file
    // too.
    const Case cases[] = {
        {R"({"SourcePort": 7000, "SourceHost": "file.example"})",
         {"--source-host", "127.0.0.1", "--source-port", "0"},
         {{"SourcePort", 7000}, {"SourceHost", "file.example"}},
         {}},
        {R"({"SchemaVersion": 1})",
         {"--source-host", "10.0.0.1:5000", "--lang", "fr", "--max-fps", "20", "--control-mode", "server",
          "--udp", "--target-host", "viewer.example:7000", "--vaz-url", "https://v.example"},
         {{"SchemaVersion", 1}},
         {"SourcePort", "SourceHost", "Language", "MaxFrameRate", "ControlMode", "UdpTransport", "TargetPort",
          "TargetId", "TargetHost", "VazUrl"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args = c.args;
        // The program name goes in before argv is built, because inserting moves the strings that
        // argv would point to.
        args.insert(args.begin(), "drexkyt");
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        // The start-up's order: the command line, the file, the command line again.
        KytSettings_Free(settings_);
        // The arguments are given at creation, before any file has been read, so what the file
        // holds for those keys becomes known only with the load that follows.
        settings_ = KytSettings_New(static_cast<int>(argv.size()), argv.data());
        ASSERT_NE(settings_, nullptr);
        Load(c.file);
        ASSERT_EQ(KytSettings_ParseCommandLineArguments(settings_, static_cast<int>(argv.size()), argv.data()), 0);
        // The address in the first row tells the two rows apart, as each has its own expected run
        // values.
        if (c.args[1] == "127.0.0.1") {
            EXPECT_EQ(KytSettings_GetSourcePort(settings_), 0u);
            EXPECT_STREQ(KytSettings_GetSourceHostname(settings_), "127.0.0.1");
        } else {
            EXPECT_EQ(KytSettings_GetSourcePort(settings_), 5000u);
            EXPECT_EQ(KytSettings_GetMaxFrameRate(settings_), 20u);
            EXPECT_STREQ(KytSettings_GetLanguage(settings_), "fr");
            EXPECT_TRUE(KytSettings_GetUdpTransport(settings_));
            EXPECT_EQ(KytSettings_GetControlMode(settings_), 2u);
            EXPECT_STREQ(KytSettings_GetTargetId(settings_), "viewer.example:7000");
        }
        // A key the command line did not name is written as the run set it.
        ASSERT_EQ(KytSettings_SetFriendlyName(settings_, "desk"), 0);
        ASSERT_EQ(KytSettings_WriteFile(settings_, Path("DrexKyt.cfg").c_str()), 1);
        const nlohmann::json written = nlohmann::json::parse(Get("DrexKyt.cfg"));
        // A missing member is read as JSON null, which differs from each expected value, so the
        // check fails with the key's name.
        for (const auto& [name, value] : c.written)
            EXPECT_EQ(written.value(name, nlohmann::json()), value) << name;
        for (const char* name : c.absent)
            EXPECT_FALSE(written.contains(name)) << name << ": " << written.dump();
        EXPECT_EQ(written.value("FriendlyName", ""), "desk");
    }
}

// Wraps the number 1 in the given number of arrays or objects: Nested(2, false) is "[[1]]" and
// Nested(1, true) is {"a":1}. It works with loops, so a depth of 100000 doesn't strain the stack
// of the test.
std::string Nested(int depth, bool objects)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += objects ? "{\"a\":" : "[";
    text += "1";
    for (int i = 0; i < depth; ++i)
        text += objects ? '}' : ']';
    return text;
}

// A file nested deeper than any setting needs is refused with a reason (copying or writing it would recurse that
// deep) and never overwritten; a document at the limit loads.
TEST_F(KytSettingsTest, DeeplyNestedDocumentsAreRefused)
{
    struct Case {
        std::string text;
        int loaded;
    };
    // The outer object counts as a level, so 63 nested arrays make 64 and load, while 64 make 65
    // and are refused. The depth of 100000 would exhaust a reader that recursed without a limit.
    const Case cases[] = {
        {"{\"MaxFrameRate\": 12, \"x\": " + Nested(63, false) + "}", 1}, // 64 levels with the top one
        {"{\"MaxFrameRate\": 12, \"x\": " + Nested(64, false) + "}", -1},
        {"{\"MaxFrameRate\": 12, \"x\": " + Nested(63, true) + "}", 1},
        {"{\"MaxFrameRate\": 12, \"x\": " + Nested(100000, true) + "}", -1},
        {Nested(100000, false), -1},
        // Brackets in strings and comments are text, not levels.
        {"{\"MaxFrameRate\": 12, \"s\": \"" + std::string(100, '[') + "\\\"{\" /* " + std::string(100, '{') +
             " */}\n// " + std::string(100, '['),
         1},
    };
    for (const Case& c : cases) {
        // Only the start of the text is shown, as the deepest document is about 600,000 characters
        // long.
        SCOPED_TRACE(c.text.substr(0, 60) + " (" + std::to_string(c.text.size()) + " bytes)");
        KytSettings_Free(settings_);
        // A new object for each row, so that neither a document nor a load problem from the row
        // before can influence the result.
        settings_ = KytSettings_New(0, nullptr);
        ASSERT_NE(settings_, nullptr);
        Load(c.text, c.loaded);
        const char* problem = KytSettings_GetLoadProblem(settings_);
        if (c.loaded == 1) {
            EXPECT_EQ(problem, nullptr) << problem;
            EXPECT_EQ(KytSettings_GetMaxFrameRate(settings_), 12u);
            // Cloning and writing both walk the whole tree, so this covers the limit depth for
            // them as well as for the reader.
            KytSettings* copy = KytSettings_Clone(settings_);
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(KytSettings_WriteFile(copy, Path("copy.cfg").c_str()), 1);
            KytSettings_Free(copy);
            // Compares values and not text. The last argument makes the parser skip comments,
            // which one of the rows contains and the written copy doesn't.
            EXPECT_EQ(nlohmann::json::parse(Get("copy.cfg")), nlohmann::json::parse(c.text, nullptr, true, true));
            continue;
        }
        // Fatal on purpose, because building a std::string from a null pointer below would be
        // undefined behaviour.
        ASSERT_NE(problem, nullptr);
        EXPECT_NE(std::string(problem).find("deeper than 64 levels"), std::string::npos) << problem;
        EXPECT_EQ(KytSettings_GetMaxFrameRate(settings_), 30u); // the defaults
        EXPECT_EQ(KytSettings_WriteFile(settings_, Path("DrexKyt.cfg").c_str()), -1);
        // The refused document is still on disk byte for byte.
        EXPECT_EQ(Get("DrexKyt.cfg"), c.text);
    }
}

// What is not a regular file in the settings file's place is refused at once with a reason: a FIFO without a writer
// (which a blocking open would wait on for ever), a device without end, a folder, links to them, a file too large.
TEST_F(KytSettingsTest, OnlyRegularFilesAreRead)
{
    const std::string fifo = Path("fifo.cfg");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(std::filesystem::create_directory(Path("folder.cfg")));
    std::filesystem::create_symlink(fifo, Path("link-to-fifo.cfg"));
    // This device delivers zero bytes without end, so a reader that waited for the end of the file
    // would not return.
    std::filesystem::create_symlink("/dev/zero", Path("link-to-zero.cfg"));
    const std::string large = Put("large.cfg", "{}");
    // Extends the file to 17 MiB, just over the limit of 16 MiB.
    ASSERT_EQ(::truncate(large.c_str(), 17 * 1024 * 1024), 0); // sparse: nothing is written
    const std::string regular = Put("regular.cfg", R"({"MaxFrameRate": 12})");
    // Shows that links as such are accepted; what counts is the kind of file they lead to.
    std::filesystem::create_symlink(regular, Path("link-to-regular.cfg"));
    struct Case {
        std::string path;
        const char* reason; // nullptr: it loads
    };
    const Case cases[] = {
        {fifo, "not a regular file"},
        {Path("link-to-fifo.cfg"), "not a regular file"},
        {Path("link-to-zero.cfg"), "not a regular file"},
        {"/dev/null", "not a regular file"},
        {Path("folder.cfg"), "a folder"},
        {large, "larger than 16 MiB"},
        {Path("link-to-regular.cfg"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        KytSettings_Free(settings_);
        settings_ = KytSettings_New(0, nullptr);
        ASSERT_NE(settings_, nullptr);
        // A load that waits is released by a writer, so the failure is told instead of the test hanging.
        auto load = std::async(std::launch::async, [&] { return KytSettings_LoadFile(settings_, c.path.c_str()); });
        if (load.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the load waits on " << c.path;
            // Opening a FIFO for writing without blocking succeeds only when a reader has it open.
            // That open releases a reader stuck in its own open, and closing it again gives the
            // reader an end of file.
            const int writer = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
        }
        // Waits for the loading thread, so the object is not used by two threads at once when the
        // checks below read it.
        const int loaded = load.get();
        const char* problem = KytSettings_GetLoadProblem(settings_);
        if (!c.reason) {
            EXPECT_EQ(loaded, 1);
            EXPECT_EQ(problem, nullptr) << problem;
            EXPECT_EQ(KytSettings_GetMaxFrameRate(settings_), 12u);
            continue;
        }
        EXPECT_EQ(loaded, -1);
        ASSERT_NE(problem, nullptr);
        EXPECT_NE(std::string(problem).find(c.reason), std::string::npos) << problem;
        // The message must name the path as it was given, which for a link is the link and not its
        // target.
        EXPECT_NE(std::string(problem).find(c.path), std::string::npos) << problem;
        // Nor is anything written in its place (tried in the test's folder only).
        if (c.path.rfind(folder_.path(), 0) == 0) {
            EXPECT_EQ(KytSettings_WriteFile(settings_, c.path.c_str()), -1);
        }
    }
    struct stat st {};
    // lstat looks at the entry itself, so this shows that the refused writes did not replace the
    // FIFO with a regular file.
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // A file that is missing is no problem: the defaults, as before.
    EXPECT_EQ(KytSettings_LoadFile(settings_, Path("missing.cfg").c_str()), -1);
    EXPECT_EQ(KytSettings_GetLoadProblem(settings_), nullptr);
}

} // namespace
