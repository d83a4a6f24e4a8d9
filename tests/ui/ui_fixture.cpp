/*
 * Starts the UI once for the test binary and records the messages its test windows receive.
 * Recorder::Create makes a window whose user data points at its tag; RecordingProc then stores
 * each message that is not noise under that tag, and Take hands over the list and empties it. The
 * list, hook and tags are globals shared by every Recorder, so two alive at once would mix their
 * messages.
 */
#include "ui_fixture.h"

#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

using namespace kyt::win;

namespace kyt_test {
namespace {

// One QApplication for the whole binary, on the offscreen platform with two
// screens (the second at a non-zero origin and 144 DPI).
class UiEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const std::string platform = std::string("offscreen:configfile=") + KYT_SOURCE_DIR + "/tests/ui/screens.json";
        // Set before Initialize, because Qt reads the platform when the application object is
        // constructed. The 1 replaces an inherited value, while the 0 below keeps one already set.
        setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", "/tmp", 0);
        ASSERT_EQ(Initialize(nullptr, nullptr), 1);
    }
    void TearDown() override { Shutdown(); }
};

[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new UiEnvironment);

const char16_t kClassName[] = u"KytTestWindow";
const char16_t kPlainClassName[] = u"KytTestPlainWindow";

std::mutex g_lock;
std::vector<Delivered> g_delivered;
Recorder::Hook g_hook;
// A deque, since windows hold pointers to these strings and emplace_back leaves existing elements
// in place; a vector could move them.
std::deque<std::string> g_tags;
const std::string* g_creating = nullptr; // before WM_NCCREATE stores the tag

bool IsNoise(UINT msg)
{
    switch (msg) {
    case WM_ACTIVATE:
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_PAINT:
    case WM_ERASEBKGND:
    case WM_SETCURSOR:
    case WM_MOUSEMOVE:
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH:
        return true;
    default:
        return false;
    }
}

std::string TagOf(HWND hwnd)
{
    auto* tag = reinterpret_cast<const std::string*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!tag)
        tag = g_creating;
    return tag ? *tag : std::string("?");
}

LRESULT RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    Recorder::Hook hook;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!IsNoise(msg))
            g_delivered.push_back({TagOf(hwnd), msg, wParam, lParam});
        // Copied so that the hook runs after the lock is released: a hook that sends a message or
        // creates a window re-enters this procedure, and g_lock is not recursive.
        hook = g_hook;
    }
    LRESULT result = 0;
    if (hook && hook(hwnd, msg, wParam, lParam, &result))
        return result;
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

} // namespace

const WCHAR* TestClassName()
{
    return reinterpret_cast<const WCHAR*>(kClassName);
}

const WCHAR* PlainClassName()
{
    return reinterpret_cast<const WCHAR*>(kPlainClassName);
}

Recorder::Recorder()
{
    // Registration runs once per process; later Recorders reuse its result.
    static const bool registered = [] {
        WNDCLASSEXW wc;
        wc.style = CS_DBLCLKS;
        wc.lpfnWndProc = RecordingProc;
        wc.lpszClassName = TestClassName();
        const bool dblclks = RegisterClassExW(&wc) != 0;
        wc.style = 0;
        wc.lpszClassName = PlainClassName();
        return dblclks && RegisterClassExW(&wc) != 0;
    }();
    EXPECT_TRUE(registered);
    Take();
}

Recorder::~Recorder()
{
    test::Flush();
    EXPECT_EQ(test::WindowCount(), 0) << "a test left windows behind";
    std::lock_guard<std::mutex> guard(g_lock);
    g_hook = nullptr;
    g_delivered.clear();
    // Tags go last, after the window count check, because a living window's user data still points
    // into them.
    g_tags.clear();
}

void Recorder::SetHook(Hook hook)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_hook = std::move(hook);
}

std::vector<Delivered> Recorder::Take()
{
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<Delivered> out;
    out.swap(g_delivered);
    return out;
}

HWND Recorder::Create(const char* tag, DWORD style, HWND parent, int x, int y, int cx, int cy, int id,
                      const WCHAR* className)
{
    std::string* kept = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_tags.emplace_back(tag);
        kept = &g_tags.back();
    }
    // Saved and restored so that a window created by a hook during another's creation does not
    // lose the outer tag.
    const std::string* saved = g_creating;
    g_creating = kept;
    HWND h = CreateWindowExW(0, className ? className : TestClassName(), nullptr, style, x, y, cx, cy, parent,
                             reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, kept);
    g_creating = saved;
    return h;
}

void Pump(int ms)
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // With ms at 0 there is one pass over the events; a positive ms keeps handling them that long,
    // so timers can fire.
    if (ms > 0)
        QTest::qWait(ms);
    test::Flush();
}

} // namespace kyt_test
