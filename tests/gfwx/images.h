// Test images for the GFWX tests: random samples and desktop-like content
// (flat panels, text-like strokes, gradients and a photo-like patch).
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace gfwx_test {

// Three planes of width x height samples, uniformly random in [lo, hi].
inline std::vector<int16_t> RandomPlanes(size_t width, size_t height, int lo, int hi, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(lo, hi);
    std::vector<int16_t> v(3 * width * height);
    for (int16_t& s : v)
        s = static_cast<int16_t>(dist(rng));
    return v;
}

// 8-bit blue, green, red per pixel of a desktop-like picture.
struct Rgb {
    uint8_t b, g, r;
};

inline std::vector<Rgb> DesktopPixels(size_t width, size_t height, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<Rgb> px(width * height);
    for (size_t y = 0; y < height; ++y)
        for (size_t x = 0; x < width; ++x) {
            Rgb c{236, 236, 236}; // window background
            if (y < height / 12)
                c = {90, 60, 40}; // title bar
            else if (x < width / 6)
                c = {static_cast<uint8_t>(40 + y * 100 / height), 40, 50}; // gradient side panel
            else if (x > width / 2 && y > height / 2) {                    // photo-like patch
                const double f = std::sin(x * 0.05) * std::cos(y * 0.07);
                c = {static_cast<uint8_t>(120 + 60 * f + rng() % 16), static_cast<uint8_t>(100 + 50 * f + rng() % 16),
                     static_cast<uint8_t>(80 + 70 * f + rng() % 16)};
            }
            // Text-like strokes: short dark runs on some rows.
            if ((y % 14) < 9 && (y % 14) > 1 && x > width / 5 && x < width / 2 && ((x * 7 + y * 3) % 11) < 3)
                c = {20, 20, 20};
            px[y * width + x] = c;
        }
    return px;
}

// Desktop-like content as three planes (YCoCg-R as the front end makes them: Y - 128, Co, Cg).
inline std::vector<int16_t> DesktopPlanes(size_t width, size_t height, uint32_t seed)
{
    const std::vector<Rgb> px = DesktopPixels(width, height, seed);
    const size_t n = width * height;
    std::vector<int16_t> v(3 * n);
    for (size_t i = 0; i < n; ++i) {
        const int co = px[i].r - px[i].b;
        const int t = px[i].b + (co >> 1);
        const int cg = px[i].g - t;
        const int y = t + (cg >> 1);
        v[i] = static_cast<int16_t>(y - 128);
        v[n + i] = static_cast<int16_t>(co);
        v[2 * n + i] = static_cast<int16_t>(cg);
    }
    return v;
}

} // namespace gfwx_test
