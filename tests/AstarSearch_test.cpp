#include "AstarReplay.h"
#include "AstarSearch.h"
#include "Mat3D.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace zevra;
using zevra::test::volume;

namespace {

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

TEST(AstarSearch, TraceLinesOfSmallestSearch)
{
    // 1 x 1 slices: the slice-0 node is removed and expanded, the last-slice
    // node is removed next and ends the search. h[0] = -3, so the first
    // removal shows f = -3 - 2 = -5 and g = -2.
    cv::Mat svm = volume({1, 1, 2}, CV_32F);
    Mat3D v(svm);
    v.getslice(0, 0).at<float>(0, 0) = 2.f;
    v.getslice(1, 0).at<float>(0, 0) = 3.f;
    testing::internal::CaptureStdout();
    AstarSearch search(svm, 1.0);
    const HOGCompute::VecPoint path = search.run();
    const std::vector<std::string> out = lines(testing::internal::GetCapturedStdout());
    EXPECT_EQ(path, HOGCompute::VecPoint(2, cv::Point(0, 0)));
    EXPECT_EQ(search.removals(), 2u);
    // Checks, heuristic, nodes, sizes, seeding, one progress line, search
    // done, two backtracking steps, two closing lines.
    ASSERT_EQ(out.size(), 11u);
    for (const std::string& l : out)
        EXPECT_EQ(l.rfind("dbg : src/AstarSearch.cpp : ", 0), 0u) << l;
    EXPECT_TRUE(endsWith(out[3], " 1 1")) << out[3];
    EXPECT_TRUE(endsWith(out[4], " 1")) << out[4];
    EXPECT_TRUE(endsWith(out[5], " |  0 0 | 0[0, 0] -5 -2")) << out[5];
}

TEST(AstarSearch, EqualKeysLeaveInInsertionOrder)
{
    // Constant response and lambda 0: every node has the same key, so the
    // open list works first in, first out and the search visits the volume
    // slice by slice. All 4 x 2500 nodes of slices 0 to 3 are removed before
    // the first node of slice 4, the one below (0, 0): 10001 removals, with
    // progress lines at removals 0 and 10000.
    cv::Mat svm = volume({50, 50, 5}, CV_32F);
    svm.setTo(1.f);
    testing::internal::CaptureStdout();
    AstarSearch search(svm, 0.0);
    const HOGCompute::VecPoint path = search.run();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(path, HOGCompute::VecPoint(5, cv::Point(0, 0)));
    EXPECT_EQ(search.removals(), 10001u);
    size_t progress = 0;
    for (const std::string& l : lines(out))
        progress += l.find(" | ") != std::string::npos;
    EXPECT_EQ(progress, 2u);
    // Removal 10000 leaves the other 2499 nodes of slice 4 in the list.
    EXPECT_NE(out.find(" |  10000 2499 | 4[0, 0] -5 -5\n"), std::string::npos) << out;
}

TEST(AstarSearch, ProgressTellsEachFurtherSliceOnce)
{
    // The first-in first-out search of the test above reaches the slices in
    // order; progress changes nothing of the result.
    cv::Mat svm = volume({50, 50, 5}, CV_32F);
    svm.setTo(1.f);
    std::vector<int> reached;
    testing::internal::CaptureStdout();
    const HOGCompute::VecPoint path = AstarSearch(svm, 0.0).run([&](int done, int total) {
        EXPECT_EQ(total, 5);
        reached.push_back(done);
    });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(path, HOGCompute::VecPoint(5, cv::Point(0, 0)));
    EXPECT_EQ(reached, std::vector<int>({1, 2, 3, 4, 5}));
}

TEST(AstarSearch, RefusesBadVolumes)
{
    EXPECT_THROW(AstarSearch(volume({3, 3, 2}, CV_64F), 1.0), cv::Exception);
    EXPECT_THROW(AstarSearch(cv::Mat(3, 3, CV_32F, cv::Scalar(0)), 1.0), cv::Exception);
}

namespace {

// The search written plainly: a node record per voxel and an ordered
// multimap for the open list, whose insertions go behind the entries of equal
// key. Returns the path and, for every removal whose count is a multiple of
// 10000, the end of the progress line it prints.
struct PlainSearch {
    HOGCompute::VecPoint path;
    std::vector<std::string> progress;
    size_t removals = 0;
};

PlainSearch plainAstar(const cv::Mat& svm, double lambda, cv::Size limit = cv::Size(5, 5))
{
    struct Node {
        int x = 0, y = 0, z = 0;
        Node* parent = nullptr;
        float f = FLT_MAX, g = FLT_MAX;
        int status = 0; // 0 never reached, 1 open, 2 closed
        std::multimap<float, Node*>::iterator it;
    };
    const Mat3D v(svm);
    const int nz = v.getnslice(), ny = v.getslice(0, 0).rows, nx = v.getslice(0, 0).cols;
    std::vector<float> h(nz, 0.f);
    for (int z = nz - 2; z >= 0; --z) {
        double m;
        cv::minMaxLoc(v.getslice(z + 1, 0), nullptr, &m);
        h[z] = static_cast<float>(static_cast<double>(h[z + 1]) - m);
    }
    std::vector<Node> nodes(size_t(nz) * ny * nx);
    auto at = [&](int x, int y, int z) -> Node& { return nodes[(size_t(z) * ny + y) * nx + x]; };
    std::multimap<float, Node*> open;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                Node& n = at(x, y, z);
                n.x = x;
                n.y = y;
                n.z = z;
            }
    const cv::Mat s0 = v.getslice(0, 0);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            Node& n = at(x, y, 0);
            n.g = -s0.at<float>(y, x);
            n.f = h[0] - s0.at<float>(y, x);
            n.it = open.insert(std::make_pair(n.f, &n));
        }
    PlainSearch result;
    Node* best = nullptr;
    while (!open.empty()) {
        Node* curr = open.begin()->second;
        open.erase(open.begin());
        curr->status = 2;
        if (result.removals % 10000 == 0) {
            std::ostringstream os;
            os << " |  " << result.removals << " " << open.size() << " | " << curr->z << "["
               << curr->x << ", " << curr->y << "] " << curr->f << " " << curr->g;
            result.progress.push_back(os.str());
        }
        ++result.removals;
        if (curr->z == nz - 1) {
            if (!best || curr->g < best->g)
                best = curr;
            if (open.empty() || curr->g <= open.begin()->second->f)
                break;
            continue;
        }
        const int z = curr->z + 1;
        const cv::Mat next = v.getslice(z, 0);
        const int my = limit.height, mx = limit.width;
        for (int y = std::max(0, curr->y - my); y <= std::min(ny - 1, curr->y + my); ++y)
            for (int x = std::max(0, curr->x - mx); x <= std::min(nx - 1, curr->x + mx); ++x) {
                Node& n = at(x, y, z);
                if (n.status == 2)
                    continue;
                const int d2 = (curr->x - x) * (curr->x - x) + (curr->y - y) * (curr->y - y);
                const float t = static_cast<float>(static_cast<double>(d2) * lambda +
                                                   static_cast<double>(curr->g - next.at<float>(y, x)));
                if (n.status == 1 && !(t < n.g))
                    continue;
                if (n.status == 1)
                    open.erase(n.it);
                n.status = 1;
                n.g = t;
                n.parent = curr;
                n.f = t + h[z];
                n.it = open.insert(std::make_pair(n.f, &n));
            }
    }
    result.path.resize(nz);
    for (const Node* n = best; n; n = n->parent)
        result.path[n->z] = cv::Point(n->x, n->y);
    return result;
}

