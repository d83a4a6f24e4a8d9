// A private X server for one test: Xvfb on a display number it picks itself (-displayfd), with the extensions
// asked for, and DISPLAY pointing at it while the fixture lives; stopped and reaped on destruction.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kyt_test {

class Xvfb {
public:
    // Screen as "WIDTHxHEIGHTx24"; extra arguments such as "+extension", "RANDR" or "-extension", "Composite".
    explicit Xvfb(const std::string& screen = "640x480x24", const std::vector<std::string>& extra = {});
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return !name_.empty(); }
    const std::string& name() const { return name_; } // ":N"
    // A connection of the test's own, closed with the fixture.
    Display* display();
    // Runs an X client (argv[0] looked up in PATH) against this server; its exit status, -1 when it did not run.
    int Run(const std::vector<std::string>& argv);
    // Ends the server now (as a display that goes away), its clients losing their connections; the name stays.
    void Stop();

private:
    pid_t pid_ = -1;
    std::string name_;
    std::string previous_;
    bool hadPrevious_ = false;
    Display* display_ = nullptr;
};

// Sets monitors on the server through the given connection (they live as long as it does): each {x, y, width,
// height, mm width, mm height, primary}. The primary one takes the server's output and RandR lists it first.
// True on success.
struct TestMonitor {
    int x, y, width, height, mmWidth, mmHeight;
    bool primary;
};
bool SetMonitors(Display* display, const std::vector<TestMonitor>& monitors);

} // namespace kyt_test
