#include "QCPicture.h"

#include "Mat3D.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

using namespace zevra;
using namespace zevra::test;

namespace {

// A path that wanders through a volume of the given sizes, inside every slice.
std::vector<cv::Point> wanderingPath(int rows, int cols, int slices)
{
    std::vector<cv::Point> path;
    for (int z = 0; z < slices; ++z)
        path.emplace_back(static_cast<int>(cols / 2 + (cols / 3) * std::sin(z * 0.3)),
                          static_cast<int>(rows / 2 + (rows / 4) * std::cos(z * 0.2)));
    return path;
}

struct LayoutCase {
    const char* name;
    int rows, cols, slices;
    double ps[3]; // row, column, slice spacing
};

void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.name;
}

class QCLayout : public testing::TestWithParam<LayoutCase> {};

} // namespace

TEST_P(QCLayout, ViewsToScaleAndPointsWhereTheyBelong)
{
    const LayoutCase& c = GetParam();
    cv::Mat v = volume({c.rows, c.cols, c.slices}, CV_16S);
    cv::randu(cv::Mat(1, static_cast<int>(v.total()), CV_16S, v.data), 0, 1000);
    const std::vector<cv::Point> path = wanderingPath(c.rows, c.cols, c.slices);
    const QCPicture qc(v, c.ps, path);
    const QCPicture::Layout& lay = qc.layout();

    // The views are to scale, side by side, inside the picture.
    EXPECT_EQ(lay.size.width, QCPicture::width);
    const cv::Rect whole(cv::Point(0, 0), lay.size);
    for (const cv::Rect& r : {lay.sagittal, lay.coronal})
        EXPECT_EQ(r & whole, r);
    EXPECT_TRUE((lay.sagittal & lay.coronal).empty());
    EXPECT_LE(lay.sagittal.height, QCPicture::maxViewHeight);
    // Millimetres per pixel, across and along: equal up to whole-pixel rounding.
    const double along = c.slices * std::abs(c.ps[2]) / lay.sagittal.height;
    const double tolerance = 1.1 * along * (1.0 / lay.sagittal.height + 1.0 / lay.coronal.width);
    EXPECT_NEAR(c.rows * std::abs(c.ps[0]) / lay.sagittal.width, along,
                tolerance + along / lay.sagittal.width);
    EXPECT_NEAR(c.cols * std::abs(c.ps[1]) / lay.coronal.width, along,
                tolerance + along / lay.coronal.width);
    EXPECT_EQ(lay.coronal.height, lay.sagittal.height);

    // Evenly spaced thumbnails from the first slice to the last.
    const int n = std::min(QCPicture::nThumbs, c.slices);
    ASSERT_EQ(lay.thumbSlices.size(), static_cast<size_t>(n));
    ASSERT_EQ(lay.thumbs.size(), static_cast<size_t>(n));
    EXPECT_EQ(lay.thumbSlices.front(), 0);
    EXPECT_EQ(lay.thumbSlices.back(), c.slices - 1);
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(lay.thumbSlices[i], i * (c.slices - 1.0) / std::max(1, n - 1), 0.5);
        EXPECT_EQ(lay.thumbs[i] & whole, lay.thumbs[i]);
        EXPECT_EQ(lay.thumbs[i].width, lay.thumbs[i].height);
    }

    // Every point is drawn in both views and at the centre of its thumbnail.
    const cv::Mat pic = qc.render();
    expectCenterlineDrawn(pic, lay, path, c.rows, c.cols);

    // The point colour appears nowhere else.
    cv::Mat red;
    cv::inRange(pic, cv::Scalar(0, 0, 255), cv::Scalar(0, 0, 255), red);
    red(lay.sagittal).setTo(0);
    red(lay.coronal).setTo(0);
    for (const cv::Rect& t : lay.thumbs)
        red(t).setTo(0);
    EXPECT_EQ(cv::countNonZero(red), 0);
}