struct SearchCase {
    const char* name;
    std::function<cv::Mat()> make;
    double lambda;
    cv::Size limit = cv::Size(5, 5); // columns, rows
    bool replays = false;            // the replay vouches for its outcome
};

cv::Mat uniformVolume(int rows, int cols, int nz, int seed, float lo, float hi, bool whole)
{
    cv::Mat svm = volume({rows, cols, nz}, CV_32F);
    cv::Mat flat(1, static_cast<int>(svm.total()), CV_32F, svm.data);
    cv::RNG(seed).fill(flat, cv::RNG::UNIFORM, lo, hi);
    if (whole)
        for (float& x : cv::Mat_<float>(flat))
            x = std::round(x);
    return svm;
}

const SearchCase searchCases[] = {
    {"Random7x6x5", [] { return uniformVolume(7, 6, 5, 1, -5.f, 5.f, false); }, 0.3},
    {"OneRow", [] { return uniformVolume(1, 9, 4, 2, -5.f, 5.f, false); }, 0.05},
    {"OneColumn", [] { return uniformVolume(8, 1, 3, 3, -5.f, 5.f, false); }, 2.0},
    {"Random40x37x6", [] { return uniformVolume(40, 37, 6, 4, -5.f, 5.f, false); }, 0.1},
    // A lambda whose penalties are floats: the search adds them in float.
    {"RandomFloatPenalties", [] { return uniformVolume(40, 37, 6, 13, -5.f, 5.f, false); }, 0.75},
    {"Ties48x50x6", [] { return uniformVolume(48, 50, 6, 5, -2.f, 2.f, true); }, 0.25},
    {"TiesNoPenalty", [] { return uniformVolume(30, 30, 5, 6, -1.f, 1.f, true); }, 0.0},
    {"Constant", [] { return uniformVolume(50, 50, 5, 7, 1.f, 1.f, false); }, 0.0},
    // Slice maxima below zero, and zeros of both signs among them (odd row
    // lengths leave a tail past the vectorised part of the maxima's pass).
    {"NegativeAndSignedZeros",
     [] {
         cv::Mat svm = uniformVolume(9, 13, 5, 11, -5.f, -1.f, false);
         float* v = svm.ptr<float>();
         for (size_t i = 0; i < svm.total(); i += 7)
             v[i] = (i / 7) % 2 ? 0.f : -0.f;
         return svm;
     },
     0.5},
    {"Negative", [] { return uniformVolume(17, 15, 6, 12, -9.f, -2.f, false); }, 0.2},
    {"Phantom", [] { return zevra::test::phantomResponse(64, 72, 10, 9); }, 1.0, {5, 5}, true},
    // Several progress lines, whose counts of entries left depend on when
    // each node was first reached.
    {"RandomManyRemovals",
     [] { return uniformVolume(160, 150, 6, 21, -3.f, 3.f, false); },
     0.75,
     {5, 5},
     true},
    // Gaussian noise around a bright track: keys fall on few floats, so that
    // most come in groups of equal keys, and a few nodes have keys no
    // higher than their parents' or two parents that give their least cost.
    {"NoisyTrack",
     [] {
         cv::Mat svm = volume({96, 90, 30}, CV_32F);
         cv::Mat flat(1, static_cast<int>(svm.total()), CV_32F, svm.data);
         cv::RNG(5).fill(flat, cv::RNG::NORMAL, 0.0, 1.0);
         Mat3D vol(svm);
         for (int z = 0; z < 30; ++z) {
             cv::Mat s = vol.getslice(z, 0);
             const double cx = 45 + 20 * std::sin(z / 5.0), cy = 48 + 15 * std::cos(z / 7.0);
             for (int y = 0; y < s.rows; ++y)
                 for (int x = 0; x < s.cols; ++x)
                     s.at<float>(y, x) += static_cast<float>(
                         3 * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / 32));
         }
         return svm;
     },
     0.1,
     {5, 5},
     true},
    {"PhantomDoublePenalties",
     [] { return zevra::test::phantomResponse(80, 90, 12, 4); },
     0.1,
     {5, 5},
     true},
    // Other step limits: one pixel, unequal, wider than a 32-column chunk of
    // the neighbourhood, and windows whose steps take codes of two bytes.
    {"OnePixelLimit", [] { return uniformVolume(20, 22, 6, 8, -5.f, 5.f, false); }, 0.1, {1, 1}},
    {"UnequalLimit", [] { return uniformVolume(30, 25, 5, 9, -5.f, 5.f, false); }, 0.05, {2, 6}},
    {"WideLimitTies", [] { return uniformVolume(40, 45, 5, 10, -2.f, 2.f, true); }, 0.01, {20, 9}},
    {"PhantomWideLimit",
     [] { return zevra::test::phantomResponse(64, 72, 10, 9); },
     0.2,
     {12, 12},
     true},
};

