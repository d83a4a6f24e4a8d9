/*
 * Answers Windows' global memory, clipboard, file dialog, shell, dropped-file, date and cursor
 * calls on top of Qt. The IFileDialog object and the classic dialog functions both fill a
 * FileDialogRequest and end in RunFileDialog, which runs a modal QFileDialog. Memory blocks and
 * file drops are handles kept in mutex-guarded sets, and a handle is looked up there before it is
 * read. Clipboard text travels in such blocks: a thread opens the clipboard, gets or sets data,
 * then closes it. Clipboard and pointer position calls may come from another thread and are passed
 * to the UI thread; the dialogs, icon queries and SetCursor refuse one.
 */
#include "platform/ui/shell.h"

#include "platform/ui/gdi_internal.h"
#include "platform/ui/seam_internal.h"
#include "platform/ui/test_hooks.h"

#include "utils/log.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QDate>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QLineEdit>
#include <QLocale>
#include <QMimeDatabase>
#include <QPixmap>
#include <QStyle>
#include <QTimer>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>


namespace kyt::win {
namespace detail {
namespace {

// ---- global memory ----
struct GlobalBlock {
    // Sized once in GlobalAlloc and not resized afterwards, so the pointer GlobalLock answers
    // stays valid until GlobalFree.
    std::vector<uint8_t> bytes;
    int locks = 0;
};
// Guards g_blocks and the lock counts inside the blocks. It is not taken while g_clipLock is held:
// the clipboard calls swap g_clipData under their own lock and free the old block after releasing
// it.
std::mutex g_globalLock;
std::set<GlobalBlock*> g_blocks;

// The caller must hold g_globalLock. The handle is the block's address, and only its value is
// compared with the set, so a freed or unknown handle gives null without being dereferenced.
GlobalBlock* Block(HGLOBAL h)
{
    auto* b = reinterpret_cast<GlobalBlock*>(h);
    return g_blocks.count(b) ? b : nullptr;
}

// ---- clipboard ----
std::mutex g_clipLock;
// Guarded by g_clipLock together with g_clipThread and g_clipData; the thread id means something
// only while this is true.
bool g_clipOpen = false;
std::thread::id g_clipThread;
// It belongs to the clipboard code, not to the caller: the next successful GetClipboardData or
// CloseClipboard frees it.
HGLOBAL g_clipData = nullptr; // the block GetClipboardData handed out

// Reading, setting and emptying are tied to the thread that opened the clipboard, so another
// thread gets false here even while it is open.
bool HoldsClipboard()
{
    std::lock_guard<std::mutex> guard(g_clipLock);
    return g_clipOpen && g_clipThread == std::this_thread::get_id();
}

// Runs f directly on the UI thread, else hands it to CallOnUiThread; false means there is no
// application or the call was not made. The closures passed in capture the caller's locals by
// reference, so f has to be finished when this returns.
template <typename F> bool OnUi(F f)
{
    if (IsUiThread()) {
        f();
        return true;
    }
    return QGuiApplication::instance() && CallOnUiThread(f);
}

test::FileDialogHook g_fileDialogHook;
bool g_fileDialogClassMissing = false;
// Counts the dialogs RunFileDialog really sets up, cancelled ones included; calls refused for a
// null path or the wrong thread do not count.
int g_fileDialogRuns = 0;

// A null pointer gives an empty string, so callers can pass optional Win32 strings without a check
// of their own.
std::u16string Wide(const WCHAR* s)
{
    std::u16string out;
    for (; s && *s; ++s)
        out.push_back(static_cast<char16_t>(*s));
    return out;
}

// Copies text and a terminator into a buffer of `capacity` units; false when it does not fit.
bool CopyOut(const std::u16string& text, WCHAR* out, size_t capacity)
{
    // The terminator needs a unit too: with a capacity of 260 the longest text that fits has 259
    // units. A text that does not fit leaves the buffer untouched rather than cut short.
    if (!out || text.size() + 1 > capacity)
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<WCHAR>(text[i]);
    out[text.size()] = 0;
    return true;
}

// What a test hook gets to inspect and drive the running dialog. It only refers to the QFileDialog
// on RunFileDialog's stack, so a hook must not keep it after returning.
class QtFileDialogControl : public test::FileDialogControl {
public:
    explicit QtFileDialogControl(QFileDialog& d) : d_(d) {}
    bool IsSave() const override { return d_.acceptMode() == QFileDialog::AcceptSave; }
    bool PicksFolder() const override { return d_.fileMode() == QFileDialog::Directory; }
    std::u16string Title() const override { return d_.windowTitle().toStdU16String(); }
    std::vector<std::u16string> NameFilters() const override
    {
        std::vector<std::u16string> out;
        for (const QString& f : d_.nameFilters())
            out.push_back(f.toStdU16String());
        return out;
    }
    std::u16string DefaultSuffix() const override { return d_.defaultSuffix().toStdU16String(); }
    std::u16string Directory() const override { return d_.directory().absolutePath().toStdU16String(); }
    void Choose(const std::u16string& path) override
    {
        // Typed into the name field, as a user would (selectFile leaves a
        // focused field alone), then the accept button.
        const QString p = QString::fromStdU16String(path);
        d_.selectFile(p);
        if (auto* edit = d_.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            edit->setText(p);
        // QFileDialog makes accept() protected; invoked by name it still reaches the dialog's
        // override, and the direct connection runs it before Choose returns.
        QMetaObject::invokeMethod(&d_, "accept", Qt::DirectConnection);
    }
    void Cancel() override { d_.reject(); }

private:
    QFileDialog& d_;
};

QString PatternToQt(const std::u16string& pattern)
{
    QString p = QString::fromStdU16String(pattern);
    p.replace(u';', u' ');
    return p.simplified();
}

// An id without a case gives a null icon, which SHGetStockIconInfo reports as an invalid argument.
QIcon StockQIcon(int id)
{
    QStyle* style = QApplication::style();
    if (!style)
        return QIcon();
    switch (id) {
    case SIID_DOCNOASSOC:
        return style->standardIcon(QStyle::SP_FileIcon);
    case SIID_FOLDER:
        return style->standardIcon(QStyle::SP_DirIcon);
    case SIID_HELP:
        return style->standardIcon(QStyle::SP_MessageBoxQuestion);
    case SIID_SHIELD:
        return style->standardIcon(QStyle::SP_VistaShield);
    case SIID_WARNING:
        return style->standardIcon(QStyle::SP_MessageBoxWarning);
    case SIID_INFO:
        return style->standardIcon(QStyle::SP_MessageBoxInformation);
    case SIID_ERROR:
        return style->standardIcon(QStyle::SP_MessageBoxCritical);
    default:
        return QIcon();
    }
}

HICON IconFromQIcon(const QIcon& icon, int size)
{
    if (icon.isNull())
        return nullptr;
    const QPixmap pm = icon.pixmap(size, size);
    if (pm.isNull())
        return nullptr;
    QImage img = pm.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // QIcon::pixmap may answer another size than asked, for instance a smaller one when the icon
    // has no larger image, so the image is brought to exactly size x size.
    if (img.width() != size || img.height() != size)
        img = img.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return MakeIcon(img);
}

HCURSOR g_cursor = nullptr;

} // namespace
} // namespace detail

using namespace detail;

// Callers see only a pointer to it; it holds the chosen folder as UTF-8. SHBrowseForFolderW makes
// it and ILFree deletes it.
struct ITEMIDLIST {
    std::string path;
};

// ---- Global memory ----

HGLOBAL GlobalAlloc(UINT, size_t bytes)
{
    // Zero bytes and anything above 268,435,456 bytes (256 MiB) are refused. The flags are
    // ignored: a block is always zero-filled and has to be locked to get at its bytes.
    if (bytes == 0 || bytes > (256u << 20))
        return nullptr;
    auto* b = new (std::nothrow) GlobalBlock();
    if (!b)
        return nullptr;
    // new (std::nothrow) covers only the GlobalBlock itself; the vector's own allocation can still
    // throw, and that too must come out as null.
    try {
        b->bytes.assign(bytes, 0);
    } catch (...) {
        delete b;
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_globalLock);
    g_blocks.insert(b);
    return reinterpret_cast<HGLOBAL>(b);
}

void* GlobalLock(HGLOBAL memory)
{
    std::lock_guard<std::mutex> guard(g_globalLock);
    GlobalBlock* b = Block(memory);
    if (!b)
        return nullptr;
    ++b->locks;
    return b->bytes.data();
}

BOOL GlobalUnlock(HGLOBAL memory)
{
    std::lock_guard<std::mutex> guard(g_globalLock);
    GlobalBlock* b = Block(memory);
    if (!b || b->locks == 0)
        return FALSE;
    // TRUE means still locked, as on Windows: after two GlobalLock calls the first unlock leaves 1
    // and answers TRUE, the second leaves 0 and answers FALSE. FALSE is therefore also the normal
    // answer to the last unlock.
    return --b->locks > 0 ? TRUE : FALSE;
}

size_t GlobalSize(HGLOBAL memory)
{
    std::lock_guard<std::mutex> guard(g_globalLock);
    GlobalBlock* b = Block(memory);
    return b ? b->bytes.size() : 0;
}

// Null means success; a handle that is not in the set comes back unchanged. The lock count is not
// consulted, so pointers from GlobalLock die here even if they were not unlocked.
HGLOBAL GlobalFree(HGLOBAL memory)
{
    std::lock_guard<std::mutex> guard(g_globalLock);
    GlobalBlock* b = Block(memory);
    if (!b)
        return memory;
    g_blocks.erase(b);
    delete b;
    return nullptr;
}

// ---- Clipboard ----

BOOL OpenClipboard(HWND)
{
    std::lock_guard<std::mutex> guard(g_clipLock);
    // Opening again on the same thread succeeds but is not counted, so a single CloseClipboard
    // ends it. Another thread gets FALSE at once instead of waiting.
    if (g_clipOpen)
        return g_clipThread == std::this_thread::get_id() ? TRUE : FALSE;
    g_clipOpen = true;
    g_clipThread = std::this_thread::get_id();
    return TRUE;
}

// Only the thread that opened the clipboard can close it. The block handed out by GetClipboardData
// is freed here, so the caller must have copied the text before.
BOOL CloseClipboard()
{
    HGLOBAL data = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_clipLock);
        if (!g_clipOpen || g_clipThread != std::this_thread::get_id())
            return FALSE;
        g_clipOpen = false;
        data = g_clipData;
        g_clipData = nullptr;
    }
    if (data)
        GlobalFree(data);
    return TRUE;
}

