// The chat window on the offscreen screens, driven through a chat companion
// over a channel record whose names and sending are the test's: what it shows
// before and after the peer's sync, a text that shows the hidden window,
// sending (blanks, failures, the length limit), a window made after the sync
// and the name change, no channel at all, links that open or do not, closing,
// and the window's end from the companion's own threads.
#include "app/chat_window.h"

#include "channel/chat/chat.h"
#include "channel/chat/chat_ex.h"
#include "channel/chat/chat_window.h"
#include "core/settings.h"
#include "dialog_driver.h"
#include "platform/ui/dialog.h"
#include "platform/ui/richedit.h"
#include "platform/ui/test_hooks.h"
#include "ui/button.h"
#include "ui/richedit.h"
#include "ui/textbox.h"
#include "utils/i18n.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kyt::win;

namespace {

// ---- the channel record's side ----

struct Peer {
    // The companion may call the record's functions from a worker thread while the test changes
    // the name, so both sides take this lock around remoteName.
    std::mutex lock;
    std::string remoteName = "Ann";
    std::vector<std::string> sent;
    int sendResult = 1;
};
// The record's functions below get no pointer to the test, so they find its Peer here. SetUp sets
// it before the record is used, and TearDown clears it after the companion is gone.
Peer* g_peer = nullptr;

const char* OwnName(KytChatChannel*)
{
    return "Bob";
}

const char* RemoteName(KytChatChannel*)
{
    std::lock_guard<std::mutex> guard(g_peer->lock);
    // The caller gets a pointer into a copy of its own thread. It stays valid until the same
    // thread asks again, even when the test changes the name meanwhile.
    thread_local std::string copy;
    copy = g_peer->remoteName;
    return copy.c_str();
}

int SendText(KytChatChannel*, const char* text, uint8_t)
{
    std::lock_guard<std::mutex> guard(g_peer->lock);
    // The text is recorded before the result is given, so a send that is made to fail still counts
    // as an attempt in sent.
    g_peer->sent.emplace_back(text ? text : "");
    return g_peer->sendResult;
}

// Runs fn on a thread of its own, as the chat worker runs the companion's handlers.
void OnWorker(const std::function<void()>& fn)
{
    // When this returns the handler has finished, but what it queued for the window has not run
    // yet, so the tests pump afterwards. The UI thread is blocked in join meanwhile, so fn must
    // not wait for it.
    std::thread worker(fn);
    worker.join();
}

// Runs the UI thread's loop until done() holds (a bound for a loaded machine, not a measurement).
bool PumpUntil(const std::function<bool()>& done)
{
    QElapsedTimer since;
    since.start();
    // The condition is checked first, so one that already holds returns without handling an event.
    // Otherwise the loop handles events in turns of up to 10 ms and gives up after 20 seconds with
    // false.
    while (!done()) {
        if (since.elapsed() > 20000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// One turn for what this thread has already queued. It does not wait for work of other threads;
// PumpUntil is for that.
void Pump()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    test::Flush();
}

std::string Transcript(const KytChatWindowView& v)
{
    QWidget* w = test::WidgetOf(v.transcript->GetHandle());
    QTextEdit* edit = w ? w->findChild<QTextEdit*>() : nullptr;
    // A missing editor gives a text of its own, so it cannot pass for an empty transcript, which
    // some tests expect.
    return edit ? edit->toPlainText().toStdString() : std::string("(no transcript)");
}

QTextEdit* TranscriptEditor(const KytChatWindowView& v)
{
    QWidget* w = test::WidgetOf(v.transcript->GetHandle());
    return w ? w->findChild<QTextEdit*>() : nullptr;
}

QPlainTextEdit* MessageEditor(const KytChatWindowView& v)
{
    QWidget* w = test::WidgetOf(v.message->GetHandle());
    return w ? w->findChild<QPlainTextEdit*>() : nullptr;
}

std::string MessageText(const KytChatWindowView& v)
{
    // The buffer is far larger than the 512 characters the box takes, so the text is not cut here.
    char text[8000] = {};
    v.message->GetText(text, sizeof(text));
    return text;
}

// The window's focus is in the message box (the window's own focus widget: whether the window system made the
// window active as well is its business).
bool MessageBoxFocused(const KytChatWindowView& v)
{
    // Qt remembers a window's focus widget even while the window is inactive. The focus may sit on
    // the editor inside the box, so a descendant counts as well.
    QWidget* top = test::WidgetOf(v.window);
    QWidget* box = test::WidgetOf(v.message->GetHandle());
    QWidget* focus = top ? top->focusWidget() : nullptr;
    return focus && box && (focus == box || box->isAncestorOf(focus));
}

bool Enabled(KytUiElement* e)
{
    return IsWindowEnabled(e->GetHandle()) != 0;
}

// A click on Send as the user makes it: on the window shown.
void ClickSend(const KytChatWindowView& v)
{
    // The sync leaves the window hidden, so a test that goes straight on to sending has to show it
    // first. The wait matters because a click needs a window that is really on the screen.
    if (!IsWindowVisible(v.window)) {
        ShowWindow(v.window, SW_SHOW);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(test::WidgetOf(v.window), 10000));
    }
    kyt_test::Click(v.send->GetHandle());
}

struct Opened {
    std::vector<std::string> addresses;
};

bool RecordOpen(void* user, const char* address)
{
    // Stands in for opening an address: it keeps a copy and reports success, so a test can see
    // what would have been opened without starting a browser.
    static_cast<Opened*>(user)->addresses.emplace_back(address);
    return true;
}

class ChatWindowTest : public ::testing::Test {
protected:
    // The order matters: the Peer, the hooks and the opener are in place before a companion can
    // use them, and the windows are counted before one is made, so TearDown can tell whether it
    // left any behind.
    void SetUp() override
    {
        i18n_ = KytI18n_New(true);
        g_peer = &peer_;
        settings_ = KytSettings_New(0, nullptr);
        ASSERT_NE(settings_, nullptr);
        KytChatWindow_InstallHooks();
        KytChatWindow_SetOpener(RecordOpen, &opened_);
        windows_ = test::WindowCount();
        chat_ = KytChatChannel_New();
        ASSERT_NE(chat_, nullptr);
        // The record's own functions are replaced, so names and sent texts go through the test's
        // Peer instead of a connection.
        chat_->GetFriendlyName = OwnName;
        chat_->GetRemoteFriendlyName = RemoteName;
        chat_->SendText = SendText;
    }
    void TearDown() override
    {
        // The companion goes first, while the record, the settings and the Peer that it uses still
        // exist.
        KytChatChannelEx_Free(companion_);
        companion_ = nullptr;
        // The window is destroyed through this thread's loop, so the count drops back only while
        // the loop runs.
        EXPECT_TRUE(PumpUntil([this] {
            test::Flush();
            return test::WindowCount() == windows_;
        })) << "a chat window outlived its companion";
        KytChatChannel_Free(chat_);
        KytChatWindow_SetOpener(nullptr, nullptr);
        KytChatWindow_SetHooks(nullptr);
        KytSettings_Free(settings_);
        g_peer = nullptr;
        KytI18n_Free(i18n_);
    }

    // A viewing side's companion over the record (or over no channel), started: its window is built.
    KytChatWindowView Open(bool withChannel = true)
    {
        // The second argument is 0 for the viewing side; the sharing side's test passes 1. Here
        // the window can be asked for right after Start, while the sharing side's has to be waited
        // for.
        companion_ = KytChatChannelEx_New(withChannel ? chat_ : nullptr, 0, settings_);
        EXPECT_NE(companion_, nullptr);
        EXPECT_EQ(KytChatChannelEx_Start(companion_), 1);
        KytChatWindowView view{};
        EXPECT_TRUE(KytChatWindow_GetView(KytChatChannelEx_GetWindow(companion_), &view));
        return view;
    }

    void Sync()
    {
        // Comes from a worker thread, so the window changes only when this thread pumps. The tests
        // wait for the message box to be enabled as the sign that the sync has arrived.
        OnWorker([this] { KytChatChannelEx_OnSync(chat_, static_cast<uint32_t>(std::time(nullptr)), 1, "Ann", 1, ""); });
    }

    void Type(const KytChatWindowView& v, const char* text)
    {
        // An ASSERT here leaves this helper but not the calling test, which goes on with the
        // failure recorded.
        QPlainTextEdit* editor = MessageEditor(v);
        ASSERT_NE(editor, nullptr);
        editor->setFocus();
        // Inserts at the cursor in one step and keeps what is already in the box. Line breaks go
        // in as text and do not count as the Return key, which would send.
        editor->insertPlainText(QString::fromUtf8(text));
        Pump();
    }

    KytI18n* i18n_ = nullptr;
    Peer peer_;
    KytSettings* settings_ = nullptr;
    KytChatChannel* chat_ = nullptr;
    KytChatChannelEx* companion_ = nullptr;
    Opened opened_;
    int windows_ = 0;
};

TEST_F(ChatWindowTest, BeforeTheSyncItWaitsHiddenAndTheSyncOpensTyping)
{
    const KytChatWindowView v = Open();
    ASSERT_NE(v.window, nullptr);
    EXPECT_FALSE(IsWindowVisible(v.window));
    QWidget* top = test::WidgetOf(v.window);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->windowTitle().toStdString(), "Drex Kyt Chat");
    RECT client{};
    GetClientRect(v.window, &client);
    // The client area is measured, so the 480 by 300 do not include the window's frame.
    EXPECT_EQ(client.right - client.left, 480);
    EXPECT_EQ(client.bottom - client.top, 300);
    // A notice starts with a line break and stands between asterisks, and the later tests compare
    // with the same form.
    EXPECT_EQ(Transcript(v), "\n*** Waiting for chat to start... ***\n");
    EXPECT_FALSE(Enabled(v.message));
    EXPECT_FALSE(Enabled(v.send));
    EXPECT_EQ(v.send->GetText(), std::string("Send Message"));

    Sync();
    ASSERT_TRUE(PumpUntil([&] { return Enabled(v.message); }));
    EXPECT_EQ(Transcript(v), "") << "the sync clears the transcript";
    EXPECT_FALSE(IsWindowVisible(v.window)) << "the sync does not show the window";
    EXPECT_FALSE(Enabled(v.send));

    // Send follows the box; Return sends; the own message is appended and the box emptied.
    Type(v, "hello there");
    EXPECT_TRUE(Enabled(v.send));
    // Return sends and leaves no line break behind: the box is empty afterwards.
    ASSERT_TRUE(test::SendKey(v.message->GetHandle(), VK_RETURN));
    Pump();
    ASSERT_EQ(peer_.sent.size(), 1u);
    EXPECT_EQ(peer_.sent[0], "hello there");
    EXPECT_EQ(MessageText(v), "");
    EXPECT_FALSE(Enabled(v.send));
    const std::string t = Transcript(v);
    // The line begins with something before the name that the test does not fix, so it looks for
    // the part from " Bob:" on instead of comparing the whole transcript.
    EXPECT_NE(t.find(" Bob:\n\nhello there\n"), std::string::npos) << t;
    // The Send button sends too.
    Type(v, "again");
    ClickSend(v);
    ASSERT_EQ(peer_.sent.size(), 2u);
    EXPECT_EQ(peer_.sent[1], "again");
}

TEST_F(ChatWindowTest, ATextWhileHiddenShowsTheWindowAndFocusesTheMessageBox)
{
    const KytChatWindowView v = Open();
    Sync();
    ASSERT_TRUE(PumpUntil([&] { return Enabled(v.message); }));
    ASSERT_FALSE(IsWindowVisible(v.window));
    // The message comes from a worker thread, as a real one would, and the window has to appear
    // without anyone asking for it.
    OnWorker([this] { KytChatChannelEx_OnText(chat_, 0, static_cast<uint32_t>(std::time(nullptr)), 7, "hi Bob"); });
    ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(v.window) != 0; }));
    EXPECT_TRUE(PumpUntil([&] { return MessageBoxFocused(v); })) << "the message box has no focus";
    const std::string t = Transcript(v);
    EXPECT_NE(t.find(" Ann:\n\nhi Bob\n"), std::string::npos) << t;
}

