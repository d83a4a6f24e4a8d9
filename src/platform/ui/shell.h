// Clipboard, global memory, file dialogs, shell icons and content types
// of the window-system seam, shaped like user32, kernel32 and shell32
// (kyt::win).
#pragma once

#include "platform/ui/gdi.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kyt::win {

// ---- Global memory (the clipboard's currency) ----
struct HGLOBAL__;
using HGLOBAL = HGLOBAL__*;
using HANDLE = void*;
using ULONG_T = uint32_t;
constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
// Null for 0 bytes or more than 256 MiB. Any thread.
HGLOBAL GlobalAlloc(UINT flags, size_t bytes);
void* GlobalLock(HGLOBAL memory);
BOOL GlobalUnlock(HGLOBAL memory);
size_t GlobalSize(HGLOBAL memory);
// Null on success, the handle when it is not a live block.
HGLOBAL GlobalFree(HGLOBAL memory);

// ---- Clipboard (text only, over the desktop's clipboard) ----
constexpr UINT CF_TEXT = 1;
constexpr UINT CF_UNICODETEXT = 13;
// One thread opens it at a time; FALSE while another thread has it open.
BOOL OpenClipboard(HWND owner);
BOOL CloseClipboard();
// Clears the desktop clipboard (when we own it). Needs the clipboard open.
BOOL EmptyClipboard();
BOOL IsClipboardFormatAvailable(UINT format);
// CF_UNICODETEXT: a block owned by the clipboard (NUL-terminated UTF-16),
// valid until the clipboard is closed; null when there is no text.
HANDLE GetClipboardData(UINT format);
// CF_UNICODETEXT: takes the block (its text up to the first NUL) and frees it;
// answers the handle on success, null otherwise (the caller keeps the block).
HANDLE SetClipboardData(UINT format, HANDLE data);

// ---- File dialogs ----
// What the Win32 dialog flavours ask; the seam runs one non-native Qt file
// dialog for all of them, modal to the owner. UI thread.
struct FileDialogRequest {
    bool save = false;
    bool pickFolder = false;
    std::vector<std::pair<std::u16string, std::u16string>> filters; // display name, "*.a;*.b"
    std::u16string title;
    std::u16string fileName;
    std::u16string defaultExtension; // without the dot
};
// S_OK with the chosen path, HRESULT_CANCELLED when the user cancelled,
// RPC_E_WRONG_THREAD off the UI thread, E_INVALIDARG without output.
constexpr HRESULT RPC_E_WRONG_THREAD = static_cast<HRESULT>(0x8001010Eu);
HRESULT RunFileDialog(HWND owner, const FileDialogRequest& request, std::u16string* path);

// The common item dialog, shaped like IFileDialog: CoCreateInstance with
// CLSID_FileOpenDialog or CLSID_FileSaveDialog gives one (refcount 1).
struct COMDLG_FILTERSPEC {
    const WCHAR* pszName = nullptr;
    const WCHAR* pszSpec = nullptr;
};
using FILEOPENDIALOGOPTIONS = DWORD;
constexpr FILEOPENDIALOGOPTIONS FOS_OVERWRITEPROMPT = 0x2;
constexpr FILEOPENDIALOGOPTIONS FOS_PICKFOLDERS = 0x20;
constexpr FILEOPENDIALOGOPTIONS FOS_FORCEFILESYSTEM = 0x40;
constexpr FILEOPENDIALOGOPTIONS FOS_PATHMUSTEXIST = 0x800;
constexpr FILEOPENDIALOGOPTIONS FOS_FILEMUSTEXIST = 0x1000;
enum SIGDN : uint32_t { SIGDN_FILESYSPATH = 0x80058000u };
// The chosen item.
class IShellItem {
public:
    // A NUL-terminated copy to free with CoTaskMemFree.
    HRESULT GetDisplayName(SIGDN kind, WCHAR** name);
    ULONG_T Release();
    std::u16string path_;
    int refs_ = 1;
};
class IFileDialog {
public:
    HRESULT SetFileTypes(UINT count, const COMDLG_FILTERSPEC* specs);
    HRESULT GetOptions(FILEOPENDIALOGOPTIONS* options);
    HRESULT SetOptions(FILEOPENDIALOGOPTIONS options);
    HRESULT SetDefaultExtension(const WCHAR* extension);
    HRESULT SetFileName(const WCHAR* name);
    HRESULT SetTitle(const WCHAR* title);
    // Runs the dialog modally; HRESULT_CANCELLED when the user cancels.
    HRESULT Show(HWND owner);
    HRESULT GetResult(IShellItem** item);
    ULONG_T AddRef();
    ULONG_T Release();

    bool save_ = false;
    FILEOPENDIALOGOPTIONS options_ = FOS_PATHMUSTEXIST | FOS_FILEMUSTEXIST | FOS_FORCEFILESYSTEM;
    FileDialogRequest request_;
    std::u16string result_;
    bool hasResult_ = false;
    int refs_ = 1;
};
enum class CLSID { FileOpenDialog, FileSaveDialog };
constexpr CLSID CLSID_FileOpenDialog = CLSID::FileOpenDialog;
constexpr CLSID CLSID_FileSaveDialog = CLSID::FileSaveDialog;
// CLASS_E_CLASSNOTAVAILABLE when the dialog class is switched off (tests).
HRESULT CoCreateInstance(CLSID clsid, IFileDialog** dialog);
void CoTaskMemFree(void* memory);

