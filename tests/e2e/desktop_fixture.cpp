/*
 * Gives a test its own X display and works on that display's root window directly. The constructor
 * sets the environment and starts the server, the drawing methods paint the root window, and Grab
 * copies it into a Frame that FirstDifference and Psnr can compare. Drawing and grabbing share one
 * Display pointer, which stays null when the server did not start, so ok() has to hold before they
 * are called.
 */
#include "desktop_fixture.h"

#include <X11/Xutil.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kyt_e2e {

Desktop::Desktop()
{
    dir_ = std::make_unique<kyt_test::TempDir>("kyt_e2e");
    // These variables belong to the whole process: they replace any inherited values, and the
    // destructor unsets them.
    setenv("DREX_DATA_PATH", dir_->Path("data").c_str(), 1);
    setenv("DREX_SYSTEM_PATH", dir_->Path("system").c_str(), 1);
    setenv("DREX_DISPLAY_DPI", "96", 1);
    server_ = std::make_unique<kyt_test::Xvfb>(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24",
                                               std::vector<std::string>{"+extension", "RANDR", "+extension", "MIT-SHM",
                                                                        "+extension", "DAMAGE", "+extension", "XFIXES",
                                                                        "+extension", "XTEST"});
    if (server_->ok())
        display_ = server_->display();
}

Desktop::~Desktop()
{
    // The server goes while its environment is still set; dir_ outlives this body.
    server_.reset();
    unsetenv("DREX_DISPLAY_DPI");
    unsetenv("DREX_DATA_PATH");
    unsetenv("DREX_SYSTEM_PATH");
}

void Desktop::DrawScene()
{
    const Window root = DefaultRootWindow(display_);
    Visual* visual = DefaultVisual(display_, DefaultScreen(display_));
    // A smooth field of desktop-like greys.
    auto* data = static_cast<char*>(malloc(static_cast<size_t>(kWidth) * kHeight * 4));
    for (int y = 0; y < kHeight; y++) {
        for (int x = 0; x < kWidth; x++) {
            auto* p = reinterpret_cast<uint8_t*>(data) + (static_cast<size_t>(y) * kWidth + x) * 4;
            // Runs from 64 at the top left to 64 + 2998 * 160 / 3000 = 223 at the bottom right, so
            // it fits a byte.
            const int grey = 64 + (x + y) * 160 / (kWidth + kHeight);
            p[0] = static_cast<uint8_t>(grey);
            p[1] = static_cast<uint8_t>(grey);
            p[2] = static_cast<uint8_t>(grey);
            p[3] = 0;
        }
    }
    XImage* image = XCreateImage(display_, visual, 24, ZPixmap, 0, data, kWidth, kHeight, 32, kWidth * 4);
    GC gc = XCreateGC(display_, root, 0, nullptr);
    XPutImage(display_, root, gc, image, 0, 0, 0, 0, kWidth, kHeight);
    XDestroyImage(image); // frees data
    XFreeGC(display_, gc);
    // Drawn after the grey field, which would cover them; the white box is the background of the
    // black text.
    FillBox(100, 100, 400, 300, 0xFFFFFF);
    FillBox(700, 200, 250, 500, 0x2040C0);
    FillBox(1300, 600, 500, 350, 0x10A040);
    gc = XCreateGC(display_, root, 0, nullptr);
    XSetForeground(display_, gc, 0x000000);
    const char text[] = "The quick brown fox jumps over the lazy dog 0123456789";
    XDrawString(display_, root, gc, 120, 160, text, static_cast<int>(strlen(text)) / 2);
    XDrawString(display_, root, gc, 120, 180, text + strlen(text) / 2,
                static_cast<int>(strlen(text) - strlen(text) / 2));
    XFreeGC(display_, gc);
    XSync(display_, False);
}

void Desktop::SetPixel(int x, int y, uint32_t rgb)
{
    FillBox(x, y, 1, 1, rgb);
}

void Desktop::FillBox(int x, int y, int width, int height, uint32_t rgb)
{
    GC gc = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
    XSetForeground(display_, gc, rgb);
    XFillRectangle(display_, DefaultRootWindow(display_), gc, x, y, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
    XFreeGC(display_, gc);
    // Waits until the server has carried out the fill, so a capture over another connection sees
    // it too.
    XSync(display_, False);
}

Frame Desktop::Grab(int x, int y, int width, int height)
{
    Frame frame;
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image)
        return frame;
    frame.width = width;
    frame.height = height;
    frame.pixels.resize(static_cast<size_t>(width) * height * 4);
    // Copied row by row because the image's rows may be padded, while a Frame's are not.
    for (int row = 0; row < height; row++)
        memcpy(frame.At(0, row), image->data + static_cast<size_t>(row) * image->bytes_per_line,
               static_cast<size_t>(width) * 4);
    XDestroyImage(image);
    return frame;
}

Point FirstDifference(const Frame& a, const Frame& b)
{
    // A size mismatch reads like a difference in the first pixel; two empty frames count as equal.
    if (a.width != b.width || a.height != b.height)
        return {0, 0};
    // Compares three bytes, as the fourth is padding and carries no colour.
    for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++)
            if (memcmp(a.At(x, y), b.At(x, y), 3) != 0)
                return {x, y};
    return {-1, -1};
}

double Psnr(const Frame& a, const Frame& b)
{
    if (a.width != b.width || a.height != b.height || a.pixels.empty())
        return 0;
    double sum = 0;
    for (int y = 0; y < a.height; y++) {
        for (int x = 0; x < a.width; x++) {
            for (int c = 0; c < 3; c++) {
                const double d = static_cast<double>(a.At(x, y)[c]) - b.At(x, y)[c];
                sum += d * d;
            }
        }
    }
    const double mse = sum / (3.0 * a.width * a.height);
    // Equal frames would divide by zero below.
    if (mse == 0)
        return 1000;
    // An error of 1 in every channel gives about 48.1 dB; 40 dB is a mean squared error of about
    // 6.5.
    return 10 * std::log10(255.0 * 255.0 / mse);
}

} // namespace kyt_e2e
