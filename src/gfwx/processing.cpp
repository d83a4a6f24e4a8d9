/*
 * Cuts a plane into row pointers and bytes into consecutive pieces, as views into the caller's
 * memory.
 */
#include "gfwx/processing.h"

#include <algorithm>

namespace gfwx::processing {

std::vector<int16_t*> plane_rows(int16_t* samples, size_t planeSize, size_t rowLength, size_t p)
{
    std::vector<int16_t*> rows;
    if (rowLength == 0)
        return rows;
    int16_t* plane = samples + p * planeSize;
    // Rounded up: 10 samples in rows of 4 make 3 rows.
    rows.reserve((planeSize + rowLength - 1) / rowLength);
    for (size_t at = 0; at < planeSize; at += rowLength)
        rows.push_back(plane + at);
    return rows;
}

bool variable_chunks_iterator::next(std::span<const uint8_t>* piece)
{
    if (index_ >= lengths_.size())
        return false;
    const uint64_t want = lengths_[index_++];
    const size_t left = data_.size() - offset_;
    // The clamp keeps offset_ within the data; exhausted data yields empty pieces.
    const size_t take = want < left ? static_cast<size_t>(want) : left;
    *piece = data_.subspan(offset_, take);
    offset_ += take;
    return true;
}

} // namespace gfwx::processing