BOOL EmptyClipboard()
{
    if (!HoldsClipboard())
        return FALSE;
    return OnUi([] {
        if (QClipboard* cb = QGuiApplication::clipboard())
            cb->clear();
    })
               ? TRUE
               : FALSE;
}

// Needs no open clipboard. When the UI thread cannot be reached, has stays false and the answer is
// FALSE.
BOOL IsClipboardFormatAvailable(UINT format)
{
    if (format != CF_UNICODETEXT && format != CF_TEXT)
        return FALSE;
    bool has = false;
    OnUi([&] {
        if (QClipboard* cb = QGuiApplication::clipboard())
            has = !cb->text().isEmpty();
    });
    return has ? TRUE : FALSE;
}

HANDLE GetClipboardData(UINT format)
{
    if (format != CF_UNICODETEXT || !HoldsClipboard())
        return nullptr;
    QString text;
    bool has = false;
    OnUi([&] {
        if (QClipboard* cb = QGuiApplication::clipboard()) {
            text = cb->text();
            has = !text.isEmpty();
        }
    });
    if (!has)
        return nullptr;
    // One unit more than the text: "abc" takes 4 units, 8 bytes. GlobalAlloc zero-fills the block,
    // so copying just the text leaves the terminator in place.
    HGLOBAL block = GlobalAlloc(GHND, (static_cast<size_t>(text.size()) + 1) * sizeof(WCHAR));
    if (!block)
        return nullptr;
    auto* p = static_cast<WCHAR*>(GlobalLock(block));
    std::memcpy(p, text.utf16(), static_cast<size_t>(text.size()) * sizeof(WCHAR));
    GlobalUnlock(block);
    HGLOBAL previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_clipLock);
        // Only one handed-out block is kept: this one replaces the last, whose handle is dead from
        // here on. A call that finds no text returns earlier and leaves the last block alive.
        previous = std::exchange(g_clipData, block);
    }
    if (previous)
        GlobalFree(previous);
    return block;
}

