// Images for the primitive tests: random pixels in buffers with padded rows, starting at an offset so that no row
// start is aligned, and filled around the region so that writes outside it show.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace kyt_test {

struct TestImage {
    int32_t width = 0;
    int32_t height = 0;
    int32_t step = 0;  // bytes per row
    size_t offset = 0; // of the first sample in the storage
    std::vector<uint8_t> storage;

    // bytesPerSample: 4 for pixels, 1 or 2 for planes; padding bytes are added to every row.
    TestImage(int32_t w, int32_t h, int32_t bytesPerSample, int32_t padding, size_t startOffset, uint8_t fill = 0xA5)
        : width(w), height(h), step(w * bytesPerSample + padding), offset(startOffset),
          storage(startOffset + static_cast<size_t>(step) * (h > 0 ? h : 0) + 64, fill)
    {
    }
    uint8_t* data() { return storage.data() + offset; }
    const uint8_t* data() const { return storage.data() + offset; }
    int16_t* data16() { return reinterpret_cast<int16_t*>(data()); }
    uint8_t* At(int32_t x, int32_t y, int32_t bytesPerSample) { return data() + y * step + x * bytesPerSample; }

    // Random bytes over the whole row of every line, padding included.
    void Randomise(std::mt19937& rng)
    {
        std::uniform_int_distribution<int> byte(0, 255);
        for (size_t i = offset; i < offset + static_cast<size_t>(step) * height; ++i)
            storage[i] = static_cast<uint8_t>(byte(rng));
    }
};

} // namespace kyt_test