TEST_F(ChatWindowTest, OnlyBlanksAreNotSentAndAFailedSendKeepsTheText)
{
    const KytChatWindowView v = Open();
    Sync();
    ASSERT_TRUE(PumpUntil([&] { return Enabled(v.message); }));
    Type(v, "  \n \t \n ");
    ASSERT_TRUE(Enabled(v.send)) << "Send only looks at emptiness";
    // The blanks enable the button, because it looks only at whether the box is empty; the check
    // for white space comes at sending. Nothing is sent then and no notice is shown.
    ClickSend(v);
    EXPECT_TRUE(peer_.sent.empty()) << "white space was sent";
    EXPECT_EQ(Transcript(v), "");

    // The blanks are still in the box after the refused send, and Type adds to what is there, so
    // the box is emptied to make "lost words" its whole text.
    v.message->SetText("");
    peer_.sendResult = -1;
    Type(v, "lost words");
    ClickSend(v);
    // One attempt reached the record and got -1, which is what tells this case from the blanks
    // above.
    ASSERT_EQ(peer_.sent.size(), 1u);
    EXPECT_EQ(MessageText(v), "lost words") << "the text stays in the box";
    EXPECT_EQ(Transcript(v), "\n*** The message failed to send ***\n");
    QTextEdit* edit = TranscriptEditor(v);
    ASSERT_NE(edit, nullptr);
    // The transcript starts with a line break, so block 0 is empty and the notice is block 1.
    const QTextBlock notice = edit->document()->findBlockByNumber(1);
    bool red = false;
    // A block can be split into pieces of different formats, so it is enough that one of them has
    // the error colour.
    for (auto it = notice.begin(); !it.atEnd(); ++it)
        red = red || it.fragment().charFormat().foreground().color() == QColor(0xDC, 0x2A, 0x2A);
    EXPECT_TRUE(red) << "the send error is an error notice";
}

