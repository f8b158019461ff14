// The open list of a best-first search over numbered nodes: an 8-ary heap on
// (key, insertion number), so that among equal keys the entry inserted first
// leaves first, and an entry whose key changes goes behind the entries that
// share its new key. Each entry is one 64-bit number that sorts as the pair
// does (the key's bits made to sort as unsigned integers above a 32-bit
// insertion number), so ordering two entries is one integer comparison. The
// place of every queued node is kept, so a node's entry is moved, never
// duplicated.
#pragma once

#include "LineAligned.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace zevra {

class OpenList {
public:
    // Room for nodes 0 to nodes - 1. Insertion numbers are renumbered from 0,
    // in the same order, when they reach `renumberAt` (at most 2^32; smaller
    // values let that step be tried on small searches).
    explicit OpenList(size_t nodes, std::uint64_t renumberAt = std::uint64_t(1) << 32);

    bool empty() const { return count == 0; }
    size_t size() const { return count; }

    // Queues `node`, which must not be queued, with key `f` (not NaN).
    void push(std::uint32_t node, float f);
    // Gives the queued `node` the key `f` and puts it behind the entries of
    // that key.
    void update(std::uint32_t node, float f);
    // The same for a key `f` known to be smaller than the node's key, which
    // spares reading the entry it replaces.
    void lower(std::uint32_t node, float f);
    // The node first in order and its key; the list must not be empty.
    std::uint32_t firstNode() const { return nodes[root]; }
    float firstKey() const { return keyOf(keys[root]); }
    // Starts fetching the place kept for `node`, for a push or update soon.
    void prefetchPlace(std::uint32_t node) const { __builtin_prefetch(&where[node], 1); }
    // Takes the first node off the list and returns it.
    std::uint32_t pop();

private:
    // Entries sit from index `root` on, so that the eight children of an
    // entry fill one 64-byte cache line of keys: the children of index i
    // start at 8 (i - root) + root + 1 = 8 i - 48, a multiple of 8. A
    // removal walks down two thirds of the levels of a 4-ary heap, each
    // still one line of keys.
    static constexpr size_t arity = 8, root = arity - 1;
    // Slots past the last entry hold this: larger than any entry.
    static constexpr std::uint64_t none = ~std::uint64_t(0);

    static std::uint64_t sortable(float f);
    static float keyOf(std::uint64_t entry);
    std::uint64_t entry(float f);
    static size_t firstChild(size_t i) { return arity * (i - root) + root + 1; }
    static size_t parentOf(size_t i) { return (i - root - 1) / arity + root; }
    void place(size_t i, std::uint64_t e, std::uint32_t node);
    void siftUp(size_t i, std::uint64_t e, std::uint32_t node);
    // Puts `e`, smaller than the entry at index i, in that entry's place.
    void raise(size_t i, std::uint64_t e, std::uint32_t node);
    void siftDown(size_t i, std::uint64_t e, std::uint32_t node);
    void renumber();

    std::uint64_t renumberAt;
    // `none` beyond the last entry. Keys and nodes start on a cache line, so
    // that the keys or the nodes of a group of children never straddle two.
    std::vector<std::uint64_t, LineAligned<std::uint64_t>> keys;
    std::vector<std::uint32_t, LineAligned<std::uint32_t>> nodes;
    // Index of each queued node's entry. It is only read for queued nodes,
    // so it is left unset: a large search does not write (and the system
    // does not map) the places of the nodes it never reaches.
    std::unique_ptr<std::uint32_t[]> where;
    size_t count = 0;
    std::uint64_t inserted = 0;
};

// The steps of every update, inlined into the search's inner loop; moving
// entries up and down stays out of line.

// The bits of a float ordered as the floats are: negative values with every
// bit flipped, the others with the sign bit set. Zero of either sign maps to
// one value, as the two compare equal.
inline std::uint64_t OpenList::sortable(float f)
{
    const float unsignedZero = f + 0.f;
    std::uint32_t b;
    std::memcpy(&b, &unsignedZero, sizeof b);
    b ^= (b >> 31) ? 0xFFFFFFFFu : 0x80000000u;
    return b;
}

inline std::uint64_t OpenList::entry(float f)
{
    if (inserted == renumberAt)
        renumber();
    return sortable(f) << 32 | inserted++;
}

inline void OpenList::lower(std::uint32_t node, float f)
{
    const size_t i = where[node];
    raise(i, entry(f), node);
}

// A smaller entry can only move up: its children are larger than the entry it
// replaces. Most stay where they are, and then only the key changes.
inline void OpenList::raise(size_t i, std::uint64_t e, std::uint32_t node)
{
    if (i > root && e < keys[parentOf(i)])
        siftUp(i, e, node);
    else
        keys[i] = e;
}

} // namespace zevra
