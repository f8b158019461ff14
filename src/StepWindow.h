// The steps that the windowed path methods (dp1, astar) allow from one slice
// to the next: at most `rows` rows and `cols` columns. Each step (dy, dx) of
// the window is kept as one small code, (dy + rows) * width() + dx + cols,
// so that a predecessor takes one byte per voxel for windows of up to 256
// steps (the default, 5 pixels along each axis) and two bytes beyond.
#pragma once

#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <vector>

namespace zevra {

struct StepWindow {
    // The largest limit along one axis: codes of two bytes hold a window of
    // (2 * 127 + 1)^2 steps.
    static constexpr int maxPixels = 127;

    // `limit`: columns (width) and rows (height), each 1 to maxPixels.
    explicit StepWindow(cv::Size limit) : rows(limit.height), cols(limit.width)
    {
        CV_Assert(rows >= 1 && rows <= maxPixels && cols >= 1 && cols <= maxPixels);
    }

    int width() const { return 2 * cols + 1; }
    int count() const { return (2 * rows + 1) * width(); }
    // Bytes a code needs.
    int codeBytes() const { return count() <= 256 ? 1 : 2; }
    int code(int dy, int dx) const { return (dy + rows) * width() + dx + cols; }
    // The step (x = dx, y = dy) of a code.
    cv::Point step(int code) const { return {code % width() - cols, code / width() - rows}; }
    // lambda * (dy^2 + dx^2) for every step, in double, indexed by code.
    std::vector<double> penalties(double lambda) const
    {
        std::vector<double> pen(count());
        for (int dy = -rows; dy <= rows; ++dy)
            for (int dx = -cols; dx <= cols; ++dx)
                pen[code(dy, dx)] = static_cast<double>(dy * dy + dx * dx) * lambda;
        return pen;
    }
    // The same penalties as floats when every one of them is a float (as for
    // lambda 1, 0.5, 0.75, ...), else an empty vector. Then a cost plus a
    // penalty may be added in float alone: double has more than twice the
    // precision of float, so a sum of two floats rounded to double and then to
    // float is their correctly rounded float sum.
    std::vector<float> floatPenalties(double lambda) const
    {
        std::vector<float> asFloat;
        for (double p : penalties(lambda)) {
            // Beyond float's range (or NaN) no float holds the penalty.
            if (!(std::fabs(p) <= std::numeric_limits<float>::max()))
                return {};
            asFloat.push_back(static_cast<float>(p));
            if (static_cast<double>(asFloat.back()) != p)
                return {};
        }
        return asFloat;
    }

    int rows, cols;
};

} // namespace zevra
