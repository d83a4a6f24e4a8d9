// The file transfer window: what a row shows in each state (status texts, progress bar, action button), the user's
// actions on a row and their answers (at once or later), the history, opening only what was received into the
// download folder, and the window as the interface of a transfer companion on a thread of its own.
#include "app/filetransfer_window.h"

#include "channel/filetransfer/companion.h"
#include "channel/filetransfer/filetransfer.h"
#include "utils/app.h"
#include "platform/ui/progress.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/window.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "utils/i18n.h"
#include "utils/log.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kyt::win;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// The time FakeTick reports. It is not reset between tests and moves only when a test sets it, so
// tests that advance it read a start value first and set times relative to that.
std::atomic<uint64_t> g_now{1000000};

// Handed to the window as its tick source. It takes no argument, so the time it reports has to
// live outside the fixture.
uint64_t FakeTick()
{
    return g_now.load();
}

// Builds expected texts with the library's own formatter, so the tests pin how a status line is
// put together and not how a byte count is spelled.
std::string Size(uint64_t bytes)
{
    char out[KYT_FILE_TRANSFER_SIZE_STRING] = {};
    KytFileTransfer_GetSizeString(bytes, out);
    return out;
}

// The same for durations. The tests ask for one unit for the time remaining and leave the default
// of two for the time a finished transfer took.
std::string Took(uint64_t ms, int units = 2)
{
    char out[KYT_FILE_TRANSFER_TIME_STRING] = {};
    KytFileTransfer_GetTimeString(ms, out, units);
    return out;
}

void Pump()
{
    // Handling one event can post another, so a few rounds are run and not just one.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Pumps the UI thread until done() or a bound for a loaded machine passes.
bool PumpUntil(const std::function<bool()>& done)
{
    // The pumping happens inside the polled condition because the waiting thread is the UI thread
    // itself: if it merely slept, posted messages would not be handled. Pump comes before done(),
    // so the check sees what has just been delivered.
    return kyt_test::WaitUntil(
        [&] {
            Pump();
            return done();
        },
        60s);
}

// The English texts, the fake clock, and a window.
class TransferWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        i18n_ = KytI18n_New(false);
        ASSERT_NE(i18n_, nullptr);
        KytI18n_SetLanguagePath(i18n_, KYT_SOURCE_DIR "/resources/i18n");
        KytI18n_Init(i18n_);
        // The clock is replaced before the window exists, so that a row's start time and the later
        // ticks come from the same source.
        KytFileTransferUi_SetTickSource(FakeTick);
        w_ = KytFileTransferUi_New(nullptr);
        ASSERT_NE(w_, nullptr);
        hwnd_ = KytFileTransferUi_GetHandle(w_);
    }
    void TearDown() override
    {
        // The window goes first, while the clock and the texts it was made with are still in
        // place. The last Pump drains what is still queued, so that it does not run during the
        // next test.
        KytFileTransferUi_Free(w_);
        KytFileTransferUi_SetTickSource(nullptr);
        KytI18n_Free(i18n_);
        Pump();
    }

    KytFileTransferRow Row(uint16_t id) const
    {
        KytFileTransferRow row;
        // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns
        // void.
        EXPECT_TRUE(KytFileTransferUi_FindRow(w_, id, &row)) << "no row " << id;
        return row;
    }
    // SendMessageW returns after the message has been handled, so a test can check the row on the
    // next line. What goes through the Post functions is only queued and needs PumpUntil.
    void Send(UINT msg, WPARAM wParam, LPARAM lParam = 0) { SendMessageW(hwnd_, msg, wParam, lParam); }
    // The row's id travels in the low word and the command in the high word. Commands that concern
    // no single row, such as clearing the history or sending a file, pass id 0.
    void Command(uint16_t command, uint16_t id) { Send(WM_COMMAND, MAKEWPARAM(id, command)); }

    // These start as null because gtest runs TearDown even when an ASSERT in SetUp has failed, and
    // TearDown reads them.
    KytI18n* i18n_ = nullptr;
    KytFileTransferUi* w_ = nullptr;
    HWND hwnd_ = nullptr;
};

TEST_F(TransferWindow, IsTheHiddenTopLevelWindowOfItsClassAndShowsItselfForANewTransfer)
{
    WCHAR title[64] = {};
    GetWindowTextW(hwnd_, title, 64);
    // The title is viewed as char16_t so that it can be compared with a u"" literal.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(title)), u"Drex Kyt File Transfers");
    EXPECT_FALSE(IsWindowVisible(hwnd_));
    RECT client{};
    GetClientRect(hwnd_, &client);
    EXPECT_EQ(client.right - client.left, 480);
    EXPECT_EQ(client.bottom - client.top, 240);

    // Uses just the window handle, as a caller on another thread would. The entry is queued, and
    // handling it is what both adds the row and shows the window.
    ASSERT_TRUE(KytFileTransferUi_PostNewEntry(hwnd_, 4, 10, "/somewhere/a.txt", false));
    EXPECT_TRUE(PumpUntil([&] { return KytFileTransferUi_GetEntryCount(w_) == 1; }));
    EXPECT_TRUE(IsWindowVisible(hwnd_));
    // Closing hides it; the rows stay.
    SendMessageW(hwnd_, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindowVisible(hwnd_));
    EXPECT_TRUE(IsWindow(hwnd_));
    EXPECT_EQ(KytFileTransferUi_GetEntryCount(w_), 1u);
    Send(KYT_FT_MSG_SHOW, 0);
    EXPECT_TRUE(IsWindowVisible(hwnd_));
    // Live windows are reached by index. With one window, index 0 is that window and index 1 is
    // past the end and gives null.
    EXPECT_EQ(KytFileTransferUi_GetLive(0), w_);
    EXPECT_EQ(KytFileTransferUi_GetLive(1), nullptr);
}

