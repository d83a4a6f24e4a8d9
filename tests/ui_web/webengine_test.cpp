// The web view over Qt WebEngine on a real X server (an Xvfb of this binary's own): a local page whose script fills
// a table with Debian's jQuery loads, its events come from the loop, the page's text is read back from the browser,
// pages stay out of any history and offer no menu; addresses of other schemes are refused, whether the program or
// the page asks for them, and the page shown stays.
#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/web/webengine.h"
#include "platform/ui/webbrowser.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "ui/layout.h"
#include "ui/webview.h"
#include "ui/window.h"

#include <QCoreApplication>
#include <QUrl>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// Qt's xcb platform keeps one libdbus buffer and Chromium its process-wide singletons for the life of the process;
// neither is ours to free.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\nleak:libQt6WebEngineCore.so\nleak:libfontconfig.so\n";
}

// kyt::win::WEB_ENGINE_ASAN_OPTIONS, and the full unwinder: Chromium is built without frame pointers, and only the
// full unwinder reaches the frames that the suppressions name. (Called before anything is set up: a literal.)
extern "C" const char* __asan_default_options()
{
    return "new_delete_type_mismatch=0:fast_unwind_on_malloc=0";
}

namespace {

using namespace kyt::win;
using namespace std::chrono_literals;

class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM); // no Xvfb left behind when the tests end abruptly
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string display;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            display.push_back(c);
        close(fds[0]);
        ASSERT_FALSE(display.empty()) << "Xvfb did not start";
        setenv("DISPLAY", (":" + display).c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("XDG_RUNTIME_DIR", "/tmp", 0);
        ASSERT_EQ(UseWebEngine(), 1);
        unsetenv("QT_XCB_GL_INTEGRATION");
        unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
        ASSERT_EQ(Initialize(nullptr, nullptr), 1);
        EXPECT_EQ(UseWebEngine(), 1) << "installed once, it stays";
    }
    void TearDown() override
    {
        Shutdown();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

void Pump()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    test::Flush();
}

// Pumps the loop until done() holds (a bound for a loaded machine, not a measurement).
bool PumpUntil(const std::function<bool()>& done)
{
    return kyt_test::WaitUntil(
        [&] {
            Pump();
            return done();
        },
        60s, 10ms);
}

struct Events {
    std::vector<std::string> seen;
    int Count(const char* what) const
    {
        int n = 0;
        for (const std::string& s : seen)
            n += s == what;
        return n;
    }
};

int OnBefore(KytUiElement*, void* user, intptr_t)
{
    static_cast<Events*>(user)->seen.push_back("before");
    return 0;
}

int OnComplete(KytUiElement*, void* user, intptr_t)
{
    static_cast<Events*>(user)->seen.push_back("complete");
    return 0;
}

// A visible top-level window with a web view filling it; events recorded from the start.
struct WebWindow {
    KytUiWindow* window = new KytUiWindow();
    KytUiWebView* view = nullptr;
    Events events;

    explicit WebWindow(const char* className)
    {
        window->SetWindowClassName(className);
        window->SetTitle(className);
        window->SetClientSize(480, 360);
        if (window->Create() != 1)
            return;
        auto* root = new KytUiVLayout(window);
        view = new KytUiWebView(root);
        view->RegisterCallback("OnBeforeNavigate", OnBefore, &events);
        view->RegisterCallback("OnDocumentComplete", OnComplete, &events);
        window->Refresh();
    }
    ~WebWindow()
    {
        delete window;
        test::Flush();
    }
    HWND control() const { return view && view->GetBrowser() ? view->GetBrowser()->GetControlWindow() : nullptr; }
    test::WebEngineView Shown() const
    {
        test::WebEngineView out;
        EXPECT_TRUE(test::WebEngineViewOf(control(), &out));
        return out;
    }
    // Navigates and waits for the load's end.
    void Load(const std::string& address)
    {
        const int before = events.Count("complete");
        view->Navigate(address.c_str());
        EXPECT_TRUE(PumpUntil([&] { return events.Count("complete") > before; })) << address;
    }
};

// A page whose script builds its table with Debian's jQuery (a file: URL of libjs-jquery), as the report's do.
void WritePage(const std::string& path, const std::string& title)
{
    std::ofstream(path, std::ios::binary)
        << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" << title << "</title>"
        << "<script src=\"file:///usr/share/javascript/jquery/jquery.min.js\"></script></head><body>"
        << "<h1>" << title << "</h1><table id=\"rows\"></table><script>"
        << "var data = [['cpu', 'x86_64'], ['host', 'build-7'], ['os', 'Debian \\u00e9']];"
        << "$(function () { data.forEach(function (r) {"
        << "  $('#rows').append($('<tr>').append($('<td>').text(r[0]), $('<td>').text(r[1]))); });"
        << "  $('#rows').append($('<tr>').append($('<td>').text('rows ' + $('#rows tr').length))); });"
        << "</script></body></html>";
}

