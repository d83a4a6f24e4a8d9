// Text boxes and password boxes on the offscreen screens, driven through Qt:
// typing, limits, selection, read-only, the cue banner, Enter, focus, the
// centred line and the embedded button with its reveal switch.
#include "ui/textbox.h"

#include "control_fixture.h"
#include "platform/ui/dialog.h"
#include "ui/fontcache.h"
#include "ui/resources.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace kyt::win;
using kyt_test::ControlWindow;
using kyt_test::MoveTo;
using kyt_test::PressAt;
using kyt_test::ReleaseAt;

namespace {

// Lays the window out, shows it and makes it the active window (focus works then).
void Show(ControlWindow& win)
{
    // The layout runs before the window appears, so the controls already have their sizes and
    // places, and the events queued by showing and activating are pumped last, so a test starts
    // from a settled window. Calling this again is fine when a control has been added to a window
    // that is already shown.
    win.Layout();
    ShowWindow(win.hwnd(), SW_SHOW);
    QApplication::setActiveWindow(test::WidgetOf(win.hwnd()));
    kyt_test::PumpEvents();
}

// Collects event names in the order they arrive. Comparing the whole vector checks the order of
// events, while Count checks only how often one name came, by exact match.
struct Events {
    std::vector<std::string> names;
    int Count(const std::string& name) const
    {
        int n = 0;
        for (const auto& s : names)
            n += s == name ? 1 : 0;
        return n;
    }
};

// A callback is a plain function with no argument for the event's name, so each event gets its own
// instance and N picks the name from the table. N must stay within 0 to 6.
template <int N> int Record(KytUiElement*, void* user, intptr_t)
{
    static const char* const names[] = {"OnTextChanged", "OnFocusIn", "OnFocusOut", "OnReturn",
                                        "OnPress",       "OnClick",   "OnRelease"};
    static_cast<Events*>(user)->names.push_back(names[N]);
    return 0;
}

// The template numbers must follow the order of the table in Record, or an event is logged under
// another's name. The box is handed the address of ev and not a copy, so ev has to stay in place
// while events can arrive.
void RegisterAll(KytUiTextBox* box, Events* ev)
{
    box->RegisterCallback("OnTextChanged", &Record<0>, ev);
    box->RegisterCallback("OnFocusIn", &Record<1>, ev);
    box->RegisterCallback("OnFocusOut", &Record<2>, ev);
    box->RegisterCallback("OnReturn", &Record<3>, ev);
    box->RegisterCallback("OnPress", &Record<4>, ev);
    box->RegisterCallback("OnClick", &Record<5>, ev);
    box->RegisterCallback("OnRelease", &Record<6>, ev);
}

QWidget* Frame(KytUiElement* e)
{
    return test::WidgetOf(e->GetHandle());
}

// Finds the Qt editor inside the control's frame widget, because keys typed through QTest must go
// to that child and not to the frame. The result is null without a window or without a one-line
// editor, as in a multi-line box.
QLineEdit* LineOf(KytUiElement* e)
{
    QWidget* w = Frame(e);
    return w ? w->findChild<QLineEdit*>() : nullptr;
}

// For short texts only: GetText hands back an empty string when the text does not fit, so a text
// too long for these 256 bytes would look like an empty box.
std::string TextOf(KytUiTextBox* box)
{
    char buffer[256];
    box->GetText(buffer, sizeof(buffer));
    return buffer;
}

// A one-line box 200 x 24 in a shown window.
struct OneLine {
    ControlWindow win{"KytTextBoxTest"};
    KytUiTextBox* box = nullptr;
    Events ev;
    // Pass show as false when more controls must be added before the window is first laid out and
    // shown. The multi-line style only changes the height here, to 80.
    explicit OneLine(uint32_t style = 0, bool show = true)
    {
        // The font cache is set up before the box is created, since the box takes its font and its
        // text padding from font metrics.
        FontCache_Init();
        box = new KytUiTextBox(win.root, style);
        box->SetSize(200, style & ES_MULTILINE ? 80 : 24);
        box->SetHorzAlign(KytUiAlignment_Left);
        box->SetVertAlign(KytUiAlignment_Top);
        RegisterAll(box, &ev);
        if (show)
            Show(win);
    }
};

// Makes a square picture of 32-bit pixels, stored blue, green, red, alpha. The colour is
// premultiplied, so full red at a given alpha is stored as that alpha value itself. The caller
// owns the bitmap and must delete it.
HBITMAP SolidBitmap(int size, BYTE alpha)
{
    BITMAPINFO info;
    info.bmiHeader.biWidth = size;
    // A negative height makes the rows run from top to bottom.
    info.bmiHeader.biHeight = -size;
    void* bits = nullptr;
    HBITMAP b = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    auto* p = static_cast<BYTE*>(bits);
    for (int i = 0; i < size * size; ++i) {
        p[i * 4 + 0] = 0;
        p[i * 4 + 1] = 0;
        p[i * 4 + 2] = alpha; // premultiplied red
        p[i * 4 + 3] = alpha;
    }
    return b;
}

} // namespace

