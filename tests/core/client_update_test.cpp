// The update check against the web-site stand-in (tests/support/fakes/website.py, HTTPS with the stack's private
// CA): published versions newer, equal, older and malformed beside the running 2020.2.3, error answers, and a site
// that cannot be reached.
#include "core/client_update.h"

#include "rtc/webpki.h"
#include "support/fake_services.h"
#include "support/log_capture.h"
#include "utils/log.h"
#include "utils/version.h"

#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using kyt_test::FakeServices;
using Json = nlohmann::json;

// Frees the handle when the pointer leaves scope, so an ASSERT that returns from the middle of a
// test still releases it.
struct UpdateDeleter {
    void operator()(KytClientUpdate* update) const { KytClientUpdate_Free(update); }
};
using Update = std::unique_ptr<KytClientUpdate, UpdateDeleter>;

class KytClientUpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"})
            unsetenv(name);
        ASSERT_EQ(std::string(KytVersion_GetString()), "2020.2.3"); // the cases below are written against it
        ASSERT_TRUE(fakes_.ok()) << fakes_.Log();
        pki_ = KytWebPki_Get();
        ASSERT_NE(pki_, nullptr);
        const std::string& ca = fakes_.caPem();
        // For PEM input mbedtls wants the length to include the terminating null, hence size() +
        // 1. It returns 0 only when each certificate parsed; a positive result counts those that
        // did not.
        ASSERT_EQ(mbedtls_x509_crt_parse(KytWebPki_GetCaChainHandle(pki_),
                                         reinterpret_cast<const unsigned char*>(ca.c_str()), ca.size() + 1),
                  0);
        site_ = "https://127.0.0.1:" + std::to_string(fakes_.port("website", "https"));
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after an ASSERT has ended SetUp early, so pki_ can still
        // be null here. Release then has no Get to balance.
        if (pki_)
            KytWebPki_Release();
    }
    // Sets the status and body the site answers with from now on, so it has to be called before
    // the check that should see them.
    void Page(int status, const std::string& body) const
    {
        EXPECT_EQ(fakes_.Control("POST", "/website/page", Json{{"status", status}, {"body", body}}.dump()).status, 200);
    }

    FakeServices fakes_{"website"};
    KytWebPki* pki_ = nullptr;
    std::string site_;
};

