// The OAuth window and the sign-in and machine status lines against the loopback broker and identity stand-ins
// (over TLS with the stand-ins' CA) and the unattended service's stand-in: a device-code login that the stand-in
// approves, the status lines following it, logging out (the stored sign-in is gone, also when the identity service
// refuses the logout, which is then reported), registering and deregistering the machine (each line shows what its
// next check finds), and the failure texts; the options window's Connectivity page with these lines, the URL typed
// there reaching them, and OK refreshing the broker client.
#include "app/oauth_status.h"
#include "app/oauth_window.h"
#include "app/options_window.h"
#include "app/options_window_internal.h"

#include "app_fixture.h"
#include "core/settings.h"
#include "core/vaz/vaz.h"
#include "core/vaz/vaz_internal.h"
#include "dialog_driver.h"
#include "fake_service.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/window.h"
#include "rtc/webpki.h"
#include "services/service_control.h"
#include "services/service_control_msg.h"
#include "support/fake_services.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "ui/button.h"
#include "ui/layout.h"
#include "ui/link.h"
#include "ui/textbox.h"
#include "ui/window.h"
#include "utils/app.h"
#include "utils/env.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <mbedtls/x509_crt.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kyt::win;
using namespace std::chrono_literals;
using kyt_test::FakeServices;
using kyt_test::TempDir;
using M = service_control::ServiceControlMessage;

// The copy goes through the stream's buffer, so the state of `in` only tells whether the file
// opened. A file that cannot be opened gives "<missing>", while an empty one gives "", and the
// tests use that difference to show that the browser opener did not run.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string("<missing>");
}

// A failing stat counts as absent, whatever the reason for the failure.
bool Exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// What one run of the dialog showed: its status texts in order (each once) and its last state.
struct Seen {
    std::vector<std::string> texts;
    // Stays -1 when no Tick ran, so a dialog that did not open cannot pass for one that reached an
    // expected state.
    int finalState = -1;
    // Set by Approve, which polls the opener's output file before it posts the approval. It stays
    // false in runs with another onWaiting or none.
    bool opened = false; // the verification address went to the browser before the test approved it
    // Compares whole texts, markup included: a status holding a link matches only when its href is
    // the same too.
    bool Saw(const std::string& text) const
    {
        for (const auto& t : texts)
            if (t == text)
                return true;
        return false;
    }
    // Used as the failure message of the expectations. The texts "Initializing..." and "Cancelled"
    // come out as "[Initializing...] [Cancelled] ".
    std::string All() const
    {
        std::string all;
        for (const auto& t : texts)
            all += "[" + t + "] ";
        return all;
    }
};

// While the dialog waits for the user's browser login: what the test does then (approve, cancel, nothing).
using OnWaiting = std::function<void(KytOAuthWindow*)>;
// When the action has succeeded (before the dialog closes itself).
using OnSucceeded = std::function<void()>;

// The script and the record of one dialog run. The hook has no other way to its test than
// g_driver, so the test fills this in before the dialog opens. The pending Tick calls hold a plain
// pointer to it, so it must stay in place until the dialog has ended.
struct Driver {
    Seen seen;
    OnWaiting onWaiting;
    OnSucceeded onSucceeded;
    // WAITING is seen by many ticks in a row; this flag lets onWaiting run at the first of them
    // and not again.
    bool waited = false;
    // Hook sets this when the dialog opens. A fresh Driver holds the clock's epoch here, which
    // Tick would take as long past.
    std::chrono::steady_clock::time_point deadline;
};

// Polls the dialog from inside its own event loop: it notes the status text and the state, acts on
// the state, and books itself again 20 ms later until the state is final or the time is up. A text
// shown for less than one interval can be missed, so tests should look for texts that stay up
// longer.
void Tick(Driver* d, KytOAuthWindow* w)
{
    KytOAuthView view;
    KytOAuthWindow_GetView(w, &view);
    const std::string text = view.status ? view.status->GetText() : "";
    // Compares with the last entry alone. Polling the same text ten times leaves one entry, but a
    // text that comes back after another one is entered again: A, A, B, A becomes A, B, A.
    if (d->seen.texts.empty() || d->seen.texts.back() != text)
        d->seen.texts.push_back(text);
    // Read once, before onWaiting runs. When onWaiting clicks Cancel, this copy still says
    // WAITING, so the tick books another one, and that one picks up the CANCELLED state with its
    // text.
    const int state = KytOAuthWindow_GetState(w);
    d->seen.finalState = state;
    if (state == KYT_OAUTH_STATE_WAITING && !d->waited) {
        d->waited = true;
        if (d->onWaiting)
            d->onWaiting(w);
    }
    if (state == KYT_OAUTH_STATE_SUCCEEDED || state == KYT_OAUTH_STATE_CANCELLED) {
        // Runs while the dialog is still open. A test can thus switch the service's answers here,
        // before the status line that opened the dialog makes its next check.
        if (state == KYT_OAUTH_STATE_SUCCEEDED && d->onSucceeded)
            d->onSucceeded();
        return; // the dialog closes itself a second later; the record goes with it
    }
    if (state == KYT_OAUTH_STATE_FAILED || std::chrono::steady_clock::now() > d->deadline) {
        // Only Cancel leaves a failure (and a test that ran out of time).
        kyt_test::Click(view.cancel->GetHandle());
        // A dialog still waiting for the browser at the deadline adds no failure here; its
        // finalState stays WAITING, which the caller's own expectation then reports. A timeout in
        // another unfinished state is reported at once, with the state's number.
        if (state != KYT_OAUTH_STATE_FAILED && state != KYT_OAUTH_STATE_WAITING)
            ADD_FAILURE() << "the dialog hung in state " << state;
        return;
    }
    // The lambda keeps plain pointers to both objects, which is why the branches above return
    // without booking another tick once the dialog is about to close.
    QTimer::singleShot(20, [d, w] { Tick(d, w); });
}