TEST(UiTextBox, TypingSetTextAndTheChangeEvent)
{
    OneLine t;
    QLineEdit* line = LineOf(t.box);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(t.box->GetUiClass(), "KytUiTextBox");
    EXPECT_TRUE(t.box->IsEmpty());
    char* dup = reinterpret_cast<char*>(1);
    // On an empty box DupText returns -1 and leaves the pointer alone. The odd starting value 1
    // shows this, where a null start could not tell "untouched" from "set to null".
    EXPECT_EQ(t.box->DupText(&dup), -1);
    EXPECT_EQ(dup, reinterpret_cast<char*>(1));

    QTest::keyClicks(line, QStringLiteral("hello"));
    EXPECT_EQ(TextOf(t.box), "hello");
    // One event for each key typed, so five for "hello". The two SetText calls below bring the
    // total to seven.
    EXPECT_EQ(t.ev.Count("OnTextChanged"), 5);
    EXPECT_FALSE(t.box->IsEmpty());
    t.box->SetText("h\xc3\xa9llo");
    // The length counts UTF-8 bytes and not characters: the accented letter takes two, so five
    // characters give 6. The copy belongs to the caller, who releases it with free.
    ASSERT_EQ(t.box->DupText(&dup), 6);
    EXPECT_STREQ(dup, "h\xc3\xa9llo");
    free(dup);

    // A buffer too small for the text gets nothing.
    char small[4] = "xyz";
    // The text needs 7 bytes with its terminator and the buffer has 4. It is not cut to fit: the
    // old "xyz" is replaced by an empty string and the result is 0.
    EXPECT_EQ(t.box->GetText(small, sizeof(small)), 0);
    EXPECT_STREQ(small, "");

    t.box->SetText("set");
    EXPECT_EQ(TextOf(t.box), "set");
    EXPECT_EQ(t.ev.Count("OnTextChanged"), 7); // SetText raises it too
}

