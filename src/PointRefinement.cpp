/*
 * refine() visits each slice and passes refinedPoint() a reader for its values; refinedPoint()
 * then asks peakOffset() for a shift along each axis. Both shifts are measured from the original
 * voxel, so neither affects the other.
 */
#include "PointRefinement.h"

#include "Mat3D.h"

#include <algorithm>
#include <cmath>

namespace zevra {

double PointRefinement::peakOffset(double before, double at, double after)
{
    // Second difference: negative when the parabola has a peak.
    const double curve = before - 2 * at + after;
    // Written as a negation so that NaN also ends here; isfinite() catches minus infinity.
    if (!(curve < 0) || !std::isfinite(curve))
        return 0;
    // Values 1, 4, 3 give curve -4 and offset 0.25; values 0, 3, 5 give 2.5, which is clamped to
    // 0.5.
    const double offset = 0.5 * (before - after) / curve;
    return std::clamp(offset, -maxShift, maxShift);
}

cv::Point2d PointRefinement::refinedPoint(cv::Point p, cv::Size size,
                                          const std::function<double(cv::Point)>& value)
{
    const double at = value(p);
    const cv::Point ex(1, 0), ey(0, 1);
    cv::Point2d r(p);
    if (p.x > 0 && p.x + 1 < size.width)
        r.x += peakOffset(value(p - ex), at, value(p + ex));
    if (p.y > 0 && p.y + 1 < size.height)
        r.y += peakOffset(value(p - ey), at, value(p + ey));
    return r;
}

std::vector<cv::Point2d> PointRefinement::refine(const cv::Mat& svmout,
                                                 const HOGCompute::VecPoint& ctrList)
{
    CV_Assert(svmout.type() == CV_32FC1);
    const Mat3D response(svmout);
    CV_Assert(static_cast<int>(ctrList.size()) == response.getnslice());
    std::vector<cv::Point2d> refined;
    refined.reserve(ctrList.size());
    for (int z = 0; z < response.getnslice(); ++z) {
        const cv::Mat s = response.getslice(z, 0);
        const cv::Point p = ctrList[z];
        // Checked here because at<float>() tests its bounds only in debug builds.
        CV_Assert(p.x >= 0 && p.x < s.cols && p.y >= 0 && p.y < s.rows);
        refined.push_back(refinedPoint(p, s.size(), [&s](cv::Point q) { return s.at<float>(q); }));
    }
    return refined;
}

} // namespace zevra
