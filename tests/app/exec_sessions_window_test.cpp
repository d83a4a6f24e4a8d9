// The exec sessions window on the offscreen platform against two exec channels joined back to back: rows for real
// executions with their output, exit code and details; the kept tail of the output; result, cancel and clear
// history; the New items' enabling rule; executions of another window never listed.
#include "app/exec_sessions_window.h"

#include "app/exec_details_window.h"
#include "app/exec_window.h"
#include "channel/access.h"
#include "channel/exec/exec_channel_ex.h"
#include "core/capabilities.h"
#include "core/settings.h"
#include "dialog_driver.h"
#include "exec_pair.h"
#include "platform/ui/menu.h"
#include "platform/ui/test_hooks.h"
#include "platform/x11/nt.h"
#include "session/access_control.h"
#include "session/shared.h"
#include "session/sharee.h"
#include "session/sharing.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "ui/menus.h"
#include "ui/textbox.h"
#include "ui/window.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace kyt::win;

namespace {

using namespace std::chrono_literals;

// Polls with the UI thread's events delivered meanwhile.
bool Pump(const std::function<bool()>& done)
{
    // Rows change through messages handled on the UI thread, which is the thread doing the
    // waiting. Delivering events before each check is what lets the condition become true; a plain
    // sleep would run into the 60 s limit.
    return kyt_test::WaitUntil(
        [&] {
            QCoreApplication::processEvents();
            return done();
        },
        60s);
}

using kyt_test::TextOf;

class ExecSessions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The two ends must have exchanged capabilities before the window is built on the viewing
        // one, as the tests start executions right away.
        ASSERT_TRUE(pair_.WaitCapabilities());
        KytExecLink link;
        link.companion = pair_.viewer;
        window_ = KytExecSessionsWindow_New(nullptr, link, nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override
    {
        // The window is freed before the channel pair it is linked to, which is a member and lives
        // until the fixture is destroyed.
        KytExecSessionsWindow_Free(window_);
        // The hooks may hold addresses of a test's locals, so they are removed even when the test
        // stopped early.
        KytExecDetailsWindow_SetTestHook(nullptr, nullptr);
        KytExecWindow_SetTestHook(nullptr, nullptr);
        KytNt_SetOpenHook(nullptr, nullptr);
        test::Flush();
    }

    // Starts an execution through the companion as a form does; the index its row gets.
    size_t Start(uint32_t style, const std::string& command, const std::string& outputPath = "",
                 void* userData = nullptr)
    {
        KytExecParams params{};
        params.style = style;
        params.command = command.c_str();
        if (!outputPath.empty()) {
            // The copy stops one byte short of the field, and the structure was zeroed above, so
            // the path is terminated even when it is cut.
            std::strncpy(params.outputPath, outputPath.c_str(), sizeof(params.outputPath) - 1);
            params.writeToFile = 1;
        }
        // The count is read before the execution starts: a new row is appended at the end, so the
        // old count becomes its index. The index holds only until rows before it are removed; the
        // id in the entry does not change.
        const size_t index = KytExecSessionsWindow_GetEntryCount(window_);
        EXPECT_EQ(KytExecChannelEx_Execute(pair_.viewer, &params, userData), 1) << command;
        return index;
    }

    KytExecSessionEntryView Entry(size_t index)
    {
        KytExecSessionEntryView view;
        EXPECT_TRUE(KytExecSessionsWindow_GetEntry(window_, index, &view)) << index;
        return view;
    }

    // Waits for the row to reach the state.
    KytExecSessionEntryView WaitState(size_t index, uint32_t state)
    {
        // The view is refilled on each poll, so the caller gets the snapshot in which the state
        // matched. After a timeout the last snapshot is returned along with a test failure.
        KytExecSessionEntryView view;
        EXPECT_TRUE(Pump([&] { return KytExecSessionsWindow_GetEntry(window_, index, &view) && view.state == state; }))
            << index << " stayed in " << view.state;
        return view;
    }

    // The viewing end's only running session.
    KytExecSession* Running()
    {
        KytExecChannel* c = pair_.viewerEnd.channel;
        // The channel's list is shared, so it is read under its lock. Anything other than exactly
        // one session gives null, so a test must let earlier executions end before it asks for the
        // current one.
        std::lock_guard<std::mutex> guard(c->sessionsLock);
        return c->sessions.size() == 1 ? c->sessions.front() : nullptr;
    }

    // Posting only queues the message, so its effect shows after events have been pumped. The row
    // is addressed by its id, not by its index.
    void Post(UINT message, const KytExecSessionEntryView& entry)
    {
        PostMessageW(KytExecSessionsWindow_GetHandle(window_), message, entry.id, 0);
    }

    // Sending is handled before the call returns, so the result can be checked on the next line.
    // The row's id travels as the first parameter and the command as the second.
    void Command(uint32_t command, WPARAM id)
    {
        SendMessageW(KytExecSessionsWindow_GetHandle(window_), WM_COMMAND, id, static_cast<LPARAM>(command));
    }

    kyt_test::ExecPair pair_;
    KytExecSessionsWindow* window_ = nullptr;
};

struct DetailsSeen {
    bool shown = false;
    std::string header, command, logPath, exitCode, output;
    bool openEnabled = false;
    std::string opened;
};

// Reads the details window, presses Open when it can, then Done.
void WatchDetails(DetailsSeen* seen)
{
    // The texts are read at once in the hook, while the button presses are queued until the
    // window's loop runs. A caller that sees shown set can therefore not assume that Open has been
    // pressed yet.
    KytExecDetailsWindow_SetTestHook(
        [](void* user, const KytExecDetailsView* v) {
            auto* s = static_cast<DetailsSeen*>(user);
            s->shown = true;
            s->header = v->header->GetText();
            s->command = TextOf(v->commandBox);
            s->logPath = TextOf(v->logPathBox);
            s->exitCode = TextOf(v->exitCodeBox);
            s->output = TextOf(v->outputBox);
            s->openEnabled = v->openButton->IsEnabled() != 0;
            KytUiElement* open = v->openButton;
            KytUiElement* done = v->doneButton;
            kyt_test::Soon([s, open, done] {
                if (s->openEnabled) {
                    // The hook takes the place of the desktop's opener and records the target, so
                    // no real program is started by the test.
                    KytNt_SetOpenHook(
                        [](void* user, const char* target) -> int32_t {
                            static_cast<DetailsSeen*>(user)->opened = std::string("open ") + target;
                            return -1;
                        },
                        s);
                    kyt_test::Click(open->GetHandle());
                }
                // Done comes last because it closes the window, and with it the Open button.
                kyt_test::Click(done->GetHandle());
            });
        },
        seen);
}

// Types and states are separate number ranges that overlap, so each value is put through both
// lookups. For example 2 is a command as a type and active as a state.
TEST(ExecSessionsTexts, TypeNamesAndStatusTexts)
{
    struct Case {
        uint32_t value;
        const char* type;
        const char* status;
    };
    // Types are single bits, so 3, which combines the bits 1 and 2, names no type; it is not a
    // known state either. The states 6 and 8 share the error text.
    const Case cases[] = {
        {1, "wndExecSessions.lblRun", ""},
        {2, "wndExecSessions.lblCmd", "wndExecSessionEntry.lblStatusActive"},
        {4, "wndExecSessions.lblShell", "wndExecSessionEntry.lblStatusCancelled"},
        {5, "", "wndExecSessionEntry.lblStatusComplete"},
        {6, "", "wndExecSessionEntry.lblStatusError"},
        {8, "wndExecSessions.lblProcess", "wndExecSessionEntry.lblStatusError"},
        {9, "", "wndExecSessionEntry.lblStatusCancelling"},
        {16, "wndExecSessions.lblBatch", ""},
        {32, "wndExecSessions.lblPowerShell", ""},
        {64, "wndExecSessions.lblAppleScript", ""},
        {128, "wndExecSessions.lblSondr", ""},
        {3, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(KytExecSessionsWindow_GetTypeName(c.value), KytDialogLook_Text(c.type)) << c.value;
        EXPECT_STREQ(KytExecSessionsWindow_GetStatusText(c.value), KytDialogLook_Text(c.status)) << c.value;
    }
}

// Three executions go through one window: one without a log file, one saved to a file and one
// whose output is not valid text. Each compares the row with what the details window makes of it.
TEST_F(ExecSessions, AnExecutionGetsARowWithItsOutputExitCodeAndDetails)
{
    const HWND hwnd = KytExecSessionsWindow_GetHandle(window_);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_FALSE(IsWindowVisible(hwnd)) << "hidden until an execution starts";
    // The doubled backslashes reach the shell as \n for printf to turn into line breaks. The exit
    // code 7 differs from the default 0, so it must have come from the command.
    const std::string command = "printf 'one\\ntwo\\n'; exit 7";
    const size_t index = Start(KYT_EXEC_STYLE_CMD, command);
    KytExecSessionEntryView e = WaitState(index, KYT_EXEC_ENTRY_COMPLETE);
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_EQ(e.style, KYT_EXEC_STYLE_CMD);
    EXPECT_EQ(e.command, command);
    EXPECT_FALSE(e.label.empty());
    EXPECT_EQ(e.output, "one\ntwo\n");
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.exitStatus, 7u);
    EXPECT_FALSE(e.spinning);
    EXPECT_TRUE(e.actionEnabled);
    EXPECT_NE(e.row, nullptr);
    EXPECT_NE(e.detailsButton, nullptr);

    // The details button opens the details: command, no log file, exit code and output as lines.
    DetailsSeen seen;
    // The watcher is installed before the click, because the details window calls it when it
    // opens.
    WatchDetails(&seen);
    kyt_test::Click(e.detailsButton);
    ASSERT_TRUE(Pump([&] { return seen.shown; }));
    // The header is the type's name followed by the state's text in parentheses.
    EXPECT_EQ(seen.header, std::string(KytExecSessionsWindow_GetTypeName(KYT_EXEC_STYLE_CMD)) + " (" +
                               KytExecSessionsWindow_GetStatusText(KYT_EXEC_ENTRY_COMPLETE) + ")");
    EXPECT_EQ(seen.command, command);
    EXPECT_EQ(seen.logPath, KytDialogLook_Text("wndExecSessionEntry.lblNoLogFile"));
    // Without a log file there is nothing to open, so the button is off and the watcher goes
    // straight to Done.
    EXPECT_FALSE(seen.openEnabled);
    EXPECT_EQ(seen.exitCode, "7");
    EXPECT_EQ(seen.output, "one\ntwo\n");

    // Saved to a file: the details name it and Open hands it to the desktop; the file holds the output.
    kyt_test::TempDir dir("kyt_exec_sessions");
    const std::string file = dir.Path("out.log");
    const size_t second = Start(KYT_EXEC_STYLE_CMD, "echo saved", file);
    e = WaitState(second, KYT_EXEC_ENTRY_COMPLETE);
    // The results are reset so that the first details window's shown flag cannot satisfy the next
    // wait at once.
    seen = DetailsSeen{};
    // The details are requested by message this time, so both this route and the button are
    // covered.
    Post(KYT_EXEC_MSG_SHOW_DETAILS, e);
    // Open is pressed in a queued step after shown is set, so the wait has to cover the recorded
    // target too.
    ASSERT_TRUE(Pump([&] { return seen.shown && !seen.opened.empty(); }));
    EXPECT_EQ(seen.logPath, file);
    EXPECT_EQ(seen.opened, "open " + file);
    std::stringstream saved;
    saved << std::ifstream(file).rdbuf();
    EXPECT_EQ(saved.str(), "saved\n");

    // Output that is not text shows as text: cut at a NUL, undecodable bytes marked.
    const size_t third = Start(KYT_EXEC_STYLE_CMD, "printf 'ok\\377\\n\\000hidden'");
    e = WaitState(third, KYT_EXEC_ENTRY_COMPLETE);
    // The length is given because the bytes contain a NUL, at which a plain C string would end. It
    // counts two letters, the byte FF, the line break, the NUL and the six letters of "hidden".
    // The row keeps these raw bytes.
    EXPECT_EQ(e.output, std::string("ok\xFF\n\0hidden", 11));
    seen = DetailsSeen{};
    Post(KYT_EXEC_MSG_SHOW_DETAILS, e);
    ASSERT_TRUE(Pump([&] { return seen.shown; }));
    // For display the byte FF becomes the three-byte UTF-8 replacement character, and the text
    // ends at the NUL, so "hidden" does not appear.
    EXPECT_EQ(seen.output, "ok\xEF\xBF\xBD\n");
}

// Output is handed straight to the viewing channel while a sleeping command keeps the session
// alive. The test thereby decides the chunk sizes itself, which a real command's output would not
// allow.
TEST_F(ExecSessions, TheRowKeepsTheLast4096BytesAndFollowsResultsAndCancel)
{
    struct Case {
        std::vector<size_t> chunks;
        std::string kept;
    };
    // Chunk i is filled with the letter 'a' + i, its bytes numbered so that their order shows.
    auto chunk = [](size_t i, size_t size) {
        std::string s(size, static_cast<char>('a' + i));
        // Every hundredth byte becomes a digit taken from its position, for example 2 at byte
        // 1200. A tail cut at the wrong place would differ even where its length is right.
        for (size_t j = 0; j < size; j += 100)
            s[j] = static_cast<char>('0' + (j / 100) % 10);
        return s;
    };
    const std::string ten = chunk(0, 10000);
    const std::string three = chunk(0, 3000);
    const std::string two = chunk(1, 2000);
    // A single chunk of 10000 bytes keeps bytes 5904 to 9999. Chunks of 3000 and 2000 make 5000
    // bytes, so the oldest 904 go: 2096 bytes of the first and the whole second chunk add up to
    // 4096.
    const Case cases[] = {
        {{10000}, ten.substr(10000 - 4096)},
        {{3000, 2000}, three.substr(3000 - 2096) + two},
    };
    for (const Case& c : cases) {
        // The long sleep leaves time to feed data in; each round ends by cancelling it, not by
        // waiting for it.
        const size_t index = Start(KYT_EXEC_STYLE_CMD, "sleep 60");
        KytExecSessionEntryView e = WaitState(index, KYT_EXEC_ENTRY_ACTIVE);
        EXPECT_TRUE(e.spinning);
        EXPECT_TRUE(e.actionEnabled) << "the cancel button";
        KytExecSession* session = Running();
        // This depends on the previous round's session having left the channel, as the lookup
        // gives null when there is more than one.
        ASSERT_NE(session, nullptr);
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            const std::string data = chunk(i, c.chunks[i]);
            KytExecChannelEx_NotifyOutput(pair_.viewerEnd.channel, session,
                                          reinterpret_cast<const uint8_t*>(data.data()),
                                          static_cast<uint32_t>(data.size()), 0, nullptr);
        }
        // A zero result keeps the row running.
        KytExecChannelEx_NotifyResult(pair_.viewerEnd.channel, session, 0, nullptr);
        // Output reaches the row through queued messages, so the test waits for the expected
        // length first and compares the content afterwards.
        ASSERT_TRUE(Pump([&] { return Entry(index).output.size() == c.kept.size(); }));
        e = Entry(index);
        EXPECT_EQ(e.output, c.kept);
        EXPECT_EQ(e.state, KYT_EXEC_ENTRY_ACTIVE);
        EXPECT_TRUE(e.spinning);
        // The action button cancels a running execution: cancelling, then cancelled.
        Post(KYT_EXEC_MSG_CANCEL_ENTRY, e);
        // Waiting for the final state keeps the next round from starting while this one is still
        // being cancelled.
        e = WaitState(index, KYT_EXEC_ENTRY_CANCELLED);
        EXPECT_FALSE(e.spinning);
        EXPECT_TRUE(e.actionEnabled);
        EXPECT_EQ(e.statusText, KytExecSessionsWindow_GetStatusText(KYT_EXEC_ENTRY_CANCELLED));
    }

