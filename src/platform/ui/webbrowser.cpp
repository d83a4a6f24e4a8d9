/*
 * Shows local HTML files in a QTextBrowser placed inside a window of the seam and driven by that
 * window's messages. WM_CREATE adds the window's record to a table and makes the view, navigation
 * messages and clicked links both go through Load, and WM_NCDESTROY drops the record. A page
 * counts as loaded only when it is a readable local file; anything else empties the view. The
 * window procedure is chosen at registration, so a replacement has to be stored before that.
 */
#include "platform/ui/webbrowser.h"

#include "platform/ui/comctl_internal.h"
#include "platform/ui/seam_internal.h"
#include "platform/ui/ui_thread.h"

#include <QFileInfo>
#include <QFont>
#include <QScreen>
#include <QTextBrowser>
#include <QUrl>

#include <atomic>

namespace kyt::win::detail {
namespace {

struct Browser {
    // The view is a child of the window's widget and Qt deletes it along with that parent; the
    // QPointer then reads null, which is why users of the record test it first.
    QPointer<QTextBrowser> view;
    double basePoints = 0; // the widget's own font size, at the screen's DPI as Qt knows it
    // Empty while no file is shown; WBM_REFRESH relies on that to do nothing.
    std::string file;
    int loads = 0;
};

ControlTable<Browser>& Table()
{
    static ControlTable<Browser> table;
    return table;
}

void Load(HWND hwnd, Browser& b, const QString& address);

// The browser widget: links are handled here, never followed by Qt itself.
class View : public InputSink<QTextBrowser> {
public:
    View(HWND hwnd, QWidget* parent) : InputSink<QTextBrowser>(parent), hwnd_(hwnd)
    {
        // With this on, QTextBrowser would open a clicked link itself, past the local-file check
        // and the events in Follow.
        setOpenLinks(false);
        setOpenExternalLinks(false);
        setContextMenuPolicy(Qt::NoContextMenu);
        setFrameShape(QFrame::NoFrame);
        QObject::connect(this, &QTextBrowser::anchorClicked, [this](const QUrl& url) { Follow(url); });
    }

    // Qt reads a page's parts (images, style sheets) through this; only local files are read.
    QVariant loadResource(int type, const QUrl& name) override
    {
        // Relative names pass because Qt resolves them against the page, itself a local file; an
        // http: image gets an empty value.
        if (!name.isLocalFile() && !name.isRelative())
            return {};
        return QTextBrowser::loadResource(type, name);
    }

private:
    void Follow(const QUrl& url)
    {
        // Looked up at each click instead of being kept, so a record already removed is found as
        // null.
        Browser* b = Table().Find(hwnd_);
        if (!b)
            return;
        // "#part" scrolls without events; "other.html#part" has a path and is loaded as a page.
        if (url.isRelative() && url.path().isEmpty() && url.hasFragment()) {
            scrollToAnchor(url.fragment());
            return;
        }
        const QUrl target = source().resolved(url);
        if (!target.isLocalFile())
            return;
        const HWND parent = GetParent(hwnd_);
        PostMessageW(parent, WBN_BEFORENAVIGATE, 0, 0);
        Load(hwnd_, *b, target.toString());
        PostMessageW(parent, WBN_DOCUMENTCOMPLETE, 0, 0);
    }