// The driver of the running test: set in SetUp, cleared in TearDown. It points at the fixture's
// member, so assigning a fresh Driver to that member between runs keeps the pointer good.
Driver* g_driver = nullptr;

// Installed for each dialog a test opens, whether through Run or through a click on a status line.
// It starts the clock and leaves the first Tick to the event loop, so the dialog is not polled
// from within the hook call itself.
void Hook(void*, KytOAuthWindow* w)
{
    Driver* d = g_driver;
    if (!d)
        return;
    d->deadline = std::chrono::steady_clock::now() + 60s;
    kyt_test::Soon([d, w] { Tick(d, w); });
}

// Holds the web trust store with the stand-ins' CA in it.
class TrustedCa {
public:
    // The parser wants the terminating zero of PEM text counted in the length, hence size() + 1.
    // It returns 0 when every certificate was read and a positive number when some were not, so a
    // partly read bundle also leaves ok() false.
    explicit TrustedCa(const std::string& pem) : store_(KytWebPki_Get())
    {
        if (store_)
            ok_ = mbedtls_x509_crt_parse(KytWebPki_GetCaChainHandle(store_),
                                         reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1) == 0;
    }
    // Gives back the reference taken in the constructor, and does so only when there was one.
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

// A host window for the status lines, as a page of a window would hold them.
struct Host {
    // The status lines of a test are built on this window and its layout, so the tests free them
    // before the Host goes out of scope. root stays null when the window could not be created,
    // which is what the tests check first. Host deletes the window but not the layout, which was
    // made with the window as its parent.
    KytUiWindow* window = new KytUiWindow();
    KytUiVLayout* root = nullptr;
    Host()
    {
        window->SetWindowClassName("KytTestAccountHost");
        window->SetTitle("account host");
        window->SetClientSize(640, 80);
        if (window->Create() == 1)
            root = new KytUiVLayout(window);
    }
    ~Host() { delete window; }
    HWND hwnd() const { return window->GetHandle(); }
};

// A click on the link with that id, as the link control reports it.
void Activate(KytUiSysLink* link, HWND host, const std::u16string& id)
{
    NMLINK nm;
    nm.hdr.hwndFrom = link->GetHandle();
    nm.hdr.code = NM_CLICK;
    for (size_t i = 0; i < id.size() && i + 1 < MAX_LINKID_TEXT; ++i)
        nm.item.szID[i] = id[i];
    // The message goes straight to the link's handler instead of through the host's window
    // procedure. Everything the handler does, a whole dialog run included, is therefore over when
    // Activate returns, and the tests can read the driver's record on the next line.
    KytUiMessage msg{host, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&nm), 0};
    link->HandleMessage(&msg);
}

class OAuthWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        // Set before KytApp_Get below, so the application object starts out with the temporary
        // directory. The stored sign-in the tests look for lies under this path, apart from any
        // real one of the user.
        setenv("DREX_DATA_PATH", dir_.Path("data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir_.Path("").c_str(), 1);
        // The desktop's opener is a stand-in that writes down what it was given.
        opened_ = dir_.Path("opened.txt");
        const std::string bin = dir_.Path("bin");
        ::mkdir(bin.c_str(), 0700);
        const std::string opener = bin + "/xdg-open";
        // Each call appends one line with its arguments joined by spaces. Appending keeps earlier
        // addresses, so a test that runs several dialogs has to remove the file in between. The
        // temporary stream closes at the end of the statement, before the script can be run.
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened_ << "'\n";
        ::chmod(opener.c_str(), 0700);
        const char* path = std::getenv("PATH");
        // Copied into a string because the setenv call below may invalidate what getenv returned;
        // an unset PATH becomes the empty string.
        savedPath_ = path ? path : "";
        // A PATH search takes the first match, so putting the directory in front makes the script
        // win over an installed xdg-open, while sh and the other tools are still found.
        setenv("PATH", (bin + ":" + savedPath_).c_str(), 1);

        services_ = std::make_unique<FakeServices>("broker,identity");
        ASSERT_TRUE(services_->ok()) << services_->Log();
        trust_ = std::make_unique<TrustedCa>(services_->caPem());
        ASSERT_TRUE(trust_->ok());
        app_ = KytApp_Get();
        ASSERT_NE(app_, nullptr);
        url_ = "wss://localhost:" + std::to_string(services_->port("broker", "https"));
        stateFile_ = dir_.Path("data/vaz/drex-test/oauth.cfg");
        g_driver = &driver_;
        KytOAuthWindow_SetTestHook(Hook, nullptr);
    }

    // GoogleTest calls this also when SetUp stopped at a failed ASSERT, hence the null checks. The
    // hook goes first so that no dialog can reach a driver that is about to vanish, and the
    // clients are released before the servers they talk to.
    void TearDown() override
    {
        KytOAuthWindow_SetTestHook(nullptr, nullptr);
        g_driver = nullptr;
        if (service_) {
            KytService_Release();
            fake_.Stop();
        }
        if (app_)
            KytApp_Release();
        trust_.reset();
        services_.reset();
        setenv("PATH", savedPath_.c_str(), 1);
        unsetenv("DREX_DATA_PATH");
    }

    void StartService()
    {
        ASSERT_TRUE(fake_.Start());
        service_ = KytService_Get();
        ASSERT_NE(service_, nullptr);
        ASSERT_EQ(KytService_Connect(service_), 1);
        ASSERT_TRUE(kyt_test::WaitUntil([&] { return KytService_IsConnected(service_); }, 10s));
    }

    // The device code the identity stand-in gave out last.
    std::string LastDeviceCode() const
    {
        const nlohmann::json state = services_->Control("GET", "/identity/state").Json();
        // Stays empty when the state lists no devices; the approval posted with it would then not
        // name a login.
        std::string code;
        if (state.is_object() && state["devices"].is_object())
            for (auto it = state["devices"].begin(); it != state["devices"].end(); ++it)
                code = it.key();
        return code;
    }

    // The person logs in in the browser: the stand-in approves the code as "ada".
    OnWaiting Approve()
    {
        // Waits for the address before approving, so `opened` tells what happened while the login
        // was still pending. The approval is posted even when no address turned up: the dialog
        // then ends in the normal way and the test fails on `opened` instead of running into the
        // deadline.
        return [this](KytOAuthWindow*) {
            // The opener runs as a process of its own: it has written the address down soon after.
            driver_.seen.opened = kyt_test::WaitUntil(
                [&] { return ReadText(opened_).find("/device") != std::string::npos; }, 10s);
            // The code is looked up inside the callback because it exists only once the dialog has
            // asked the identity service for a login.
            const nlohmann::json body = {{"device_code", LastDeviceCode()}, {"username", "ada"}};
            EXPECT_EQ(services_->Control("POST", "/identity/approve", body.dump()).status, 200);
        };
    }

    // Runs one dialog to its end without a status line. The driver is replaced before the window
    // is made, so the hook finds the new script and an empty record. RunDialog is expected to
    // return 1 for failed and cancelled dialogs as well; the outcome is told by finalState. The
    // window must not be touched after RunDialog, as it goes when it closes.
    Seen Run(int action, bool useService, OnWaiting onWaiting = nullptr, OnSucceeded onSucceeded = nullptr)
    {
        driver_ = Driver();
        driver_.onWaiting = std::move(onWaiting);
        driver_.onSucceeded = std::move(onSucceeded);
        KytOAuthWindow* w = KytOAuthWindow_New(nullptr, action, url_.c_str(), useService);
        EXPECT_NE(w, nullptr);
        if (w) {
            EXPECT_EQ(KytOAuthWindow_RunDialog(w), 1);
        }
        return driver_.seen;
    }

    void Fault(const std::string& route, int status, const std::string& body = "")
    {
        nlohmann::json fault = {{"route", route}, {"status", status}};
        if (!body.empty())
            fault["body"] = body;
        ASSERT_EQ(services_->Control("POST", "/identity/fault", fault.dump()).status, 200);
    }

    // The expectations compare whole English sentences, so these texts have to be in place before
    // a window is built.
    kyt_test::EnglishTexts texts_;
    TempDir dir_{"kyt_oauthwin"};
    std::string opened_;
    std::string savedPath_;
    std::unique_ptr<FakeServices> services_;
    std::unique_ptr<TrustedCa> trust_;
    KytApp* app_ = nullptr;
    std::string url_;
    std::string stateFile_;
    Driver driver_;
    kyt_test::FakeService fake_;
    KytService* service_ = nullptr;
};

// Gives the raw markup, link tags included, whether or not the link is visible. The overload for
// the machine line differs: a hidden link reads as the empty string there.
std::string LinkText(KytOAuthStatusElement* e)
{
    KytStatusElementView view;
    KytOAuthStatusElement_GetView(e, &view);
    return view.link ? view.link->GetText() : "";
}

std::string LinkText(KytMachineStatusElement* e)
{
    KytStatusElementView view;
    KytMachineStatusElement_GetView(e, &view);
    return view.link && view.link->IsVisible() ? view.link->GetText() : "";
}

// Runs the pending window messages before each look at the condition, since the status lines
// change state through the message loop. A plain WaitUntil would leave their results undelivered.
// The result must be checked, or the state read again afterwards, because a timeout just returns
// false.
bool Pumped(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s)
{
    return kyt_test::WaitUntil(
        [&] {
            kyt_test::Pump();
            return done();
        },
        timeout);
}