    // A negative result is an error at once.
    const size_t failing = Start(KYT_EXEC_STYLE_CMD, "sleep 60");
    WaitState(failing, KYT_EXEC_ENTRY_ACTIVE);
    KytExecSession* session = Running();
    ASSERT_NE(session, nullptr);
    // The result travels as an unsigned number, so -5 is passed as 4294967291 and has to be read
    // as signed to count as an error.
    KytExecChannelEx_NotifyResult(pair_.viewerEnd.channel, session, static_cast<uint32_t>(-5), nullptr);
    KytExecSessionEntryView e = WaitState(failing, KYT_EXEC_ENTRY_FAILED);
    EXPECT_FALSE(e.spinning);
    EXPECT_EQ(e.statusText, KytExecSessionsWindow_GetStatusText(KYT_EXEC_ENTRY_FAILED));
    // The sleeping command is ended explicitly, so that it is not left running for its minute.
    KytExecChannel_Abort(pair_.viewerEnd.channel, session, 1);
}

// The running row is placed between two finished ones, so clearing has to remove rows on both
// sides of it. The surviving row moves to index 0 while its id stays the same.
TEST_F(ExecSessions, ClearHistoryKeepsRunningRowsAndRemoveRefusesThem)
{
    const size_t done1 = Start(KYT_EXEC_STYLE_CMD, "true");
    WaitState(done1, KYT_EXEC_ENTRY_COMPLETE);
    const size_t running = Start(KYT_EXEC_STYLE_CMD, "sleep 60");
    const KytExecSessionEntryView active = WaitState(running, KYT_EXEC_ENTRY_ACTIVE);
    const size_t done2 = Start(KYT_EXEC_STYLE_SHELL, "echo shell\n");
    const KytExecSessionEntryView finished = WaitState(done2, KYT_EXEC_ENTRY_COMPLETE);
    EXPECT_EQ(finished.output, "shell\n");
    ASSERT_EQ(KytExecSessionsWindow_GetEntryCount(window_), 3u);

    Post(KYT_EXEC_MSG_REMOVE_ENTRY, active); // refused while it runs
    // Removal is tried by message and by command, because both routes must refuse a running row.
    Command(KYT_EXEC_CMD_REMOVE, active.id);
    // The posted request is only handled here. Counting without this step would pass before the
    // refusal had been put to the test.
    QCoreApplication::processEvents();
    EXPECT_EQ(KytExecSessionsWindow_GetEntryCount(window_), 3u);

    // Clearing applies to the whole list, so -1 is passed where other commands carry a row's id.
    Command(KYT_EXEC_CMD_CLEAR_HISTORY, static_cast<WPARAM>(-1));
    ASSERT_EQ(KytExecSessionsWindow_GetEntryCount(window_), 1u);
    EXPECT_EQ(Entry(0).id, active.id);

    // Once it ended it can go.
    Command(KYT_EXEC_CMD_CANCEL, active.id);
    // The index is 0 now, since the finished rows in front of it are gone.
    WaitState(0, KYT_EXEC_ENTRY_CANCELLED);
    Command(KYT_EXEC_CMD_REMOVE, active.id);
    EXPECT_EQ(KytExecSessionsWindow_GetEntryCount(window_), 0u);
    // Messages for an id without a row are ignored.
    Post(KYT_EXEC_MSG_SHOW_DETAILS, active);
    Command(KYT_EXEC_CMD_DETAILS, active.id);
    QCoreApplication::processEvents();
}

