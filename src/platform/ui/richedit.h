// "RICHEDIT50W", the rich text control of msftedit.dll, in the window-system
// seam: a QTextEdit hosted in the control's window. Text positions are
// UTF-16 units of the document, a paragraph break counting as one unit ("\r",
// "\n" and "\r\n" in inserted text all make one break), so sizes and
// positions match Windows' only approximately where texts hold breaks.
//
// What it does: per-run character formats (bold, italic, underline,
// protected, colour or the automatic colour) and paragraph formats
// (alignment, start and right indents, offset; twips converted at the
// window's DPI), selection, replacing the selection, deleting it (WM_CLEAR,
// refused while read-only), reading the selected text, line lengths,
// scrolling, read-only, the event mask and automatic link detection. A
// paragraph format goes to the paragraphs whose text the selection holds: a
// selection that starts at the end of a line leaves that line's format alone.
// Detected links are web addresses only (web_address.h): "http://" and
// "https://" text is drawn as a link, anything else stays text. With
// ENM_LINK in the event mask, mouse button messages over a link are sent to
// the parent as WM_NOTIFY EN_LINK (an ENLINK with the link's range) instead
// of reaching the editor, so a click on a link leaves the selection alone.
// Key and mouse button input of the editor runs the window's subclass chain
// first (WM_KEYDOWN, WM_KEYUP, WM_LBUTTONDOWN ...); WM_PAINT goes through the
// chain before the editor paints. In a read-only control the arrow keys Up
// and Down move nothing (the caret is not shown there); an editable one
// refuses keys that would change protected text. UI thread only.
#pragma once

#include "platform/ui/commctrl.h"
#include "platform/ui/edit.h"
#include "platform/ui/gdi.h"

namespace kyt::win {

using HMODULE = HINSTANCE;

// "msftedit.dll" (any case) registers "RICHEDIT50W" on the UI thread when it
// is not registered yet and answers a module handle; any other name, or a
// call from another thread, answers null. FreeLibrary keeps the class.
HMODULE LoadLibraryA(const char* name);
BOOL FreeLibrary(HMODULE module);

// The caret of a rich edit: HideCaret hides it until as many ShowCaret calls
// have come (FALSE for a window that is no rich edit).
BOOL HideCaret(HWND hwnd);
BOOL ShowCaret(HWND hwnd);

// ---- Styles ----
constexpr DWORD ES_DISABLENOSCROLL = 0x2000; // the vertical bar always shows, disabled while not needed

// ---- Messages ----
constexpr UINT WM_CHILDACTIVATE = 0x0022; // not sent by this window system
constexpr UINT WM_CLEAR = 0x0303;
constexpr UINT EM_SCROLL = 0x00B5;     // wParam: SB_LINEUP, SB_LINEDOWN, SB_PAGEUP, SB_PAGEDOWN, SB_TOP, SB_BOTTOM
constexpr UINT EM_LINELENGTH = 0x00C1; // wParam: a character index, or -1 for the selection's lines
constexpr UINT EM_EXGETSEL = WM_USER + 52;  // lParam: CHARRANGE*
constexpr UINT EM_EXSETSEL = WM_USER + 55;  // lParam: const CHARRANGE*
constexpr UINT EM_GETCHARFORMAT = WM_USER + 58; // wParam: SCF_DEFAULT or SCF_SELECTION; lParam: CHARFORMATW*
constexpr UINT EM_GETEVENTMASK = WM_USER + 59;
constexpr UINT EM_GETPARAFORMAT = WM_USER + 61; // lParam: PARAFORMAT2*
constexpr UINT EM_GETSELTEXT = WM_USER + 62;    // lParam: a buffer large enough; answers the units copied
constexpr UINT EM_SETCHARFORMAT = WM_USER + 68; // wParam: SCF_*; lParam: const CHARFORMATW*
constexpr UINT EM_SETEVENTMASK = WM_USER + 69;  // lParam: the mask; answers the previous one
constexpr UINT EM_SETPARAFORMAT = WM_USER + 71; // lParam: const PARAFORMAT2*
constexpr UINT EM_AUTOURLDETECT = WM_USER + 91; // wParam: 1 on, 0 off

constexpr WPARAM SCF_DEFAULT = 0x0000;
constexpr WPARAM SCF_SELECTION = 0x0001;
constexpr WPARAM SCF_ALL = 0x0004;

constexpr DWORD CFM_BOLD = 0x00000001;
constexpr DWORD CFM_ITALIC = 0x00000002;
constexpr DWORD CFM_UNDERLINE = 0x00000004;
constexpr DWORD CFM_PROTECTED = 0x00000010;
constexpr DWORD CFM_LINK = 0x00000020;
constexpr DWORD CFM_SIZE = 0x80000000;
constexpr DWORD CFM_COLOR = 0x40000000;
constexpr DWORD CFM_FACE = 0x20000000;
constexpr DWORD CFE_BOLD = 0x00000001;
constexpr DWORD CFE_ITALIC = 0x00000002;
constexpr DWORD CFE_UNDERLINE = 0x00000004;
constexpr DWORD CFE_PROTECTED = 0x00000010;
constexpr DWORD CFE_LINK = 0x00000020;
constexpr DWORD CFE_AUTOCOLOR = 0x40000000;

constexpr DWORD PFM_STARTINDENT = 0x00000001;
constexpr DWORD PFM_RIGHTINDENT = 0x00000002;
constexpr DWORD PFM_OFFSET = 0x00000004;
constexpr DWORD PFM_ALIGNMENT = 0x00000008;
constexpr WORD PFA_LEFT = 1;
constexpr WORD PFA_RIGHT = 2;
constexpr WORD PFA_CENTER = 3;

constexpr DWORD ENM_LINK = 0x04000000;
constexpr UINT EN_LINK = 0x070B;

struct CHARFORMATW {
    UINT cbSize = sizeof(CHARFORMATW);
    DWORD dwMask = 0;
    DWORD dwEffects = 0;
    int32_t yHeight = 0; // twips
    int32_t yOffset = 0;
    COLORREF crTextColor = 0;
    uint8_t bCharSet = 0;
    uint8_t bPitchAndFamily = 0;
    WCHAR szFaceName[LF_FACESIZE] = {};
};
static_assert(sizeof(CHARFORMATW) == 92, "CHARFORMATW is 92 bytes");

// The paragraph format record (the fields of PARAFORMAT, 156 bytes).
struct PARAFORMAT2 {
    UINT cbSize = sizeof(PARAFORMAT2);
    DWORD dwMask = 0;
    WORD wNumbering = 0;
    WORD wEffects = 0;
    int32_t dxStartIndent = 0; // twips
    int32_t dxRightIndent = 0;
    int32_t dxOffset = 0;
    WORD wAlignment = PFA_LEFT;
    int16_t cTabCount = 0;
    int32_t rgxTabs[32] = {};
};
static_assert(sizeof(PARAFORMAT2) == 156, "PARAFORMAT2 is 156 bytes");

struct CHARRANGE {
    int32_t cpMin = 0;
    int32_t cpMax = 0;
};

// lParam of WM_NOTIFY EN_LINK: the mouse message over the link and its range.
struct ENLINK {
    NMHDR nmhdr;
    UINT msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    CHARRANGE chrg;
};

} // namespace kyt::win
