// The exec form on the offscreen platform: its size per style, and what Execute sends as the sharing end receives
// it (two exec channels back to back, the sharing end's request hooks watched): the boxes as typed, the system
// query's command or SQL text, the account from the environment only when both names are set, a loaded script as
// the file's bytes, and a field too long for the request refused rather than cut.
#include "app/exec_window.h"

#include "channel/exec/exec_channel_ex.h"
#include "dialog_driver.h"
#include "exec_pair.h"
#include "platform/ui/monitor.h"
#include "platform/ui/test_hooks.h"
#include "platform/x11/nt.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "ui/button.h"
#include "ui/message_window.h"
#include "ui/textbox.h"
#include "ui/window.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace kyt::win;

namespace {

using namespace std::chrono_literals;

// ---- What the sharing end receives ----

struct Request {
    // Taken from the template argument of the hook that fired, not from the message, so it shows
    // which of the sharing end's hooks the request reached.
    uint32_t style = 0;
    uint32_t execFlags = 0;
    // Holds the message's command text or, when that is null, its filename, so a program to start
    // and a command line are compared through the same field.
    std::string command;
    std::string parameters;
    std::string directory;
    size_t credentialsLength = 0; // the encrypted account's bytes (an empty account is encrypted too)
    bool clearPassword = false;   // the test's password appears in them as is
};

// Guards g_requests: the hooks append under it and the tests read under it, so neither side
// depends on which thread the channel calls its hooks from.
std::mutex g_lock;
// Global because the hooks are plain functions with no pointer to the fixture. It outlives each
// test, so SetUp empties it.
std::vector<Request> g_requests;

// Copies by the stated length and does not look for a terminator. A null text becomes an empty
// string, since building a std::string from a null pointer is undefined.
std::string Text(const KytProtoString& s)
{
    return s.text ? std::string(s.text, s.length) : std::string();
}

// Records the request, then lets the sharing end's own hook run it (the system query is refused: no helper here).
template <uint32_t Style, KytExecRequestHook Next>
int Watch(KytExecChannel* channel, KytExecSession* session, const KytExecMsg* m)
{
    Request r;
    r.style = Style;
    r.execFlags = m->execFlags;
    r.command = m->command.text ? std::string(m->command.text, m->command.length) : Text(m->filename);
    r.parameters = Text(m->parameters);
    r.directory = Text(m->directory);
    // Without credentials the length stays 0 and clearPassword stays false.
    if (m->credentials.data && m->credentials.length > 0) {
        r.credentialsLength = m->credentials.length;
        // Built with an explicit length so that zero bytes inside the encrypted data don't end the
        // search early.
        const std::string blob(reinterpret_cast<const char*>(m->credentials.data), m->credentials.length);
        r.clearPassword = blob.find("Secret-Pass-9") != std::string::npos;
    }
    {
        // The lock covers only the append and is released before Next is called, so a command that
        // takes long to start or run can't block Count or Received. The request is also recorded
        // whatever Next returns.
        std::lock_guard<std::mutex> guard(g_lock);
        g_requests.push_back(r);
    }
    // Next is a template argument, so the choice is made at compile time and no call through a
    // null pointer is ever built. With nullptr the hook only records the request and answers 2.
    if constexpr (Next != nullptr)
        return Next(channel, session, m);
    return 2;
}

// Joins a viewer and a sharer channel for each test. Run drives the form on the viewer's end, the
// Watch hooks record what arrives on the sharer's end, and Count and Received read those records.
// A test takes Count before Run and hands it to Received after.
class ExecForm : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_requests.clear();
        }
        KytExecChannel* sharer = pair_.sharerEnd.channel;
        sharer->OnCmd = Watch<KYT_EXEC_STYLE_CMD, KytExecChannelEx_OnCmd>;
        sharer->OnShell = Watch<KYT_EXEC_STYLE_SHELL, KytExecChannelEx_OnShell>;
        sharer->OnProcess = Watch<KYT_EXEC_STYLE_PROCESS, KytExecChannelEx_OnProcess>;
        sharer->OnSondr = Watch<KYT_EXEC_STYLE_SONDR, nullptr>;
        ASSERT_TRUE(pair_.WaitNegotiated());
        // The default log files go to the test's own folder.
        const char* before = std::getenv("TMPDIR");
        // An empty string stands for a TMPDIR that was not set, and TearDown then removes the
        // variable instead of setting it to nothing.
        tmpdir_ = before ? before : "";
        setenv("TMPDIR", temp_.path().c_str(), 1);
        // Names inherited from the environment the tests are started in would add an account to
        // each request and break the checks that expect execFlags 0.
        unsetenv("DREX_EXEC_SRD_LOGIN");
        unsetenv("DREX_EXEC_SRD_PASSWORD");
    }
    void TearDown() override
    {
        // The hooks are given pointers to this fixture or to an Answers on a test's stack, so they
        // are taken out before a later test can open a window.
        KytExecWindow_SetTestHook(nullptr, nullptr);
        KytMessageWindow_SetTestHook(nullptr, nullptr);
        test::SetFileDialogHook(nullptr);
        unsetenv("DREX_EXEC_SRD_LOGIN");
        unsetenv("DREX_EXEC_SRD_PASSWORD");
        if (tmpdir_.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", tmpdir_.c_str(), 1);
        test::Flush();
    }

    // Runs the form of the style; fill runs inside its loop with the form's view.
    int Run(uint32_t style, std::function<void(const KytExecWindowView&)> fill)
    {
        // Kept in a member because the hook below is a lambda without captures, as a plain
        // function pointer requires. It finds the function again through the user pointer.
        fill_ = std::move(fill);
        KytExecWindow_SetTestHook(
            [](void* user, const KytExecWindowView* view) {
                auto* self = static_cast<ExecForm*>(user);
                // The view is copied because the posted call runs after the hook has returned,
                // when the pointer may no longer be valid.
                const KytExecWindowView v = *view;
                kyt_test::Soon([self, v] { self->fill_(v); });
            },
            this);
        KytExecWindow* form = KytExecWindow_New(nullptr, pair_.viewer, style);
        // An EXPECT, because gtest's ASSERT macros return without a value and can't be used in a
        // function that returns int. A null form then shows up as the -1 that KytExecWindow_Run
        // gives for it.
        EXPECT_NE(form, nullptr) << style;
        // Returns once the form closes: the tests expect 1 after Execute has sent the request and
        // 0 after Cancel.
        const int rc = KytExecWindow_Run(form);
        KytExecWindow_Free(form);
        return rc;
    }

    // The request the sharing end received last, once one more than before arrived.
    Request Received(size_t before)
    {
        // The count must be taken before Run. Taken afterwards it could already include the new
        // request, and the wait would last its full 60 seconds and fail.
        EXPECT_TRUE(kyt_test::WaitUntil(
            [&] {
                std::lock_guard<std::mutex> guard(g_lock);
                return g_requests.size() > before;
            },
            60s));
        // Locked again because the wait's own lock ends with each poll. If nothing was ever
        // recorded a default Request is returned, as back() on an empty vector is undefined; the
        // failed wait has been reported by then.
        std::lock_guard<std::mutex> guard(g_lock);
        return g_requests.empty() ? Request{} : g_requests.back();
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> guard(g_lock);
        return g_requests.size();
    }

    // Members are destroyed in reverse order, so the channel pair is gone before the folder that
    // TMPDIR pointed to.
    kyt_test::TempDir temp_{"kyt_exec_form"};
    std::string tmpdir_;
    kyt_test::ExecPair pair_;
    std::function<void(const KytExecWindowView&)> fill_;
};

