// The connection flow: its rules as tables, and whole attempts against a real
// sharer of this program listening on 127.0.0.1 (the loopback fixture of the
// sharer tests), run through the connection window on the UI thread.
#include "app/connection.h"

#include "app/cert_prompt.h"
#include "app/credentials_window.h"
#include "auth/auth.h"
#include "auth/credstore.h"
#include "utils/app.h"
#include "core/proto_control.h"
#include "core/settings.h"
#include "dialog_driver.h"
#include "loopback.h"
#include "platform/ui/dialog.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"
#include "rtc/certstore.h"
#include "rtc/transport.h"
#include "session/server.h"
#include "session/shared.h"
#include "session/sharee.h"
#include "session_fixture.h"
#include "shared/resource.h"
#include "sharer_script.h"
#include "ui/button.h"
#include "ui/textbox.h"
#include "utils/i18n.h"
#include "ui/message_window.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

using namespace kyt::win;

namespace {

// Tests a viewer's connection attempt from its small rules up to whole logins. The rule functions
// are called directly with tables of input and expected answer. The fixture then starts a sharer
// for each test, builds a viewer aimed at it and runs the connection window to its end, while test
// hooks answer the prompts. Trust and saved passwords live in stores shared by the whole program,
// so the fixture clears them around each test. The association test instead plays the sharer
// itself over a transport. Hooks are global and are reset before the locals they write to go away.
TEST(ConnectionRules, OnlyTheSevenAccountStatusesEndTheAttempt)
{
    // An answer of 1 lets the attempt go on and -1 ends it. A plain authentication failure gives
    // 1, because another password may still work, and so do the two raw codes at the end, which
    // are not among the seven.
    const struct {
        KytStatus status;
        int expect;
    } cases[] = {
        {0, 1},
        {KSTATUS_AUTH_FAILURE, 1},
        {KSTATUS_AUTH_TIMEOUT, 1},
        {KSTATUS_AUTH_CANCELLED, 1},
        {KSTATUS_AUTH_ACCOUNT_DISABLED, -1},
        {KSTATUS_AUTH_ACCOUNT_EXPIRED, -1},
        {KSTATUS_AUTH_ACCOUNT_RESTRICTION, -1},
        {KSTATUS_AUTH_INVALID_LOGON_HOURS, -1},
        {KSTATUS_AUTH_INVALID_WORKSTATION, -1},
        {KSTATUS_AUTH_PASSWORD_EXPIRED, -1},
        {KSTATUS_AUTH_PASSWORD_MUST_CHANGE, -1},
        {0x8017000A, 1},
        {0x80180003, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KytConnectionWindow_FailureRule(c.status), c.expect) << std::hex << c.status;
}

TEST(ConnectionRules, OnlyAcceptTrustsACertificate)
{
    // 1 Accept, 2 Decline, -1 closed, not shown or cancelled with the attempt's scope, 0 anything else.
    const struct {
        int prompt;
        int verdict;
    } cases[] = {{1, 1}, {2, 0}, {-1, 0}, {0, 0}, {3, 0}};
    // A prompt result that has no meaning, such as 3, must give 0 like a refusal, so that trust
    // comes from an explicit Accept and from nothing else.
    for (const auto& c : cases)
        EXPECT_EQ(KytConnectionWindow_CertificateVerdict(c.prompt), c.verdict) << c.prompt;
}

TEST(ConnectionRules, OfferedTypesComeInTheOrderSrpSrdPfp)
{
    // The order of the answer comes from neither list. With remote {1, 2, 8} the result is {2, 8,
    // 1}, and the local list starts with PFP, which comes out last. Type 4 is not in the local
    // list, so remote {4} leaves nothing to offer.
    const uint8_t local[] = {KYT_AUTH_TYPE_PFP, KYT_AUTH_TYPE_SRP, KYT_AUTH_TYPE_SRD};
    const struct {
        std::vector<uint8_t> remote;
        std::vector<uint8_t> expect;
    } cases[] = {
        {{1, 2, 8}, {2, 8, 1}}, {{8, 1}, {8, 1}}, {{1}, {1}}, {{4}, {}}, {{}, {}},
    };
    for (const auto& c : cases) {
        KytAuth* auth = KytAuth_New(false);
        ASSERT_NE(auth, nullptr);
        KytAuth_SetLocalList(auth, local, sizeof(local));
        KytAuth_SetRemoteList(auth, c.remote.data(), c.remote.size());
        uint8_t types[8] = {};
        const size_t n = KytConnectionWindow_OfferedTypes(auth, types, sizeof(types));
        // Just the first n bytes are compared, so with no common type n is 0 and the vector is
        // empty, whatever the buffer holds.
        EXPECT_EQ(std::vector<uint8_t>(types, types + n), c.expect);
        KytAuth_Free(auth);
    }
}

TEST(ConnectionRules, TheCountFollowsTheRecords)
{
    // The count belongs to the whole process, so the test compares with the value found at the
    // start and not with zero.
    const int before = KytConnectionWindow_GetCount();
    KytConnectionWindow* a = KytConnectionWindow_New(nullptr, true, nullptr);
    KytConnectionWindow* b = KytConnectionWindow_New(nullptr, false, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(KytConnectionWindow_GetCount(), before + 2);
    KytConnectionWindow_Free(a);
    EXPECT_EQ(KytConnectionWindow_GetCount(), before + 1);
    KytConnectionWindow_Free(b);
    EXPECT_EQ(KytConnectionWindow_GetCount(), before);
    // Freeing null must be accepted and simply return.
    KytConnectionWindow_Free(nullptr);
}

// A target that cannot be one is refused before any lookup, each kind with its own message; a good one comes back
// trimmed, an id typed in groups of digits without its blanks.
TEST(ConnectionRules, TargetsAreCheckedBeforeAnyLookup)
{
    // Ports run from 1 to 65535, so "host:65535" passes while 0 and 70000 are BadPort. Blanks
    // inside are dropped for groups of digits but make "a b" a BadHost. Text with several colons
    // counts as an IPv6 address without a port: "::1" passes, and "a:b:c" is a bad host, not a bad
    // port. An IPv6 address needs brackets to carry a port.
    const struct {
        const char* text;
        KytTargetProblem problem;
        const char* cleaned;
    } cases[] = {
        {"127.0.0.1:4489", KytTargetProblem::None, "127.0.0.1:4489"},
        {"  sharer.example  ", KytTargetProblem::None, "sharer.example"},
        {"my-host_1:1", KytTargetProblem::None, "my-host_1:1"},
        {"host:65535", KytTargetProblem::None, "host:65535"},
        {"123 456 789", KytTargetProblem::None, "123456789"},
        {"::1", KytTargetProblem::None, "::1"},
        {"[::1]:4489", KytTargetProblem::None, "[::1]:4489"},
        {"[2001:db8::7]", KytTargetProblem::None, "[2001:db8::7]"},
        {"", KytTargetProblem::Empty, ""},
        {"   ", KytTargetProblem::Empty, ""},
        {nullptr, KytTargetProblem::Empty, ""},
        {":4489", KytTargetProblem::NoHost, ""},
        {"[]:4489", KytTargetProblem::NoHost, ""},
        {"host:", KytTargetProblem::BadPort, ""},
        {"host:0", KytTargetProblem::BadPort, ""},
        {"host:-5", KytTargetProblem::BadPort, ""},
        {"host:70000", KytTargetProblem::BadPort, ""},
        {"host:123456", KytTargetProblem::BadPort, ""},
        {"host:44a", KytTargetProblem::BadPort, ""},
        {"[::1]:0", KytTargetProblem::BadPort, ""},
        {"a b::", KytTargetProblem::BadHost, ""},
        {"a b", KytTargetProblem::BadHost, ""},
        {"h/st", KytTargetProblem::BadHost, ""},
        {"a:b:c", KytTargetProblem::BadHost, ""},
        {"[::1", KytTargetProblem::BadHost, ""},
        {"[::1]x", KytTargetProblem::BadHost, ""},
        {"[not-v6]:1", KytTargetProblem::BadHost, ""},
        {"h\xc3\xa9llo", KytTargetProblem::BadHost, ""},
    };
    for (const auto& c : cases) {
        // The buffer starts with other text so that a refused target is seen to clear it: the
        // caller gets an empty string, never the old content.
        char cleaned[256] = "junk";
        EXPECT_EQ(KytConnectionWindow_CheckTarget(c.text, cleaned, sizeof(cleaned)), c.problem)
            << (c.text ? c.text : "(null)");
        EXPECT_STREQ(cleaned, c.cleaned) << (c.text ? c.text : "(null)");
    }
    // Each of the 300 letters is valid in a host name, so the length alone makes this BadHost. A
    // null buffer of size 0 is allowed when the caller wants just the verdict.
    EXPECT_EQ(KytConnectionWindow_CheckTarget(std::string(300, 'h').c_str(), nullptr, 0), KytTargetProblem::BadHost);
    // Each problem has a message of its own; none for a good target.
    const KytTargetProblem problems[] = {KytTargetProblem::Empty, KytTargetProblem::NoHost, KytTargetProblem::BadPort,
                                         KytTargetProblem::BadHost};
    std::set<std::string> keys;
    for (KytTargetProblem problem : problems) {
        ASSERT_NE(KytConnectionWindow_TargetProblemKey(problem), nullptr);
        keys.insert(KytConnectionWindow_TargetProblemKey(problem));
    }
    // A set keeps equal strings once, so four entries for four problems prove that no two share a
    // message.
    EXPECT_EQ(keys.size(), std::size(problems));
    EXPECT_EQ(KytConnectionWindow_TargetProblemKey(KytTargetProblem::None), nullptr);
}

// Why a connect failed becomes the session's status, and so the text the user reads: a port nobody listens on is
// refused, a name under .invalid has no address.
TEST(ConnectionRules, AFailedConnectSaysWhy)
{
    // This socket stays open until both rows are done. While it is bound, no other program can
    // take the port and start listening there, which would turn the refusal into a connection.
    const int closed = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(closed, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    // The address was bound with port 0, which lets the system pick a free port; getsockname reads
    // back which one it was.
    ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string refused = "127.0.0.1:" + std::to_string(ntohs(address.sin_port)); // bound, not listening

    const struct {
        std::string target;
        KytStatus status;
    } cases[] = {
        {refused, KSTATUS_CONNECT_REFUSED},
        {"nosuch.invalid:4489", KSTATUS_CONNECT_UNRESOLVED},
    };
    for (const auto& c : cases) {
        KytSettings* settings = kyt_test::ViewerSettings();
        KytSettings_SetTargetId(settings, c.target.c_str());
        KytSharee* sharee = KytSharee_New(settings);
        ASSERT_NE(sharee, nullptr);
        kyt_event cancel = kyt_event_create(true, false);
        // The protocol is run directly, without a connection window. The cancel event is never
        // set, so a negative result comes from the connect itself and not from a cancel.
        EXPECT_LT(KytConnectionWindow_RunProtocol(sharee, c.target.c_str(), cancel), 0) << c.target;
        EXPECT_EQ(KytSharee_GetStatus(sharee), c.status)
            << c.target << ": " << KytStatus_GetName(KytSharee_GetStatus(sharee));
        kyt_event_close(cancel);
        KytSharee_Free(sharee);
    }
    close(closed);
}

// Attempts against the loopback sharer, whose SRP password is "secret".
class ConnectionFlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // sharer that did not start.
        ASSERT_TRUE(sharer.ok());
        KytApp* app = KytApp_Get();
        ASSERT_NE(app, nullptr);
        // The path is copied into a string before KytApp_Release, so it stays usable for the rest
        // of the test.
        knownHosts = KytApp_GetKnownHostsFile(app);
        vault = KytApp_GetVaultFile(app);
        KytApp_Release();
        // Without this file no certificate is trusted, so a test that needs trust has to store the
        // exception itself.
        std::remove(knownHosts.c_str());
        windowsBefore = test::WindowCount();
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even after a failed assertion in the body. Trust or a password
        // left behind would let a later test log in where it expects a refusal or a prompt.
        std::remove(knownHosts.c_str());
        // Forget what the vault holds for the sharer.
        if (KytCredStore* store = KytCredStore_Get()) {
            if (KytCredStoreEntry* entry = KytCredStore_GetEntry(store, sharer.url().c_str())) {
                // The entry is taken out of the store before it is freed, so the store does not go
                // on to save an entry that is gone.
                KytCredStore_RemoveEntry(store, entry);
                KytCredStoreEntry_Free(entry);
            }
            KytCredStore_Save(store);
            KytCredStore_Release();
        }
    }

    // A viewer of the sharer, with the password when given.
    KytSharee* NewSharee(const char* password)
    {
        KytSettings* settings = kyt_test::ViewerSettings();
        // The target id is the same string under which the tests store certificates and passwords,
        // so the attempt finds what they stored.
        KytSettings_SetTargetId(settings, sharer.url().c_str());
        KytSharee* sharee = KytSharee_New(settings);
        // With a null password the viewer has none of its own and the attempt must take a saved
        // one or ask. The result can be null, which the callers check.
        if (sharee && password)
            KytSharee_SetPassword(sharee, password);
        return sharee;
    }

    // Runs one attempt through the connection window; its result.
    int Attempt(KytSharee* sharee, bool interactive, uint32_t* failures = nullptr,
                const std::function<void(KytConnectionWindow*)>& during = {})
    {
        KytConnectionWindow* c = KytConnectionWindow_New(KytSharee_GetSettings(sharee), interactive, nullptr);
        // The value -100 lies apart from the results of Run that the tests expect, which are 1 for
        // Active, 0 for a cancel by the user and a negative value for a failure, though it also
        // passes a check for less than zero.
        if (!c)
            return -100;
        KytConnectionWindow_SetSharee(c, sharee);
        // Run blocks this thread until the attempt ends, so whatever has to act on the window
        // meanwhile needs a thread of its own.
        std::thread helper;
        if (during)
            helper = std::thread([&] { during(c); });
        const int rc = KytConnectionWindow_Run(c);
        // The helper still uses c, so it must have finished before the window is freed below. The
        // failure count is also read before that, as it lives in the window.
        if (helper.joinable())
            helper.join();
        if (failures)
            *failures = KytConnectionWindow_GetFailures(c);
        // The sharee is not freed with the window: the callers read its state afterwards and free
        // it themselves.
        KytConnectionWindow_Free(c);
        return rc;
    }

    bool Trusted(KytCert* cert)
    {
        // A new store is opened from the file on each call, so the answer reflects what was really
        // written and not what another store object holds in memory. VerifyCert answers 0 for a
        // match.
        KytCertStore* store = KytCertStore_New(knownHosts.c_str());
        const bool trusted = store && KytCertStore_VerifyCert(store, cert, sharer.url().c_str()) == 0;
        KytCertStore_Free(store);
        return trusted;
    }

    kyt_test::Loopback sharer;
    std::string knownHosts;
    std::string vault;
    int windowsBefore = 0;
};

TEST_F(ConnectionFlow, AnUntrustedCertificateFailsANonInteractiveAttemptWithoutAnyWindow)
{
    // The password is right, so the missing trust in the certificate is the one thing that can
    // stop this attempt.
    KytSharee* sharee = NewSharee("secret");
    ASSERT_NE(sharee, nullptr);
    EXPECT_LT(Attempt(sharee, false), 0);
    EXPECT_NE(KytSharee_GetState(sharee), KYT_SHARED_STATE_ACTIVE);
    KytSharee_Free(sharee);
    test::Flush();
    EXPECT_EQ(test::WindowCount(), windowsBefore);
}

TEST_F(ConnectionFlow, AStoredExceptionLetsThePasswordReachActive)
{
    KytCert* cert = KytServer_GetCert(sharer.server());
    ASSERT_NE(cert, nullptr);
    // Accept without "Always trust" stores nothing.
    EXPECT_EQ(KytCertificateExceptionWindow_StoreException(cert, sharer.url().c_str(), false), 0);
    EXPECT_FALSE(Trusted(cert));
    ASSERT_EQ(KytCertificateExceptionWindow_StoreException(cert, sharer.url().c_str(), true), 1);
    EXPECT_TRUE(Trusted(cert));

    KytSharee* sharee = NewSharee("secret");
    ASSERT_NE(sharee, nullptr);
    EXPECT_EQ(Attempt(sharee, false), 1);
    EXPECT_EQ(KytSharee_GetState(sharee), KYT_SHARED_STATE_ACTIVE);
    KytSharee_Free(sharee);
}

TEST_F(ConnectionFlow, AWrongPasswordCountsAFailureAndANonInteractiveAttemptStops)
{
    ASSERT_EQ(
        KytCertificateExceptionWindow_StoreException(KytServer_GetCert(sharer.server()), sharer.url().c_str(), true),
        1);
    KytSharee* sharee = NewSharee("wrong");
    ASSERT_NE(sharee, nullptr);
    uint32_t failures = 0;
    // Nobody can be asked for another password, so the first refusal ends the attempt: one failure
    // is counted and the result is negative, not the 0 of a cancel.
    EXPECT_LT(Attempt(sharee, false, &failures), 0);
    EXPECT_EQ(failures, 1u);
    KytSharee_Free(sharee);
}

TEST_F(ConnectionFlow, SavedCredentialsOfTheHostAreUsedAndRememberedOnesAreStored)
{
    ASSERT_EQ(
        KytCertificateExceptionWindow_StoreException(KytServer_GetCert(sharer.server()), sharer.url().c_str(), true),
        1);
    // With remember-password set, a successful login stores the password under the target id.
    KytSharee* first = NewSharee("secret");
    ASSERT_NE(first, nullptr);
    // The flags must be set before the attempt, because storing the password is part of a
    // successful login.
    KytAuth_SetRememberPassword(KytSharee_GetAuth(first), true);
    KytAuth_SetAutomaticLogin(KytSharee_GetAuth(first), true);
    ASSERT_EQ(Attempt(first, false), 1);
    KytSharee_Free(first);
    {
        KytCredStore* store = KytCredStore_Get();
        ASSERT_NE(store, nullptr);
        KytCredStoreEntry* entry = KytCredStore_GetEntry(store, sharer.url().c_str());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(KytCredStoreEntry_GetElementCount(store, entry, KYT_CREDSTORE_TYPE_SRP), 1);
        KytCredStore_Release();
    }
    // The next attempt has no password of its own: the saved one logs in without a prompt.
    KytSharee* second = NewSharee(nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Attempt(second, false), 1);
    EXPECT_EQ(KytSharee_GetState(second), KYT_SHARED_STATE_ACTIVE);
    KytSharee_Free(second);
}

// A remembered password that the sharer refuses is not tried again: the credentials window asks, saying why and
// with an empty password box. With Remember (ticked, as the password was remembered) the new password replaces the
// stored one; with Remember unticked the stored one, known to fail, is removed.
TEST_F(ConnectionFlow, ARememberedPasswordThatFailsIsAskedForAndReplacedOrRemoved)
{
    ASSERT_EQ(
        KytCertificateExceptionWindow_StoreException(KytServer_GetCert(sharer.server()), sharer.url().c_str(), true),
        1);
    // The English table, for the text the window shows.
    KytI18n* i18n = KytI18n_New(false);
    ASSERT_NE(i18n, nullptr);
    KytI18n_SetLanguagePath(i18n, KYT_SOURCE_DIR "/resources/i18n");
    KytI18n_Init(i18n);
    // A failed ASSERT returns from the test at once; the destructor frees the tables on that path
    // too.
    struct FreeTables {
        KytI18n* context;
        ~FreeTables() { KytI18n_Free(context); }
    } freeTables{i18n};
    const struct {
        bool keepRemember;
        int storedAfter; // SRP passwords stored for the target afterwards
    } cases[] = {{true, 1}, {false, 0}};
    for (const auto& c : cases) {
        {
            KytCredStore* store = KytCredStore_Get();
            ASSERT_NE(store, nullptr);
            KytCredStoreEntry* entry = KytCredStore_GetEntry(store, sharer.url().c_str());
            // The first round may find no entry and adds one. The second finds the entry of the
            // first round, now holding "secret", and overwrites it with "stale", so both rounds
            // start from a password the sharer refuses.
            if (!entry)
                entry = KytCredStore_AddEntry(store, sharer.url().c_str());
            ASSERT_NE(entry, nullptr);
            ASSERT_TRUE(KytCredStoreEntry_SetData(store, entry, KYT_CREDSTORE_TYPE_SRP, nullptr, "stale", false));
            ASSERT_TRUE(KytCredStore_Save(store));
            KytCredStore_Release();
        }
        struct Asked {
            int times = 0;
            std::string message, password;
            bool remember = false;
        } asked;
        // The hook is a lambda without captures and gets no user pointer here, so it reaches its
        // data through statics. They are set anew in each round, since asked is a new local each
        // time.
        static Asked* current = nullptr;
        static bool keep = false;
        current = &asked;
        keep = c.keepRemember;
        KytCredentialsWindow_SetTestHook(
            [](void*, const KytCredentialsView* view) {
                // The view is copied because the queued lambda runs after the hook has returned.
                const KytCredentialsView v = *view;
                kyt_test::Soon([v] {
                    ++current->times;
                    current->message = v.message && v.message->IsVisible() ? v.message->GetText() : "";
                    char* text = nullptr;
                    // DupText hands over a copy that the caller frees. If it fails, text stays
                    // null, and freeing null does nothing.
                    if (static_cast<KytUiTextBox*>(v.password)->DupText(&text) >= 0 && text)
                        current->password = text;
                    std::free(text);
                    auto* remember = static_cast<KytUiCheckBox*>(v.remember);
                    // The state is read before the untick below, so it shows how the window opened
                    // and not what the test did to it.
                    current->remember = remember->IsChecked();
                    if (!keep)
                        remember->SetChecked(0);
                    v.password->SetText("secret");
                    // The click comes last because it submits the box and the Remember state as
                    // they are at that moment.
                    kyt_test::Click(v.mainButton->GetHandle());
                });
            },
            nullptr);
        KytSharee* sharee = NewSharee(nullptr);
        ASSERT_NE(sharee, nullptr);
        uint32_t failures = 0;
        // The result 1 together with one failure traces the whole path: "stale" is refused, the
        // window asks once, and "secret" then reaches Active.
        EXPECT_EQ(Attempt(sharee, true, &failures), 1) << c.keepRemember;
        KytCredentialsWindow_SetTestHook(nullptr, nullptr);
        KytSharee_Free(sharee);
        EXPECT_EQ(failures, 1u);
        EXPECT_EQ(asked.times, 1) << "the stored password was tried once, then the user was asked";
        EXPECT_EQ(asked.message, "The authentication sequence has failed.");
        EXPECT_EQ(asked.password, "") << "the password that failed was offered again";
        EXPECT_TRUE(asked.remember) << "a remembered password keeps Remember ticked";

        KytCredStore* store = KytCredStore_Get();
        ASSERT_NE(store, nullptr);
        KytCredStoreEntry* entry = KytCredStore_GetEntry(store, sharer.url().c_str());
        // The entry must still exist in both rounds. With Remember unticked just its SRP password
        // goes, so the count is 0 inside an entry that is kept.
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(KytCredStoreEntry_GetElementCount(store, entry, KYT_CREDSTORE_TYPE_SRP), c.storedAfter)
            << c.keepRemember;
        KytCredStore_Release();
        if (c.storedAfter) {
            // What is stored now is the password that worked: the next attempt logs in without a prompt.
            KytSharee* next = NewSharee(nullptr);
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(Attempt(next, false), 1);
            KytSharee_Free(next);
        }
    }
}

TEST_F(ConnectionFlow, CancelOrCloseDuringTheConnectPhaseEndsWithZero)
{
    // A listener that never answers: the TLS handshake waits until the attempt is cancelled.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // No accept is ever called. The system completes the TCP connection from the backlog, so the
    // attempt gets past the connect and then waits for handshake bytes that never come.
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string target = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    // The actions are called on the helper thread. Sending a key has to happen on the UI thread,
    // so it is posted there, while PostMessageW queues the close by itself.
    const struct {
        const char* how;
        std::function<void(HWND)> act;
    } ways[] = {
        // Esc presses the Cancel button (id 2) of the dialog.
        {"Cancel", [](HWND hwnd) { PostToUiThread([hwnd] { test::SendKey(hwnd, VK_ESCAPE); }); }},
        {"close box", [](HWND hwnd) { PostMessageW(hwnd, WM_CLOSE, 0, 0); }},
    };
    for (const auto& way : ways) {
        KytSettings* settings = kyt_test::ViewerSettings();
        KytSettings_SetTargetId(settings, target.c_str());
        KytSharee* sharee = KytSharee_New(settings);
        ASSERT_NE(sharee, nullptr);
        const int rc = Attempt(sharee, true, nullptr, [&](KytConnectionWindow* c) {
            // The helper starts before Run has made the window, so it polls for the handle for up
            // to 400 times 25 ms, which is 10 seconds. The further 300 ms give the attempt time to
            // reach the handshake.
            for (int i = 0; i < 400 && !KytConnectionWindow_GetHandle(c); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            way.act(KytConnectionWindow_GetHandle(c));
        });
        // Zero sets an end chosen by the user apart from a failure, which is negative.
        EXPECT_EQ(rc, 0) << way.how;
        KytSharee_Free(sharee);
        test::Flush();
        EXPECT_EQ(test::WindowCount(), windowsBefore) << way.how;
    }
    close(listener);
}

} // namespace

namespace {

// The association question, asked on the session's thread when the sharer already has a viewer: OK sends the
// association request, Cancel closes the attempt without one.
TEST(ConnectionAssociation, AnActiveSessionIsTakenOverOnlyAfterOk)
{
    KytResource* theme = KytResource_Get(); // the message window's theme, as after the start-up
    ASSERT_NE(theme, nullptr);
    for (int pressed : {0, 1}) { // index of the pressed button: 0 OK, 1 Cancel
        KytTransport* peer = nullptr;
        // The sharee starts in the associate state and peer is the other end of its transport, so
        // the test can speak as the sharer without a real login before it.
        KytSharee* sharee = kyt_test::ShareeInState(KYT_SHARED_STATE_ASSOCIATE, &peer);
        ASSERT_NE(sharee, nullptr);
        // This window is never run. The session is driven directly by RunUntilActive on a thread
        // below.
        KytConnectionWindow* c = KytConnectionWindow_New(KytSharee_GetSettings(sharee), false, nullptr);
        ASSERT_NE(c, nullptr);
        KytConnectionWindow_SetSharee(c, sharee);

        struct Asked {
            int count = 0;
            int pressed = 0;
        } asked{0, pressed};
        KytMessageWindow_SetTestHook(
            [](void* user, const KytMessageWindowView* view) {
                auto* a = static_cast<Asked*>(user);
                ++a->count;
                KytUiButton* button = view->buttons[a->pressed];
                kyt_test::Soon([button] { kyt_test::Click(button->GetHandle()); });
            },
            &asked);
        const kyt_test::Bytes info = kyt_test::Frame(KYT_ASSOCIATE_MSG, [](KytStream* s) {
            KytProtoAssociateMsg msg{};
            msg.msgType = KYT_ASSOCIATE_MSG;
            msg.subtype = KYT_ASSOCIATE_INFO;
            msg.association = KYT_ASSOCIATE_VIEWER_ATTACHED;
            return KytProto_WriteAssociateMsg(s, &msg);
        });
        // The message is sent before the session thread starts, so it is already waiting when the
        // session begins to read.
        ASSERT_GT(KytTransport_Send(peer, info.data(), static_cast<uint32_t>(info.size())), 0);

        kyt_event cancel = kyt_event_create(true, false);
        // The start value -1 stands for no message received, so after Cancel the check for a
        // different type also holds when the sharer's side got nothing.
        std::atomic<int> requestType{-1};
        std::thread sharerSide([&] {
            kyt_test::Message reply;
            if (kyt_test::ReceiveMessage(peer, &reply, 5000) == 1)
                requestType = reply.type;
            // The event is set whether a message came or the 5 seconds ran out. After OK this is
            // what ends RunUntilActive, as the test sends no answer to the request; without it the
            // join below could wait forever.
            kyt_event_set(cancel);
        });
        std::atomic<int> outcome{-100};
        // The session runs on its own thread because the question needs this thread's message loop
        // to be shown and clicked.
        std::thread connectThread([&] {
            outcome = KytSharee_RunUntilActive(sharee, cancel);
            // The quit is posted to the UI thread because PostQuitMessage ends the loop of the
            // thread that calls it. It comes after the outcome is stored, so the loop returns when
            // the session is over.
            PostToUiThread([] { PostQuitMessage(0); });
        });
        RunMessageLoop();
        connectThread.join();
        sharerSide.join();
        KytMessageWindow_SetTestHook(nullptr, nullptr);
        EXPECT_EQ(asked.count, 1) << pressed;
        // After OK just the request is checked, since the cancel cuts the session off before it
        // can become Active. After Cancel the outcome must also be zero or less.
        if (pressed == 0) {
            EXPECT_EQ(requestType.load(), KYT_ASSOCIATE_MSG);
        } else {
            EXPECT_NE(requestType.load(), KYT_ASSOCIATE_MSG);
            EXPECT_LE(outcome.load(), 0);
        }
        // The event, the sharee and the peer are used by both threads' work, so they are released
        // only after the joins.
        kyt_event_close(cancel);
        KytConnectionWindow_Free(c);
        KytSharee_Free(sharee);
        KytTransport_Free(peer);
        test::Flush();
    }
    KytResource_Release();
}

} // namespace

namespace {

TEST_F(ConnectionFlow, AFailedInvitationLoginWarnsThatTheInvitationExpired)
{
    KytResource* theme = KytResource_Get();
    ASSERT_NE(theme, nullptr);
    ASSERT_EQ(
        KytCertificateExceptionWindow_StoreException(KytServer_GetCert(sharer.server()), sharer.url().c_str(), true),
        1);
    std::vector<UINT> icons;
    // The hook records the icon and presses the first button; without the click the message window
    // would keep the attempt waiting.
    KytMessageWindow_SetTestHook(
        [](void* user, const KytMessageWindowView* view) {
            static_cast<std::vector<UINT>*>(user)->push_back(view->iconKind);
            KytUiButton* first = view->buttons[0];
            kyt_test::Soon([first] { kyt_test::Click(first->GetHandle()); });
        },
        &icons);
    KytSharee* sharee = NewSharee("wrong");
    ASSERT_NE(sharee, nullptr);
    // The user name makes this an invitation login. No credentials hook is set, so the attempt
    // must end after the warning and not ask for another password, although it is interactive.
    KytSharee_SetUsername(sharee, "inv+0123");
    uint32_t failures = 0;
    EXPECT_LE(Attempt(sharee, true, &failures), 0);
    EXPECT_EQ(failures, 1u);
    // Comparing the whole vector checks two things at once: exactly one message was shown, and it
    // was a warning.
    EXPECT_EQ(icons, (std::vector<UINT>{MB_ICONWARNING}));
    KytMessageWindow_SetTestHook(nullptr, nullptr);
    KytSharee_Free(sharee);
    KytResource_Release();
}

} // namespace
