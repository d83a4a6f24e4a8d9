/*
 * Converts text between UTF-8 and UTF-16 in front of Win32 calls for windows, classes, titles,
 * menus and the clipboard, and adds small helpers for bitmaps, colours, icons and folders.
 * DecodeUtf8 and EncodeUtf8 do the strict conversion, and the wrappers give up before their Win32
 * call when text going in is malformed. Converted strings live in locals of the wrapper, so the
 * pointers handed down last as long as that call. No state is kept between calls. Text returned by
 * the conversion functions is heap memory that the caller frees.
 */
#include "ui/utilities.h"

#include "platform/ui/monitor.h"
#include "platform/ui/shell.h"
#include "platform/x11/nt.h"
#include "utils/log.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytUiUtilities";

// Strict UTF-8 <-> UTF-16. WinPR 2's MultiByteToWideChar/WideCharToMultiByte
// accept truncated sequences, overlong forms, encoded surrogates and lone
// surrogates (even with MB_ERR_INVALID_CHARS), so the wrappers do their own
// checked conversion and refuse such text.
bool DecodeUtf8(const char* s, std::u16string* out)
{
    // Read as unsigned, because a signed char holding 0xC3 would be negative and pass for a
    // one-byte character in the test below 0x80.
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        uint32_t cp = 0;
        int extra = 0;
        if (*p < 0x80) {
            cp = *p;
        } else if ((*p & 0xE0) == 0xC0) {
            cp = *p & 0x1F;
            extra = 1;
        } else if ((*p & 0xF0) == 0xE0) {
            cp = *p & 0x0F;
            extra = 2;
        } else if ((*p & 0xF8) == 0xF0) {
            cp = *p & 0x07;
            extra = 3;
        } else {
            return false;
        }
        ++p;
        for (int i = 0; i < extra; ++i, ++p) {
            if ((*p & 0xC0) != 0x80)
                return false; // also stops at the terminator
            // Each continuation byte adds six bits. E2 82 AC starts as 0x2, becomes 0x82 and ends
            // as 0x20AC.
            cp = (cp << 6) | (*p & 0x3F);
        }
        // Indexed by the number of continuation bytes: the smallest code point that needs that
        // many. C0 AF decodes to 0x2F with one continuation byte, which is below 0x80, so this
        // overlong form is refused.
        static constexpr uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if (cp >= 0x10000) {
            // Code points past 0xFFFF become a surrogate pair. 0x1F600 less 0x10000 is 0xF600; its
            // upper ten bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(cp));
        }
    }
    return true;
}

// Works on a counted range, so a zero unit inside it is converted like any other. Output is
// appended as it goes, and after a failure *out holds the part before the bad unit, which callers
// drop.
bool EncodeUtf8(const WCHAR* s, size_t n, std::string* out)
{
    for (size_t i = 0; i < n; ++i) {
        uint32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= n || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF)
                return false;
            // The reverse of the split in DecodeUtf8: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200
            // = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            // The low half is used up here; left in place, the next pass would meet it alone and
            // refuse the text.
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

// A UTF-16 copy held for one call; ok() false when the conversion failed.
class Wide {
public:
    // Null text is not an error: ok() stays true and get() answers null, so a missing title or
    // menu name reaches Win32 as null and not as an empty string.
    explicit Wide(const char* text) : null_(text == nullptr)
    {
        if (text)
            ok_ = DecodeUtf8(text, &s_);
    }
    bool ok() const { return ok_; }
    // Points into s_, so the object has to outlive the call that uses the pointer.
    const WCHAR* get() const { return null_ ? nullptr : reinterpret_cast<const WCHAR*>(s_.c_str()); }

private:
    std::u16string s_;
    bool null_;
    bool ok_ = true;
};

// Reads the clipboard's text as UTF-16 (the clipboard is closed again on every path).
bool ReadClipboard(std::u16string* text, bool measureOnly)
{
    // A length query asks for the format first and so does not open the clipboard when it holds no
    // text. Past this test both modes copy the text in the same way.
    if (measureOnly && !IsClipboardFormatAvailable(CF_UNICODETEXT))
        return false;
    if (!OpenClipboard(nullptr))
        return false;
    bool ok = false;
    // The handle stays the clipboard's property: it is locked, read and unlocked, and not freed
    // here.
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        auto block = static_cast<HGLOBAL>(data);
        if (const auto* p = static_cast<const WCHAR*>(GlobalLock(block))) {
            // The block's size bounds the search for the terminator, as a block may lack one, or
            // be larger than its text.
            const size_t max = GlobalSize(block) / sizeof(WCHAR);
            size_t n = 0;
            while (n < max && p[n])
                ++n;
            text->assign(reinterpret_cast<const char16_t*>(p), n);
            GlobalUnlock(block);
            ok = true;
        }
    }
    CloseClipboard();
    return ok;
}

} // namespace

