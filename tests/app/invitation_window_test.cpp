// The invitation window against the invitation-link stand-in: share mode makes a link that the service keeps with
// this machine's target and the invitation's password, copies it and keeps the window; a failed request leaves the
// window usable; open mode takes only links of the service from the clipboard and hands "--invitation <link>" to
// the running instance.
#include "app/invitation_window.h"

#include "client/invitation.h"
#include "core/urlprotocol.h"
#include "dialog_driver.h"
#include "platform/linux/singleton.h"
#include "platform/ui/dialog.h"
#include "platform/ui/test_hooks.h"
#include "rtc/webpki.h"
#include "support/fake_services.h"
#include "support/temp_dir.h"
#include "ui/textbox.h"
#include "ui/utilities.h"

#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace kyt::win;
using kyt_test::FakeServices;
using kyt_test::Soon;
using Json = nlohmann::json;

namespace {

constexpr const char* kTarget = "192.0.2.7:4489";
constexpr const char* kBroker = "wss://broker.test:443";

// A click on the box's embedded button, delivered through its top-level window.
void ClickEmbedded(KytUiTextBox* box)
{
    QWidget* frame = test::WidgetOf(box->GetHandle());
    ASSERT_NE(frame, nullptr);
    const RECT r = box->GetButtonRect();
    const QPoint at = frame->mapTo(frame->window(), QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2));
    QWindow* top = frame->window()->windowHandle();
    QTest::mouseMove(top, at);
    QTest::mousePress(top, Qt::LeftButton, {}, at);
    QTest::mouseRelease(top, Qt::LeftButton, {}, at);
    QCoreApplication::processEvents();
}

struct Reported {
    int count = 0;
    std::string lastLink;
    std::string lastPassword;
};

int OnNew(void* user, KytInvitation* invitation)
{
    auto* r = static_cast<Reported*>(user);
    ++r->count;
    r->lastLink = KytInvitation_GetDrexLink(invitation);
    const char* password = KytInvitation_GetPassword(invitation);
    r->lastPassword = password ? password : "";
    return 1;
}

int VazInfo(void*, char* id, size_t idSize, char* url, size_t urlSize)
{
    if (!id || !url)
        return -1;
    std::snprintf(id, idSize, "%s", kTarget);
    std::snprintf(url, urlSize, "%s", kBroker);
    return 1;
}

class InvitationWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"})
            unsetenv(name);
        ASSERT_TRUE(fakes_.ok()) << fakes_.Log();
        pki_ = KytWebPki_Get();
        ASSERT_NE(pki_, nullptr);
        const std::string& ca = fakes_.caPem();
        ASSERT_EQ(mbedtls_x509_crt_parse(KytWebPki_GetCaChainHandle(pki_),
                                         reinterpret_cast<const unsigned char*>(ca.c_str()), ca.size() + 1),
                  0);
        base_ = "https://127.0.0.1:" + std::to_string(fakes_.port("link", "https"));
        KytUrlProtocol_SetLinkServiceUrl(base_.c_str());
    }
    void TearDown() override
    {
        KytUrlProtocol_ApplySettings(nullptr);
        if (pki_)
            KytWebPki_Release();
        test::Flush();
    }

    Json Control(const std::string& method, const std::string& path, const Json& body = Json::object()) const
    {
        FakeServices::Reply reply = fakes_.Control(method, path, body.dump());
        EXPECT_EQ(reply.status, 200) << method << " " << path << ": " << reply.body;
        return Json::parse(reply.body, nullptr, false);
    }
    // The document the service keeps behind a short link ("https://host:port/<id>").
    Json Record(const std::string& link) const
    {
        const Json state = Control("GET", "/link/state");
        const std::string shortId = link.substr(link.rfind('/') + 1);
        if (!state.contains("links") || !state["links"].contains(shortId))
            return Json();
        const Json records = Control("GET", "/link/records");
        return records.value(state["links"][shortId].get<std::string>(), Json());
    }
    // A share-mode window with this test's target and broker, reporting into `reported`.
    KytInvitationWindow* NewShareWindow(Reported& reported) const
    {
        KytInvitationWindow* w = KytInvitationWindow_New(nullptr, KYT_INVITATION_WINDOW_SHARE);
        if (w) {
            EXPECT_TRUE(KytInvitationWindow_RegisterCallback(w, "OnNewInvitation",
                                                             static_cast<KytInvitationWindowNewFn>(&OnNew), &reported));
            EXPECT_TRUE(KytInvitationWindow_RegisterCallback(w, "GetVazInfo",
                                                             static_cast<KytInvitationWindowVazFn>(&VazInfo), nullptr));
        }
        return w;
    }

    FakeServices fakes_{"link"};
    KytWebPki* pki_ = nullptr;
    std::string base_;
};

bool WaitFor(const std::function<bool()>& done)
{
    return QTest::qWaitFor(done, 30000);
}

} // namespace

