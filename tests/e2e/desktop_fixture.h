// A sharer's desktop for the road tests: a private 1920x1080 X server with the extensions the desktop platform uses,
// a known scene drawn on it, and helpers that read the screen back and compare a viewer's frame with it.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "xvfb_fixture.h"

namespace kyt_e2e {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A BGRX frame of the whole screen (4 bytes a pixel, stride width * 4).
struct Frame {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
    uint8_t* At(int x, int y) { return pixels.data() + (static_cast<size_t>(y) * width + x) * 4; }
    const uint8_t* At(int x, int y) const { return pixels.data() + (static_cast<size_t>(y) * width + x) * 4; }
};

class Desktop {
public:
    // Starts the X server (DISPLAY points at it while the desktop lives) and points the platform's folders into a
    // temporary one.
    Desktop();
    ~Desktop();
    bool ok() const { return server_ && server_->ok() && display_; }
    Display* display() { return display_; }
    kyt_test::Xvfb& server() { return *server_; }

    // The scene: a smooth colour field, solid boxes and a line of text, drawn on the root window.
    void DrawScene();
    // One pixel of the root window set to a colour (0xRRGGBB).
    void SetPixel(int x, int y, uint32_t rgb);
    // A filled box of the root window.
    void FillBox(int x, int y, int width, int height, uint32_t rgb);
    // The screen's contents (a rectangle of it).
    Frame Grab(int x = 0, int y = 0, int width = kWidth, int height = kHeight);

private:
    std::unique_ptr<kyt_test::TempDir> dir_;
    std::unique_ptr<kyt_test::Xvfb> server_;
    Display* display_ = nullptr;
};

// The first pixel (x, y) where the colours of the two frames differ, or {-1, -1} when they are equal.
struct Point {
    int x, y;
};
Point FirstDifference(const Frame& a, const Frame& b);
// Peak signal-to-noise ratio of the colour channels, in dB (1000 for equal frames).
double Psnr(const Frame& a, const Frame& b);

} // namespace kyt_e2e