TEST_F(TransferWindow, TheStatusLineFollowsTheTransfer)
{
    // The row is added at this tick, so the elapsed times below count from here.
    const uint64_t start = g_now;
    const uint64_t total = 1000000;
    ASSERT_NE(KytFileTransferUi_AddEntry(w_, 1, total, "/data/in/report.pdf", false), nullptr);
    KytFileTransferRow r = Row(1);
    EXPECT_EQ(r.name, "report.pdf");
    EXPECT_EQ(r.state, KYT_FT_STATE_TRANSFERRING);
    EXPECT_EQ(r.status, Size(0) + " of " + Size(total) + " (0%)");
    EXPECT_TRUE(r.actionVisible);
    EXPECT_EQ(r.action, KYT_FT_ACTION_CANCEL);

    // Within the first second: no rate yet.
    g_now = start + 500;
    Send(KYT_FT_MSG_PROGRESS, 1, 100000);
    EXPECT_EQ(Row(1).status, Size(100000) + " of " + Size(total) + " (10%)");
    EXPECT_EQ(Row(1).progress, 10);
    // Less than 250 ms later the text waits; the bar does not.
    g_now = start + 600;
    Send(KYT_FT_MSG_PROGRESS, 1, 200000);
    EXPECT_EQ(Row(1).status, Size(100000) + " of " + Size(total) + " (10%)");
    EXPECT_EQ(Row(1).progress, 20);
    // After two seconds, 500000 bytes: 250000 bytes a second, two seconds left.
    g_now = start + 2000;
    Send(KYT_FT_MSG_PROGRESS, 1, 500000);
    // The rate is the average since the start: 500000 bytes in 2000 ms. Measured from the previous
    // message instead, 300000 bytes in 1400 ms would give about 214285 a second and a different
    // text.
    EXPECT_EQ(Row(1).status, Took(2000, 1) + " remaining - " + Size(500000) + " of " + Size(total) + " (50%) - " +
                                 Size(250000) + "/sec");
    // Paused: at once, whatever the last text's age.
    g_now = start + 2010;
    // Only 10 ms have passed since the last text, well within the 250 ms for which a progress text
    // would wait. The message carries no byte count, so the 500000 shown is what the row
    // remembered.
    Send(KYT_FT_MSG_PAUSED, 1);
    r = Row(1);
    EXPECT_EQ(r.state, KYT_FT_STATE_PAUSED);
    EXPECT_EQ(r.status, "Paused - " + Size(500000) + " of " + Size(total) + " (50%)");
    EXPECT_EQ(r.progressState, PBST_PAUSED);
    EXPECT_TRUE(r.actionVisible);
    Send(KYT_FT_MSG_RESUMED, 1);
    EXPECT_EQ(Row(1).state, KYT_FT_STATE_TRANSFERRING);
    EXPECT_EQ(Row(1).progressState, PBST_NORMAL);
    // Finished: the final count, 100%, the time it took; a received file's row offers its folder.
    g_now = start + 64000;
    // This message brings the final count with it. The row last knew of 500000 bytes, and no
    // separate progress message reports the rest.
    Send(KYT_FT_MSG_FINISHED, 1, static_cast<LPARAM>(total));
    r = Row(1);
    EXPECT_EQ(r.state, KYT_FT_STATE_COMPLETED);
    EXPECT_EQ(r.status, "Completed - " + Size(total) + " in " + Took(64000));
    EXPECT_EQ(r.progress, 100);
    EXPECT_TRUE(r.actionVisible);
    EXPECT_EQ(r.action, KYT_FT_ACTION_FOLDER);
    // A completion that comes again keeps the first time.
    g_now = start + 90000;
    Send(KYT_FT_MSG_COMPLETED, 1);
    EXPECT_EQ(Row(1).status, "Completed - " + Size(total) + " in " + Took(64000));
}

