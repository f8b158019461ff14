// The steps that the windowed path methods (dp1, astar) allow from one slice
// to the next: at most `rows` rows and `cols` columns. Each step (dy, dx) of
// the window is kept as one small code, (dy + rows) * width() + dx + cols,
// so that a predecessor takes one byte per voxel for windows of up to 256
// steps (the default, 5 pixels along each axis) and two bytes beyond.
#pragma once

#include <opencv2/core.hpp>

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

    int rows, cols;
};

} // namespace zevra