void Type(KytUiElement* box, const std::string& text)
{
    // The cast is not checked: the element passed in must really be a text box.
    static_cast<KytUiTextBox*>(box)->SetText(text.c_str());
}

using kyt_test::TextOf;

void Click(KytUiElement* button)
{
    kyt_test::Click(button->GetHandle());
}

// The text key of the message window's label (the language table is not loaded here), or empty.
std::string MessageOf(KytUiElement* element)
{
    if (!element)
        return {};
    const std::string text = element->GetText();
    // rfind with position 0 is a prefix test, so a key in the middle of a longer text does not
    // count. The element itself is tested first, then its children depth first, and the first
    // match wins.
    if (text.rfind("wndExec.", 0) == 0)
        return text;
    for (KytUiElement* child : element->GetChildren()) {
        const std::string found = MessageOf(child);
        if (!found.empty())
            return found;
    }
    return {};
}

// Answers each message window with the button of the id and records its text key.
struct Answers {
    int button = IDOK;
    std::vector<std::string> asked;
};

// The hook keeps the pointer, so the Answers must live until the last form that may ask something
// has been run.
void AnswerMessages(Answers* answers)
{
    KytMessageWindow_SetTestHook(
        [](void* user, const KytMessageWindowView* view) {
            auto* a = static_cast<Answers*>(user);
            a->asked.push_back(MessageOf(view->window));
            // Starting from the first button means a message without the wanted id is still
            // closed, where otherwise its loop would wait for ever. The window must have at least
            // one button.
            KytUiButton* chosen = view->buttons[0];
            for (int i = 0; i < view->buttonCount; ++i)
                if (view->buttons[i]->GetControlId() == a->button)
                    chosen = view->buttons[i];
            // Posted so that the hook returns first. The button is captured by value because the
            // view belongs to the caller.
            kyt_test::Soon([chosen] { kyt_test::Click(chosen->GetHandle()); });
        },
        answers);
}