TEST(UiTextBox, LimitSelectionAndReadOnly)
{
    OneLine t;
    QLineEdit* line = LineOf(t.box);
    ASSERT_NE(line, nullptr);
    t.box->SetMaxLength(4);
    EXPECT_EQ(t.box->GetMaxLength(), 4);
    EXPECT_EQ(SendMessageW(t.box->GetHandle(), EM_GETLIMITTEXT, 0, 0), 4);
    QTest::keyClicks(line, QStringLiteral("abcdef"));
    EXPECT_EQ(TextOf(t.box), "abcd");

    // The end of a selection is exclusive: 1 to 3 in "abcd" covers "bc". Typing X then replaces
    // those two characters, which gives "aXd".
    t.box->SetSelection(1, 3);
    EXPECT_EQ(line->selectedText(), QStringLiteral("bc"));
    DWORD start = 0, end = 0;
    SendMessageW(t.box->GetHandle(), EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    EXPECT_EQ(start, 1u);
    EXPECT_EQ(end, 3u);
    QTest::keyClicks(line, QStringLiteral("X"));
    EXPECT_EQ(TextOf(t.box), "aXd");
    // An end of -1 stands for the end of the text, so this selects everything.
    t.box->SetSelection(0, -1);
    EXPECT_EQ(line->selectedText(), QStringLiteral("aXd"));

    t.box->SetReadOnly(1);
    EXPECT_TRUE(GetWindowLongPtrW(t.box->GetHandle(), GWL_STYLE) & ES_READONLY);
    // Read-only fields are drawn on the button face, frame strips and editor alike.
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    QImage pixels = Frame(t.box)->grab().toImage();
    EXPECT_EQ(pixels.pixel(150, 1), qRgb(GetRValue(face), GetGValue(face), GetBValue(face)));
    EXPECT_EQ(pixels.pixel(150, 12), qRgb(GetRValue(face), GetGValue(face), GetBValue(face)));
    // A start of -1 drops the selection and leaves the caret at the end. Without this, the "z"
    // typed after read-only is lifted would replace the whole text instead of giving "aXdz", which
    // just fills the limit of 4.
    t.box->SetSelection(-1, 0);
    QTest::keyClicks(line, QStringLiteral("zz"));
    EXPECT_EQ(TextOf(t.box), "aXd");
    t.box->SetReadOnly(0);
    QTest::keyClicks(line, QStringLiteral("z"));
    EXPECT_EQ(TextOf(t.box), "aXdz");
    pixels = Frame(t.box)->grab().toImage();
    EXPECT_EQ(pixels.pixel(150, 1), qRgb(255, 255, 255));
    EXPECT_EQ(pixels.pixel(150, 12), qRgb(255, 255, 255));
}

TEST(UiTextBox, NumberStyleTakesDigitsOnly)
{
    OneLine t(ES_NUMBER);
    // Characters that are not digits are dropped one by one and do not stop the input, so the
    // digits after them still arrive.
    QTest::keyClicks(LineOf(t.box), QStringLiteral("1a2-3"));
    EXPECT_EQ(TextOf(t.box), "123");
}

TEST(UiTextBox, CueBannerHidesWhileFocusedAndFocusEvents)
{
    OneLine t;
    KytUiTextBox* other = new KytUiTextBox(t.win.root, 0);
    other->SetSize(100, 24);
    // The second box was added after OneLine had shown its window, so the window is laid out and
    // shown once more before focus can move between the two.
    Show(t.win);
    t.box->SetCueBanner("Name");
    QLineEdit* line = LineOf(t.box);
    EXPECT_EQ(line->placeholderText(), QStringLiteral("Name"));

    SetFocus(t.box->GetHandle());
    EXPECT_EQ(GetFocus(), t.box->GetHandle());
    EXPECT_EQ(t.ev.Count("OnFocusIn"), 1);
    // A Qt line edit keeps its placeholder visible in an empty field even with focus, so the box
    // has to clear the placeholder text on focus and put it back when focus leaves.
    EXPECT_EQ(line->placeholderText(), QString());

    SetFocus(other->GetHandle());
    EXPECT_EQ(GetFocus(), other->GetHandle());
    EXPECT_EQ(t.ev.Count("OnFocusOut"), 1);
    EXPECT_EQ(line->placeholderText(), QStringLiteral("Name"));
}

TEST(UiTextBox, EnterRaisesOnReturnOnKeyUpAndInsertsNothing)
{
    OneLine t;
    QLineEdit* line = LineOf(t.box);
    QTest::keyClicks(line, QStringLiteral("ab"));
    // Press and release are sent separately, since a single keyClick could not show which of the
    // two raises the event.
    QTest::keyPress(line, Qt::Key_Return);
    EXPECT_EQ(t.ev.Count("OnReturn"), 0); // not on the way down
    QTest::keyRelease(line, Qt::Key_Return);
    EXPECT_EQ(t.ev.Count("OnReturn"), 1);
    EXPECT_EQ(TextOf(t.box), "ab");
}

namespace {
struct Commands {
    std::vector<WPARAM> ids;
};
// The argument carries a pointer to the window message. The high word of wParam is the
// notification and the low word the control id, and only clicks are kept. The Enter key of a
// dialog arrives in the same form, with the id IDOK.
int OnCommand(KytUiElement*, void* user, intptr_t arg)
{
    const auto* msg = reinterpret_cast<const KytUiMessage*>(arg);
    if (HIWORD(msg->wParam) == BN_CLICKED)
        static_cast<Commands*>(user)->ids.push_back(LOWORD(msg->wParam));
    return 0;
}
} // namespace

// In a dialog: Tab moves between the boxes, Enter is the dialog's default
// button and still the box's "OnReturn" on the way up.
TEST(UiTextBox, DialogKeysReachTheBoxesAndTheDialog)
{
    OneLine t(0, false);
    auto* second = new KytUiTextBox(t.win.root, 0);
    second->SetSize(200, 24);
    Events ev2;
    RegisterAll(second, &ev2);
    Commands commands;
    t.win.window->RegisterCallback("OnCommand", &OnCommand, &commands);
    Show(t.win);
    std::vector<HWND> focus;
    // RunDialog blocks until the dialog ends, so the keys are queued beforehand and run inside its
    // message loop. The references captured here stay valid because RunDialog returns only after
    // EndDialog has been called from this very function.
    PostToUiThread([&] {
        SetFocus(t.box->GetHandle());
        // Keys are given as virtual key codes. 'A' without Shift types a lower-case "a", which is
        // what the checks below expect.
        test::SendKey(t.box->GetHandle(), 'A');
        test::SendKey(t.box->GetHandle(), VK_TAB);
        focus.push_back(GetFocus());
        test::SendKey(GetFocus(), 'B');
        test::SendKey(GetFocus(), VK_RETURN);
        test::SendKey(GetFocus(), VK_TAB, 1);
        focus.push_back(GetFocus());
        // The handles and texts of both boxes are read after the dialog has ended, so the window
        // has to outlive it.
        t.win.window->EndDialog(7, KYT_UI_DIALOG_KEEP);
    });
    EXPECT_EQ(t.win.window->RunDialog(), 7);
    EXPECT_EQ(focus, (std::vector<HWND>{second->GetHandle(), t.box->GetHandle()}));
    EXPECT_EQ(TextOf(t.box), "a");
    EXPECT_EQ(TextOf(second), "b");
    EXPECT_EQ(commands.ids, (std::vector<WPARAM>{IDOK}));
    EXPECT_EQ(ev2.Count("OnReturn"), 1);
    EXPECT_EQ(t.ev.Count("OnReturn"), 0);
}

TEST(UiTextBox, MultiLineBoxes)
{
    // Each row gives the box's style, whether an "OnReturn" handler is registered, how often that
    // handler must run and the text left after typing a, Enter, b. The handler is part of the case
    // because its mere presence changes what Enter does.
    struct Case {
        uint32_t style;
        bool handler;
        int returns;
        const char* text;
    } cases[] = {
        {ES_MULTILINE, false, 0, "a\nb"},                 // no handler: Enter breaks the line
        {ES_MULTILINE, true, 1, "ab"},                    // the handler takes the Enter
        {ES_MULTILINE | ES_WANTRETURN, true, 0, "ab"},    // never raised, and no line break either
        {ES_MULTILINE | ES_WANTRETURN, false, 0, "a\nb"}, // the edit's own handling
    };
    for (const Case& c : cases) {
        ControlWindow win("KytTextBoxMulti");
        auto* box = new KytUiTextBox(win.root, c.style);
        box->SetSize(200, 80);
        box->SetHorzAlign(KytUiAlignment_Left);
        box->SetVertAlign(KytUiAlignment_Top);
        Events ev;
        if (c.handler)
            box->RegisterCallback("OnReturn", &Record<3>, &ev);
        Show(win);
        const auto style = static_cast<DWORD>(GetWindowLongPtrW(box->GetHandle(), GWL_STYLE));
        // The box adds the border and horizontal scrolling itself; neither style is passed in by
        // the cases.
        EXPECT_EQ(style & (WS_BORDER | ES_AUTOHSCROLL), WS_BORDER | ES_AUTOHSCROLL);
        auto* edit = Frame(box)->findChild<QPlainTextEdit*>();
        ASSERT_NE(edit, nullptr);
        QTest::keyClicks(edit, QStringLiteral("a"));
        QTest::keyClick(edit, Qt::Key_Return);
        QTest::keyClicks(edit, QStringLiteral("b"));
        EXPECT_EQ(ev.Count("OnReturn"), c.returns) << c.style << " " << c.handler;
        char buffer[32];
        box->GetText(buffer, sizeof(buffer));
        EXPECT_STREQ(buffer, c.text) << c.style << " " << c.handler;
        // None of the one-line frame treatment: the editor fills the inside of the border.
        EXPECT_EQ(box->GetTextPadding(), 0);
        // The box is 200 x 80 and the border takes one pixel on each side, which leaves 198 x 78
        // starting at (1, 1).
        EXPECT_EQ(edit->geometry(), QRect(1, 1, 198, 78));
    }
}

TEST(UiTextBox, OneLineTextIsCentredInsideAThinFrame)
{
    OneLine t;
    QLineEdit* line = LineOf(t.box);
    HDC dc = GetDC(t.box->GetHandle());
    // The control's own font must be selected first, or the metrics would be those of the device
    // context's default font.
    SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(t.box->GetHandle(), WM_GETFONT, 0, 0)));
    TEXTMETRICW tm;
    ASSERT_TRUE(GetTextMetricsW(dc, &tm));
    ReleaseDC(t.box->GetHandle(), dc);
    const int padding = (24 - tm.tmHeight) / 2;
    EXPECT_EQ(t.box->GetTextPadding(), padding);
    EXPECT_EQ(line->geometry(), QRect(1, padding, 198, 24 - 2 * padding));
    const RECT frame = t.box->GetFrameRect();
    EXPECT_EQ(frame.right, 200);
    EXPECT_EQ(frame.bottom, 24);
}