TEST_F(OAuthWindowTest, LogInByDeviceCodeThenLogOutWithTheSignInLineFollowing)
{
    Host host;
    ASSERT_NE(host.root, nullptr);
    KytOAuthStatusElement* line = KytOAuthStatusElement_New(host.hwnd(), host.root, false);
    ASSERT_NE(line, nullptr);
    // Collects every state the line reports. The count matters more than the values: a repeated
    // check may end in the same state and would not show in GetState.
    std::vector<int> reports;
    KytOAuthStatusElement_RegisterCallback(
        line, KYT_OAUTH_STATUS_ON_STATUS_CHANGE, [](void* c, int s) { static_cast<std::vector<int>*>(c)->push_back(s); },
        &reports);
    EXPECT_EQ(LinkText(line), "Not Available");
    ASSERT_EQ(KytOAuthStatusElement_SetVazUrl(line, url_.c_str()), 1);
    ASSERT_TRUE(Pumped([&] { return KytOAuthStatusElement_GetState(line) == KYT_SIGNIN_SIGNED_OUT; }))
        << KytOAuthStatusElement_GetState(line);
    EXPECT_EQ(LinkText(line), "<a id=\"Login\">Log in</a>");
    EXPECT_FALSE(KytOAuthStatusElement_IsChangedByUser(line));
    // The same URL in other letters is no new check.
    const size_t before = reports.size();
    std::string upper = url_;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    KytOAuthStatusElement_SetVazUrl(line, upper.c_str());
    kyt_test::Pump();
    // Gives a check started by mistake time to finish; the second Pump would then deliver its
    // report and raise the count.
    std::this_thread::sleep_for(200ms);
    kyt_test::Pump();
    EXPECT_EQ(reports.size(), before);

    // Log in: the dialog shows the address as a link, hands it to the browser, and the stand-in approves.
    driver_ = Driver();
    // The link opens the dialog by itself, so Run is not used here. The script goes into driver_
    // directly, where the hook finds it.
    driver_.onWaiting = Approve();
    KytStatusElementView view;
    ASSERT_TRUE(KytOAuthStatusElement_GetView(line, &view));
    Activate(view.link, host.hwnd(), u"Login"); // runs the dialog until it closes
    const Seen login = driver_.seen;
    EXPECT_EQ(login.finalState, KYT_OAUTH_STATE_SUCCEEDED) << login.All();
    EXPECT_TRUE(login.Saw("Initializing...")) << login.All();
    const std::string base = "https://127.0.0.1:" + std::to_string(services_->port("identity", "https"));
    EXPECT_TRUE(login.Saw("Please <a href=\"" + base + "/device\">login</a> using your web browser..."))
        << login.All();
    EXPECT_TRUE(login.Saw("You are now logged in")) << login.All();
    EXPECT_TRUE(login.opened) << ReadText(opened_);
    // Compared byte for byte: the file holds this one key and nothing else, without spaces.
    EXPECT_EQ(ReadText(stateFile_), "{\"device_code\":\"" + LastDeviceCode() + "\"}");

    ASSERT_TRUE(Pumped([&] { return KytOAuthStatusElement_GetState(line) == KYT_SIGNIN_SIGNED_IN; }))
        << KytOAuthStatusElement_GetState(line);
    // The name is the one Approve logs in with.
    EXPECT_EQ(LinkText(line), "ada | <a id=\"Logout\">Log out</a>");
    EXPECT_TRUE(KytOAuthStatusElement_IsChangedByUser(line));

    // Log out: the identity service ends the login and the stored sign-in is gone.
    driver_ = Driver();
    // The view taken before the login is still good, since the line changes the text of its link
    // and keeps the control.
    Activate(view.link, host.hwnd(), u"Logout");
    EXPECT_EQ(driver_.seen.finalState, KYT_OAUTH_STATE_SUCCEEDED) << driver_.seen.All();
    EXPECT_TRUE(driver_.seen.Saw("Logging out...")) << driver_.seen.All();
    EXPECT_TRUE(driver_.seen.Saw("You are now logged out")) << driver_.seen.All();
    EXPECT_FALSE(Exists(stateFile_)) << ReadText(stateFile_);
    const nlohmann::json requests = services_->Control("GET", "/identity/requests").Json();
    // Counts logouts the service accepted, so the total shows both that one was sent and that it
    // was not sent twice. The defaults given to value() let entries without a route or status
    // count as zero.
    int logouts = 0;
    for (const auto& r : requests)
        logouts += r.value("route", "") == "logout" && r.value("status", 0) == 200;
    EXPECT_EQ(logouts, 1);
    ASSERT_TRUE(Pumped([&] { return KytOAuthStatusElement_GetState(line) == KYT_SIGNIN_SIGNED_OUT; }));
    EXPECT_EQ(LinkText(line), "<a id=\"Login\">Log in</a>");
    KytOAuthStatusElement_Free(line);
}

TEST_F(OAuthWindowTest, ARefusedServerLogoutIsReportedAndTheStoredSignInStillGoes)
{
    ASSERT_EQ(Run(KYT_OAUTH_ACTION_LOGIN, false, Approve()).finalState, KYT_OAUTH_STATE_SUCCEEDED);
    ASSERT_TRUE(Exists(stateFile_));
    // Set after the login, so that a complete stored sign-in exists when the logout is refused.
    Fault("logout", 500);
    // The two outcomes are checked side by side: the dialog must report the failure, and the
    // device code must be gone all the same. Removing the local file cannot depend on the server's
    // answer.
    const Seen seen = Run(KYT_OAUTH_ACTION_LOGOUT, false);
    EXPECT_EQ(seen.finalState, KYT_OAUTH_STATE_FAILED) << seen.All();
    EXPECT_TRUE(seen.Saw("An unexpected error occured.")) << seen.All();
    EXPECT_FALSE(seen.Saw("You are now logged out")) << seen.All();
    EXPECT_FALSE(Exists(stateFile_)) << "the device code stayed on disk: " << ReadText(stateFile_);
}

