// How the sample array and the byte buffers are cut into independent work items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace gfwx::processing {

// The rows of plane p of a sample array whose planes hold planeSize samples each, cut
// into rows of rowLength samples; a plane that is not a whole number of rows ends with a
// shorter row (its length is planeSize - (rows - 1) * rowLength).
std::vector<int16_t*> plane_rows(int16_t* samples, size_t planeSize, size_t rowLength, size_t p);

// Yields the decompressor's byte pieces: consecutive pieces of the data whose lengths are
// the block lengths; a piece running past the end of the data is cut there.
class variable_chunks_iterator {
public:
    variable_chunks_iterator(std::span<const uint8_t> data, std::span<const uint64_t> lengths)
        : data_(data), lengths_(lengths)
    {
    }
    // False when every length has been used.
    bool next(std::span<const uint8_t>* piece);

private:
    std::span<const uint8_t> data_;
    std::span<const uint64_t> lengths_;
    size_t offset_ = 0;
    size_t index_ = 0;
};

} // namespace gfwx::processing
