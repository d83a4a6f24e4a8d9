// Drawing of the window-system seam, shaped like GDI (kyt::win).
//
// Device contexts come in three kinds: a paint context (BeginPaint, drawing
// on the window while WM_PAINT is delivered), a memory context (a bitmap
// selected into it; every call paints on the bitmap) and a measuring context
// (GetDC, or a memory context without bitmap: fonts and text sizes only,
// drawing goes nowhere). Bitmaps are 32-bit images (RGB32 is BGRX in memory,
// AlphaBlend's sources are premultiplied BGRA); they and memory contexts may
// be used on any thread, one thread at a time. Paint contexts and GetDC of a
// window are UI-thread only. Handles are checked on every use; stock objects
// are never deleted. Sizes are device pixels (Qt's own scaling is off).
#pragma once

#include "platform/ui/win_types.h"

#include <cstdint>

namespace kyt::win {

using COLORREF = DWORD; // 0x00BBGGRR
using BYTE = uint8_t;
using LONG = int32_t;

constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b)
{
    return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}
constexpr BYTE GetRValue(COLORREF c)
{
    return static_cast<BYTE>(c & 0xFF);
}
constexpr BYTE GetGValue(COLORREF c)
{
    return static_cast<BYTE>((c >> 8) & 0xFF);
}
constexpr BYTE GetBValue(COLORREF c)
{
    return static_cast<BYTE>((c >> 16) & 0xFF);
}
constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;

struct HDC__;
using HDC = HDC__*;
struct HGDIOBJ__;
using HGDIOBJ = HGDIOBJ__*;
// Brushes, pens, fonts and bitmaps share one handle space (HGDIOBJ).
using HBITMAP = HGDIOBJ;
using HFONT = HGDIOBJ;
using HPEN = HGDIOBJ;
struct HMONITOR__;
using HMONITOR = HMONITOR__*;
using HRESULT = int32_t;

inline HGDIOBJ ToObject(HBRUSH b)
{
    return reinterpret_cast<HGDIOBJ>(b);
}
inline HBRUSH ToBrush(HGDIOBJ o)
{
    return reinterpret_cast<HBRUSH>(o);
}

struct SIZE {
    int32_t cx = 0;
    int32_t cy = 0;
};

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
// HRESULT_FROM_WIN32(ERROR_CANCELLED): the user closed a dialog without a choice.
constexpr HRESULT HRESULT_CANCELLED = static_cast<HRESULT>(0x800704C7u);
constexpr bool SUCCEEDED(HRESULT hr)
{
    return hr >= 0;
}

// ---- Objects ----
constexpr int WHITE_BRUSH = 0;
constexpr int LTGRAY_BRUSH = 1;
constexpr int GRAY_BRUSH = 2;
constexpr int DKGRAY_BRUSH = 3;
constexpr int BLACK_BRUSH = 4;
constexpr int NULL_BRUSH = 5;
constexpr int WHITE_PEN = 6;
constexpr int BLACK_PEN = 7;
constexpr int NULL_PEN = 8;
constexpr int SYSTEM_FONT = 13;
constexpr int DEFAULT_GUI_FONT = 17;
constexpr int DC_BRUSH = 18;

constexpr UINT BS_SOLID = 0;
constexpr UINT BS_NULL = 1;
constexpr UINT BS_PATTERN = 3;
constexpr int PS_SOLID = 0;
constexpr int PS_DASH = 1;
constexpr int PS_DOT = 2;
constexpr int PS_NULL = 5;

struct LOGBRUSH {
    UINT lbStyle = BS_SOLID;
    COLORREF lbColor = 0;
    uintptr_t lbHatch = 0; // the pattern bitmap (HBITMAP) for BS_PATTERN
};

struct LOGPEN {
    UINT lopnStyle = PS_SOLID;
    POINT lopnWidth;
    COLORREF lopnColor = 0;
};

// GetObjectW of a bitmap.
struct BITMAP {
    LONG bmType = 0;
    LONG bmWidth = 0;
    LONG bmHeight = 0;
    LONG bmWidthBytes = 0;
    WORD bmPlanes = 1;
    WORD bmBitsPixel = 32;
    void* bmBits = nullptr; // DIB sections only
};

