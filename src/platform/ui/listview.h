// The list view control of the window-system seam ("SysListView32",
// registered by InitCommonControlsEx with ICC_LISTVIEW_CLASSES), in report
// view only: a QTreeView over the control's own flat model of items (texts
// per column, image, state, data, group id), columns and groups.
//
// The control's item states are the truth and Qt's selection only shows
// them: every change of an item's state, by the user or by a message, is
// offered to the parent first (LVN_ITEMCHANGING; a nonzero answer refuses it)
// and reported after (LVN_ITEMCHANGED). Mouse input: a left press selects
// the item under it (Ctrl toggles it in a multiple-selection list), a press
// on empty space clears the selection, a drag of a pressed item sends
// LVN_BEGINDRAG (Qt's own drag and drop is off), a release sends NM_CLICK, a
// right click selects and sends NM_RCLICK (then WM_CONTEXTMENU when that
// answers 0), a double click sends NM_DBLCLK. Keys: Up, Down, Home and End
// move the selection; Space toggles the check box. With group view on, each
// group shows a header row over its items and items without a group are not
// shown. An empty list asks its parent for a text (LVN_GETEMPTYMARKUP) when
// it paints. UI thread only.
#pragma once

#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h" // L_MAX_URL_LENGTH

#include <string>
#include <vector>

class QWidget;

