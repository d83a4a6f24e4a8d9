// AVX2 helpers the codec's colour conversions share (internal to src/codec). Callers choose the AVX2 forms only on
// processors that have it; each function is compiled for AVX2 whatever the file's own target.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace kyt_codec_avx2 {

// Sixteen 32-bit BGRX pixels at p as 16-bit blue, green and red in pixel order.
__attribute__((target("avx2"))) inline void Deinterleave16(const uint8_t* p, __m256i& b, __m256i& g, __m256i& r)
{
    const __m256i low = _mm256_set1_epi16(0xFF);
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    // The packs work per 128-bit lane; the 64-bit permutation puts the pixels back in order.
    const __m256i br =
        _mm256_permute4x64_epi64(_mm256_packus_epi16(_mm256_and_si256(a0, low), _mm256_and_si256(a1, low)), 0xD8);
    const __m256i ga =
        _mm256_permute4x64_epi64(_mm256_packus_epi16(_mm256_srli_epi16(a0, 8), _mm256_srli_epi16(a1, 8)), 0xD8);
    b = _mm256_and_si256(br, low);
    r = _mm256_srli_epi16(br, 8);
    g = _mm256_and_si256(ga, low);
}

} // namespace kyt_codec_avx2