constexpr int LF_FACESIZE = 32;
struct LOGFONTW {
    LONG lfHeight = 0;
    LONG lfWidth = 0;
    LONG lfEscapement = 0;
    LONG lfOrientation = 0;
    LONG lfWeight = 0;
    BYTE lfItalic = 0;
    BYTE lfUnderline = 0;
    BYTE lfStrikeOut = 0;
    BYTE lfCharSet = 0;
    BYTE lfOutPrecision = 0;
    BYTE lfClipPrecision = 0;
    BYTE lfQuality = 0;
    BYTE lfPitchAndFamily = 0;
    WCHAR lfFaceName[LF_FACESIZE] = {};
};

constexpr int FW_DONTCARE = 0;
constexpr int FW_NORMAL = 400;
constexpr int FW_BOLD = 700;
constexpr DWORD ANSI_CHARSET = 0;
constexpr DWORD DEFAULT_CHARSET = 1;
constexpr DWORD OUT_DEFAULT_PRECIS = 0;
constexpr DWORD CLIP_DEFAULT_PRECIS = 0;
constexpr DWORD DEFAULT_QUALITY = 0;
constexpr DWORD ANTIALIASED_QUALITY = 4;
constexpr DWORD CLEARTYPE_QUALITY = 5;

HBRUSH CreateSolidBrush(COLORREF color);
// BS_SOLID, BS_NULL and BS_PATTERN (the pattern bitmap is copied).
HBRUSH CreateBrushIndirect(const LOGBRUSH* brush);
HPEN CreatePen(int style, int width, COLORREF color);
// A negative height is the character height, a positive one the cell height;
// 0 is the default of 12 pixels. The face resolves through fontconfig
// ("Tahoma" becomes DejaVu Sans where Tahoma is missing); the font keeps the
// requested face (cut to 31 characters) for GetObjectW. Weights are 0..1000.
HFONT CreateFontA(int height, int width, int escapement, int orientation, int weight, DWORD italic, DWORD underline,
                  DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision, DWORD quality,
                  DWORD pitchAndFamily, const char* face);
HFONT CreateFontIndirectW(const LOGFONTW* font);
HGDIOBJ GetStockObject(int index);
// Fails (FALSE) for stale handles and for objects still selected into a context;
// stock objects answer TRUE and stay.
BOOL DeleteObject(HGDIOBJ object);
// Bitmaps (BITMAP), brushes (LOGBRUSH), pens (LOGPEN) and fonts (LOGFONTW);
// answers the bytes written (the size needed when out is null), 0 on failure.
int GetObjectW(HGDIOBJ object, int size, void* out);
// Brushes have their own handle type (the window classes keep them); these
// take them where Windows converts implicitly.
inline BOOL DeleteObject(HBRUSH brush)
{
    return DeleteObject(ToObject(brush));
}
inline int GetObjectW(HBRUSH brush, int size, void* out)
{
    return GetObjectW(ToObject(brush), size, out);
}

