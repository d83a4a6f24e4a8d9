#include "platform/ui/web/webengine.h"

#include "platform/ui/comctl_internal.h"
#include "platform/ui/seam_internal.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/webbrowser.h"
#include "utils/log.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kyt::win::detail {
namespace {

constexpr const char* TAG = "KytWebBrowser";

std::atomic<bool> g_installed{false};

// Qt's own words on the GL that this set-up leaves out on purpose; every other message goes on.
QtMessageHandler g_previousHandler = nullptr;

void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg &&
        (message == QLatin1String("QXcbIntegration: Cannot create platform OpenGL context, neither GLX nor EGL are "
                                  "enabled") ||
         message.trimmed() == QLatin1String("No suitable graphics backend found")))
        return;
    if (g_previousHandler)
        g_previousHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

// The address a WBM_NAVIGATE text names, or an empty URL.
QUrl AddressOf(const QString& text)
{
    if (text.compare(QLatin1String("about:blank"), Qt::CaseInsensitive) == 0)
        return QUrl(QStringLiteral("about:blank"));
    if (text.startsWith(QLatin1Char('/')))
        return QUrl::fromLocalFile(text);
    return QUrl(text, QUrl::StrictMode);
}

bool Navigable(const QUrl& url)
{
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("about"))
        return url.path() == QLatin1String("blank") && url.query().isEmpty();
    if (scheme == QLatin1String("file"))
        return url.host().isEmpty() || url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return !url.host().isEmpty();
    return false;
}

// The scheme of a refused address for the log: its leading scheme characters only, at most 32 of them.
std::string SchemeForLog(const QString& text)
{
    std::string out;
    for (QChar c : text) {
        if (c == QLatin1Char(':') || out.size() >= 32)
            break;
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '+' ||
                        u == '-' || u == '.';
        if (!ok)
            return "(none)";
        out.push_back(static_cast<char>(u));
    }
    return out.empty() ? "(none)" : out;
}

struct Browser {
    QPointer<QWebEngineView> view;
    QPointer<QWebEnginePage> page;
    int completed = 0;
    int refused = 0;
};

ControlTable<Browser>& Table()
{
    static ControlTable<Browser> table;
    return table;
}

void Refused(HWND hwnd, const QString& address, const char* where)
{
    if (Browser* b = Table().Find(hwnd))
        ++b->refused;
    KYT_LOG_W(TAG, "%s: refused a navigation to a \"%s\" address", where, SchemeForLog(address).c_str());
}

// The page: navigations to refused addresses stop here, and nothing of it opens a dialog box or a window.
class Page : public QWebEnginePage {
public:
    Page(QWebEngineProfile* profile, HWND hwnd, QObject* parent) : QWebEnginePage(profile, parent), hwnd_(hwnd) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override
    {
        if (Navigable(url))
            return true;
        Refused(hwnd_, url.toString(), "KytWebBrowser::BeforeNavigate");
        return false;
    }
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
    void javaScriptAlert(const QUrl&, const QString&) override {}
    bool javaScriptConfirm(const QUrl&, const QString&) override { return false; }
    bool javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) override { return false; }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}

private:
    HWND hwnd_;
};

// One profile for every control: off the record, so nothing of a page is written to the disk. It lives as long as
// the application (its pages go with their windows first).
QWebEngineProfile* Profile()
{
    static QPointer<QWebEngineProfile> profile;
    if (!profile) {
        profile = new QWebEngineProfile(QCoreApplication::instance());
        profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        QWebEngineSettings* settings = profile->settings();
        settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
        settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
        // An address of a scheme the browser does not know would go to the desktop's opener (mailto:, a custom
        // handler, ...), even from a click in a report: never.
        settings->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
    }
    return profile;
}

// Pages at the window's DPI: the seam turns Qt's own scaling off.
void Zoom(Browser& b)
{
    if (!b.view)
        return;
    const QScreen* screen = b.view->screen();
    const int dpi = screen ? ScreenDpi(screen) : 96;
    b.view->setZoomFactor(dpi > 0 ? std::clamp(dpi / 96.0, 0.25, 5.0) : 1.0);
}

// What the environment held before SetForQt changed a variable, for PutBack. UI thread (and the start before it).
std::map<std::string, std::optional<std::string>>& Saved()
{
    static std::map<std::string, std::optional<std::string>> saved;
    return saved;
}

// Sets a variable that Qt reads once, unless the environment names it already; the old state is kept.
void SetForQt(const char* name, const std::string& value)
{
    const char* old = std::getenv(name);
    Saved()[name] = old ? std::optional<std::string>(old) : std::nullopt;
    if (!old)
        setenv(name, value.c_str(), 1);
}

void PutBack(const char* name)
{
    auto it = Saved().find(name);
    if (it == Saved().end())
        return;
    if (it->second)
        setenv(name, it->second->c_str(), 1);
    else
        unsetenv(name);
    Saved().erase(it);
}

// Chromium's switches, read once, when WebEngine's browser context starts (with the first page): no GPU (drawn in
// software, as above), and, only when the process runs as root, no sandbox: Chromium's sandbox will not start for
// root (the renderer ends with "Running as root without --no-sandbox is not supported"), so no page would ever
// show; for every other account the sandbox stays on. Switches the environment gives are kept.
std::string ChromiumFlags()
{
    const char* given = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    std::string flags = given ? given : "";
    auto add = [&flags](const char* flag) {
        if (flags.find(flag) != std::string::npos)
            return;
        if (!flags.empty())
            flags += ' ';
        flags += flag;
    };
    add("--disable-gpu");
    if (geteuid() == 0)
        add("--no-sandbox");
    return flags;
}

