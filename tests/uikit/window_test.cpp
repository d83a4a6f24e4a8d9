// Toolkit windows on the seam's offscreen screens: events and their routing,
// dialog loops and their results, dialog keys, scrolling, placement and a
// layout golden.
#include "ui/window.h"

#include "platform/ui/monitor.h"
#include "platform/ui/shell.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"
#include "ui/dump.h"
#include "ui/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace kyt::win;

namespace {

// Runs the messages already queued (a quit posted now comes after them).
void Pump()
{
    // The quit is posted from a queued task and not at once, so messages that were waiting before
    // it are handled first. The loop then ends instead of blocking on an empty queue.
    PostToUiThread([] { PostQuitMessage(0); });
    RunMessageLoop();
}

// Pumps until done() or about 5 s pass.
bool PumpUntil(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Pump returns as soon as the queue is worked off, so this loop spins until a timer or a
    // posted message makes done() true. The last call decides the result, even after the time is
    // up.
    while (!done() && std::chrono::steady_clock::now() < end)
        Pump();
    return done();
}

// Collects what the callbacks saw. commands and commandLParams grow together, so the same index in
// both belongs to one WM_COMMAND. closeAnswer is what OnClose returns; 0 refuses the close of a
// dialog.
struct Log {
    std::vector<std::string> events;
    std::vector<UINT> userMsgs;
    std::vector<LPARAM> commandLParams;
    std::vector<WPARAM> commands;
    int closeAnswer = 1;
};

Log* LogOf(void* user)
{
    return static_cast<Log*>(user);
}

int OnShown(KytUiElement*, void* user, intptr_t)
{
    LogOf(user)->events.push_back("OnShown");
    return 0;
}

int OnUserMsg(KytUiElement*, void* user, intptr_t arg)
{
    LogOf(user)->events.push_back("OnUserMsg");
    // The argument is the address of a KytUiMessage. The fields needed are copied, and the pointer
    // is not kept.
    LogOf(user)->userMsgs.push_back(reinterpret_cast<KytUiMessage*>(arg)->message);
    return 1;
}

int OnCommand(KytUiElement*, void* user, intptr_t arg)
{
    auto* rec = reinterpret_cast<KytUiMessage*>(arg);
    LogOf(user)->commands.push_back(rec->wParam);
    LogOf(user)->commandLParams.push_back(rec->lParam);
    return 1;
}

int OnClose(KytUiElement*, void* user, intptr_t)
{
    LogOf(user)->events.push_back("OnClose");
    return LogOf(user)->closeAnswer;
}

int OnNamed(KytUiElement*, void* user, intptr_t)
{
    LogOf(user)->events.push_back("event");
    return 0;
}

// A top-level window of class name, client w x h, root a vertical layout.
struct TestWindow {
    KytUiWindow* window = new KytUiWindow();
    KytUiVLayout* root = nullptr;
    Log log;