// ---- System colours ----
constexpr int COLOR_SCROLLBAR = 0;
constexpr int COLOR_BACKGROUND = 1;
constexpr int COLOR_ACTIVECAPTION = 2;
constexpr int COLOR_INACTIVECAPTION = 3;
constexpr int COLOR_MENU = 4;
constexpr int COLOR_WINDOW = 5;
constexpr int COLOR_WINDOWFRAME = 6;
constexpr int COLOR_MENUTEXT = 7;
constexpr int COLOR_WINDOWTEXT = 8;
constexpr int COLOR_CAPTIONTEXT = 9;
constexpr int COLOR_ACTIVEBORDER = 10;
constexpr int COLOR_INACTIVEBORDER = 11;
constexpr int COLOR_APPWORKSPACE = 12;
constexpr int COLOR_HIGHLIGHT = 13;
constexpr int COLOR_HIGHLIGHTTEXT = 14;
constexpr int COLOR_BTNFACE = 15;
constexpr int COLOR_BTNSHADOW = 16;
constexpr int COLOR_GRAYTEXT = 17;
constexpr int COLOR_BTNTEXT = 18;
constexpr int COLOR_INACTIVECAPTIONTEXT = 19;
constexpr int COLOR_BTNHIGHLIGHT = 20;
constexpr int COLOR_3DDKSHADOW = 21;
constexpr int COLOR_3DLIGHT = 22;
constexpr int COLOR_INFOTEXT = 23;
constexpr int COLOR_INFOBK = 24;
constexpr int COLOR_HOTLIGHT = 26;
constexpr int COLOR_GRADIENTACTIVECAPTION = 27;
constexpr int COLOR_GRADIENTINACTIVECAPTION = 28;
constexpr int COLOR_MENUHILIGHT = 29;
constexpr int COLOR_MENUBAR = 30;
// The Windows 10 defaults, fixed (the desktop's theme does not change them); 0
// for an unknown index.
DWORD GetSysColor(int index);
// A stock brush of that colour; null for an unknown index.
HBRUSH GetSysColorBrush(int index);
// shlwapi's luminance change in HLS space (0..240): n in 0.1 % steps; with
// scale the change is relative to the distance from black or white, without
// it absolute.
COLORREF ColorAdjustLuma(COLORREF color, int n, BOOL scale);

// ---- Device contexts ----
// A measuring context of a window (its screen's DPI), or of the primary screen
// for a null window. UI thread for a window.
HDC GetDC(HWND hwnd);
HDC GetWindowDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC hdc);
// A memory context without bitmap (a 1x1 surface, as on Windows), at the DPI
// of hdc (the primary screen's for null).
HDC CreateCompatibleDC(HDC hdc);
BOOL DeleteDC(HDC hdc);
// Answers the previously selected object of that kind, null on failure.
// A bitmap can be selected into one memory context at a time.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object);
inline HGDIOBJ SelectObject(HDC hdc, HBRUSH brush)
{
    return SelectObject(hdc, ToObject(brush));
}
HGDIOBJ GetCurrentObject(HDC hdc, UINT type);
constexpr UINT OBJ_PEN = 1;
constexpr UINT OBJ_BRUSH = 2;
constexpr UINT OBJ_FONT = 6;
constexpr UINT OBJ_BITMAP = 7;

constexpr int LOGPIXELSX = 88;
constexpr int LOGPIXELSY = 90;
constexpr int HORZRES = 8;
constexpr int VERTRES = 10;
constexpr int BITSPIXEL = 12;
int GetDeviceCaps(HDC hdc, int index);

constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;
COLORREF SetTextColor(HDC hdc, COLORREF color);
COLORREF GetTextColor(HDC hdc);
COLORREF SetBkColor(HDC hdc, COLORREF color);
COLORREF GetBkColor(HDC hdc);
int SetBkMode(HDC hdc, int mode);
int GetBkMode(HDC hdc);
constexpr int R2_BLACK = 1;
constexpr int R2_NOT = 6;
constexpr int R2_XORPEN = 7;
constexpr int R2_COPYPEN = 13;
constexpr int R2_WHITE = 16;
int SetROP2(HDC hdc, int mode);

// ---- Drawing ----
int FillRect(HDC hdc, const RECT* rect, HBRUSH brush);
// Outline with the pen, inside with the brush; right and bottom exclusive.
BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom);
BOOL Polygon(HDC hdc, const POINT* points, int count);
BOOL MoveToEx(HDC hdc, int x, int y, POINT* previous);
// A line from the current position to (x, y), the end point excluded.
BOOL LineTo(HDC hdc, int x, int y);
BOOL SetPixelV(HDC hdc, int x, int y, COLORREF color);
COLORREF GetPixel(HDC hdc, int x, int y);