class SameSearchAsPlain : public testing::TestWithParam<SearchCase> {};

} // namespace

namespace {

// Runs the search (replaying it first, or searching only) and checks path,
// removals and progress lines against the plain search; returns whether it
// was replayed.
bool expectSameAsPlain(const cv::Mat& svm, double lambda, cv::Size limit, bool replayFirst,
                       const PlainSearch& expected)
{
    testing::internal::CaptureStdout();
    AstarSearch search(svm, lambda, limit);
    search.replayFirst(replayFirst);
    const HOGCompute::VecPoint path = search.run();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(path, expected.path);
    EXPECT_EQ(search.removals(), expected.removals);
    std::vector<std::string> progress;
    for (const std::string& l : lines(out))
        if (l.find(" | ") != std::string::npos)
            progress.push_back(l);
    EXPECT_EQ(progress.size(), expected.progress.size());
    for (size_t i = 0; i < std::min(progress.size(), expected.progress.size()); ++i)
        EXPECT_TRUE(endsWith(progress[i], expected.progress[i]))
            << progress[i] << " / " << expected.progress[i];
    // Trace lines besides the progress lines: the checks, heuristic, nodes,
    // sizes, seeding, search done, one per slice backtracked, two closing.
    EXPECT_EQ(lines(out).size(), progress.size() + 8 + static_cast<size_t>(Mat3D(svm).getnslice()));
    if (!replayFirst) {
        EXPECT_FALSE(search.wasReplayed());
    }
    return search.wasReplayed();
}

} // namespace