TEST(WebEngineView, ALocalPageRunsItsScriptAndTheEventsComeFromTheLoop)
{
    WebWindow w("KytTestWebEngineView");
    ASSERT_NE(w.control(), nullptr);
    EXPECT_TRUE(w.events.seen.empty()) << "an event ran inside the constructor";
    // What Qt and Chromium read at their start is not left for the programs this process starts.
    EXPECT_EQ(std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"), nullptr);
    // The first page, about:blank, is told of too: handlers registered right after construction hear of it.
    ASSERT_TRUE(PumpUntil([&] { return w.events.Count("complete") == 1; }));
    EXPECT_EQ(w.events.seen, (std::vector<std::string>{"before", "complete"}));
    EXPECT_EQ(std::getenv("QT_XCB_GL_INTEGRATION"), nullptr);

    kyt_test::TempDir dir("kyt_webengine");
    ASSERT_TRUE(dir.ok());
    const std::string page = dir.Path("r\xC3\xA9sum\xC3\xA9 report.html");
    WritePage(page, "Build server");
    w.events.seen.clear();
    w.view->Navigate(page.c_str());
    EXPECT_TRUE(w.events.seen.empty()) << "an event ran inside Navigate";
    ASSERT_TRUE(PumpUntil([&] { return w.events.Count("complete") == 1; }));
    EXPECT_EQ(w.events.seen, (std::vector<std::string>{"before", "complete"}));

    // jQuery runs ready handlers after the document has loaded (asynchronously): the table may fill just after.
    test::WebEngineView shown;
    EXPECT_TRUE(PumpUntil([&] {
        shown = w.Shown();
        return shown.text.find("rows 3") != std::string::npos;
    })) << shown.text;
    EXPECT_EQ(shown.url, QUrl::fromLocalFile(QString::fromStdString(page)).toString().toStdString());
    EXPECT_NE(shown.text.find("Build server"), std::string::npos) << shown.text;
    for (const char* cell : {"x86_64", "build-7", "Debian \xC3\xA9", "rows 3"})
        EXPECT_NE(shown.text.find(cell), std::string::npos) << cell << " in " << shown.text;
    EXPECT_FALSE(shown.contextMenu);
    EXPECT_DOUBLE_EQ(shown.zoom, 1.0);

    // A second page, through a file: URL: still no way back.
    const std::string other = dir.Path("other.html");
    WritePage(other, "Second page");
    w.Load("file://" + other);
    EXPECT_TRUE(PumpUntil([&] {
        shown = w.Shown();
        return shown.text.find("Second page") != std::string::npos && shown.text.find("rows 3") != std::string::npos;
    })) << shown.text;
    EXPECT_FALSE(shown.canGoBack);
    EXPECT_EQ(shown.refused, 0);

    // A DPI change loads the page shown again, with its events.
    w.events.seen.clear();
    RECT suggested{0, 0, 720, 540};
    SendMessageW(w.window->GetHandle(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    ASSERT_TRUE(PumpUntil([&] { return w.events.Count("complete") == 1; }));
    EXPECT_EQ(w.events.seen, (std::vector<std::string>{"before", "complete"}));
    EXPECT_EQ(w.Shown().completed, shown.completed + 1);
    EXPECT_TRUE(PumpUntil([&] { return w.Shown().text.find("rows 3") != std::string::npos; }));

    // The control fills the element.
    RECT element{};
    RECT inside{};
    GetClientRect(w.view->GetHandle(), &element);
    GetClientRect(w.control(), &inside);
    EXPECT_GT(element.right, 0);
    EXPECT_EQ(inside.right - inside.left, element.right - element.left);
    EXPECT_EQ(inside.bottom - inside.top, element.bottom - element.top);
}

TEST(WebEngineView, OtherSchemesAreRefusedAndThePageShownStays)
{
    WebWindow w("KytTestWebEngineRefused");
    ASSERT_NE(w.control(), nullptr);
    kyt_test::TempDir dir("kyt_webengine");
    ASSERT_TRUE(dir.ok());
    const std::string page = dir.Path("kept.html");
    WritePage(page, "Kept page");
    ASSERT_TRUE(PumpUntil([&] { return w.events.Count("complete") == 1; }));
    w.Load(page);
    test::WebEngineView before;
    ASSERT_TRUE(PumpUntil([&] {
        before = w.Shown();
        return before.text.find("rows 3") != std::string::npos;
    })) << before.text;

    // Asked by the program: refused at once, no event, the page stays.
    const char* refused[] = {
        "javascript:document.body.textContent='replaced'",
        "data:text/html,<p>replaced</p>",
        "ftp://127.0.0.1/x.html",
        "view-source:file:///etc/hostname",
        "blob:file:///1234",
        "about:config",
        "drex://127.0.0.1",
        "relative/page.html",
        "file://elsewhere.example/share/x.html",
        "http:///no-host",
        "",
    };
    int count = 0;
    for (const char* address : refused) {
        SCOPED_TRACE(address);
        w.events.seen.clear();
        w.view->Navigate(address);
        ++count;
        for (int i = 0; i < 10; ++i)
            Pump();
        const test::WebEngineView now = w.Shown();
        EXPECT_EQ(now.refused, count);
        EXPECT_TRUE(w.events.seen.empty());
        EXPECT_EQ(now.url, before.url);
        EXPECT_EQ(now.text, before.text);
    }

    // Asked by the page itself: a frame of a data: address and, once the page has loaded, a move to a file on
    // another host. Both refused; the page stays.
    const std::string moving = dir.Path("moving.html");
    std::ofstream(moving, std::ios::binary)
        << "<!DOCTYPE html><html><body><p>Moving page</p><iframe src=\"data:text/html,<p>framed</p>\"></iframe>"
        << "<script>window.onload = function () { setTimeout(function () {"
        << "location.href = 'file://elsewhere.example/replaced.html'; }, 0); };</script></body></html>";
    w.Load(moving);
    ASSERT_TRUE(PumpUntil([&] { return w.Shown().refused == count + 2; }));
    const test::WebEngineView after = w.Shown();
    EXPECT_NE(after.text.find("Moving page"), std::string::npos) << after.text;
    EXPECT_EQ(after.text.find("replaced"), std::string::npos) << after.text;
}

// Python's http.server on 127.0.0.1 over a folder, on a port it picks and prints first.
class HttpServer {
public:
    explicit HttpServer(const std::string& folder)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(fds[1], STDOUT_FILENO);
            const int quiet = open("/dev/null", O_WRONLY);
            if (quiet >= 0)
                dup2(quiet, STDERR_FILENO); // its request log
            close(fds[0]);
            close(fds[1]);
            execlp("python3", "python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                   folder.c_str(), "0", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // "Serving HTTP on 127.0.0.1 port N (http://127.0.0.1:N/) ..."
        std::string line;
        char c = 0;
        while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
            line.push_back(c);
        close(fds[0]);
        const size_t at = line.find(" port ");
        if (at != std::string::npos)
            port_ = std::atoi(line.c_str() + at + 6);
    }
    ~HttpServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

TEST(WebEngineView, HttpPagesLoadAndAFailedLoadStillEnds)
{
    kyt_test::TempDir dir("kyt_webengine");
    ASSERT_TRUE(dir.ok());
    std::ofstream(dir.Path("served.html"), std::ios::binary)
        << "<!DOCTYPE html><html><body><p id=\"p\"></p><script>"
        << "document.getElementById('p').textContent = 'served over ' + location.protocol;</script></body></html>";
    HttpServer server(dir.path());
    ASSERT_GT(server.port(), 0) << "python3 -m http.server did not start";

    WebWindow w("KytTestWebEngineHttp");
    ASSERT_NE(w.control(), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return w.events.Count("complete") == 1; }));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/served.html";
    w.Load(url);
    test::WebEngineView shown;
    EXPECT_TRUE(PumpUntil([&] {
        shown = w.Shown();
        return shown.text.find("served over http:") != std::string::npos;
    })) << shown.text;
    EXPECT_EQ(shown.url, url);
    EXPECT_EQ(shown.refused, 0);

    // A file that is not there: the load fails, and still ends with its event (a busy indicator stops).
    w.events.seen.clear();
    w.Load(dir.Path("missing.html"));
    EXPECT_EQ(w.events.seen, (std::vector<std::string>{"before", "complete"}));
    EXPECT_EQ(w.Shown().refused, 0);
}

TEST(WebEngineView, TheAddressesItGoesTo)
{
    const struct {
        const char* address;
        bool navigable;
    } cases[] = {
        {"about:blank", true},
        {"ABOUT:BLANK", true},
        {"/tmp/report.html", true},
        {"/tmp/r\xC3\xA9sum\xC3\xA9 page.html", true},
        {"file:///tmp/report.html", true},
        {"FILE:///tmp/report.html", true},
        {"file://localhost/tmp/report.html", true},
        {"http://127.0.0.1:8080/x", true},
        {"HtTpS://example.org/a?b#c", true},
        {"about:blank?x", false},
        {"about:version", false},
        {"file://server/share/x", false},
        {"https://", false},
        {"javascript:alert(1)", false},
        {"JavaScript:alert(1)", false},
        {"data:text/html,x", false},
        {"ftp://example.org/", false},
        {"ws://127.0.0.1/", false},
        {"chrome://gpu", false},
        {"qrc:/x.html", false},
        {"tmp/report.html", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsNavigableWebAddress(c.address), c.navigable) << c.address;
    EXPECT_FALSE(IsNavigableWebAddress(nullptr));
}

} // namespace
