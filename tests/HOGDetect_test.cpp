#include "HOGDetect.h"
#include "Mat3D.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

using namespace zevra;
using zevra::test::volume;

namespace {

// Checks the shared form of a centerline result: one point per slice and a
// label volume shaped like the response with a single 1 per slice, there.
void expectCenterlineForm(const cv::Mat& svmout, const cv::Mat& centerImg,
                          const HOGCompute::VecPoint& ctrList)
{
    const Mat3D response(svmout), label(centerImg);
    ASSERT_EQ(centerImg.type(), CV_8UC1);
    ASSERT_EQ(centerImg.dims, svmout.dims);
    for (int d = 0; d < svmout.dims; ++d)
        ASSERT_EQ(centerImg.size[d], svmout.size[d]);
    ASSERT_EQ(static_cast<int>(ctrList.size()), response.getnslice());
    for (int z = 0; z < response.getnslice(); ++z) {
        const cv::Mat s = label.getslice(z, 0);
        EXPECT_EQ(cv::countNonZero(s), 1) << "slice " << z;
        EXPECT_EQ(s.at<uchar>(ctrList[z].y, ctrList[z].x), 1) << "slice " << z;
    }
}

} // namespace

TEST(CenterlineMaxslice, FindsMaximumOfEverySlice)
{
    cv::Mat svm = volume({6, 8, 4}, CV_32F);
    cv::randu(cv::Mat(1, static_cast<int>(svm.total()), CV_32F, svm.data), -5.f, 5.f);
    Mat3D v(svm);
    const cv::Point peaks[] = {{3, 2}, {7, 5}, {0, 0}, {4, 1}};
    for (int z = 0; z < 4; ++z)
        v.getslice(z, 0).at<float>(peaks[z].y, peaks[z].x) = 10.f + z;

    HOGDetect det;
    cv::Mat centerImg;
    HOGCompute::VecPoint ctrList;
    det.centerline_maxslice(svm, centerImg, ctrList);
    expectCenterlineForm(svm, centerImg, ctrList);
    for (int z = 0; z < 4; ++z)
        EXPECT_EQ(ctrList[z], peaks[z]) << "slice " << z;
}

TEST(CenterlineMaxslice, TiesAndConstantSlices)
{
    cv::Mat svm = volume({5, 5, 3}, CV_32F);
    svm.setTo(2.f);
    Mat3D v(svm);
    // Slice 1: equal maxima in rows 3 and 1: the lower row wins.
    v.getslice(1, 0).at<float>(3, 0) = 9.f;
    v.getslice(1, 0).at<float>(1, 4) = 9.f;
    // Slice 2: equal maxima in one row: the lower column wins.
    v.getslice(2, 0).at<float>(2, 4) = 9.f;
    v.getslice(2, 0).at<float>(2, 1) = 9.f;

    HOGDetect det;
    cv::Mat centerImg;
    HOGCompute::VecPoint ctrList;
    det.centerline_maxslice(svm, centerImg, ctrList);
    EXPECT_EQ(ctrList[0], cv::Point(0, 0)); // constant slice
    EXPECT_EQ(ctrList[1], cv::Point(4, 1));
    EXPECT_EQ(ctrList[2], cv::Point(1, 2));
}

TEST(CenterlineMaxslice, HugeAndNegativeValues)
{
    // Slice 0 is constant at a value where subtracting 1 changes nothing in
    // float; slice 1 is all negative with its maximum last.
    cv::Mat svm = volume({2, 3, 2}, CV_32F);
    Mat3D v(svm);
    v.getslice(0, 0).setTo(1e30f);
    v.getslice(1, 0).setTo(-1000.f);
    v.getslice(1, 0).at<float>(1, 2) = -999.5f;
    HOGDetect det;
    cv::Mat centerImg;
    HOGCompute::VecPoint ctrList;
    det.centerline_maxslice(svm, centerImg, ctrList);
    EXPECT_EQ(ctrList[0], cv::Point(0, 0));
    EXPECT_EQ(ctrList[1], cv::Point(2, 1));
}

TEST(CenterlineMaxslice, SingleSliceGivesTwoDimensionalLabel)
{
    cv::Mat svm(4, 7, CV_32F, cv::Scalar(0));
    svm.at<float>(3, 5) = 1.f;
    HOGDetect det;
    cv::Mat centerImg;
    HOGCompute::VecPoint ctrList;
    det.centerline_maxslice(svm, centerImg, ctrList);
    EXPECT_EQ(centerImg.dims, 2);
    EXPECT_EQ(centerImg.rows, 4);
    EXPECT_EQ(centerImg.cols, 7);
    ASSERT_EQ(ctrList.size(), 1u);
    EXPECT_EQ(ctrList[0], cv::Point(5, 3));
    expectCenterlineForm(svm, centerImg, ctrList);
}

TEST(CenterlineMaxslice, SecondCallReplacesEverything)
{
    cv::Mat a = volume({3, 3, 5}, CV_32F), b = volume({4, 2, 2}, CV_32F);
    cv::randu(cv::Mat(1, static_cast<int>(a.total()), CV_32F, a.data), 0.f, 1.f);
    cv::randu(cv::Mat(1, static_cast<int>(b.total()), CV_32F, b.data), 0.f, 1.f);
    HOGDetect det;
    cv::Mat centerImg, first;
    HOGCompute::VecPoint ctrList, firstList;
    det.centerline_maxslice(a, first, firstList);
    det.centerline_maxslice(b, centerImg, ctrList);
    det.centerline_maxslice(a, centerImg, ctrList);
    EXPECT_EQ(ctrList, firstList);
    EXPECT_EQ(cv::norm(cv::Mat(1, 45, CV_8U, centerImg.data), cv::Mat(1, 45, CV_8U, first.data),
                       cv::NORM_INF),
              0);
    expectCenterlineForm(a, centerImg, ctrList);
}

TEST(CenterlineMaxslice, RefusesOtherTypes)
{
    HOGDetect det;
    cv::Mat centerImg;
    HOGCompute::VecPoint ctrList;
    for (int type : {CV_8UC1, CV_64FC1, CV_32FC2})
        EXPECT_THROW(det.centerline_maxslice(cv::Mat(3, 3, type, cv::Scalar(0)), centerImg, ctrList),
                     cv::Exception);
}