namespace kyt::win {

// Styles.
constexpr DWORD LVS_ICON = 0x0000;
constexpr DWORD LVS_REPORT = 0x0001;
constexpr DWORD LVS_SINGLESEL = 0x0004;
constexpr DWORD LVS_SHOWSELALWAYS = 0x0008;
constexpr DWORD LVS_AUTOARRANGE = 0x0100;
constexpr DWORD LVS_NOCOLUMNHEADER = 0x4000;
constexpr DWORD LVS_NOSORTHEADER = 0x8000;
constexpr DWORD LVS_EX_CHECKBOXES = 0x00000004;
constexpr DWORD LVS_EX_FULLROWSELECT = 0x00000020;
constexpr DWORD LVS_EX_LABELTIP = 0x00004000;
constexpr DWORD LVS_EX_DOUBLEBUFFER = 0x00010000;

// Messages.
constexpr UINT LVM_FIRST = 0x1000;
constexpr UINT LVM_GETIMAGELIST = LVM_FIRST + 2;
constexpr UINT LVM_SETIMAGELIST = LVM_FIRST + 3;
constexpr UINT LVM_GETITEMCOUNT = LVM_FIRST + 4;
constexpr UINT LVM_DELETEITEM = LVM_FIRST + 8;
constexpr UINT LVM_DELETEALLITEMS = LVM_FIRST + 9;
constexpr UINT LVM_GETNEXTITEM = LVM_FIRST + 12;
constexpr UINT LVM_GETITEMRECT = LVM_FIRST + 14;
constexpr UINT LVM_HITTEST = LVM_FIRST + 18;
constexpr UINT LVM_ENSUREVISIBLE = LVM_FIRST + 19;
constexpr UINT LVM_DELETECOLUMN = LVM_FIRST + 28;
constexpr UINT LVM_GETCOLUMNWIDTH = LVM_FIRST + 29;
constexpr UINT LVM_SETCOLUMNWIDTH = LVM_FIRST + 30;
constexpr UINT LVM_CREATEDRAGIMAGE = LVM_FIRST + 33;
constexpr UINT LVM_SETITEMSTATE = LVM_FIRST + 43;
constexpr UINT LVM_GETITEMSTATE = LVM_FIRST + 44;
constexpr UINT LVM_SORTITEMS = LVM_FIRST + 48;
constexpr UINT LVM_GETSELECTEDCOUNT = LVM_FIRST + 50;
constexpr UINT LVM_SETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 54;
constexpr UINT LVM_GETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 55;
constexpr UINT LVM_GETITEMW = LVM_FIRST + 75;
constexpr UINT LVM_SETITEMW = LVM_FIRST + 76;
constexpr UINT LVM_INSERTITEMW = LVM_FIRST + 77;
constexpr UINT LVM_SORTITEMSEX = LVM_FIRST + 81;
constexpr UINT LVM_FINDITEMW = LVM_FIRST + 83;
constexpr UINT LVM_GETCOLUMNW = LVM_FIRST + 95;
constexpr UINT LVM_INSERTCOLUMNW = LVM_FIRST + 97;
constexpr UINT LVM_GETITEMTEXTW = LVM_FIRST + 115;
constexpr UINT LVM_SETITEMTEXTW = LVM_FIRST + 116;
constexpr UINT LVM_SETVIEW = LVM_FIRST + 142;
constexpr UINT LVM_GETVIEW = LVM_FIRST + 143;
constexpr UINT LVM_INSERTGROUP = LVM_FIRST + 145;
constexpr UINT LVM_GETGROUPCOUNT = LVM_FIRST + 152;
constexpr UINT LVM_ENABLEGROUPVIEW = LVM_FIRST + 157;
constexpr UINT LVM_SORTGROUPS = LVM_FIRST + 158;
constexpr UINT LVM_HASGROUP = LVM_FIRST + 161;
constexpr UINT LVM_SETINSERTMARK = LVM_FIRST + 166;
constexpr UINT LVM_GETINSERTMARK = LVM_FIRST + 167;
constexpr UINT LVM_SETINSERTMARKCOLOR = LVM_FIRST + 170;
constexpr UINT LVM_GETINSERTMARKCOLOR = LVM_FIRST + 171;
constexpr UINT LVM_ISGROUPVIEWENABLED = LVM_FIRST + 175;

// Notifications.
constexpr UINT LVN_FIRST = 0u - 100u;
constexpr UINT LVN_ITEMCHANGING = LVN_FIRST - 0;
constexpr UINT LVN_ITEMCHANGED = LVN_FIRST - 1;
constexpr UINT LVN_INSERTITEM = LVN_FIRST - 2;
constexpr UINT LVN_DELETEITEM = LVN_FIRST - 3;
constexpr UINT LVN_DELETEALLITEMS = LVN_FIRST - 4;
constexpr UINT LVN_BEGINDRAG = LVN_FIRST - 9;
constexpr UINT LVN_GETEMPTYMARKUP = LVN_FIRST - 87;

// Item fields and states.
constexpr UINT LVIF_TEXT = 0x0001;
constexpr UINT LVIF_IMAGE = 0x0002;
constexpr UINT LVIF_PARAM = 0x0004;
constexpr UINT LVIF_STATE = 0x0008;
constexpr UINT LVIF_INDENT = 0x0010;
constexpr UINT LVIF_GROUPID = 0x0100;
constexpr UINT LVIS_FOCUSED = 0x0001;
constexpr UINT LVIS_SELECTED = 0x0002;
constexpr UINT LVIS_CUT = 0x0004;
constexpr UINT LVIS_DROPHILITED = 0x0008;
constexpr UINT LVIS_STATEIMAGEMASK = 0xF000;
constexpr UINT INDEXTOSTATEIMAGEMASK(UINT i)
{
    return i << 12;
}
constexpr int I_GROUPIDCALLBACK = -1;
constexpr int I_GROUPIDNONE = -2;
constexpr UINT LVNI_ALL = 0x0000;
constexpr UINT LVNI_FOCUSED = 0x0001;
constexpr UINT LVNI_SELECTED = 0x0002;

struct LVITEMW {
    UINT mask = 0;
    int iItem = 0;
    int iSubItem = 0;
    UINT state = 0;
    UINT stateMask = 0;
    WCHAR* pszText = nullptr;
    int cchTextMax = 0;
    int iImage = 0;
    LPARAM lParam = 0;
    int iIndent = 0;
    int iGroupId = 0;
    UINT cColumns = 0;
    UINT* puColumns = nullptr;
    int* piColFmt = nullptr;
    int iGroup = 0;
};

// Columns.
constexpr UINT LVCF_FMT = 0x0001;
constexpr UINT LVCF_WIDTH = 0x0002;
constexpr UINT LVCF_TEXT = 0x0004;
constexpr UINT LVCF_SUBITEM = 0x0008;
constexpr int LVCFMT_LEFT = 0x0000;
constexpr int LVCFMT_RIGHT = 0x0001;
constexpr int LVCFMT_CENTER = 0x0002;
constexpr int LVSCW_AUTOSIZE = -1;
constexpr int LVSCW_AUTOSIZE_USEHEADER = -2;

struct LVCOLUMNW {
    UINT mask = 0;
    int fmt = 0;
    int cx = 0;
    WCHAR* pszText = nullptr;
    int cchTextMax = 0;
    int iSubItem = 0;
    int iImage = 0;
    int iOrder = 0;
    int cxMin = 0;
    int cxDefault = 0;
    int cxIdeal = 0;
};

// Groups.
constexpr UINT LVGF_HEADER = 0x0001;
constexpr UINT LVGF_FOOTER = 0x0002;
constexpr UINT LVGF_STATE = 0x0004;
constexpr UINT LVGF_ALIGN = 0x0008;
constexpr UINT LVGF_GROUPID = 0x0010;
constexpr UINT LVGS_NORMAL = 0x0000;
constexpr UINT LVGS_COLLAPSED = 0x0001;
constexpr UINT LVGS_HIDDEN = 0x0002;
constexpr UINT LVGA_HEADER_LEFT = 0x0001;

struct LVGROUP {
    UINT cbSize = sizeof(LVGROUP);
    UINT mask = 0;
    WCHAR* pszHeader = nullptr;
    int cchHeader = 0;
    WCHAR* pszFooter = nullptr;
    int cchFooter = 0;
    int iGroupId = 0;
    UINT stateMask = 0;
    UINT state = 0;
    UINT uAlign = 0;
    WCHAR* pszSubtitle = nullptr;
    UINT cchSubtitle = 0;
    WCHAR* pszTask = nullptr;
    UINT cchTask = 0;
    WCHAR* pszDescriptionTop = nullptr;
    UINT cchDescriptionTop = 0;
    WCHAR* pszDescriptionBottom = nullptr;
    UINT cchDescriptionBottom = 0;
    int iTitleImage = 0;
    int iExtendedImage = 0;
    int iFirstItem = 0;
    UINT cItems = 0;
    WCHAR* pszSubsetTitle = nullptr;
    UINT cchSubsetTitle = 0;
};

// Finding, hit-testing, the insert mark.
constexpr UINT LVFI_PARAM = 0x0001;
constexpr UINT LVFI_STRING = 0x0002;
constexpr UINT LVFI_SUBSTRING = 0x0004; // as LVFI_PARTIAL: the text starts with the string
constexpr UINT LVFI_PARTIAL = 0x0008;
constexpr UINT LVFI_WRAP = 0x0020;

struct LVFINDINFOW {
    UINT flags = 0;
    const WCHAR* psz = nullptr;
    LPARAM lParam = 0;
    POINT pt;
    UINT vkDirection = 0;
};

constexpr UINT LVHT_NOWHERE = 0x0001;
constexpr UINT LVHT_ONITEMICON = 0x0002;
constexpr UINT LVHT_ONITEMLABEL = 0x0004;
constexpr UINT LVHT_ONITEMSTATEICON = 0x0008;
constexpr UINT LVHT_ONITEM = LVHT_ONITEMICON | LVHT_ONITEMLABEL | LVHT_ONITEMSTATEICON;

struct LVHITTESTINFO {
    POINT pt;
    UINT flags = 0;
    int iItem = -1;
    int iSubItem = 0;
    int iGroup = 0;
};

constexpr DWORD LVIM_AFTER = 0x00000001;
struct LVINSERTMARK {
    UINT cbSize = sizeof(LVINSERTMARK);
    DWORD dwFlags = 0;
    int iItem = -1;
    DWORD dwReserved = 0;
};
static_assert(sizeof(LVINSERTMARK) == 16, "the insert mark record is 16 bytes");

// Image lists and views.
constexpr WPARAM LVSIL_NORMAL = 0;
constexpr WPARAM LVSIL_SMALL = 1;
constexpr WPARAM LVSIL_STATE = 2;
constexpr WPARAM LV_VIEW_ICON = 0;
constexpr WPARAM LV_VIEW_DETAILS = 1;
constexpr WPARAM LV_VIEW_SMALLICON = 2;
constexpr WPARAM LV_VIEW_LIST = 3;
constexpr WPARAM LV_VIEW_TILE = 4;

// Sorting: negative when the first goes before the second.
using PFNLVCOMPARE = int (*)(LPARAM first, LPARAM second, LPARAM sort);
using PFNLVGROUPCOMPARE = int (*)(int firstGroupId, int secondGroupId, void* context);

// Notification records.
struct NMLISTVIEW {
    NMHDR hdr;
    int iItem = -1;
    int iSubItem = 0;
    UINT uNewState = 0;
    UINT uOldState = 0;
    UINT uChanged = 0;
    POINT ptAction;
    LPARAM lParam = 0;
};

struct NMITEMACTIVATE {
    NMHDR hdr;
    int iItem = -1;
    int iSubItem = 0;
    UINT uNewState = 0;
    UINT uOldState = 0;
    UINT uChanged = 0;
    POINT ptAction;
    LPARAM lParam = 0;
    UINT uKeyFlags = 0;
};

constexpr DWORD EMF_CENTERED = 0x00000001;
struct NMLVEMPTYMARKUP {
    NMHDR hdr;
    DWORD dwFlags = 0;
    WCHAR szMarkup[L_MAX_URL_LENGTH] = {};
};

} // namespace kyt::win

namespace kyt::win::test {
// The text the empty list showed at its last painting (empty when none) and
// whether it was centred.
std::u16string ListViewEmptyText(HWND hwnd, bool* centred);
// The row's top-left in the list view's client coordinates, for driving the
// mouse (false when the item is not shown).
bool ListViewItemPoint(HWND hwnd, int item, POINT* at);
// The widget that takes the list view's mouse input (Qt's viewport).
QWidget* ListViewViewport(HWND hwnd);
// What a row shows: the texts of its columns and whether it is a group header.
std::vector<std::u16string> ListViewRowTexts(HWND hwnd, int row, bool* header);
int ListViewRowCount(HWND hwnd);
} // namespace kyt::win::test
