// The certificate exception prompt, run from a worker thread as the connect
// thread runs it: what each answer returns and stores, and a cancelled scope
// that answers -1 without showing anything.
#include "app/cert_prompt.h"

#include "app/connection.h"
#include "utils/app.h"
#include "dialog_driver.h"
#include "pki_fixture.h"
#include "platform/ui/dialog.h"
#include "rtc/cert.h"
#include "rtc/certstore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <thread>

using namespace kyt::win;

namespace {

// Each test starts with a new certificate for sharer.example and no known hosts file, so the
// certificate counts as trusted only if the prompt stored it during that test. AskFromWorker takes
// the question from a worker thread to the UI thread and back, a hook presses the buttons, and
// Trusted reads the result from the file.
class CertPrompt : public ::testing::Test {
protected:
    void SetUp() override
    {
        cert = kyt_test::MakeIdentity("sharer.example");
        ASSERT_NE(cert, nullptr);
        KytApp* app = KytApp_Get();
        knownHosts = KytApp_GetKnownHostsFile(app);
        KytApp_Release();
        std::remove(knownHosts.c_str());
    }
    void TearDown() override
    {
        // The hooks point at locals of the test that has just ended, so they are removed before
        // Flush.
        KytCertificateExceptionWindow_SetTestHook(nullptr, nullptr);
        KytCert_Free(cert);
        std::remove(knownHosts.c_str());
        test::Flush();
    }

    bool Trusted()
    {
        // The store is opened anew from the file, so only what was really written counts. A result
        // of 0 means that the certificate matches this host and port.
        KytCertStore* store = KytCertStore_New(knownHosts.c_str());
        const bool trusted = KytCertStore_VerifyCert(store, cert, "sharer.example:5000") == 0;
        KytCertStore_Free(store);
        return trusted;
    }

    // Runs the prompt from a worker thread inside the scope while the UI thread pumps; the prompt's answer.
    int AskFromWorker(UiScope* scope)
    {
        // No answer of the prompt is -100, so a value that was never set stands out.
        std::atomic<int> answer{-100};
        std::atomic<bool> done{false};
        std::thread worker([&] {
            // Holds the worker until the prompt has been answered on the UI thread; a cancelled
            // scope gives -1 without running the lambda.
            answer = RunOnUiThread(scope, nullptr, [this] {
                return KytCertificateExceptionWindow_Run(nullptr, cert, "sharer.example:5000");
            });
            done = true;
            // PostQuitMessage ends the loop of the thread that calls it, so it has to be sent over
            // to the UI thread.
            PostToUiThread([] { PostQuitMessage(0); });
        });
        // The loop must run before the join: the worker waits for this thread to show the prompt,
        // and joining first would block both.
        RunMessageLoop();
        worker.join();
        EXPECT_TRUE(done.load());
        return answer;
    }