TEST(UiTextBox, EmbeddedButtonEvents)
{
    OneLine t;
    HBITMAP normal = SolidBitmap(16, 255);
    HBITMAP alternate = SolidBitmap(16, 128);
    // Each picture is followed by its double-size version, which may be null. The bitmaps are
    // deleted right away and the drawing is checked afterwards, so the box must not depend on the
    // caller's handles.
    t.box->SetButtonImages(normal, nullptr, alternate, nullptr);
    DeleteObject(normal);
    DeleteObject(alternate);
    QLineEdit* line = LineOf(t.box);
    const HWND h = t.box->GetHandle();
    // The square of the field's height is reserved at the right end even while hidden.
    const RECT button = t.box->GetButtonRect();
    EXPECT_EQ(button.left, 200 - 24);
    EXPECT_EQ(button.right, 200);
    // QRect::right() is the last column inside the rectangle, hence the 1 added to compare it with
    // the exclusive edge of the button square.
    EXPECT_EQ(line->geometry().right() + 1, 200 - 24);
    // A 16-pixel picture in the 24-pixel square leaves (24 - 16) / 2 = 4 on each side.
    EXPECT_EQ(t.box->GetImagePosition().x, 176 + 4);
    EXPECT_EQ(t.box->GetImagePosition().y, 4);
    // Hidden: the square shows the field's background and no picture; the frame has its outline.
    const COLORREF b = GetSysColor(COLOR_ACTIVEBORDER);
    const QRgb border = qRgb(GetRValue(b), GetGValue(b), GetBValue(b));
    QImage pixels = Frame(t.box)->grab().toImage();
    EXPECT_EQ(pixels.pixel(188, 12), qRgb(255, 255, 255));
    EXPECT_EQ(pixels.pixel(0, 12), border);
    EXPECT_EQ(pixels.pixel(100, 0), border);
    EXPECT_EQ(pixels.pixel(199, 2), border);
    t.box->SetButtonVisible(1);
    EXPECT_EQ(t.box->IsButtonVisible(), 1);
    pixels = Frame(t.box)->grab().toImage();
    EXPECT_EQ(pixels.pixel(188, 12), qRgb(255, 0, 0)) << "the normal picture";
    EXPECT_EQ(pixels.pixel(177, 12), qRgb(255, 255, 255)) << "outside the 16 x 16 picture";

    const QPoint onButton(188, 12);
    const QPoint onFrame(100, 1); // the top strip above the text line
    // A click on the button.
    MoveTo(h, onButton);
    EXPECT_EQ(t.box->IsButtonHovered(), 1);
    PressAt(h, onButton);
    // The vector is compared as a whole and not cleared here, so the check after the release also
    // proves that the click comes before the release event.
    EXPECT_EQ(t.ev.names, (std::vector<std::string>{"OnPress"}));
    EXPECT_EQ(t.box->IsButtonPressed(), 1);
    ReleaseAt(h, onButton);
    EXPECT_EQ(t.ev.names, (std::vector<std::string>{"OnPress", "OnClick", "OnRelease"}));
    EXPECT_EQ(t.box->IsButtonPressed(), 0);

    // Pressed, moved off the button and released: neither click nor release.
    t.ev.names.clear();
    PressAt(h, onButton);
    MoveTo(h, onFrame);
    // Leaving the square ends the pressed state at once, before the mouse button is let go. That
    // is why the release that follows finds nothing to click.
    EXPECT_EQ(t.box->IsButtonPressed(), 0);
    ReleaseAt(h, onFrame);
    EXPECT_EQ(t.ev.names, (std::vector<std::string>{"OnPress"}));

    // While held the alternate picture shows.
    MoveTo(h, onButton);
    PressAt(h, onButton);
    pixels = Frame(t.box)->grab().toImage();
    // Alpha 128 lets 127 of the white through, which is added to the stored colour: red 128 + 127
    // = 255, green and blue 0 + 127 = 127.
    EXPECT_EQ(pixels.pixel(188, 12), qRgb(255, 127, 127)) << "half-transparent red over white";
    ReleaseAt(h, onButton);

    // A press on the frame outside the square raises nothing.
    t.ev.names.clear();
    MoveTo(h, onFrame);
    PressAt(h, onFrame);
    ReleaseAt(h, onFrame);
    EXPECT_TRUE(t.ev.names.empty());
}

