// The gallery's pictures of the main road: the main window (sharing on loopback, the broker switched off), the
// connection window while an attempt waits for a sharer that never answers (a listening socket of the gallery's own
// on 127.0.0.1), and the session window showing a remote desktop (a synthetic frame coded as a sharer codes it,
// without a session).
#include "gallery.h"

#include "app_fixture.h"

#include "app/connection.h"
#include "app/main_window.h"
#include "app/main_window_internal.h"
#include "app/session_commands.h"
#include "app/session_window.h"
#include "app/session_window_internal.h"
#include "core/settings.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"
#include "session/sharee.h"
#include "session_frames.h"

#include <QCoreApplication>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

using namespace kyt::win;

namespace {

// The sharing server of the window runs on the tests' fake desktop, on 127.0.0.1 with a port of its own.
void MainWindow()
{
    kyt_test::SharerPlatform platform;
    KytSettings_SetFriendlyName(platform.s, "Office desktop");
    if (KytMainWindow* w = KytMainWindow_New(platform.s)) {
        KytMainWindow_Show(w);
        GallerySaveWindow(w->hwnd, "main_window");
        KytMainWindow_Free(w);
    }
}

// A socket on 127.0.0.1 that listens and never answers: the attempt waits for it until it is cancelled.
struct SilentListener {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    SilentListener()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
    }
    ~SilentListener()
    {
        if (fd >= 0)
            close(fd);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
};

// Waits (in the dialog's loop) for the window to show, saves it and closes it, which cancels the attempt.
void GrabConnection(KytConnectionWindow* c, int tries)
{
    const HWND hwnd = KytConnectionWindow_GetHandle(c);
    if (!hwnd && tries > 0) {
        QTimer::singleShot(20, [c, tries] { GrabConnection(c, tries - 1); });
        return;
    }
    if (!hwnd)
        return;
    // The busy indicator turns a little first.
    QTimer::singleShot(300, [hwnd] {
        GallerySaveWindow(hwnd, "connection_window");
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
}

void ConnectionWindow()
{
    SilentListener listener;
    if (listener.port <= 0)
        return;
    KytSettings* settings = KytSettings_New(0, nullptr);
    if (!settings)
        return;
    KytSettings_SetTargetId(settings, ("127.0.0.1:" + std::to_string(listener.port)).c_str());
    KytSharee* sharee = KytSharee_New(settings); // owns the settings
    // The window works on the session's settings, as the connection flow hands them over.
    KytConnectionWindow* c = sharee ? KytConnectionWindow_New(KytSharee_GetSettings(sharee), true, nullptr) : nullptr;
    if (c) {
        KytConnectionWindow_SetSharee(c, sharee);
        QTimer::singleShot(0, [c] { GrabConnection(c, 500); });
        KytConnectionWindow_Run(c);
        KytConnectionWindow_Free(c);
    }
    KytSharee_Free(sharee);
}

void SessionWindow()
{
    constexpr int32_t width = 800;
    constexpr int32_t height = 500;
    auto codecs = std::make_unique<kyt_test::CodecPair>(width, height);
    KytSessionWindow_InstallParts(); // its menu bar, toolbar and input, as the connection flow has them
    KytSessionWindow* window = KytSessionWindow_New();
    if (!window)
        return;
    window->codec = codecs->decoder;
    // The surface's size comes once the window exists (and knows its DPI), as Create sets a session's.
    if (KytSessionWindow_Create(window) == 1 && KytSessionWindow_SetSurfaceSize(window, width, height) == 1) {
        const std::vector<uint8_t> frame = kyt_test::PatternFrame(width, height, 7);
        const kyt_test::CodedUpdate update =
            kyt_test::Encode(codecs->encoder, frame, width, 0, 0, static_cast<uint16_t>(width),
                             static_cast<uint16_t>(height));
        // As the session's receive thread hands it over.
        std::thread([&] { KytSessionWindow_OnGraphicsUpdate(window, &update.msg); }).join();
        GallerySaveWindow(KytSessionWindow_GetHwnd(window), "session_window");
    }
    KytSessionWindow_Free(window);
}

} // namespace

void GalleryMainRoad()
{
    MainWindow();
    ConnectionWindow();
    SessionWindow();
}
