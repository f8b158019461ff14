/*
 * Reads the response at each slice's path point once, in the constructor, and derives the share
 * and its verdict from the stored count.
 */
#include "Confidence.h"

#include "Mat3D.h"

#include <cstdio>
#include <string>

namespace zevra {

Confidence::Confidence(const cv::Mat& svmout, const std::vector<cv::Point>& ctrList)
{
    CV_Assert(svmout.depth() == CV_32F);
    const Mat3D volume(svmout);
    CV_Assert(static_cast<int>(ctrList.size()) == volume.getnslice());
    for (int z = 0; z < volume.getnslice(); ++z) {
        // at() takes row before column; points must lie inside the slice.
        const float r = volume.getslice(z, 0).at<float>(ctrList[z].y, ctrList[z].x);
        resp.push_back(r);
        positive += r > 0;
    }
}

double Confidence::share() const
{
    // Without slices the share is 0, so low() is true.
    return resp.empty() ? 0.0 : static_cast<double>(positive) / resp.size();
}

bool Confidence::low() const
{
    return share() < lowShare;
}

std::string Confidence::shareText() const
{
    char text[96];
    std::snprintf(text, sizeof text, "%d of %d slices (%.1f%%)", positive, slices(),
                  100.0 * share());
    return text;
}

} // namespace zevra