namespace {
// The bitmaps are global because the callback below is registered without user data. Ids 1 and 2
// select the two entries, and for another id the callback returns null.
HBITMAP g_named[2] = {nullptr, nullptr};
HBITMAP NamedImage(void*, int id, int)
{
    return id == 1 || id == 2 ? g_named[id - 1] : nullptr;
}
} // namespace

TEST(UiPasswordBox, HidesTheTextAndRevealsItWhileTheButtonIsHeld)
{
    KytUiResources* provider = KytUiResources_Get();
    g_named[0] = SolidBitmap(16, 255);
    g_named[1] = SolidBitmap(16, 100);
    // Registered before the box is created, so the pictures are available whenever the box asks
    // for them.
    KytCallback_Register(provider, "OnGetNamedHImage", &NamedImage, nullptr);
    {
        // The inner block destroys the window and its box before the provider is released and the
        // bitmaps are deleted below.
        ControlWindow win("KytPasswordBoxTest");
        auto* box = new KytUiPasswordBox(win.root);
        box->SetSize(200, 24);
        box->SetHorzAlign(KytUiAlignment_Left);
        Show(win);
        EXPECT_STREQ(box->GetUiClass(), "KytUiPasswordBox");
        EXPECT_EQ(box->GetPasswordChar(), 0x25CF);
        EXPECT_EQ(SendMessageW(box->GetHandle(), EM_GETPASSWORDCHAR, 0, 0), 0x25CF);
        // Unlike a plain text box, this one shows its button without a call to SetButtonVisible.
        EXPECT_EQ(box->IsButtonVisible(), 1);
        QLineEdit* line = LineOf(box);
        QTest::keyClicks(line, QStringLiteral("s3cret"));
        EXPECT_EQ(line->echoMode(), QLineEdit::Password);
        EXPECT_EQ(line->displayText(), QString(6, QChar(0x25CF)));

        const HWND h = box->GetHandle();
        const QPoint onButton(188, 12);
        // The pointer is first placed below the 24-pixel box, so the next move is a real entry
        // onto the button wherever the pointer was before.
        MoveTo(h, QPoint(100, 60));
        MoveTo(h, onButton);
        PressAt(h, onButton);
        EXPECT_EQ(line->displayText(), QStringLiteral("s3cret"));
        ReleaseAt(h, onButton);
        EXPECT_EQ(line->displayText(), QString(6, QChar(0x25CF)));
        EXPECT_EQ(box->GetPasswordMode(), 1);
    }
    KytUiResources_Release();
    DeleteObject(g_named[0]);
    DeleteObject(g_named[1]);
}