INSTANTIATE_TEST_SUITE_P(Volumes, QCLayout,
                         testing::Values(LayoutCase{"NeckPhantom", 160, 160, 60, {1, 1, 3}},
                                         LayoutCase{"Anisotropic", 40, 90, 25, {2.5, 0.7, 1.2}},
                                         LayoutCase{"NegativeSpacing", 30, 20, 9, {-1, 1.5, -2}},
                                         LayoutCase{"LongThinSlices", 64, 48, 300, {1, 1, 0.8}},
                                         LayoutCase{"FewSlices", 50, 50, 3, {1, 1, 3}},
                                         LayoutCase{"SingleSlice", 20, 30, 1, {1, 1, 1}}),
                         [](const testing::TestParamInfo<LayoutCase>& info) {
                             return info.param.name;
                         });

TEST(QCPicture, LongViewsFollowTheCurvedCenterline)
{
    // Bright only on the column (sagittal) and row (coronal) of each slice's
    // point, which moves from slice to slice: a view that follows the point
    // is bright throughout, a flat cut would be dark in most slices.
    const int rows = 40, cols = 50, slices = 20;
    const std::vector<cv::Point> path = wanderingPath(rows, cols, slices);
    cv::Mat v = volume({rows, cols, slices}, CV_8U);
    Mat3D m(v);
    for (int z = 0; z < slices; ++z) {
        cv::Mat s = m.getslice(z, 0);
        s.setTo(0);
        s.col(path[z].x).setTo(200);
        s.row(path[z].y).setTo(200);
    }
    const double ps[3] = {1, 1, 2};
    const QCPicture qc(v, ps, path);
    const cv::Mat pic = qc.render();
    for (const cv::Rect& view : {qc.layout().sagittal, qc.layout().coronal}) {
        cv::Mat grey;
        cv::extractChannel(pic(view), grey, 0);
        // Blue is 255 for bright grey and 0 on the red centerline.
        EXPECT_GT(cv::countNonZero(grey == 255), 0.9 * view.area());
    }
}

TEST(QCPicture, DrawsRefinedPoints)
{
    // 20 x 24 pixels of 1 mm over 12 slices of 3 mm: about 16 picture pixels
    // per voxel across, so half a voxel moves a point by 8.
    const int rows = 20, cols = 24, slices = 12;
    cv::Mat v = volume({rows, cols, slices}, CV_8U);
    cv::randu(cv::Mat(1, static_cast<int>(v.total()), CV_8U, v.data), 0, 200);
    const std::vector<cv::Point> path = wanderingPath(rows, cols, slices);
    std::vector<cv::Point2d> refined;
    for (int z = 0; z < slices; ++z)
        refined.emplace_back(path[z].x + (z % 2 ? 0.5 : -0.4), path[z].y + (z % 3 ? -0.5 : 0.3));
    const double ps[3] = {1, 1, 3};
    QCPicture qc(v, ps, path);
    const cv::Mat plain = qc.render();
    qc.setRefined(refined);
    const cv::Mat pic = qc.render();
    expectCenterlineDrawn(pic, qc.layout(), refined, rows, cols);
    EXPECT_GT(cv::norm(pic, plain, cv::NORM_L1), 0);
    // Each refined point lies within half a voxel of its point.
    std::vector<cv::Point2d> far(refined);
    far[3].x = path[3].x + 0.6;
    EXPECT_THROW(qc.setRefined(far), cv::Exception);
    EXPECT_THROW(qc.setRefined(std::vector<cv::Point2d>(refined.begin(), refined.end() - 1)),
                 cv::Exception);
}