// Ownership of the block passes over only on success, when it is freed here after its text was
// copied; the returned handle then just tells success and must not be used. After a null answer
// the block is still the caller's.
HANDLE SetClipboardData(UINT format, HANDLE data)
{
    if (format != CF_UNICODETEXT || !data || !HoldsClipboard())
        return nullptr;
    auto block = static_cast<HGLOBAL>(data);
    const size_t bytes = GlobalSize(block);
    if (bytes < sizeof(WCHAR))
        return nullptr;
    const auto* p = static_cast<const WCHAR*>(GlobalLock(block));
    if (!p)
        return nullptr;
    size_t n = 0;
    const size_t max = bytes / sizeof(WCHAR);
    // The text ends at the first NUL or at the end of the block, whichever comes first, so a block
    // without a terminator is not read past its size.
    while (n < max && p[n])
        ++n;
    const QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(p), static_cast<qsizetype>(n));
    GlobalUnlock(block);
    bool set = false;
    OnUi([&] {
        if (QClipboard* cb = QGuiApplication::clipboard()) {
            cb->setText(text);
            set = true;
        }
    });
    if (!set)
        return nullptr;
    GlobalFree(block);
    return data;
}

// ---- File dialogs ----

HRESULT RunFileDialog(HWND owner, const FileDialogRequest& request, std::u16string* path)
{
    if (!path)
        return E_INVALIDARG;
    if (!IsUiThread() || !QApplication::instance())
        return RPC_E_WRONG_THREAD;
    QWidget* parent = nullptr;
    if (owner) {
        RecordPtr rec = Lookup(owner);
        if (rec)
            parent = rec->widget.data();
    }
    ++g_fileDialogRuns;
    QFileDialog dialog(parent);
    // Qt's own widget dialog is needed for the test hook: QtFileDialogControl looks for a line
    // edit inside it, which a native dialog would not have.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setWindowModality(Qt::ApplicationModal);
    if (!request.title.empty())
        dialog.setWindowTitle(QString::fromStdU16String(request.title));
    // Picking a folder counts only when opening; a save request ignores it. AnyFile lets a save
    // name a file that does not exist yet, while ExistingFile refuses one.
    if (request.pickFolder && !request.save) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        dialog.setFileMode(request.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    }
    dialog.setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    QStringList filters;
    for (const auto& [name, pattern] : request.filters)
        filters << QStringLiteral("%1 (%2)").arg(QString::fromStdU16String(name), PatternToQt(pattern));
    if (!filters.isEmpty())
        dialog.setNameFilters(filters);
    if (!request.defaultExtension.empty())
        dialog.setDefaultSuffix(QString::fromStdU16String(request.defaultExtension));
    if (!request.fileName.empty())
        dialog.selectFile(QString::fromStdU16String(request.fileName));
    // The hook runs once the dialog is shown and its loop runs (events may be
    // processed while the dialog is set up, before exec shows it).
    std::function<void()> runHook;
    // The hook is copied, so replacing it during the run does not matter. Until the dialog is
    // visible the closure puts itself off by 10 ms at a time. It refers to dialog and runHook on
    // this stack frame, which both outlive exec(), and with the dialog as their context the timers
    // cannot fire once it is gone.
    if (g_fileDialogHook) {
        test::FileDialogHook hook = g_fileDialogHook;
        runHook = [&dialog, hook, &runHook] {
            if (!dialog.isVisible()) {
                QTimer::singleShot(10, &dialog, runHook);
                return;
            }
            QtFileDialogControl control(dialog);
            hook(control);
        };
        QTimer::singleShot(0, &dialog, runHook);
    }
    if (dialog.exec() != QDialog::Accepted)
        return HRESULT_CANCELLED;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.front().isEmpty())
        return E_FAIL;
    *path = chosen.front().toStdU16String();
    return S_OK;
}