TEST_F(OAuthWindowTest, FailuresAndCancelShowTheirTexts)
{
    StartService();
    // prepare runs before the dialog is made and sets up the answers; onWaiting runs inside it and
    // is needed only where the dialog gets as far as the browser step.
    struct Case {
        const char* name;
        int action;
        bool useService;
        std::function<void()> prepare;
        OnWaiting onWaiting;
        int state;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"device authorization refused", KYT_OAUTH_ACTION_LOGIN, false, [&] { Fault("device", 500); }, nullptr,
         KYT_OAUTH_STATE_FAILED, "An unexpected error occured."},
        {"a verification address that is no web address", KYT_OAUTH_ACTION_LOGIN, false,
         [&] {
             // The answer is complete apart from the scheme of its address, so nothing but that
             // address can make the dialog fail.
             Fault("device", 200,
                   R"({"device_code": "dc", "user_code": "U", "verification_uri": "file:///etc/passwd",)"
                   R"( "expires_in": 600, "interval": 1})");
         },
         nullptr, KYT_OAUTH_STATE_FAILED, "An unexpected error occured."},
        {"cancel while the browser login waits", KYT_OAUTH_ACTION_LOGIN, false, nullptr,
         [](KytOAuthWindow* w) {
             KytOAuthView view;
             KytOAuthWindow_GetView(w, &view);
             kyt_test::Click(view.cancel->GetHandle());
         },
         KYT_OAUTH_STATE_CANCELLED, "Cancelled"},
        {"register without the unattended service", KYT_OAUTH_ACTION_REGISTER, false, nullptr, nullptr,
         KYT_OAUTH_STATE_FAILED, "An unexpected error occured."},
        {"register answered 401", KYT_OAUTH_ACTION_REGISTER, true,
         [&] { fake_.SetBrokerReply(M::RegisterMachine, {0, 401}); }, nullptr, KYT_OAUTH_STATE_FAILED,
         "The request could not be authenticated."},
        {"deregister answered 403", KYT_OAUTH_ACTION_UNREGISTER, true,
         [&] { fake_.SetBrokerReply(M::UnregisterMachine, {0, 403}); }, nullptr, KYT_OAUTH_STATE_FAILED,
         "You do not have permission to perform that action."},
        {"register accepted", KYT_OAUTH_ACTION_REGISTER, true,
         [&] { fake_.SetBrokerReply(M::RegisterMachine, {1, 200}); }, nullptr, KYT_OAUTH_STATE_SUCCEEDED,
         "Your computer is now registered for unattended access"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Posted without status or body, to take back what an earlier case set for this route. The
        // cancel case needs a working device answer right after two broken ones.
        ASSERT_EQ(services_->Control("POST", "/identity/fault", R"({"route": "device"})").status, 200);
        if (c.prepare)
            c.prepare();
        // Removes the address an earlier case may have left, so that "<missing>" below speaks for
        // this case alone.
        std::remove(opened_.c_str());
        const Seen seen = Run(c.action, c.useService, c.onWaiting);
        EXPECT_EQ(seen.finalState, c.state) << seen.All();
        EXPECT_TRUE(seen.Saw(c.text)) << seen.All();
        if (c.state == KYT_OAUTH_STATE_FAILED && c.action == KYT_OAUTH_ACTION_LOGIN) {
            EXPECT_EQ(ReadText(opened_), "<missing>") << "nothing goes to the browser";
        }
    }
}

TEST_F(OAuthWindowTest, RegisterAndDeregisterThroughTheMachineLine)
{
    StartService();
    // Set before the line exists, so its first check already gets a definite "not registered".
    fake_.SetBrokerReply(M::IsMachineRegistered, {0, 200});
    Host host;
    ASSERT_NE(host.root, nullptr);
    KytOAuthStatusElement* signIn = KytOAuthStatusElement_New(host.hwnd(), host.root, true);
    KytMachineStatusElement* machine = KytMachineStatusElement_New(host.hwnd(), host.root, true);
    ASSERT_NE(signIn, nullptr);
    ASSERT_NE(machine, nullptr);
    // The machine line's text depends on the sign-in too. The service gives the same answer before
    // and after the login below, yet the text changes from asking for a login to offering
    // "Register".
    KytMachineStatusElement_FollowSignIn(machine, signIn);
    KytOAuthStatusElement_SetVazUrl(signIn, url_.c_str());
    KytMachineStatusElement_SetVazUrl(machine, url_.c_str());
    // Signed out: the machine line asks for a login first and offers no link.
    ASSERT_TRUE(Pumped([&] {
        return KytOAuthStatusElement_GetState(signIn) == KYT_SIGNIN_SIGNED_OUT &&
               KytMachineStatusElement_GetState(machine) == KYT_MACHINE_NOT_REGISTERED;
    }));
    EXPECT_EQ(LinkText(machine), "This computer is not registered for unattended access. You must be logged in to "
                                 "register this computer.");

    KytStatusElementView signInView, machineView;
    KytOAuthStatusElement_GetView(signIn, &signInView);
    KytMachineStatusElement_GetView(machine, &machineView);
    driver_ = Driver();
    driver_.onWaiting = Approve();
    Activate(signInView.link, host.hwnd(), u"Login");
    ASSERT_EQ(driver_.seen.finalState, KYT_OAUTH_STATE_SUCCEEDED) << driver_.seen.All();
    ASSERT_TRUE(Pumped([&] { return KytOAuthStatusElement_GetState(signIn) == KYT_SIGNIN_SIGNED_IN; }));
    EXPECT_EQ(LinkText(machine), "<a id=\"Register\">Register</a> this computer for unattended access");

    // Register: the service registers the machine, and from then on says so.
    fake_.SetBrokerReply(M::RegisterMachine, {1, 200});
    driver_ = Driver();
    // The service's answer changes once the dialog has succeeded and before it closes, so the
    // check the line makes afterwards is the first to see the machine registered.
    driver_.onSucceeded = [&] { fake_.SetBrokerReply(M::IsMachineRegistered, {1, 200}); };
    Activate(machineView.link, host.hwnd(), u"Register");
    EXPECT_EQ(driver_.seen.finalState, KYT_OAUTH_STATE_SUCCEEDED) << driver_.seen.All();
    EXPECT_TRUE(driver_.seen.Saw("Registering your computer for unattended access...")) << driver_.seen.All();
    EXPECT_EQ(fake_.Count(M::RegisterMachine), 1);
    ASSERT_TRUE(Pumped([&] { return KytMachineStatusElement_GetState(machine) == KYT_MACHINE_REGISTERED; }));
    EXPECT_EQ(LinkText(machine), "Registered for unattended access | <a id=\"Unregister\">Deregister</a>");

    // A refused deregistration: the machine is still registered, and the line says so.
    fake_.SetBrokerReply(M::UnregisterMachine, {0, 403});
    driver_ = Driver();
    Activate(machineView.link, host.hwnd(), u"Unregister");
    EXPECT_EQ(driver_.seen.finalState, KYT_OAUTH_STATE_FAILED) << driver_.seen.All();
    // The line was registered before the click, so the wait is for the end of the new check and
    // not for one particular state. Whatever it ends in is then compared below.
    ASSERT_TRUE(Pumped([&] { return KytMachineStatusElement_GetState(machine) != KYT_MACHINE_BUSY; }));
    EXPECT_EQ(KytMachineStatusElement_GetState(machine), KYT_MACHINE_REGISTERED);

    // Deregister.
    fake_.SetBrokerReply(M::UnregisterMachine, {1, 200});
    driver_ = Driver();
    driver_.onSucceeded = [&] { fake_.SetBrokerReply(M::IsMachineRegistered, {0, 200}); };
    Activate(machineView.link, host.hwnd(), u"Unregister");
    EXPECT_EQ(driver_.seen.finalState, KYT_OAUTH_STATE_SUCCEEDED) << driver_.seen.All();
    EXPECT_TRUE(driver_.seen.Saw("Your computer is no longer registered for unattended access.")) << driver_.seen.All();
    ASSERT_TRUE(Pumped([&] { return KytMachineStatusElement_GetState(machine) == KYT_MACHINE_NOT_REGISTERED; }));
    // The refused request and the accepted one both count.
    EXPECT_EQ(fake_.Count(M::UnregisterMachine), 2);

    // The service cannot tell: the error line with its retry link.
    fake_.SetFault(M::IsMachineRegistered, kyt_test::FakeService::Fault::ErrorReply);
    // The line shows no "Refresh" link at this moment. Activate passes the id to the handler
    // regardless of the text, which is enough to start a new check.
    Activate(machineView.link, host.hwnd(), u"Refresh");
    ASSERT_TRUE(Pumped([&] { return KytMachineStatusElement_GetState(machine) == KYT_MACHINE_ERROR; }));
    EXPECT_EQ(LinkText(machine), "Failed to retrieve unattended access status | <a id=\"Refresh\">Retry</a>");
    // The follower is freed first, while the sign-in line it follows still exists.
    KytMachineStatusElement_Free(machine);
    KytOAuthStatusElement_Free(signIn);
}

