// The XTest injector on a private X server: a test window receives the pointer, buttons, wheels and keys as the
// X events and keysyms they stand for; the lock states come back from the keyboard indicators.
#include <gtest/gtest.h>

#include "platform/x11/injector.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <memory>
#include <vector>

#include "platform/x11/system_x11.h"
#include "support/temp_dir.h"
#include "xvfb_fixture.h"

namespace {

// Sends input records to a throwaway X server and compares what an ordinary client reads back. Two
// tests call the number conversions directly and need no server. The others share a fixture that
// starts the server, puts a focused window over its 640x480 screen and creates an injector for the
// same display name; a test sends records through Inject and collects the window's events with
// Events, which polls because they arrive asynchronously. The last two tests put the KytSystem
// calls in front of that path, so the same window shows whether input passes through the whole
// chain.
TEST(KeyCodes, ScanCodesToEvdevKeyCodes)
{
    struct Case {
        uint16_t scan;
        uint32_t keycode;
    };
    // A plain scan code gives its value plus 8, the offset between evdev codes and X keycodes:
    // 0x1E is 30, so 38. With the 0x100 bit of an extended key that sum no longer holds: 0x11C
    // gives 104, not 0x1C + 8 = 36. 0 is the answer for a code without a key.
    const Case cases[] = {
        {0x01, 9},    // Escape
        {0x1E, 38},   // A
        {0x3A, 66},   // Caps Lock
        {0x58, 96},   // F12
        {0x11C, 104}, // keypad Enter
        {0x11D, 105}, // right Ctrl
        {0x145, 77},  // Num Lock, sent extended
        {0x14B, 113}, // left arrow
        {0x153, 119}, // Delete
        {0x15B, 133}, // left Windows
        {0x54, 0},    // no key
        {0x17F, 0},   // no extended key
    };
    for (const Case& c : cases)
        EXPECT_EQ(KytInjector_ScanCodeToKeycode(c.scan), c.keycode) << std::hex << c.scan;
}

TEST(KeyCodes, CodePointsToKeysyms)
{
    // Printable Latin-1 characters are their own keysyms; other code points are added to
    // 0x1000000, so 0x20AC becomes 0x10020AC.
    EXPECT_EQ(KytInjector_CodePointToKeysym('a'), 0x61u);
    EXPECT_EQ(KytInjector_CodePointToKeysym(0xE9), 0xE9u);
    EXPECT_EQ(KytInjector_CodePointToKeysym(0x20AC), 0x10020ACu);
    EXPECT_EQ(KytInjector_CodePointToKeysym(0x1F600), 0x101F600u);
    EXPECT_EQ(KytInjector_CodePointToKeysym(0x0A), 0x100000Au) << "control characters are not Latin-1 keysyms";
}

// The fixture reads through d, which belongs to the server object and is not closed here. The
// injector is a raw pointer freed in TearDown, while the server member still exists; the server
// goes with the fixture object afterwards.
struct XTestOnXvfb : ::testing::Test {
    std::unique_ptr<kyt_test::Xvfb> server;
    KytInjector* injector = nullptr;
    Display* d = nullptr;
    Window window = 0;

    void SetUp() override
    {
        server = std::make_unique<kyt_test::Xvfb>("640x480x24");
        // A failed ASSERT leaves SetUp at once and GoogleTest then skips the test body, so the
        // tests can use d and injector without checking them again.
        ASSERT_TRUE(server->ok());
        d = server->display();
        ASSERT_NE(d, nullptr);
        window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 640, 480, 0, 0, 0);
        // X delivers to a client just the event types it selected, so a test that waits for
        // another type has to add its mask here.
        XSelectInput(d, window,
                     ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | PointerMotionMask);
        XMapWindow(d, window);
        // The window has to be mapped before it can take the focus: XSetInputFocus on a window
        // that is not viewable is a BadMatch error.
        XSync(d, False);
        XSetInputFocus(d, window, RevertToParent, CurrentTime);
        // Waits until the server has handled the focus change; without it a key injected over
        // another connection could be processed first and miss the window.
        XSync(d, False);
        injector = KytInjector_NewXTest(server->name().c_str());
        ASSERT_NE(injector, nullptr);
    }

    void TearDown() override { KytInjector_Free(injector); }

    void Inject(std::vector<KytOsInput> inputs)
    {
        // One call passes the whole vector, so inputs in one vector form one batch, while several
        // Inject calls form several.
        injector->Inject(inputs.data(), static_cast<uint32_t>(inputs.size()));
    }