// ---- The common item dialog ----

HRESULT IShellItem::GetDisplayName(SIGDN kind, WCHAR** name)
{
    if (!name || kind != SIGDN_FILESYSPATH)
        return E_INVALIDARG;
    // Allocated with calloc because the caller releases the name with CoTaskMemFree, which is
    // std::free here.
    auto* out = static_cast<WCHAR*>(std::calloc(path_.size() + 1, sizeof(WCHAR)));
    if (!out)
        return E_OUTOFMEMORY;
    CopyOut(path_, out, path_.size() + 1);
    *name = out;
    return S_OK;
}

ULONG_T IShellItem::Release()
{
    // The count is kept in a local because refs_ is gone after delete this.
    const int left = --refs_;
    if (left == 0)
        delete this;
    return static_cast<ULONG_T>(left);
}

HRESULT IFileDialog::SetFileTypes(UINT count, const COMDLG_FILTERSPEC* specs)
{
    if (count > 0 && !specs)
        return E_INVALIDARG;
    // A new list replaces the old one; a count of 0 clears it, and specs may then be null.
    request_.filters.clear();
    for (UINT i = 0; i < count; ++i)
        request_.filters.emplace_back(Wide(specs[i].pszName), Wide(specs[i].pszSpec));
    return S_OK;
}