// *length is written on success alone; callers must look at the returned pointer before using it.
WCHAR* KytUiUtilities_Utf8ToUtf16(const char* text, size_t* length)
{
    if (!text)
        return nullptr;
    std::u16string s;
    if (!DecodeUtf8(text, &s))
        return nullptr;
    // The zeroed extra unit becomes the terminator, since the copy below moves just the s.size()
    // units of text.
    auto* out = static_cast<WCHAR*>(calloc(s.size() + 1, sizeof(WCHAR)));
    if (!out)
        return nullptr;
    std::memcpy(out, s.data(), s.size() * sizeof(WCHAR));
    if (length)
        *length = s.size();
    return out;
}

char* KytUiUtilities_Utf16ToUtf8(const WCHAR* text, int count)
{
    if (!text)
        return nullptr;
    size_t n = 0;
    if (count < 0)
        while (text[n])
            ++n;
    else
        n = static_cast<size_t>(count);
    std::string s;
    if (!EncodeUtf8(text, n, &s))
        return nullptr;
    // strdup stops at the first zero byte, so a zero unit inside a counted range ends the result
    // there.
    return strdup(s.c_str());
}

HWND CreateWindowExX(DWORD exStyle, const char* className, const char* windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, void* param)
{
    const Wide cls(className);
    const Wide title(windowName);
    if (!cls.ok() || !title.ok())
        return nullptr;
    // WM_CREATE runs before this call returns, and param reaches it as lpCreateParams. The
    // toolkit's window procedures use that to find their object.
    return CreateWindowExW(exStyle, cls.get(), title.get(), style, x, y, width, height, parent, menu, instance, param);
}

ATOM RegisterClassExX(const WNDCLASSEXX* wc)
{
    if (!wc)
        return 0;
    const Wide name(wc->lpszClassName);
    const Wide menu(wc->lpszMenuName);
    if (!name.ok() || !menu.ok())
        return 0;
    WNDCLASSEXW w;
    w.style = wc->style;
    w.lpfnWndProc = wc->lpfnWndProc;
    w.cbClsExtra = wc->cbClsExtra;
    w.cbWndExtra = wc->cbWndExtra;
    w.hInstance = wc->hInstance;
    w.hIcon = wc->hIcon;
    w.hCursor = wc->hCursor;
    w.hbrBackground = wc->hbrBackground;
    w.lpszMenuName = menu.get();
    w.lpszClassName = name.get();
    w.hIconSm = wc->hIconSm;
    return RegisterClassExW(&w);
}

// The result counts UTF-16 units and not the bytes written: a title of one é answers 1 while the
// buffer holds two bytes. It must not serve as an index into the buffer.
int GetWindowTextX(HWND hwnd, char* buffer, int capacity)
{
    if (!buffer || capacity <= 0)
        return 0;
    buffer[0] = 0;
    // Reading capacity units is enough, because a UTF-16 unit takes at least one byte in UTF-8 and
    // further units could not fit.
    std::u16string text(static_cast<size_t>(capacity) + 1, u'\0');
    const int n = GetWindowTextW(hwnd, reinterpret_cast<WCHAR*>(text.data()), capacity);
    if (n <= 0)
        return 0;
    std::string utf8;
    if (!EncodeUtf8(reinterpret_cast<const WCHAR*>(text.data()), static_cast<size_t>(n), &utf8))
        return 0;
    // Cut at a whole character that fits with its terminator.
    size_t fit = std::min(utf8.size(), static_cast<size_t>(capacity) - 1);
    // With capacity 3 and the bytes 61 C3 A9, fit starts at 2, which points at A9, a continuation
    // byte. It drops to 1, so the buffer gets "a" and not half a character. When the whole text
    // fits, the size test keeps utf8[fit] from being read past the end.
    while (fit > 0 && fit < utf8.size() && (static_cast<unsigned char>(utf8[fit]) & 0xC0) == 0x80)
        --fit;
    std::memcpy(buffer, utf8.data(), fit);
    buffer[fit] = 0;
    return n;
}

int GetWindowTextLengthX(HWND hwnd)
{
    return GetWindowTextLengthW(hwnd);
}

BOOL SetWindowTextX(HWND hwnd, const char* text)
{
    if (!text) {
        const WCHAR empty[1] = {0};
        SetWindowTextW(hwnd, empty);
        return 1;
    }
    const Wide w(text);
    if (!w.ok())
        return 0;
    return SetWindowTextW(hwnd, w.get());
}

char* GetClipboardTextX()
{
    std::u16string text;
    if (!ReadClipboard(&text, false))
        return nullptr;
    return KytUiUtilities_Utf16ToUtf8(reinterpret_cast<const WCHAR*>(text.data()), static_cast<int>(text.size()));
}