TEST_F(TransferWindow, EachEndHasItsTextAndButton)
{
    // Each case sends its end message to a fresh row without any progress before it, so text, bar
    // and button follow from the end state and the direction alone.
    const struct {
        const char* name;
        bool sending;
        UINT message;
        int32_t state;
        std::string status;
        bool actionVisible;
        int32_t action;
        int32_t progressState;
    } cases[] = {
        {"received, failed", false, KYT_FT_MSG_FAILED, KYT_FT_STATE_FAILED, "Failed - an unexpected error occurred",
         false, KYT_FT_ACTION_CANCEL, PBST_ERROR},
        {"received, cancelled", false, KYT_FT_MSG_CANCELLED, KYT_FT_STATE_CANCELLED, "Cancelled", false,
         KYT_FT_ACTION_RETRY, PBST_ERROR},
        {"sent, cancelled: it can be sent again", true, KYT_FT_MSG_CANCELLED, KYT_FT_STATE_CANCELLED, "Cancelled",
         true, KYT_FT_ACTION_RETRY, PBST_ERROR},
        {"sent, completed: no folder to open", true, KYT_FT_MSG_COMPLETED, KYT_FT_STATE_COMPLETED,
         "Completed - " + Size(300) + " in " + Took(0), false, KYT_FT_ACTION_FOLDER, PBST_NORMAL},
    };
    uint16_t id = 10;
    for (const auto& c : cases) {
        ++id;
        // The clock stands still in this loop, which is why the completed case expects a duration
        // of 0.
        ASSERT_NE(KytFileTransferUi_AddEntry(w_, id, 300, "/x/f.bin", c.sending), nullptr) << c.name;
        Send(c.message, id);
        const KytFileTransferRow r = Row(id);
        EXPECT_EQ(r.state, c.state) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.actionVisible, c.actionVisible) << c.name;
        // A hidden button's action is not compared, so the action listed for those cases has no
        // effect.
        if (c.actionVisible) {
            EXPECT_EQ(r.action, c.action) << c.name;
        }
        EXPECT_EQ(r.progressState, c.progressState) << c.name;
        // The bar is full for a failed row as well as for a completed one, though no bytes were
        // reported. PBST_ERROR tells the failure apart, while a cancelled row goes back to 0.
        EXPECT_EQ(r.progress, c.state == KYT_FT_STATE_CANCELLED ? 0 : 100) << c.name;
    }
    // An empty file is whole at once; a slow one has no rate text and an unknown time.
    ASSERT_NE(KytFileTransferUi_AddEntry(w_, 30, 0, "/x/empty", false), nullptr);
    // With a total of 0 a percentage would mean dividing by zero, so this case has a fixed answer
    // of 100%.
    EXPECT_EQ(Row(30).status, Size(0) + " of " + Size(0) + " (100%)");
    const uint64_t start = g_now;
    ASSERT_NE(KytFileTransferUi_AddEntry(w_, 31, 100000, "/x/slow", false), nullptr);
    g_now = start + 3000;
    Send(KYT_FT_MSG_PROGRESS, 31, 1500);
    // 1500 bytes in 3000 ms is half a byte per millisecond, which the text shows as a rate of 0.
    // No time can be worked out from a zero rate, hence the question mark. The share, 1.5 percent,
    // is cut to 1.
    EXPECT_EQ(Row(31).status, "? remaining - " + Size(1500) + " of " + Size(100000) + " (1%) - 0/sec");
    // Messages for a transfer without a row change nothing.
    Send(KYT_FT_MSG_FAILED, 999);
    // Four rows from the table plus ids 30 and 31. The message for id 999 must not have made a
    // seventh.
    EXPECT_EQ(KytFileTransferUi_GetEntryCount(w_), 6u);
}

TEST_F(TransferWindow, ARowShownAgainStartsOver)
{
    ASSERT_NE(KytFileTransferUi_AddEntry(w_, 5, 100, "/in/first.txt", false), nullptr);
    Send(KYT_FT_MSG_PROGRESS, 5, 60);
    Send(KYT_FT_MSG_FAILED, 5);
    // The same id again reuses the row instead of adding one. The 60 bytes and the failed state of
    // the first use must not show through, so name, total, count, state and bar are all checked.
    ASSERT_NE(KytFileTransferUi_AddEntry(w_, 5, 200, "/in/second.txt", false), nullptr);
    EXPECT_EQ(KytFileTransferUi_GetEntryCount(w_), 1u);
    const KytFileTransferRow r = Row(5);
    EXPECT_EQ(r.name, "second.txt");
    EXPECT_EQ(r.total, 200u);
    EXPECT_EQ(r.transferred, 0u);
    EXPECT_EQ(r.state, KYT_FT_STATE_TRANSFERRING);
    EXPECT_EQ(r.progressState, PBST_NORMAL);
    // Newest first.
    ASSERT_NE(KytFileTransferUi_AddEntry(w_, 6, 1, "/in/third.txt", true), nullptr);
    KytFileTransferRow first;
    ASSERT_TRUE(KytFileTransferUi_GetRow(w_, 0, &first));
    EXPECT_EQ(first.id, 6);
    // Two rows exist, so index 2 is past the end and gives false. The history test relies on this
    // to end its loop over the rows.
    EXPECT_FALSE(KytFileTransferUi_GetRow(w_, 2, &first));
}