    HWND hwnd_;
};

// The page's text at the window's DPI (where the seam's DPI differs from the one Qt knows of the screen).
void ScaleText(Browser& b)
{
    QScreen* screen = b.view->screen();
    const double known = screen ? screen->logicalDotsPerInch() : 96.0;
    // pointSizeF gives -1 for a font sized in pixels; such a font is left as it is.
    if (b.basePoints <= 0 || known <= 0)
        return;
    QFont font = b.view->font();
    // Computed from the original size, so repeated calls do not compound: 9 points with the seam
    // at 144 DPI and Qt at 96 give 13.5 each time.
    font.setPointSizeF(b.basePoints * ScreenDpi(screen) / known);
    b.view->setFont(font);
    b.view->document()->setDefaultFont(font);
}

void Load(HWND, Browser& b, const QString& address)
{
    if (!b.view)
        return;
    ScaleText(b);
    QUrl url;
    if (address.startsWith(QLatin1String("file:")))
        url = QUrl(address);
    else if (address.startsWith(QLatin1Char('/')))
        url = QUrl::fromLocalFile(address);
    // Cleared first, so a failed navigation leaves no file for a later refresh.
    b.file.clear();
    if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isFile() && QFileInfo(url.toLocalFile()).isReadable()) {
        b.view->setSource(url, QTextDocument::HtmlResource);
        b.file = url.toLocalFile().toStdString();
        ++b.loads;
    } else {
        // The empty source also keeps relative links from resolving against the page shown before.
        b.view->setSource(QUrl());
        b.view->clear();
    }
    // setSource adds to Qt's history, so clearing it once at creation would not be enough.
    b.view->clearHistory();
}

LRESULT BrowserProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    Browser* b = Table().Find(hwnd);
    if (msg == WM_CREATE) {
        b = Table().Add(hwnd);
        RecordPtr rec = Lookup(hwnd);
        if (rec && rec->widget) {
            b->view = new View(hwnd, rec->widget);
            b->basePoints = b->view->font().pointSizeF();
            b->view->setGeometry(rec->widget->rect());
            b->view->show();
        }
        return 0;
    }
    if (msg == WM_NCDESTROY) {
        // b must not be used after this.
        Table().Remove(hwnd);
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    if (!b)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    switch (msg) {
    case WM_SIZE:
        if (b->view)
            b->view->setGeometry(0, 0, LOWORD(static_cast<uintptr_t>(lParam)), HIWORD(static_cast<uintptr_t>(lParam)));
        return 0;
    case WBM_NAVIGATE: {
        const char* text = reinterpret_cast<const char*>(lParam);
        const HWND parent = GetParent(hwnd);
        PostMessageW(parent, WBN_BEFORENAVIGATE, 0, 0);
        Load(hwnd, *b, QString::fromUtf8(text ? text : "about:blank"));
        PostMessageW(parent, WBN_DOCUMENTCOMPLETE, 0, 0);
        return 0;
    }
    case WBM_REFRESH:
        if (b->view && !b->file.empty()) {
            ScaleText(*b);
            b->view->reload();
            ++b->loads;
        }
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

} // namespace
} // namespace kyt::win::detail

namespace kyt::win {

namespace {
std::atomic<WNDPROC> g_procedure{nullptr};
} // namespace

void SetWebBrowserProcedure(WNDPROC proc)
{
    g_procedure.store(proc);
}

BOOL RegisterWebBrowserClass()
{
    static const char16_t kName[] = u"KytWebBrowserControl";
    if (!IsUiThread())
        return FALSE;
    WNDCLASSEXW wc;
    // Once the class exists, a procedure stored later has no effect on it.
    if (GetClassInfoExW(nullptr, reinterpret_cast<const WCHAR*>(kName), &wc))
        return TRUE;
    // The lookup was handed this record, so it is reset; that also restores cbSize, which
    // registration needs.
    wc = WNDCLASSEXW{};
    const WNDPROC installed = g_procedure.load();
    wc.lpfnWndProc = installed ? installed : &detail::BrowserProc;
    wc.lpszClassName = reinterpret_cast<const WCHAR*>(kName);
    return RegisterClassExW(&wc) ? TRUE : FALSE;
}

} // namespace kyt::win

namespace kyt::win::test {

bool WebBrowserViewOf(HWND hwnd, WebBrowserView* out)
{
    detail::Browser* b = detail::Table().Find(hwnd);
    if (!b || !b->view || !out)
        return false;
    out->file = b->file;
    out->loads = b->loads;
    out->text = b->view->toPlainText().toStdString();
    out->canGoBack = b->view->isBackwardAvailable();
    out->contextMenu = b->view->contextMenuPolicy() != Qt::NoContextMenu;
    return true;
}

} // namespace kyt::win::test