    KytCert* cert = nullptr;
    std::string knownHosts;
};

// The answers are 1 for Accept, 2 for Decline and -1 for the close box. Three cases tick the box,
// but only the one that also accepts may store anything.
TEST_F(CertPrompt, EachAnswerFromAWorkerThreadAndWhatItStores)
{
    struct Case {
        const char* name;
        bool tick;
        std::function<void(const KytCertPromptView&)> answer;
        int expect;
        bool stored;
    } cases[] = {
        {"Accept", false, [](const KytCertPromptView& v) { kyt_test::Click(v.accept); }, 1, false},
        {"Decline with the box ticked", true, [](const KytCertPromptView& v) { kyt_test::Click(v.decline); }, 2, false},
        {"close box", true, [](const KytCertPromptView& v) { PostMessageW(v.window, WM_CLOSE, 0, 0); }, -1, false},
        {"Accept, always trust", true, [](const KytCertPromptView& v) { kyt_test::Click(v.accept); }, 1, true},
    };
    for (Case& c : cases) {
        // A certificate stored by one case would make the next one look trusted.
        std::remove(knownHosts.c_str());
        KytCertificateExceptionWindow_SetTestHook(
            [](void* user, const KytCertPromptView* view) {
                auto* current = static_cast<Case*>(user);
                // Copied, since the clicks come after the hook has returned.
                const KytCertPromptView v = *view;
                kyt_test::Soon([current, v] {
                    if (current->tick)
                        kyt_test::Click(v.alwaysTrust);
                    current->answer(v);
                });
            },
            &c);
        UiScope* scope = UiScope_New();
        const int answer = AskFromWorker(scope);
        UiScope_Free(scope);
        EXPECT_EQ(answer, c.expect) << c.name;
        EXPECT_EQ(Trusted(), c.stored) << c.name;
        // Only Accept trusts the certificate for this connection.
        EXPECT_EQ(KytConnectionWindow_CertificateVerdict(answer), c.expect == 1 ? 1 : 0) << c.name;
    }
}

TEST_F(CertPrompt, ACancelledScopeAnswersMinusOneAndShowsNothing)
{
    int shown = 0;
    KytCertificateExceptionWindow_SetTestHook([](void* user, const KytCertPromptView*) { ++*static_cast<int*>(user); },
                                              &shown);
    // Counted before the question, so that a window left behind would show even if the hook missed
    // it.
    const int before = test::WindowCount();
    UiScope* scope = UiScope_New();
    UiScope_Cancel(scope);
    // The worker still posts its quit message, so the loop ends although no prompt appeared.
    EXPECT_EQ(AskFromWorker(scope), -1);
    UiScope_Free(scope);
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(test::WindowCount(), before);
    EXPECT_FALSE(Trusted());
    EXPECT_EQ(KytConnectionWindow_CertificateVerdict(-1), 0);
}

// The prompt shows the certificate's SHA-256 fingerprint whole (what the user compares with the sharer's before
// trusting it), inside the window: the digest of the certificate's DER bytes as openssl computes it.
TEST_F(CertPrompt, ShowsTheWholeSha256FingerprintInsideTheWindow)
{
    const uint8_t* der = nullptr;
    const size_t size = KytCert_GetRawData(cert, &der);
    ASSERT_GT(size, 0u);
    // openssl reads the bytes from a file, which gives a digest computed independently of the
    // program's own code.
    const std::string path = ::testing::TempDir() + "/prompt_cert.der";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(der, 1, size, f), size);
    std::fclose(f);
    const std::string command = "openssl dgst -sha256 -r " + path;
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof(line), p), nullptr);
    pclose(p);
    std::remove(path.c_str());
    // With -r the line begins with the digest: 32 bytes as 64 hex digits, followed by the file
    // name.
    std::string expected(line, 64);
    // openssl prints lower case, the prompt upper case.
    for (char& c : expected)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Seen {
        std::string text;
        bool inside = false;
        bool visible = false;
    } seen;
    KytCertificateExceptionWindow_SetTestHook(
        [](void* user, const KytCertPromptView* view) {
            auto* s = static_cast<Seen*>(user);
            if (view->fingerprint) {
                WCHAR buffer[512] = {};
                const int n = GetWindowTextW(view->fingerprint, buffer, 512);
                // Separators are dropped so that the digits can be compared in one piece: "AB:CD"
                // and "EF" on the next line become "ABCDEF".
                for (int i = 0; i < n; ++i)
                    if (buffer[i] != u':' && buffer[i] != u'\n')
                        s->text.push_back(static_cast<char>(buffer[i]));
                RECT label{}, window{};
                GetWindowRect(view->fingerprint, &label);
                GetWindowRect(view->window, &window);
                // Both rectangles are in screen coordinates and can be compared directly. The last
                // two conditions rule out an empty label, which would fit inside any window.
                s->inside = label.left >= window.left && label.right <= window.right && label.top >= window.top &&
                            label.bottom <= window.bottom && label.right > label.left && label.bottom > label.top;
                s->visible = IsWindowVisible(view->fingerprint) != FALSE;
            }
            const HWND decline = view->decline;
            kyt_test::Soon([decline] { kyt_test::Click(decline); });
        },
        &seen);
    UiScope* scope = UiScope_New();
    EXPECT_EQ(AskFromWorker(scope), 2);
    UiScope_Free(scope);
    // Searched for and not compared whole, as the label may hold other text around the digits.
    EXPECT_NE(seen.text.find(expected), std::string::npos) << seen.text << " does not hold " << expected;
    EXPECT_TRUE(seen.inside) << "the fingerprint is cut by the window";
    EXPECT_TRUE(seen.visible);
}

} // namespace
