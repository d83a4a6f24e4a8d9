/*
 * Checks helpers that take and return UTF-8 text on top of Win32-style calls: colours, window
 * titles, the clipboard, menus, icons, cursors and opening a folder. The text tests write through
 * a wrapper, read the result back, then feed it invalid UTF-8 and expect a failure that leaves the
 * old state alone. Handles and strings that a helper returns are released by the test. Two tests
 * reach beyond their own objects: one holds the clipboard from a second thread, and the folder
 * test changes PATH for the process and puts it back afterwards.
 */
#include "platform/ui/shell.h"
#include "platform/ui/test_hooks.h"
#include "ui/utilities.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using namespace kyt::win;
namespace fs = std::filesystem;

namespace {

// The literal is split because a hex escape swallows all hex digits that follow: without the
// break, the e would join \x9f. The text takes 12 bytes in UTF-8, so unit and byte counts cannot
// be confused.
const char kTitle[] = "Gr\xc3\xbc\xc3\x9f"
                      "e \xf0\x9f\x98\x80"; // "Grüße 😀": 8 UTF-16 units

TEST(UiUtilities, ParseColor)
{
    struct Case {
        const char* text;
        COLORREF colour;
    };
    // A COLORREF holds red in its low byte, so the pairs swap ends: #102030 becomes 0x302010. Bad
    // input gives 0, the same as black, so a caller cannot tell the two apart. "#+1+2+3" has the
    // right length but signs in place of digits, which a plain number parser would accept.
    const Case cases[] = {
        {"#3D99EB", 0xEB993Du}, {"#3d99eb", 0xEB993Du},
        {"#000000", 0u},        {"#FFFFFF", 0xFFFFFFu},
        {"#102030", 0x302010u}, {"3D99EB", 0u},
        {"#3D99E", 0u},         {"#3D99EB0", 0u},
        {"#3D99EG", 0u},        {"", 0u},
        {nullptr, 0u},          {"#+1+2+3", 0u},
    };
    for (const Case& k : cases)
        EXPECT_EQ(KytUiUtilities_ParseColor(k.text), k.colour) << (k.text ? k.text : "(null)");
}

TEST(UiUtilities, Utf8WindowWrappers)
{
    WNDCLASSEXX wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = "KytTestFen\xc3\xaatre";
    const ATOM atom = RegisterClassExX(&wc);
    ASSERT_NE(atom, 0);
    // The byte C3 opens a two-byte sequence and "(" cannot continue it, so the name has no UTF-16
    // form and the call must fail before a class is registered.
    wc.lpszClassName = "KytBad\xc3(";
    EXPECT_EQ(RegisterClassExX(&wc), 0) << "invalid UTF-8";
    EXPECT_EQ(CreateWindowExX(0, "KytBad\xc3(", "x", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr), nullptr);

    HWND w = CreateWindowExX(0, "KytTestFen\xc3\xaatre", kTitle, 0, 0, 0, 100, 50, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    // The length counts UTF-16 units: the emoji is 2 of the 8, though it takes 4 bytes in the
    // buffer.
    EXPECT_EQ(GetWindowTextLengthX(w), 8);
    char buffer[64];
    EXPECT_EQ(GetWindowTextX(w, buffer, sizeof(buffer)), 8);
    EXPECT_STREQ(buffer, kTitle);
    // Four bytes read at most four units (three and the terminator), and only whole characters fit.
    EXPECT_EQ(GetWindowTextX(w, buffer, 4), 3);
    EXPECT_STREQ(buffer, "Gr");

    EXPECT_EQ(SetWindowTextX(w, "\xc3("), 0) << "a failed conversion";
    // Still the length of the first title: the failed call did not clear it.
    EXPECT_EQ(GetWindowTextLengthX(w), 8);
    EXPECT_EQ(SetWindowTextX(w, "plain"), 1);
    EXPECT_EQ(GetWindowTextX(w, buffer, sizeof(buffer)), 5);
    // A null text is valid input and clears the title, unlike the text that does not convert.
    EXPECT_EQ(SetWindowTextX(w, nullptr), 1);
    EXPECT_EQ(GetWindowTextLengthX(w), 0);
    // Old content makes an emptied buffer distinguishable from one the call never touched.
    std::strcpy(buffer, "stale");
    EXPECT_EQ(GetWindowTextX(w, buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "") << "the buffer is emptied first";
    EXPECT_TRUE(DestroyWindow(w));
    test::Flush();
    EXPECT_EQ(GetWindowTextX(w, buffer, sizeof(buffer)), 0);
}

TEST(UiUtilities, ClipboardText)
{
    ASSERT_TRUE(SetClipboardTextX(kTitle));
    EXPECT_EQ(KytUiUtilities_GetClipboardTextLength(), 8u);
    char* text = GetClipboardTextX();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, kTitle);
    // The text comes from malloc, so the caller must release it with free and not with delete.
    free(text);

    EXPECT_FALSE(SetClipboardTextX(nullptr));
    // The byte FF occurs nowhere in valid UTF-8. Conversion has to come before the clipboard is
    // emptied, or the read below would find the old text gone.
    EXPECT_FALSE(SetClipboardTextX("\xff"));
    text = GetClipboardTextX();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, kTitle) << "a failed write leaves the clipboard";
    free(text);

    // While another thread holds the clipboard, reading and writing fail and nothing is left allocated.
    std::atomic<int> step{0};
    std::thread holder([&] {
        EXPECT_TRUE(OpenClipboard(nullptr));
        step = 1;
        while (step != 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(CloseClipboard());
    });
    while (step != 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(SetClipboardTextX("blocked"));
    EXPECT_EQ(GetClipboardTextX(), nullptr);
    EXPECT_EQ(KytUiUtilities_GetClipboardTextLength(), 0u);
    step = 2;
    // Joining makes sure CloseClipboard has run. Reading right after step = 2 could still find the
    // clipboard held and answer 0.
    holder.join();
    // The blocked write changed nothing, so the first text is still there with its 8 units.
    EXPECT_EQ(KytUiUtilities_GetClipboardTextLength(), 8u);
}

TEST(UiUtilities, BitmapsIconsAndBrushes)
{
    HDC mem = CreateCompatibleDC(nullptr);
    BITMAPINFO bi;
    bi.bmiHeader.biWidth = 2;
    // A negative height makes the bitmap top-down: bits[0] and bits[1] are the upper row, bits[2]
    // and bits[3] the lower. With a positive height the rows would be swapped.
    bi.bmiHeader.biHeight = -2;
    uint32_t* bits = nullptr;
    HBITMAP colour = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits), nullptr, 0);
    ASSERT_NE(colour, nullptr);
    // Pixels are written as 0xAARRGGBB, with red above blue, the reverse of a COLORREF. That is
    // why the checks below go through RGB().
    bits[0] = 0xFFFF0000u; // red
    bits[1] = 0xFF00FF00u; // green
    bits[2] = 0xFF0000FFu; // blue
    bits[3] = 0x00000000u; // transparent
    ICONINFO ii;
    ii.hbmColor = colour;
    ii.hbmMask = colour;
    HICON icon = CreateIconIndirect(&ii);
    ASSERT_NE(icon, nullptr);

    // Drawn at the size of the source, so pixels map one to one and no smoothing mixes the
    // colours.
    HBITMAP drawn = KytUiUtilities_IconToBitmap(icon, 2, 2);
    ASSERT_NE(drawn, nullptr);
    EXPECT_EQ(KytUiUtilities_GetBitmapWidth(drawn), 2);
    EXPECT_EQ(KytUiUtilities_GetBitmapHeight(drawn), 2);
    // GetPixel reads from a device context, so the bitmap is selected into one. The old object
    // goes back afterwards, because a bitmap that is still selected must not be deleted.
    HGDIOBJ old = SelectObject(mem, drawn);
    EXPECT_EQ(GetPixel(mem, 0, 0), RGB(255, 0, 0));
    EXPECT_EQ(GetPixel(mem, 1, 0), RGB(0, 255, 0));
    EXPECT_EQ(GetPixel(mem, 0, 1), RGB(0, 0, 255));
    EXPECT_EQ(GetPixel(mem, 1, 1), RGB(0, 0, 0)) << "transparent stays empty";
    SelectObject(mem, old);

    // An odd width shows the rounding: 33 * 0.5 is 16.5 and gives 16, while 10 * 0.5 is exactly 5.
    HBITMAP big = KytUiUtilities_IconToBitmap(icon, 33, 10);
    HBITMAP half = KytUiUtilities_ScaleBitmap(big, 0.5f);
    ASSERT_NE(half, nullptr);
    EXPECT_EQ(KytUiUtilities_GetBitmapWidth(half), 16) << "33 * 0.5 truncates";
    EXPECT_EQ(KytUiUtilities_GetBitmapHeight(half), 5);
    EXPECT_EQ(KytUiUtilities_GetBitmapWidth(nullptr), 0);

    HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
    EXPECT_EQ(KytUiUtilities_GetBrushColor(brush), RGB(1, 2, 3));
    EXPECT_TRUE(DeleteObject(brush));
    // A deleted brush answers 0, which is also the value of black.
    EXPECT_EQ(KytUiUtilities_GetBrushColor(brush), 0u);

    // The fields are left, top, right, bottom: 15 - 10 is 5 and 60 - 20 is 40.
    const RECT r{10, 20, 15, 60};
    EXPECT_EQ(KytUiUtilities_RectWidth(&r), 5);
    EXPECT_EQ(KytUiUtilities_RectHeight(&r), 40);

    // Both helpers return new bitmaps that belong to the caller, so the scaled one is deleted
    // apart from its source.
    for (HBITMAP b : {drawn, big, half})
        EXPECT_TRUE(DeleteObject(b));
    EXPECT_TRUE(DestroyIcon(icon));
    EXPECT_TRUE(DeleteObject(colour));
    EXPECT_TRUE(DeleteDC(mem));
}

TEST(UiUtilities, ShellIcons)
{
    struct Case {
        HICON icon;
        int size;
    };
    // The flag picks the large icon, 32 pixels, or the small one, 16. The test creates neither of
    // the two named files. The icons are loaded while the table is built and released one by one
    // in the loop.
    const Case cases[] = {
        {KytUiUtilities_GetFileIcon("certificate.cer", true), 32},
        {KytUiUtilities_GetFileIcon("notes.txt", false), 16},
        {KytUiUtilities_GetStockIcon(SIID_WARNING, true), 32},
        {KytUiUtilities_GetStockIcon(SIID_INFO, false), 16},
    };
    for (const Case& k : cases) {
        ASSERT_NE(k.icon, nullptr);
        EXPECT_EQ(GetIconSize(k.icon).cx, k.size);
        EXPECT_EQ(GetIconSize(k.icon).cy, k.size);
        EXPECT_TRUE(DestroyIcon(k.icon));
    }
    EXPECT_EQ(KytUiUtilities_GetStockIcon(12345, true), nullptr);
    EXPECT_EQ(KytUiUtilities_GetFileIcon(nullptr, true), nullptr);
}

TEST(UiUtilities, SetClassCursor)
{
    WNDCLASSEXX wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = "KytTestCursorWindow";
    ASSERT_NE(RegisterClassExX(&wc), 0);
    HWND w = CreateWindowExX(0, "KytTestCursorWindow", "c", 0, 0, 0, 100, 50, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    HDC mem = CreateCompatibleDC(nullptr);
    ICONINFO ii;
    // FALSE asks for a cursor rather than an icon, which makes the cast of the handle to HCURSOR
    // below valid.
    ii.fIcon = FALSE;
    ii.hbmColor = CreateCompatibleBitmap(mem, 16, 16);
    HICON shape = CreateIconIndirect(&ii);
    ASSERT_NE(shape, nullptr);
    auto* cursor = reinterpret_cast<HCURSOR>(shape);
    // The class was registered without a cursor, so the previous one is null.
    EXPECT_EQ(KytUiUtilities_SetClassCursor(w, cursor), nullptr);
    EXPECT_EQ(GetClassCursor(w), cursor);
    // Passing null takes the cursor off the class again, so nothing refers to it when it is
    // destroyed below.
    EXPECT_EQ(KytUiUtilities_SetClassCursor(w, nullptr), cursor) << "answers the previous cursor";
    EXPECT_TRUE(DestroyWindow(w));
    test::Flush();
    EXPECT_TRUE(DestroyIcon(shape));
    EXPECT_TRUE(DeleteObject(ii.hbmColor));
    EXPECT_TRUE(DeleteDC(mem));
}

// xdg-open replaced by a script that writes each argument on its own line.
class FakeOpener : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id in the name keeps test runs at the same time out of each other's folder.
        dir_ = fs::temp_directory_path() / ("kyt_opener_" + std::to_string(getpid()));
        fs::create_directories(dir_ / "bin");
        const fs::path script = dir_ / "bin" / "xdg-open";
        // The script writes to args.tmp and renames it at the end. The file args thus appears
        // complete or not at all, and WaitForArgs cannot read half of it.
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                              << (dir_ / "args").string() << ".tmp\"\nmv \"" << (dir_ / "args").string() << ".tmp\" \""
                              << (dir_ / "args").string() << "\"\n";
        fs::permissions(script, fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        // The folder goes in front of the old PATH, so the script is found before a real xdg-open
        // while sh and mv are still found behind it.
        setenv("PATH", ((dir_ / "bin").string() + ":" + savedPath_).c_str(), 1);
    }
    void TearDown() override
    {
        // PATH belongs to the whole process, so it is put back before the folder goes. Otherwise
        // later tests would search a folder that no longer exists.
        setenv("PATH", savedPath_.c_str(), 1);
        fs::remove_all(dir_);
    }
    // The opener runs as a process of its own, so its output is polled for, up to 30 seconds. On a
    // timeout the text returned matches no expected arguments and shows up in the failure message.
    std::string WaitForArgs()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            if (fs::exists(dir_ / "args")) {
                std::ifstream in(dir_ / "args");
                return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "(xdg-open never ran)";
    }
    fs::path dir_;
    std::string savedPath_;
};

TEST_F(FakeOpener, OpenFolderPassesTheFolderAsOneArgument)
{
    // A folder name that a shell would split and run.
    const fs::path folder = dir_ / "a b; touch pwned $(touch pwned2)";
    fs::create_directories(folder);
    const fs::path file = folder / "archive.zip";
    std::ofstream(file) << "x";
    EXPECT_EQ(KytUiUtilities_OpenFolderAndSelect(file.string().c_str()), 1);
    // The script ends each argument with a newline, so one line proves one argument. Split at the
    // blanks, the name would arrive as several lines.
    EXPECT_EQ(WaitForArgs(), folder.string() + "\n");
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(dir_ / "pwned2"));

