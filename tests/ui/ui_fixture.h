// The offscreen Qt the seam's tests run on, and a window class whose
// procedure records what it receives.
#pragma once

#include "platform/ui/window.h"

#include <functional>
#include <string>
#include <vector>

namespace kyt_test {

// One delivered message: the window's tag (its creation parameter) and the message.
struct Delivered {
    std::string tag;
    kyt::win::UINT msg;
    kyt::win::WPARAM wParam = 0;
    kyt::win::LPARAM lParam = 0;
    bool operator==(const Delivered& o) const { return tag == o.tag && msg == o.msg; }
};

// The class every test window uses: "KytTestWindow" (CS_DBLCLKS), and the
// same procedure without CS_DBLCLKS: "KytTestPlainWindow".
const kyt::win::WCHAR* TestClassName();
const kyt::win::WCHAR* PlainClassName();
// A message-recording window procedure. It records every message except the
// noise of activation, focus and painting, then calls the per-test hook, and
// falls back to DefWindowProcW when the hook answers false.
class Recorder {
public:
    Recorder();
    ~Recorder();
    using Hook =
        std::function<bool(kyt::win::HWND, kyt::win::UINT, kyt::win::WPARAM, kyt::win::LPARAM, kyt::win::LRESULT*)>;
    void SetHook(Hook hook);
    std::vector<Delivered> Take(); // what was recorded since the last Take
    // A window whose tag is `tag` (the Recorder keeps the text).
    kyt::win::HWND Create(const char* tag, kyt::win::DWORD style, kyt::win::HWND parent = nullptr, int x = 10,
                          int y = 20, int cx = 300, int cy = 200, int id = 0,
                          const kyt::win::WCHAR* className = nullptr);
};

// Processes Qt's queued events for a moment.
void Pump(int ms = 0);

} // namespace kyt_test