TEST_F(InvitationWindow, ShareModeMakesCopiesKeepsAndRetriesTheLink)
{
    // The first request is answered late, so that a close while the link is made can be tried.
    Control("POST", "/link/fault", {{"route", "create"}, {"delay", 1.0}, {"count", 1}});
    Reported reported;
    KytInvitationWindow* w = NewShareWindow(reported);
    ASSERT_NE(w, nullptr);
    // A callback of the wrong name or type is refused.
    EXPECT_FALSE(
        KytInvitationWindow_RegisterCallback(w, "OnConnect", static_cast<KytInvitationWindowNewFn>(&OnNew), nullptr));
    EXPECT_FALSE(
        KytInvitationWindow_RegisterCallback(w, "GetVazInfo", static_cast<KytInvitationWindowNewFn>(&OnNew), nullptr));
    const HWND hwnd = KytInvitationWindow_GetHandle(w);
    KytUiTextBox* box = KytInvitationWindow_GetLinkBox(w);
    const HWND action = GetDlgItem(hwnd, IDOK);
    ASSERT_NE(action, nullptr);
    ASSERT_TRUE(WaitFor([w] { return KytInvitationWindow_IsBusy(w); }));
    EXPECT_FALSE(IsWindowEnabled(action));
    EXPECT_FALSE(box->IsButtonVisible());
    // Closing while the link is made is refused: the window stays, still busy.
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_TRUE(KytInvitationWindow_IsBusy(w));
    ASSERT_TRUE(WaitFor([w] { return !KytInvitationWindow_IsBusy(w); }));

    // The link shows; the service keeps this machine's target, the broker and the invitation's password.
    ASSERT_EQ(reported.count, 1);
    const std::string first = kyt_test::TextOf(box);
    EXPECT_EQ(first, reported.lastLink);
    EXPECT_EQ(first.rfind(base_ + "/", 0), 0u) << first;
    EXPECT_TRUE(IsWindowEnabled(action));
    EXPECT_TRUE(box->IsButtonVisible());
    const Json record = Record(first);
    ASSERT_TRUE(record.is_object()) << first;
    EXPECT_EQ(record.value("targetId", ""), kTarget);
    EXPECT_EQ(record.value("vazUrl", ""), kBroker);
    EXPECT_EQ(record.value("password", ""), reported.lastPassword);
    EXPECT_EQ(reported.lastPassword.size(), KYT_INVITATION_PASSWORD_LENGTH);
    // The password is not on the window: the box shows the link only.
    EXPECT_EQ(first.find(reported.lastPassword), std::string::npos);

    // Copy Link: on the clipboard, the window hidden and kept.
    SetClipboardTextX("");
    Soon([action] { kyt_test::Click(action); });
    EXPECT_EQ(KytInvitationWindow_RunDialog(w), 1);
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_FALSE(IsWindowVisible(hwnd));
    char* clip = GetClipboardTextX();
    EXPECT_EQ(std::string(clip ? clip : ""), first);
    std::free(clip);

    // Run again: the last link shows; the retry button makes a new one; a close hides the window again.
    std::string shown, retried;
    Soon([&] {
        shown = kyt_test::TextOf(box);
        ClickEmbedded(box);
        ASSERT_TRUE(WaitFor([&] { return reported.count == 2 && !KytInvitationWindow_IsBusy(w); }));
        retried = kyt_test::TextOf(box);
        SendMessageW(hwnd, WM_CLOSE, 0, 0);
    });
    EXPECT_EQ(KytInvitationWindow_RunDialog(w), 2);
    EXPECT_EQ(shown, first);
    EXPECT_NE(retried, first);
    EXPECT_EQ(retried, reported.lastLink);
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_FALSE(IsWindowVisible(hwnd));

    // The posted close ends the window that runs no dialog: it is gone afterwards.
    EXPECT_EQ(KytInvitationWindow_PostClose(w), 1);
    ASSERT_TRUE(WaitFor([hwnd] { return !IsWindow(hwnd); }));
    EXPECT_EQ(KytInvitationWindow_PostClose(nullptr), -1);
    EXPECT_EQ(KytInvitationWindow_RunDialog(nullptr), -1);
}

