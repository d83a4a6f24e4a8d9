#include "app/connect_window.h"

#include <new>
#include <string>

using namespace kyt::win;

struct KytConnectWindow {
    HWND hwnd = nullptr;
    HWND owner = nullptr;
    std::string target;
    bool entered = false;
};

KytConnectWindow* KytConnectWindow_New(HWND)
{
    return nullptr;
}

int KytConnectWindow_RunDialog(KytConnectWindow* window)
{
    return window ? 2 : -1;
}

const char* KytConnectWindow_GetTarget(const KytConnectWindow* window)
{
    return window && window->entered ? window->target.c_str() : nullptr;
}

void KytConnectWindow_Free(KytConnectWindow* window)
{
    delete window;
}

HWND KytConnectWindow_GetHandle(const KytConnectWindow* window)
{
    return window ? window->hwnd : nullptr;
}
