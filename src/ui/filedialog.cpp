/*
 * Builds up a dialog description in UTF-16 and turns it into a native dialog only when one of the
 * run functions is called. The setters change nothing but the description, so they may come in any
 * order before a run, and a run leaves the description as it was. A run tries the COM item dialog
 * first and turns to the classic dialogs only when creating it reports the class as unavailable.
 * Both routes hand the chosen path back through the same conversion into the caller's buffer,
 * which treats an empty or overlong path as failure.
 */
#include "ui/filedialog.h"

#include "ui/utilities.h"
#include "utils/log.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytFileDialog";

using WideText = std::basic_string<WCHAR>;

// The converter returns a buffer this function must release with free; the text is copied into out
// first. On failure out keeps its old value.
bool ToWide(const char* text, WideText* out)
{
    size_t n = 0;
    WCHAR* w = KytUiUtilities_Utf8ToUtf16(text, &n);
    if (!w)
        return false;
    out->assign(w, n);
    free(w);
    return true;
}

// Writes UTF-16 as UTF-8 into the caller's buffer; false when nothing fits.
bool ToCaller(const WCHAR* text, char* out, size_t capacity)
{
    if (!out || capacity == 0)
        return false;
    // Emptied before converting, so every failure from here on leaves an empty string and not
    // stale text.
    out[0] = 0;
    char* utf8 = KytUiUtilities_Utf16ToUtf8(text, -1);
    if (!utf8)
        return false;
    const size_t n = std::strlen(utf8);
    // The terminator needs a byte too: a path of 10 UTF-8 bytes needs a capacity of at least 11. A
    // longer path is refused whole, never cut.
    const bool fits = n > 0 && n < capacity;
    if (fits)
        std::memcpy(out, utf8, n + 1);
    free(utf8);
    return fits;
}

} // namespace

struct KytFileDialog {
    struct Filter {
        WideText name;
        WideText pattern;
    };
    std::vector<Filter> filters; // the COMDLG_FILTERSPEC pairs
    // Kept equal to filters.size(); AddFilter is the one place that changes either.
    int32_t count = 0;
    DWORD options = 0;
    int save = 0;
    WideText defaultExtension, fileName, title;
    bool hasDefaultExtension = false, hasFileName = false, hasTitle = false;
};

KytFileDialog* KytFileDialog_New(int saveDialog)
{
    auto* d = new (std::nothrow) KytFileDialog();
    if (d)
        d->save = saveDialog ? 1 : 0;
    return d;
}

void KytFileDialog_Free(KytFileDialog* dialog)
{
    delete dialog;
}

int32_t KytFileDialog_AddFilter(KytFileDialog* dialog, const char* name, const char* pattern)
{
    if (!dialog)
        return -1;
    if (!name || !pattern)
        return dialog->count;
    if (dialog->count >= KYT_FILE_DIALOG_MAX_FILTERS) {
        KYT_LOG_W(TAG, "KytFileDialog_AddFilter: at most %d filters", KYT_FILE_DIALOG_MAX_FILTERS);
        return -1;
    }
    KytFileDialog::Filter f;
    // Both texts convert into a local pair first, so a failure on the second cannot leave half a
    // filter in the list.
    if (!ToWide(name, &f.name) || !ToWide(pattern, &f.pattern))
        return -1;
    dialog->filters.push_back(std::move(f));
    return ++dialog->count;
}

void KytFileDialog_AddOptions(KytFileDialog* dialog, DWORD options)
{
    if (dialog)
        dialog->options |= options;
}

namespace {

// A null text and a failed conversion end alike: value empty and flag false, so the run leaves
// that property unset.
void SetText(const char* text, WideText* value, bool* has)
{
    value->clear();
    *has = text && ToWide(text, value);
}

} // namespace

void KytFileDialog_SetDefaultExtension(KytFileDialog* dialog, const char* extension)
{
    if (dialog)
        SetText(extension, &dialog->defaultExtension, &dialog->hasDefaultExtension);
}

void KytFileDialog_SetFileName(KytFileDialog* dialog, const char* fileName)
{
    if (dialog)
        SetText(fileName, &dialog->fileName, &dialog->hasFileName);
}

void KytFileDialog_SetTitle(KytFileDialog* dialog, const char* title)
{
    if (dialog)
        SetText(title, &dialog->title, &dialog->hasTitle);
}