TEST(ExecFormLook, ClientHeightFollowsTheStyleAndOnlyRunHasNoOptions)
{
    struct Case {
        uint32_t style;
        int height;
    };
    const Case cases[] = {
        {KYT_EXEC_STYLE_RUN, 158},         {KYT_EXEC_STYLE_CMD, 248},   {KYT_EXEC_STYLE_SHELL, 462},
        {KYT_EXEC_STYLE_PROCESS, 318},     {KYT_EXEC_STYLE_BATCH, 462}, {KYT_EXEC_STYLE_POWERSHELL, 462},
        {KYT_EXEC_STYLE_APPLESCRIPT, 462}, {KYT_EXEC_STYLE_SONDR, 418},
    };
    char folder[261] = {};
    // An ASSERT, since a failed call would leave the folder empty, and an empty prefix matches any
    // path, so the check of the default log path would prove nothing.
    ASSERT_GT(KytNt_GetTempPath(sizeof(folder), folder), 0u);
    for (const Case& c : cases) {
        struct Seen {
            KytExecWindowView view;
            std::string path;
            bool options = false;
        } seen;
        KytExecWindow_SetTestHook(
            [](void* user, const KytExecWindowView* view) {
                auto* s = static_cast<Seen*>(user);
                // Text and visibility are read here while the window exists. After Run, only the
                // view's style and whether a pointer is null are looked at.
                s->view = *view;
                s->path = TextOf(view->logPathBox);
                s->options = view->logCheck->IsVisible() != 0;
                KytUiElement* cancel = view->cancelButton;
                kyt_test::Soon([cancel] { Click(cancel); });
            },
            &seen);
        // No channel is needed because the form is cancelled and sends nothing.
        KytExecWindow* form = KytExecWindow_New(nullptr, static_cast<KytExecChannelEx*>(nullptr), c.style);
        ASSERT_NE(form, nullptr) << c.style;
        RECT client{};
        GetClientRect(KytExecWindow_GetHandle(form), &client);
        EXPECT_EQ(client.bottom - client.top, c.height) << c.style;
        EXPECT_EQ(client.right - client.left, 480) << c.style;
        EXPECT_EQ(KytExecWindow_Run(form), 0) << c.style;
        EXPECT_EQ(seen.view.style, c.style);
        EXPECT_EQ(seen.options, c.style != KYT_EXEC_STYLE_RUN) << c.style;
        // The height doubles as the mark of the script styles: the four cases with 462 (shell,
        // batch, PowerShell, AppleScript) must have the button for loading a script, the other
        // four must not.
        EXPECT_EQ(seen.view.scriptButton != nullptr, c.height == 462) << c.style;
        // The default log path: a new name in the user's private temporary folder, no file made for it.
        const std::string& path = seen.path;
        EXPECT_EQ(path.rfind(std::string(folder), 0), 0u) << path;
        struct stat st {};
        // A stat that fails means there is no such file, so neither opening nor cancelling the
        // form has created the log.
        EXPECT_NE(stat(path.c_str(), &st), 0) << path;
        KytExecWindow_Free(form);
    }
    // The last hook still points to a Seen that went out of scope with the loop.
    KytExecWindow_SetTestHook(nullptr, nullptr);
    for (uint32_t other : {0u, 3u, 256u})
        EXPECT_EQ(KytExecWindow_New(nullptr, static_cast<KytExecChannelEx*>(nullptr), other), nullptr) << other;
    EXPECT_EQ(KytExecWindow_Run(nullptr), -1);
    test::Flush();
}