HRESULT IFileDialog::GetOptions(FILEOPENDIALOGOPTIONS* options)
{
    if (!options)
        return E_INVALIDARG;
    *options = options_;
    return S_OK;
}

HRESULT IFileDialog::SetOptions(FILEOPENDIALOGOPTIONS options)
{
    options_ = options;
    return S_OK;
}

HRESULT IFileDialog::SetDefaultExtension(const WCHAR* extension)
{
    request_.defaultExtension = Wide(extension);
    return S_OK;
}

HRESULT IFileDialog::SetFileName(const WCHAR* name)
{
    request_.fileName = Wide(name);
    return S_OK;
}

HRESULT IFileDialog::SetTitle(const WCHAR* title)
{
    request_.title = Wide(title);
    return S_OK;
}

// Combines what the setters stored with the options as they are now. The earlier result is dropped
// first, so after a cancelled Show GetResult fails instead of answering the previous path.
HRESULT IFileDialog::Show(HWND owner)
{
    request_.save = save_;
    request_.pickFolder = (options_ & FOS_PICKFOLDERS) != 0;
    hasResult_ = false;
    const HRESULT hr = RunFileDialog(owner, request_, &result_);
    hasResult_ = hr == S_OK;
    return hr;
}

HRESULT IFileDialog::GetResult(IShellItem** item)
{
    if (!item)
        return E_INVALIDARG;
    *item = nullptr;
    if (!hasResult_)
        return E_FAIL;
    // The item gets its own copy of the path, so it stays right when the dialog is shown again or
    // released. The caller releases it.
    auto* it = new (std::nothrow) IShellItem();
    if (!it)
        return E_OUTOFMEMORY;
    it->path_ = result_;
    *item = it;
    return S_OK;
}

ULONG_T IFileDialog::AddRef()
{
    return static_cast<ULONG_T>(++refs_);
}

ULONG_T IFileDialog::Release()
{
    const int left = --refs_;
    if (left == 0)
        delete this;
    return static_cast<ULONG_T>(left);
}

HRESULT CoCreateInstance(CLSID clsid, IFileDialog** dialog)
{
    if (!dialog)
        return E_INVALIDARG;
    *dialog = nullptr;
    if (g_fileDialogClassMissing)
        return CLASS_E_CLASSNOTAVAILABLE;
    auto* d = new (std::nothrow) IFileDialog();
    if (!d)
        return E_OUTOFMEMORY;
    // Any class id other than CLSID_FileSaveDialog makes an open dialog.
    d->save_ = clsid == CLSID_FileSaveDialog;
    if (d->save_)
        d->options_ = FOS_OVERWRITEPROMPT | FOS_PATHMUSTEXIST | FOS_FORCEFILESYSTEM;
    *dialog = d;
    return S_OK;
}

void CoTaskMemFree(void* memory)
{
    std::free(memory);
}

// ---- The classic dialogs ----

