// Slice, row and column of a voxel from its number in a volume (slice by
// slice, row by row), by two divisions fixed in advance: the path searches do
// this on every step, where hardware divisions would cost tens of cycles.
#pragma once

#include "Divider.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace zevra {

class NodeIndex {
public:
    struct Voxel {
        int z, y, x;
    };

    // Voxels of `nperslice` per slice, in rows of `nx`.
    NodeIndex(size_t nperslice, int nx)
        : bySlice(static_cast<std::uint32_t>(std::min<size_t>(nperslice, UINT32_MAX))),
          byRow(static_cast<std::uint32_t>(nx)), nx(static_cast<std::uint32_t>(nx))
    {
    }

    Voxel locate(std::uint32_t n) const
    {
        const std::uint32_t z = bySlice.quotient(n), rest = n - z * bySlice.divisor();
        const std::uint32_t y = byRow.quotient(rest);
        return {static_cast<int>(z), static_cast<int>(y), static_cast<int>(rest - y * nx)};
    }

private:
    Divider bySlice, byRow;
    std::uint32_t nx;
};

} // namespace zevra