TEST_P(SameSearchAsPlain, PathRemovalsAndProgressLines)
{
    const SearchCase& c = GetParam();
    const cv::Mat svm = c.make();
    const PlainSearch expected = plainAstar(svm, c.lambda, c.limit);
    for (bool replayFirst : {true, false}) {
        SCOPED_TRACE(replayFirst ? "replay first" : "search only");
        const bool replayed = expectSameAsPlain(svm, c.lambda, c.limit, replayFirst, expected);
        if (replayFirst && c.replays) {
            EXPECT_TRUE(replayed);
        }
    }
}

// A random volume of 1 to 60 rows and columns and 2 to 11 slices, uniform
// responses in [-s, s) for a random s, whole numbers (ties everywhere) for
// about half the seeds.
cv::Mat randomVolume(int seed)
{
    cv::RNG rng(seed);
    const int rows = 1 + rng.uniform(0, 60), cols = 1 + rng.uniform(0, 60),
              nz = 2 + rng.uniform(0, 10);
    cv::Mat svm = volume({rows, cols, nz}, CV_32F);
    cv::Mat flat(1, static_cast<int>(svm.total()), CV_32F, svm.data);
    const bool whole = rng.uniform(0, 2) != 0;
    const float span = rng.uniform(0.5f, 6.f);
    rng.fill(flat, cv::RNG::UNIFORM, -span, span);
    if (whole)
        for (float& x : cv::Mat_<float>(flat))
            x = std::round(x);
    return svm;
}

// Many small random volumes: the replay and the search both give the plain
// search's outcome, whether the replay vouches for its own or gives up.
// Among the listed cases, the first six are ones where the replay must give
// up: a node held by the search at a cost above its least comes first,
// before or without the parent that gives it that cost (negative lambdas).
// In the last three, two parents give a node its least cost, and the one
// the search takes off first is not the first in the window's order.
TEST(AstarSearch, RandomVolumesSameAsPlain)
{
    struct Case {
        int seed;
        double lambda;
        int limit;
    };
    std::vector<Case> cases = {{13, -0.2, 2},   {42, -0.2, 1},  {306, -0.05, 1},
                               {475, -0.05, 2}, {678, -0.5, 1}, {798, -0.05, 1},
                               {16, 1, 5},      {90, 0.25, 1},  {115, 0.25, 2}};
    const double lambdas[] = {0, 0.1, 0.75, 1, 2.5, -0.2};
    for (int seed = 1; seed <= 60; ++seed)
        cases.push_back({seed, lambdas[seed % 6], 1 + seed % 6});
    int replayed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "seed " << c.seed << ", lambda " << c.lambda << ", limit " << c.limit);
        const cv::Mat svm = randomVolume(c.seed);
        const cv::Size limit(c.limit, c.limit);
        const PlainSearch expected = plainAstar(svm, c.lambda, limit);
        replayed += expectSameAsPlain(svm, c.lambda, limit, true, expected);
    }
    // Most are replayed (negative lambdas seldom are).
    EXPECT_GT(replayed, static_cast<int>(cases.size()) / 2);
}