HRESULT KytFileDialog_RunIFileDialog(KytFileDialog* dialog, HWND owner, char* out, size_t capacity)
{
    if (!dialog || !out)
        return E_INVALIDARG;
    IFileDialog* fd = nullptr;
    // The failure code is returned unchanged because KytFileDialog_Run compares it to choose the
    // fallback.
    HRESULT hr = CoCreateInstance(dialog->save ? CLSID_FileSaveDialog : CLSID_FileOpenDialog, &fd);
    if (hr != S_OK || !fd) {
        KYT_LOG_W(TAG, "failed to create IFileDialog (0x%08lx)", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
        return hr != S_OK ? hr : E_FAIL;
    }
    IShellItem* item = nullptr;
    WCHAR* name = nullptr;
    if (dialog->count > 0) {
        std::vector<COMDLG_FILTERSPEC> specs;
        // The specs only borrow the strings' pointers, so the description's filters must stay
        // unchanged during the call.
        for (const auto& f : dialog->filters)
            specs.push_back(COMDLG_FILTERSPEC{f.name.c_str(), f.pattern.c_str()});
        hr = fd->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
    }
    if (SUCCEEDED(hr) && dialog->options) {
        FILEOPENDIALOGOPTIONS current = 0;
        // The dialog's own default options are read and kept; the description can add bits but not
        // remove them.
        hr = fd->GetOptions(&current);
        if (SUCCEEDED(hr))
            hr = fd->SetOptions(current | dialog->options);
    }
    if (SUCCEEDED(hr) && dialog->hasDefaultExtension)
        hr = fd->SetDefaultExtension(dialog->defaultExtension.c_str());
    if (SUCCEEDED(hr) && dialog->hasFileName)
        hr = fd->SetFileName(dialog->fileName.c_str());
    if (SUCCEEDED(hr) && dialog->hasTitle)
        hr = fd->SetTitle(dialog->title.c_str());
    // Cancelling also arrives here as a failing HRESULT, so the result steps are skipped and
    // cleanup still runs.
    if (SUCCEEDED(hr))
        hr = fd->Show(owner);
    if (SUCCEEDED(hr))
        hr = fd->GetResult(&item);
    // Fails for a chosen item that has no file system path.
    if (SUCCEEDED(hr))
        hr = item->GetDisplayName(SIGDN_FILESYSPATH, &name);
    if (SUCCEEDED(hr) && !ToCaller(name, out, capacity))
        hr = E_FAIL;
    if (hr != S_OK) {
        if (out && capacity > 0)
            out[0] = 0;
        KYT_LOG_W(TAG, "failure running file dialog (0x%08lx)", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
    }
    // The shell allocated this string with the COM task allocator, so free or delete would not
    // match.
    if (name)
        CoTaskMemFree(name);
    if (item)
        item->Release();
    fd->Release();
    return hr;
}

bool KytFileDialog_RunLegacy(KytFileDialog* dialog, HWND owner, char* out, size_t capacity)
{
    if (!dialog || !out)
        return false;
    WCHAR path[512] = {};
    // The folder option counts only for an open dialog; a save dialog ignores it here.
    if (!dialog->save && (dialog->options & KYT_FILE_DIALOG_PICK_FOLDERS)) {
        BROWSEINFOW bi;
        bi.hwndOwner = owner;
        bi.lpszTitle = dialog->hasTitle ? dialog->title.c_str() : nullptr;
        bi.pszDisplayName = path;
        ITEMIDLIST* item = SHBrowseForFolderW(&bi);
        if (!item)
            return false;
        // The browse dialog put just the folder's display name in path; this call overwrites it
        // with the full path.
        const bool ok = SHGetPathFromIDListW(item, path) && ToCaller(path, out, capacity);
        ILFree(item);
        return ok;
    }
    // name NUL pattern NUL ... NUL
    WideText filter;
    for (const auto& f : dialog->filters) {
        filter += f.name;
        filter.push_back(0);
        filter += f.pattern;
        filter.push_back(0);
    }
    // The extra NUL ends the list: "Text" with "*.txt" gives 4+1+5+1 characters plus this one, 12
    // in all.
    filter.push_back(0);
    OPENFILENAMEW ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrTitle = dialog->hasTitle ? dialog->title.c_str() : nullptr;
    ofn.lpstrFile = path;
    // Counted in characters, not bytes, and must match the length of path.
    ofn.nMaxFile = 512;
    if (dialog->count > 0) {
        ofn.lpstrFilter = filter.c_str();
        // The index is 1-based, so this preselects the first filter.
        ofn.nFilterIndex = 1;
    }
    BOOL chosen = FALSE;
    if (dialog->save) {
        if (dialog->hasFileName) {
            // path is both the suggested name and the result buffer. A 600-character name is cut
            // to 511, leaving the last place for the terminator.
            const size_t n = std::min<size_t>(dialog->fileName.size(), 511);
            std::memcpy(path, dialog->fileName.data(), n * sizeof(WCHAR));
            path[n] = 0;
        }
        if (dialog->hasDefaultExtension)
            ofn.lpstrDefExt = dialog->defaultExtension.c_str();
        chosen = GetSaveFileNameW(&ofn);
    } else {
        chosen = GetOpenFileNameW(&ofn);
    }
    return chosen && ToCaller(path, out, capacity);
}

bool KytFileDialog_Run(KytFileDialog* dialog, HWND owner, char* out, size_t capacity)
{
    const HRESULT hr = KytFileDialog_RunIFileDialog(dialog, owner, out, capacity);
    // Any other failure, cancelling included, ends the run, so a user who cancels is not shown a
    // second dialog.
    if (hr == CLASS_E_CLASSNOTAVAILABLE)
        return KytFileDialog_RunLegacy(dialog, owner, out, capacity);
    return hr == S_OK;
}
