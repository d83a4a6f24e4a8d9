// A desktop platform object for the system-host tests: a few surfaces, a frame source that answers graphics
// updates with ready-framed UPDATE messages, and a record of every call in order ("MouseEvent 18 300 200", ...),
// optionally appended to a file as well (for a system host running in a child process). Its report callbacks can
// be raised from the test.
#pragma once

#include "services/system_interface.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kyt_test {

// n bytes of session messages: UPDATE messages (type 66) of at most 60000 body bytes each, filled with a pattern.
std::string FramedUpdates(size_t n, uint8_t seed);

// A 32-byte descriptor of a display at x with the size and flags.
SurfaceDescriptor Surface(uint16_t index, int16_t x, uint16_t width, uint16_t height, uint16_t flags);

class FakeSystem {
public:
    FakeSystem();
    ~FakeSystem();
    FakeSystem(const FakeSystem&) = delete;
    FakeSystem& operator=(const FakeSystem&) = delete;

    KytSystem* system() { return &record_.table; }
    static FakeSystem* From(KytSystem* system);

    // Set up before use.
    std::vector<SurfaceDescriptor> surfaces;
    int infoResult = 1;     // GetInfo's answer; above 0 fills the block
    int codecSupported = 1; // IsCodecSupported's answer
    int codecDefResult = 1; // SetCodecDef's answer
    uint16_t captureSurfaceId = 0;
    int updateFailure = 0;  // GetGraphicsUpdate answers this when not 0
    std::string recordFile; // each call is also appended here as a line
    std::atomic<int> keyboardDelayMs{0}; // how long each KeyboardEvent takes, as a busy display would

    // The next graphics update's framed bytes; with none queued an update says "nothing new" (status 1).
    void QueueFrame(std::string bytes);

    // The calls so far, and a wait until one equal to `call` (or any, for an empty text) was made.
    std::vector<std::string> Calls();
    bool WaitForCall(const std::string& call, std::chrono::milliseconds timeout);
    void ClearCalls();

    // Raise the reports that the system host registered; -1 when no callback is registered.
    int RaiseMousePosition(uint8_t flags, int16_t x, int16_t y);
    int RaiseMouseCursor(KytMouseCursorDef* cursor);
    int RaiseSurfaceChange(SurfaceChangeMessage* message);
    int RaiseDisplayChange();
    int RaiseDamage();
    bool HasCallback(const std::string& name);

    void Record(const std::string& call);
    SurfaceChangeMessage Layout(); // the surface-layout record of the current surfaces

    struct Callback {
        KytCallbackFunction function = nullptr;
        void* context = nullptr;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> calls;
    std::deque<std::string> frames;
    std::map<std::string, Callback> callbacks;
    uint16_t layoutCounter = 0;

private:
    Callback Find(const char* name);
    struct Slot {
        KytSystem table; // first: the platform object is this record
        FakeSystem* owner;
    } record_;
};

} // namespace kyt_test
