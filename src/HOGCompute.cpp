#include "HOGCompute.h"

#include <cfloat>

namespace zevra {

HOGCompute::HOGCompute() = default;

HOGCompute::~HOGCompute() = default;

float HOGCompute::localMaxima2D(const cv::Mat& img, std::vector<PointVal>& vpv, float thresh,
                                int ngtthresh) const
{
    CV_Assert(img.depth() == CV_32F && img.channels() == 1);
    if (img.rows < 3 || img.cols < 3)
        return -FLT_MAX;
    float maxval = img.at<float>(1, 1);
    for (int r = 1; r < img.rows - 1; ++r) {
        const float* above = img.ptr<float>(r - 1);
        const float* row = img.ptr<float>(r);
        const float* below = img.ptr<float>(r + 1);
        for (int c = 1; c < img.cols - 1; ++c) {
            const float v = row[c];
            if (v > maxval)
                maxval = v;
            if (v < thresh)
                continue;
            const int notSmaller = (v >= above[c - 1]) + (v >= above[c]) + (v >= above[c + 1]) +
                                   (v >= row[c - 1]) + (v >= row[c + 1]) + (v >= below[c - 1]) +
                                   (v >= below[c]) + (v >= below[c + 1]);
            if (notSmaller >= ngtthresh)
                vpv.push_back(PointVal{cv::Point(c, r), v});
        }
    }
    return maxval;
}

} // namespace zevra
