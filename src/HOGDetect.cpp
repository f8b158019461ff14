#include "HOGDetect.h"

#include "Mat3D.h"

namespace zevra {

HOGDetect::HOGDetect()
{
    addImgOpt.posOnly = false;
    addImgOpt.posIsCenter = true;
    addImgOpt.trainSize = cv::Size(-1, -1);
}

HOGDetect::~HOGDetect() = default;

void HOGDetect::drawCenterline(const cv::Mat& svmout, const VecPoint& ctrList, cv::Mat& centerImg)
{
    centerImg = cv::Mat(svmout.dims, svmout.size.p, CV_8UC1, cv::Scalar(0));
    Mat3D label(centerImg);
    for (int z = 0; z < static_cast<int>(ctrList.size()); ++z)
        label.getslice(z, 0).at<uchar>(ctrList[z].y, ctrList[z].x) = 1;
}

void HOGDetect::centerline_maxslice(const cv::Mat& svmout, cv::Mat& centerImg,
                                    VecPoint& ctrList) const
{
    CV_Assert(svmout.type() == CV_32FC1);
    const Mat3D response(svmout);
    const int nz = response.getnslice();
    ctrList.assign(nz, cv::Point(0, 0));
    for (int z = 0; z < nz; ++z) {
        const cv::Mat slice = response.getslice(z, 0);
        float best = slice.at<float>(0, 0) - 1.f;
        for (int y = 0; y < slice.rows; ++y) {
            const float* row = slice.ptr<float>(y);
            for (int x = 0; x < slice.cols; ++x) {
                if (row[x] > best) {
                    best = row[x];
                    ctrList[z] = cv::Point(x, y);
                }
            }
        }
    }
    drawCenterline(svmout, ctrList, centerImg);
}

} // namespace zevra
