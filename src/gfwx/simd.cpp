/*
 * Detects AVX2 once through the compiler's CPU builtins and caches the form chosen from it.
 */
#include "gfwx/simd.h"

namespace gfwx {

bool has_avx2()
{
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
}

Form best_form()
{
    static const Form form = has_avx2() ? Form::Avx2 : Form::Sse2;
    return form;
}

} // namespace gfwx
