#include "OpenList.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstring>
#include <numeric>

namespace zevra {

OpenList::OpenList(size_t nodeCount, std::uint64_t renumberAt)
    : renumberAt(renumberAt), keys(root + arity + 1, none), nodes(root + arity + 1, 0),
      where([nodeCount] {
          // Places of entries are 32-bit.
          CV_Assert(static_cast<double>(nodeCount) + root < 4294967296.0);
          return new std::uint32_t[nodeCount];
      }())
{
    CV_Assert(renumberAt >= 1 && renumberAt <= (std::uint64_t(1) << 32));
}

float OpenList::keyOf(std::uint64_t e)
{
    std::uint32_t b = static_cast<std::uint32_t>(e >> 32);
    b ^= (b >> 31) ? 0x80000000u : 0xFFFFFFFFu;
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

void OpenList::push(std::uint32_t node, float f)
{
    const std::uint64_t e = entry(f);
    ++count;
    // Every group of children read holds only entries and `none`.
    if (keys.size() < root + count + arity) {
        keys.resize(2 * keys.size(), none);
        nodes.resize(keys.size(), 0);
    }
    siftUp(root + count - 1, e, node);
}

void OpenList::update(std::uint32_t node, float f)
{
    const size_t i = where[node];
    const std::uint64_t e = entry(f);
    // An equal key comes back larger (a later insertion number) and moves
    // down behind its equals.
    if (!(e < keys[i]))
        siftDown(i, e, node);
    else
        raise(i, e, node);
}

std::uint32_t OpenList::pop()
{
    const std::uint32_t first = nodes[root];
    const size_t last = root + count - 1;
    const std::uint64_t e = keys[last];
    keys[last] = none;
    --count;
    if (count > 0)
        siftDown(root, e, nodes[last]);
    return first;
}

void OpenList::place(size_t i, std::uint64_t e, std::uint32_t node)
{
    keys[i] = e;
    nodes[i] = node;
    where[node] = static_cast<std::uint32_t>(i);
}

void OpenList::siftUp(size_t i, std::uint64_t e, std::uint32_t node)
{
    while (i > root) {
        const size_t up = parentOf(i);
        if (!(e < keys[up]))
            break;
        place(i, keys[up], nodes[up]);
        i = up;
    }
    place(i, e, node);
}

void OpenList::siftDown(size_t i, std::uint64_t e, std::uint32_t node)
{
    const size_t end = root + count;
    for (;;) {
        const size_t c = firstChild(i);
        if (c >= end)
            break;
        // The node of the child that moves up is read once the keys are
        // compared; its line is fetched alongside theirs.
        __builtin_prefetch(&nodes[c]);
        // The smallest of the children, without branches: slots past
        // the end hold `none`.
        size_t best = c;
        std::uint64_t k = keys[c];
        for (size_t j = 1; j < arity; ++j) {
            const std::uint64_t kj = keys[c + j];
            const bool smaller = kj < k;
            best = smaller ? c + j : best;
            k = smaller ? kj : k;
        }
        if (!(k < e))
            break;
        place(i, k, nodes[best]);
        i = best;
    }
    place(i, e, node);
}

// Gives the entries the insertion numbers 0, 1, ... in the order of the
// numbers they hold; the heap's order does not change.
void OpenList::renumber()
{
    std::vector<size_t> byNumber(count);
    std::iota(byNumber.begin(), byNumber.end(), root);
    const auto number = [&](size_t i) { return keys[i] & 0xFFFFFFFFu; };
    std::sort(byNumber.begin(), byNumber.end(),
              [&](size_t a, size_t b) { return number(a) < number(b); });
    for (size_t r = 0; r < count; ++r)
        keys[byNumber[r]] = (keys[byNumber[r]] & ~std::uint64_t(0xFFFFFFFFu)) | r;
    inserted = count;
    CV_Assert(inserted < renumberAt);
}

} // namespace zevra