TEST_F(OAuthWindowTest, ABrokerWithoutConfigurationIsNotAvailableAndAskedAgain)
{
    Host host;
    ASSERT_NE(host.root, nullptr);
    KytOAuthStatusElement* line = KytOAuthStatusElement_New(host.hwnd(), host.root, false);
    ASSERT_NE(line, nullptr);
    ASSERT_EQ(services_->Control("POST", "/broker/faults", R"({"status": 503})").status, 200);
    KytOAuthStatusElement_SetVazUrl(line, url_.c_str());
    ASSERT_TRUE(Pumped([&] { return KytOAuthStatusElement_GetState(line) == KYT_SIGNIN_NO_CONFIGURATION; }));
    EXPECT_EQ(LinkText(line), "Not Available");
    // The broker answers again: within the next round (5 s) the line finds it.
    ASSERT_EQ(services_->Control("DELETE", "/broker/faults").status, 200);
    // The URL is not set again, so recovery has to come from the line's own repeated check. Twenty
    // seconds leave room for several rounds.
    EXPECT_TRUE(Pumped([&] { return KytOAuthStatusElement_GetState(line) == KYT_SIGNIN_SIGNED_OUT; }, 20s));
    KytOAuthStatusElement_Free(line);
}

// ---- the options window's Connectivity page ----

// The options window on its Connectivity page with `steps` run inside its loop (they end the dialog).
int RunOptions(KytOptionsWindow* window, std::function<void(KytOptionsWindow*)> steps)
{
    // Lives on this stack frame. That is enough because KytOptionsWindow_Run does not return
    // before the dialog has ended, and the hook is taken out right after it. Steps that press
    // neither OK nor Cancel would keep it from returning.
    struct Context {
        std::function<void(KytOptionsWindow*)> steps;
    } context{std::move(steps)};
    KytOptionsWindow_SetTestHook(
        [](void* user, KytOptionsWindow* w) {
            auto* c = static_cast<Context*>(user);
            // Put off until the window's loop is running, since the steps pump messages, click
            // buttons and may open further dialogs. The page is selected first so that its
            // controls are on show when the steps look at them.
            kyt_test::Soon([c, w] {
                KytOptionsWindow_SelectPage(w, "Connectivity");
                c->steps(w);
            });
        },
        &context);
    // The tests expect 1 when the steps pressed OK and 2 when they pressed Cancel.
    const int result = KytOptionsWindow_Run(window);
    KytOptionsWindow_SetTestHook(nullptr, nullptr);
    return result;
}

void PressOk(KytOptionsWindow* w)
{
    kyt_test::Click(KytOptionsWindow_FindButton(w, "OK")->GetHandle());
}

void PressCancel(KytOptionsWindow* w)
{
    kyt_test::Click(KytOptionsWindow_FindButton(w, "Cancel")->GetHandle());
}

