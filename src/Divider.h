// Division of 32-bit numbers by a divisor fixed in advance, by one
// multiplication: with M = floor((2^64 - 1) / d) + 1, the quotient of any
// 32-bit n by d is the high 64 bits of M * n. Searches that turn node numbers
// into slice, row and column do this on every step, where a hardware division
// would cost tens of cycles.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>

namespace zevra {

class Divider {
public:
    explicit Divider(std::uint32_t d) : d(d), m(d > 1 ? ~std::uint64_t(0) / d + 1 : 0)
    {
        CV_Assert(d >= 1);
    }
    std::uint32_t divisor() const { return d; }
    std::uint32_t quotient(std::uint32_t n) const
    {
        if (d == 1)
            return n;
        return static_cast<std::uint32_t>((static_cast<unsigned __int128>(m) * n) >> 64);
    }

private:
    std::uint32_t d;
    std::uint64_t m;
};

} // namespace zevra
