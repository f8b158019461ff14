#include "AstarReplay.h"

#include <gtest/gtest.h>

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
