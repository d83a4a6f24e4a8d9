/*
 * Feeds tables of URLs and link texts to the program's URL handling and compares each result with
 * an expected string or kNull. Parsing turns a URL into a record, the getters and the expand step
 * read that record, and the address functions build link, key and page URLs from process-wide
 * addresses. Those addresses outlive a test, so the fixture sets the link service address before
 * each one and resets them afterwards. Two helpers separate strings the test must free from
 * strings it merely reads.
 */
#include "core/urlprotocol.h"

#include "core/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Stands for a null pointer in the tables, so that null and "" stay different results: "password="
// must give "", while "password" without a value must give this marker.
constexpr const char* kNull = "<null>";

// Takes over a string allocated for the caller, so each result may pass through here just once.
// The copy is made before the free, and a null text is fine because free ignores null.
std::string Take(char* text)
{
    std::string value = text ? text : kNull;
    std::free(text);
    return value;
}

// Copies a string without freeing it, for getters whose result stays with the record or the
// settings. Handing such a pointer to Take would free memory the test does not own.
std::string Text(const char* text)
{
    return text ? text : kNull;
}

struct SettingsDeleter {
    void operator()(KytSettings* settings) const { KytSettings_Free(settings); }
};
using Settings = std::unique_ptr<KytSettings, SettingsDeleter>;

// Every process-wide address back to its default when a test ends.
class UrlProtocolTest : public ::testing::Test {
protected:
    void SetUp() override { KytUrlProtocol_SetLinkServiceUrl("https://links.example/"); }
    void TearDown() override { KytUrlProtocol_ApplySettings(nullptr); }
};

