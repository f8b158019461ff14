// Sub-pixel refinement of centerline points: a centerline method picks one
// voxel per slice, whose centre can lie up to half a pixel from the peak of
// the response (0.35 mm on average at 1 mm pixels). Each point is moved to
// the vertex of the parabola through the response at the point and at its
// two neighbours, along rows and along columns separately, and never by more
// than half a pixel: the refined point stays inside the voxel that was chosen.
#pragma once

#include "HOGCompute.h"

#include <opencv2/core.hpp>

#include <functional>

#include <vector>

namespace zevra {

class PointRefinement {
public:
    // Largest move along one axis, in pixels.
    static constexpr double maxShift = 0.5;

    // The refined point (x = column, y = row, in pixels) of every point of
    // `ctrList`, one per slice of the CV_32F response volume `svmout` (time
    // point 0).
    static std::vector<cv::Point2d> refine(const cv::Mat& svmout,
                                           const HOGCompute::VecPoint& ctrList);

    // The refined position of `p` in a slice of size `size` whose values
    // `value` gives: along each axis where p has two neighbours in the
    // slice, the vertex offset below; at the border it stays along that axis.
    static cv::Point2d refinedPoint(cv::Point p, cv::Size size,
                                    const std::function<double(cv::Point)>& value);
    // The offset, in pixels, of the vertex of the parabola through (-1,
    // before), (0, at), (1, after) from 0, within -maxShift..maxShift. A
    // parabola that does not open downwards (no peak) or a value that is not
    // finite gives 0; a point that is not the highest of the three moves
    // towards the higher neighbour, by at most maxShift.
    static double peakOffset(double before, double at, double after);
};

} // namespace zevra
