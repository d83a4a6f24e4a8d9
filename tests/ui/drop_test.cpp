// Files dropped on a window: Qt's drag events become WM_DROPFILES with a drop handle.
#include "ui_fixture.h"

#include "platform/ui/shell.h"
#include "platform/ui/test_hooks.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace kyt::win;
using kyt_test::Recorder;

namespace {

const DWORD kTop = WS_CAPTION | WS_SYSMENU | WS_VISIBLE;

// The Qt events built from this keep only a plain pointer to it, so the caller holds the result
// for as long as an event uses it.
std::unique_ptr<QMimeData> Urls(const QList<QUrl>& urls)
{
    auto mime = std::make_unique<QMimeData>();
    mime->setUrls(urls);
    return mime;
}

bool EnterAccepted(QWidget* w, const QMimeData* mime)
{
    QDragEnterEvent enter(QPoint(20, 30), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    // A Qt event can start out accepted. Clearing that first means a true answer can only come
    // from the window's own handling.
    enter.ignore();
    QCoreApplication::sendEvent(w, &enter);
    return enter.isAccepted();
}

// Filled by the hook while the message is handled and checked after the loop has ended. The handle
// is kept so that its use after DragFinish can be tried.
struct Dropped {
    std::vector<std::u16string> files;
    POINT point{};
    bool pointAnswered = false;
    HDROP handle = nullptr;
};

TEST(UiDrop, LocalFilesDroppedOnAnAcceptingWindowArriveAsDropFiles)
{
    Recorder r;
    HWND h = r.Create("w", kTop);
    ASSERT_TRUE(h);
    QWidget* w = kyt::win::test::WidgetOf(h);
    ASSERT_TRUE(w);
    // The web address sits between the two local files, so the result shows that it is left out
    // without disturbing the order of the others.
    const auto files = Urls({QUrl::fromLocalFile(QStringLiteral("/tmp/a b.txt")),
                             QUrl(QStringLiteral("https://example.invalid/x")),
                             QUrl::fromLocalFile(QStringLiteral("/tmp/\u00e9t\u00e9"))});
    const auto remote = Urls({QUrl(QStringLiteral("https://example.invalid/x"))});

    // Not accepting yet: the drag is refused.
    EXPECT_FALSE(EnterAccepted(w, files.get()));
    DragAcceptFiles(h, TRUE);
    EXPECT_TRUE(EnterAccepted(w, files.get()));
    EXPECT_FALSE(EnterAccepted(w, remote.get())) << "a drag without local files";

    Dropped got;
    r.SetHook([&](HWND, UINT m, WPARAM wp, LPARAM, LRESULT*) {
        if (m != WM_DROPFILES)
            return false;
        auto drop = reinterpret_cast<HDROP>(wp);
        got.handle = drop;
        // The index 0xFFFFFFFF asks for the number of files instead of a name.
        const UINT count = DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0);
        for (UINT i = 0; i < count; ++i) {
            const UINT n = DragQueryFileW(drop, i, nullptr, 0);
            // The length n leaves out the terminating null, so the buffer needs one more place.
            // The second call must answer the same n.
            std::vector<WCHAR> buffer(n + 1);
            EXPECT_EQ(DragQueryFileW(drop, i, buffer.data(), n + 1), n);
            got.files.emplace_back(reinterpret_cast<const char16_t*>(buffer.data()), n);
        }
        // Past the end, and a buffer too small (cut, terminated).
        EXPECT_EQ(DragQueryFileW(drop, count, nullptr, 0), 0u);
        // Filling with ones proves that the null was really written. Four places hold three
        // characters and the terminator, and the call answers 3.
        WCHAR small[4] = {1, 1, 1, 1};
        EXPECT_EQ(DragQueryFileW(drop, 0, small, 4), 3u);
        EXPECT_EQ(small[3], 0);
        got.pointAnswered = DragQueryPoint(drop, &got.point) == TRUE;
        DragFinish(drop);
        // Ends the RunMessageLoop below, whose result is the 0 given here.
        PostQuitMessage(0);
        return true;
    });
    QDropEvent drop(QPointF(20, 30), Qt::CopyAction, files.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(RunMessageLoop(), 0);
    EXPECT_EQ(got.files, (std::vector<std::u16string>{u"/tmp/a b.txt", u"/tmp/\u00e9t\u00e9"}));
    EXPECT_TRUE(got.pointAnswered);
    // The point is the position given to the drop event, in the window's own coordinates.
    EXPECT_EQ(got.point.x, 20);
    EXPECT_EQ(got.point.y, 30);
    // A finished drop is no longer read.
    POINT p{};
    EXPECT_EQ(DragQueryFileW(got.handle, 0xFFFFFFFFu, nullptr, 0), 0u);
    EXPECT_FALSE(DragQueryPoint(got.handle, &p));
    DragFinish(got.handle); // twice is harmless

    // Switched off again: refused.
    DragAcceptFiles(h, FALSE);
    EXPECT_FALSE(EnterAccepted(w, files.get()));
    DestroyWindow(h);
}

TEST(UiDrop, ADropOfNoLocalFilesPostsNothing)
{
    Recorder r;
    HWND h = r.Create("w", kTop);
    ASSERT_TRUE(h);
    DragAcceptFiles(h, TRUE);
    QWidget* w = kyt::win::test::WidgetOf(h);
    int drops = 0;
    r.SetHook([&](HWND, UINT m, WPARAM wp, LPARAM, LRESULT*) {
        if (m == WM_DROPFILES) {
            ++drops;
            DragFinish(reinterpret_cast<HDROP>(wp));
        }
        // A marker message ends the loop. Since the expected outcome is that no drop message
        // comes, there would be nothing else to stop on.
        if (m == WM_USER + 9)
            PostQuitMessage(0);
        return m == WM_DROPFILES || m == WM_USER + 9;
    });
    const auto remote = Urls({QUrl(QStringLiteral("https://example.invalid/x"))});
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, remote.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &drop);
    EXPECT_FALSE(drop.isAccepted());
    PostMessageW(h, WM_USER + 9, 0, 0); // comes after anything the drop posted
    EXPECT_EQ(RunMessageLoop(), 0);
    EXPECT_EQ(drops, 0);
    // A forged handle is not read.
    EXPECT_EQ(DragQueryFileW(reinterpret_cast<HDROP>(&drops), 0xFFFFFFFFu, nullptr, 0), 0u);
    DestroyWindow(h);
}

} // namespace