// What the callbacks saw, and what they answer.
// (The companion's callbacks run on its thread, the checks on the UI thread.)
struct Calls {
    // Mutable so that the const readers can lock it too.
    mutable std::mutex lock;
    std::vector<std::string> log;
    // The value every callback returns: above 0 means done at once, 0 means the answer comes
    // later, below 0 means refused. It is atomic because a test may change it while callbacks run
    // on another thread.
    std::atomic<int> answer{1};
    // The id OnRetry gives to the new transfer when it answers at once.
    std::atomic<uint16_t> retryId{0};
    // Records the call and returns the current answer, so setting one field steers all the
    // callbacks.
    int Add(const std::string& call)
    {
        std::lock_guard<std::mutex> guard(lock);
        log.push_back(call);
        return answer;
    }
    // Returns a copy, so the caller can go through it without holding the lock while further calls
    // are being recorded.
    std::vector<std::string> Log() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return log;
    }
    bool Saw(const std::string& call) const
    {
        const std::vector<std::string> all = Log();
        return std::find(all.begin(), all.end(), call) != all.end();
    }
};

int OnCreate(void* user, const char* path)
{
    return static_cast<Calls*>(user)->Add(std::string("create ") + path);
}

// The id goes both ways: it arrives as the cancelled transfer's id, which is logged first, and
// leaves as the new one. It is replaced only for a positive answer; with 0 the new id comes later
// with the posted result.
int OnRetry(void* user, const char* path, uint16_t* id)
{
    auto* c = static_cast<Calls*>(user);
    const int answer = c->Add("retry " + std::to_string(*id) + " " + path);
    if (answer > 0)
        *id = c->retryId;
    return answer;
}

// The callbacks receive an id but not which action was asked for. One plain function per N makes
// that visible in the log: 0 is suspend, 1 is resume, 2 is cancel.
template <int N> int OnId(void* user, uint16_t id)
{
    static const char* const names[] = {"suspend", "resume", "cancel"};
    return static_cast<Calls*>(user)->Add(std::string(names[N]) + " " + std::to_string(id));
}

