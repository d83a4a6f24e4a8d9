// The gallery programs' shared ground: the folder and DPI of a run, letting the window system settle, and writing a
// window's or a widget's PNG.
#include "gallery.h"

#include "platform/ui/test_hooks.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string g_folder = "gallery";
std::string g_dpi = "96";
int g_written = 0;

} // namespace

bool GalleryBegin(int argc, char** argv)
{
    g_folder = argc > 1 ? argv[1] : "gallery";
    // Going through a number and back cleans the text for the file name: "144dpi" becomes "144".
    // Zero, a negative number or a word fails the test and leaves 96.
    if (const char* dpi = std::getenv("DREX_UI_DPI"); dpi && std::atoi(dpi) > 0)
        g_dpi = std::to_string(std::atoi(dpi));
    if (!QDir().mkpath(QString::fromStdString(g_folder))) {
        std::fprintf(stderr, "cannot make %s\n", g_folder.c_str());
        return false;
    }
    return true;
}

int GalleryDpi()
{
    return std::atoi(g_dpi.c_str());
}

const std::string& GalleryFolder()
{
    return g_folder;
}

int GalleryWritten()
{
    return g_written;
}

void GallerySettle(int rounds)
{
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Comes after the event rounds, so that work they posted is also done before the caller goes
    // on.
    kyt::win::test::Flush();
}

void GallerySaveWindow(kyt::win::HWND hwnd, const char* name)
{
    GallerySaveWidget(kyt::win::test::WidgetOf(hwnd), name);
}

void GallerySaveWidget(QWidget* w, const char* name)
{
    // Settles even for a null widget, which then writes nothing and isn't counted. Settling first
    // lets pending layout and paint events reach the widget before grab renders it.
    GallerySettle();
    if (!w)
        return;
    const QString path = QString::fromStdString(g_folder + "/" + name + "_" + g_dpi + ".png");
    if (w->grab().toImage().save(path)) {
        std::printf("%s\n", path.toUtf8().constData());
        ++g_written;
    } else {
        std::fprintf(stderr, "cannot write %s\n", path.toUtf8().constData());
    }
}