    // The wheel delta is taken signed and stored unsigned, so -120 is kept as 0xFFFFFF88. Fields
    // not set here stay zero.
    static KytOsInput Mouse(uint32_t flags, int32_t dx = 0, int32_t dy = 0, int32_t data = 0)
    {
        KytOsInput input{};
        input.type = KYT_INPUT_MOUSE;
        input.mouse.flags = flags;
        input.mouse.dx = dx;
        input.mouse.dy = dy;
        input.mouse.mouseData = static_cast<uint32_t>(data);
        return input;
    }

    // For KYT_KEYEVENTF_UNICODE the scan field carries a UTF-16 unit instead of a scan code, and
    // the tests pass 0 as the virtual key.
    static KytOsInput Key(uint16_t vk, uint16_t scan, uint32_t flags)
    {
        KytOsInput input{};
        input.type = KYT_INPUT_KEYBOARD;
        input.keyboard.virtualKey = vk;
        input.keyboard.scanCode = scan;
        input.keyboard.flags = flags;
        return input;
    }

    // The events of the window, in order, up to `count` of the given types.
    std::vector<XEvent> Events(size_t count, std::vector<int> types)
    {
        std::vector<XEvent> events;
        // Gives up after 200 rounds with 10 ms pauses, about two seconds, and returns what it has.
        // A shortfall is therefore reported by the caller's size check and not here.
        for (int spins = 0; spins < 200 && events.size() < count; spins++) {
            XSync(d, False);
            // Empties the queue even when count is reached meanwhile, so surplus events of the
            // wanted types are returned too and show up in a caller's exact size check. Events of
            // other types are dropped.
            while (XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                // Xlib caches the keyboard mapping for each connection. If the mapping changes
                // while characters are typed, XLookupKeysym would go on using the old one without
                // this refresh.
                if (event.type == MappingNotify)
                    XRefreshKeyboardMapping(&event.xmapping);
                for (int t : types) {
                    if (event.type == t)
                        events.push_back(event);
                }
            }
            if (events.size() < count)
                usleep(10 * 1000);
        }
        return events;
    }
};

TEST_F(XTestOnXvfb, AbsoluteMotionLandsOnTheRootPixel)
{
    int32_t left, top, width, height;
    injector->GetVirtualScreen(&left, &top, &width, &height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    // The cast drops the fraction: 301 x 102.398 = 30821.93 becomes 30821, which converts back to
    // 300.99. The pointer reaches pixel 301 only if the way back does not simply cut the fraction
    // off again.
    const int32_t dx = static_cast<int32_t>(301.0f * (65535.0f / 640.0f));
    const int32_t dy = static_cast<int32_t>(177.0f * (65535.0f / 480.0f));
    Inject({Mouse(0xC001, dx, dy)});
    Window root, child;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    // Asks the server for the pointer position itself, so the test needs no motion event. The
    // window and mask results are required by the call but not examined.
    ASSERT_TRUE(XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rootX, &rootY, &winX, &winY, &mask));
    EXPECT_EQ(rootX, 301);
    EXPECT_EQ(rootY, 177);
}