TEST_F(ExecSessions, ExecutionsOfAnotherWindowAreNeverListed)
{
    // The system report's way: its own window as the execution's user data gets the messages.
    struct Seen {
        // The results are declared before the window that refers to them, so they are destroyed
        // after it.
        std::vector<UINT> messages;
        std::string output;
    } seen;
    KytUiWindow other;
    other.SetWindowClassName("KytExecTestReportWindow");
    other.SetClientSize(100, 100);
    other.RegisterCallback(
        "OnUserMsg",
        [](KytUiElement*, void* user, intptr_t arg) {
            auto* s = static_cast<Seen*>(user);
            const auto* m = reinterpret_cast<const KytUiMessage*>(arg);
            // The range check relies on the session messages being numbered consecutively from
            // created to exit.
            if (m->message >= KYT_EXEC_MSG_SESSION_CREATED && m->message <= KYT_EXEC_MSG_SESSION_EXIT)
                s->messages.push_back(m->message);
            if (m->message == KYT_EXEC_MSG_SESSION_OUTPUT) {
                auto* record = reinterpret_cast<KytExecOutputRecord*>(m->lParam);
                s->output.append(reinterpret_cast<const char*>(record->data), record->size);
                // The receiver of an output message owns the record it carries and must free it
                // after copying the data. The bytes are taken with their size, as nothing here
                // says they are terminated.
                KytExecOutputRecord_Free(record);
            }
            return 1;
        },
        &seen);
    ASSERT_EQ(other.Create(), 1);
    // Passing this window's handle as user data sends the execution's messages here. The index
    // returned is ignored, because no row is expected.
    Start(KYT_EXEC_STYLE_CMD, "echo report", "", other.GetHandle());
    ASSERT_TRUE(Pump([&] { return seen.output == "report\n"; }));
    // Four messages are needed for created, result, exit and output. The output alone can arrive
    // before the others, so it does not show that the execution is finished.
    ASSERT_TRUE(Pump([&] { return seen.messages.size() >= 4; }));
    // Created first; the exit status, the answer and the output in some order after it.
    EXPECT_EQ(seen.messages.front(), KYT_EXEC_MSG_SESSION_CREATED);
    for (UINT m : {KYT_EXEC_MSG_SESSION_RESULT, KYT_EXEC_MSG_SESSION_EXIT, KYT_EXEC_MSG_SESSION_OUTPUT})
        EXPECT_NE(std::find(seen.messages.begin(), seen.messages.end(), m), seen.messages.end()) << m;
    EXPECT_EQ(KytExecSessionsWindow_GetEntryCount(window_), 0u);
    // The sessions window stays hidden as well, since none of its own executions started.
    EXPECT_FALSE(IsWindowVisible(KytExecSessionsWindow_GetHandle(window_)));
}