// Replays in four threads at once, each over the four volumes (of four
// sizes) in its own order, several times: each gives the plain search's
// outcome. The working memory a replay leaves for the next one is never
// held by two at a time, and what an earlier, larger or smaller volume left
// in it does not show through.
TEST(AstarSearch, ConcurrentReplaysSameAsPlain)
{
    constexpr int threads = 4, rounds = 3;
    std::vector<cv::Mat> volumes;
    std::vector<PlainSearch> expected;
    for (int i = 0; i < threads; ++i) {
        volumes.push_back(i % 2 ? zevra::test::phantomResponse(120 + 30 * i, 110, 16, i)
                                : uniformVolume(100 + 20 * i, 130, 8, 30 + i, -3.f, 3.f, false));
        expected.push_back(plainAstar(volumes.back(), 0.3));
    }
    struct Run {
        HOGCompute::VecPoint path;
        size_t removals = 0;
        bool replayed = false;
    };
    std::vector<std::vector<Run>> runs(threads, std::vector<Run>(threads * rounds));
    testing::internal::CaptureStdout();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int k = 0; k < threads * rounds; ++k) {
                AstarSearch search(volumes[(t + k) % threads], 0.3);
                Run& r = runs[t][k];
                r.path = search.run();
                r.removals = search.removals();
                r.replayed = search.wasReplayed();
            }
        });
    for (std::thread& t : pool)
        t.join();
    testing::internal::GetCapturedStdout();
    for (int t = 0; t < threads; ++t)
        for (int k = 0; k < threads * rounds; ++k) {
            SCOPED_TRACE(testing::Message() << "thread " << t << ", run " << k);
            const PlainSearch& e = expected[(t + k) % threads];
            EXPECT_EQ(runs[t][k].path, e.path);
            EXPECT_EQ(runs[t][k].removals, e.removals);
            EXPECT_TRUE(runs[t][k].replayed);
        }
}

// A constant volume with lambda 0 ties every key, so that every node lies
// within the replay's bound: beyond half the volume the replay gives way to
// the search, which keeps less per node, and the outcome is the same.
// The arrays a replay kept before are freed then, not held while the search
// makes its own; a replay that vouches for its outcome keeps them again.
TEST(AstarSearch, ReplayGivesWayWhenMostNodesAreWithinItsBound)
{
    const cv::Mat replayed = zevra::test::phantomResponse(64, 72, 10, 9);
    EXPECT_TRUE(expectSameAsPlain(replayed, 1.0, cv::Size(5, 5), true, plainAstar(replayed, 1.0)));
    EXPECT_GE(AstarReplay::keptBytes(), replayed.total() * sizeof(float));
    const cv::Mat svm = uniformVolume(40, 40, 6, 7, 1.f, 1.f, false);
    const PlainSearch expected = plainAstar(svm, 0.0);
    EXPECT_FALSE(expectSameAsPlain(svm, 0.0, cv::Size(5, 5), true, expected));
    EXPECT_EQ(AstarReplay::keptBytes(), 0u);
    EXPECT_TRUE(expectSameAsPlain(replayed, 1.0, cv::Size(5, 5), true, plainAstar(replayed, 1.0)));
    EXPECT_GE(AstarReplay::keptBytes(), replayed.total() * sizeof(float));
}

INSTANTIATE_TEST_SUITE_P(Volumes, SameSearchAsPlain, testing::ValuesIn(searchCases),
                         [](const testing::TestParamInfo<SearchCase>& info) {
                             return info.param.name;
                         });

struct ResponseCase {
    const char* name;
    float value;         // every voxel of slice 1 (slice 0 holds 1)
    const char* message; // one line and status 1, or "" for a search that runs
};

void PrintTo(const ResponseCase& c, std::ostream* os)
{
    *os << c.name;
}

class AstarResponses : public testing::TestWithParam<ResponseCase> {};