    // With create false a test can set options first that have to be there when the native window
    // is made, and then call Create itself.
    explicit TestWindow(const char* name, int w = 300, int h = 200, bool create = true)
    {
        window->SetWindowClassName(name);
        window->SetTitle(name);
        window->SetClientSize(w, h);
        window->RegisterCallback("OnShown", &OnShown, &log);
        window->RegisterCallback("OnUserMsg", &OnUserMsg, &log);
        window->RegisterCallback("OnCommand", &OnCommand, &log);
        if (create)
            Create();
    }
    void Create()
    {
        // An ASSERT cannot stand in a constructor, hence the separate function. If it fails, it
        // leaves this function only: the test goes on with root still null.
        ASSERT_EQ(window->Create(), 1);
        root = new KytUiVLayout(window);
    }
    // Deleting the window in the destructor body keeps log alive for callbacks that run while the
    // window is torn down.
    ~TestWindow() { delete window; }
    HWND hwnd() const { return window->GetHandle(); }
};

TEST(UiWindow, KnowsItsTwentyOneEventsOnly)
{
    // The order matters: the index is the event number that KytUiWindowEvent_Name takes, so a new
    // event in the middle shifts the names behind it.
    const char* names[] = {
        "OnCreate",       "OnClose",         "OnDestroy",       "OnUserMsg",        "OnTimer",
        "OnCommand",      "OnNotify",        "OnContextMenu",   "OnLButtonDblClk",  "OnWindowPositionChanged",
        "OnShown",        "OnInitMenuPopup", "OnSetCursor",     "OnDpiChanged",     "OnMouseEntered",
        "OnMouseExited",  "OnUpdateLayout",  "OnDisplayChange", "OnTaskbarCreated", "OnBeginLiveResize",
        "OnEndLiveResize"};
    KytUiWindow w;
    for (int i = 0; i < KytUiWindowEvent_Count; ++i) {
        EXPECT_STREQ(KytUiWindowEvent_Name(i), names[i]);
        EXPECT_EQ(w.RegisterCallback(names[i], &OnNamed, nullptr), 1) << names[i];
    }
    // Names outside the table are refused with 0, even if they read like events of some other
    // element.
    EXPECT_EQ(w.RegisterCallback("OnValidate", &OnNamed, nullptr), 0);
    EXPECT_EQ(w.RegisterCallback("OnClick", &OnNamed, nullptr), 0);
    EXPECT_STREQ(w.GetUiClass(), "KytUiWindow");
    EXPECT_EQ(w.IsWindow(), 1);
}

TEST(UiWindow, OnShownOnceThenUserMessageRouting)
{
    TestWindow t("KytTestShown");
    Pump();
    // One posted message, KYT_UI_WM_SHOWN, gives both entries: first its own event, then the
    // general one for user messages.
    EXPECT_EQ(t.log.events, (std::vector<std::string>{"OnShown", "OnUserMsg"}));
    EXPECT_EQ(t.log.userMsgs, (std::vector<UINT>{KYT_UI_WM_SHOWN}));
    ShowWindow(t.hwnd(), SW_HIDE);
    ShowWindow(t.hwnd(), SW_SHOW);
    Pump();
    EXPECT_EQ(t.log.events.size(), 2u); // later showings post nothing

    struct Route {
        UINT msg;
        bool user;
    };
    // The cases sit on the edges of the range that is passed on, WM_USER to 0xFFFE: both ends,
    // their neighbours outside, and 0xC000, where registered messages start.
    const Route routes[] = {{WM_USER, true}, {0xC000, true}, {0xFFFE, true}, {0xFFFF, false}, {WM_USER - 1, false}};
    for (const Route& r : routes) {
        SCOPED_TRACE(r.msg);
        t.log.userMsgs.clear();
        SendMessageW(t.hwnd(), r.msg, 0, 0);
        EXPECT_EQ(t.log.userMsgs.size(), r.user ? 1u : 0u);
    }
    // 0x8001 itself reaches "OnShown" and then "OnUserMsg".
    t.log.events.clear();
    // Sent by hand, the message raises "OnShown" again. The limit to one time lies in the posting
    // and not in the handling.
    SendMessageW(t.hwnd(), KYT_UI_WM_SHOWN, 0, 0);
    EXPECT_EQ(t.log.events, (std::vector<std::string>{"OnShown", "OnUserMsg"}));
}

TEST(UiWindow, DefaultButtonRidesInTheCommandOfIdOne)
{
    TestWindow t("KytTestDefault");
    // Child windows belong to their maker, not to the tree.
    std::unique_ptr<KytUiWindow> owned(new KytUiWindow(t.root));
    KytUiWindow* button = owned.get();
    button->SetWindowClassName("KytTestDefaultChild");
    ASSERT_EQ(button->Create(), 1);
    // Without a default button the lParam of 55 passes through unchanged.
    SendMessageW(t.hwnd(), WM_COMMAND, MAKEWPARAM(1, 0), 55);
    t.window->SetDefaultButton(button);
    // Now id 1 carries the handle of the default button in place of the 55. Id 2 below keeps its
    // own lParam, so the rule is for id 1 alone.
    SendMessageW(t.hwnd(), WM_COMMAND, MAKEWPARAM(1, 0), 55);
    SendMessageW(t.hwnd(), WM_COMMAND, MAKEWPARAM(2, 0), 55);
    ASSERT_EQ(t.log.commandLParams.size(), 3u);
    EXPECT_EQ(t.log.commandLParams[0], 55);
    EXPECT_EQ(t.log.commandLParams[1], reinterpret_cast<LPARAM>(button->GetHandle()));
    EXPECT_EQ(t.log.commandLParams[2], 55);
}

// ---- dialog loops ----

enum class Ending { EndKeep, QueuedClose, SentClose, CloseRefusedThenEnd, Quit, OtherWindowClosed };

// expect is the result of RunDialog. windowSurvives tells whether the native window is still there
// after it.
struct DialogCase {
    const char* name;
    Ending ending;
    int expect;
    bool windowSurvives;
};

TEST(UiWindow, RunDialogResults)
{
    // The same WM_CLOSE ends in two ways: taken from the queue by the loop it gives -1, sent
    // straight to the window it gives 0. Without KYT_UI_DIALOG_KEEP an ended dialog loses its
    // window.
    const DialogCase cases[] = {
        {"EndDialog(5, keep)", Ending::EndKeep, 5, true},
        {"a queued close of the dialog", Ending::QueuedClose, -1, false},
        {"a close without OnClose ends with 0", Ending::SentClose, 0, false},
        {"OnClose answering 0 keeps the dialog", Ending::CloseRefusedThenEnd, 3, false},
        {"WM_QUIT", Ending::Quit, -1, false},
        {"a queued close of another window is not the dialog's", Ending::OtherWindowClosed, 7, false},
    };
    for (const DialogCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestWindow owner("KytTestOwner");
        TestWindow other("KytTestOther");
        KytUiWindow* dialog = new KytUiWindow();
        Log dlog;
        dialog->SetWindowClassName(c.ending == Ending::CloseRefusedThenEnd ? "KytTestDialogRefusing" : "KytTestDialog");
        dialog->SetOwnerWindow(owner.hwnd());
        dialog->SetModal(1);
        dialog->SetClientSize(120, 80);
        if (c.ending == Ending::CloseRefusedThenEnd) {
            dlog.closeAnswer = 0;
            dialog->RegisterCallback("OnClose", &OnClose, &dlog);
        }
        // A watchdog for the case that waits on another window: 99 is expected by no case, so it
        // fails the test instead of letting it hang.
        dialog->RegisterCallback(
            "OnTimer", [](KytUiElement* e, void*, intptr_t) { return static_cast<KytUiWindow*>(e)->EndDialog(99); },
            nullptr);
        other.window->RegisterCallback(
            "OnDestroy",
            [](KytUiElement*, void* d, intptr_t) {
                auto* dw = static_cast<KytUiWindow*>(d);
                return dw->GetHandle() && IsWindow(dw->GetHandle()) ? dw->EndDialog(7) : 0;
            },
            dialog);
        ASSERT_EQ(dialog->Create(), 1);
        // Both handles are copied now, because the check after the loop needs the old value when
        // the window is gone.
        const HWND dh = dialog->GetHandle();
        const HWND otherHwnd = other.hwnd();
        bool ownerDisabledInside = false;
        // A posted task runs once RunDialog is pumping, so it sees the owner as it is during the
        // dialog. Run directly here, it would come before the owner is disabled.
        PostToUiThread([&] {
            ownerDisabledInside = !IsWindowEnabled(owner.hwnd());
            switch (c.ending) {
            case Ending::EndKeep:
                dialog->EndDialog(5, KYT_UI_DIALOG_KEEP);
                break;
            case Ending::QueuedClose:
                PostMessageW(dh, WM_CLOSE, 0, 0);
                break;
            case Ending::SentClose:
                SendMessageW(dh, WM_CLOSE, 0, 0);
                break;
            case Ending::CloseRefusedThenEnd:
                SendMessageW(dh, WM_CLOSE, 0, 0);
                // The refused close leaves the loop running, and this second task proves it: it
                // can end the dialog with 3 only if the loop gets that far.
                PostToUiThread([&] { dialog->EndDialog(3); });
                break;
            case Ending::Quit:
                PostQuitMessage(0);
                break;
            case Ending::OtherWindowClosed:
                // The other window goes by its default processing and its
                // "OnDestroy" ends the dialog, which runs on meanwhile.
                PostMessageW(otherHwnd, WM_CLOSE, 0, 0);
                SetTimer(dh, 1, 5000); // a close that never came ends the dialog with 99
                break;
            }
        });
        EXPECT_EQ(dialog->RunDialog(), c.expect);
        EXPECT_TRUE(ownerDisabledInside);
        EXPECT_TRUE(IsWindowEnabled(owner.hwnd())) << "the owner is enabled again on every ending";
        EXPECT_EQ(IsWindow(dh) != FALSE, c.windowSurvives);
        EXPECT_EQ(dialog->IsInDialog(), 0);
        if (c.ending == Ending::CloseRefusedThenEnd) {
            // One entry means that EndDialog destroyed the window without asking OnClose again, as
            // its answer of 0 would have blocked the end.
            EXPECT_EQ(dlog.events, (std::vector<std::string>{"OnClose"}));
        }
        if (c.ending == Ending::Quit) {
            // The quit was consumed by the dialog: the next loop waits for its own.
            PostToUiThread([] { PostQuitMessage(9); });
            // A quit left over from the dialog would end this loop at once with code 0 instead of
            // 9.
            EXPECT_EQ(RunMessageLoop(), 9);
        }
        if (c.windowSurvives) {
            // A kept window may run its dialog again.
            PostToUiThread([&] { dialog->EndDialog(6); });
            // The first result, 5, must not leak into the second run.
            EXPECT_EQ(dialog->RunDialog(), 6);
        }
        EXPECT_EQ(dialog->EndDialog(1), 0); // not in a loop
        // RunDialog may destroy the native window, but the object stays and is deleted by hand in
        // all cases.
        delete dialog;
    }
}

// ---- dialog keys ----

KytUiWindow* TabChild(KytUiElement* parent, int id, bool create = true)
{
    // The caller owns the result: a child window is not deleted by the tree. With create false the
    // native window can be made later, in another order.
    auto* w = new KytUiWindow(parent);
    w->SetWindowClassName("KytTestTabChild");
    w->SetStyle(WS_CHILD | WS_CLIPSIBLINGS | WS_TABSTOP);
    w->SetTabStop(1);
    w->SetControlId(id);
    w->SetSize(50, 20);
    if (create)
        w->Create();
    return w;
}

TEST(UiWindow, TabOrderFollowsTheTreeAndEnterEscRouteToOneAndTwo)
{
    TestWindow t("KytTestKeys");
    // Tree order a, b, c; the native windows are made in the other order.
    KytUiWindow* a = TabChild(t.root, 1, false);
    KytUiWindow* hidden = TabChild(t.root, 50, false);
    KytUiWindow* b = TabChild(t.root, 2, false);
    KytUiWindow* disabled = TabChild(t.root, 51, false);
    KytUiWindow* c = TabChild(t.root, 3, false);
    std::vector<std::unique_ptr<KytUiWindow>> owned; // child windows are their maker's
    // The native windows are made from last to first, so an order taken from their creation would
    // come out as c, b, a and fail below. Ownership is taken before the ASSERT can leave the loop.
    for (KytUiWindow* w : {c, disabled, b, hidden, a}) {
        owned.emplace_back(w);
        ASSERT_EQ(w->Create(), 1);
    }
    hidden->SetVisible(0);
    EnableWindow(disabled->GetHandle(), FALSE);
    t.window->Refresh();
    // The hidden window is left out of the order, while the disabled one stays in it and is passed
    // over when the focus moves.
    EXPECT_EQ(t.window->GetTabOrder(), (std::vector<KytUiElement*>{a, b, disabled, c}));

    std::vector<HWND> focus;
    std::vector<WPARAM> commands;
    // Tab, Enter and Esc are handled by the dialog loop, so the keys are sent from a task that
    // runs inside it.
    PostToUiThread([&] {
        SetFocus(a->GetHandle());
        test::SendKey(a->GetHandle(), VK_TAB);
        focus.push_back(GetFocus());
        test::SendKey(GetFocus(), VK_TAB);
        focus.push_back(GetFocus()); // c: the hidden and the disabled windows are skipped
        test::SendKey(GetFocus(), VK_TAB);
        focus.push_back(GetFocus()); // wraps to a
        // The last argument holds the modifiers: 1 is Shift here, and 2 is Ctrl in the accelerator
        // test.
        test::SendKey(GetFocus(), VK_TAB, 1);
        focus.push_back(GetFocus()); // Shift+Tab back to c
        // Both keys go to b while c has the focus. Enter still becomes command 1 with the handle
        // of a, the control with id 1, and Esc command 2 with that of b, whose id is 2.
        test::SendKey(b->GetHandle(), VK_RETURN);
        test::SendKey(b->GetHandle(), VK_ESCAPE);
        t.window->EndDialog(4, KYT_UI_DIALOG_KEEP);
    });
    EXPECT_EQ(t.window->RunDialog(), 4);
    // The dialog was ended with KYT_UI_DIALOG_KEEP, so the children still have their handles to
    // compare with.
    EXPECT_EQ(focus, (std::vector<HWND>{b->GetHandle(), c->GetHandle(), a->GetHandle(), c->GetHandle()}));
    ASSERT_EQ(t.log.commands.size(), 2u);
    EXPECT_EQ(t.log.commands[0], MAKEWPARAM(1, BN_CLICKED));
    EXPECT_EQ(t.log.commandLParams[0], reinterpret_cast<LPARAM>(a->GetHandle()));
    EXPECT_EQ(t.log.commands[1], MAKEWPARAM(2, BN_CLICKED));
    EXPECT_EQ(t.log.commandLParams[1], reinterpret_cast<LPARAM>(b->GetHandle()));
}

TEST(UiWindow, AcceleratorsSendTheirCommandInTheDialogLoop)
{
    TestWindow t("KytTestAccel");
    // The three values are the key, the modifiers and the command: Ctrl+N sends 4001.
    t.window->AddAccelerator(KytUiAccelerator{'N', 2, 4001});
    t.window->AddAccelerator(KytUiAccelerator{VK_F1 + 4, 0, 4002});
    // With a null destination the call copies nothing and answers the number of entries.
    EXPECT_EQ(CopyAcceleratorTableW(t.window->GetAccelerators(), nullptr, 0), 2);
    PostToUiThread([&] {
        test::SendKey(t.hwnd(), 'N', 2);     // Ctrl+N
        test::SendKey(t.hwnd(), 'N', 0);     // plain N: no command
        // The modifiers must match exactly: Ctrl with Shift is 3 and not the 2 of the table.
        test::SendKey(t.hwnd(), 'N', 2 | 1); // Ctrl+Shift+N: no command
        test::SendKey(t.hwnd(), VK_F1 + 4);  // F5
        t.window->EndDialog(1, KYT_UI_DIALOG_KEEP);
    });
    EXPECT_EQ(t.window->RunDialog(), 1);
    // The high word of 1 marks a command that came from an accelerator; a click on a control would
    // have BN_CLICKED, 0, there.
    EXPECT_EQ(t.log.commands, (std::vector<WPARAM>{MAKEWPARAM(4001, 1), MAKEWPARAM(4002, 1)}));
}

// ---- scrolling and sizing ----

TEST(UiWindow, VerticalRangeAndWheelRemainder)
{
    // Creation is put off so that scrolling and resizing are set before the native window is made.
    TestWindow t("KytTestScroll", 300, 400, false);
    t.window->SetVerticalScroll(1);
    t.window->SetResizable(1);
    t.Create();
    auto* tall = new KytUiElement(t.root);
    tall->Create();
    tall->SetHeight(1000);
    t.window->Refresh();
    RECT client{};
    GetClientRect(t.hwnd(), &client);
    EXPECT_EQ(client.bottom, 400) << "a resizable window keeps its size";
    EXPECT_EQ(t.window->GetContentSize().GetHeight(), 1000);
    SCROLLINFO si;
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    ASSERT_TRUE(GetScrollInfo(t.hwnd(), SB_VERT, &si));
    EXPECT_EQ(si.nMin, 0);
    // The range counts from 0, so 1000 pixels of content end at 999. A page is the client height
    // of 400.
    EXPECT_EQ(si.nMax, 999);
    EXPECT_EQ(si.nPage, 400u);
    SendMessageW(t.hwnd(), WM_VSCROLL, SB_BOTTOM, 0);
    // The bottom is nMax less nPage: 999 - 400 = 599.
    EXPECT_EQ(t.window->GetScrollY(), 599);

    // The steps run in order on one window, and each starts from the position and remainder the
    // last one left. A notch is 120 units and 30 pixels, so a delta of 1 is a quarter of a pixel
    // and is kept, and two of them make half a pixel, which rounds up to one.
    struct Wheel {
        int delta;
        int pos;
        int remainder;
    };
    // 3 lines a notch, a line is 10 pixels (1 % of 1000).
    const Wheel steps[] = {
        {120, 569, 0},  // one notch toward the start
        {40, 559, 0},   // a third of a notch
        {1, 559, 1},    // rounds to 0: kept
        {1, 558, 0},    // 1 + 1 rounds to one pixel
        {1, 558, 1},    //
        {-1, 558, -1},  // the other way: the remainder starts over
        {-240, 599, 0}, // two notches down (618), clamped at the end
    };
    for (const Wheel& w : steps) {
        SCOPED_TRACE(w.delta);
        // The delta is signed and sits in the high word. The casts keep its bits: -240 goes in as
        // 0xFF10.
        SendMessageW(t.hwnd(), WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(static_cast<int16_t>(w.delta))), 0);
        EXPECT_EQ(t.window->GetScrollY(), w.pos);
        EXPECT_EQ(t.window->GetWheelRemainder(SB_VERT), w.remainder);
    }
    // Keys scroll through the window's own messages.
    test::SendKey(t.hwnd(), VK_HOME);
    EXPECT_EQ(t.window->GetScrollY(), 0);
    test::SendKey(t.hwnd(), VK_NEXT);
    // A page key moves 100 pixels, a tenth of the content, and not the 400 of nPage. A line key
    // moves 10, as a wheel line does.
    EXPECT_EQ(t.window->GetScrollY(), 100);
    test::SendKey(t.hwnd(), VK_DOWN);
    EXPECT_EQ(t.window->GetScrollY(), 110);
    // The child moved with the content.
    EXPECT_EQ(t.window->CanScroll(SB_HORZ), 0);
}