TEST_F(TransferWindow, TheUsersActionsApplyWhenTheyAreAnswered)
{
    Calls calls;
    ASSERT_TRUE(KytFileTransferUi_RegisterCallback(w_, "Create", KytCallbackFunction(OnCreate), &calls));
    ASSERT_TRUE(KytFileTransferUi_RegisterCallback(w_, "Retry", KytCallbackFunction(OnRetry), &calls));
    ASSERT_TRUE(KytFileTransferUi_RegisterCallback(w_, "Suspend", KytCallbackFunction(OnId<0>), &calls));
    ASSERT_TRUE(KytFileTransferUi_RegisterCallback(w_, "Resume", KytCallbackFunction(OnId<1>), &calls));
    ASSERT_TRUE(KytFileTransferUi_RegisterCallback(w_, "Cancel", KytCallbackFunction(OnId<2>), &calls));
    // A name the window does not know is refused at registration.
    EXPECT_FALSE(KytFileTransferUi_RegisterCallback(w_, "Delete", KytCallbackFunction(OnCreate), &calls));
    ASSERT_NE(KytFileTransferUi_AddEntry(w_, 7, 1000, "/out/up.bin", true), nullptr);

    // Answered at once.
    Command(KYT_FT_CMD_PAUSE, 7);
    EXPECT_EQ(Row(7).state, KYT_FT_STATE_PAUSED);
    Command(KYT_FT_CMD_RESUME, 7);
    EXPECT_EQ(Row(7).state, KYT_FT_STATE_TRANSFERRING);
    // Refused: nothing changes.
    calls.answer = -1;
    Command(KYT_FT_CMD_CANCEL, 7);
    EXPECT_EQ(Row(7).state, KYT_FT_STATE_TRANSFERRING);
    // Answered later: the row waits for the answer, and a failed answer leaves it.
    calls.answer = 0;
    Command(KYT_FT_CMD_CANCEL, 7);
    EXPECT_EQ(Row(7).state, KYT_FT_STATE_TRANSFERRING);
    // The id is in the low word of wParam, the request in the high word, and the answer in lParam.
    // Going through uint32_t leaves the upper half of a 64-bit lParam zero, so the answer must be
    // read as a signed 32-bit value: taken whole it would be 4294967295 and look like success.
    Send(KYT_FT_MSG_RESULT, 7 | (KYT_FILE_TRANSFER_REQUEST_CANCEL << 16), static_cast<LPARAM>(uint32_t(-1)));
    EXPECT_EQ(Row(7).state, KYT_FT_STATE_TRANSFERRING);
    // The arguments after the request are the row's id, the id it has from now on, and the answer.
    // A cancel keeps its id, so 7 is given twice; the retry below passes 7 and 12.
    ASSERT_TRUE(KytFileTransferUi_PostResult(hwnd_, KYT_FILE_TRANSFER_REQUEST_CANCEL, 7, 7, 1));
    EXPECT_TRUE(PumpUntil([&] { return Row(7).state == KYT_FT_STATE_CANCELLED; }));
    EXPECT_TRUE(Row(7).actionVisible);
    // The retry button sends the file again under the id the answer names, from the start.
    Send(KYT_FT_MSG_PROGRESS, 7, 0);
    HWND button = KytFileTransferUi_GetActionWindow(w_, 7);
    ASSERT_NE(button, nullptr);
    RECT rc{};
    GetClientRect(button, &rc);
    const LPARAM centre = MAKELPARAM((rc.right - rc.left) / 2, (rc.bottom - rc.top) / 2);
    // A real click, button down and up at the centre, so that the path from the row's button to
    // the callback is covered as well as the command.
    SendMessageW(button, WM_LBUTTONDOWN, MK_LBUTTON, centre);
    SendMessageW(button, WM_LBUTTONUP, 0, centre);
    EXPECT_TRUE(PumpUntil([&] { return calls.Saw("retry 7 /out/up.bin"); }));
    // The answer is still 0 here, so the click has only made the request. This posted result is
    // what restarts the row.
    ASSERT_TRUE(KytFileTransferUi_PostResult(hwnd_, KYT_FILE_TRANSFER_REQUEST_RETRY, 7, 12, 1));
    KytFileTransferRow r;
    ASSERT_TRUE(PumpUntil([&] { return KytFileTransferUi_FindRow(w_, 12, &r); }));
    EXPECT_EQ(r.state, KYT_FT_STATE_TRANSFERRING);
    EXPECT_EQ(r.transferred, 0u);
    // The row was renumbered and not copied: nothing is left under the old id.
    EXPECT_FALSE(KytFileTransferUi_FindRow(w_, 7, &r));
    // Answered at once with a new id.
    Send(KYT_FT_MSG_CANCELLED, 12);
    calls.answer = 1;
    calls.retryId = 13;
    Command(KYT_FT_CMD_RETRY, 12);
    EXPECT_EQ(Row(13).state, KYT_FT_STATE_TRANSFERRING);
    // A received file cannot be sent again from here.
    ASSERT_NE(KytFileTransferUi_AddEntry(w_, 20, 10, "/in/down.bin", false), nullptr);
    Send(KYT_FT_MSG_CANCELLED, 20);
    const size_t before = calls.Log().size();
    Command(KYT_FT_CMD_RETRY, 20);
    // The callback is not even asked, so the refusal comes from the window and not from the
    // answer, which is 1 at this point.
    EXPECT_EQ(calls.Log().size(), before);
    EXPECT_EQ(Row(20).state, KYT_FT_STATE_CANCELLED);

    // Send File asks for a file (the dialog with its one filter) and hands the path to "Create".
    const std::string chosen = ::testing::TempDir() + "ft_window_chosen.txt";
    std::ofstream(chosen) << "x";
    std::vector<std::u16string> filters;
    // Stands in for the user: it notes the filters offered and picks the file. It captures locals
    // by reference, so it is taken out again before they go.
    kyt::win::test::SetFileDialogHook([&](kyt::win::test::FileDialogControl& dialog) {
        filters = dialog.NameFilters();
        dialog.Choose(QString::fromStdString(chosen).toStdU16String());
    });
    Command(KYT_FT_CMD_SEND_FILE, 0);
    kyt::win::test::SetFileDialogHook(nullptr);
    EXPECT_EQ(filters, (std::vector<std::u16string>{u"All Files (*.*)"}));
    // The whole log in order. "cancel 7" appears twice, once refused and once answered later, and
    // the attempt on row 20 left nothing.
    EXPECT_EQ(calls.Log(), (std::vector<std::string>{"suspend 7", "resume 7", "cancel 7", "cancel 7",
                                                   "retry 7 /out/up.bin", "retry 12 /out/up.bin", "create " + chosen}));
    std::remove(chosen.c_str());
}

TEST_F(TransferWindow, TheHistoryKeepsWhatIsStillTransferring)
{
    const struct {
        uint16_t id;
        UINT end; // 0: still transferring
    } rows[] = {{1, 0}, {2, KYT_FT_MSG_PAUSED}, {3, KYT_FT_MSG_CANCELLED}, {4, KYT_FT_MSG_COMPLETED},
                {5, KYT_FT_MSG_FAILED}, {6, 0}};
    for (const auto& r : rows) {
        ASSERT_NE(KytFileTransferUi_AddEntry(w_, r.id, 10, "/in/f", false), nullptr);
        if (r.end)
            Send(r.end, r.id);
    }
    // Removing one row: any but a transferring one.
    Command(KYT_FT_CMD_REMOVE, 1);
    EXPECT_EQ(KytFileTransferUi_GetEntryCount(w_), 6u);
    Command(KYT_FT_CMD_REMOVE, 4);
    EXPECT_EQ(KytFileTransferUi_GetEntryCount(w_), 5u);
    // Clearing: everything not transferring goes, a paused row too.
    Command(KYT_FT_CMD_CLEAR_HISTORY, 0);
    std::vector<uint16_t> left;
    KytFileTransferRow r;
    for (size_t i = 0; KytFileTransferUi_GetRow(w_, i, &r); ++i)
        left.push_back(r.id);
    // Rows 2, 3 and 5 go here, after row 4 went by itself. Rows are listed newest first, so 6
    // comes before 1.
    EXPECT_EQ(left, (std::vector<uint16_t>{6, 1}));
}

