// Writes a PNG of every page of the options window (both scopes, as File > Options opens it):
//   kyt_options_gallery <folder>
// at the DPI of DREX_UI_DPI (96 when unset), which is part of each file's name; on whatever display Qt finds
// (scripts/ui_gallery.sh starts an Xvfb for it and runs this at 96 and 144 DPI). The window is cancelled: nothing
// is written to the settings.
#include "gallery.h"
#include "app/options_window.h"
#include "core/settings.h"
#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"
#include "shared/resource.h"
#include "ui/fontcache.h"
#include "utils/i18n.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QWidget>

#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

using namespace kyt::win;

// Qt's xcb platform talks to D-Bus, and libdbus keeps one buffer for the life of the process; that is not ours to
// free.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}

namespace {

void Settle()
{
    GallerySettle(10);
}

void Save(HWND hwnd, const std::string& name)
{
    Settle();
    GallerySaveWindow(hwnd, name.c_str());
}

std::string FileName(const std::string& page)
{
    std::string file = "options_" + page;
    for (char& c : file)
        c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return file;
}

// Selects page `index`, and in a later turn of the loop (once the page has been drawn) saves it and goes on with
// the next; after the last, Cancel.
void ShowPage(KytOptionsWindow* window, std::vector<std::string> pages, size_t index)
{
    if (index >= pages.size()) {
        PostMessageW(KytOptionsWindow_GetHandle(window), WM_CLOSE, 0, 0);
        return;
    }
    KytOptionsWindow_SelectPage(window, pages[index].c_str());
    PostToUiThread([window, pages, index] {
        Settle();
        PostToUiThread([window, pages, index] {
            Save(KytOptionsWindow_GetHandle(window), FileName(pages[index]));
            ShowPage(window, pages, index + 1);
        });
    });
}

void Pages(void*, KytOptionsWindow* window)
{
    PostToUiThread([window] {
        std::vector<std::string> pages;
        const std::string names = KytOptionsWindow_GetPageNames(window);
        size_t start = 0;
        for (size_t end; (end = names.find('|', start)) != std::string::npos; start = end + 1)
            pages.push_back(names.substr(start, end - start));
        pages.push_back(names.substr(start));
        ShowPage(window, pages, 0);
    });
}

} // namespace

int main(int argc, char** argv)
{
    if (!GalleryBegin(argc, argv))
        return 1;
    if (Initialize(&argc, argv) != 1)
        return 1;
    FontCache_Init();
    KytI18n* i18n = KytI18n_New(true);
    KytResource* theme = KytResource_Get();
    if (!theme) {
        std::fprintf(stderr, "the theme resources cannot be loaded\n");
        return 1;
    }
    KytSettings* settings = KytSettings_New(0, nullptr);
    KytSettings_SetFriendlyName(settings, "Office desktop");
    KytSettings_SetVazUrl(settings, "wss://broker.example.net");
    if (KytOptionsWindow* window = KytOptionsWindow_NewEx(settings, KYT_OPTIONS_SCOPE_BOTH, nullptr, false)) {
        KytOptionsWindow_SetTestHook(&Pages, nullptr);
        KytOptionsWindow_Run(window);
        KytOptionsWindow_SetTestHook(nullptr, nullptr);
        KytOptionsWindow_Free(window);
    }
    KytSettings_Free(settings);
    Settle();
    KytResource_Release();
    KytI18n_Free(i18n);
    FontCache_Uninit();
    Shutdown();
    std::printf("%d pictures\n", GalleryWritten());
    return GalleryWritten() > 0 ? 0 : 1;
}
