#include "AstarReplay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

using namespace zevra;

namespace {

std::uint32_t bitsOf(float v)
{
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Rows of 1 to 80 children (blocks of four vectors and single ones, the last
// one partial)
// under 1 to 11 rows of 1 to 23 parent offsets: parents of +infinity, parents
// whose costs tie exactly (whole numbers), tiny responses whose sums round
// differently in float and in double, penalties of type Pen. The vector and
// plain forms must agree with each other and with a brute force over every
// parent, bit for bit.
template <typename Pen> void checkCheapest(double scale)
{
    const float inf = std::numeric_limits<float>::infinity();
    cv::RNG rng(91);
    for (int trial = 0; trial < 300; ++trial) {
        const int n = 1 + trial % 80, rows = 1 + trial % 11, span = 1 + (trial * 7) % 23;
        const int stride = n + span + 3, codeStride = span + 5, firstCode = trial % 9;
        const bool whole = trial % 3 == 0;
        std::vector<float> parents(size_t(rows) * stride), s(n);
        for (float& p : parents)
            p = rng.uniform(0, 6) == 0
                    ? inf
                    : (whole ? std::round(rng.uniform(-4.f, 4.f)) : rng.uniform(-4.f, 4.f));
        for (float& v : s)
            v = whole ? std::round(rng.uniform(-3.f, 3.f))
                      : rng.uniform(-3.f, 3.f) * (trial % 4 == 1 ? 1e-7f : 1.f);
        std::vector<Pen> pen(size_t(rows) * codeStride);
        for (size_t i = 0; i < pen.size(); ++i)
            pen[i] = static_cast<Pen>((i % 13) * (trial % 5 == 0 ? 0.0 : scale));
        std::vector<float> best(n), bestPlain(n);
        std::vector<int> from(n), fromPlain(n), tie(n), tiePlain(n);
        AstarReplay::cheapest(parents.data(), stride, rows, span, s.data(), n, pen.data(),
                              firstCode, codeStride, best.data(), from.data(), tie.data(), true);
        AstarReplay::cheapest(parents.data(), stride, rows, span, s.data(), n, pen.data(),
                              firstCode, codeStride, bestPlain.data(), fromPlain.data(),
                              tiePlain.data(), false);
        for (int x = 0; x < n; ++x) {
            float least = inf;
            int first = -1, count = 0;
            for (int r = 0; r < rows; ++r)
                for (int k = 0; k < span; ++k) {
                    const float t =
                        static_cast<float>(static_cast<double>(pen[r * codeStride + k]) +
                                           static_cast<double>(parents[r * stride + x + k] - s[x]));
                    if (t < least) {
                        least = t;
                        first = firstCode + r * codeStride + k;
                        count = 1;
                    } else if (t == least) {
                        ++count;
                    }
                }
            // Every parent at +infinity: none below the start, which counts
            // as a cost given.
            const int ties = first < 0 ? 2 : count;
            SCOPED_TRACE(testing::Message() << "trial " << trial << ", child " << x);
            ASSERT_EQ(bitsOf(best[x]), bitsOf(least));
            ASSERT_EQ(bitsOf(bestPlain[x]), bitsOf(least));
            ASSERT_EQ(from[x], first);
            ASSERT_EQ(fromPlain[x], first);
            ASSERT_EQ(tie[x], ties > 1 ? 1 : 0);
            ASSERT_EQ(tiePlain[x], ties > 1 ? 1 : 0);
        }
    }
}

} // namespace

TEST(AstarReplay, CheapestVectorPlainAndBruteForceAgree)
{
    // Penalties that are no floats, added in double.
    checkCheapest<double>(0.1 + 1e-9);
    // Float penalties, whole and fractional.
    checkCheapest<float>(1.0);
    checkCheapest<float>(0.375);
}

namespace {

// cheapestSplit, in vector code and plain, against cheapest (checked above
// against a brute force), bit for bit, on penalties lambda * (dy^2 + dx^2) over rows of children
// under some of the parent rows passed to alongRows: parents of +infinity, costs that tie exactly
// (whole numbers), and costs whose sums with their penalties lie within a few units in the last
// place of one another, so that the rounding of the float sums decides the least.
template <typename Pen> void checkSplit(double lambda)
{
    const float inf = std::numeric_limits<float>::infinity();
    cv::RNG rng(17);
    for (int trial = 0; trial < 400; ++trial) {
        const int n = 1 + trial % 70, allRows = 1 + trial % 13, span = 1 + (trial * 5) % 15;
        const int firstRow = trial % std::min(3, allRows);
        const int rows = 1 + (trial / 3) % (allRows - firstRow);
        const int stride = n + span + 2, codeStride = span + 3, firstCode = trial % 7;
        const int kind = trial % 4; // 0 plain, 1 whole numbers, 2 near ties, 3 large
        std::vector<float> parents(size_t(allRows) * stride), s(n);
        std::vector<Pen> pen(size_t(rows) * codeStride);
        std::vector<float> rowPen(rows), offPen(span);
        float largest = 0;
        for (int r = 0; r < rows; ++r) {
            const int dy = firstRow + r - allRows / 2;
            rowPen[r] = static_cast<float>(dy * dy * lambda);
            for (int k = 0; k < span; ++k) {
                const int dx = k - span / 2;
                offPen[k] = static_cast<float>(dx * dx * lambda);
                pen[r * codeStride + k] = static_cast<Pen>((dy * dy + dx * dx) * lambda);
                largest = std::max(largest, static_cast<float>(std::fabs(pen[r * codeStride + k])));
            }
        }
        const float base = kind == 3 ? -850.f : 2.f;
        for (int r = 0; r < allRows; ++r)
            for (int j = 0; j < stride; ++j) {
                float& p = parents[r * stride + j];
                if (rng.uniform(0, 7) == 0) {
                    p = inf;
                } else if (kind == 1) {
                    p = std::round(rng.uniform(-4.f, 4.f));
                } else if (kind == 2 && r >= firstRow && r < firstRow + rows) {
                    // Sums with the penalty of some child's step equal
                    // within a few units in the last place.
                    const int k = j % span;
                    p = static_cast<float>(
                        base - static_cast<double>(pen[(r - firstRow) * codeStride + k]));
                    for (int u = rng.uniform(-3, 4); u != 0; u += u > 0 ? -1 : 1)
                        p = std::nextafter(p, u > 0 ? inf : -inf);
                } else {
                    p = base + rng.uniform(-4.f, 4.f);
                }
            }
        for (float& v : s)
            v = kind == 1 ? std::round(rng.uniform(-3.f, 3.f)) : rng.uniform(-3.f, 3.f);
        const float* above = parents.data() + size_t(firstRow) * stride;
        std::vector<float> best(n), bestRef(n);
        std::vector<int> from(n), fromRef(n), tie(n), tieRef(n);
        AstarReplay::cheapest(above, stride, rows, span, s.data(), n, pen.data(), firstCode,
                              codeStride, bestRef.data(), fromRef.data(), tieRef.data());
        // The vector code where the processor has it, and the plain loops.
        for (bool vector : {true, false}) {
            AstarReplay::Along along;
            AstarReplay::alongRows(parents.data(), stride, allRows, span, n, offPen.data(), along,
                                   vector);
            AstarReplay::cheapestSplit(along, firstRow, above, stride, rows, span, s.data(), n,
                                       pen.data(), firstCode, codeStride, rowPen.data(), largest,
                                       best.data(), from.data(), tie.data(), vector);
            for (int x = 0; x < n; ++x) {
                SCOPED_TRACE(testing::Message() << "trial " << trial << ", child " << x
                                                << (vector ? ", vector" : ", plain"));
                ASSERT_EQ(bitsOf(best[x]), bitsOf(bestRef[x]));
                ASSERT_EQ(from[x], fromRef[x]);
                ASSERT_EQ(tie[x], tieRef[x]);
            }
        }
    }
}

} // namespace

TEST(AstarReplay, CheapestSplitAgreesWithCheapest)
{
    checkSplit<double>(0.1);
    checkSplit<double>(1.3);
    checkSplit<float>(1.0);
    checkSplit<float>(0.25);
    // Negative penalties, added in double.
    checkSplit<double>(-0.35);
}

// The sort of keys (upper 32 bits) against a stable sort, for keys that
// differ in 0 to 32 bits (one pass of buckets, two, or four).
TEST(AstarReplay, SortByKeyKeepsTheOrderOfEquals)
{
    cv::RNG rng(5);
    for (int span : {0, 1, 7, 11, 12, 21, 22, 23, 29, 32}) {
        for (size_t count : {size_t(0), size_t(1), size_t(2), size_t(1000), size_t(70000)}) {
            const std::uint32_t base = span == 32 ? 0 : rng.next() >> span;
            std::vector<std::uint64_t> v(count), tmp(count);
            for (size_t i = 0; i < count; ++i) {
                const std::uint64_t draw = (std::uint64_t(rng.next()) << 32 | rng.next());
                const std::uint32_t offset =
                    span == 0 ? 0 : static_cast<std::uint32_t>(draw >> (64 - span));
                v[i] = std::uint64_t(base + offset) << 32 | i;
            }
            std::vector<std::uint64_t> expected = v;
            std::stable_sort(expected.begin(), expected.end(),
                             [](std::uint64_t a, std::uint64_t b) { return a >> 32 < b >> 32; });
            AstarReplay::sortByKey(v.data(), tmp.data(), count);
            EXPECT_EQ(v, expected) << "span " << span << ", count " << count;
        }
    }
}