// Writes the user's settings file of this process (the test binary's own data folder).
struct UserSettings {
    std::string path;
    explicit UserSettings(const std::string& json)
    {
        KytApp* app = KytApp_Get();
        // Copied into a string before the app is released, so nothing depends on the returned
        // pointer afterwards. A null becomes an empty path, for which no file is written or
        // removed.
        path = KytApp_GetConfigFile(app) ? KytApp_GetConfigFile(app) : "";
        KytApp_Release();
        if (!path.empty())
            std::ofstream(path) << json;
    }
    ~UserSettings()
    {
        if (!path.empty())
            std::remove(path.c_str());
    }
};

// Gives an empty string when the app names no folder. Callers must check for that before they
// create or delete anything beneath it.
std::string DownloadFolder()
{
    KytApp* app = KytApp_Get();
    std::string folder = KytApp_GetDownloadPath(app) ? KytApp_GetDownloadPath(app) : "";
    KytApp_Release();
    return folder;
}

TEST_F(TransferWindow, OnlyAFileReceivedIntoTheDownloadFolderIsOpened)
{
    const fs::path downloads = DownloadFolder();
    ASSERT_FALSE(downloads.empty());
    fs::create_directories(downloads);
    kyt_test::TempDir other("ft_window_other");
    ASSERT_TRUE(other.ok());
    std::ofstream(downloads / "got.txt") << "got";
    std::ofstream(other.Path("elsewhere.txt")) << "x";
    fs::create_directories(downloads / "sub");
    std::ofstream(downloads / "sub" / "deep.txt") << "x";
    // The link lies directly in the download folder but leads out of it. A check on the path's
    // text would accept it; only the resolved target shows where the file is.
    fs::create_symlink(other.Path("elsewhere.txt"), downloads / "link.txt");
    struct Case {
        const char* name;
        std::string path;
        bool sending;
        UINT end;
        bool opens;
    } cases[] = {
        {"received into the download folder", (downloads / "got.txt").string(), false, KYT_FT_MSG_COMPLETED, true},
        {"through a dotted path", (downloads / "sub" / ".." / "got.txt").string(), false, KYT_FT_MSG_COMPLETED, true},
        {"sent from there", (downloads / "got.txt").string(), true, KYT_FT_MSG_COMPLETED, false},
        {"not completed", (downloads / "got.txt").string(), false, KYT_FT_MSG_FAILED, false},
        {"still transferring", (downloads / "got.txt").string(), false, 0, false},
        {"outside the folder", other.Path("elsewhere.txt"), false, KYT_FT_MSG_COMPLETED, false},
        {"in a folder below it", (downloads / "sub" / "deep.txt").string(), false, KYT_FT_MSG_COMPLETED, false},
        {"a link out of it", (downloads / "link.txt").string(), false, KYT_FT_MSG_COMPLETED, false},
        {"a folder", (downloads / "sub").string(), false, KYT_FT_MSG_COMPLETED, false},
        {"gone", (downloads / "missing.txt").string(), false, KYT_FT_MSG_COMPLETED, false},
    };
    // Ids follow the table's order from 101, and the checks below name 101, 103 and 106 directly.
    // A case put in before those shifts their numbers.
    uint16_t id = 100;
    for (const Case& c : cases) {
        ++id;
        ASSERT_NE(KytFileTransferUi_AddEntry(w_, id, 3, c.path.c_str(), c.sending), nullptr);
        if (c.end)
            Send(c.end, id);
        EXPECT_EQ(KytFileTransferUi_CanOpen(w_, id), c.opens) << c.name;
    }
    // A refusal is logged and opens nothing (no handler is started: the checks come first).
    {
        // The capture is limited to this block, so each count covers just these two commands. 103
        // is the sent file and 106 the one outside the folder; opening the containing folder is
        // refused on the same grounds as opening the file.
        kyt_test::LogCapture log;
        Command(KYT_FT_CMD_OPEN_FILE, 103);
        Command(KYT_FT_CMD_OPEN_FOLDER, 106);
        EXPECT_EQ(log.Count(KYT_LOG_WARN, "is not opened: it was sent, not received"), 1);
        EXPECT_EQ(log.Count(KYT_LOG_WARN, "is not opened: it is not in the download folder"), 1);
    }
    // The folder the user's settings name takes the download folder's place.
    {
        UserSettings settings("{\"FileDownloadPath\": \"" + other.path() + "\"}");
        // The window and its rows existed before the settings file did, so the folder must be
        // looked up when the question is asked. The two answers swap: 106 is now inside and 101
        // outside.
        EXPECT_TRUE(KytFileTransferUi_CanOpen(w_, 106));
        EXPECT_FALSE(KytFileTransferUi_CanOpen(w_, 101));
    }
    // With the settings file gone, the default folder counts again.
    EXPECT_TRUE(KytFileTransferUi_CanOpen(w_, 101));
    // create_symlink throws if the name already exists, so a link left behind would stop the next
    // run.
    fs::remove_all(downloads / "sub");
    fs::remove(downloads / "link.txt");
    fs::remove(downloads / "got.txt");
}