// ---- Text ----
constexpr UINT DT_TOP = 0x00000000;
constexpr UINT DT_LEFT = 0x00000000;
constexpr UINT DT_CENTER = 0x00000001;
constexpr UINT DT_RIGHT = 0x00000002;
constexpr UINT DT_VCENTER = 0x00000004;
constexpr UINT DT_BOTTOM = 0x00000008;
constexpr UINT DT_WORDBREAK = 0x00000010;
constexpr UINT DT_SINGLELINE = 0x00000020;
constexpr UINT DT_EXPANDTABS = 0x00000040;
constexpr UINT DT_NOCLIP = 0x00000100;
constexpr UINT DT_CALCRECT = 0x00000400;
constexpr UINT DT_NOPREFIX = 0x00000800;
constexpr UINT DT_EDITCONTROL = 0x00002000;
constexpr UINT DT_PATH_ELLIPSIS = 0x00004000;
constexpr UINT DT_END_ELLIPSIS = 0x00008000;
constexpr UINT DT_MODIFYSTRING = 0x00010000;
constexpr UINT DT_WORD_ELLIPSIS = 0x00040000;
constexpr UINT DT_HIDEPREFIX = 0x00100000;

// Lays out and draws text (count -1: up to the terminator) into rect with the
// selected font, text colour and background mode. Lines break at line feeds
// (not with DT_SINGLELINE) and, with DT_WORDBREAK, between words at the
// rectangle's width. The ellipses shorten a line that is too wide: the end
// (DT_END_ELLIPSIS), the middle of a path keeping its last component
// (DT_PATH_ELLIPSIS), or at the last whole word (DT_WORD_ELLIPSIS), adding
// "..."; with DT_MODIFYSTRING the shown text of a single line is written back
// (the buffer must hold count + 4 units). DT_CALCRECT draws nothing and sets
// rect's right and bottom to the text's extent (the right edge stays with
// DT_WORDBREAK unless a word is wider). '&' marks a mnemonic unless
// DT_NOPREFIX ("&&" shows one '&'). Answers the text height, 0 on failure.
int DrawTextW(HDC hdc, WCHAR* text, int count, RECT* rect, UINT format);
BOOL GetTextExtentPoint32W(HDC hdc, const WCHAR* text, int count, SIZE* size);
BOOL TextOutW(HDC hdc, int x, int y, const WCHAR* text, int count);

struct TEXTMETRICW {
    LONG tmHeight = 0;
    LONG tmAscent = 0;
    LONG tmDescent = 0;
    LONG tmInternalLeading = 0;
    LONG tmExternalLeading = 0;
    LONG tmAveCharWidth = 0;
    LONG tmMaxCharWidth = 0;
    LONG tmWeight = 0;
    LONG tmOverhang = 0;
    LONG tmDigitizedAspectX = 96;
    LONG tmDigitizedAspectY = 96;
    WCHAR tmFirstChar = 0x20;
    WCHAR tmLastChar = 0xFFFC;
    WCHAR tmDefaultChar = 0x1F;
    WCHAR tmBreakChar = 0x20;
    BYTE tmItalic = 0;
    BYTE tmUnderlined = 0;
    BYTE tmStruckOut = 0;
    BYTE tmPitchAndFamily = 0;
    BYTE tmCharSet = 0;
};
BOOL GetTextMetricsW(HDC hdc, TEXTMETRICW* metrics);

// ---- Bitmaps ----
constexpr DWORD BI_RGB = 0;
constexpr UINT DIB_RGB_COLORS = 0;
struct BITMAPINFOHEADER {
    DWORD biSize = sizeof(BITMAPINFOHEADER);
    LONG biWidth = 0;
    LONG biHeight = 0; // negative: top-down
    WORD biPlanes = 1;
    WORD biBitCount = 32;
    DWORD biCompression = BI_RGB;
    DWORD biSizeImage = 0;
    LONG biXPelsPerMeter = 0;
    LONG biYPelsPerMeter = 0;
    DWORD biClrUsed = 0;
    DWORD biClrImportant = 0;
};
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    DWORD bmiColors[1] = {0};
};

// A width x height 32-bit bitmap cleared to 0 (black, alpha 0).
HBITMAP CreateCompatibleBitmap(HDC hdc, int width, int height);
// A top-down (negative biHeight) 32-bit BI_RGB section whose pixels the
// caller reaches through *bits (rows of width * 4 bytes, B, G, R, A), cleared
// to 0. Bottom-up sections and other depths are refused (null).
HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* info, UINT usage, void** bits, void* section, DWORD offset);