size_t KytUiUtilities_GetClipboardTextLength()
{
    std::u16string text;
    // The text is copied just to be counted, so this costs as much as reading it.
    return ReadClipboard(&text, true) ? text.size() : 0;
}

// The block is filled before the clipboard is opened, so null or malformed text and a failed
// allocation leave the clipboard's old content alone, and it is held open for a short time.
bool SetClipboardTextX(const char* text)
{
    size_t length = 0;
    WCHAR* wide = KytUiUtilities_Utf8ToUtf16(text, &length);
    if (!wide)
        return false;
    // SetClipboardData wants movable memory, and the extra unit carries the terminator that
    // readers of CF_UNICODETEXT look for.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, (length + 1) * sizeof(WCHAR));
    if (!block) {
        free(wide);
        return false;
    }
    auto* p = static_cast<WCHAR*>(GlobalLock(block));
    std::memcpy(p, wide, (length + 1) * sizeof(WCHAR));
    GlobalUnlock(block);
    free(wide);
    if (!OpenClipboard(nullptr)) {
        GlobalFree(block);
        return false;
    }
    EmptyClipboard();
    // Once placed, the block belongs to the system and must not be freed here. A refused block is
    // still ours, hence the GlobalFree on that path.
    const bool placed = SetClipboardData(CF_UNICODETEXT, block) != nullptr;
    if (!placed)
        GlobalFree(block);
    CloseClipboard();
    return placed;
}

namespace {

// The Win32 record of an X record: the text converted for string items.
bool ToMenuItemInfoW(const MENUITEMINFOX* in, MENUITEMINFOW* out, std::u16string* text)
{
    if (!in)
        return false;
    out->cbSize = sizeof(MENUITEMINFOW);
    out->fMask = in->fMask;
    out->fType = in->fType;
    out->fState = in->fState;
    out->wID = in->wID;
    out->hSubMenu = in->hSubMenu;
    out->hbmpChecked = in->hbmpChecked;
    out->hbmpUnchecked = in->hbmpUnchecked;
    out->dwItemData = in->dwItemData;
    out->hbmpItem = in->hbmpItem;
    out->dwTypeData = nullptr;
    out->cch = 0;
    // Type 0 is a string item. For other types dwTypeData stays null and the caller's text is
    // dropped, whatever fMask says.
    if (in->fType == 0 && in->dwTypeData) {
        if (!DecodeUtf8(in->dwTypeData, text))
            return false;
        // Borrowed from the caller's string, which is why InsertMenuItemX and SetMenuItemInfoX
        // keep text in their own scope until the Win32 call is over. The count comes from the
        // converted text; in->cch is not read.
        out->dwTypeData = reinterpret_cast<WCHAR*>(text->data());
        out->cch = static_cast<UINT>(text->size());
    }
    return true;
}

} // namespace

BOOL InsertMenuItemX(HMENU menu, UINT item, BOOL byPosition, const MENUITEMINFOX* info)
{
    MENUITEMINFOW w;
    std::u16string text;
    if (!ToMenuItemInfoW(info, &w, &text))
        return 0;
    const BOOL ok = InsertMenuItemW(menu, item, byPosition, &w);
    if (!ok)
        KYT_LOG_W(TAG, "InsertMenuItemW: %d", static_cast<int>(GetLastError()));
    return ok;
}

BOOL SetMenuItemInfoX(HMENU menu, UINT item, BOOL byPosition, const MENUITEMINFOX* info)
{
    MENUITEMINFOW w;
    std::u16string text;
    if (!ToMenuItemInfoW(info, &w, &text))
        return 0;
    const BOOL ok = SetMenuItemInfoW(menu, item, byPosition, &w);
    if (!ok)
        KYT_LOG_W(TAG, "SetMenuItemW: %d", static_cast<int>(GetLastError()));
    return ok;
}

HBITMAP KytUiUtilities_IconToBitmap(HICON icon, int width, int height)
{
    HDC screen = GetDC(nullptr);
    if (!screen)
        return nullptr;
    HDC mem = CreateCompatibleDC(screen);
    // Made to match the screen and not mem: a new memory DC holds a monochrome bitmap, and a
    // bitmap compatible with it would lose the icon's colours.
    HBITMAP bitmap = mem ? CreateCompatibleBitmap(screen, width, height) : nullptr;
    if (bitmap) {
        HGDIOBJ old = SelectObject(mem, bitmap);
        DrawIconEx(mem, 0, 0, icon, width, height, 0, nullptr, DI_NORMAL);
        // The old object goes back before DeleteDC, so that the bitmap is free of any DC when the
        // caller gets it. The caller owns the bitmap and deletes it.
        SelectObject(mem, old);
    }
    if (mem)
        DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return bitmap;
}