TEST_F(ExecForm, ExecuteSendsTheBoxesAsTypedAndTheQueryWithItsFlag)
{
    // A command line with what a shell would read: sent exactly so, nothing quoted or refused.
    const std::string line = "echo \"$HOME\" 'a;b' | tr a-z A-Z; exit 3";
    size_t before = Count();
    EXPECT_EQ(Run(KYT_EXEC_STYLE_CMD,
                  [&](const KytExecWindowView& v) {
                      Type(v.mainBox, line);
                      Click(v.executeButton);
                  }),
              1);
    Request r = Received(before);
    EXPECT_EQ(r.style, KYT_EXEC_STYLE_CMD);
    EXPECT_EQ(r.command, line);
    EXPECT_EQ(r.execFlags, 0u);

    before = Count();
    EXPECT_EQ(Run(KYT_EXEC_STYLE_PROCESS,
                  [](const KytExecWindowView& v) {
                      Type(v.mainBox, "/bin/echo");
                      Type(v.parametersBox, "one \"two three\"");
                      Type(v.directoryBox, "/tmp");
                      Click(v.executeButton);
                  }),
              1);
    r = Received(before);
    EXPECT_EQ(r.command, "/bin/echo");
    EXPECT_EQ(r.parameters, "one \"two three\"");
    EXPECT_EQ(r.directory, "/tmp");

    struct QueryCase {
        bool sql;
        uint32_t flags;
        const char* sent;
    };
    // Flag 0x1 marks SQL text in this style, while the account test below sees the same bit mark
    // an account in the command style: its meaning depends on the style.
    for (const QueryCase& c : {QueryCase{false, 0u, "processes"}, QueryCase{true, 0x1u, "SELECT * FROM os"}}) {
        before = Count();
        EXPECT_EQ(Run(KYT_EXEC_STYLE_SONDR,
                      [&](const KytExecWindowView& v) {
                          EXPECT_FALSE(v.queryBox->IsEnabled());
                          Type(v.mainBox, "processes");
                          if (c.sql)
                              Click(v.queryRadio);
                          EXPECT_EQ(v.queryBox->IsEnabled() != 0, c.sql);
                          EXPECT_EQ(v.mainBox->IsEnabled() != 0, !c.sql);
                          // Both boxes are filled in both cases, so the received command proves
                          // which one was used: "processes" with flags 0, or the SELECT with 0x1
                          // once the radio button is clicked.
                          Type(v.queryBox, "SELECT * FROM os");
                          Click(v.executeButton);
                      }),
                  1);
        r = Received(before);
        EXPECT_EQ(r.style, KYT_EXEC_STYLE_SONDR);
        EXPECT_EQ(r.command, c.sent);
        EXPECT_EQ(r.execFlags, c.flags);
    }
}

TEST_F(ExecForm, TheAccountGoesOnlyWithBothNamesAndIsNeverLogged)
{
    struct Case {
        const char* login;
        const char* password;
        bool sent;
    };
    const Case cases[] = {
        {"alice", nullptr, false},
        {nullptr, "Secret-Pass-9", false},
        {"alice", "Secret-Pass-9", true},
    };
    // Only the request matters here: nothing runs under the account.
    pair_.sharerEnd.channel->OnCmd = Watch<KYT_EXEC_STYLE_CMD, nullptr>;
    std::vector<size_t> lengths;
    for (const Case& c : cases) {
        // Cleared for each case, or values would carry over: the second case sets only the
        // password, and with "alice" left from the first it would send a full account.
        unsetenv("DREX_EXEC_SRD_LOGIN");
        unsetenv("DREX_EXEC_SRD_PASSWORD");
        if (c.login)
            setenv("DREX_EXEC_SRD_LOGIN", c.login, 1);
        if (c.password)
            setenv("DREX_EXEC_SRD_PASSWORD", c.password, 1);
        // Starts before the form is made, so everything logged while it opens, encrypts and sends
        // is searched for the password.
        kyt_test::LogCapture log;
        const size_t before = Count();
        EXPECT_EQ(Run(KYT_EXEC_STYLE_CMD,
                      [](const KytExecWindowView& v) {
                          Type(v.mainBox, "true");
                          Click(v.executeButton);
                      }),
                  1);
        const Request r = Received(before);
        // The account goes encrypted, marked by the flag; without it the empty account's few bytes go.
        EXPECT_EQ(r.execFlags, c.sent ? 0x1u : 0u) << (c.login ? c.login : "-");
        lengths.push_back(r.credentialsLength);
        EXPECT_FALSE(r.clearPassword);
        for (const kyt_test::LogRecord& record : log.Records())
            EXPECT_EQ(record.text.find("Secret-Pass-9"), std::string::npos) << record.text;
    }
    ASSERT_EQ(lengths.size(), 3u);
    // A login alone and a password alone give the same length, so neither half has slipped into
    // the encrypted bytes. Only the full pair makes them longer.
    EXPECT_EQ(lengths[0], lengths[1]);
    EXPECT_GT(lengths[2], lengths[0]);
}