// Adds settings that hold the broker's URL. The base SetUp has to come first because it works out
// url_, and the settings are freed before the base TearDown releases the application object.
class ConnectivityPage : public OAuthWindowTest {
protected:
    void SetUp() override
    {
        OAuthWindowTest::SetUp();
        settings_ = KytSettings_New(0, nullptr);
        ASSERT_NE(settings_, nullptr);
        KytSettings_SetVazUrl(settings_, url_.c_str());
    }
    void TearDown() override
    {
        KytSettings_Free(settings_);
        OAuthWindowTest::TearDown();
    }
    // The machine's settings the window of a running service edits beside the user's.
    void ChainMachineFile()
    {
        const std::string system = dir_.Path("system.cfg");
        // An empty JSON object is enough for a file that can be chained. The stream is a
        // temporary, so the content is on disk before the next line reads it.
        std::ofstream(system) << "{}";
        ASSERT_GE(KytSettings_ChainFile(settings_, system.c_str()), 1);
    }
    KytSettings* settings_ = nullptr;
};

// The page shows the sign-in line of the broker of the settings (signed out at the stand-in: "Log in") under the
// user header; the machine's registration line only while the service runs, and locked until Unlock.
TEST_F(ConnectivityPage, ShowsTheSignInLineAndWithTheServiceTheMachineLine)
{
    // The order matters: the service and the chained file stay in place until TearDown, so the
    // round without them has to come first.
    for (const bool service : {false, true}) {
        SCOPED_TRACE(service ? "service running" : "no service");
        if (service) {
            StartService();
            fake_.SetBrokerReply(M::IsMachineRegistered, {0, 200});
            ChainMachineFile();
        }
        KytOptionsWindow* window = KytOptionsWindow_NewEx(settings_, 2, nullptr, service);
        ASSERT_NE(window, nullptr);
        std::string signIn, machine;
        // Each flag starts at the value that fails its expectation, so steps that did not run
        // cannot pass unnoticed.
        bool onPage = false, shown = false, machineEnabled = true;
        EXPECT_EQ(RunOptions(window,
                             [&](KytOptionsWindow* w) {
                                 const bool done = Pumped([&] {
                                     return KytOAuthStatusElement_GetState(w->signInStatus) == KYT_SIGNIN_SIGNED_OUT &&
                                            (!service || KytMachineStatusElement_GetState(w->machineStatus) ==
                                                             KYT_MACHINE_NOT_REGISTERED);
                                 });
                                 // A failed wait is recorded and the steps go on, so the Cancel
                                 // press at the end still closes the dialog.
                                 EXPECT_TRUE(done) << KytOAuthStatusElement_GetState(w->signInStatus);
                                 KytStatusElementView view;
                                 if (KytOAuthStatusElement_GetView(w->signInStatus, &view)) {
                                     onPage = view.root->GetParent() == w->connectivity->layout;
                                     shown = view.link->IsVisible() && view.root->IsVisible();
                                 }
                                 signIn = LinkText(w->signInStatus);
                                 if (w->machineStatus) {
                                     machine = LinkText(w->machineStatus);
                                     KytMachineStatusElement_GetView(w->machineStatus, &view);
                                     machineEnabled = view.link->IsEnabled();
                                 }
                                 PressCancel(w);
                             }),
                  2);
        // Read after the dialog has ended but before the window is freed; the structure stays
        // valid until then.
        EXPECT_EQ(window->machineStatus != nullptr, service);
        KytOptionsWindow_Free(window);
        EXPECT_TRUE(onPage);
        EXPECT_TRUE(shown);
        EXPECT_EQ(signIn, "<a id=\"Login\">Log in</a>");
        if (service) {
            EXPECT_EQ(machine, "This computer is not registered for unattended access. You must be logged in to "
                               "register this computer.");
            EXPECT_FALSE(machineEnabled) << "locked until Unlock";
        }
    }
}

// A URL being typed reaches the status lines once the box stood still for the delay (not before), and at once
// when the box loses the focus; in both cases its first 64 characters without any whitespace.
TEST_F(ConnectivityPage, ATypedUrlReachesTheLinesAfterThePauseAndOnFocusOut)
{
    // An empty URL gives a start state that differs from both states expected later, so each
    // change can be told apart.
    KytSettings_SetVazUrl(settings_, "");
    KytOptionsWindow* window = KytOptionsWindow_NewEx(settings_, 2, nullptr, false);
    ASSERT_NE(window, nullptr);
    // Past the 64th character comes what would spoil the URL: it is not taken.
    std::string padded = " " + url_.substr(0, 6) + " " + url_.substr(6) + "  ";
    padded += std::string(64 - padded.size(), ' ') + "99/bad";
    int atStart = -1, beforePause = -1, afterPause = -1, afterFocus = -1;
    EXPECT_EQ(
        RunOptions(window,
                   [&](KytOptionsWindow* w) {
                       kyt_test::Pump();
                       atStart = KytOAuthStatusElement_GetState(w->signInStatus);
                       auto* box = dynamic_cast<KytUiTextBox*>(KytOptionsWindow_FindControl(w, "VazUrl"));
                       ASSERT_NE(box, nullptr);
                       box->SetText(padded.c_str());
                       // Read without pumping in between, so the delay's timer has had no chance
                       // to be handled.
                       beforePause = KytOAuthStatusElement_GetState(w->signInStatus);
                       Pumped([&] { return KytOAuthStatusElement_GetState(w->signInStatus) == KYT_SIGNIN_SIGNED_OUT; });
                       afterPause = KytOAuthStatusElement_GetState(w->signInStatus);

                       // Another broker (nothing listens on its port), then the focus goes elsewhere; the
                       // delay is taken away, so only the focus-out can hand it on.
                       SetFocus(box->GetHandle());
                       box->SetText("wss://127.0.0.1 :1");
                       KillTimer(KytOptionsWindow_GetHandle(w), KYT_OPTIONS_URL_TIMER);
                       SetFocus(KytOptionsWindow_FindButton(w, "Cancel")->GetHandle());
                       // The line was signed out before, so reaching "no configuration" shows that
                       // the second URL was really checked.
                       Pumped([&] {
                           return KytOAuthStatusElement_GetState(w->signInStatus) == KYT_SIGNIN_NO_CONFIGURATION;
                       });
                       afterFocus = KytOAuthStatusElement_GetState(w->signInStatus);
                       PressCancel(w);
                   }),
        2);
    KytOptionsWindow_Free(window);
    EXPECT_EQ(atStart, KYT_SIGNIN_NOT_AVAILABLE) << "an empty URL is not checked";
    EXPECT_EQ(beforePause, KYT_SIGNIN_NOT_AVAILABLE) << "nothing is checked while the user types";
    EXPECT_EQ(afterPause, KYT_SIGNIN_SIGNED_OUT) << "the stand-in's URL, whitespace removed, cut at 64";
    EXPECT_EQ(afterFocus, KYT_SIGNIN_NO_CONFIGURATION) << "the second URL was checked on focus-out";
}