// The classic dialogs.
struct BROWSEINFOW {
    HWND hwndOwner = nullptr;
    void* pidlRoot = nullptr;
    WCHAR* pszDisplayName = nullptr; // at least 260 units
    const WCHAR* lpszTitle = nullptr;
    UINT ulFlags = 0;
};
struct OPENFILENAMEW {
    DWORD lStructSize = 152;
    HWND hwndOwner = nullptr;
    const WCHAR* lpstrFilter = nullptr; // name NUL pattern NUL ... NUL
    DWORD nFilterIndex = 0;
    WCHAR* lpstrFile = nullptr; // in: the initial name; out: the path
    DWORD nMaxFile = 0;
    const WCHAR* lpstrTitle = nullptr;
    DWORD Flags = 0;
    const WCHAR* lpstrDefExt = nullptr;
};
struct ITEMIDLIST;
// The folder picker: an item list to free with ILFree, null on cancel.
ITEMIDLIST* SHBrowseForFolderW(BROWSEINFOW* info);
// At most 260 units with the terminator.
BOOL SHGetPathFromIDListW(const ITEMIDLIST* item, WCHAR* path);
BOOL GetOpenFileNameW(OPENFILENAMEW* ofn);
BOOL GetSaveFileNameW(OPENFILENAMEW* ofn);

// ---- Shell ----
void ILFree(ITEMIDLIST* item);

// The content type of the bytes, sniffed from the data alone (urlmon's FindMimeFromData with no URL and no
// proposed type): a "text/..." type for text (text of a more special kind, such as a shell script, answers
// "text/plain"), another type for anything else. S_OK with a copy to free with CoTaskMemFree in *mime;
// E_INVALIDARG without data or output, E_FAIL when nothing can be said.
HRESULT FindMimeFromData(void* bindContext, const WCHAR* url, const void* buffer, DWORD size, const WCHAR* proposed,
                         DWORD flags, WCHAR** mime, DWORD reserved);

constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr UINT SHGFI_ICON = 0x000000100;
constexpr UINT SHGFI_SMALLICON = 0x000000001;
constexpr UINT SHGFI_USEFILEATTRIBUTES = 0x000000010;
struct SHFILEINFOA {
    HICON hIcon = nullptr;
    int iIcon = 0;
    DWORD dwAttributes = 0;
    char szDisplayName[260] = {};
    char szTypeName[80] = {};
};
// The icon of the name's type (from the MIME database and the icon theme, the
// style's file icon otherwise), 32 or 16 (SHGFI_SMALLICON) pixels. Answers 1,
// 0 on failure. UI thread.
uintptr_t SHGetFileInfoA(const char* path, DWORD attributes, SHFILEINFOA* info, UINT size, UINT flags);

constexpr int SIID_DOCNOASSOC = 0;
constexpr int SIID_FOLDER = 3;
constexpr int SIID_HELP = 23;
constexpr int SIID_SHIELD = 77;
constexpr int SIID_WARNING = 78;
constexpr int SIID_INFO = 79;
constexpr int SIID_ERROR = 80;
constexpr UINT SHGSI_ICON = 0x000000100;
constexpr UINT SHGSI_SMALLICON = 0x000000001;
struct SHSTOCKICONINFO {
    DWORD cbSize = sizeof(SHSTOCKICONINFO);
    HICON hIcon = nullptr;
    int iSysImageIndex = 0;
    int iIcon = 0;
    WCHAR szPath[260] = {};
};
// The style's standard icon for the stock id; E_INVALIDARG for ids it has none for.
HRESULT SHGetStockIconInfo(int id, UINT flags, SHSTOCKICONINFO* info);

// ---- Files dropped on a window ----
struct HDROP__;
using HDROP = HDROP__*;
constexpr UINT WM_DROPFILES = 0x0233;
// The window takes files dropped on it from the desktop (the local files of a drag; a drag without any is
// refused): each drop posts WM_DROPFILES with an HDROP as wParam, which the receiver frees with DragFinish (the
// seam frees it when the post fails). UI thread.
void DragAcceptFiles(HWND hwnd, BOOL accept);
// index 0xFFFFFFFF: the number of files; a null buffer: the index's length in UTF-16 units without the
// terminator; else copies at most size - 1 units and the terminator and answers the units copied. 0 for a drop
// that is not live or an index past the end.
UINT DragQueryFileW(HDROP drop, UINT index, WCHAR* file, UINT size);
// Where the drop happened, in the window's client coordinates; FALSE for a drop that is not live.
BOOL DragQueryPoint(HDROP drop, POINT* point);
void DragFinish(HDROP drop);

// ---- Dates ----
struct SYSTEMTIME {
    WORD wYear = 0;
    WORD wMonth = 0; // 1..12
    WORD wDayOfWeek = 0;
    WORD wDay = 0;
    WORD wHour = 0;
    WORD wMinute = 0;
    WORD wSecond = 0;
    WORD wMilliseconds = 0;
};
constexpr DWORD DATE_SHORTDATE = 0x00000001;
constexpr DWORD DATE_LONGDATE = 0x00000002;
// The date in the user's locale (the locale and calendar arguments must be
// null; the day of the week is ignored): its long format with DATE_LONGDATE,
// the short one otherwise, or the given picture ("d", "MMMM", "yyyy", ...).
// Answers the UTF-16 units written with the terminator; with size 0 the units
// needed. 0 for an invalid date or a buffer too small. Any thread.
int GetDateFormatEx(const WCHAR* locale, DWORD flags, const SYSTEMTIME* date, const WCHAR* format, WCHAR* out, int size,
                    const WCHAR* calendar);

// ---- Cursor ----
// The system's arrow and wait cursors (LoadCursorW with no instance); other ids give null.
constexpr uintptr_t IDC_ARROW = 32512;
constexpr uintptr_t IDC_WAIT = 32514;
HCURSOR LoadCursorW(HINSTANCE instance, uintptr_t id);
HCURSOR SetCursor(HCURSOR cursor);
BOOL GetCursorPos(POINT* point);
BOOL SetCursorPos(int x, int y);

} // namespace kyt::win
