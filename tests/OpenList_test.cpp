#include "OpenList.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

using namespace zevra;

namespace {

// The reference: an ordered multimap, whose insertions go behind the entries
// of equal key, and the iterator of every queued node.
struct PlainList {
    std::multimap<float, std::uint32_t> open;
    std::vector<std::multimap<float, std::uint32_t>::iterator> at;
    std::vector<bool> queued;
    explicit PlainList(size_t n) : at(n), queued(n, false) {}
    void push(std::uint32_t node, float f)
    {
        at[node] = open.insert(std::make_pair(f, node));
        queued[node] = true;
    }
    void update(std::uint32_t node, float f)
    {
        open.erase(at[node]);
        at[node] = open.insert(std::make_pair(f, node));
    }
    std::uint32_t pop()
    {
        const std::uint32_t n = open.begin()->second;
        open.erase(open.begin());
        queued[n] = false;
        return n;
    }
};

struct ListCase {
    const char* name;
    int nodes;
    int operations;
    int keyLevels;            // keys drawn from this many values: many ties
    std::uint64_t renumberAt; // insertion numbers renumbered this often
};

void PrintTo(const ListCase& c, std::ostream* os)
{
    *os << c.name;
}

class SameOrderAsMultimap : public testing::TestWithParam<ListCase> {};

} // namespace

TEST_P(SameOrderAsMultimap, RandomPushesUpdatesAndPops)
{
    // A random mix of operations (updates to larger, equal and smaller
    // keys); every pop must give the multimap's first
    // node, and the sizes and first keys must agree all along.
    const ListCase& c = GetParam();
    OpenList list(c.nodes, c.renumberAt);
    PlainList plain(c.nodes);
    cv::RNG rng(c.nodes * 7 + c.keyLevels);
    const float keys[] = {-0.f, 0.f, -1.5f, 2.25f, -3e38f, 3e38f, INFINITY, -INFINITY};
    auto key = [&] {
        const int k = rng.uniform(0, c.keyLevels);
        return k < 8 ? keys[k] : static_cast<float>(k - 8) * 0.125f - 1.f;
    };
    for (int op = 0; op < c.operations; ++op) {
        const int what = rng.uniform(0, 3);
        const std::uint32_t node = static_cast<std::uint32_t>(rng.uniform(0, c.nodes));
        if (what == 0 && !plain.open.empty()) {
            ASSERT_EQ(list.firstNode(), plain.open.begin()->second) << op;
            ASSERT_EQ(list.pop(), plain.pop()) << op;
        } else if (plain.queued[node]) {
            // A smaller key goes through lower() every other time, as the
            // search gives it.
            const float f = key();
            if (f < plain.at[node]->first && op % 2 == 0)
                list.lower(node, f);
            else
                list.update(node, f);
            plain.update(node, f);
        } else {
            const float f = key();
            list.push(node, f);
            plain.push(node, f);
        }
        ASSERT_EQ(list.size(), plain.open.size()) << op;
        if (!plain.open.empty()) {
            ASSERT_EQ(list.firstKey(), plain.open.begin()->first) << op;
        }
    }
    while (!plain.open.empty()) {
        ASSERT_EQ(list.pop(), plain.pop());
    }
    EXPECT_TRUE(list.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameOrderAsMultimap,
    testing::Values(ListCase{"OneNode", 1, 200, 3, std::uint64_t(1) << 32},
                    ListCase{"FewKeys", 300, 20000, 3, std::uint64_t(1) << 32},
                    ListCase{"SignedZerosAndExtremes", 200, 20000, 8, std::uint64_t(1) << 32},
                    ListCase{"ManyKeys", 5000, 60000, 4000, std::uint64_t(1) << 32},
                    // Insertion numbers renumbered every 1000 or 600 insertions
                    // (at most 300 queued): the order must not change.
                    ListCase{"RenumberedTies", 300, 30000, 4, 1000},
                    ListCase{"RenumberedManyKeys", 300, 30000, 500, 600}),
    [](const testing::TestParamInfo<ListCase>& info) { return info.param.name; });

TEST(OpenList, EqualKeysLeaveFirstInFirstOut)
{
    // An update to the same key moves the entry behind the others of that key.
    OpenList list(4);
    for (std::uint32_t n = 0; n < 4; ++n)
        list.push(n, 1.f);
    list.update(1, 1.f);
    std::vector<std::uint32_t> order;
    while (!list.empty())
        order.push_back(list.pop());
    EXPECT_EQ(order, (std::vector<std::uint32_t>{0, 2, 3, 1}));
}

TEST(OpenList, RefusesBadLimits)
{
    EXPECT_THROW(OpenList(4, 0), cv::Exception);
    EXPECT_THROW(OpenList(4, (std::uint64_t(1) << 32) + 1), cv::Exception);
    // More queued entries than insertion numbers to give them.
    OpenList list(8, 4);
    for (std::uint32_t n = 0; n < 4; ++n)
        list.push(n, 0.f);
    EXPECT_THROW(list.push(4, 0.f), cv::Exception);
}
