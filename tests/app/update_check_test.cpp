// The start-up's update check against the web-site stand-in (tests/support/fakes/website.py): a newer version is
// offered in the message window with both version texts, Yes opens the download page of the settings and No opens
// nothing; the same version or a failed check asks nothing. With the product installed (its uninstall entry) the
// offer is to install: Yes runs this program's "install" (the start hook records it and runs a stand-in ending with
// the installer's exit code), whose failure asks whether to download instead. The installed-version check compares
// the entry's packed Version with this program's beside the unattended service's stand-in on a private bus.
#include "app/startup.h"

#include "app_fixture.h"
#include "core/settings.h"
#include "platform/x11/nt.h"
#include "private_bus.h"
#include "rtc/webpki.h"
#include "shared/resource.h"
#include "support/fake_services.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "ui/button.h"
#include "ui/message_window.h"
#include "ui/window.h"
#include "utils/version.h"

#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace kyt::win;
using kyt_test::FakeServices;

// The record shared by the three hooks below: a test sets the answers and the exit code, hands the
// struct to the hooks as their user pointer, runs the check and then compares what was collected.
// asked and shielded grow together, one entry per question, so shielded[0] belongs to asked[0].
// The hooks keep only the address, so they have to be removed before the struct goes out of scope.
struct Seen {
    int press = IDNO;              // the answer to every question past the listed ones
    std::vector<int> presses;      // the answers to the first questions, in order
    std::vector<std::string> asked; // "<title>|<text>"
    std::vector<bool> shielded;     // whether Yes carried the shield, per question
    std::vector<std::string> opened;
    std::vector<std::vector<std::string>> started;
    int exitCode = 0; // of the stand-in started in place of a program; -1: none starts
};

// Stands in for the user at a message window: notes the question and clicks the button whose
// control id is the chosen answer. If no button has that id nothing is posted, so a test has to
// choose an answer the window offers.
void Answer(void* user, const KytMessageWindowView* view)
{
    auto* seen = static_cast<Seen*>(user);
    // Taken before the push below, so n is the index of this question. With presses {IDYES, IDNO}
    // the first question gets Yes, the second No, and a third would fall back to press.
    const size_t n = seen->asked.size();
    const int press = n < seen->presses.size() ? seen->presses[n] : seen->press;
    // A window without a text gives "<title>|", since a null pointer must not be appended to a
    // string.
    seen->asked.push_back(view->window->GetTitle() + std::string("|") + (view->text ? view->text : ""));
    bool shield = false;
    for (int i = 0; i < view->buttonCount; ++i) {
        shield = shield || (view->buttons[i]->GetControlId() == IDYES && view->shield[i]);
        // Posted rather than sent, so the click is handled from the message queue after this hook
        // has returned, not in the middle of it.
        if (view->buttons[i]->GetControlId() == press)
            PostMessageW(view->window->GetHandle(), WM_COMMAND, MAKEWPARAM(press, BN_CLICKED),
                         reinterpret_cast<LPARAM>(view->buttons[i]->GetHandle()));
    }
    seen->shielded.push_back(shield);
}