int KytUiUtilities_GetBitmapWidth(HBITMAP bitmap)
{
    BITMAP bm;
    return GetObjectW(bitmap, sizeof(bm), &bm) ? bm.bmWidth : 0;
}

int KytUiUtilities_GetBitmapHeight(HBITMAP bitmap)
{
    BITMAP bm;
    return GetObjectW(bitmap, sizeof(bm), &bm) ? bm.bmHeight : 0;
}

HBITMAP KytUiUtilities_ScaleBitmap(HBITMAP bitmap, float factor)
{
    const int w = static_cast<int>(static_cast<float>(KytUiUtilities_GetBitmapWidth(bitmap)) * factor);
    const int h = static_cast<int>(static_cast<float>(KytUiUtilities_GetBitmapHeight(bitmap)) * factor);
    // Truncation turns 25 at factor 1.5 into 37, and 1 at factor 0.5 into 0, which ends here with
    // null. A bitmap whose size cannot be read counts as 0 and ends the same way.
    if (w <= 0 || h <= 0)
        return nullptr;
    return static_cast<HBITMAP>(CopyImage(bitmap, IMAGE_BITMAP, w, h, LR_DEFAULTCOLOR));
}

COLORREF KytUiUtilities_GetBrushColor(HBRUSH brush)
{
    LOGBRUSH lb;
    // 0 is also the value of black, so a caller cannot tell a black brush from a failure.
    return GetObjectW(ToObject(brush), sizeof(lb), &lb) ? lb.lbColor : 0;
}

int KytUiUtilities_RectWidth(const RECT* rect)
{
    return rect ? rect->right - rect->left : 0;
}

int KytUiUtilities_RectHeight(const RECT* rect)
{
    return rect ? rect->bottom - rect->top : 0;
}

COLORREF KytUiUtilities_ParseColor(const char* text)
{
    // Malformed text gives the same 0 as "#000000".
    if (!text || std::strlen(text) != 7 || text[0] != '#')
        return 0;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    int v[6];
    for (int i = 0; i < 6; ++i) {
        v[i] = hex(text[i + 1]);
        if (v[i] < 0)
            return 0;
    }
    const COLORREF r = static_cast<COLORREF>(v[0] * 16 + v[1]);
    const COLORREF g = static_cast<COLORREF>(v[2] * 16 + v[3]);
    const COLORREF b = static_cast<COLORREF>(v[4] * 16 + v[5]);
    // "#FF8000" gives 255 + 128 * 256 + 0 = 0x80FF: red sits in the low byte, the reverse of the
    // order in the text.
    return r + g * 256 + b * 65536;
}

HICON KytUiUtilities_GetFileIcon(const char* fileName, bool large)
{
    SHFILEINFOA info;
    UINT flags = SHGFI_ICON | SHGFI_USEFILEATTRIBUTES;
    if (!large)
        flags |= SHGFI_SMALLICON;
    if (!SHGetFileInfoA(fileName, FILE_ATTRIBUTE_NORMAL, &info, sizeof(info), flags))
        return nullptr;
    return info.hIcon;
}

HICON KytUiUtilities_GetStockIcon(int stockIconId, bool large)
{
    SHSTOCKICONINFO info;
    UINT flags = SHGSI_ICON;
    if (!large)
        flags |= SHGSI_SMALLICON;
    if (SHGetStockIconInfo(stockIconId, flags, &info) != S_OK)
        return nullptr;
    return info.hIcon;
}

int KytUiUtilities_OpenFolderAndSelect(const char* path)
{
    if (!path || !*path)
        return -1;
    // The folder of a file, or the folder itself; the file managers reached here cannot select the item.
    struct stat st {};
    // The path must exist, because its type decides whether it or its parent is opened.
    if (stat(path, &st) != 0)
        return -1;
    std::string folder = path;
    if (!S_ISDIR(st.st_mode)) {
        const size_t cut = folder.find_last_of('/');
        // "/a/b.txt" gives "/a", and "b.txt" gives ".". "/b.txt" has its slash at index 0, where
        // substr would return an empty string, so the root is named outright.
        folder = cut == std::string::npos ? std::string(".") : cut == 0 ? std::string("/") : folder.substr(0, cut);
    }
    // ShellExecute reports success with a value above 32; smaller values are error codes.
    return KytNt_ShellExecute(nullptr, "open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL) > 32 ? 1 : -1;
}

HCURSOR KytUiUtilities_SetClassCursor(HWND hwnd, HCURSOR cursor)
{
    SetCursor(cursor);
    HCURSOR previous = SetClassCursor(hwnd, cursor);
    POINT p;
    if (GetCursorPos(&p))
        SetCursorPos(p.x, p.y);
    return previous;
}