ITEMIDLIST* SHBrowseForFolderW(BROWSEINFOW* info)
{
    if (!info)
        return nullptr;
    FileDialogRequest request;
    request.pickFolder = true;
    request.title = Wide(info->lpszTitle);
    std::u16string path;
    if (RunFileDialog(info->hwndOwner, request, &path) != S_OK)
        return nullptr;
    // The display name is the folder's own name.
    if (info->pszDisplayName) {
        // Only the part after the last slash: "/home/docs" gives "docs". The caller's buffer is
        // taken to hold 260 units, and a name that does not fit leaves it empty.
        const size_t slash = path.find_last_of(u'/');
        const std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
        if (!CopyOut(name, info->pszDisplayName, 260))
            info->pszDisplayName[0] = 0;
    }
    return new (std::nothrow) ITEMIDLIST{QString::fromStdU16String(path).toStdString()};
}

BOOL SHGetPathFromIDListW(const ITEMIDLIST* item, WCHAR* path)
{
    if (!item || !path)
        return FALSE;
    return CopyOut(QString::fromStdString(item->path).toStdU16String(), path, 260) ? TRUE : FALSE;
}

namespace {

// Shared by the open and save functions. lpstrFile is both input and output: its text preselects a
// file, and the chosen path overwrites it. A path that does not fit in nMaxFile units with its
// terminator makes the call fail like a cancel.
BOOL RunClassic(OPENFILENAMEW* ofn, bool save)
{
    if (!ofn || ofn->lStructSize != 152 || !ofn->lpstrFile || ofn->nMaxFile == 0)
        return FALSE;
    FileDialogRequest request;
    request.save = save;
    request.title = Wide(ofn->lpstrTitle);
    request.defaultExtension = Wide(ofn->lpstrDefExt);
    // Forces a terminator into the caller's buffer, so that Wide cannot read past its end.
    ofn->lpstrFile[ofn->nMaxFile - 1] = 0;
    request.fileName = Wide(ofn->lpstrFile);
    // name NUL pattern NUL ... NUL NUL
    for (const WCHAR* p = ofn->lpstrFilter; p && *p;) {
        std::u16string name = Wide(p);
        p += name.size() + 1;
        std::u16string pattern = Wide(p);
        p += pattern.size() + 1;
        request.filters.emplace_back(std::move(name), std::move(pattern));
    }
    std::u16string path;
    if (RunFileDialog(ofn->hwndOwner, request, &path) != S_OK)
        return FALSE;
    return CopyOut(path, ofn->lpstrFile, ofn->nMaxFile) ? TRUE : FALSE;
}

} // namespace

BOOL GetOpenFileNameW(OPENFILENAMEW* ofn)
{
    return RunClassic(ofn, false);
}

BOOL GetSaveFileNameW(OPENFILENAMEW* ofn)
{
    return RunClassic(ofn, true);
}

// ---- Shell ----

void ILFree(ITEMIDLIST* item)
{
    delete item;
}

// Judges by the content of the buffer alone; the other inputs are ignored. The caller frees the
// answered name with CoTaskMemFree, hence malloc.
HRESULT FindMimeFromData(void*, const WCHAR*, const void* buffer, DWORD size, const WCHAR*, DWORD, WCHAR** mime, DWORD)
{
    if (!buffer || size == 0 || !mime)
        return E_INVALIDARG;
    *mime = nullptr;
    const QMimeDatabase database;
    const QMimeType type =
        database.mimeTypeForData(QByteArray(static_cast<const char*>(buffer), static_cast<qsizetype>(size)));
    if (!type.isValid())
        return E_FAIL;
    QString name = type.name();
    // Text of a more special kind (a shell script, a desktop file) is text as far as the callers care.
    if (!name.startsWith(QLatin1String("text/")) && type.inherits(QStringLiteral("text/plain")))
        name = QStringLiteral("text/plain");
    const std::u16string units = name.toStdU16String();
    auto* out = static_cast<WCHAR*>(std::malloc((units.size() + 1) * sizeof(WCHAR)));
    if (!out)
        return E_FAIL;
    std::memcpy(out, units.data(), units.size() * sizeof(WCHAR));
    out[units.size()] = 0;
    *mime = out;
    return S_OK;
}