TEST_F(ExecForm, ALoadedScriptIsSentAsTheFilesBytes)
{
    kyt_test::TempDir dir("kyt_exec_form");
    ASSERT_TRUE(dir.ok());
    // A name a shell would read as two commands; the file is read, never handed to a shell.
    const std::string path = dir.Path("a;touch pwned.sh");
    // Quotes, a dollar sign, two-byte UTF-8 letters and one CRLF among LF line ends: any quoting,
    // re-encoding or line-end conversion on the way would change the bytes compared below.
    const std::string script = "printf '%s\\n' \"$0\"\necho \xC3\xA9t\xC3\xA9\r\nexit 4\n";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the form reads it.
    std::ofstream(path, std::ios::binary) << script;
    test::SetFileDialogHook([path](test::FileDialogControl& dialog) {
        EXPECT_FALSE(dialog.IsSave());
        // Widens byte by byte, which gives the right name only while the path is plain ASCII.
        dialog.Choose(std::u16string(path.begin(), path.end()));
    });
    size_t before = Count();
    EXPECT_EQ(Run(KYT_EXEC_STYLE_SHELL,
                  [](const KytExecWindowView& v) {
                      // The load has to be finished when this click returns, since Execute follows
                      // at once and sends what the box holds.
                      Click(v.scriptButton);
                      Click(v.executeButton);
                  }),
              1);
    Request r = Received(before);
    EXPECT_EQ(r.style, KYT_EXEC_STYLE_SHELL);
    EXPECT_EQ(r.command, script);
    struct stat st {};
    EXPECT_NE(stat(dir.Path("pwned.sh").c_str(), &st), 0);

    // Edited after loading: what the box shows goes.
    before = Count();
    // The file dialog hook is still in place, so the script button loads the same file again.
    EXPECT_EQ(Run(KYT_EXEC_STYLE_SHELL,
                  [](const KytExecWindowView& v) {
                      Click(v.scriptButton);
                      Type(v.mainBox, TextOf(v.mainBox) + "echo more\n");
                      Click(v.executeButton);
                  }),
              1);
    r = Received(before);
    // "echo more\n" is 10 bytes. For a command shorter than that the subtraction wraps and substr
    // throws, which also fails the test.
    EXPECT_EQ(r.command.substr(r.command.size() - 10), "echo more\n");
}