TEST_F(XTestOnXvfb, ButtonsAndWheelsArriveAsXButtons)
{
    // Half of the 65535 range is about pixel 320, 240. Button events go to the window under the
    // pointer, so it is placed there before the first press.
    Inject({Mouse(0xC001, 32767, 32767)});
    // The pairs arrive as X buttons 1, 3, 2, 8 and 9. X counts the middle button as 2 and the
    // right one as 3, and uses 4 to 7 for the wheels, which is why the extra buttons start at 8.
    Inject({Mouse(0xC002), Mouse(0xC004), Mouse(0xC008), Mouse(0xC010), Mouse(0xC020), Mouse(0xC040),
            Mouse(0xC080, 0, 0, KYT_XBUTTON1), Mouse(0xC100, 0, 0, KYT_XBUTTON1), Mouse(0xC080, 0, 0, KYT_XBUTTON2),
            Mouse(0xC100, 0, 0, KYT_XBUTTON2)});
    // Two clicks up, one down, a half click twice (one click right), one left.
    Inject({Mouse(KYT_MOUSEEVENTF_WHEEL, 0, 0, 240), Mouse(KYT_MOUSEEVENTF_WHEEL, 0, 0, -120),
            Mouse(KYT_MOUSEEVENTF_HWHEEL, 0, 0, 60), Mouse(KYT_MOUSEEVENTF_HWHEEL, 0, 0, 60),
            Mouse(KYT_MOUSEEVENTF_HWHEEL, 0, 0, -120)});
    // Five button pairs give 10 events. The wheels give five clicks, each a press with its
    // release: 240 / 120 = 2 up, 1 down, 60 + 60 = 1 right and 1 left, another 10.
    const auto events = Events(20, {ButtonPress, ButtonRelease});
    const struct {
        int type;
        unsigned button;
    } expected[] = {
        {ButtonPress, 1},   {ButtonRelease, 1}, {ButtonPress, 3},   {ButtonRelease, 3}, {ButtonPress, 2},
        {ButtonRelease, 2}, {ButtonPress, 8},   {ButtonRelease, 8}, {ButtonPress, 9},   {ButtonRelease, 9},
        {ButtonPress, 4},   {ButtonRelease, 4}, {ButtonPress, 4},   {ButtonRelease, 4}, {ButtonPress, 5},
        {ButtonRelease, 5}, {ButtonPress, 7},   {ButtonRelease, 7}, {ButtonPress, 6},   {ButtonRelease, 6},
    };
    // Fatal on a mismatch, because the loop indexes expected by the number of events received.
    ASSERT_EQ(events.size(), std::size(expected));
    for (size_t i = 0; i < events.size(); i++) {
        EXPECT_EQ(events[i].type, expected[i].type) << i;
        EXPECT_EQ(events[i].xbutton.button, expected[i].button) << i;
    }
}

TEST_F(XTestOnXvfb, KeysAndUnicodeCharactersArriveWithTheirKeysyms)
{
    Inject({Mouse(0xC001, 32767, 32767)});
    Inject({Key(0x41, 0x1E, 0), Key(0x41, 0x1E, KYT_KEYEVENTF_KEYUP)});       // A
    Inject({Key(0x125, 0, KYT_KEYEVENTF_EXTENDEDKEY),                         // left arrow from the
            Key(0x125, 0, KYT_KEYEVENTF_EXTENDEDKEY | KYT_KEYEVENTF_KEYUP)}); // virtual key alone
    Inject({Key(0, 0x20AC, KYT_KEYEVENTF_UNICODE), Key(0, 0x20AC, KYT_KEYEVENTF_UNICODE | KYT_KEYEVENTF_KEYUP)});
    // The two halves of a surrogate pair come as separate presses and releases, yet give one key
    // press and one release: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The injector has to hold
    // the first half until the second arrives.
    Inject({Key(0, 0xD83D, KYT_KEYEVENTF_UNICODE), Key(0, 0xD83D, KYT_KEYEVENTF_UNICODE | KYT_KEYEVENTF_KEYUP),
            Key(0, 0xDE00, KYT_KEYEVENTF_UNICODE), Key(0, 0xDE00, KYT_KEYEVENTF_UNICODE | KYT_KEYEVENTF_KEYUP)});
    Inject({Key(0, 0xE9, KYT_KEYEVENTF_UNICODE), Key(0, 0xE9, KYT_KEYEVENTF_UNICODE | KYT_KEYEVENTF_KEYUP)});
    const auto events = Events(10, {KeyPress, KeyRelease});
    ASSERT_EQ(events.size(), 10u);
    // Index 0 of XLookupKeysym is the unshifted symbol, hence XK_a for the A key. The lookup
    // happens after all events were read, so the characters typed first must still be on their
    // keys at the end.
    const KeySym expected[] = {XK_a, XK_Left, 0x10020AC, 0x101F600, XK_eacute};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(events[2 * i].type, KeyPress) << i;
        EXPECT_EQ(events[2 * i + 1].type, KeyRelease) << i;
        XKeyEvent press = events[2 * i].xkey;
        EXPECT_EQ(XLookupKeysym(&press, 0), expected[i]) << i;
    }
}