TEST_F(ChatWindowTest, TheMessageBoxTakesAtMost512Characters)
{
    const KytChatWindowView v = Open();
    Sync();
    ASSERT_TRUE(PumpUntil([&] { return Enabled(v.message); }));
    // The 600 characters go in as one insertion, which is cut to the first 512 and not refused as
    // a whole; the other 88 are lost.
    Type(v, std::string(600, 'm').c_str());
    EXPECT_EQ(MessageText(v), std::string(512, 'm'));
    ClickSend(v);
    ASSERT_EQ(peer_.sent.size(), 1u);
    EXPECT_EQ(peer_.sent[0].size(), 512u);
}

TEST_F(ChatWindowTest, AWindowMadeAfterTheSyncAndANameChangeIsReadyAndSaysWithWhom)
{
    // The companion is not started yet, so the sync and the name change arrive while there is no
    // window. The window that Start makes must pick up that state by itself.
    companion_ = KytChatChannelEx_New(chat_, 0, settings_);
    ASSERT_NE(companion_, nullptr);
    {
        // The lock is given back before the sync. RemoteName takes the same mutex on the worker
        // thread, and holding it here while OnWorker joins would block both.
        std::lock_guard<std::mutex> guard(peer_.lock);
        peer_.remoteName = "Ann\nBob:"; // a control character in a peer's name is shown as '?'
    }
    Sync();
    OnWorker([this] { KytChatChannelEx_OnNameChange(chat_, static_cast<uint32_t>(std::time(nullptr)), "Ann"); });
    ASSERT_EQ(KytChatChannelEx_Start(companion_), 1);
    KytChatWindowView v{};
    ASSERT_TRUE(KytChatWindow_GetView(KytChatChannelEx_GetWindow(companion_), &v));
    EXPECT_TRUE(Enabled(v.message));
    // The name shown is the one the record's function returns, "Ann\nBob:" with its line break
    // turned into '?', and not the plain "Ann" passed to the handlers.
    EXPECT_EQ(Transcript(v), "\n*** You are chatting with Ann?Bob: ***\n");
    // A later name change says the new name.
    {
        std::lock_guard<std::mutex> guard(peer_.lock);
        peer_.remoteName = "Anne";
    }
    OnWorker([this] { KytChatChannelEx_OnNameChange(chat_, static_cast<uint32_t>(std::time(nullptr)), "Anne"); });
    // "Ann?Bob:" does not contain "Anne", so the earlier notice cannot end the wait.
    ASSERT_TRUE(PumpUntil([&] { return Transcript(v).find("Anne") != std::string::npos; }));
    EXPECT_NE(Transcript(v).find("\n*** You are chatting with Anne ***\n"), std::string::npos);
}