// ---- The New items ----

struct Item {
    UINT id;
    bool enabled;
};

std::vector<Item> Items(HMENU menu)
{
    std::vector<Item> items;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
        MENUITEMINFOW info;
        info.fMask = MIIM_ID | MIIM_STATE;
        // TRUE makes the lookup go by position instead of by item id, so the items come out in
        // menu order.
        EXPECT_TRUE(GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info));
        // An item counts as enabled when its disabled bit is clear.
        items.push_back(Item{info.wID, (info.fState & MFS_DISABLED) == 0});
    }
    return items;
}

// The enabled task types of a new menu built after one item.
std::vector<uint32_t> EnabledTypes(KytExecSessionsWindow* window)
{
    HMENU menu = CreatePopupMenu();
    // An unrelated first item makes sure that the new ones are added behind existing content; the
    // loop below starts at 1 to skip it.
    KytMenu_AppendItem(menu, 9999, "first", 0);
    // Item ids are the base 1300 plus the type, so 1308 stands for type 8 and subtracting the base
    // gives the type back. All eight items are appended, including those that end up disabled.
    EXPECT_EQ(KytExecSessionsWindow_AppendNewItems(window, 0, 1300, menu), 8);
    std::vector<Item> items = Items(menu);
    DestroyMenu(menu);
    std::vector<uint32_t> enabled;
    std::vector<UINT> ids;
    for (size_t i = 1; i < items.size(); ++i) {
        ids.push_back(items[i].id);
        if (items[i].enabled)
            enabled.push_back(items[i].id - 1300);
    }
    // The order is that of the menu and not numeric: type 4 comes after 16.
    EXPECT_EQ(ids, (std::vector<UINT>{1301, 1302, 1308, 1316, 1304, 1332, 1364, 1428}));
    return enabled;
}