TEST_F(UrlProtocolTest, ParseEveryForm)
{
    // A row with kind 0 expects kNull in the three text columns, because the getters are then
    // called on a null record. The matches column is separate from the kind, since a URL can be
    // ours and still give no record.
    struct Case {
        const char* url;
        bool matches;
        uint32_t kind; // 0: no record
        const char* targetId;
        const char* link;
        const char* password;
    } cases[] = {
        {"drex://host.example", true, 1, "host.example", kNull, kNull},
        {"DREX://Host.Example", true, 1, "Host.Example", kNull, kNull},
        {"Drex://123456789", true, 1, "123456789", kNull, kNull},
        {"drex://host.example:5000/ignored/path", true, 1, "host.example", kNull, kNull}, // the host only
        {"drex://[::1]:4489", true, 1, "::1", kNull, kNull},
        {"drex://host?password=secret", true, 1, "host", kNull, "secret"},
        {"drex://host/?password=a%26b%3Dc%20d", true, 1, "host", kNull, "a&b=c d"},        // escapes decoded
        {"drex://host?password=50%25%zz%4", true, 1, "host", kNull, "50%%zz%4"},           // broken ones stay
        {"drex://host?password=a+b", true, 1, "host", kNull, "a+b"},                       // no form rule here
        {"drex://host?password=x%00y", true, 1, "host", kNull, kNull},                     // a NUL: none
        {"drex://host?password=", true, 1, "host", kNull, ""},
        {"drex://host?password", true, 1, "host", kNull, kNull},                           // no "=": none
        {"drex://host?user=a&password=secret", true, 1, "host", kNull, kNull},            // not the first
        {"drex://host?Password=secret", true, 1, "host", kNull, kNull},                    // exactly "password"
        {"drex://host?password=first&password=second", true, 1, "host", kNull, "first"},
        {"drex://inv+abc123", true, 2, kNull, "abc123", kNull},
        {"drex://inv+abc123/", true, 2, kNull, "abc123", kNull},                           // one "/" goes
        {"drex://inv+links.example/abc//", true, 2, kNull, "links.example/abc/", kNull},
        {"drex://inv+links.example:8443/abc?password=p", true, 2, kNull, "links.example:8443/abc", "p"},
        {"drex://inv+a+b", true, 2, kNull, "a+b", kNull},                                  // after the first "+"
        {"drex://uni+abc123", true, 3, kNull, "abc123", kNull},
        {"drex://uni+", true, 3, kNull, "", kNull},
        {"DREX://INV+abc", true, 1, "INV+abc", kNull, kNull},                              // prefixes with case
        {"drex://inv", true, 1, "inv", kNull, kNull},
        {"drex://invabc", true, 1, "invabc", kNull, kNull},
        {"drex://uniabc", true, 1, "uniabc", kNull, kNull},
        {"drexkyt://host", false, 0, kNull, kNull, kNull},
        {"https://host.example/x", false, 0, kNull, kNull, kNull},
        {"drex:host", false, 0, kNull, kNull, kNull},                                       // does not split
        {"drex://", false, 0, kNull, kNull, kNull},
        {"drex://host:99999", false, 0, kNull, kNull, kNull},
        {"drex://[::1", false, 0, kNull, kNull, kNull},
        {"host.example", false, 0, kNull, kNull, kNull},
        {"", false, 0, kNull, kNull, kNull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Without a place for the record the call answers just whether the URL matches, and that
        // answer must agree with the one given when a record is asked for.
        EXPECT_EQ(KytUrlProtocol_Parse(nullptr, c.url), c.matches);
        KytUrlProtocol* record = reinterpret_cast<KytUrlProtocol*>(1); // cleared by the call
        EXPECT_EQ(KytUrlProtocol_Parse(&record, c.url), c.matches);
        EXPECT_EQ(record != nullptr, c.kind != 0);
        EXPECT_EQ(KytUrlProtocol_GetKind(record), c.kind);
        // Both sides are compared as text, not as pointers, and the copy lets the comparison stand
        // apart from the record's lifetime.
        EXPECT_EQ(Text(KytUrlProtocol_GetTargetId(record)), c.targetId);
        EXPECT_EQ(Text(KytUrlProtocol_GetLink(record)), c.link);
        EXPECT_EQ(Text(KytUrlProtocol_GetPassword(record)), c.password);
        // Runs for rows without a record too, so freeing null has to be harmless.
        KytUrlProtocol_Free(record);
    }
    EXPECT_FALSE(KytUrlProtocol_Parse(nullptr, nullptr));
    KytUrlProtocol_Free(nullptr);
    // The getters accept a null record, which is what lets the loop above query failed rows
    // without a branch.
    EXPECT_EQ(KytUrlProtocol_GetKind(nullptr), 0u);
    EXPECT_EQ(KytUrlProtocol_GetTargetId(nullptr), nullptr);
    EXPECT_EQ(KytUrlProtocol_GetLink(nullptr), nullptr);
    EXPECT_EQ(KytUrlProtocol_GetPassword(nullptr), nullptr);
}

// An invitation link too long to be rebuilt within 512 bytes is no record, though the scheme is the program's.
TEST_F(UrlProtocolTest, LinkTooLongToRebuildGivesNoRecord)
{
    // The prefix has 11 characters, so the URL is 611 long and cannot fit in 512 bytes.
    const std::string url = "drex://inv+" + std::string(600, 'a');
    KytUrlProtocol* record = nullptr;
    // True alone does not promise a record: a caller has to check the pointer as well before using
    // it.
    EXPECT_TRUE(KytUrlProtocol_Parse(&record, url.c_str()));
    EXPECT_EQ(record, nullptr);
}

TEST_F(UrlProtocolTest, ExpandFillsTheSessionSettings)
{
    // The "old-" values mark what the call left alone. A host replaces the target id and keeps
    // both links; an invitation link clears the unique link and the reverse, so at most one of the
    // two remains set. The password changes just when the URL carries one.
    struct Case {
        const char* url;
        const char* targetId; // TargetId afterwards
        const char* invitation;
        const char* unique;
        const char* password;
    } cases[] = {
        {"drex://host.example?password=pw", "host.example", "old-invitation", "old-unique", "pw"},
        {"drex://host.example", "host.example", "old-invitation", "old-unique", "old-password"},
        {"drex://inv+abc", "old-target", "abc", kNull, "old-password"},
        {"drex://uni+def?password=x", "old-target", kNull, "def", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // New settings for each row, otherwise a link set by one row would show up as the old
        // value of the next.
        Settings settings(KytSettings_New(0, nullptr));
        ASSERT_TRUE(settings);
        KytSettings_SetTargetId(settings.get(), "old-target");
        KytSettings_SetInvitationLink(settings.get(), "old-invitation");
        KytSettings_SetUniqueLink(settings.get(), "old-unique");
        KytSettings_SetTargetPassword(settings.get(), "old-password");
        KytUrlProtocol* record = nullptr;
        ASSERT_TRUE(KytUrlProtocol_Parse(&record, c.url));
        EXPECT_EQ(KytUrlProtocol_Expand(record, settings.get()), 1);
        EXPECT_EQ(Text(KytSettings_GetTargetId(settings.get())), c.targetId);
        EXPECT_EQ(Text(KytSettings_GetInvitationLink(settings.get())), c.invitation);
        EXPECT_EQ(Text(KytSettings_GetUniqueLink(settings.get())), c.unique);
        EXPECT_EQ(Text(KytSettings_GetTargetPassword(settings.get())), c.password);
        // Expanding needs both a record and settings; either one missing gives -1, here the
        // settings and after the loop the record.
        EXPECT_EQ(KytUrlProtocol_Expand(record, nullptr), -1);
        KytUrlProtocol_Free(record);
    }
    Settings settings(KytSettings_New(0, nullptr));
    EXPECT_EQ(KytUrlProtocol_Expand(nullptr, settings.get()), -1);
}

TEST_F(UrlProtocolTest, LinkServiceUrlsOfLinks)
{
    struct Case {
        const char* text;
        const char* url;
    } cases[] = {
        {"abc123", "https://links.example/abc123"},                         // a short link id
        {"links.example/abc", "https://links.example/abc"},                 // host and path
        {"links.example:8443/abc", "https://links.example:8443/abc"},
        {"https://links.example/abc", "https://links.example/abc"},
        {"HTTPS://Links.Example/abc", "HTTPS://Links.Example/abc"},         // another scheme: copied
        {"http://links.example/abc", "http://links.example/abc"},
        {"drex://abc123", "https://links.example/abc123"},                  // the host part, again
        {"drex://links.example/abc", "https://links.example/links.example"}, // only the host counts
        {"drex://inv+abc", "https://links.example/inv+abc"},
        {"DREX://abc123", "DREX://abc123"},                                  // only "drex" is ours here
        {"a:99999", "https://links.example/a:99999"},                       // does not split
        {"", "https://links.example/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Take(KytUrlProtocol_CreateUrl(c.text)), c.url) << c.text;
    // Null gives null, whereas the empty text in the table gives the bare service address.
    EXPECT_EQ(Take(KytUrlProtocol_CreateUrl(nullptr)), kNull);
}

TEST_F(UrlProtocolTest, KeyUrls)
{
    // The key URL puts "/key" in front of the path: "/a/b" becomes "/key/a/b". Port 443 disappears
    // as the default of https, while 8443 is kept, and an IPv6 host keeps its brackets.
    struct Case {
        const char* url;
        const char* key;
    } cases[] = {
        {"https://links.example/abc", "https://links.example/key/abc"},
        {"https://links.example:443/abc", "https://links.example/key/abc"},
        {"https://links.example:8443/a/b?x=1", "https://links.example:8443/key/a/b"}, // the query is dropped
        {"https://[::1]:9000/abc", "https://[::1]:9000/key/abc"},
        {"https://links.example/", kNull}, // the path is too short
        {"https://links.example", kNull},
        {"http://links.example/abc", kNull},
        {"HTTPS://links.example/abc", kNull}, // exactly "https"
        {"links.example/abc", kNull},         // a scheme is needed
        {"not a url", kNull},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Take(KytUrlProtocol_CreateKeyUrl(c.url)), c.key) << c.url;
    EXPECT_EQ(Take(KytUrlProtocol_CreateKeyUrl(nullptr)), kNull);
}

TEST_F(UrlProtocolTest, AddressesComeFromTheSettingsWithBuiltInDefaults)
{
    Settings settings(KytSettings_New(0, nullptr));
    ASSERT_TRUE(settings);
    // Read straight from the settings, so these strings are compared in place and not freed.
    EXPECT_STREQ(KytSettings_GetLinkServiceUrl(settings.get()), "https://link.drexkyt.net");
    EXPECT_STREQ(KytSettings_GetInvitationPageUrl(settings.get()), "https://drexkyt.net");
    // The module works with its own addresses: new values in the settings count once they are
    // applied.
    KytUrlProtocol_ApplySettings(settings.get());
    EXPECT_EQ(Take(KytUrlProtocol_GetLinkServiceUrl()), KYT_URL_PROTOCOL_LINK_SERVICE_DEFAULT);
    EXPECT_EQ(Take(KytUrlProtocol_GetInvitationPageUrl()), "https://drexkyt.net/invitation");

    // One address ends in a slash and the other does not. The first comes back without it, and the
    // second gets "/invitation" appended, so both spellings lead to a single slash.
    ASSERT_EQ(KytSettings_SetLinkServiceUrl(settings.get(), "https://127.0.0.1:4443/"), 0);
    ASSERT_EQ(KytSettings_SetInvitationPageUrl(settings.get(), "https://localhost:8443"), 0);
    KytUrlProtocol_ApplySettings(settings.get());
    EXPECT_EQ(Take(KytUrlProtocol_GetLinkServiceUrl()), "https://127.0.0.1:4443");
    EXPECT_EQ(Take(KytUrlProtocol_GetInvitationPageUrl()), "https://localhost:8443/invitation");
    // Links are built on the applied address too, no longer on the one from SetUp.
    EXPECT_EQ(Take(KytUrlProtocol_CreateUrl("abc")), "https://127.0.0.1:4443/abc");

    // Empty and null both mean the built-in default, tried here on one address each.
    KytUrlProtocol_SetLinkServiceUrl("");
    KytUrlProtocol_SetInvitationPageUrl(nullptr);
    EXPECT_EQ(Take(KytUrlProtocol_GetLinkServiceUrl()), KYT_URL_PROTOCOL_LINK_SERVICE_DEFAULT);
    EXPECT_EQ(Take(KytUrlProtocol_GetInvitationPageUrl()), "https://drexkyt.net/invitation");
}

} // namespace