// OK refreshes the process's broker client when the URL changed or a login went through the page, and not when
// nothing did.
TEST_F(ConnectivityPage, OkRefreshesTheBrokerClientWhenTheUrlOrTheSignInChanged)
{
    // The client shared by the process, the same one the options window works on, which is why its
    // event can be watched from here. The reference is given back at the end of the test.
    KytVaz* vaz = KytVaz_Get(nullptr);
    ASSERT_NE(vaz, nullptr);
    struct Case {
        const char* name;
        bool typeUrl;
        bool login;
        bool refreshed;
    };
    const Case cases[] = {
        {"nothing changed", false, false, false},
        {"another URL", true, false, true},
        {"a login on the page", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The client holds what the settings hold, with no refresh asked.
        KytVaz_EditEnter(vaz);
        KytVaz_SetUrl(vaz, url_.c_str());
        KytVaz_SetEnabled(vaz, KytSettings_GetVazEnabled(settings_));
        KytVaz_EditLeave(vaz);
        // Reset after the edit is closed, so that a refresh asked for by this preparation is not
        // taken for one caused by OK.
        kyt_event_reset(vaz->refreshEvent);
        KytOptionsWindow* window = KytOptionsWindow_NewEx(settings_, 2, nullptr, false);
        ASSERT_NE(window, nullptr);
        bool changedByUser = false;
        EXPECT_EQ(RunOptions(window,
                             [&](KytOptionsWindow* w) {
                                 // The login below needs the line to have finished its first check
                                 // and to offer the link.
                                 Pumped([&] {
                                     return KytOAuthStatusElement_GetState(w->signInStatus) == KYT_SIGNIN_SIGNED_OUT;
                                 });
                                 if (c.typeUrl)
                                     dynamic_cast<KytUiTextBox*>(KytOptionsWindow_FindControl(w, "VazUrl"))
                                         ->SetText("wss://127.0.0.1:1");
                                 if (c.login) {
                                     // The OAuth dialog opens on top of the running options
                                     // window, and Activate returns when it has closed. The wait
                                     // after it lets the line find the new sign-in before OK is
                                     // pressed.
                                     driver_ = Driver();
                                     driver_.onWaiting = Approve();
                                     KytStatusElementView view;
                                     KytOAuthStatusElement_GetView(w->signInStatus, &view);
                                     Activate(view.link, KytOptionsWindow_GetHandle(w), u"Login");
                                     Pumped([&] {
                                         return KytOAuthStatusElement_GetState(w->signInStatus) == KYT_SIGNIN_SIGNED_IN;
                                     });
                                 }
                                 // Taken before OK ends the dialog, and compared outside the loop:
                                 // a login on the page sets it, a typed URL does not.
                                 changedByUser = KytOAuthStatusElement_IsChangedByUser(w->signInStatus);
                                 PressOk(w);
                             }),
                  1);
        KytOptionsWindow_Free(window);
        EXPECT_EQ(changedByUser, c.login);
        EXPECT_EQ(kyt_event_is_set(vaz->refreshEvent), c.refreshed);
        // A configuration file left behind by OK would carry over into the next case.
        std::remove(KytApp_GetConfigFile(app_));
    }
    KytVaz_Release(vaz);
}

TEST(OAuthWindowText, TheLoginStepLinksOnlyToAWebAddress)
{
    kyt_test::EnglishTexts texts;
    // An empty markup means the address was turned down. Apart from the scheme, the characters
    // count: a quote would end the href attribute and let the rest of the address add a link of
    // its own, and an address with a space is refused too.
    const struct {
        const char* uri;
        std::string markup;
    } cases[] = {
        {"https://id.example/device", "Please <a href=\"https://id.example/device\">login</a> using your web browser..."},
        {"http://127.0.0.1:8080/device", "Please <a href=\"http://127.0.0.1:8080/device\">login</a> using your web "
                                         "browser..."},
        {"file:///etc/passwd", ""},
        {"javascript:alert(1)", ""},
        {"https://id.example/\"><a href=\"file:///x", ""},
        {"https://id.example/a b", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KytOAuthWindow_LoginMarkup(c.uri), c.markup) << c.uri;
    // A missing address is treated like an empty one.
    EXPECT_EQ(KytOAuthWindow_LoginMarkup(nullptr), "");
}

} // namespace
