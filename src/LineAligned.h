// An allocator for std::vector whose storage starts on a 64-byte cache line,
// so that rows laid out in multiples of 64 bytes from it fill whole lines and
// vector loads of 64 bytes never straddle two.
#pragma once

#include <cstddef>
#include <new>

namespace zevra {

template <typename T> struct LineAligned {
    using value_type = T;
    static constexpr std::align_val_t line{64};
    LineAligned() = default;
    template <typename U> LineAligned(const LineAligned<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), line)); }
    void deallocate(T* p, size_t) { ::operator delete(p, line); }
    bool operator==(const LineAligned&) const { return true; }
    bool operator!=(const LineAligned&) const { return false; }
};

} // namespace zevra