TEST_F(ChatWindowTest, WithoutAChannelChatIsNotAvailableAndTypingStaysOff)
{
    // No pumping is needed: the notice is there as soon as Start has built the window, and no sync
    // is going to come.
    const KytChatWindowView v = Open(false);
    EXPECT_EQ(Transcript(v), "\n*** Chat is not available ***\n");
    EXPECT_FALSE(Enabled(v.message));
    EXPECT_FALSE(Enabled(v.send));
}

TEST_F(ChatWindowTest, AClickedWebAddressOpensAndNoOtherSchemeEver)
{
    const KytChatWindowView v = Open();
    Sync();
    ASSERT_TRUE(PumpUntil([&] { return Enabled(v.message); }));
    OnWorker([this] {
        KytChatChannelEx_OnText(chat_, 0, static_cast<uint32_t>(std::time(nullptr)), 1,
                                "file:///etc/passwd and https://example.com/page");
    });
    ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(v.window) != 0; }));
    QTextEdit* edit = TranscriptEditor(v);
    ASSERT_NE(edit, nullptr);
    const QString text = edit->toPlainText();
    auto click = [&](const char* part) {
        // Three characters into the address puts the click inside the link and not on its edge.
        // The index in the plain text also serves as the position in the document.
        const int at = static_cast<int>(text.indexOf(QString::fromUtf8(part))) + 3;
        QTextCursor c(edit->document());
        c.setPosition(at);
        // The viewport is the part of a text editor that receives the mouse, and cursorRect is
        // given in its coordinates.
        QTest::mouseClick(edit->viewport(), Qt::LeftButton, {}, edit->cursorRect(c).center());
        Pump();
    };
    // The file address goes first, while the list of opened addresses is still empty, so that an
    // entry could come from nothing else.
    click("file:");
    EXPECT_TRUE(opened_.addresses.empty()) << "a file link opened";
    click("https:");
    ASSERT_EQ(opened_.addresses.size(), 1u);
    EXPECT_EQ(opened_.addresses[0], "https://example.com/page");
    // A link report of another scheme (as another link detector could make one) is still not opened.
    const int from = static_cast<int>(text.indexOf(QStringLiteral("file:")));
    ENLINK link{};
    link.nmhdr.hwndFrom = v.transcript->GetHandle();
    link.nmhdr.code = EN_LINK;
    link.msg = WM_LBUTTONUP;
    link.chrg.cpMin = from;
    link.chrg.cpMax = from + 18;
    // The report goes to the window that receives notifications, not to the transcript.
    // SendMessageW returns after the handling, so a pointer to the local link is enough.
    SendMessageW(v.window, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&link));
    Pump();
    EXPECT_EQ(opened_.addresses.size(), 1u) << "the file link reached the opener";
}