// Pressed on the reveal button, dragged out of the window and released there:
// the text must not stay in clear.
TEST(UiPasswordBox, DragOutOfTheWindowHidesTheTextAgain)
{
    ControlWindow win("KytPasswordBoxDrag");
    auto* box = new KytUiPasswordBox(win.root);
    box->SetSize(200, 24);
    box->SetHorzAlign(KytUiAlignment_Left);
    Show(win);
    QLineEdit* line = LineOf(box);
    QTest::keyClicks(line, QStringLiteral("pw"));
    const HWND h = box->GetHandle();
    const QPoint onButton(188, 12);
    MoveTo(h, onButton);
    PressAt(h, onButton);
    // An assertion and not an expectation: if the press had not revealed the text, the checks
    // after the release would pass without proving anything.
    ASSERT_EQ(box->GetPasswordMode(), 0);
    // Out of the box, into the window's empty area below it, and released there.
    MoveTo(h, QPoint(260, 80));
    // The point is relative to the box, which is 200 x 24, so it lies beyond both its right and
    // its bottom edge. The release still has to reach the box and must not count as leaving the
    // text revealed.
    ReleaseAt(h, QPoint(260, 80));
    EXPECT_EQ(box->IsButtonPressed(), 0);
    EXPECT_EQ(box->GetPasswordMode(), 1);
    EXPECT_EQ(line->echoMode(), QLineEdit::Password);
}

