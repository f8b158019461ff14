// What the processor running this program can execute, asked once.
#pragma once

namespace zevra {

#if defined(__x86_64__)
// AVX-512 Foundation: 16-float vectors and mask registers.
inline bool hasAvx512f()
{
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
    }();
    return yes;
}
#endif

} // namespace zevra