TEST(TransferFormat, FillsTextArgumentsSafely)
{
    // Arguments are text even for %d, and a doubled percent sign gives a single one.
    EXPECT_EQ(KytFileTransferUi_Format("%s of %s (%d%%)", {"1 KB", "2 KB", "50"}), "1 KB of 2 KB (50%)");
    // A missing argument becomes empty text instead of being read from beyond the list.
    EXPECT_EQ(KytFileTransferUi_Format("%s and %s", {"one"}), "one and ");
    // Specifiers it does not handle, and a lone percent sign at the end, are copied as they stand.
    EXPECT_EQ(KytFileTransferUi_Format("%n %x %", {"a"}), "%n %x %");
    EXPECT_EQ(KytFileTransferUi_Format("%s", {"%s%d"}), "%s%d") << "arguments are not formats";
    // The limit counts the terminating zero, as a buffer size does: 4 leaves room for three bytes.
    EXPECT_EQ(KytFileTransferUi_Format("abcdef", {}, 4), "abc");
    // Three bytes would fit, but the third is the first half of a two-byte UTF-8 character, so the
    // cut moves back to the last whole one.
    EXPECT_EQ(KytFileTransferUi_Format("ab\xC3\xA9", {}, 4), "ab") << "no half character";
    EXPECT_EQ(KytFileTransferUi_Format(nullptr, {"x"}), "");
}

// ---- The window as a companion's interface ----

// A companion's window record on a thread of its own, as the companion runs it: made there, its notifications
// dispatched there, its callbacks answering there.
class CompanionThread {
public:
    explicit CompanionThread(Calls* calls) : calls_(calls)
    {
        // Started in the body and not in the initialiser list: Run uses members declared after
        // thread_, and these must be constructed first.
        thread_ = std::thread([this] { Run(); });
        std::unique_lock<std::mutex> lock(lock_);
        // Waits until Run has made the window and registered its callbacks, so window() is usable
        // as soon as the constructor returns. The predicate also covers a thread that was ready
        // before the wait began.
        ready_.wait(lock, [this] { return started_; });
    }
    ~CompanionThread()
    {
        // Nothing wakes the thread for this; Run notices it when its wait of at most 50 ms ends.
        // Joining also means the window has been freed, and the Calls object must live until then.
        stop_ = true;
        thread_.join();
    }
    KytFileTransferWindow* window() const { return window_; }
    // Runs on the companion's thread (between two dispatches).
    void Do(std::function<void(KytFileTransferWindow*)> work)
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            work_.push_back(std::move(work));
        }
        // Wakes the thread at once. After Free there is no event, and Run finds the work on its
        // next short sleep instead.
        if (kyt_event e = event_)
            kyt_event_set(e);
    }
    // Frees the window on the thread that made it, ahead of the destructor. Clearing both members
    // makes Run stop waiting on the event and dispatching, while the thread itself goes on.
    void Free()
    {
        std::atomic<bool> done{false};
        Do([&](KytFileTransferWindow* w) {
            KytFileTransferWindow_Free(w);
            window_ = nullptr;
            event_ = nullptr;
            done = true;
        });
        // Blocks because the job writes to the local done. The condition does not pump, so the
        // free has to finish without the UI thread handling anything.
        kyt_test::WaitUntil([&] { return done.load(); }, 60s);
    }

private:
    void Run()
    {
        window_ = KytFileTransferWindow_New(nullptr);
        // "Resume" is left out on purpose: the test needs one request that this side cannot
        // answer.
        KytFileTransferWindow_RegisterCallback(window_, "Create", KytCallbackFunction(OnCreate), calls_);
        KytFileTransferWindow_RegisterCallback(window_, "Retry", KytCallbackFunction(OnRetry), calls_);
        KytFileTransferWindow_RegisterCallback(window_, "Suspend", KytCallbackFunction(OnId<0>), calls_);
        KytFileTransferWindow_RegisterCallback(window_, "Cancel", KytCallbackFunction(OnId<2>), calls_);
        event_ = KytFileTransferWindow_GetEvent(window_);
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Set under the lock, so the constructor cannot miss the change between testing it and
            // going to sleep.
            started_ = true;
        }
        ready_.notify_all();
        while (!stop_) {
            // The timeout bounds how long stop_ can go unnoticed when no event arrives.
            if (event_)
                kyt_wait_single(event_, 50);
            else
                std::this_thread::sleep_for(5ms);
            std::vector<std::function<void(KytFileTransferWindow*)>> work;
            {
                std::lock_guard<std::mutex> guard(lock_);
                // The jobs are taken out under the lock but run without it, so Do can add more
                // while one is running.
                work.swap(work_);
            }
            for (auto& w : work)
                w(window_);
            // Checked again after the jobs, since one of them may have freed the window.
            if (window_)
                KytFileTransferWindow_Dispatch(window_);
        }
        KytFileTransferWindow_Free(window_);
    }

    Calls* calls_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable ready_;
    bool started_ = false;
    std::atomic<bool> stop_{false};
    // Written on the companion's thread and read in Do on the caller's, hence atomic.
    std::atomic<kyt_event> event_{nullptr};
    KytFileTransferWindow* window_ = nullptr;
    std::vector<std::function<void(KytFileTransferWindow*)>> work_;
};