// Keys of the open list must never be NaN: non-finite responses, and finite
// ones whose sums overflow, are refused before the search.
TEST_P(AstarResponses, RefusedUnlessKeysStayFinite)
{
    const ResponseCase& c = GetParam();
    cv::Mat svm = volume({3, 3, 3}, CV_32F);
    svm.setTo(1.f);
    Mat3D(svm).getslice(1, 0).setTo(c.value);
    if (*c.message) {
        zevra::test::expectError([&] { AstarSearch search(svm, 1.0); },
                                 std::string(c.message) + "\n");
    } else {
        testing::internal::CaptureStdout();
        EXPECT_EQ(AstarSearch(svm, 1.0).run().size(), 3u);
        testing::internal::GetCapturedStdout();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AstarResponses,
    testing::Values(
        ResponseCase{
            "NaN", std::numeric_limits<float>::quiet_NaN(),
            "Error: ctype astar needs finite responses, slice 1 holds a value that is not a "
            "finite number"},
        ResponseCase{
            "Infinite", -std::numeric_limits<float>::infinity(),
            "Error: ctype astar needs finite responses, slice 1 holds a value that is not a "
            "finite number"},
        ResponseCase{"SumsOverflow", 1e38f,
                     "Error: ctype astar cannot add up responses as large as 1e+38 over 3 slices "
                     "in single precision"},
        ResponseCase{"LargeButSafe", 5e37f, ""}),
    [](const testing::TestParamInfo<ResponseCase>& info) { return info.param.name; });

namespace {

float fromBits(std::uint32_t b)
{
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

std::uint32_t bitsOf(float v)
{
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

} // namespace

// 1 to 4 rows of 1 to 16 neighbours (a window clipped at the slice border, a
// full one, a piece of a wide one) with costs not reached yet, closed, equal
// to the new cost (not improved), above and below it, and penalties and
// responses whose sum rounds differently in float and in double. Penalties of
// type Pen (double, or float for the float form); either way t must be the
// double formula's, bit for bit.
template <typename Pen> void checkRelaxRows(double scale)
{
    cv::RNG rng(77);
    const float unreached = fromBits(AstarSearch::unreachedBits);
    const float closed = fromBits(AstarSearch::closedBits);
    const int lanes = AstarSearch::rowLanes, stride = 40, penStride = 23;
    for (int trial = 0; trial < 400; ++trial) {
        const int n = 1 + trial % lanes, rows = 1 + trial % 4;
        // Voxels past each row, not reached yet, as in a volume: they must
        // not be taken.
        std::vector<float> g(stride * 4, unreached), s(stride * 4, 0.f);
        std::vector<float> t(4 * lanes), tPlain(4 * lanes);
        std::vector<Pen> pen(penStride * 4 + lanes, Pen(-7));
        const float currG = rng.uniform(-3.f, 3.f);
        auto exact = [&](int r, int i) {
            return static_cast<float>(static_cast<double>(pen[r * penStride + i]) +
                                      static_cast<double>(currG - s[r * stride + i]));
        };
        for (int r = 0; r < rows; ++r)
            for (int i = 0; i < n; ++i) {
                s[r * stride + i] = rng.uniform(-5.f, 5.f) * (trial % 3 == 0 ? 1e-7f : 1.f);
                pen[r * penStride + i] = static_cast<Pen>(
                    (i * i + r + trial % 7) * (trial % 5 == 0 ? 0.0 : scale * (1 + trial % 4)));
                float& gi = g[r * stride + i];
                switch (rng.uniform(0, 5)) {
                case 0:
                    gi = unreached;
                    break;
                case 1:
                    gi = closed;
                    break;
                case 2:
                    gi = exact(r, i);
                    break;
                case 3:
                    gi = std::nextafter(exact(r, i), -INFINITY);
                    break;
                default:
                    gi = std::nextafter(exact(r, i), INFINITY);
                    break;
                }
            }
        unsigned vector[4], plain[4];
        AstarSearch::relaxRows(g.data(), s.data(), stride, rows, n, currG, pen.data(), penStride,
                               vector, t.data(), true);
        AstarSearch::relaxRows(g.data(), s.data(), stride, rows, n, currG, pen.data(), penStride,
                               plain, tPlain.data(), false);
        for (int r = 0; r < rows; ++r) {
            ASSERT_EQ(vector[r], plain[r]) << trial << " " << r;
            unsigned expected = 0;
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(bitsOf(t[r * lanes + i]), bitsOf(exact(r, i))) << trial << " " << i;
                ASSERT_EQ(bitsOf(tPlain[r * lanes + i]), bitsOf(exact(r, i))) << trial;
                const std::uint32_t b = bitsOf(g[r * stride + i]);
                const bool better =
                    b == AstarSearch::unreachedBits ||
                    (b != AstarSearch::closedBits && exact(r, i) < g[r * stride + i]);
                expected |= static_cast<unsigned>(better) << i;
            }
            ASSERT_EQ(vector[r], expected) << trial << " " << r;
        }
    }
}

TEST(AstarSearch, RelaxRowsVectorEqualsPlainLoop)
{
    // Penalties that are no floats (lambda 0.1 and the like).
    checkRelaxRows<double>(0.1 + 1e-9);
    // Float penalties, whole and fractional (lambda 1, 0.75, ...): the sums
    // with tiny responses round, and must round as in double.
    checkRelaxRows<float>(1.0);
    checkRelaxRows<float>(0.375);
}