uintptr_t SHGetFileInfoA(const char* path, DWORD, SHFILEINFOA* info, UINT size, UINT flags)
{
    if (!path || !info || size < sizeof(SHFILEINFOA) || !(flags & SHGFI_ICON) || !IsUiThread() ||
        !QApplication::instance())
        return 0;
    const int px = (flags & SHGFI_SMALLICON) ? 16 : 32;
    // The type from the name alone: the file is not touched.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(QString::fromUtf8(path), QMimeDatabase::MatchExtension);
    // Goes from the type's own theme icon to its generic one and at last to the style's plain file
    // icon, since a theme may lack the first two.
    QIcon icon = QIcon::fromTheme(type.iconName());
    if (icon.isNull())
        icon = QIcon::fromTheme(type.genericIconName());
    if (icon.isNull())
        icon = StockQIcon(SIID_DOCNOASSOC);
    info->hIcon = IconFromQIcon(icon, px);
    return info->hIcon ? 1 : 0;
}

HRESULT SHGetStockIconInfo(int id, UINT flags, SHSTOCKICONINFO* info)
{
    // cbSize must be filled in by the caller, and only icon queries are answered.
    if (!info || info->cbSize != sizeof(SHSTOCKICONINFO) || !(flags & SHGSI_ICON))
        return E_INVALIDARG;
    if (!IsUiThread() || !QApplication::instance())
        return RPC_E_WRONG_THREAD;
    const QIcon icon = StockQIcon(id);
    if (icon.isNull())
        return E_INVALIDARG;
    info->hIcon = IconFromQIcon(icon, (flags & SHGSI_SMALLICON) ? 16 : 32);
    return info->hIcon ? S_OK : E_FAIL;
}

// ---- Files dropped on a window ----

} // namespace kyt::win

// Defined outside the namespace block by its qualified name; callers hold only the pointer and go
// through the DragQuery functions.
struct kyt::win::HDROP__ {
    std::vector<std::u16string> files;
    POINT point{};
};

