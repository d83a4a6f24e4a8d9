// drexkyt: the sharer and the viewer in one executable.
#include "app/startup.h"
#include "platform/ui/web/webengine.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DREXKYT_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(DREXKYT_ASAN)
#define DREXKYT_ASAN 1
#endif
#ifdef DREXKYT_ASAN
extern "C" const char* __asan_default_options()
{
    return kyt::win::WEB_ENGINE_ASAN_OPTIONS;
}
#endif

int main(int argc, char** argv)
{
    // Web pages (the system report) show in Qt WebEngine; it is set up before the window system starts and loads
    // only when a page is first shown.
    kyt::win::UseWebEngine();
    return DrexKyt_Main(argc, argv);
}