TEST(TransferWindowInterface, ACompanionOnItsOwnThreadFeedsTheWindowAndGetsTheUsersRequests)
{
    KytI18n* i18n = KytI18n_New(false);
    KytI18n_SetLanguagePath(i18n, KYT_SOURCE_DIR "/resources/i18n");
    KytI18n_Init(i18n);
    // The test makes no window itself. With the interface installed, one appears on the UI thread
    // as a result of what the companion posts.
    KytFileTransferUi_Install();
    Calls calls;
    {
        CompanionThread companion(&calls);
        ASSERT_NE(companion.window(), nullptr);
        // Posted before the window exists: kept, then shown in order.
        KytFileTransferWindow_PostNewEntry(companion.window(), 3, 100, "/in/a.bin", 0);
        KytFileTransferWindow_PostProgress(companion.window(), 3, 40);
        KytFileTransferWindow_PostNewEntry(companion.window(), 4, 50, "/out/b.bin", 1);
        KytFileTransferUi* ui = nullptr;
        ASSERT_TRUE(PumpUntil([&] {
            // Looked up anew on each round, because the window comes into being only while the UI
            // thread is being pumped.
            ui = KytFileTransferUi_GetLive(0);
            return ui && KytFileTransferUi_GetEntryCount(ui) == 2;
        }));
        KytFileTransferRow row;
        ASSERT_TRUE(PumpUntil([&] { return KytFileTransferUi_FindRow(ui, 3, &row) && row.transferred == 40; }));
        EXPECT_TRUE(IsWindowVisible(KytFileTransferUi_GetHandle(ui)));
        // The user's actions become requests answered on the companion's thread.
        const HWND hwnd = KytFileTransferUi_GetHandle(ui);
        SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(4, KYT_FT_CMD_PAUSE), 0);
        // Unlike in the tests with direct callbacks, the answer has to travel to the companion's
        // thread and back, so each change of state is waited for.
        ASSERT_TRUE(PumpUntil([&] { return KytFileTransferUi_FindRow(ui, 4, &row) && row.state == KYT_FT_STATE_PAUSED; }));
        SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(4, KYT_FT_CMD_CANCEL), 0);
        ASSERT_TRUE(
            PumpUntil([&] { return KytFileTransferUi_FindRow(ui, 4, &row) && row.state == KYT_FT_STATE_CANCELLED; }));
        // Set before the command, as the callback may run on the other thread as soon as the
        // request is out.
        calls.retryId = 9;
        SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(4, KYT_FT_CMD_RETRY), 0);
        ASSERT_TRUE(PumpUntil([&] { return KytFileTransferUi_FindRow(ui, 9, &row); }));
        EXPECT_EQ(row.state, KYT_FT_STATE_TRANSFERRING);
        // "Resume" has no callback there: refused, the row stays.
        SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(9, KYT_FT_CMD_PAUSE), 0);
        ASSERT_TRUE(PumpUntil([&] { return KytFileTransferUi_FindRow(ui, 9, &row) && row.state == KYT_FT_STATE_PAUSED; }));
        SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(9, KYT_FT_CMD_RESUME), 0);
        // A path from elsewhere (a dropped file) goes to "Create" on the companion's thread. The requests are
        // answered in order: once "Create" ran, the refused resume's answer waits in the window's queue.
        KytFileTransferWindow_PostRequest(companion.window(), KYT_FILE_TRANSFER_REQUEST_CREATE, 0, "/dropped/c.bin");
        ASSERT_TRUE(PumpUntil([&] { return calls.Saw("create /dropped/c.bin"); }));
        Pump();
        ASSERT_TRUE(KytFileTransferUi_FindRow(ui, 9, &row));
        EXPECT_EQ(row.state, KYT_FT_STATE_PAUSED);
        // The companion goes: its window goes with it, and nothing it posted late reaches anything.
        companion.Free();
        // Free has ended the companion's side, but the visible window belongs to the UI thread and
        // goes only once that thread is pumped.
        ASSERT_TRUE(PumpUntil([&] { return KytFileTransferUi_GetLive(0) == nullptr; }));
    }
    // Comes after the block, so the companion's thread has been joined before the interface is
    // removed.
    KytFileTransferUi_Uninstall();
    KytI18n_Free(i18n);
    // There is no "resume 9" because no callback was there to record it.
    const std::vector<std::string> expected = {"suspend 4", "cancel 4", "retry 4 /out/b.bin", "suspend 9",
                                               "create /dropped/c.bin"};
    EXPECT_EQ(calls.Log(), expected);
}

} // namespace