TEST_F(ExecForm, ScriptFilesAskBeforeLoadingTooMuchOrNonText)
{
    kyt_test::TempDir dir("kyt_exec_form");
    ASSERT_TRUE(dir.ok());
    const std::string longText = dir.Path("long.sh");
    {
        // The block closes the stream, so all the bytes are on disk before the form opens the
        // file.
        std::ofstream out(longText, std::ios::binary);
        for (int i = 0; i < 4000; ++i)
            out << "echo 12345\n"; // 44,000 bytes
    }
    const std::string binary = dir.Path("blob.bin");
    {
        std::ofstream out(binary, std::ios::binary);
        // Modulo 256 this runs through every byte value, as 7 is odd. It starts at 1 and reaches
        // the first zero byte at i = 73 (73 * 7 + 1 = 512).
        for (int i = 0; i < 40000; ++i)
            out.put(static_cast<char>(i * 7 + 1));
    }
    const std::string empty = dir.Path("empty.sh");
    std::ofstream(empty, std::ios::binary).flush();

    struct Case {
        std::string path;
        int answer;
        std::vector<std::string> asked;
        size_t loaded; // bytes in the box afterwards (0: unchanged)
    };
    // Yes to the truncation question fills the box to exactly its room, No leaves it empty. The
    // binary file is too long as well (the reader returns 0 for it below), yet with No as the
    // answer only the question about non-text is asked.
    const Case cases[] = {
        {longText, IDYES, {"wndExec.msgFileWillBeTruncated"}, KYT_EXEC_WINDOW_SCRIPT_ROOM},
        {longText, IDNO, {"wndExec.msgFileWillBeTruncated"}, 0},
        {binary, IDNO, {"wndExec.msgFileNotText"}, 0},
        {empty, IDOK, {"wndExec.msgFileInvalid"}, 0},
    };
    for (const Case& c : cases) {
        // Fresh for each case, so asked holds only this case's messages.
        Answers answers;
        answers.button = c.answer;
        AnswerMessages(&answers);
        const std::string path = c.path;
        test::SetFileDialogHook(
            [path](test::FileDialogControl& dialog) { dialog.Choose(std::u16string(path.begin(), path.end())); });
        size_t shown = 0;
        EXPECT_EQ(Run(KYT_EXEC_STYLE_BATCH,
                      [&](const KytExecWindowView& v) {
                          Click(v.scriptButton);
                          // Read between loading and cancelling. The click on the script button
                          // must return only after the dialog and any message have been answered,
                          // or this would see the box too early.
                          shown = TextOf(v.mainBox).size();
                          Click(v.cancelButton);
                      }),
                  0);
        EXPECT_EQ(answers.asked, c.asked) << c.path;
        EXPECT_EQ(shown, c.loaded) << c.path;
    }

    // The reader itself: room filled and more behind it gives 0 with the room's bytes read.
    std::vector<char> buffer(KYT_EXEC_WINDOW_SCRIPT_ROOM);
    // The length goes in as the buffer's size and comes back as the bytes read, so it is set again
    // before the calls that follow.
    size_t length = buffer.size();
    bool text = true;
    EXPECT_EQ(KytExecWindow_GetFileContent(longText.c_str(), buffer.data(), &length, &text), 0);
    EXPECT_EQ(length, KYT_EXEC_WINDOW_SCRIPT_ROOM);
    EXPECT_TRUE(text);
    length = buffer.size();
    EXPECT_EQ(KytExecWindow_GetFileContent(binary.c_str(), buffer.data(), &length, &text), 0);
    EXPECT_FALSE(text);
    length = buffer.size();
    EXPECT_EQ(KytExecWindow_GetFileContent(empty.c_str(), buffer.data(), &length, &text), -1);
    length = buffer.size();
    EXPECT_EQ(KytExecWindow_GetFileContent(dir.Path("missing").c_str(), buffer.data(), &length, &text), -1);
    EXPECT_EQ(KytExecWindow_GetFileContent(nullptr, buffer.data(), &length, &text), -1);
}

TEST_F(ExecForm, AFieldTooLongForTheRequestIsNamedAndNothingIsSent)
{
    Answers answers;
    AnswerMessages(&answers);
    const size_t before = Count();
    EXPECT_EQ(Run(KYT_EXEC_STYLE_CMD,
                  [](const KytExecWindowView& v) {
                      Type(v.mainBox, "true");
                      // 300 characters fit the box, their 600 bytes not the request.
                      std::string path = "/tmp/";
                      // The letter is two bytes in UTF-8, so the path comes to 305 characters but
                      // 605 bytes.
                      for (int i = 0; i < 300; ++i)
                          path += "\xC3\xA9";
                      Type(v.logPathBox, path);
                      // The refusal is answered inside this click, which then returns with the
                      // form still open, so the same function can go on to correct the field.
                      Click(v.executeButton);
                      // Still open with what was typed: corrected, it goes.
                      EXPECT_EQ(TextOf(v.mainBox), "true");
                      Type(v.logPathBox, "");
                      // The second Execute succeeds with an empty log path and closes the form,
                      // hence the result 1.
                      Click(v.executeButton);
                  }),
              1);
    EXPECT_EQ(answers.asked, std::vector<std::string>{"wndExec.msgFieldTooLong"});
    const Request r = Received(before);
    EXPECT_EQ(r.command, "true");
    // Checked after Received has seen the corrected request. One sent by the first click would
    // have been counted too and made this before + 2.
    EXPECT_EQ(Count(), before + 1);
}

} // namespace
