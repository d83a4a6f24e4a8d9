// The start-up's update check against the web-site stand-in (tests/support/fakes/website.py): a newer version is
// offered in the message window with both version texts, Yes opens the download page of the settings and No opens
// nothing; the same version or a failed check asks nothing.
#include "app/startup.h"

#include "app_fixture.h"
#include "core/settings.h"
#include "platform/x11/nt.h"
#include "rtc/webpki.h"
#include "shared/resource.h"
#include "support/fake_services.h"
#include "ui/button.h"
#include "ui/message_window.h"
#include "ui/window.h"

#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace kyt::win;
using kyt_test::FakeServices;

struct Seen {
    int press = IDNO;
    std::vector<std::string> asked; // "<title>|<text>"
    std::vector<std::string> opened;
};

void Answer(void* user, const KytMessageWindowView* view)
{
    auto* seen = static_cast<Seen*>(user);
    seen->asked.push_back(view->window->GetTitle() + std::string("|") + (view->text ? view->text : ""));
    for (int i = 0; i < view->buttonCount; ++i)
        if (view->buttons[i]->GetControlId() == seen->press)
            PostMessageW(view->window->GetHandle(), WM_COMMAND, MAKEWPARAM(seen->press, BN_CLICKED),
                         reinterpret_cast<LPARAM>(view->buttons[i]->GetHandle()));
}

int32_t Opened(void* user, const char* target)
{
    static_cast<Seen*>(user)->opened.emplace_back(target);
    return -1;
}

TEST(UpdateCheck, ANewerVersionIsOfferedForDownload)
{
    for (const char* name : {"all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"})
        unsetenv(name);
    FakeServices fakes("website");
    ASSERT_TRUE(fakes.ok()) << fakes.Log();
    KytWebPki* pki = KytWebPki_Get();
    ASSERT_NE(pki, nullptr);
    const std::string& ca = fakes.caPem();
    ASSERT_EQ(mbedtls_x509_crt_parse(KytWebPki_GetCaChainHandle(pki),
                                     reinterpret_cast<const unsigned char*>(ca.c_str()), ca.size() + 1),
              0);
    kyt_test::EnglishTexts texts;
    KytResource* theme = KytResource_Get(); // the message window's theme, as after the start-up
    ASSERT_NE(theme, nullptr);
    KytSettings* settings = KytSettings_New(0, nullptr);
    ASSERT_NE(settings, nullptr);
    const std::string site = "https://127.0.0.1:" + std::to_string(fakes.port("website", "https"));
    KytSettings_SetWebsiteUrl(settings, site.c_str());
    KytSettings_SetDownloadPageUrl(settings, (site + "/download").c_str());

    struct Case {
        const char* version;
        int status;
        int press;
        std::vector<std::string> asked;
        std::vector<std::string> opened;
    };
    const std::string offer = "Drex Kyt|A new version of Drex Kyt (2020.3.0) is available, but you are currently using "
                              "version 2020.2.3. Would you like to download it now?";
    const Case cases[] = {
        {"2020.3.0", 200, IDYES, {offer}, {site + "/download"}},
        {"2020.3.0", 200, IDNO, {offer}, {}},
        {"2020.2.3", 200, IDYES, {}, {}},
        {"2020.3.0", 503, IDYES, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + std::to_string(c.status) + " " + std::to_string(c.press));
        const nlohmann::json page = {{"status", c.status}, {"body", std::string("Drex.Version=") + c.version + "\r\n"}};
        ASSERT_EQ(fakes.Control("POST", "/website/page", page.dump()).status, 200);
        Seen seen;
        seen.press = c.press;
        KytMessageWindow_SetTestHook(&Answer, &seen);
        KytNt_SetOpenHook(&Opened, &seen);
        DrexKyt_CheckForUpdate(settings);
        KytNt_SetOpenHook(nullptr, nullptr);
        KytMessageWindow_SetTestHook(nullptr, nullptr);
        EXPECT_EQ(seen.asked, c.asked);
        EXPECT_EQ(seen.opened, c.opened);
    }
    KytSettings_Free(settings);
    KytResource_Release();
    KytWebPki_Release();
}

} // namespace