void Create(HWND hwnd)
{
    Browser* b = Table().Add(hwnd);
    RecordPtr rec = Lookup(hwnd);
    if (!rec || !rec->widget)
        return;
    // The first page starts WebEngine's browser context, which reads the switches; then they are put back.
    const std::string flags = ChromiumFlags();
    const char* given = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    Saved()["QTWEBENGINE_CHROMIUM_FLAGS"] = given ? std::optional<std::string>(given) : std::nullopt;
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
    auto* view = new QWebEngineView(rec->widget);
    auto* page = new Page(Profile(), hwnd, view);
    PutBack("QTWEBENGINE_CHROMIUM_FLAGS");
    view->setPage(page);
    view->setContextMenuPolicy(Qt::NoContextMenu);
    b->view = view;
    b->page = page;
    // The events go to whatever the parent is when they happen; the state is looked up again, since the window may
    // be gone by then.
    QObject::connect(page, &QWebEnginePage::loadStarted, view,
                     [hwnd] { PostMessageW(GetParent(hwnd), WBN_BEFORENAVIGATE, 0, 0); });
    QObject::connect(page, &QWebEnginePage::loadFinished, view, [hwnd](bool) {
        if (Browser* state = Table().Find(hwnd)) {
            if (state->page)
                state->page->history()->clear();
            ++state->completed;
        }
        PostMessageW(GetParent(hwnd), WBN_DOCUMENTCOMPLETE, 0, 0);
    });
    view->setGeometry(rec->widget->rect());
    Zoom(*b);
    view->show();
}

LRESULT BrowserProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_CREATE) {
        Create(hwnd);
        return 0;
    }
    Browser* b = Table().Find(hwnd);
    if (msg == WM_NCDESTROY) {
        if (b && b->view)
            delete b->view.data();
        Table().Remove(hwnd);
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    if (!b || !b->view || !b->page)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    switch (msg) {
    case WM_SIZE:
        b->view->setGeometry(0, 0, LOWORD(static_cast<uintptr_t>(lParam)), HIWORD(static_cast<uintptr_t>(lParam)));
        return 0;
    case WBM_NAVIGATE: {
        const char* text = reinterpret_cast<const char*>(lParam);
        const QString address = QString::fromUtf8(text ? text : "about:blank");
        const QUrl url = AddressOf(address);
        if (!Navigable(url)) {
            Refused(hwnd, address, "KytWebBrowser::Navigate");
            return 0;
        }
        Zoom(*b);
        b->page->load(url);
        return 0;
    }
    case WBM_REFRESH:
        Zoom(*b);
        b->page->triggerAction(QWebEnginePage::Reload);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

} // namespace
} // namespace kyt::win::detail

namespace kyt::win {

bool IsNavigableWebAddress(const char* utf8)
{
    return utf8 && detail::Navigable(detail::AddressOf(QString::fromUtf8(utf8)));
}

int UseWebEngine()
{
    if (detail::g_installed.load())
        return 1;
    if (QCoreApplication::instance())
        return 0;
    // Qt Quick (under WebEngine's view) draws the page in software, and Chromium composites without a GPU (see
    // ChromiumFlags): Xvfb has none, and the pages shown here (reports) need none.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // Linking WebEngine makes every QApplication of the process make a shared GL context at its start, whether a
    // page is ever shown or not; on X that loads Mesa's driver, which the program then never uses (everything
    // above draws in software). Without Qt's GL integration for xcb no GL is loaded at all. Qt reads the variable
    // while its QApplication is built; then it is put back as it was, so that the programs this process starts
    // (remote execution, the desktop's opener) do not inherit it.
    detail::SetForQt("QT_XCB_GL_INTEGRATION", "none");
    // (Qt's xcb platform reads it when the first GL context is asked for, which WebEngine's own start-up routine
    // does inside the QApplication's constructor, after routines like this one: so it goes back from the loop.)
    qAddPreRoutine([] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { detail::PutBack("QT_XCB_GL_INTEGRATION"); }, Qt::QueuedConnection);
    });
    // WebEngine describes its GL set-up on standard error when it starts, and Qt says that it has no GL (as asked
    // above): nothing a user needs to read.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
    detail::g_previousHandler = qInstallMessageHandler(&detail::OnQtMessage);
    SetWebBrowserProcedure(&detail::BrowserProc);
    detail::g_installed.store(true);
    return 1;
}

} // namespace kyt::win

namespace kyt::win::test {

bool WebEngineViewOf(HWND control, WebEngineView* out)
{
    using detail::Browser;
    Browser* b = detail::Table().Find(control);
    if (!b || !b->view || !b->page || !out)
        return false;
    out->url = b->view->url().toString().toStdString();
    out->completed = b->completed;
    out->refused = b->refused;
    out->canGoBack = b->page->history()->canGoBack();
    out->contextMenu = b->view->contextMenuPolicy() != Qt::NoContextMenu;
    out->zoom = b->view->zoomFactor();
    // The text comes back from the renderer later; the answer may outlive this call.
    struct Answer {
        bool done = false;
        QString text;
    };
    auto answer = std::make_shared<Answer>();
    QEventLoop loop;
    QPointer<QEventLoop> waiting(&loop);
    b->page->toPlainText([answer, waiting](const QString& text) {
        answer->text = text;
        answer->done = true;
        if (waiting)
            waiting->quit();
    });
    if (!answer->done) {
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    out->text = answer->text.toStdString();
    return answer->done;
}

} // namespace kyt::win::test
