#include "PointRefinement.h"

#include "Mat3D.h"

#include <algorithm>
#include <cmath>

namespace zevra {

double PointRefinement::peakOffset(double before, double at, double after)
{
    // Second difference: negative when the parabola has a peak.
    const double curve = before - 2 * at + after;
    if (!(curve < 0) || !std::isfinite(curve))
        return 0;
    const double offset = 0.5 * (before - after) / curve;
    return std::clamp(offset, -maxShift, maxShift);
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
        CV_Assert(p.x >= 0 && p.x < s.cols && p.y >= 0 && p.y < s.rows);
        const double at = s.at<float>(p);
        cv::Point2d r(p);
        // At the border of the slice the point has one neighbour only along
        // that axis, and stays.
        if (p.x > 0 && p.x + 1 < s.cols)
            r.x += peakOffset(s.at<float>(p.y, p.x - 1), at, s.at<float>(p.y, p.x + 1));
        if (p.y > 0 && p.y + 1 < s.rows)
            r.y += peakOffset(s.at<float>(p.y - 1, p.x), at, s.at<float>(p.y + 1, p.x));
        refined.push_back(r);
    }
    return refined;
}

} // namespace zevra
