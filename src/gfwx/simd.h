// The instruction-set forms of the GFWX primitives: every SIMD operation has a generic
// form beside it giving the same samples bit for bit. The process picks the best form
// the processor runs once; tests ask for each form by name.
#pragma once

#include <cstdint>

namespace gfwx {

enum class Form : uint8_t { Generic, Sse2, Avx2 };

// True where the processor runs the AVX2 forms.
bool has_avx2();
// Avx2 where the processor has it, else Sse2 (every x86-64 processor has SSE2).
Form best_form();

} // namespace gfwx