constexpr DWORD SRCCOPY = 0x00CC0020;
BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int sx, int sy, DWORD rop);
BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC src, int sx, int sy, int sw, int sh, DWORD rop);

constexpr BYTE AC_SRC_OVER = 0x00;
constexpr BYTE AC_SRC_ALPHA = 0x01;
struct BLENDFUNCTION {
    BYTE BlendOp = AC_SRC_OVER;
    BYTE BlendFlags = 0;
    BYTE SourceConstantAlpha = 255;
    BYTE AlphaFormat = 0;
};
// Source-over of a premultiplied source (AC_SRC_ALPHA) or of an opaque one,
// scaled by the constant alpha: dst = src * ca / 255 + dst * (1 - srcA * ca / 255).
// The source rectangle must lie inside the source bitmap.
BOOL AlphaBlend(HDC dest, int x, int y, int width, int height, HDC src, int sx, int sy, int sw, int sh,
                BLENDFUNCTION blend);

constexpr UINT IMAGE_BITMAP = 0;
constexpr UINT IMAGE_ICON = 1;
constexpr UINT LR_DEFAULTCOLOR = 0x0000;
constexpr UINT LR_COPYRETURNORG = 0x0004;
constexpr UINT LR_COPYDELETEORG = 0x0008;
// A copy of a bitmap or icon at cx x cy (0: its own size), smoothly scaled.
// With LR_COPYRETURNORG an image that needs no scaling is answered itself.
void* CopyImage(void* image, UINT type, int cx, int cy, UINT flags);
constexpr UINT LR_LOADFROMFILE = 0x0010;
constexpr UINT LR_DEFAULTSIZE = 0x0040;
constexpr UINT LR_SHARED = 0x8000;
// An icon (IMAGE_ICON) or bitmap (IMAGE_BITMAP) read from the file named
// (LR_LOADFROMFILE; ICO, PNG and the other formats Qt reads), at cx x cy, or
// with 0 at the default icon size (LR_DEFAULTSIZE, 32 x 32) or the image's
// own; of an ICO the entry nearest that size is taken. Null when the file
// cannot be read or without LR_LOADFROMFILE (there are no program resources).
// The caller destroys the result (LR_SHARED has no effect).
void* LoadImageW(HINSTANCE instance, const WCHAR* name, UINT type, int cx, int cy, UINT flags);

// ---- Icons ----
struct ICONINFO {
    BOOL fIcon = TRUE;
    DWORD xHotspot = 0;
    DWORD yHotspot = 0;
    HBITMAP hbmMask = nullptr;
    HBITMAP hbmColor = nullptr;
};
// From a colour bitmap with alpha (the mask then only matters where the whole
// colour bitmap has alpha 0: a set mask bit is transparent).
HICON CreateIconIndirect(const ICONINFO* info);
BOOL GetIconInfo(HICON icon, ICONINFO* info);
BOOL DestroyIcon(HICON icon);
constexpr UINT DI_MASK = 0x0001;
constexpr UINT DI_IMAGE = 0x0002;
constexpr UINT DI_NORMAL = 0x0003;
// Draws the icon scaled to cx x cy (0: its own size), source-over.
BOOL DrawIconEx(HDC hdc, int x, int y, HICON icon, int cx, int cy, UINT step, HBRUSH flicker, UINT flags);
// The icon's size (0 x 0 for a stale handle).
SIZE GetIconSize(HICON icon);

// ---- Painting ----
struct PAINTSTRUCT {
    HDC hdc = nullptr;
    BOOL fErase = FALSE;
    RECT rcPaint;
};
// Inside WM_PAINT: a paint context on the window clipped to the update
// region; WM_ERASEBKGND goes first when the erase is pending (the default
// fills the class brush). Outside WM_PAINT a measuring context.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps);
// Any thread: the area (null: the whole client area) is painted again soon.
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
BOOL UpdateWindow(HWND hwnd);

} // namespace kyt::win