TEST(UiWindow, FixedWindowGrowsToItsRoot)
{
    TestWindow t("KytTestGrow", 200, 100);
    auto* big = new KytUiElement(t.root);
    big->Create();
    big->SetSize(300, 150);
    // This window is not resizable, so the layout may change its size: the client area grows from
    // 200 x 100 to the 300 x 150 of its child. The resizable window of the scroll test keeps its
    // size and scrolls instead.
    t.window->Refresh();
    RECT client{};
    GetClientRect(t.hwnd(), &client);
    EXPECT_EQ(client.right, 300);
    EXPECT_EQ(client.bottom, 150);
    EXPECT_EQ(big->GetActualWidth(), 300);
}

TEST(UiWindow, CentredOnTheSecondaryScreenWithItsDpi)
{
    // The cursor decides which screen a new window opens on, so it has to move before the window
    // is made.
    SetCursorPos(2500, 600); // on the 144-DPI screen at (1920, 120)
    POINT p{};
    ASSERT_TRUE(GetCursorPos(&p));
    // Where the cursor cannot be moved, the window would open on another screen and the numbers
    // below would mean nothing.
    if (p.x != 2500)
        GTEST_SKIP() << "the platform does not move the cursor";
    TestWindow t("KytTestCentre", 200, 100);
    t.window->SetMinWidth(300);
    Pump();
    RECT r{};
    GetWindowRect(t.hwnd(), &r);
    MONITORINFO mi;
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(p, MONITOR_DEFAULTTONEAREST), &mi));
    const int cx = (mi.rcMonitor.left + mi.rcMonitor.right) / 2, cy = (mi.rcMonitor.top + mi.rcMonitor.bottom) / 2;
    // A difference of one pixel is allowed, since both halves are cut to whole numbers.
    EXPECT_NEAR((r.left + r.right) / 2, cx, 1);
    EXPECT_NEAR((r.top + r.bottom) / 2, cy, 1);
    EXPECT_EQ(t.window->GetDpi(), 144);
    // 200 * 144 / 96 is 300 and 100 gives 150. The minimum width set after creation does not widen
    // the window here.
    EXPECT_EQ(r.right - r.left, 300); // 200 at 144 DPI
    EXPECT_EQ(r.bottom - r.top, 150);
    MINMAXINFO mm{};
    SendMessageW(t.hwnd(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
    // The minimum of 300 is given at 96 DPI as well: 300 * 1.5 = 450.
    EXPECT_EQ(mm.ptMinTrackSize.x, 450); // tracking limits scale too
    // The cursor goes back to the first screen, as it would otherwise place the windows of later
    // tests.
    SetCursorPos(100, 100);
}

TEST(UiWindow, MouseEnteredOnceAndExitedByTheTimer)
{
    SetCursorPos(5, 5);
    TestWindow t("KytTestMouse");
    int entered = 0, exited = 0;
    t.window->RegisterCallback(
        "OnMouseEntered", [](KytUiElement*, void* u, intptr_t) { return ++*static_cast<int*>(u); }, &entered);
    t.window->RegisterCallback(
        "OnMouseExited", [](KytUiElement*, void* u, intptr_t) { return ++*static_cast<int*>(u); }, &exited);
    RECT r{};
    GetWindowRect(t.hwnd(), &r);
    SetCursorPos(r.left + 10, r.top + 10);
    SendMessageW(t.hwnd(), WM_MOUSEMOVE, 0, MAKELPARAM(10, 10));
    // A second move inside the window must not count as another entry.
    SendMessageW(t.hwnd(), WM_MOUSEMOVE, 0, MAKELPARAM(12, 10));
    EXPECT_EQ(entered, 1);
    SetCursorPos(r.right + 50, r.bottom + 50);
    // No message tells the window that the cursor left. A timer finds out, so the test has to pump
    // until it has run.
    EXPECT_TRUE(PumpUntil([&] { return exited == 1; }));
    SendMessageW(t.hwnd(), WM_MOUSEMOVE, 0, MAKELPARAM(12, 10));
    // The exit resets the state, so the next move counts as a new entry. The message decides here,
    // as the cursor itself is still outside.
    EXPECT_EQ(entered, 2);
}

// ---- layout golden ----

std::string BuildDump(int dpi)
{
    // Placed on a screen of that DPI.
    SetCursorPos(dpi == 144 ? 2500 : 500, 500);
    TestWindow t(dpi == 144 ? "KytTestGolden144" : "KytTestGolden96", 320, 160);
    t.root->SetMarginAll(10);
    auto* header = new KytUiElement(t.root);
    header->Create();
    header->SetHeight(20);
    auto* row = new KytUiHLayout(t.root);
    row->SetHeight(44);
    row->SetPaddingHorizontal(4);
    row->SetInnerHorzAlign(KytUiAlignment_Right);
    row->SetInnerVertAlign(KytUiAlignment_Center);
    // With its margins a button takes 92 x 32, so the two need 184 pixels of the row and leave
    // space for the right alignment to show. Centring shows too, as 32 is less than the row height
    // of 44.
    for (int i = 0; i < 2; ++i) {
        auto* button = new KytUiElement(row);
        button->Create();
        button->SetSize(84, 24);
        button->SetMarginAll(4);
        button->SetTabStop(1);
    }
    auto* rest = new KytUiCanvas(t.root);
    (new KytUiElement(rest))->Create();
    t.window->Refresh();
    // The DPI goes into the first line, so a window that opened on the wrong screen differs there
    // at once. The dump is a copy and outlives the window.
    std::string dump = "dpi " + std::to_string(t.window->GetDpi()) + "\n" + KytUiElement_DumpTree(t.window);
    SetCursorPos(100, 100);
    return dump;
}

TEST(UiWindow, LayoutGoldens)
{
    for (int dpi : {96, 144}) {
        SCOPED_TRACE(dpi);
        const std::string path =
            std::string(KYT_SOURCE_DIR) + "/tests/uikit/golden/dialog_layout_" + std::to_string(dpi) + ".txt";
        const std::string dump = BuildDump(dpi);
        // Setting the variable, to whatever value, rewrites both files from the current layout and
        // compares nothing. Look at the differences before keeping them.
        if (std::getenv("KYT_UPDATE_GOLDEN")) {
            std::ofstream(path) << dump;
            continue;
        }
        std::ifstream in(path);
        // A missing file fails the test here and ends it, so the 144 DPI case is not reached when
        // the first file is missing.
        ASSERT_TRUE(in.good()) << path;
        std::stringstream golden;
        golden << in.rdbuf();
        // The texts are compared exactly, so a change in the format of the dump needs new files as
        // much as a change of the layout does.
        EXPECT_EQ(dump, golden.str());
    }
}

} // namespace