TEST(UiTextBox, WithoutWindowAncestorNothingIsCreated)
{
    // A layout without a parent has no window above it, so the box gets no handle. Its methods
    // must still answer: reading gives an empty string, and the length limit is kept in the object
    // itself.
    KytUiVLayout orphan(nullptr);
    auto* box = new KytUiTextBox(&orphan, 0);
    EXPECT_EQ(box->GetHandle(), nullptr);
    EXPECT_TRUE(box->IsEmpty());
    char buffer[8] = "x";
    EXPECT_EQ(box->GetText(buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "");
    box->SetMaxLength(5); // stored only
    EXPECT_EQ(box->GetMaxLength(), 5);
}

TEST(UiTextBox, DpiChangeRescalesAndCentresTheButtonPicture)
{
    OneLine t;
    HBITMAP small = SolidBitmap(16, 255);
    HBITMAP large = SolidBitmap(32, 255);
    t.box->SetButtonImages(small, large, small, large);
    DeleteObject(small);
    DeleteObject(large);
    EXPECT_EQ(t.box->GetImageDrawSize().GetWidth(), 16);
    RECT suggested{0, 0, 450, 300};
    // 144 against the default 96 DPI is a factor of 1.5: the box grows from 200 x 24 to 300 x 36
    // and the picture from 16 to 24. The picture's margin becomes (36 - 24) / 2 = 6.
    SendMessageW(t.win.hwnd(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    // 300 x 36 now; the 2x picture drawn at 24 x 24 in the middle of the 36-pixel square.
    EXPECT_EQ(t.box->GetActualHeight(), 36);
    EXPECT_EQ(t.box->GetImageDrawSize().GetWidth(), 24);
    EXPECT_EQ(t.box->GetImageDrawSize().GetHeight(), 24);
    EXPECT_EQ(t.box->GetButtonRect().left, 300 - 36);
    EXPECT_EQ(t.box->GetImagePosition().x, 300 - 36 + 6);
    EXPECT_EQ(t.box->GetImagePosition().y, 6);
}