TEST_F(KytClientUpdateTest, PublishedVersionsAgainstTheRunningOne)
{
    // An empty `latest` goes with result -1: no version was taken from the page.
    struct Case {
        const char* name;
        int status;
        std::string page;
        int result;
        const char* latest;
    };
    const std::string html = "<html><body>\r\nDrex.Name=DrexKyt\r\n";
    // Result 1 means newer than 2020.2.3, 0 the same or older, -1 no usable version. In the
    // 17-character case "2020.2." takes seven characters and ten zeros follow; the final 9 is cut
    // off, so the patch reads 0 and the version counts as older.
    const Case cases[] = {
        {"newer", 200, html + "Drex.Version=2020.3.0\r\n</body>", 1, "2020.3.0"},
        {"same", 200, html + "Drex.Version=2020.2.3\r\n</body>", 0, "2020.2.3"},
        {"older", 200, html + "Drex.Version=2019.9.9\r\n</body>", 0, "2019.9.9"},
        {"newer patch", 200, "Drex.Version=2020.2.4", 1, "2020.2.4"},
        {"major only", 200, "Drex.Version=2021\r\n", 1, "2021.0.0"},
        {"the first = after the key", 200, "Drex.Version: see below\r\n=2020.3.0\r\n", 1, "2020.3.0"},
        {"cut to 17 characters", 200, "Drex.Version=2020.2.00000000000009\r\n", 0, "2020.2.0"},
        {"a line feed does not end the value", 200, "Drex.Version=2020.3\n.7\r\n", 1, "2020.3.0"},
        {"letters", 200, "Drex.Version=abc\r\n", -1, ""},
        {"empty value", 200, "Drex.Version=\r\n", -1, ""},
        {"no =", 200, "Drex.Version 2020.3.0\r\n", -1, ""},
        {"no key", 200, "Version=2020.3.0\r\n", -1, ""},
        {"empty page", 200, "", -1, ""},
        // An error page is no product-information page, whatever it holds.
        {"server error", 500, "Drex.Version=2020.3.0\r\n", -1, ""},
        {"not found", 404, "Drex.Version=2020.3.0\r\n", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page(c.status, c.page);
        // A new object for each case keeps the latest version found by one case from showing up in
        // the next.
        Update update(KytClientUpdate_New());
        ASSERT_TRUE(update);
        // The base URL ends in a slash here, yet the path requested must still be
        // "/productinfo.htm" with a single one.
        ASSERT_EQ(KytClientUpdate_SetWebsiteUrl(update.get(), (site_ + "/").c_str()), 1);
        EXPECT_EQ(KytClientUpdate_Check(update.get()), c.result);
        EXPECT_STREQ(KytClientUpdate_GetLatestVersion(update.get()), c.latest);
        EXPECT_STREQ(KytClientUpdate_GetCurrentVersion(update.get()), "2020.2.3");
    }
    // Every check asked for the one page.
    for (const Json& request : fakes_.Control("GET", "/website/requests").Json())
        EXPECT_EQ(request["path"], "/productinfo.htm");
}

TEST_F(KytClientUpdateTest, AnUnreachableSiteIsAFailedFetch)
{
    kyt_test::LogCapture log;
    Update update(KytClientUpdate_New());
    ASSERT_TRUE(update);
    // Nothing is expected to listen on port 1, so the connection itself fails and no page arrives.
    ASSERT_EQ(KytClientUpdate_SetWebsiteUrl(update.get(), "https://127.0.0.1:1"), 1);
    EXPECT_EQ(KytClientUpdate_Check(update.get()), -1);
    EXPECT_STREQ(KytClientUpdate_GetLatestVersion(update.get()), "");
    EXPECT_STREQ(KytClientUpdate_GetCurrentVersion(update.get()), "2020.2.3");
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "update check: -1003"), 1);

    // A page too large to be one ends the transfer.
    Page(200, "Drex.Version=2020.3.0\r\n" + std::string(KYT_CLIENT_UPDATE_MAX_PAGE, 'x'));
    // The same object is used again after its failed check. The page starts with a valid newer
    // version, so -1 shows that the size limit overrides what was already received.
    ASSERT_EQ(KytClientUpdate_SetWebsiteUrl(update.get(), site_.c_str()), 1);
    EXPECT_EQ(KytClientUpdate_Check(update.get()), -1);

    EXPECT_EQ(KytClientUpdate_SetWebsiteUrl(update.get(), "file:///etc"), -1);
    EXPECT_EQ(KytClientUpdate_SetWebsiteUrl(update.get(), nullptr), -1);
    EXPECT_EQ(KytClientUpdate_Check(nullptr), -1);
    EXPECT_EQ(KytClientUpdate_GetLatestVersion(nullptr), nullptr);
}

TEST(KytClientUpdateParseTest, VersionParts)
{
    struct Case {
        const char* value;
        uint32_t packed;
    };
    // The packed number is major * 10000 + minor * 100 + patch: "2020.3.0" gives 20200000 + 300 +
    // 0. A fourth part is ignored, a missing one counts as 0, and the major part stops at 65535,
    // so "99999999.1" gives 655350000 + 100.
    for (const Case& c : {Case{"2020.3.0", 20200300}, Case{"2021", 20210000}, Case{"1.2.3.4", 10203}, Case{"abc", 0},
                          Case{"", 0}, Case{".5", 500}, Case{"99999999.1", 655350100}}) {
        EXPECT_EQ(KytClientUpdate_ParseVersion(c.value, nullptr, nullptr, nullptr), c.packed) << c.value;
    }
}

} // namespace