namespace {

// ---- elements with a native window ----

struct Seen {
    std::vector<UINT> messages;
    LRESULT dlgCode = DLGC_WANTARROWS;
};
// NativeProc has no user pointer to reach a test's own data, so the record is global. A test that
// counts messages has to reset it first.
Seen g_seen;

LRESULT NativeProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // These two messages are the ones recorded; others would make the counts depend on unrelated
    // window traffic.
    if (msg == BM_SETSTYLE || msg == WM_SETFONT)
        g_seen.messages.push_back(msg);
    // The answer is read at the time of the question, so a test can change what the control wants
    // between two keys.
    if (msg == WM_GETDLGCODE)
        return g_seen.dlgCode;
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// A control-like element: one native child window, made before the base Create.
class NativeElement : public KytUiElement {
public:
    NativeElement(KytUiElement* parent, int id) : KytUiElement(parent)
    {
        static const char16_t kClass[] = u"KytTestNative";
        WNDCLASSEXW wc;
        wc.lpfnWndProc = &NativeProc;
        wc.lpszClassName = reinterpret_cast<const WCHAR*>(kClass);
        // The result is ignored on purpose: from the second element on the class exists already
        // and registering it again fails, while the first registration stays in force.
        RegisterClassExW(&wc);
        SetControlId(id);
        KytUiElement* w = GetParentWindow();
        // hwnd_ is filled before the base Create runs, so Create finds a window already there. The
        // id goes in as the menu argument, which is where a child window has its id.
        hwnd_ =
            CreateWindowExW(0, reinterpret_cast<const WCHAR*>(kClass), nullptr, GetBaseStyle() | WS_TABSTOP, 0, 0, 10,
                            10, w->GetHandle(), reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
        Create();
    }
};

TEST(UiWindow, IdOneIsTheDefaultPushButton)
{
    TestWindow t("KytTestIdOne");
    g_seen = Seen{};
    // Sets another default id first, so the answer of IDOK below must come from adding the
    // element.
    SendMessageW(t.hwnd(), DM_SETDEFID, 7, 0);
    NativeElement ok(t.root, IDOK);
    EXPECT_EQ(LOWORD(static_cast<WPARAM>(SendMessageW(t.hwnd(), DM_GETDEFID, 0, 0))), IDOK);
    EXPECT_EQ(std::count(g_seen.messages.begin(), g_seen.messages.end(), BM_SETSTYLE), 1);
    EXPECT_EQ(ok.GetDpi(), t.window->GetDpi());
    // Clears the record, so the count of 0 is about the second element alone.
    g_seen = Seen{};
    NativeElement other(t.root, 1234);
    EXPECT_EQ(std::count(g_seen.messages.begin(), g_seen.messages.end(), BM_SETSTYLE), 0);
    // Both elements are locals that end before t, so they are taken out of the tree while it and
    // they still exist.
    t.root->RemoveChild(&ok);
    t.root->RemoveChild(&other);
}

TEST(UiWindow, WantAllKeysKeepsEnterFromTheDialog)
{
    TestWindow t("KytTestWantKeys");
    NativeElement edit(t.root, 77);
    std::vector<WPARAM> before;
    PostToUiThread([&] {
        // First the control claims all keys, so Enter must raise no command. before keeps a copy
        // of the log at that point.
        g_seen.dlgCode = DLGC_WANTALLKEYS;
        test::SendKey(edit.GetHandle(), VK_RETURN);
        before = t.log.commands;
        g_seen.dlgCode = DLGC_WANTARROWS;
        // The same key again, now with a control that wants arrows only: this time the dialog
        // takes it as the click of IDOK.
        test::SendKey(edit.GetHandle(), VK_RETURN);
        t.window->EndDialog(1, KYT_UI_DIALOG_KEEP);
    });
    EXPECT_EQ(t.window->RunDialog(), 1);
    EXPECT_TRUE(before.empty());
    EXPECT_EQ(t.log.commands, (std::vector<WPARAM>{MAKEWPARAM(IDOK, BN_CLICKED)}));
    t.root->RemoveChild(&edit);
}

TEST(UiWindow, RemovingAWindowChildPostsItAClose)
{
    TestWindow t("KytTestRemove");
    auto child = std::make_unique<KytUiWindow>(t.root);
    child->SetWindowClassName("KytTestRemoveChild");
    int closes = 0;
    // The comma counts the call and then answers 0. That answer would keep a dialog open, but it
    // does not save a child window, as the last checks show.
    child->RegisterCallback(
        "OnClose", [](KytUiElement*, void* u, intptr_t) { return ++*static_cast<int*>(u), 0; }, &closes);
    ASSERT_EQ(child->Create(), 1);
    // The parent link is cut at once, while the native window lives until the posted close is
    // handled. Code that removes a child must not expect the window to be gone on return.
    t.root->RemoveChild(child.get());
    EXPECT_EQ(child->GetParent(), nullptr);
    EXPECT_EQ(closes, 0); // posted, not sent
    Pump();
    EXPECT_EQ(closes, 1);
    // A child window's close always goes to the default processing: the
    // native window goes, the object stays its maker's.
    EXPECT_EQ(child->GetHandle(), nullptr);
    EXPECT_STREQ(child->GetUiClass(), "KytUiWindow");
}

} // namespace

namespace {

TEST(UiWindow, AnElementWithAWindowHasOneTooltipTool)
{
    TestWindow t("KytTestTips");
    NativeElement e(t.root, 4321);
    ASSERT_NE(e.GetToolTip(), nullptr);
    const HWND h = e.GetHandle();
    // The tool starts inactive but keeps the text it is given: switching it on below shows the
    // text without setting it again.
    e.SetToolTipText("Hello");
    EXPECT_EQ(test::ToolTipOf(h), u"") << "made inactive";
    e.ActivateToolTip(1);
    EXPECT_EQ(test::ToolTipOf(h), u"Hello");
    e.SetToolTipText("\xff"); // does not convert: unchanged
    EXPECT_EQ(test::ToolTipOf(h), u"Hello");
    // The null leaves the title without an icon. The title is joined to the text as markup, in
    // bold and on a line of its own.
    e.SetToolTipTitle(nullptr, "Note");
    EXPECT_EQ(test::ToolTipOf(h), u"<b>Note</b><br>Hello");
    // An inactive tool reads as empty, whatever text and title it holds.
    e.ActivateToolTip(0);
    EXPECT_EQ(test::ToolTipOf(h), u"");
    t.root->RemoveChild(&e);
}

} // namespace