// A burst of characters, read only after all of them were typed (as a busy client does): each press reads as its
// own character, capitals and characters off the layout too, also while Shift is held down.
TEST_F(XTestOnXvfb, ABurstOfUnicodeCharactersReadsBackExactlyWhenReadLate)
{
    const struct {
        const char* name;
        bool shiftHeld;
        // UTF-32 makes one element one character. The texts stay below 0x10000, so the casts to a
        // 16-bit unit further down lose nothing and no surrogate pairs are needed.
        std::u32string text;
    } cases[] = {
        {"plain", false, U"abcdefghij 0123456789 ABC, xyz! (Q?)"},
        {"off the layout", false, U"\u00e9\u20ac\u03a9\u0416a\u00e9\u03a9\u00c4\u20acZ\u0416"},
        {"shift held", true, U"aB1!\u00e9"},
    };
    Inject({Mouse(0xC001, 32767, 32767)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<KytOsInput> inputs;
        if (c.shiftHeld)
            inputs.push_back(Key(0xA0, 0x2A, 0));
        for (char32_t ch : c.text) {
            inputs.push_back(Key(0, static_cast<uint16_t>(ch), KYT_KEYEVENTF_UNICODE));
            inputs.push_back(Key(0, static_cast<uint16_t>(ch), KYT_KEYEVENTF_UNICODE | KYT_KEYEVENTF_KEYUP));
        }
        if (c.shiftHeld)
            inputs.push_back(Key(0xA0, 0x2A, KYT_KEYEVENTF_KEYUP));
        for (const KytOsInput& input : inputs)
            Inject({input}); // one at a time, as the events arrive from a viewer
        XSync(d, False);
        // The presses are translated with the keyboard mapping as it is once all of them were typed: that of a
        // connection opened now.
        Display* reader = XOpenDisplay(server->name().c_str());
        ASSERT_NE(reader, nullptr);
        std::vector<KeySym> typed;
        // Asks for more than the text needs, even if each character brings a Shift press of its
        // own: 36 characters ask for 80. Events then waits out its full time and late or surplus
        // presses are caught as well.
        for (const XEvent& event : Events(2 * c.text.size() + 8, {KeyPress})) {
            XKeyEvent press = event.xkey;
            // XLookupString takes the mapping from the event's display, so pointing the copy at
            // reader replaces the mapping that d has cached.
            press.display = reader;
            char chars[8];
            KeySym sym = NoSymbol;
            // Unlike XLookupKeysym with index 0, this applies the modifier state stored in the
            // event, so a capital reads as a capital.
            XLookupString(&press, chars, sizeof(chars), &sym, nullptr);
            // Shift presses, whether from the test or added while typing, are not characters of
            // the text.
            if (sym != XK_Shift_L && sym != XK_Shift_R)
                typed.push_back(sym);
        }
        XCloseDisplay(reader);
        std::vector<KeySym> expected;
        for (char32_t ch : c.text)
            expected.push_back(KytInjector_CodePointToKeysym(static_cast<uint32_t>(ch)));
        EXPECT_EQ(typed, expected);
    }
}

TEST_F(XTestOnXvfb, LockStatesFollowTheIndicators)
{
    const uint16_t before = injector->GetToggleKeys();
    Inject({Key(0x14, 0, 0), Key(0x14, 0, KYT_KEYEVENTF_KEYUP)});
    const uint16_t after = injector->GetToggleKeys();
    // The exclusive or leaves the bits that changed, so the check holds whatever the lock states
    // were at the start and fails if another lock changed too.
    EXPECT_EQ(before ^ after, KYT_INPUT_TOGGLE_CAPS_LOCK);
    Inject({Key(0x90, 0, KYT_KEYEVENTF_EXTENDEDKEY), Key(0x90, 0, KYT_KEYEVENTF_EXTENDEDKEY | KYT_KEYEVENTF_KEYUP)});
    EXPECT_EQ(after ^ injector->GetToggleKeys(), KYT_INPUT_TOGGLE_NUM_LOCK);
}

// The whole way: the object's slots, the desktop thread's pipe (a capture surface is selected) and XTest.
TEST_F(XTestOnXvfb, TheObjectsSlotsReachTheWindowThroughTheDesktopThread)
{
    kyt_test::TempDir dir{"kyt_x11"};
    // The variables are set before the object is created, so that it finds them from its first
    // step on.
    setenv("DREX_DATA_PATH", dir.Path("data").c_str(), 1);
    setenv("DREX_SYSTEM_PATH", dir.Path("system").c_str(), 1);
    setenv("DREX_DISPLAY_DPI", "96", 1);
    KytSystem* system = KytSystemEx_New();
    ASSERT_NE(system, nullptr);
    ASSERT_EQ(KytSystem_ReadyForSurfaceUpdate(system), 1);
    ASSERT_NE(KytSystem_GetDesktop(system), nullptr);
    ASSERT_EQ(KytSystem_Init(system), 1);

    // Each mouse call carries the position and the full set of held buttons, not a change. Calling
    // with none, with the right button and with none again at one position therefore gives a press
    // and a release.
    ASSERT_EQ(KytSystem_MouseEvent(system, 0, 300, 200), 1);
    ASSERT_EQ(KytSystem_MouseEvent(system, KYT_INPUT_BUTTON_RIGHT, 300, 200), 1);
    ASSERT_EQ(KytSystem_MouseEvent(system, 0, 300, 200), 1);
    ASSERT_EQ(KytSystem_ScrollEvent(system, 0, 0, -120), 1);
    const uint8_t euro[] = {0xE2, 0x82, 0xAC};
    // The top two bits of the flags hold the byte count less one: the euro sign has three bytes,
    // so 2 << 6.
    ASSERT_EQ(KytSystem_UnicodeEvent(system, 2 << 6, euro, sizeof(euro)), 1);
    ASSERT_EQ(KytSystem_KeyboardEvent(system, 1, 'Q'), 1);
    ASSERT_EQ(KytSystem_KeyboardEvent(system, 0, 'Q'), 1);

    // Four pairs in the order of the calls: right button at 0 and 1, wheel at 2 and 3, euro sign
    // at 4 and 5, Q at 6 and 7.
    const auto events = Events(8, {ButtonPress, ButtonRelease, KeyPress, KeyRelease});
    ASSERT_EQ(events.size(), 8u);
    EXPECT_EQ(events[0].type, ButtonPress);
    EXPECT_EQ(events[0].xbutton.button, 3u);
    EXPECT_EQ(events[0].xbutton.x_root, 300);
    EXPECT_EQ(events[0].xbutton.y_root, 200);
    EXPECT_EQ(events[1].type, ButtonRelease);
    EXPECT_EQ(events[2].xbutton.button, 5u) << "a wheel turn towards the user";
    EXPECT_EQ(events[4].type, KeyPress);
    XKeyEvent euroKey = events[4].xkey;
    XKeyEvent qKey = events[6].xkey;
    EXPECT_EQ(XLookupKeysym(&euroKey, 0), 0x10020ACu);
    EXPECT_EQ(XLookupKeysym(&qKey, 0), static_cast<KeySym>(XK_q));
    KytSystem_Free(system);
    unsetenv("DREX_DISPLAY_DPI");
}

// A viewer that clicks and types before the sharer's first capture: the X client still gets it.
TEST_F(XTestOnXvfb, InputBeforeTheFirstCaptureReachesTheWindow)
{
    setenv("DREX_DISPLAY_DPI", "96", 1);
    KytSystem* system = KytSystemEx_New();
    ASSERT_NE(system, nullptr);
    // KytSystem_Init is left out on purpose here, unlike in the test before: the input calls below
    // have to work once the desktop is selected.
    ASSERT_EQ(KytSystem_ReadyForSurfaceUpdate(system), 1);
    ASSERT_NE(KytSystem_GetDesktop(system), nullptr);

    ASSERT_EQ(KytSystem_MouseEvent(system, 0, 120, 90), 1);
    ASSERT_EQ(KytSystem_MouseEvent(system, KYT_INPUT_BUTTON_LEFT, 120, 90), 1);
    ASSERT_EQ(KytSystem_MouseEvent(system, 0, 120, 90), 1);
    ASSERT_EQ(KytSystem_KeyboardEvent(system, 1, 'W'), 1);
    ASSERT_EQ(KytSystem_KeyboardEvent(system, 0, 'W'), 1);

    const auto events = Events(4, {ButtonPress, ButtonRelease, KeyPress, KeyRelease});
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].type, ButtonPress);
    EXPECT_EQ(events[0].xbutton.button, 1u);
    EXPECT_EQ(events[0].xbutton.x_root, 120);
    EXPECT_EQ(events[0].xbutton.y_root, 90);
    EXPECT_EQ(events[1].type, ButtonRelease);
    EXPECT_EQ(events[2].type, KeyPress);
    XKeyEvent key = events[2].xkey;
    EXPECT_EQ(XLookupKeysym(&key, 0), static_cast<KeySym>(XK_w));
    EXPECT_EQ(events[3].type, KeyRelease);
    KytSystem_Free(system);
    unsetenv("DREX_DISPLAY_DPI");
}

} // namespace