// Takes the place of starting a program: records the command line and runs a shell that does
// nothing but end with the wanted exit code.
int32_t Started(void* user, const char* const* arguments)
{
    auto* seen = static_cast<Seen*>(user);
    std::vector<std::string> argv;
    for (const char* const* a = arguments; *a; ++a)
        argv.emplace_back(*a);
    // Recorded before the exit code is looked at, so an attempt that is made to fail with -1 still
    // counts as started. The "no start" case relies on this.
    seen->started.push_back(argv);
    if (seen->exitCode < 0)
        return -1;
    // For exitCode 126 the child is /bin/sh -c "exit 126". It is a real process with its own id,
    // so its end and exit code can be observed like those of the program it replaces.
    const std::string script = "exit " + std::to_string(seen->exitCode);
    const char* child[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    KytNtProcessInformation info;
    return KytNt_CreateProcess(nullptr, child, 0, nullptr, nullptr, nullptr, &info) == 1 ? info.processId : -1;
}

// Points DREX_SYSTEM_PATH at a folder of the test's own, where the product's uninstall entry can be written.
class SystemFolder {
public:
    SystemFolder()
    {
        const char* old = std::getenv("DREX_SYSTEM_PATH");
        hadOld_ = old != nullptr;
        // Copied at once, because the pointer getenv returned may no longer be valid after the
        // setenv below. hadOld_ keeps an unset variable apart from one set to an empty text, so
        // that the destructor can restore either.
        old_ = old ? old : "";
        ok_ = dir_.ok() && ::mkdir(dir_.Path("uninstall").c_str(), 0700) == 0;
        setenv("DREX_SYSTEM_PATH", dir_.path().c_str(), 1);
    }
    // Runs before the members are destroyed, so the variable no longer names the folder when dir_
    // goes.
    ~SystemFolder()
    {
        if (hadOld_)
            setenv("DREX_SYSTEM_PATH", old_.c_str(), 1);
        else
            unsetenv("DREX_SYSTEM_PATH");
    }
    SystemFolder(const SystemFolder&) = delete;
    SystemFolder& operator=(const SystemFolder&) = delete;
    bool ok() const { return ok_; }
    // The product's entry with these lines; null removes it.
    void Entry(const char* lines) const
    {
        // The file name is the product's key in braces, inside the uninstall folder made by the
        // constructor. The old file is removed first in both cases, so one object can serve a
        // whole table of cases without lines left from the one before.
        const std::string path = dir_.Path("uninstall/{DREXKYT}");
        ::unlink(path.c_str());
        if (lines)
            std::ofstream(path) << lines;
    }

private:
    kyt_test::TempDir dir_{"kyt_update_system"};
    bool ok_ = false;
    bool hadOld_ = false;
    std::string old_;
};

// A pkexec first on PATH: "runas" needs one to start, and the start hook keeps it from running.
class PkexecOnPath {
public:
    PkexecOnPath()
    {
        const char* old = std::getenv("PATH");
        old_ = old ? old : "/usr/bin:/bin";
        ok_ = dir_.ok();
        // The temporary stream is closed at the end of this statement, so the script is complete
        // before chmod makes it executable. Its exit code 99 is none of the codes the cases below
        // use.
        std::ofstream(dir_.Path("pkexec")) << "#!/bin/sh\nexit 99\n";
        ok_ = ok_ && ::chmod(dir_.Path("pkexec").c_str(), 0700) == 0;
        // The folder goes in front, so a search of PATH meets this pkexec before an installed one,
        // while other programs are still found in the old folders.
        setenv("PATH", (dir_.path() + ":" + old_).c_str(), 1);
    }
    ~PkexecOnPath() { setenv("PATH", old_.c_str(), 1); }
    PkexecOnPath(const PkexecOnPath&) = delete;
    PkexecOnPath& operator=(const PkexecOnPath&) = delete;
    bool ok() const { return ok_; }
    std::string path() const { return dir_.Path("pkexec"); }

private:
    kyt_test::TempDir dir_{"kyt_update_pkexec"};
    bool ok_ = false;
    std::string old_;
};

// Only records the target and returns -1; it opens nothing itself.
int32_t Opened(void* user, const char* target)
{
    static_cast<Seen*>(user)->opened.emplace_back(target);
    return -1;
}

// Runs the check against a page whose version and status are set anew for each case. No uninstall
// entry is written here, so the offer is to download and no program may be started.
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
    // In the "<title>|<text>" form that Answer records. The running version is written out as
    // 2020.2.3, here and in the third case, so both have to follow when the program's version
    // changes.
    const std::string offer = "Drex Kyt|A new version of Drex Kyt (2020.3.0) is available, but you are currently using "
                              "version 2020.2.3. Would you like to download it now?";
    // The last two cases would answer Yes, so a question asked by mistake would show up both in
    // asked and in opened.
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
        KytNt_SetStartHook(&Started, &seen);
        KytNt_SetOpenHook(&Opened, &seen);
        DrexKyt_CheckForUpdate(settings);
        // The hooks are taken away before the comparisons, since they point at this round's seen,
        // which ends with the loop body.
        KytNt_SetStartHook(nullptr, nullptr);
        KytNt_SetOpenHook(nullptr, nullptr);
        KytMessageWindow_SetTestHook(nullptr, nullptr);
        EXPECT_EQ(seen.asked, c.asked);
        EXPECT_EQ(seen.opened, c.opened);
        EXPECT_TRUE(seen.started.empty()) << "not installed: nothing runs";
        // As many false values as there were questions: {false} for the first two cases, an empty
        // vector where nothing was asked.
        EXPECT_EQ(seen.shielded, std::vector<bool>(seen.asked.size(), false));
    }
    KytSettings_Free(settings);
    KytResource_Release();
    KytWebPki_Release();
}