TEST(QCPicture, WindowIsFirstAndNinetyNinthPercentile)
{
    // 0..999 in shuffled order, plus ten huge outliers: the window ignores them.
    cv::Mat v = volume({10, 101, 1}, CV_32F);
    std::vector<float> values(v.total());
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = i < 1000 ? static_cast<float>(i) : 1e6f;
    cv::RNG rng(5);
    for (size_t i = values.size() - 1; i > 0; --i)
        std::swap(values[i], values[rng.uniform(0, static_cast<int>(i) + 1)]);
    std::copy(values.begin(), values.end(), v.ptr<float>());

    std::vector<float> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const auto rank = [&](double p) { return sorted[std::lround(p * (sorted.size() - 1))]; };
    const std::pair<double, double> w = QCPicture::window(v);
    EXPECT_EQ(w.first, rank(0.01));
    EXPECT_EQ(w.second, rank(0.99));
    EXPECT_LT(w.second, 1000);

    // Only time point 0 counts; a constant volume still gets a window.
    cv::Mat series = volume({4, 4, 2, 2}, CV_16U);
    Mat3D s(series);
    for (int z = 0; z < 2; ++z) {
        s.getslice(z, 0).setTo(7);
        s.getslice(z, 1).setTo(9000);
    }
    EXPECT_EQ(QCPicture::window(series), std::make_pair(7.0, 8.0));
}

TEST(QCPicture, WritesThePictureAsPng)
{
    TempDir tmp;
    cv::Mat v = volume({30, 40, 12}, CV_16S);
    cv::randu(cv::Mat(1, static_cast<int>(v.total()), CV_16S, v.data), -100, 400);
    const double ps[3] = {1.5, 1, 4};
    const QCPicture qc(v, ps, wanderingPath(30, 40, 12));
    qc.write(tmp.path("qc.png"));
    const cv::Mat read = cv::imread(tmp.path("qc.png"), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(read.empty());
    EXPECT_TRUE(sameBytes(read, qc.render())) << "PNG is lossless";

    const std::optional<Error> e = caughtError([&] { qc.write(tmp.path("missing/qc.png")); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), "Error: cannot create file " + tmp.path("missing/qc.png") + "\n");
    EXPECT_FALSE(std::filesystem::exists(tmp.path("missing")));
}

// Slices whose point has no positive response are marked in magenta between
// the long views and around their thumbnails; the others are not.
TEST(QCPicture, MarksSlicesWithoutAPositiveResponse)
{
    const int rows = 40, cols = 50, nz = 16;
    cv::Mat v = volume({rows, cols, nz}, CV_16S);
    cv::randu(cv::Mat(1, static_cast<int>(v.total()), CV_16S, v.data), 0, 1000);
    const std::vector<cv::Point> path = wanderingPath(rows, cols, nz);
    cv::Mat svm = volume({rows, cols, nz}, CV_32F);
    svm.setTo(1.f);
    Mat3D s(svm);
    const std::vector<int> weakSlices = {0, 5, 6, 15};
    for (int z : weakSlices)
        s.getslice(z, 0).at<float>(path[z]) = -0.5f;
    const double ps[3] = {1, 1, 3};
    QCPicture qc(v, ps, path);
    const cv::Mat plain = qc.render();
    qc.setConfidence(Confidence(svm, path));
    const cv::Mat pic = qc.render();
    const QCPicture::Layout& lay = qc.layout();

    const cv::Vec3b magenta(255, 0, 255);
    auto isMagenta = [&](cv::Point p) { return pic.at<cv::Vec3b>(p) == magenta; };
    EXPECT_EQ(cv::countNonZero(plain.reshape(1) != pic.reshape(1)) > 0, true);
    // Between the views, at the height of each slice's point in the long views.
    const int gapX = (lay.sagittal.br().x + lay.coronal.x) / 2;
    for (int z = 0; z < nz; ++z) {
        const int y =
            lay.sagittal.y +
            static_cast<int>(std::lround((nz - 1 - z + 0.5) * lay.sagittal.height / nz - 0.5));
        const bool weak = std::count(weakSlices.begin(), weakSlices.end(), z) > 0;
        EXPECT_EQ(isMagenta({gapX, y}), weak) << "slice " << z;
    }
    // Thumbnail frames: slices 0 and 15 are shown and weak, the others shown
    // are not.
    for (size_t i = 0; i < lay.thumbs.size(); ++i) {
        const int z = lay.thumbSlices[i];
        const bool weak = std::count(weakSlices.begin(), weakSlices.end(), z) > 0;
        const cv::Rect& t = lay.thumbs[i];
        EXPECT_EQ(isMagenta({t.x + t.width / 2, t.y + t.height - 1}), weak) << "slice " << z;
    }
}