// A refused request, an error page and an answer that is no link leave the box as it was, re-enable the retry
// button and report nothing; the next retry, once the service answers again, makes the link.
TEST_F(InvitationWindow, AFailedRequestLeavesTheWindowUsable)
{
    const Json faults[] = {
        {{"route", "create"}, {"status", 500}, {"body", "{\"error\": \"down\"}"}, {"count", 1}},
        {{"route", "create"}, {"status", 200}, {"body", "{\"error\": \"quota\"}"}, {"count", 1}},
    };
    for (const Json& fault : faults) {
        Control("POST", "/link/fault", fault);
        Reported reported;
        KytInvitationWindow* w = NewShareWindow(reported);
        ASSERT_NE(w, nullptr);
        const HWND hwnd = KytInvitationWindow_GetHandle(w);
        KytUiTextBox* box = KytInvitationWindow_GetLinkBox(w);
        std::string afterFailure, afterRetry;
        bool actionEnabled = true, retryShown = false;
        Soon([&] {
            ASSERT_TRUE(WaitFor(
                [&] { return Control("GET", "/link/requests").size() >= 1 && !KytInvitationWindow_IsBusy(w); }));
            afterFailure = kyt_test::TextOf(box);
            actionEnabled = IsWindowEnabled(GetDlgItem(hwnd, IDOK));
            retryShown = box->IsButtonVisible();
            ClickEmbedded(box);
            ASSERT_TRUE(WaitFor([&] { return reported.count == 1 && !KytInvitationWindow_IsBusy(w); }));
            afterRetry = kyt_test::TextOf(box);
            SendMessageW(hwnd, WM_CLOSE, 0, 0);
        });
        EXPECT_EQ(KytInvitationWindow_RunDialog(w), 2) << fault.dump();
        EXPECT_EQ(afterFailure, "") << fault.dump();
        EXPECT_FALSE(actionEnabled) << fault.dump();
        EXPECT_TRUE(retryShown) << fault.dump();
        EXPECT_EQ(afterRetry, reported.lastLink) << fault.dump();
        EXPECT_FALSE(afterRetry.empty()) << fault.dump();
        KytInvitationWindow_Destroy(w);
        test::Flush();
        EXPECT_FALSE(IsWindow(hwnd));
        Control("POST", "/link/reset");
    }
}

// Open mode: the clipboard's text is taken only when it is a link of the service; Open Link hands the link to the
// running instance as "--invitation <link>", and the window is gone afterwards.
TEST_F(InvitationWindow, OpenModeTakesServiceLinksAndHandsThemToTheInstance)
{
    const struct {
        std::string clipboard;
        bool taken;
    } cases[] = {
        {base_ + "/abc123", true},         {base_, true},
        {base_ + ".evil.test/abc", false}, {"https://elsewhere.test/abc", false},
        {"just some text", false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(SetClipboardTextX(c.clipboard.c_str()));
        KytInvitationWindow* w = KytInvitationWindow_New(nullptr, KYT_INVITATION_WINDOW_OPEN);
        ASSERT_NE(w, nullptr);
        KytUiTextBox* box = KytInvitationWindow_GetLinkBox(w);
        EXPECT_EQ(kyt_test::TextOf(box), c.taken ? c.clipboard : "") << c.clipboard;
        EXPECT_FALSE(box->IsButtonVisible());
        EXPECT_EQ(IsWindowEnabled(GetDlgItem(KytInvitationWindow_GetHandle(w), IDOK)) != 0, c.taken);
        const HWND hwnd = KytInvitationWindow_GetHandle(w);
        Soon([hwnd] { SendMessageW(hwnd, WM_CLOSE, 0, 0); });
        EXPECT_EQ(KytInvitationWindow_RunDialog(w), 2);
        test::Flush();
        EXPECT_FALSE(IsWindow(hwnd));
    }

    // This process is the instance (of a scope of its own): what Open Link hands over reaches "OnConnect".
    kyt_test::TempDir scope("kyt_invitation_scope");
    KytSingleton_SetScope(scope.path().c_str());
    KytSingleton* guard = KytSingleton_Get();
    ASSERT_NE(guard, nullptr);
    struct Seen {
        std::mutex lock;
        std::vector<std::string> args;
    } seen;
    ASSERT_TRUE(KytSingleton_RegisterCallback(
        guard, KYT_SINGLETON_ON_CONNECT, static_cast<KytSingletonConnectFn>([](void* context, int argc, char** argv) {
            auto* s = static_cast<Seen*>(context);
            std::lock_guard<std::mutex> hold(s->lock);
            s->args.assign(argv, argv + argc);
        }),
        &seen));
    ASSERT_TRUE(KytSingleton_AcquireInstance(guard));
    SetClipboardTextX("");
    KytInvitationWindow* w = KytInvitationWindow_New(nullptr, KYT_INVITATION_WINDOW_OPEN);
    ASSERT_NE(w, nullptr);
    const HWND hwnd = KytInvitationWindow_GetHandle(w);
    const std::string link = base_ + "/xyz789";
    Soon([&] {
        QLineEdit* line = kyt_test::LineIn(test::WidgetOf(hwnd));
        ASSERT_NE(line, nullptr);
        QTest::keyClicks(line, QString::fromStdString(link));
        QTest::keyClick(line, Qt::Key_Return); // the default button
    });
    EXPECT_EQ(KytInvitationWindow_RunDialog(w), 1);
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> hold(seen.lock);
        return !seen.args.empty();
    }));
    {
        std::lock_guard<std::mutex> hold(seen.lock);
        EXPECT_EQ(seen.args, (std::vector<std::string>{"DrexKyt.exe", "--invitation", link}));
    }
    test::Flush();
    EXPECT_FALSE(IsWindow(hwnd));
    KytSingleton_RegisterCallback(guard, KYT_SINGLETON_ON_CONNECT, nullptr, nullptr);
    KytSingleton_Release();
    KytSingleton_SetScope(nullptr);
}