// The same page for all cases, always with a newer version; what varies is the user's answers and
// how the installer ends. A failed install must lead to the second question, and only a Yes to
// that one opens the download page.
TEST(UpdateCheck, AnInstalledProductIsOfferedTheInstall)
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
    KytResource* theme = KytResource_Get();
    ASSERT_NE(theme, nullptr);
    SystemFolder system;
    ASSERT_TRUE(system.ok());
    // 335675395 is 20 * 16777216 + 2 * 65536 + 3, the packed form of 2020.2.3.
    system.Entry("DisplayName=Drex Kyt\nVersion=335675395\n");
    PkexecOnPath pkexec;
    ASSERT_TRUE(pkexec.ok());
    KytSettings* settings = KytSettings_New(0, nullptr);
    ASSERT_NE(settings, nullptr);
    const std::string site = "https://127.0.0.1:" + std::to_string(fakes.port("website", "https"));
    KytSettings_SetWebsiteUrl(settings, site.c_str());
    KytSettings_SetDownloadPageUrl(settings, (site + "/download").c_str());
    const nlohmann::json page = {{"status", 200}, {"body", "Drex.Version=2020.3.0\r\n"}};
    ASSERT_EQ(fakes.Control("POST", "/website/page", page.dump()).status, 200);

    char self[4096];
    ASSERT_GT(KytNt_GetModuleFileName(nullptr, self, sizeof(self)), 0u);
    // Elevated already: this program runs "install" itself; else through pkexec.
    const std::vector<std::string> install = KytNt_IsElevated()
                                                 ? std::vector<std::string>{self, "install"}
                                                 : std::vector<std::string>{pkexec.path(), self, "install"};
    const std::string offer = "Drex Kyt|A new version of Drex Kyt (2020.3.0) is available, but you are currently using "
                              "version 2020.2.3. Would you like to install it now?";
    const std::string failed = "Drex Kyt|Automated update has failed. Would you like to download the update manually?";
    struct Case {
        const char* name;
        std::vector<int> presses;
        int exitCode; // of the installer; -1: it does not start
        std::vector<std::string> asked;
        bool runs;
        std::vector<std::string> opened;
    };
    // The first press answers the offer, the second the question after a failure. In "refused" the
    // exit code plays no part, as nothing is started. Exit codes 1 and 126 and a start that fails
    // outright all have to end in the same second question.
    const Case cases[] = {
        {"installed", {IDYES}, 0, {offer}, true, {}},
        {"refused", {IDNO}, 0, {offer}, false, {}},
        {"failed, download", {IDYES, IDYES}, 1, {offer, failed}, true, {site + "/download"}},
        {"failed, no download", {IDYES, IDNO}, 1, {offer, failed}, true, {}},
        {"elevation refused", {IDYES, IDYES}, 126, {offer, failed}, true, {site + "/download"}},
        {"no start", {IDYES, IDYES}, -1, {offer, failed}, true, {site + "/download"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        seen.presses = c.presses;
        seen.exitCode = c.exitCode;
        KytMessageWindow_SetTestHook(&Answer, &seen);
        KytNt_SetOpenHook(&Opened, &seen);
        KytNt_SetStartHook(&Started, &seen);
        DrexKyt_CheckForUpdate(settings);
        KytNt_SetStartHook(nullptr, nullptr);
        KytNt_SetOpenHook(nullptr, nullptr);
        KytMessageWindow_SetTestHook(nullptr, nullptr);
        EXPECT_EQ(seen.asked, c.asked);
        EXPECT_EQ(seen.opened, c.opened);
        // Compares the whole list, so a second start or an extra argument fails the case as well.
        EXPECT_EQ(seen.started, c.runs ? std::vector<std::vector<std::string>>{install}
                                       : std::vector<std::vector<std::string>>{});
        // Ends the test here if nothing was asked, because the next line reads the first element.
        ASSERT_FALSE(seen.shielded.empty());
        // The shield is expected just where the install has to go through pkexec; an elevated
        // process runs it directly.
        EXPECT_EQ(seen.shielded[0], !KytNt_IsElevated()) << "the install offer carries the shield";
        // The second question only offers a download, which needs no elevation.
        if (seen.shielded.size() > 1) {
            EXPECT_FALSE(seen.shielded[1]);
        }
    }
    KytSettings_Free(settings);
    KytResource_Release();
    KytWebPki_Release();
}

// The entry's Version packs major (bits 24-31), minor (16-23) and patch (0-15).
uint32_t Pack(uint32_t major, uint32_t minor, uint32_t patch)
{
    // The parts are not masked, so minor must stay below 256 and patch below 65536 or they would
    // spill into the part above. Pack(18, 5, 1) gives 301989888 + 327680 + 1 = 302317569.
    return (major << 24) | (minor << 16) | patch;
}

// The warning needs three things together: the service's unit, an entry with a readable Version,
// and a number that differs from this program's. The cases take these away one at a time.
TEST(InstalledVersion, ADifferentInstalledVersionIsShownBesideTheService)
{
    kyt_test::EnglishTexts texts;
    KytResource* theme = KytResource_Get();
    ASSERT_NE(theme, nullptr);
    unsetenv("DREX_UNATTENDED_SERVICE_NAME");
    SystemFolder system;
    ASSERT_TRUE(system.ok());
    // Built from the running program's version, so the cases derived from it stay right when that
    // version changes.
    const uint32_t own = Pack(KytVersion_GetMajor(), KytVersion_GetMinor(), KytVersion_GetPatch());
    const std::string ownEntry = "DisplayName=Drex Kyt\nVersion=" + std::to_string(own) + "\n";
    // Adding 1 << 24 raises the major part alone, as adding 1 further down raises the patch.
    const std::string major = "DisplayName=Drex Kyt\nVersion=" + std::to_string(own + (1u << 24)) + "\n";
    const std::string older = "DisplayName=Drex Kyt\nVersion=" + std::to_string(Pack(18, 5, 1)) + "\n";
    const std::string patch = "DisplayName=Drex Kyt\nVersion=" + std::to_string(own + 1) + "\n";
    const auto warning = [](int major, int minor, int patch) {
        char text[256];
        std::snprintf(text, sizeof(text),
                      "Drex Kyt|A different version of Drex Kyt (%d.%d.%d) is already installed on this computer, and "
                      "may not be compatible with this executable.",
                      major, minor, patch);
        return std::string(text);
    };
    // The packed major has two digits: 20 is shown as 2020, and the entry with one more as 2021.
    // The 18.5.1 entry is expected as it stands, without 2000 added.
    const int year = 2000 + KytVersion_GetMajor();
    struct Case {
        const char* name;
        bool service;      // the service's unit is installed
        const char* entry; // null: no uninstall entry
        std::string shown; // empty: nothing asked
        const char* logged;
    } cases[] = {
        {"same version", true, ownEntry.c_str(), "", nullptr},
        {"another major", true, major.c_str(), warning(year + 1, KytVersion_GetMinor(), KytVersion_GetPatch()),
         nullptr},
        {"before 2019", true, older.c_str(), warning(18, 5, 1),
         "DrexKyt_CheckInstalledVersion: 18.5.1 is already installed"},
        {"another patch", true, patch.c_str(), warning(year, KytVersion_GetMinor(), KytVersion_GetPatch() + 1),
         nullptr},
        {"no service", false, major.c_str(), "", nullptr},
        {"no entry", true, nullptr, "", nullptr},
        {"no version", true, "DisplayName=Drex Kyt\nDisplayVersion=2020.2.3\n", "", nullptr},
        {"unreadable version", true, "DisplayName=Drex Kyt\nVersion=twenty\n", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh bus for each case, so a unit added for one is not there for the next. The unit
        // is added as inactive: being installed is enough, it need not run.
        kyt_test::PrivateBus bus;
        ASSERT_TRUE(bus.ok());
        if (c.service) {
            ASSERT_EQ(bus.Command("add drexkyt-service.service inactive"), "ok");
        }
        system.Entry(c.entry);
        Seen seen;
        // The default answer, No, is replaced by OK, the button this warning is closed with.
        seen.press = IDOK;
        // Has to exist before the check runs, so that the lines the check writes are captured.
        kyt_test::LogCapture log;
        KytMessageWindow_SetTestHook(&Answer, &seen);
        DrexKyt_CheckInstalledVersion();
        KytMessageWindow_SetTestHook(nullptr, nullptr);
        // For these cases silence is the result: no window and no log line from the check.
        if (c.shown.empty()) {
            EXPECT_TRUE(seen.asked.empty());
            EXPECT_EQ(log.Count(2, "DrexKyt_CheckInstalledVersion: "), 0);
            continue;
        }
        ASSERT_EQ(seen.asked.size(), 1u);
        EXPECT_EQ(seen.asked[0], c.shown);
        // One warning goes with exactly one log line; the text of that line is compared only for
        // the entry whose version is fixed, 18.5.1.
        EXPECT_EQ(log.Count(2, "DrexKyt_CheckInstalledVersion: "), 1);
        if (c.logged) {
            EXPECT_EQ(log.Count(2, c.logged), 1);
        }
    }
    KytResource_Release();
}

} // namespace
