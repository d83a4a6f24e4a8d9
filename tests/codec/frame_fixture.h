// A desktop-like BGRX frame for codec tests and benchmarks: flat panels, text-like detail and a photo-like gradient.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kyt_test {

inline std::vector<uint8_t> DesktopFrame(int32_t width, int32_t height)
{
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 4);
    uint32_t seed = 12345;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = &frame[(static_cast<size_t>(y) * width + x) * 4];
            uint8_t b, g, r;
            if (x < width / 3) { // a window of flat panels with a title bar
                const bool title = (y % 240) < 24;
                b = title ? 180 : 240;
                g = title ? 120 : 240;
                r = title ? 40 : 240;
            } else if (x < 2 * width / 3) { // dark text on white: short strokes in a grid of glyph cells
                const int32_t cx = x % 8, cy = y % 16;
                seed = seed * 1103515245u + 12345u;
                const bool ink = cy > 3 && cy < 13 && cx < 6 && ((seed >> 16) % 3 == 0);
                b = g = r = ink ? 20 : 250;
            } else { // a smooth photo-like gradient with a little noise
                seed = seed * 1103515245u + 12345u;
                const int noise = static_cast<int>((seed >> 16) % 7) - 3;
                b = static_cast<uint8_t>(std::min(255, std::max(0, (x * 255) / width + noise)));
                g = static_cast<uint8_t>(std::min(255, std::max(0, (y * 255) / height + noise)));
                r = static_cast<uint8_t>(std::min(255, std::max(0, ((x + y) * 127) / (width + height) + 64 + noise)));
            }
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = 0;
        }
    return frame;
}

} // namespace kyt_test