    // The file has to exist: a missing one answers -1, as null does, though its folder is there.
    EXPECT_EQ(KytUiUtilities_OpenFolderAndSelect((dir_ / "missing.zip").string().c_str()), -1);
    EXPECT_EQ(KytUiUtilities_OpenFolderAndSelect(nullptr), -1);
}

} // namespace

namespace {

// Reads the text back through the wide call, so a mistake in the wrappers cannot hide itself.
// byPosition decides whether item is an index or an id, and a failed lookup gives "(none)" instead
// of an empty text.
std::u16string ItemText(HMENU menu, UINT item, BOOL byPosition)
{
    WCHAR buffer[64] = {};
    MENUITEMINFOW mii;
    mii.fMask = MIIM_STRING | MIIM_ID;
    mii.dwTypeData = buffer;
    mii.cch = 64;
    if (!GetMenuItemInfoW(menu, item, byPosition, &mii))
        return u"(none)";
    return std::u16string(reinterpret_cast<const char16_t*>(buffer));
}

TEST(UiUtilities, MenuWrappersConvertStringItems)
{
    HMENU menu = CreatePopupMenu();
    ASSERT_NE(menu, nullptr);
    MENUITEMINFOX item;
    item.fMask = MIIM_ID | MIIM_STRING | MIIM_FTYPE;
    item.wID = 100;
    item.dwTypeData = "\xc3\x96"
                      "ffnen\tCtrl+O"; // "Öffnen"
    EXPECT_EQ(InsertMenuItemX(menu, 100, FALSE, &item), 1);
    item.wID = 200;
    item.dwTypeData = "Close";
    EXPECT_EQ(InsertMenuItemX(menu, 200, FALSE, &item), 1) << "an id no item has yet: at the end";
    EXPECT_EQ(GetMenuItemCount(menu), 2);
    EXPECT_TRUE(ItemText(menu, 0, TRUE) == u"\u00d6ffnen\tCtrl+O");
    EXPECT_TRUE(ItemText(menu, 1, TRUE) == u"Close");

    MENUITEMINFOX change;
    change.fMask = MIIM_STRING;
    change.dwTypeData = "Schlie\xc3\x9f"
                        "en";
    // The mask names the text alone, so the item keeps its id 200 and the next line can find it by
    // that id.
    EXPECT_EQ(SetMenuItemInfoX(menu, 200, FALSE, &change), 1);
    EXPECT_TRUE(ItemText(menu, 200, FALSE) == u"Schlie\u00dfen");

    // A text that does not convert: 0, nothing changed.
    change.dwTypeData = "\xc3(";
    EXPECT_EQ(SetMenuItemInfoX(menu, 200, FALSE, &change), 0);
    EXPECT_EQ(InsertMenuItemX(menu, 300, FALSE, &change), 0);
    EXPECT_EQ(GetMenuItemCount(menu), 2);
    EXPECT_TRUE(ItemText(menu, 200, FALSE) == u"Schlie\u00dfen");
    // A separator's text is not read.
    MENUITEMINFOX sep;
    sep.fMask = MIIM_FTYPE;
    sep.fType = MFT_SEPARATOR;
    sep.dwTypeData = "\xc3(";
    // TRUE makes the 1 a position: the separator lands between the two items.
    EXPECT_EQ(InsertMenuItemX(menu, 1, TRUE, &sep), 1);
    EXPECT_EQ(GetMenuItemCount(menu), 3);
    // An item that does not exist, and a destroyed menu: the Win32 failure is passed on.
    change.dwTypeData = "x";
    // The text is valid now, so the 0 comes from the missing id and not from the conversion, and
    // GetLastError has to tell which item error it was.
    EXPECT_EQ(SetMenuItemInfoX(menu, 999, FALSE, &change), 0);
    EXPECT_EQ(GetLastError(), ERROR_MENU_ITEM_NOT_FOUND);
    EXPECT_TRUE(DestroyMenu(menu));
    // item still holds a valid text, so the destroyed menu is the reason for the failure.
    EXPECT_EQ(InsertMenuItemX(menu, 1, FALSE, &item), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_MENU_HANDLE);
}

} // namespace
