/*
 * Derives coding parameters from a header record by stateless integer arithmetic; max_quality
 * builds on boost.
 */
#include "gfwx/header.h"

namespace gfwx::header {

uint32_t chroma_quality(const Header& h)
{
    // A zero chroma_scale counts as 1, which avoids dividing by zero.
    const uint32_t scale = h.chroma_scale ? h.chroma_scale : 1;
    const uint32_t q = (uint32_t{h.quality} + scale / 2) / scale;
    // Quality 3 with scale 8 gives 7 / 8 = 0, raised to 1.
    return q < 1 ? 1 : q;
}

uint32_t boost(const Header& h)
{
    return h.quality == 1024 ? 1 : 8;
}

int32_t max_quality(const Header& h)
{
    return static_cast<int32_t>(1024 * boost(h));
}

uint64_t top_step(uint64_t width, uint64_t height)
{
    uint64_t s = 1;
    // Width 1920 ends at 1024; sizes up to 2 keep 1.
    while (2 * s < width || 2 * s < height)
        s *= 2;
    return s;
}

Encoder encoder_kind(const Header& h)
{
    switch (h.encoder) {
    case 0:
        return Encoder::Turbo;
    case 2:
        return Encoder::Contextual;
    default:
        return Encoder::Fast;
    }
}

} // namespace gfwx::header
