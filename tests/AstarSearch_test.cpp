#include "AstarSearch.h"
#include "Mat3D.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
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
        EXPECT_EXIT_WITH_STDOUT(AstarSearch(svm, 1.0), std::string("^") + c.message + "\n$");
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
                     "Error: ctype astar cannot add up responses as large as 1e\\+38 over 3 slices "
                     "in single precision"},
        ResponseCase{"LargeButSafe", 5e37f, ""}),
    [](const testing::TestParamInfo<ResponseCase>& info) { return info.param.name; });