// The conditions are broken one at a time and restored before the next, so each empty result has a
// single cause. Detaching comes last because it cannot be undone here.
TEST_F(ExecSessions, NewItemsFollowTheOfferTheChannelTheAccessAndTheOpenForm)
{
    KytSettings* settings = KytSettings_New(0, nullptr);
    KytSharee* sharee = KytSharee_New(settings);
    ASSERT_NE(sharee, nullptr);
    KytShared* shared = KytSharee_GetShared(sharee);
    // The channel state as the session would report it.
    KytChannelInfo* live = shared->channelInfo;
    // The session's own channel state is set aside and replaced by one the test can change freely.
    shared->channelInfo = KytChannelInfo_NewInternal();
    KytAccessControl* access = KytShared_GetAccessControl(shared);
    KytExecLink link;
    link.companion = pair_.viewer;
    // A second window is needed, because the fixture's was created without a session or access
    // control.
    KytExecSessionsWindow* window = KytExecSessionsWindow_New(nullptr, link, sharee, access);
    ASSERT_NE(window, nullptr);

    // Each call replaces the access list with a single exec entry, so no flags from an earlier
    // call remain.
    auto allow = [&](uint8_t flags) {
        KytAccessControlList list{};
        list.entries[0] = KytAccessControlDef{KYT_ACCESS_CONTROL_EXEC, flags, 0};
        list.count = 1;
        KytAccessControl_SetList(access, &list);
    };
    const uint32_t offered = KytExecChannelEx_GetServerCapset(pair_.viewer);
    std::vector<uint32_t> all;
    // The types are listed in menu order, since the result is compared with the enabled items in
    // sequence. Types the other end does not offer are left out.
    for (uint32_t type : {1u, 2u, 8u, 16u, 4u, 32u, 64u, 128u})
        if (offered & type)
            all.push_back(type);
    // Guards against an offer so small that comparing the enabled items would show little.
    ASSERT_GE(all.size(), 5u);

    KytChannelInfo_SetChannelState(shared->channelInfo, "KytExec", 2);
    allow(KYT_ACCESS_CONTROL_FLAG_ENABLED);
    EXPECT_EQ(EnabledTypes(window), all);
    EXPECT_EQ(KytExecSessionsWindow_GetServerCapset(window), offered);

    // Exec that may merely be requested is not yet allowed, so its items stay disabled.
    allow(KYT_ACCESS_CONTROL_FLAG_REQUESTABLE);
    EXPECT_TRUE(EnabledTypes(window).empty()) << "exec not allowed";
    allow(KYT_ACCESS_CONTROL_FLAG_ENABLED);
    // Access is granted again first, so the channel's state is the only thing that can disable the
    // items now.
    KytChannelInfo_SetChannelState(shared->channelInfo, "KytExec", 4);
    EXPECT_TRUE(EnabledTypes(window).empty()) << "channel not open";
    KytChannelInfo_SetChannelState(shared->channelInfo, "KytExec", 2);

    // While a form is open nothing new starts, and no second form opens.
    struct Open {
        KytExecSessionsWindow* window;
        std::vector<uint32_t> enabled;
        int second = 0;
    } open{window, {}, 0};
    KytExecWindow_SetTestHook(
        [](void* user, const KytExecWindowView* v) {
            auto* o = static_cast<Open*>(user);
            KytUiElement* cancel = v->cancelButton;
            // These steps run while the outer form call is still blocked in its loop, which is the
            // only time a form counts as open.
            kyt_test::Soon([o, cancel] {
                EXPECT_TRUE(KytExecSessionsWindow_IsFormOpen(o->window));
                o->enabled = EnabledTypes(o->window);
                // The second call is refused at once with -1 and opens nothing. If it did open a
                // form, that form's hook would run as well.
                o->second = KytExecSessionsWindow_RunExecForm(o->window, nullptr, KYT_EXEC_STYLE_CMD);
                kyt_test::Click(cancel->GetHandle());
            });
        },
        &open);
    // Cancelling gives 0, which differs from the -1 of a form that could not open.
    EXPECT_EQ(KytExecSessionsWindow_RunExecForm(window, nullptr, KYT_EXEC_STYLE_SHELL), 0);
    EXPECT_TRUE(open.enabled.empty());
    EXPECT_EQ(open.second, -1);
    EXPECT_FALSE(KytExecSessionsWindow_IsFormOpen(window));
    // Closing the form lifts the block, and the same items are available as before.
    EXPECT_EQ(EnabledTypes(window), all);

    // The session went: nothing can start any more.
    KytExecSessionsWindow_Detach(window);
    EXPECT_TRUE(EnabledTypes(window).empty());
    // After detaching, the offer reads as empty even though the channel pair itself is still
    // connected.
    EXPECT_EQ(KytExecSessionsWindow_GetServerCapset(window), 0u);
    EXPECT_EQ(KytExecSessionsWindow_RunExecForm(window, nullptr, 0), -1);

    // The window goes first, as it was given the session and its access control.
    KytExecSessionsWindow_Free(window);
    KytChannelInfo_Free(shared->channelInfo);
    // The original channel state is put back before the session is freed, so the session does not
    // end up with the test's object, which has just been freed.
    shared->channelInfo = live;
    KytSharee_Free(sharee);
}

} // namespace