TEST_F(ChatWindowTest, ClosingHidesAndTheCompanionShowsItAgain)
{
    const KytChatWindowView v = Open();
    Sync();
    ASSERT_TRUE(PumpUntil([&] { return Enabled(v.message); }));
    OnWorker([this] { KytChatChannelEx_Show(companion_); });
    ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(v.window) != 0; }));
    // Closing has to leave the window alive but hidden, because the companion keeps it and shows
    // the same one again below.
    SendMessageW(v.window, WM_CLOSE, 0, 0);
    Pump();
    EXPECT_TRUE(IsWindow(v.window)) << "closing destroyed the window";
    EXPECT_FALSE(IsWindowVisible(v.window));
    OnWorker([this] { KytChatChannelEx_Show(companion_); });
    ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(v.window) != 0; }));
    EXPECT_TRUE(PumpUntil([&] { return MessageBoxFocused(v); })) << "the message box has no focus";
}

TEST_F(ChatWindowTest, TheSharingSidesWindowComesAndGoesFromItsOwnThread)
{
    companion_ = KytChatChannelEx_New(chat_, 1, settings_);
    ASSERT_NE(companion_, nullptr);
    ASSERT_EQ(KytChatChannelEx_Start(companion_), 1);
    KytChatWindowView v{};
    // The window is built on another path than the viewing side's, so GetView gives false until it
    // is there and the test asks again while it pumps.
    ASSERT_TRUE(PumpUntil([&] { return KytChatWindow_GetView(KytChatChannelEx_GetWindow(companion_), &v); }));
    EXPECT_EQ(test::WindowCount() > windows_, true);
    EXPECT_EQ(Transcript(v), "\n*** Waiting for chat to start... ***\n");
    // Free joins the companion's thread, which destroys the window: it goes on this thread's loop (TearDown).
}

TEST_F(ChatWindowTest, AWindowDestroyedBeforeItWasBuiltIsNeverBuilt)
{
    KytChatWindow* window = nullptr;
    // Both calls are made while this thread waits in join, so its loop has no chance to build the
    // window between them.
    OnWorker([&] {
        window = KytChatWindow_New(nullptr, nullptr);
        KytChatWindow_Destroy(window);
    });
    ASSERT_NE(window, nullptr);
    // A queued build would need a turn of this loop to happen, so the loop gets two before the
    // windows are counted.
    Pump();
    Pump();
    EXPECT_EQ(test::WindowCount(), windows_);
}

} // namespace
