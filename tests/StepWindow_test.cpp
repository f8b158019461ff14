#include "StepWindow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using zevra::StepWindow;

namespace {

struct FloatPenaltyCase {
    double lambda;
    bool floats; // every penalty of the window is a float
};

class StepWindowPenalties : public testing::TestWithParam<FloatPenaltyCase> {};

} // namespace

// The float table is given only when it holds the double penalties exactly;
// otherwise the path methods must add penalties in double.
TEST_P(StepWindowPenalties, FloatTableOnlyWhenExact)
{
    const FloatPenaltyCase c = GetParam();
    const StepWindow win(cv::Size(5, 3));
    const std::vector<double> pen = win.penalties(c.lambda);
    const std::vector<float> asFloat = win.floatPenalties(c.lambda);
    if (!c.floats) {
        EXPECT_TRUE(asFloat.empty());
        return;
    }
    ASSERT_EQ(asFloat.size(), pen.size());
    for (size_t i = 0; i < pen.size(); ++i)
        EXPECT_EQ(static_cast<double>(asFloat[i]), pen[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Lambdas, StepWindowPenalties,
    testing::Values(FloatPenaltyCase{1.0, true}, FloatPenaltyCase{0.75, true},
                    FloatPenaltyCase{-0.25, true}, FloatPenaltyCase{0.0, true},
                    FloatPenaltyCase{0.1, false}, FloatPenaltyCase{1e-40, false},
                    FloatPenaltyCase{1e39, false},
                    FloatPenaltyCase{std::numeric_limits<double>::quiet_NaN(), false},
                    FloatPenaltyCase{std::numeric_limits<double>::infinity(), false}));