namespace kyt::win {
namespace {

std::mutex g_dropLock;
std::set<HDROP> g_drops; // the live ones: a stale or forged handle is refused, not read

// The lock is released on return, and callers read the drop afterwards, so a drop must not be
// finished while another call still uses it.
bool IsLiveDrop(HDROP drop)
{
    std::lock_guard<std::mutex> guard(g_dropLock);
    return drop && g_drops.count(drop) != 0;
}

} // namespace

HDROP detail::NewDrop(std::vector<std::u16string> files, POINT point)
{
    auto* drop = new (std::nothrow) HDROP__();
    if (!drop)
        return nullptr;
    drop->files = std::move(files);
    drop->point = point;
    // Inserting into the set can throw when memory is short; the drop is then deleted, as nobody
    // else knows of it yet.
    try {
        std::lock_guard<std::mutex> guard(g_dropLock);
        g_drops.insert(drop);
    } catch (...) {
        delete drop;
        return nullptr;
    }
    return drop;
}

void DragAcceptFiles(HWND hwnd, BOOL accept)
{
    RecordPtr rec = detail::Lookup(hwnd);
    if (rec && rec->widget && IsUiThread())
        rec->widget->setAcceptDrops(accept != FALSE);
}

// Three uses: index 0xFFFFFFFF answers the number of files, a null buffer answers the name's
// length without the terminator, and otherwise the name is copied.
UINT DragQueryFileW(HDROP drop, UINT index, WCHAR* file, UINT size)
{
    if (!IsLiveDrop(drop))
        return 0;
    if (index == 0xFFFFFFFFu)
        return static_cast<UINT>(drop->files.size());
    if (index >= drop->files.size())
        return 0;
    const std::u16string& name = drop->files[index];
    if (!file)
        return static_cast<UINT>(name.size());
    if (size == 0)
        return 0;
    // A long name is cut here, not refused: "/a/report" (9 units) into a buffer of 5 copies 4
    // units, adds the terminator and answers 4.
    const size_t n = std::min<size_t>(name.size(), size - 1);
    for (size_t i = 0; i < n; ++i)
        file[i] = static_cast<WCHAR>(name[i]);
    file[n] = 0;
    return static_cast<UINT>(n);
}

BOOL DragQueryPoint(HDROP drop, POINT* point)
{
    if (!IsLiveDrop(drop) || !point)
        return FALSE;
    *point = drop->point;
    return TRUE;
}

void DragFinish(HDROP drop)
{
    {
        std::lock_guard<std::mutex> guard(g_dropLock);
        // Erasing under the lock decides who deletes: a second call for the same drop finds
        // nothing to erase and returns.
        if (!drop || g_drops.erase(drop) == 0)
            return;
    }
    delete drop;
}

// ---- Dates ----

int GetDateFormatEx(const WCHAR* locale, DWORD flags, const SYSTEMTIME* date, const WCHAR* format, WCHAR* out, int size,
                    const WCHAR* calendar)
{
    // Only the user's own locale and default calendar are supported, so both must be null.
    if (locale || calendar || !date || size < 0 || (size > 0 && !out))
        return 0;
    const QDate d(date->wYear, date->wMonth, date->wDay);
    if (!d.isValid())
        return 0;
    const QLocale user = QLocale::system();
    QString text;
    if (format)
        text = user.toString(d, WideToQString(format, -1));
    else
        text = user.toString(d, (flags & DATE_LONGDATE) ? QLocale::LongFormat : QLocale::ShortFormat);
    // Counts the terminator: a text of 10 characters needs 11 units. A size of 0 just asks for
    // this number; a buffer that is too small gets nothing and the answer is 0.
    const int needed = static_cast<int>(text.size()) + 1;
    if (size == 0)
        return needed;
    if (needed > size)
        return 0;
    std::memcpy(out, text.utf16(), static_cast<size_t>(text.size()) * sizeof(WCHAR));
    out[text.size()] = 0;
    return needed;
}

// ---- Cursor ----

namespace {
// The system cursors are handles of their own that no GDI object has.
char g_arrowCursor = 0;
char g_waitCursor = 0;
} // namespace

// The answer is the address of a marker byte, which SetCursor compares but does not read. Only the
// arrow and wait cursors of the system (null instance) exist.
HCURSOR LoadCursorW(HINSTANCE instance, uintptr_t id)
{
    if (instance)
        return nullptr;
    if (id == IDC_ARROW)
        return reinterpret_cast<HCURSOR>(&g_arrowCursor);
    if (id == IDC_WAIT)
        return reinterpret_cast<HCURSOR>(&g_waitCursor);
    return nullptr;
}

HCURSOR SetCursor(HCURSOR cursor)
{
    if (!IsUiThread())
        return nullptr;
    HCURSOR previous = std::exchange(g_cursor, cursor);
    // The shape is set on the widget under the pointer and stays with that widget. Without one,
    // the cursor is only remembered as the next call's previous value.
    QWidget* w = QApplication::widgetAt(QCursor::pos());
    if (!w)
        return previous;
    if (!cursor) {
        w->setCursor(Qt::BlankCursor);
    } else if (cursor == reinterpret_cast<HCURSOR>(&g_arrowCursor)) {
        w->setCursor(Qt::ArrowCursor);
    } else if (cursor == reinterpret_cast<HCURSOR>(&g_waitCursor)) {
        w->setCursor(Qt::WaitCursor);
    } else if (GdiPtr o = LookupObject(reinterpret_cast<HGDIOBJ>(cursor)); o && o->kind == GdiKind::Icon) {
        w->setCursor(QCursor(QPixmap::fromImage(o->image), static_cast<int>(o->hotX), static_cast<int>(o->hotY)));
    }
    return previous;
}

BOOL GetCursorPos(POINT* point)
{
    if (!point)
        return FALSE;
    QPoint p;
    if (!OnUi([&] { p = QCursor::pos(); }))
        return FALSE;
    *point = POINT{p.x(), p.y()};
    return TRUE;
}

BOOL SetCursorPos(int x, int y)
{
    return OnUi([&] { QCursor::setPos(x, y); }) ? TRUE : FALSE;
}

namespace test {

// Takes effect for dialogs started afterwards; an empty hook leaves them to the user.
void SetFileDialogHook(FileDialogHook hook)
{
    g_fileDialogHook = std::move(hook);
}

// Makes CoCreateInstance fail, so that callers' fallback can be tested; the classic dialogs do not
// go through it and keep working.
void SetFileDialogClassMissing(bool missing)
{
    g_fileDialogClassMissing = missing;
}

int FileDialogRuns()
{
    return g_fileDialogRuns;
}

} // namespace test

} // namespace kyt::win
