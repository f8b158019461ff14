/*
 * Tests HOGCompute against small images whose right answers can be worked out by hand or by a slow
 * reference. They follow a training run: set the descriptor geometry and pixel size, resample
 * slices, find the mask's centre, collect labelled windows, add false positives as further
 * negatives, then save and load the model. The sample store is the shared state: class_label,
 * nbPos and feature_vect must grow together, with one descriptor of fixed length per label, and
 * expectStore checks this by describing each window again on its own. RecordingCollector listens
 * in on the per-slice calls that the volume path makes. Throughout, window corners are centres
 * minus half a window.
 */
#include "HOGCompute.h"
#include "Mat3D.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <climits>
#include <filesystem>
#include <functional>
#include <limits>
#include <regex>
#include <sstream>

using namespace zevra;
using zevra::test::readFile;
using zevra::test::TempDir;
using zevra::test::volume;

namespace {

// The detector geometry of the training tool's defaults: window 32, block 8,
// cell 4, stride 8, 9 unsigned bins (576 descriptor elements).
void initToolDefaults(HOGCompute& c) { c.initHOG(9, 8, 4, 8, 32, false); }

// Weights between -1 and 1 for models that need a detector but not a meaningful one. For the
// tool's geometry `n` is 577: 576 descriptor elements and the bias at the end.
std::vector<float> randomDetector(size_t n)
{
    std::vector<float> d(n);
    cv::randu(d, -1.f, 1.f);
    return d;
}

} // namespace

// The arguments are bins, block, cell, stride, window and signedness. Block and cell are both
// plain ints, so swapping them would compile; the values 16 and 4 differ here to make a swap show.
TEST(HOGComputeSettings, InitHOGTakesBlockSizeBeforeCellSize)
{
    HOGCompute c;
    EXPECT_EQ(c.initHOG(12, 16, 4, 8, 48, true), cv::Size(48, 48));
    EXPECT_EQ(c.hog.nbins, 12);
    EXPECT_EQ(c.hog.blockSize, cv::Size(16, 16));
    EXPECT_EQ(c.hog.cellSize, cv::Size(4, 4));
    EXPECT_EQ(c.hog.blockStride, cv::Size(8, 8));
    EXPECT_EQ(c.hog.winSize, cv::Size(48, 48));
    EXPECT_TRUE(c.hog.signedGradient);
    // 5 x 5 blocks of 4 x 4 cells of 12 bins.
    EXPECT_EQ(c.hog.getDescriptorSize(), 5u * 5 * 16 * 12);
    // Called on an object that is already set up, so the earlier geometry has to be replaced. (32
    // - 8) / 8 + 1 = 4 blocks per axis, 2 x 2 cells per block and 9 bins give 16 * 4 * 9 = 576.
    initToolDefaults(c);
    EXPECT_EQ(c.hog.getDescriptorSize(), 576u);
}

TEST(HOGComputeSettings, PixelSizeSeg012AndCounters)
{
    HOGCompute c;
    // Four entries as a volume has them; the training pixel size takes the first two, rows and
    // then columns.
    const double ps[4] = {0.8, 0.6, 3, 1};
    c.setPixelSize(ps);
    EXPECT_EQ(c.pstrain[0], 0.8);
    EXPECT_EQ(c.pstrain[1], 0.6);
    c.setSeg012(true);
    EXPECT_TRUE(c.addImgOpt.seg012);
    c.setSeg012(false);
    EXPECT_FALSE(c.addImgOpt.seg012);
    // The labels are written by hand here, so nbPos has to be set by hand too: it must equal the
    // number of 1s, two of the five.
    c.class_label = {1, -1, -1, 1, -1};
    c.nbPos = 2;
    EXPECT_EQ(c.getNfeatures(), 5);
    EXPECT_EQ(c.getNPosfeatures(), 2);
}

// A slice's size, its pixel size and the training pixel size, each with rows before columns. The
// expected size is the old one times inps / pstrain, rounded.
struct RescaleCase {
    const char* name;
    int rows, cols;
    double inps[2], pstrain[2];
    int outRows, outCols;
};

class Rescale : public testing::TestWithParam<RescaleCase> {};

// rescaledSize must predict what rescale really produces, since callers can ask for the size
// without resampling. Where the size does not change, the pixels must not change either, so
// interpolation may not touch them.
TEST_P(Rescale, SizeFollowsPixelSizeRatio)
{
    const RescaleCase& c = GetParam();
    HOGCompute hc;
    hc.setPixelSize(c.pstrain);
    cv::Mat img(c.rows, c.cols, CV_8UC1);
    cv::randu(img, 0, 256);
    const cv::Mat out = hc.rescale(img, c.inps, cv::INTER_LINEAR);
    EXPECT_EQ(out.rows, c.outRows);
    EXPECT_EQ(out.cols, c.outCols);
    EXPECT_EQ(out.type(), CV_8UC1);
    EXPECT_EQ(hc.rescaledSize(img.size(), c.inps), out.size());
    if (out.size() == img.size()) {
        EXPECT_EQ(cv::norm(out, img, cv::NORM_INF), 0);
    }
}

// In CoarserGrows 40 rows of size 2 become 80 rows of size 1. RoundsToNearest shows both
// directions: 10 * 1 / 3 = 3.33 gives 3 rows and 10 * 1 / 1.5 = 6.67 gives 7 columns. Rows and
// columns mostly get different factors, which exposes a swap of the axes.
INSTANTIATE_TEST_SUITE_P(
    Table, Rescale,
    testing::Values(RescaleCase{"SamePixelSize", 12, 17, {0.7, 0.3}, {0.7, 0.3}, 12, 17},
                    RescaleCase{"HalfColumnSpacing", 10, 100, {1, 0.5}, {1, 1}, 10, 50},
                    RescaleCase{"ThreeQuarterColumnSpacing", 10, 100, {1, 0.75}, {1, 1}, 10, 75},
                    RescaleCase{"FinerRowsShrink", 40, 30, {0.5, 1}, {1, 1}, 20, 30},
                    RescaleCase{"CoarserGrows", 40, 30, {2, 2}, {1, 1}, 80, 60},
                    RescaleCase{"RoundsToNearest", 10, 10, {1, 1}, {3, 1.5}, 3, 7}),
    [](const testing::TestParamInfo<RescaleCase>& info) { return info.param.name; });

TEST(Rescale, PredictedSizeMatchesOnHalfWayRounding)
{
    HOGCompute hc;
    const double pstrain[2] = {2, 2}, inps[2] = {1, 1};
    hc.setPixelSize(pstrain);
    // The factor is 1 / 2, so each odd n lands on a half: 3 gives 1.5 and 5 gives 2.5. The test
    // does not fix which way a half goes, just that prediction and resampling agree. It starts at
    // 2 because one pixel would give 0.5, which rounds to no pixels at all.
    for (int n = 2; n < 12; ++n) {
        const cv::Mat img(n, n + 2, CV_8UC1, cv::Scalar(9));
        EXPECT_EQ(hc.rescaledSize(img.size(), inps), hc.rescale(img, inps, cv::INTER_LINEAR).size())
            << n;
    }
}

// A slice size and pixel size, and the words that rescaleProblem must return for them. The words
// follow the image's name in a message.
struct RescaleProblemCase {
    const char* name;
    int rows, cols;
    double inps[2];
    const char* problem;
};

class RescaleProblem : public testing::TestWithParam<RescaleProblemCase> {};

// Training pixel size 0.5 x 2 (rows x columns).
TEST_P(RescaleProblem, NamesWhyASliceCannotBeResampled)
{
    const RescaleProblemCase& c = GetParam();
    HOGCompute hc;
    const double pstrain[2] = {0.5, 2};
    hc.setPixelSize(pstrain);
    // cv::Size takes the width first, so the columns come before the rows here, while the pixel
    // sizes stay in the order rows, columns.
    EXPECT_EQ(hc.rescaleProblem(cv::Size(c.cols, c.rows), c.inps), c.problem);
}

// NaN makes each ordered comparison false: a test for "less than or equal to zero" would let it
// pass, a test for "not greater than zero" catches it.
const double nanSpacing = std::numeric_limits<double>::quiet_NaN();
// The training pixel size in these texts is the one set in the test body; the two must be changed
// together.
const char* const tooSmall = "is too small for the training pixel size (0.5 x 2)";
const char* const tooLarge = "is too large for the training pixel size (0.5 x 2)";

// The limits are tested on both sides: three columns still leave one pixel and two leave none,
// 16384 rows still fit and 32768 do not. In the last case the factor is far outside an int, so the
// size has to be judged before it is converted.
INSTANTIATE_TEST_SUITE_P(
    Table, RescaleProblem,
    testing::Values(
        RescaleProblemCase{"Fits", 64, 64, {1, 1}, ""},
        RescaleProblemCase{"NegativeSpacing", 64, 64, {1, -1}, "has a pixel size that is not "
                                                               "positive (1 x -1)"},
        RescaleProblemCase{"ZeroSpacing", 64, 64, {0, 1}, "has a pixel size that is not "
                                                          "positive (0 x 1)"},
        RescaleProblemCase{"NaNSpacing", 64, 64, {nanSpacing, 1}, "has a pixel size that is not "
                                                                  "positive (nan x 1)"},
        // 3 columns of 0.5 give round(0.75) = 1 column, 2 give round(0.5) = 0.
        RescaleProblemCase{"OneColumnLeft", 64, 3, {1, 0.5}, ""},
        RescaleProblemCase{"NoColumnLeft", 64, 2, {1, 0.5}, tooSmall},
        // 64 rows become 64 * 256 = 16384 rows, 128 become 32768.
        RescaleProblemCase{"LargestFits", 64, 64, {128, 2}, ""},
        RescaleProblemCase{"TooLarge", 128, 64, {128, 2}, tooLarge},
        // Factors beyond the range of an int are not wrapped round to "small".
        RescaleProblemCase{"FarTooLarge", 64, 64, {1e30, 1e30}, tooLarge}),
    [](const testing::TestParamInfo<RescaleProblemCase>& info) { return info.param.name; });

// The resampling factor divides by the training pixel size, so a fresh object that never got one
// has to refuse instead of computing a size from it.
TEST(Rescale, UnsetTrainingPixelSizeIsRefused)
{
    HOGCompute hc;
    const double inps[2] = {1, 1};
    EXPECT_THROW(hc.rescale(cv::Mat(4, 4, CV_8UC1, cv::Scalar(0)), inps, cv::INTER_LINEAR),
                 cv::Exception);
}

// No pixel size is set here: the target size comes from the slice that is passed in, 100 columns
// from 50, and not from a ratio of pixel sizes.
TEST(InvRescale, FillsTheWholeSliceOfTheVolume)
{
    HOGCompute hc;
    cv::Mat vol = volume({4, 100, 3}, CV_32F);
    // A value that the resampled rows 1 to 4 never take, so slices 0 and 2 show at once if
    // anything is written to them.
    vol.setTo(-5.f);
    Mat3D v(vol);
    // Rows of constant value: bilinear resampling along the rows is exact.
    cv::Mat img(4, 50, CV_32FC1);
    for (int r = 0; r < 4; ++r)
        img.row(r).setTo(r + 1.f);
    // A header on the volume's memory. invrescale must write into it; if it allocated a new matrix
    // instead, the volume would stay at -5.
    cv::Mat slice = v.getslice(1, 0);
    hc.invrescale(img, slice, cv::INTER_LINEAR);
    // Fetched from the volume again, not taken from `slice`, so that a result which landed in
    // other memory would be noticed.
    const cv::Mat s1 = v.getslice(1, 0);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 100; ++c)
            ASSERT_EQ(s1.at<float>(r, c), r + 1.f) << r << "," << c;
    EXPECT_EQ(cv::countNonZero(v.getslice(0, 0) != -5.f), 0);
    EXPECT_EQ(cv::countNonZero(v.getslice(2, 0) != -5.f), 0);
}

// `scaled` chooses between passing inps and passing a null pointer, which leaves the centre in the
// mask's own pixels.
struct MaskCase {
    const char* name;
    int rows, cols;
    std::vector<cv::Point> on; // non-zero pixels (x = column, y = row)
    bool scaled;
    double inps[2];
    cv::Point center;
};

class MaskCenter : public testing::TestWithParam<MaskCase> {};

// The mask pixels are 200, not 1, since any non-zero value has to count as mask. (-1, -1) stands
// for a mask without such a pixel.
TEST_P(MaskCenter, CentreOfBoundingBox)
{
    const MaskCase& c = GetParam();
    HOGCompute hc;
    const double pstrain[2] = {1, 1};
    hc.setPixelSize(pstrain);
    cv::Mat mask(c.rows, c.cols, CV_8UC1, cv::Scalar(0));
    for (const cv::Point& p : c.on)
        mask.at<uchar>(p) = 200;
    EXPECT_EQ(hc.maskCenter(mask, c.scaled ? c.inps : nullptr), c.center);
}

// The box counts, not the pixels in it: columns 2 and 5 have their middle at 3.5, which becomes 4.
// With scaling, x is multiplied by pstrain[1] / inps[1] and y by pstrain[0] / inps[0]: (10, 20)
// becomes (10 / 0.25, 20 / 0.5) = (40, 40), and (3, 3) becomes (3 / 1.5, 3 / 0.7) = (2, 4.29), cut
// to (2, 4).
INSTANTIATE_TEST_SUITE_P(
    Table, MaskCenter,
    testing::Values(
        MaskCase{"SinglePixel", 10, 8, {{3, 7}}, false, {}, {3, 7}},
        MaskCase{"Empty", 10, 8, {}, false, {}, {-1, -1}},
        MaskCase{"NoRows", 0, 8, {}, false, {}, {-1, -1}},
        MaskCase{"EvenSpanRoundsUp", 6, 9, {{2, 1}, {5, 1}}, false, {}, {4, 1}},
        MaskCase{"OddSpan", 9, 9, {{2, 3}, {4, 6}, {3, 4}}, false, {}, {3, 5}},
        MaskCase{"CornerPixels", 5, 5, {{0, 0}, {4, 4}}, false, {}, {2, 2}},
        MaskCase{"ScaledByTrainingOverImageSpacing", 30, 30, {{10, 20}}, true, {0.5, 0.25},
                 {40, 40}},
        MaskCase{"ScaledAndTruncated", 30, 30, {{3, 3}}, true, {0.7, 1.5}, {2, 4}},
        MaskCase{"TrainingSpacingLeavesItUnchanged", 30, 30, {{3, 3}}, true, {1, 1}, {3, 3}}),
    [](const testing::TestParamInfo<MaskCase>& info) { return info.param.name; });

TEST(MaskCenter, NonByteMaskIsAnAssertion)
{
    HOGCompute hc;
    try {
        hc.maskCenter(cv::Mat(4, 4, CV_16UC1, cv::Scalar(1)), nullptr);
        FAIL() << "no exception";
    } catch (const cv::Exception& e) {
        EXPECT_NE(e.err.find("CV_8U"), std::string::npos) << e.what();
        // The file name shows that HOGCompute's own check refused the mask, not some OpenCV
        // function that it was handed on to.
        EXPECT_NE(e.file.find("src/HOGCompute"), std::string::npos) << e.file;
    }
}

// ---- Training-sample collection ----

namespace {

// Must match the window size in initToolDefaults, and the padding and half window derive from it:
// 24 is 32 * 3 / 4, and a centre minus (16, 16) is the window's corner.
const int win = 32;
const cv::Size collectPadding(24, 24); // three quarters of the window
const cv::Point half(win / 2, win / 2);

// A blurred random texture, so that neighbouring windows have different
// descriptors.
cv::Mat texture(int rows, int cols, uint64 seed)
{
    cv::Mat img(rows, cols, CV_8UC1);
    // A generator of its own, so a seed gives the same image whatever other tests drew from the
    // shared generator before.
    cv::RNG(seed).fill(img, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(img, img, cv::Size(5, 5), 1.5);
    return img;
}

// The descriptor of the window at `corner` of `img`, computed on its own: the
// slice is extended by `padding` with the reflection the descriptor uses at
// borders; a window reaching beyond that gets zeros.
std::vector<float> windowDescriptor(const cv::HOGDescriptor& hog, const cv::Mat& img,
                                    cv::Point corner, cv::Size padding)
{
    cv::Mat padded;
    cv::copyMakeBorder(img, padded, padding.height, padding.height, padding.width, padding.width,
                       cv::BORDER_REFLECT_101);
    // The corner may be negative. Adding the padding turns slice coordinates into those of the
    // extended image: with 24 pixels, corner (-21, -21) becomes (3, 3), while (-26, -26) becomes
    // (-2, -2) and falls outside.
    const cv::Rect window(corner + cv::Point(padding.width, padding.height), hog.winSize);
    // The intersection equals the window exactly when the window lies wholly inside; otherwise a
    // zero descriptor of full length keeps its place.
    if ((window & cv::Rect(cv::Point(), padded.size())) != window)
        return std::vector<float>(hog.getDescriptorSize(), 0.f);
    std::vector<float> d;
    hog.compute(padded(window), d);
    return d;
}

// The store holds exactly the windows at `corners` of `img`, with `labels`.
void expectStore(const HOGCompute& hc, const cv::Mat& img, const HOGCompute::VecPoint& corners,
                 const std::vector<int>& labels, cv::Size padding)
{
    // A failed ASSERT leaves this helper but not the calling test. The sizes are asserted before
    // the loop because it indexes corners and feature_vect by sample.
    ASSERT_EQ(hc.class_label, labels);
    ASSERT_EQ(corners.size(), labels.size());
    EXPECT_EQ(hc.nbPos, std::count(labels.begin(), labels.end(), 1));
    const size_t D = hc.hog.getDescriptorSize();
    ASSERT_EQ(hc.feature_vect.size(), corners.size() * D);
    for (size_t k = 0; k < corners.size(); ++k) {
        const std::vector<float> ref = windowDescriptor(hc.hog, img, corners[k], padding);
        // A row header over sample k's slice of the store, elements k * D up to (k + 1) * D. The
        // cast is there because cv::Mat takes a non-const pointer; the data is just read.
        const cv::Mat stored(1, static_cast<int>(D), CV_32F,
                             const_cast<float*>(&hc.feature_vect[k * D]));
        // cv::Mat of a vector is a column, so it is transposed to the shape of the stored row;
        // norm needs equal sizes.
        EXPECT_LT(cv::norm(stored, cv::Mat(ref).t(), cv::NORM_INF), 1e-6)
            << "sample " << k << " at " << corners[k];
    }
}

// Runs `f` with standard output captured and returns what it printed, trace
// lines left out.
std::string printedBy(const std::function<void()>& f)
{
    // Google Test allows one capture of standard output at a time, so calls must not be nested,
    // and a test that captures by itself has to do it outside this function.
    testing::internal::CaptureStdout();
    f();
    std::istringstream in(testing::internal::GetCapturedStdout());
    std::string kept;
    // Trace lines are known by the prefix "dbg : ". Each line kept gets a line end again, even
    // when the last one printed had none.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("dbg : ", 0) != 0)
            kept += line + "\n";
    return kept;
}

// Keeps a copy of what every addImage2D call received and chose.
class RecordingCollector : public HOGCompute {
public:
    struct Call {
        cv::Mat img, mask;
        cv::Point center;
        VecPoint corners;
    };

    void addImage2D(const cv::Mat& img, const cv::Mat& mask, const cv::Point& center, int inc,
                    VecPoint& tlcorners) override
    {
        // The base class goes first, since it fills tlcorners; recording before it would miss the
        // corners chosen.
        HOGCompute::addImage2D(img, mask, center, inc, tlcorners);
        // The images are cloned because a cv::Mat copy shares its pixels, and the caller is free
        // to reuse its buffers for the next slice.
        calls.push_back({img.clone(), mask.clone(), center, tlcorners});
    }

    std::vector<Call> calls;
};

// With training pixels of size 1, an image of pixel size 1 is not resampled, so its coordinates
// carry over unchanged.
void setUnitPixelSize(HOGCompute& hc)
{
    const double ps[2] = {1, 1};
    hc.setPixelSize(ps);
}

} // namespace

// The mask is built as a union of rectangles, each given as x, y, width and height.
struct MassCase {
    const char* name;
    int rows, cols;
    std::vector<cv::Rect> on; // non-zero rectangles
    cv::Point center;
};

// The name is printed in place of the object's raw bytes when a case fails; the same goes for the
// other PrintTo functions below.
void PrintTo(const MassCase& c, std::ostream* os)
{
    *os << c.name;
}

class MassCenter : public testing::TestWithParam<MassCase> {};

// Reference: the mean of the non-zero pixel coordinates, by brute force,
// rounded halves up.
TEST_P(MassCenter, MeanOfTheMaskPixelsRounded)
{
    const MassCase& c = GetParam();
    cv::Mat mask(c.rows, c.cols, CV_8UC1, cv::Scalar(0));
    for (const cv::Rect& r : c.on)
        mask(r).setTo(7);
    // Doubles, so that the sums divide without being cut to whole numbers before the rounding.
    double sx = 0, sy = 0, n = 0;
    for (int y = 0; y < mask.rows; ++y)
        for (int x = 0; x < mask.cols; ++x)
            if (mask.at<uchar>(y, x) != 0) {
                sx += x;
                sy += y;
                ++n;
            }
    // An empty mask has no mean; testing n first avoids dividing by zero and gives the same (-1,
    // -1) mark as maskCenter.
    const cv::Point brute = n == 0 ? cv::Point(-1, -1)
                                   : cv::Point(static_cast<int>(std::floor(sx / n + 0.5)),
                                               static_cast<int>(std::floor(sy / n + 0.5)));
    // The table's value is checked against the brute-force mean first, so a wrong table entry is
    // told apart from a wrong massCenter.
    EXPECT_EQ(brute, c.center);
    EXPECT_EQ(HOGCompute::massCenter(mask), c.center);
}

// OffCentreMass in numbers: the block has 60 pixels with mean (2.5, 4.5), the tail 15 with mean
// (13, 4). That gives x = (150 + 195) / 75 = 4.6 and y = (270 + 60) / 75 = 4.4, rounded to (5, 4).
INSTANTIATE_TEST_SUITE_P(
    Table, MassCenter,
    testing::Values(MassCase{"Empty", 10, 10, {}, {-1, -1}},
                    MassCase{"Square", 20, 20, {{4, 6, 5, 5}}, {6, 8}},
                    // Two columns 2 and 3: mean 2.5 rounds up.
                    MassCase{"HalfRoundsUp", 10, 10, {{2, 2, 2, 1}}, {3, 2}},
                    // A heavy block at the box's left and a thin tail to the right: the
                    // box centre (10, 5) and the centre of mass (4.6, 4.4) differ.
                    MassCase{"OffCentreMass", 20, 30, {{0, 0, 6, 10}, {6, 4, 15, 1}}, {5, 4}}),
    [](const testing::TestParamInfo<MassCase>& info) { return info.param.name; });

TEST(MassCenter, PositiveGoesWhereTheOptionSays)
{
    // The mask of the OffCentreMass case, where the two ways of placing the positive give
    // different points. Its box spans columns 0 to 20 and rows 0 to 9, with the middle at (10,
    // 4.5), rounded up to (10, 5).
    cv::Mat mask(20, 30, CV_8UC1, cv::Scalar(0));
    mask(cv::Rect(0, 0, 6, 10)).setTo(1);
    mask(cv::Rect(6, 4, 15, 1)).setTo(1);
    HOGCompute hc;
    EXPECT_EQ(hc.positiveCenter(mask), hc.maskCenter(mask, nullptr));
    EXPECT_EQ(hc.positiveCenter(mask), cv::Point(10, 5));
    // The option is read at each call, so changing it on a live object moves the centre for the
    // same mask.
    hc.addImgOpt.posAtMass = true;
    EXPECT_EQ(hc.positiveCenter(mask), cv::Point(5, 4));
}

// `n` is the number of angles tried, and the number of points can be smaller, because angles that
// round to the same pixel give one point.
struct NearCase {
    const char* name;
    cv::Point center;
    cv::Rect box;
    int n;
    HOGCompute::VecPoint points;
};

void PrintTo(const NearCase& c, std::ostream* os)
{
    *os << c.name;
}

class NearNegatives : public testing::TestWithParam<NearCase> {};

// The points lie on an ellipse round the centre whose half-axes are a quarter of the box's width
// and height. None may round onto the centre itself, or the same window would be stored as
// positive and as negative.
TEST_P(NearNegatives, OnTheEllipseHalfWayToTheBoxSides)
{
    const NearCase& c = GetParam();
    const HOGCompute::VecPoint points = HOGCompute::nearNegatives(c.center, c.box, c.n);
    EXPECT_EQ(points, c.points);
    for (const cv::Point& p : points)
        EXPECT_NE(p, c.center) << "a near negative on the positive";
}

// y grows downwards in an image, so growing angles run right, down, left, up. In the tiny box a
// quarter of the width is 0.5 pixel, and half-axes of at least one pixel keep the points off the
// centre. There 22.5 degrees gives (0.92, 0.38), which rounds to the neighbour already found at 0
// degrees and is dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, NearNegatives,
    testing::Values(
        NearCase{"None", {10, 10}, {0, 0, 20, 20}, 0, {}},
        // Half-axes 5 (columns) and 3 (rows): right, down, left, up.
        NearCase{"FourOnTheAxes", {10, 6}, {0, 0, 20, 12}, 4, {{15, 6}, {10, 9}, {5, 6}, {10, 3}}},
        // 45 degrees: (4 cos, 4 sin) = (2.83, 2.83) rounds to 3.
        NearCase{"EightOnACircle",
                 {8, 8},
                 {0, 0, 16, 16},
                 8,
                 {{12, 8}, {11, 11}, {8, 12}, {5, 11}, {4, 8}, {5, 5}, {8, 4}, {11, 5}}},
        // A box of 2 x 2 pixels: half-axes of one pixel; 16 angles round to
        // eight distinct neighbours.
        NearCase{"TinyBoxKeepsEachPositionOnce",
                 {1, 1},
                 {0, 0, 2, 2},
                 16,
                 {{2, 1}, {2, 2}, {1, 2}, {0, 2}, {0, 1}, {0, 0}, {1, 0}, {2, 0}}}),
    [](const testing::TestParamInfo<NearCase>& info) { return info.param.name; });

TEST(NearNegatives, CollectedAfterThePositivesBeforeTheGrid)
{
    HOGCompute hc;
    initToolDefaults(hc);
    hc.addImgOpt.nearNeg = 4;
    cv::Mat mask(100, 100, CV_8UC1, cv::Scalar(0));
    // Columns 40 to 59 and rows 44 to 55 have their middles at 49.5, which round up to the centre
    // (50, 50). The box of 20 x 12 gives the half-axes 20 / 4 = 5 and 12 / 4 = 3.
    mask(cv::Rect(40, 44, 20, 12)).setTo(1);
    const cv::Mat img = texture(100, 100, 3);
    HOGCompute::VecPoint corners;
    printedBy([&] { hc.addImage2D(img, mask, hc.maskCenter(mask, nullptr), 50, corners); });
    const cv::Point half(16, 16);
    // Positive on (50, 50); near negatives on the half-axes 5 and 3; then the
    // grid points (0, 0), (50, 0), (0, 50) outside the box.
    const HOGCompute::VecPoint expected{cv::Point(50, 50) - half, cv::Point(55, 50) - half,
                                        cv::Point(50, 53) - half, cv::Point(45, 50) - half,
                                        cv::Point(50, 47) - half, cv::Point(0, 0) - half,
                                        cv::Point(50, 0) - half,  cv::Point(0, 50) - half};
    EXPECT_EQ(corners, expected);
    // One label per corner in the same order: the positive, the four near negatives, the three
    // grid points. The fourth grid point, (50, 50), lies in the box and gives no sample.
    expectStore(hc, img, corners, {1, -1, -1, -1, -1, -1, -1, -1}, collectPadding);
}

// posOnly wins over nearNeg: with both set, the single sample left is the positive, at corner 50 -
// 16 = 34 on both axes.
TEST(NearNegatives, NoneWhenOnlyPositivesAreCollected)
{
    HOGCompute hc;
    initToolDefaults(hc);
    hc.addImgOpt.nearNeg = 4;
    hc.addImgOpt.posOnly = true;
    cv::Mat mask(100, 100, CV_8UC1, cv::Scalar(0));
    mask(cv::Rect(40, 44, 20, 12)).setTo(1);
    HOGCompute::VecPoint corners;
    printedBy([&] {
        hc.addImage2D(texture(100, 100, 3), mask, hc.maskCenter(mask, nullptr), 50, corners);
    });
    EXPECT_EQ(corners, HOGCompute::VecPoint{cv::Point(34, 34)});
}

// A slice with one mask box, collected in the mode that puts positives at the mask's centre and
// negatives on a grid. The shift fields move the positive over a small square of places; zero for
// shiftMax gives one positive.
struct CentreCase {
    const char* name;
    int rows, cols;
    cv::Rect maskBox;
    int inc;
    int shiftMax, shiftIncr;
    bool posOnly;
    HOGCompute::VecPoint positives;                   // corners, in order
    HOGCompute::VecPoint someNegatives, notNegatives; // grid points
};

void PrintTo(const CentreCase& c, std::ostream* os)
{
    *os << c.name;
}

class CentreMode : public testing::TestWithParam<CentreCase> {};

// Builds the full list of corners and labels independently and demands the same order. The
// hand-picked grid points are then looked up in that reference, which guards the reference itself
// at the edges of the box.
TEST_P(CentreMode, PositivesOnTheCentreNegativesOffTheBox)
{
    const CentreCase& c = GetParam();
    HOGCompute hc;
    initToolDefaults(hc);
    hc.addImgOpt.centerShiftMax = c.shiftMax;
    hc.addImgOpt.centerShiftIncr = c.shiftIncr;
    hc.addImgOpt.posOnly = c.posOnly;
    const cv::Mat img = texture(c.rows, c.cols, 1);
    cv::Mat mask(c.rows, c.cols, CV_8UC1, cv::Scalar(0));
    mask(c.maskBox).setTo(1);
    HOGCompute::VecPoint corners;
    printedBy([&] { hc.addImage2D(img, mask, hc.maskCenter(mask, nullptr), c.inc, corners); });

    // Reference negatives: grid points outside the box closed by its row and
    // column just past it.
    const cv::Rect closed(c.maskBox.x, c.maskBox.y, c.maskBox.width + 1, c.maskBox.height + 1);
    HOGCompute::VecPoint expected = c.positives, negativePoints;
    std::vector<int> labels(c.positives.size(), 1);
    // Rows outside, columns inside, as the collector scans. With posOnly the loop does not start,
    // and the positives are all that is expected.
    for (int y = 0; y < c.rows && !c.posOnly; y += c.inc)
        for (int x = 0; x < c.cols; x += c.inc)
            if (!closed.contains(cv::Point(x, y))) {
                negativePoints.emplace_back(x, y);
                expected.push_back(cv::Point(x, y) - half);
                labels.push_back(-1);
            }
    for (const cv::Point& p : c.someNegatives)
        EXPECT_NE(std::find(negativePoints.begin(), negativePoints.end(), p), negativePoints.end())
            << p;
    for (const cv::Point& p : c.notNegatives)
        EXPECT_EQ(std::find(negativePoints.begin(), negativePoints.end(), p), negativePoints.end())
            << p;
    EXPECT_EQ(corners, expected);
    // The corners have just been compared, so this adds the labels, the count of positives and the
    // descriptors.
    expectStore(hc, img, corners, labels, collectPadding);
}

// Corners are the box centre minus 16. Columns 50 to 59 have their middle at 54.5, rounded to 55,
// so the corner is 39. With the box on 30 to 32 the centre is 31: shifts of -1, 0 and 1 give
// corners 14, 15 and 16, and a range of 2 in steps of 2 gives 13, 15 and 17.
INSTANTIATE_TEST_SUITE_P(Table, CentreMode,
                         testing::Values(
                             // 16 grid points, all negatives but (100, 100).
                             CentreCase{"SinglePixelMask",
                                        170,
                                        200,
                                        {100, 100, 1, 1},
                                        50,
                                        0,
                                        1,
                                        false,
                                        {{84, 84}},
                                        {{100, 50}, {150, 100}, {0, 0}, {150, 150}},
                                        {{100, 100}}},
                             // Rows and columns 50..59: grid points on 50 and 60 are not negatives.
                             CentreCase{"BoxAndTheLinesPastIt",
                                        100,
                                        100,
                                        {50, 50, 10, 10},
                                        10,
                                        0,
                                        1,
                                        false,
                                        {{39, 39}},
                                        {{40, 50}, {70, 60}, {50, 40}, {60, 70}},
                                        {{50, 50}, {60, 60}, {50, 60}, {60, 50}}},
                             // Shifts: rows outer, columns inner.
                             CentreCase{"ShiftedPositivesOnly",
                                        64,
                                        64,
                                        {30, 30, 3, 3},
                                        8,
                                        1,
                                        1,
                                        true,
                                        {{14, 14},
                                         {15, 14},
                                         {16, 14},
                                         {14, 15},
                                         {15, 15},
                                         {16, 15},
                                         {14, 16},
                                         {15, 16},
                                         {16, 16}},
                                        {},
                                        {}},
                             CentreCase{"ShiftStep",
                                        64,
                                        64,
                                        {30, 30, 3, 3},
                                        20,
                                        2,
                                        2,
                                        false,
                                        {{13, 13},
                                         {15, 13},
                                         {17, 13},
                                         {13, 15},
                                         {15, 15},
                                         {17, 15},
                                         {13, 17},
                                         {15, 17},
                                         {17, 17}},
                                        {{0, 0}, {40, 40}, {60, 60}},
                                        {}}),
                         [](const testing::TestParamInfo<CentreCase>& info) {
                             return info.param.name;
                         });

TEST(Collection, WindowsReachThreeQuartersOfAWindowPastTheBorder)
{
    // Positives around the corner pixel (0, 0), shifted by -10..10 in steps of
    // 5: corners from -26 to -6. Padding is 24 pixels.
    HOGCompute hc;
    initToolDefaults(hc);
    hc.addImgOpt.centerShiftMax = 10;
    hc.addImgOpt.centerShiftIncr = 5;
    hc.addImgOpt.posOnly = true;
    const cv::Mat img = texture(40, 40, 6);
    cv::Mat mask(40, 40, CV_8UC1, cv::Scalar(0));
    mask.at<uchar>(0, 0) = 1;
    HOGCompute::VecPoint corners;
    printedBy([&] { hc.addImage2D(img, mask, {0, 0}, 40, corners); });
    // Five shifts per axis make 25 corners. Rows run outside, so index 6 is the second row and
    // second column, shifted by (-5, -5): 0 - 5 - 16 = -21.
    ASSERT_EQ(corners.size(), 25u);
    EXPECT_EQ(corners[0], cv::Point(-26, -26));
    EXPECT_EQ(corners[6], cv::Point(-21, -21));
    const size_t D = 576;
    // A header on the store itself, without a copy; hc must not collect more samples while such a
    // header is in use, since the vector may move.
    auto sample = [&](size_t k) {
        return cv::Mat(1, static_cast<int>(D), CV_32F, &hc.feature_vect[k * D]);
    };
    // 26 past the border: skipped, zeros. 21 past it: described on the
    // reflected border.
    EXPECT_EQ(cv::countNonZero(sample(0)), 0);
    EXPECT_GT(cv::countNonZero(sample(6)), 0);
    expectStore(hc, img, corners, std::vector<int>(25, 1), collectPadding);
}

TEST(Collection, EmptyMaskAddsNothing)
{
    HOGCompute hc;
    initToolDefaults(hc);
    const cv::Mat img = texture(60, 60, 2), mask(60, 60, CV_8UC1, cv::Scalar(0));
    HOGCompute::VecPoint corners;
    // Without mask pixels the centre is the (-1, -1) mark. The slice is then skipped as a whole:
    // the grid of step 10 would offer negatives, but none may be taken from it.
    const cv::Point center = hc.maskCenter(mask, nullptr);
    ASSERT_EQ(center, cv::Point(-1, -1));
    // Captured directly because the line looked for is a trace line, and printedBy throws those
    // away.
    testing::internal::CaptureStdout();
    hc.addImage2D(img, mask, center, 10, corners);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(corners.empty());
    EXPECT_EQ(hc.getNfeatures(), 0);
    EXPECT_TRUE(hc.feature_vect.empty());
    // The trace line still shows the empty box.
    EXPECT_NE(out.find(" [-1 x -1 from (60, 60)]\n"), std::string::npos) << out;
}

// A mode without a central positive: the grid covers a region round `center`, and a negative
// trainSize component sets no limit on its axis.
struct GridCase {
    const char* name;
    cv::Point center;
    cv::Size trainSize;
    int inc;
    int y0, y1, x0, x1; // sampled rows y0, y0 + inc, ... up to y1; columns likewise
};

void PrintTo(const GridCase& c, std::ostream* os)
{
    *os << c.name;
}

class GridMode : public testing::TestWithParam<GridCase> {};

// Each grid point gets its label from the mask pixel under the window's centre, so positives and
// negatives come mixed in scan order instead of positives first.
TEST_P(GridMode, SamplesTheRegionLabelledByTheMask)
{
    const GridCase& c = GetParam();
    HOGCompute hc;
    initToolDefaults(hc);
    hc.addImgOpt.posIsCenter = false;
    hc.addImgOpt.trainSize = c.trainSize;
    const cv::Mat img = texture(80, 80, 3);
    cv::Mat mask(80, 80, CV_8UC1, cv::Scalar(0));
    // A disc of radius 6 about (40, 30), smaller than the sampled regions, so the cases sampled
    // round it with a small step have both labels.
    cv::circle(mask, cv::Point(40, 30), 6, cv::Scalar(1), cv::FILLED);
    HOGCompute::VecPoint corners;
    printedBy([&] { hc.addImage2D(img, mask, c.center, c.inc, corners); });

    HOGCompute::VecPoint expected;
    std::vector<int> labels;
    // long long because one case has a step of INT_MAX: 16 + 2147483647 would overflow an int,
    // while here it simply ends the loop after one sample.
    for (long long y = c.y0; y <= c.y1; y += c.inc)
        for (long long x = c.x0; x <= c.x1; x += c.inc) {
            const cv::Point p(static_cast<int>(x), static_cast<int>(y));
            expected.push_back(p - half);
            labels.push_back(mask.at<uchar>(p) ? 1 : -1);
        }
    EXPECT_EQ(corners, expected);
    expectStore(hc, img, corners, labels, collectPadding);
}

// An 80 x 80 slice: windows of 32 fit for centres 16 to 63.
INSTANTIATE_TEST_SUITE_P(
    Table, GridMode,
    testing::Values(GridCase{"TrainSizeAroundCentre", {40, 30}, {5, 5}, 1, 25, 35, 35, 45},
                    GridCase{"ClippedToWindowRange", {20, 60}, {5, 5}, 1, 55, 63, 16, 25},
                    GridCase{"NoLimit", {40, 30}, {-1, -1}, 4, 16, 63, 16, 63},
                    GridCase{"WidthOnly", {40, 30}, {3, -1}, 5, 16, 63, 37, 43},
                    // 16 + inc passes INT_MAX: one sample, no wrap-around.
                    GridCase{"LargestStep", {40, 30}, {-1, -1}, INT_MAX, 16, 16, 16, 16},
                    GridCase{"LargestTrainSize", {40, 30}, {INT_MAX, INT_MAX}, 4, 16, 63, 16,
                             63}),
    [](const testing::TestParamInfo<GridCase>& info) { return info.param.name; });

namespace {

// Grid-mode mask of three classes on an 80 x 80 slice: 1 on rows and columns
// 20..29, 2 on rows 40..44 and columns 50..54, 7 at (61, 61).
cv::Mat threeClassMask()
{
    // The single pixel at (61, 61) lies on the grid that starts at 16 with step 5, since 16 + 9 *
    // 5 = 61, so even a class of one pixel yields a sample.
    cv::Mat mask(80, 80, CV_8UC1, cv::Scalar(0));
    mask(cv::Rect(20, 20, 10, 10)).setTo(1);
    mask(cv::Rect(50, 40, 5, 5)).setTo(2);
    mask.at<uchar>(61, 61) = 7;
    return mask;
}

// Its samples on the grid 16, 21, ... : negatives on the 1s, positives on the
// rest, nothing on 0.
const HOGCompute::VecPoint threeClassPoints = {{21, 21}, {26, 21}, {21, 26},
                                               {26, 26}, {51, 41}, {61, 61}};
// In the order of the points above: the four places on value 1, then the one on value 2 and the
// one on value 7.
const std::vector<int> threeClassLabels = {-1, -1, -1, -1, 1, 1};

// Turns window centres into the corners that the collector reports.
HOGCompute::VecPoint cornersOf(const HOGCompute::VecPoint& centres)
{
    HOGCompute::VecPoint corners;
    for (const cv::Point& p : centres)
        corners.push_back(p - half);
    return corners;
}

} // namespace

// In this mode 0 means "do not use", so a grid point on it gives no sample, whereas the two-class
// grid mode labels it negative. Six of the grid's points remain.
TEST(Seg012, ValueOneIsNegativeOtherValuesPositiveZeroSkipped)
{
    HOGCompute hc;
    initToolDefaults(hc);
    hc.addImgOpt.posIsCenter = false;
    hc.setSeg012(true);
    const cv::Mat img = texture(80, 80, 4), mask = threeClassMask();
    HOGCompute::VecPoint corners;
    printedBy([&] { hc.addImage2D(img, mask, hc.maskCenter(mask, nullptr), 5, corners); });
    EXPECT_EQ(corners, cornersOf(threeClassPoints));
    expectStore(hc, img, corners, threeClassLabels, collectPadding);
}

TEST(Seg012, ClassesSurviveTheVolumePath)
{
    // At the training pixel size the volume path gives the same samples.
    RecordingCollector hc;
    initToolDefaults(hc);
    setUnitPixelSize(hc);
    hc.addImgOpt.posIsCenter = false;
    hc.setSeg012(true);
    const cv::Mat img = texture(80, 80, 4), mask = threeClassMask();
    const double ps[2] = {1, 1};
    // Called for a plain 2-D image, which the volume path treats as a single slice.
    printedBy([&] { hc.addImage(img, mask, 5, ps); });
    ASSERT_EQ(hc.calls.size(), 1u);
    EXPECT_EQ(hc.calls[0].corners, cornersOf(threeClassPoints));
    EXPECT_EQ(hc.class_label, threeClassLabels);

    // Resampled to a coarser grid, the labels still do not blend: the mask
    // handed on holds negatives (1) and positives (255) only.
    RecordingCollector coarse;
    initToolDefaults(coarse);
    // 80 pixels of size 1 become 64 of size 1.25, so mask edges fall between pixels. If the class
    // values were interpolated, the slope from 2 down to 0 would pass through 1 and turn the rim
    // of a positive region into negatives.
    const double pstrain[2] = {1.25, 1.25};
    coarse.setPixelSize(pstrain);
    coarse.addImgOpt.posIsCenter = false;
    coarse.setSeg012(true);
    printedBy([&] { coarse.addImage(img, mask, 1, ps); });
    ASSERT_EQ(coarse.calls.size(), 1u);
    const cv::Mat& m = coarse.calls[0].mask;
    // The three counts together must cover each pixel: any blended value would be in none of them
    // and leave the sum short.
    EXPECT_EQ(cv::countNonZero(m == 1) + cv::countNonZero(m == 255) + cv::countNonZero(m == 0),
              static_cast<int>(m.total()));
    // Both classes must survive the coarser grid, or the check on the mask's values would also
    // pass with a class lost.
    EXPECT_GT(coarse.getNPosfeatures(), 0);
    EXPECT_GT(coarse.getNfeatures() - coarse.getNPosfeatures(), 0);
}

TEST(Collection, VolumeIsResampledToTheTrainingPixelSize)
{
    // 60 x 80 slices at pixel size 0.5 become 30 x 40 at 1: mask rows 20..29
    // and columns 40..49 become rows 10..14 and columns 20..24, centre (22, 12).
    RecordingCollector hc;
    initToolDefaults(hc);
    setUnitPixelSize(hc);
    cv::Mat img = volume({60, 80, 2}, CV_8U), mask = volume({60, 80, 2}, CV_8U);
    Mat3D vi(img), vm(mask);
    mask.setTo(0);
    // The slice headers point into the volumes, so copyTo and setTo fill img and mask themselves.
    // The slices get different textures, so a mix-up of slices would show in the image comparison.
    for (int z = 0; z < 2; ++z) {
        texture(60, 80, 10 + z).copyTo(vi.getslice(z, 0));
        vm.getslice(z, 0)(cv::Rect(40, 20, 10, 10)).setTo(3);
    }
    const double ps[4] = {0.5, 0.5, 2, 1};
    // The step of 50 counts pixels of the resampled slice. On the stored 60 x 80 slice it would
    // also reach row 50 and column 50.
    printedBy([&] { hc.addImage(img, mask, 50, ps); });
    ASSERT_EQ(hc.calls.size(), 2u);
    for (int z = 0; z < 2; ++z) {
        const RecordingCollector::Call& call = hc.calls[z];
        // cv::Size is width first: 40 columns and 30 rows.
        EXPECT_EQ(call.img.size(), cv::Size(40, 30));
        cv::Mat expectedImg;
        cv::resize(vi.getslice(z, 0), expectedImg, cv::Size(40, 30), 0, 0, cv::INTER_LINEAR);
        EXPECT_EQ(cv::norm(call.img, expectedImg, cv::NORM_INF), 0);
        cv::Mat expectedMask(30, 40, CV_8UC1, cv::Scalar(0));
        // The mask was 3 and arrives as 255: it is made binary on the way. Its edges lie on even
        // rows and columns, so halving them leaves no partly covered pixels and the comparison can
        // be exact.
        expectedMask(cv::Rect(20, 10, 5, 5)).setTo(255);
        EXPECT_EQ(cv::norm(call.mask, expectedMask, cv::NORM_INF), 0);
        EXPECT_EQ(call.center, cv::Point(22, 12));
        // Positive first, then the grid points (0, 0) and (0, 50)... of which
        // only (0, 0) lies in the 30 x 40 slice.
        EXPECT_EQ(call.corners, (HOGCompute::VecPoint{{6, -4}, {-16, -16}}));
    }
}

TEST(Collection, MassModePutsEachSlicePositiveOnItsCentreOfMass)
{
    RecordingCollector hc;
    initToolDefaults(hc);
    setUnitPixelSize(hc);
    // Here the option has to act through addImage, which finds the centre of each slice by itself;
    // the mask is the heavy block with a thin tail used above.
    hc.addImgOpt.posAtMass = true;
    cv::Mat img = volume({20, 30, 1}, CV_8U), mask = volume({20, 30, 1}, CV_8U);
    texture(20, 30, 4).copyTo(img);
    mask.setTo(0);
    Mat3D vm(mask);
    vm.getslice(0, 0)(cv::Rect(0, 0, 6, 10)).setTo(1);
    vm.getslice(0, 0)(cv::Rect(6, 4, 15, 1)).setTo(1);
    const double ps[4] = {1, 1, 1, 1};
    printedBy([&] { hc.addImage(img, mask, 50, ps); });
    ASSERT_EQ(hc.calls.size(), 1u);
    EXPECT_EQ(hc.calls[0].center, cv::Point(5, 4));
    // Uses halfWindow() instead of the constant, so the object's own idea of half a window is
    // checked along the way.
    EXPECT_EQ(hc.calls[0].corners.front(), cv::Point(5, 4) - hc.halfWindow());
}

TEST(Collection, BorderNegativesOnTheOutermostRowsAndColumns)
{
    // A 45 x 50 slice sampled every 10 pixels: the grid already holds row 0
    // and column 0; the border adds row 44 at columns 0..40 and column 49 at
    // rows 10..40, after the slice's own samples.
    const auto collect = [](bool border, RecordingCollector& hc) {
        // Two collectors that differ in borderNeg alone get the same slice, as the texture's seed
        // is fixed.
        initToolDefaults(hc);
        setUnitPixelSize(hc);
        hc.addImgOpt.borderNeg = border;
        cv::Mat img = volume({45, 50, 1}, CV_8U), mask = volume({45, 50, 1}, CV_8U);
        texture(45, 50, 31).copyTo(img);
        mask.setTo(0);
        Mat3D(mask).getslice(0, 0)(cv::Rect(30, 20, 5, 5)).setTo(1);
        const double ps[4] = {1, 1, 1, 1};
        printedBy([&] { hc.addImage(img, mask, 10, ps); });
        return img;
    };
    RecordingCollector plain, bordered;
    collect(false, plain);
    const cv::Mat img = collect(true, bordered);
    ASSERT_EQ(bordered.calls.size(), 1u);
    HOGCompute::VecPoint corners = bordered.calls[0].corners;
    // The border samples are not made by addImage2D: the recorded corners are the same with and
    // without them, and they have to be looked for in the store.
    EXPECT_EQ(corners, plain.calls[0].corners);
    // The slice's own labels are taken from the store; the border's part is then added by hand and
    // the whole compared, which also fixes that the border comes last.
    std::vector<int> labels(bordered.class_label.begin(),
                            bordered.class_label.begin() + static_cast<long>(corners.size()));
    for (const cv::Point p : {cv::Point(0, 44), cv::Point(10, 44), cv::Point(20, 44),
                              cv::Point(30, 44), cv::Point(40, 44), cv::Point(49, 10),
                              cv::Point(49, 20), cv::Point(49, 30), cv::Point(49, 40)}) {
        corners.push_back(p - half);
        labels.push_back(-1);
    }
    // Five places on row 44 and four on column 49 make nine. The grid has row 0 and column 0
    // already, and neither (49, 0) nor (49, 44) is among them.
    EXPECT_EQ(bordered.getNfeatures(), plain.getNfeatures() + 9);
    expectStore(bordered, img, corners, labels, collectPadding);
}

TEST(Collection, BorderNegativesLeaveTheCordsBoxAlone)
{
    // The mask's box reaches the last column: no border negative within it.
    HOGCompute hc;
    initToolDefaults(hc);
    setUnitPixelSize(hc);
    hc.addImgOpt.borderNeg = true;
    cv::Mat img = volume({41, 41, 1}, CV_8U), mask = volume({41, 41, 1}, CV_8U);
    texture(41, 41, 5).copyTo(img);
    mask.setTo(0);
    // Columns 36 to 40 over the full height, so that each candidate on the last column falls
    // within the box.
    Mat3D(mask).getslice(0, 0)(cv::Rect(36, 0, 5, 41)).setTo(1);
    const double ps[4] = {1, 1, 1, 1};
    printedBy([&] { hc.addImage(img, mask, 20, ps); });
    // The positive, the grid points (0, 0), (20, 0), (0, 20), (20, 20),
    // (0, 40), (20, 40); the border adds nothing: column 40 lies in the box
    // and the rows' places are on the grid.
    EXPECT_EQ(hc.getNfeatures(), 7);
}

// The summary printed after a volume speaks of the whole store, so a second volume doubles the
// figures. The number of features is samples times descriptor length: 19 * 576 = 10944.
TEST(Collection, SummaryCountsTheWholeStore)
{
    HOGCompute hc;
    initToolDefaults(hc);
    setUnitPixelSize(hc);
    cv::Mat img = volume({64, 64, 3}, CV_8U), mask = volume({64, 64, 3}, CV_8U);
    Mat3D vi(img), vm(mask);
    mask.setTo(0);
    for (int z = 0; z < 3; ++z)
        texture(64, 64, 20 + z).copyTo(vi.getslice(z, 0));
    // (30, 30) is not on the grid of step 25, so the single pixel takes none of the nine grid
    // points away.
    vm.getslice(0, 0).at<uchar>(30, 30) = 1;
    vm.getslice(2, 0)(cv::Rect(10, 10, 30, 30)).setTo(1); // slice 1 stays empty
    const double ps[4] = {1, 1, 1, 1};
    // Grid 0, 25, 50 along both axes. Slice 0: 1 positive and all 9 grid
    // points; slice 1: nothing; slice 2: 1 positive and the 8 grid points
    // off (25, 25), which lies in the box.
    const std::string first = printedBy([&] { hc.addImage(img, mask, 25, ps); });
    EXPECT_EQ(first, "HOG descriptor size is: 576\n"
                     "number of points found: 19\n"
                     "number of positives:    2\n"
                     "number of negatives:    17\n"
                     "number of features:     10944\n");
    // Counts are those of the store, not of the last volume.
    const std::string second = printedBy([&] { hc.addImage(img, mask, 25, ps); });
    EXPECT_NE(second.find("number of points found: 38\n"), std::string::npos) << second;
    EXPECT_NE(second.find("number of features:     21888\n"), std::string::npos) << second;
    // The length of the store must stay in step with the number of labels, also after a second
    // volume has been added.
    EXPECT_EQ(hc.feature_vect.size(), 576u * hc.getNfeatures());
}

namespace {

// Where a source point lands in a patch cut by getPatch about `centre`,
// computed by hand: the patch is the source turned by -theta about the centre
// (getPatch maps patch to source with OpenCV's rotation matrix).
cv::Point2d patchPosition(cv::Point2d source, cv::Point2d centre, double thetaDeg,
                          cv::Point2d patchCentre)
{
    // With y downwards, 90 degrees takes the offset (5, 0) to (0, 5) and (0, 3) to (-3, 0), the
    // same pairs as in the table of GetPatch.
    const double t = thetaDeg * CV_PI / 180, c = std::cos(t), s = std::sin(t);
    const cv::Point2d d = source - centre;
    return cv::Point2d(c * d.x - s * d.y, s * d.x + c * d.y) + patchCentre;
}

} // namespace

// The angle is in degrees. Both offsets are whole pixels, which is why the table keeps to quarter
// and half turns and no angle at all.
struct PatchCase {
    const char* name;
    double theta;
    cv::Point offset;   // of the marked source pixel from the centre
    cv::Point expected; // of the marked patch pixel from the patch centre
};

void PrintTo(const PatchCase& c, std::ostream* os)
{
    *os << c.name;
}

class GetPatch : public testing::TestWithParam<PatchCase> {};

// One bright pixel on black shows where a source point goes. The source centre is passed as x and
// then y, and it lands on the middle of the patch: (21 / 2, 17 / 2) = (10, 8) in whole numbers.
TEST_P(GetPatch, PatchCentreLandsOnThePointTurnedByTheta)
{
    const PatchCase& c = GetParam();
    HOGCompute hc;
    cv::Mat img(40, 50, CV_8UC1, cv::Scalar(0));
    const cv::Point centre(20, 18);
    img.at<uchar>(centre + c.offset) = 200;
    // The caller allocates the patch, and its size tells getPatch how much to cut. Unequal sides
    // would expose rows and columns that were swapped.
    cv::Mat out(17, 21, CV_8UC1); // patch centre (10, 8)
    hc.getPatch(img, centre.x, centre.y, c.theta, 1, out);
    ASSERT_EQ(out.size(), cv::Size(21, 17));
    // Interpolation may take a little off the 200 but must not spread it: exactly one pixel of the
    // patch is above 5.
    EXPECT_GE(out.at<uchar>(cv::Point(10, 8) + c.expected), 195);
    EXPECT_EQ(cv::countNonZero(out > 5), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, GetPatch,
                         testing::Values(PatchCase{"Zero", 0, {5, 0}, {5, 0}},
                                         PatchCase{"Plus90", 90, {5, 0}, {0, 5}},
                                         PatchCase{"Plus90Vertical", 90, {0, 3}, {-3, 0}},
                                         PatchCase{"Minus90", -90, {5, 0}, {0, -5}},
                                         PatchCase{"HalfTurn", 180, {5, -2}, {-5, 2}}),
                         [](const testing::TestParamInfo<PatchCase>& info) {
                             return info.param.name;
                         });

TEST(GetPatchBorder, PixelsBeyondTheBorderRepeatIt)
{
    HOGCompute hc;
    cv::Mat img(10, 10, CV_8UC1);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            img.at<uchar>(y, x) = static_cast<uchar>(10 * x + y);
    cv::Mat out(9, 9, CV_8UC1);
    hc.getPatch(img, 2, 3, 0, 1, out);
    // The patch's middle (4, 4) lies on column 2, row 3 of the image. Patch column 0 therefore
    // asks for column 2 - 4 = -2, beyond the border, and must get column 0.
    for (int r = 0; r < 9; ++r)
        for (int c = 0; c < 9; ++c)
            EXPECT_EQ(out.at<uchar>(r, c),
                      img.at<uchar>(std::clamp(3 + r - 4, 0, 9), std::clamp(2 + c - 4, 0, 9)))
                << r << "," << c;
}

TEST(Rotation, CopiesAtTheListedAnglesWithThePositiveOnTheRotatedMask)
{
    // Three marked squares whose bounding box is centred on (40, 50); turned
    // about that centre, their box is not centred on the patch any more.
    RecordingCollector hc;
    initToolDefaults(hc);
    setUnitPixelSize(hc);
    // Four copies over a range of 40 degrees, cut to 64 x 64: the step is 40 / 4 = 10, starting at
    // -20, so the last angle is 10 and not 20.
    hc.setAddRot(4, 40, 64);
    // Three corners of a rectangle with the fourth missing. With all four the box would stay
    // centred under rotation, and a positive wrongly left on the patch centre could not be told
    // from a right one.
    const std::vector<cv::Point> blobs = {{28, 40}, {52, 40}, {52, 60}};
    const cv::Point centre(40, 50);
    cv::Mat img(80, 80, CV_8UC1, cv::Scalar(50)), mask(80, 80, CV_8UC1, cv::Scalar(0));
    for (const cv::Point& b : blobs) {
        img(cv::Rect(b - cv::Point(1, 1), cv::Size(3, 3))).setTo(250);
        mask(cv::Rect(b - cv::Point(1, 1), cv::Size(3, 3))).setTo(1);
    }
    const double ps[2] = {1, 1};
    printedBy([&] { hc.addImage(img, mask, 50, ps); });

    // The slice itself comes first, then one call per copy; each of the five gives one positive.
    ASSERT_EQ(hc.calls.size(), 5u);
    EXPECT_EQ(hc.calls[0].img.size(), cv::Size(80, 80));
    EXPECT_EQ(hc.calls[0].center, centre);
    EXPECT_EQ(hc.getNPosfeatures(), 5);
    const double angles[4] = {-20, -10, 0, 10};
    for (int r = 0; r < 4; ++r) {
        const RecordingCollector::Call& call = hc.calls[r + 1];
        ASSERT_EQ(call.img.size(), cv::Size(64, 64));
        ASSERT_EQ(call.mask.size(), cv::Size(64, 64));
        // The rotated box is estimated from the squares' middles. At -20 degrees their y offsets
        // are about -5.3, -13.5 and 5.3, so the box's middle lies near 32 - 4.1 = 27.9. One pixel
        // of tolerance covers the squares' own size and the rounding.
        double xmin = 1e9, xmax = -1e9, ymin = 1e9, ymax = -1e9;
        for (const cv::Point& b : blobs) {
            const cv::Point2d p = patchPosition(b, centre, angles[r], {32, 32});
            const cv::Point q(cvRound(p.x), cvRound(p.y));
            EXPECT_GT(call.img.at<uchar>(q), 150) << angles[r] << " " << b;
            // The mask is compared exactly, unlike the image: after the rotation it must be binary
            // again, with 255 for the cord.
            EXPECT_EQ(call.mask.at<uchar>(q), 255) << angles[r] << " " << b;
            xmin = std::min(xmin, p.x), xmax = std::max(xmax, p.x);
            ymin = std::min(ymin, p.y), ymax = std::max(ymax, p.y);
        }
        // The positive sits on the centre of the rotated mask's box.
        EXPECT_NEAR(call.center.x, (xmin + xmax) / 2, 1.0) << angles[r];
        EXPECT_NEAR(call.center.y, (ymin + ymax) / 2, 1.0) << angles[r];
        ASSERT_FALSE(call.corners.empty());
        EXPECT_EQ(call.corners[0], call.center - half);
    }
    // At -20 degrees the rotated box is well off the patch centre.
    EXPECT_LE(hc.calls[1].center.y, 29);
}

// Wrong arguments must stop the call before anything is stored, which the count of zero at the end
// confirms for all the calls together.
TEST(Collection, PreconditionsAreAssertions)
{
    HOGCompute hc;
    initToolDefaults(hc);
    setUnitPixelSize(hc);
    const double ps[2] = {1, 1};
    const cv::Mat img = texture(40, 40, 5), mask(40, 40, CV_8UC1, cv::Scalar(1));
    HOGCompute::VecPoint corners;
    // A step of zero would never move the grid on, and a negative one would walk off the slice.
    for (int inc : {0, -3}) {
        try {
            hc.addImage(img, mask, inc, ps);
            ADD_FAILURE() << "no exception for inc " << inc;
        } catch (const cv::Exception& e) {
            // The text is the asserted expression just as the source spells it, so writing that
            // expression differently, even with spaces, changes what is expected here.
            EXPECT_EQ(e.err, "inc>0");
        }
        EXPECT_THROW(hc.addImage2D(img, mask, {20, 20}, inc, corners), cv::Exception);
    }
    EXPECT_THROW(hc.addImage2D(img, cv::Mat(40, 40, CV_16UC1, cv::Scalar(1)), {20, 20}, 5, corners),
                 cv::Exception);
    EXPECT_THROW(hc.addImage(img, cv::Mat(40, 41, CV_8UC1, cv::Scalar(1)), 5, ps), cv::Exception);
    // The slices agree in size and the volumes differ in their number of slices, so the check has
    // to look at the third dimension as well.
    cv::Mat fewerSlices = volume({40, 40, 2}, CV_8U), moreSlices = volume({40, 40, 3}, CV_8U);
    EXPECT_THROW(hc.addImage(moreSlices, fewerSlices, 5, ps), cv::Exception);
    // Rotated copies with a patch size of 0 are refused when addImage runs, not when the option is
    // set. This comes last because the setting stays on the object for later calls.
    hc.setAddRot(2, 30, 0);
    EXPECT_THROW(hc.addImage(img, mask, 5, ps), cv::Exception);
    EXPECT_EQ(hc.getNfeatures(), 0);
}

// ---- Hard-negative mining ----

struct FalsePositiveCase {
    const char* name;
    std::vector<std::pair<cv::Point, float>> response; // non-zero responses
    HOGCompute::VecPoint maskOn;
    float thresh;
    bool locMax;
    HOGCompute::VecPoint candidates; // in scan order
    double margin = 0;               // mm, on 1 mm rows and 2 mm columns
};

void PrintTo(const FalsePositiveCase& c, std::ostream* os)
{
    *os << c.name;
}

class FalsePositive2D : public testing::TestWithParam<FalsePositiveCase> {};

// Runs the per-slice step on its own, without resampling. Responses above the threshold and off
// the mask are false alarms of the detector, and each is stored as a negative window centred on
// it.
TEST_P(FalsePositive2D, CandidatesBecomeNegativeWindows)
{
    const FalsePositiveCase& c = GetParam();
    HOGCompute hc;
    initToolDefaults(hc);
    const double pstrain[2] = {1, 2};
    hc.setPixelSize(pstrain);
    hc.addImgOpt.fpMargin = c.margin;
    // A store that already holds a positive: it stays as it is.
    hc.class_label.push_back(1);
    hc.nbPos = 1;
    hc.feature_vect.assign(576, 0.5f);
    const cv::Mat img = texture(48, 56, 7);
    cv::Mat response(48, 56, CV_32FC1, cv::Scalar(0)), mask(48, 56, CV_8UC1, cv::Scalar(0));
    for (const auto& [p, v] : c.response)
        response.at<float>(p) = v;
    for (const cv::Point& p : c.maskOn)
        mask.at<uchar>(p) = 1;
    hc.addFalsePositive2D(response, img, mask, c.thresh, c.locMax);

    // Asserted, since the loop below reads one label and one descriptor for each expected
    // candidate.
    ASSERT_EQ(hc.getNfeatures(), 1 + static_cast<int>(c.candidates.size()));
    EXPECT_EQ(hc.nbPos, 1);
    const size_t D = 576;
    ASSERT_EQ(hc.feature_vect.size(), D * hc.getNfeatures());
    for (size_t k = 0; k < c.candidates.size(); ++k) {
        EXPECT_EQ(hc.class_label[k + 1], -1);
        // No padding: a window not wholly inside the slice is all zeros.
        const std::vector<float> ref =
            windowDescriptor(hc.hog, img, c.candidates[k] - half, cv::Size(0, 0));
        // Offset by one sample because of the positive stored beforehand: candidate 0 occupies
        // elements 576 to 1151.
        const std::vector<float> stored(hc.feature_vect.begin() + (k + 1) * D,
                                        hc.feature_vect.begin() + (k + 2) * D);
        EXPECT_LT(cv::norm(stored, ref, cv::NORM_INF), 1e-6) << "candidate " << c.candidates[k];
    }
}

// Any comparison with it is false, so it is neither above a threshold nor can another response be
// greater than it.
const float notANumber = std::numeric_limits<float>::quiet_NaN();

// Thresholds and maxima are strict: an equal neighbour, even a diagonal one, spoils a maximum. For
// the margin of 4 with rows of 1 and columns of 2, (26, 23) is sqrt(2 * 2 + 3 * 3) = 3.6 away and
// kept out, while (27, 23) is sqrt(4 * 4 + 3 * 3) = 5 away and taken. (27, 20) and (25, 24) are
// exactly 4 away and still out. With a margin set, a slice without mask gives no candidates.
INSTANTIATE_TEST_SUITE_P(
    Table, FalsePositive2D,
    testing::Values(
        FalsePositiveCase{"ZeroResponseIsNotAboveZero", {}, {}, 0, true, {}},
        FalsePositiveCase{"SinglePeak", {{{25, 20}, 2}}, {}, 0, true, {{25, 20}}},
        FalsePositiveCase{"AtThresholdIsNotAbove", {{{25, 20}, 0.5f}}, {}, 0.5f, true, {}},
        FalsePositiveCase{"PlateauIsNoMaximum", {{{25, 20}, 2}, {{26, 20}, 2}}, {}, 0, true, {}},
        FalsePositiveCase{"DiagonalTie", {{{25, 20}, 2}, {{26, 21}, 2}}, {}, 0, true, {}},
        FalsePositiveCase{"PlateauWithoutLocalMaxima",
                          {{{25, 20}, 2}, {{26, 20}, 2}},
                          {},
                          0,
                          false,
                          {{25, 20}, {26, 20}}},
        FalsePositiveCase{"PeakInsideMask", {{{25, 20}, 2}}, {{25, 20}}, 0, true, {}},
        FalsePositiveCase{"MaskBesideThePeak", {{{25, 20}, 2}}, {{26, 20}}, 0, true, {{25, 20}}},
        FalsePositiveCase{"BorderIsNeverCandidate",
                          {{{0, 10}, 5}, {{55, 30}, 5}, {{20, 0}, 5}, {{20, 47}, 5}},
                          {},
                          0,
                          false,
                          {}},
        FalsePositiveCase{"NaNIsNeverCandidate",
                          {{{25, 20}, notANumber}, {{40, 30}, 1}},
                          {},
                          0,
                          false,
                          {{40, 30}}},
        FalsePositiveCase{"NaNNeighbourBlocksLocalMaximum",
                          {{{25, 20}, 3}, {{26, 20}, notANumber}},
                          {},
                          0,
                          true,
                          {}},
        // 4 mm: 2 columns or 4 rows around the mask's pixel are kept out.
        FalsePositiveCase{"MarginKeepsResponsesNearTheMaskOut",
                          {{{27, 20}, 2},
                           {{28, 20}, 2},
                           {{25, 24}, 2},
                           {{25, 25}, 2},
                           {{26, 23}, 2},
                           {{27, 23}, 2}},
                          {{25, 20}},
                          0,
                          false,
                          {{28, 20}, {27, 23}, {25, 25}},
                          4},
        FalsePositiveCase{"MarginTakesNothingFromASliceWithoutMask",
                          {{{25, 20}, 2}, {{40, 30}, 1}},
                          {},
                          0,
                          true,
                          {},
                          4},
        FalsePositiveCase{"NearBorderGivesZeroDescriptor", {{{3, 20}, 2}}, {}, 0, true, {{3, 20}}},
        FalsePositiveCase{"ScanOrderRowsFirst",
                          {{{40, 10}, 1}, {{10, 30}, 3}},
                          {},
                          0,
                          true,
                          {{40, 10}, {10, 30}}},
        FalsePositiveCase{"WithoutLocalMaximaEveryPixelOutsideTheMask",
                          {{{30, 10}, 1},
                           {{31, 10}, 2},
                           {{32, 10}, 1},
                           {{30, 11}, 1},
                           {{31, 11}, 4},
                           {{32, 11}, 1}},
                          {{31, 11}},
                          0.5f,
                          false,
                          {{30, 10}, {31, 10}, {32, 10}, {30, 11}, {32, 11}}}),
    [](const testing::TestParamInfo<FalsePositiveCase>& info) { return info.param.name; });

TEST(FalsePositive, MaskIsResampledWithoutBinarising)
{
    // 64 x 64 slices at pixel size 0.5 become 32 x 32: a 2 x 2 response block
    // gives one peak at row 15, column 20. A single mask voxel on it averages
    // to 255 / 4 (inside) but to 1 / 4, which rounds to 0 (outside).
    for (const auto& [maskValue, expected] : {std::pair<int, int>{255, 0}, {1, 1}}) {
        // A fresh object per mask value, so the count of samples belongs to that value alone.
        HOGCompute hc;
        initToolDefaults(hc);
        setUnitPixelSize(hc);
        cv::Mat response = volume({64, 64, 1}, CV_32F), img = volume({64, 64, 1}, CV_8U),
                mask = volume({64, 64, 1}, CV_8U);
        response.setTo(0);
        mask.setTo(0);
        Mat3D vr(response), vi(img), vm(mask);
        texture(64, 64, 8).copyTo(vi.getslice(0, 0));
        // Columns 40 and 41, rows 30 and 31: the block fills exactly one pixel of the halved
        // slice, so its value of 3 survives undiluted as a single peak.
        vr.getslice(0, 0)(cv::Rect(40, 30, 2, 2)).setTo(3);
        vm.getslice(0, 0).at<uchar>(30, 40) = static_cast<uchar>(maskValue);
        const double ps[4] = {0.5, 0.5, 1, 1};
        const std::string out =
            printedBy([&] { hc.addFalsePositive(response, img, mask, ps, 0, true); });
        ASSERT_EQ(hc.getNfeatures(), expected) << "mask value " << maskValue;
        const int n = expected;
        // The sizes are printed even when nothing was added; the second is 576 times the first.
        EXPECT_EQ(out, " the final class_label size is " + std::to_string(n) +
                           "\n the final feature_vect size is " + std::to_string(576 * n) + "\n");
        if (n == 1) {
            cv::Mat small;
            // The reference window is cut from the halved image, since candidates are described at
            // the training pixel size and not on the stored slice.
            cv::resize(vi.getslice(0, 0), small, cv::Size(32, 32), 0, 0, cv::INTER_LINEAR);
            const std::vector<float> ref =
                windowDescriptor(hc.hog, small, cv::Point(20, 15) - half, cv::Size(0, 0));
            EXPECT_LT(cv::norm(hc.feature_vect, ref, cv::NORM_INF), 1e-6);
        }
    }
}

TEST(FalsePositive, EverySliceAddsItsCandidates)
{
    HOGCompute hc;
    initToolDefaults(hc);
    setUnitPixelSize(hc);
    cv::Mat response = volume({50, 50, 3}, CV_32F), img = volume({50, 50, 3}, CV_8U),
            mask = volume({50, 50, 3}, CV_8U);
    // Below the threshold of 0 throughout, so just the planted responses can become candidates.
    response.setTo(-1);
    mask.setTo(0);
    Mat3D vr(response), vi(img);
    for (int z = 0; z < 3; ++z) {
        texture(50, 50, 30 + z).copyTo(vi.getslice(z, 0));
        // Slice z gets z + 1 peaks, five rows apart so that none is another's neighbour: 1 + 2 + 3
        // = 6 candidates and 6 * 576 = 3456 elements. Different counts per slice would show a
        // slice that was skipped or taken twice.
        for (int k = 0; k <= z; ++k)
            vr.getslice(z, 0).at<float>(20 + 5 * k, 25) = 1;
    }
    const double ps[4] = {1, 1, 1, 1};
    const std::string out =
        printedBy([&] { hc.addFalsePositive(response, img, mask, ps, 0, true); });
    EXPECT_EQ(out, " the final class_label size is 6\n the final feature_vect size is 3456\n");
    EXPECT_EQ(hc.class_label, std::vector<int>(6, -1));
    EXPECT_EQ(hc.nbPos, 0);
}

TEST(FalsePositive, TypesAreAssertions)
{
    HOGCompute hc;
    initToolDefaults(hc);
    const cv::Mat img = texture(40, 40, 9), mask(40, 40, CV_8UC1, cv::Scalar(0));
    const cv::Mat response(40, 40, CV_32FC1, cv::Scalar(0));
    // One argument is wrong at a time: the response is not float, then the mask is not 8-bit, then
    // the mask is one column wider than the image.
    EXPECT_THROW(hc.addFalsePositive2D(cv::Mat(40, 40, CV_8UC1, cv::Scalar(0)), img, mask, 0, true),
                 cv::Exception);
    EXPECT_THROW(
        hc.addFalsePositive2D(response, img, cv::Mat(40, 40, CV_16UC1, cv::Scalar(0)), 0, true),
        cv::Exception);
    EXPECT_THROW(
        hc.addFalsePositive2D(response, img, cv::Mat(40, 41, CV_8UC1, cv::Scalar(0)), 0, true),
        cv::Exception);
    EXPECT_EQ(hc.getNfeatures(), 0);
}

// Gives each model test a directory of its own; Google Test makes a new fixture object per test.
class ModelFile : public testing::Test {
protected:
    TempDir tmp;
};

// Goes through the file with values that are not the defaults, and compares the detector exactly:
// the text must hold enough digits to give each float back unchanged.
TEST_F(ModelFile, SaveThenLoadGivesTheSameModel)
{
    HOGCompute saved;
    initToolDefaults(saved);
    const double ps[2] = {0.45, 1.25};
    saved.setPixelSize(ps);
    const std::vector<float> det = randomDetector(577);
    saved.hog.setSVMDetector(det);
    // save and load take the name without its ending and return the path they used.
    EXPECT_EQ(saved.save(tmp.path("m")), tmp.path("m.yml"));

    HOGCompute loaded;
    EXPECT_EQ(loaded.load(tmp.path("m")), tmp.path("m.yml"));
    EXPECT_EQ(loaded.hog.winSize, saved.hog.winSize);
    EXPECT_EQ(loaded.hog.blockSize, saved.hog.blockSize);
    EXPECT_EQ(loaded.hog.blockStride, saved.hog.blockStride);
    EXPECT_EQ(loaded.hog.cellSize, saved.hog.cellSize);
    EXPECT_EQ(loaded.hog.nbins, saved.hog.nbins);
    EXPECT_EQ(loaded.hog.signedGradient, saved.hog.signedGradient);
    // Compared through the getter because OpenCV keeps an automatic sigma as a negative number and
    // writes the resolved one, here (8 + 8) / 8 = 2. The raw fields could differ after a round
    // trip.
    EXPECT_EQ(loaded.hog.getWinSigma(), saved.hog.getWinSigma());
    EXPECT_EQ(loaded.hog.svmDetector, det);
    EXPECT_EQ(loaded.pstrain[0], 0.45);
    EXPECT_EQ(loaded.pstrain[1], 1.25);
}

TEST_F(ModelFile, AxialFrameIsRecordedLastAndReadBack)
{
    HOGCompute saved;
    initToolDefaults(saved);
    saved.save(tmp.path("file"));
    saved.axialFrame = true;
    saved.save(tmp.path("axial"));
    const std::string file = readFile(tmp.path("file.yml"));
    // The same bytes, with one key more at the end.
    EXPECT_EQ(readFile(tmp.path("axial.yml")), file + "frame: axial\n");

    // One object loads both files in turn, so load has to reset the flag and not just set it when
    // the key is there.
    HOGCompute loaded;
    loaded.load(tmp.path("axial"));
    EXPECT_TRUE(loaded.axialFrame);
    // A file without the key is in the file's own order, whatever was read before.
    loaded.load(tmp.path("file"));
    EXPECT_FALSE(loaded.axialFrame);
}

TEST_F(ModelFile, UnknownFrameIsRefused)
{
    HOGCompute c;
    initToolDefaults(c);
    c.save(tmp.path("m"));
    const std::string text = readFile(tmp.path("m.yml"));
    // An unknown name, a number and a list: a wrong type must be refused like a wrong word, since
    // ignoring the key would run the model in the wrong frame.
    for (const char* frame : {"frame: sagittal\n", "frame: 1\n", "frame: [ axial ]\n"}) {
        FILE* fp = std::fopen(tmp.path("bad.yml").c_str(), "w");
        std::fputs((text + frame).c_str(), fp);
        std::fclose(fp);
        HOGCompute loaded;
        EXPECT_THROW(loaded.load(tmp.path("bad")), cv::Exception) << frame;
    }
}

TEST_F(ModelFile, RefiningModelKeysAreRecordedLastAndReadBack)
{
    HOGCompute saved;
    initToolDefaults(saved);
    // The frame is set in both files, so the comparison below also fixes that the refining keys
    // come after it.
    saved.axialFrame = true;
    saved.save(tmp.path("plain"));
    saved.refineModel = "fine-2.v1";
    saved.refineRadius = 2.5;
    saved.save(tmp.path("refining"));
    // The same bytes, with the two keys after the frame (OpenCV quotes a
    // name that could read as something else than a string).
    EXPECT_EQ(readFile(tmp.path("refining.yml")),
              readFile(tmp.path("plain.yml")) +
                  "refine: \"fine-2.v1\"\nrefine_mm: 2.5000000000000000e+00\n");

    // Loads the refining model first and the plain one second into the same object, to show that
    // neither the name nor the radius is carried over.
    HOGCompute loaded;
    loaded.load(tmp.path("refining"));
    EXPECT_EQ(loaded.refineModel, "fine-2.v1");
    EXPECT_EQ(loaded.refineRadius, 2.5);
    EXPECT_TRUE(loaded.axialFrame);
    // A file without the keys names no refining model, whatever was read before.
    loaded.load(tmp.path("plain"));
    EXPECT_EQ(loaded.refineModel, "");
    EXPECT_EQ(loaded.refineRadius, 0);
}

TEST_F(ModelFile, BadRefiningKeysAreRefused)
{
    HOGCompute c;
    initToolDefaults(c);
    c.save(tmp.path("m"));
    const std::string text = readFile(tmp.path("m.yml"));
    struct Case {
        // Lines added to the end of a valid model file, so the refusal can come from these keys
        // alone.
        const char* keys;
        const char* why;
    };
    // The keys are accepted as a pair or not at all. The name must be a plain file name: no folder
    // parts and no leading dot. The radius must be above 0, and 20.5 is already too large; NaN has
    // to be caught as well.
    const Case cases[] = {
        {"refine: fine\n", "go together"},
        {"refine_mm: 2\n", "go together"},
        {"refine: ../fine\nrefine_mm: 2\n", "file name"},
        {"refine: dir/fine\nrefine_mm: 2\n", "file name"},
        {"refine: .fine\nrefine_mm: 2\n", "file name"},
        {"refine: \"\"\nrefine_mm: 2\n", "file name"},
        {"refine: fine\nrefine_mm: 0\n", "radius"},
        {"refine: fine\nrefine_mm: -1\n", "radius"},
        {"refine: fine\nrefine_mm: 20.5\n", "radius"},
        {"refine: fine\nrefine_mm: .nan\n", ""},
        {"refine: [ fine ]\nrefine_mm: 2\n", ""},
    };
    for (const Case& k : cases) {
        FILE* fp = std::fopen(tmp.path("bad.yml").c_str(), "w");
        std::fputs((text + k.keys).c_str(), fp);
        std::fclose(fp);
        // A new object for each case, so nothing from an earlier refusal takes part in the next.
        HOGCompute loaded;
        try {
            loaded.load(tmp.path("bad"));
            ADD_FAILURE() << "accepted " << k.keys;
        } catch (const cv::Exception& e) {
            // One error code for all the refusals lets a caller treat them as a bad file, while
            // the text names the reason.
            EXPECT_EQ(e.code, cv::Error::StsParseError) << k.keys;
            EXPECT_NE(e.err.find(k.why), std::string::npos) << k.keys << e.err;
        }
    }
}

TEST_F(ModelFile, UntrainedModelHasNoDetectorKey)
{
    HOGCompute c;
    initToolDefaults(c);
    c.save(tmp.path("u"));
    const std::string text = readFile(tmp.path("u.yml"));
    EXPECT_EQ(text.find("SVMDetector"), std::string::npos) << text;
    HOGCompute loaded;
    // The object still has OpenCV's default geometry, whose descriptor has 7 * 15 * 4 * 9 = 3780
    // elements; with the bias that is 3781. The old detector would not fit the 576 elements being
    // loaded, so load must drop it when the file has none.
    loaded.hog.setSVMDetector(randomDetector(3781));
    loaded.load(tmp.path("u"));
    EXPECT_TRUE(loaded.hog.svmDetector.empty());
}

TEST_F(ModelFile, DetectorOfWrongLengthIsRefused)
{
    HOGCompute c;
    initToolDefaults(c);
    c.hog.setSVMDetector(randomDetector(577));
    c.save(tmp.path("m"));
    const std::string text = readFile(tmp.path("m.yml"));
    // Replaces the whole list between the brackets, across line ends too, since the class in the
    // pattern takes any character but the closing bracket. Two numbers fit no descriptor of 576
    // elements.
    const std::string shortened = std::regex_replace(text, std::regex("SVMDetector: \\[[^\\]]*\\]"),
                                                     "SVMDetector: [ 1., 2. ]");
    // Makes sure the pattern matched. Otherwise the unchanged model would be loaded and the test
    // would blame the length check.
    ASSERT_NE(shortened, text);
    FILE* fp = std::fopen(tmp.path("short.yml").c_str(), "w");
    std::fputs(shortened.c_str(), fp);
    std::fclose(fp);
    HOGCompute loaded;
    EXPECT_THROW(loaded.load(tmp.path("short")), cv::Exception);
}

TEST_F(ModelFile, MissingFileOrNodesKeepSettingsAndZeroPixelSize)
{
    FILE* fp = std::fopen(tmp.path("other.yml").c_str(), "w");
    std::fputs("%YAML:1.0\n---\nfoo: 3\n", fp);
    std::fclose(fp);
    // A file that is absent and one that is valid YAML without any model keys are treated alike:
    // neither throws, the geometry stays, and the pixel size is set to zero. The zeros are
    // therefore what tells a caller that no model was read.
    for (const char* root : {"absent", "other"}) {
        HOGCompute c;
        initToolDefaults(c);
        // Set to something other than zero first, so the zeros afterwards must come from load.
        const double ps[2] = {2, 3};
        c.setPixelSize(ps);
        c.load(tmp.path(root));
        EXPECT_EQ(c.hog.winSize, cv::Size(32, 32)) << root;
        EXPECT_EQ(c.hog.cellSize, cv::Size(4, 4)) << root;
        EXPECT_EQ(c.pstrain[0], 0) << root;
        EXPECT_EQ(c.pstrain[1], 0) << root;
    }
}

TEST_F(ModelFile, UnwritableFileThrowsAndLeavesNothing)
{
    HOGCompute c;
    // The folder does not exist, so the file cannot be created; save must throw instead of
    // returning a path to nothing.
    EXPECT_THROW(c.save(tmp.path("missing/m")), cv::Exception);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.dir()));
}

TEST_F(ModelFile, SaveReplacesAnEarlierModel)
{
    HOGCompute c;
    // The first model has OpenCV's default window of 64 x 128, so the 32 x 32 read back can come
    // from the second save alone.
    c.save(tmp.path("m"));
    initToolDefaults(c);
    c.save(tmp.path("m"));
    HOGCompute loaded;
    loaded.load(tmp.path("m"));
    EXPECT_EQ(loaded.hog.winSize, cv::Size(32, 32));
    // Counts the entries of the directory: exactly one means that no temporary or backup file
    // stays beside the model.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.dir()),
                            std::filesystem::directory_iterator()),
              1);
}

// Each key of the "HOG" node, in file order, with the value it must hold.
struct HogKey {
    const char* key;
    std::vector<double> value; // a sequence for sizes, one number otherwise
};

// The whole expected content of a model's descriptor node for one way of setting up the object.
struct HogNodeCase {
    const char* name;
    bool init; // initHOG with the training tool's defaults, else OpenCV's defaults
    bool signedGrad;
    std::vector<HogKey> keys;
};

class HogNode : public testing::TestWithParam<HogNodeCase> {};

// Pins the file format: the names, their order and their values. Models are read back by key, so a
// renamed or missing key would lose a setting that this test makes visible.
TEST_P(HogNode, EveryKeyHoldsItsDocumentedValue)
{
    const HogNodeCase& c = GetParam();
    TempDir tmp;
    HOGCompute hc;
    if (c.init)
        hc.initHOG(9, 8, 4, 8, 32, c.signedGrad);
    const double ps[2] = {0.5, 0.75};
    hc.setPixelSize(ps);
    hc.save(tmp.path("m"));

    const std::string text = readFile(tmp.path("m.yml"));
    // The type tag is the one OpenCV writes for its own HOG descriptor; it is looked for in the
    // text because the parsed nodes below do not show it.
    EXPECT_NE(text.find("HOG: !!opencv-object-detector-hog\n"), std::string::npos) << text;
    cv::FileStorage fs(tmp.path("m.yml"), cv::FileStorage::READ);
    std::vector<std::string> top;
    for (const cv::FileNode& n : fs.root())
        top.push_back(n.name());
    // The optional frame and refining keys must be absent here, since neither was set.
    EXPECT_EQ(top, (std::vector<std::string>{"HOG", "ps0", "ps1"}));
    EXPECT_EQ(static_cast<double>(fs["ps0"]), 0.5);
    EXPECT_EQ(static_cast<double>(fs["ps1"]), 0.75);

    const cv::FileNode hog = fs["HOG"];
    // Asserted before the loop, which steps through c.keys in parallel and would otherwise run
    // past its end.
    ASSERT_EQ(hog.size(), c.keys.size());
    size_t i = 0;
    for (const cv::FileNode& n : hog) {
        const HogKey& k = c.keys[i++];
        EXPECT_EQ(n.name(), k.key);
        std::vector<double> value;
        // Sizes are stored as sequences of width and height, the other settings as single numbers;
        // both become a vector so that one comparison serves all.
        if (n.isSeq())
            n >> value;
        else
            value.push_back(static_cast<double>(n));
        EXPECT_EQ(value, k.value) << k.key;
    }
}

// The keys of a model's "HOG" node for the given geometry; every other
// setting holds OpenCV's default descriptor value.
std::vector<HogKey> hogKeys(std::vector<double> win, std::vector<double> block,
                            std::vector<double> stride, std::vector<double> cell, double winSigma,
                            double signedGradient)
{
    // The automatic sigma is passed in by the caller, because it depends on the block: (8 + 8) / 8
    // = 2 for the tool's defaults and (16 + 16) / 8 = 4 for OpenCV's.
    return {{"winSize", win},
            {"blockSize", block},
            {"blockStride", stride},
            {"cellSize", cell},
            {"nbins", {9}},
            {"derivAperture", {1}},
            {"winSigma", {winSigma}}, // (block width + block height) / 8 when automatic
            {"histogramNormType", {0}}, // L2-Hys
            {"L2HysThreshold", {0.2}},
            {"gammaCorrection", {1}},
            {"nlevels", {64}},
            {"signedGradient", {signedGradient}}};
}

INSTANTIATE_TEST_SUITE_P(
    Table, HogNode,
    testing::Values(
        HogNodeCase{"ToolDefaults", true, false, hogKeys({32, 32}, {8, 8}, {8, 8}, {4, 4}, 2, 0)},
        HogNodeCase{"SignedGradient", true, true, hogKeys({32, 32}, {8, 8}, {8, 8}, {4, 4}, 2, 1)},
        HogNodeCase{"OpenCVDefaults", false, false,
                    hogKeys({64, 128}, {16, 16}, {8, 8}, {8, 8}, 4, 0)}),
    [](const testing::TestParamInfo<HogNodeCase>& info) { return info.param.name; });

TEST(HogNode, TrainedModelEndsWithTheDetector)
{
    TempDir tmp;
    HOGCompute hc;
    initToolDefaults(hc);
    const std::vector<float> det = randomDetector(577);
    hc.hog.setSVMDetector(det);
    hc.save(tmp.path("m"));
    cv::FileStorage fs(tmp.path("m.yml"), cv::FileStorage::READ);
    const cv::FileNode hog = fs["HOG"];
    // The twelve settings and the detector. Being last, the long list leaves the order of the
    // settings as in an untrained model.
    ASSERT_EQ(hog.size(), 13u);
    std::string last;
    for (const cv::FileNode& n : hog)
        last = n.name();
    EXPECT_EQ(last, "SVMDetector");
    std::vector<float> stored;
    hog["SVMDetector"] >> stored;
    EXPECT_EQ(stored, det);
}

// Local maxima, the candidates of the min-max-distance centerline.

namespace {

// ngtthresh is how many of the eight neighbours a pixel must not be smaller than; 8 asks for a
// true maximum with ties allowed.
struct MaximaCase {
    const char* name;
    cv::Mat img;
    float thresh;
    int ngtthresh;
    std::vector<cv::Point> expected; // appended points, in scan order
    float expectedMax;
};

// Fills the matrix row by row. The list must hold exactly rows * cols values, as the copy does not
// check the room it has.
cv::Mat image(int rows, int cols, std::initializer_list<float> values)
{
    cv::Mat m(rows, cols, CV_32F);
    std::copy(values.begin(), values.end(), m.begin<float>());
    return m;
}

class LocalMaxima : public testing::TestWithParam<MaximaCase> {};

} // namespace

// Points are appended to what the vector holds, so results of several slices can be gathered in
// one. The returned value is a separate result: the largest of the pixels examined, whether or not
// any was appended.
TEST_P(LocalMaxima, AppendsInteriorMaxima)
{
    const MaximaCase& c = GetParam();
    const HOGCompute hog;
    std::vector<HOGCompute::PointVal> found(1); // an earlier entry stays
    found[0].p = cv::Point(-1, -1);
    // An image without interior pixels examines nothing and returns -FLT_MAX, the value that any
    // real response exceeds.
    EXPECT_EQ(hog.localMaxima2D(c.img, found, c.thresh, c.ngtthresh), c.expectedMax);
    ASSERT_EQ(found.size(), c.expected.size() + 1);
    EXPECT_EQ(found[0].p, cv::Point(-1, -1));
    for (size_t k = 0; k < c.expected.size(); ++k) {
        EXPECT_EQ(found[k + 1].p, c.expected[k]);
        // The point holds x and y, while at() wants the row first.
        EXPECT_EQ(found[k + 1].v, c.img.at<float>(c.expected[k].y, c.expected[k].x));
    }
}

// Ties count as maxima here, so a plateau of four gives four points, where the strict rule of
// addFalsePositive2D gives none. In SevenNeighbours the 3 at (3, 1) has one larger neighbour, the
// 4 below it, and the 2 at (1, 2) has the 5 above it: both pass with 7 and fail with 8. The 1s
// have several larger neighbours and stay out.
INSTANTIATE_TEST_SUITE_P(
    Table, LocalMaxima,
    testing::Values(
        // Only the centre of a 3 x 3 image is examined: the corner 9 is not
        // returned, and it keeps the centre from being a maximum.
        MaximaCase{"CentreOnly", image(3, 3, {9, 0, 0, 0, 1, 0, 0, 0, 0}), -2.f, 8, {}, 1.f},
        MaximaCase{
            "CentreMaximum", image(3, 3, {0, 0, 0, 0, 1, 0, 0, 1, 0}), -2.f, 8, {{1, 1}}, 1.f},
        // Below the threshold: not appended, but still the returned maximum.
        MaximaCase{
            "BelowThreshold", image(3, 3, {0, 0, 0, 0, -3, -4, -5, -6, -7}), -2.f, 8, {}, -3.f},
        // Every pixel of a flat plateau qualifies.
        MaximaCase{"Plateau",
                   image(4, 4, {0, 0, 0, 0, 0, 2, 2, 0, 0, 2, 2, 0, 0, 0, 0, 0}),
                   -2.f,
                   8,
                   {{1, 1}, {2, 1}, {1, 2}, {2, 2}},
                   2.f},
        // Two separate peaks and a slope; a lower ngtthresh also takes pixels
        // not smaller than 7 of their neighbours.
        MaximaCase{"Peaks",
                   image(4, 5, {0, 0, 0, 0, 0, 0, 5, 1, 3, 0, 0, 2, 1, 4, 0, 0, 0, 0, 0, 0}),
                   -2.f,
                   8,
                   {{1, 1}, {3, 2}},
                   5.f},
        MaximaCase{"SevenNeighbours",
                   image(4, 5, {0, 0, 0, 0, 0, 0, 5, 1, 3, 0, 0, 2, 1, 4, 0, 0, 0, 0, 0, 0}),
                   -2.f,
                   7,
                   {{1, 1}, {3, 1}, {1, 2}, {3, 2}},
                   5.f},
        // Images too small to have an interior.
        MaximaCase{"TwoRows", image(2, 5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), -2.f, 8, {}, -FLT_MAX},
        MaximaCase{"OneColumn", image(4, 1, {1, 2, 3, 4}), -2.f, 8, {}, -FLT_MAX}),
    [](const testing::TestParamInfo<MaximaCase>& info) { return info.param.name; });

// Pixels are read as 32-bit floats, so a matrix of doubles or bytes would be misread; both have to
// be refused with an exception.
TEST(LocalMaxima2D, RefusesOtherDepths)
{
    const HOGCompute hog;
    std::vector<HOGCompute::PointVal> found;
    EXPECT_THROW(hog.localMaxima2D(cv::Mat(3, 3, CV_64F, cv::Scalar(0)), found, 0.f, 8),
                 cv::Exception);
    EXPECT_THROW(hog.localMaxima2D(cv::Mat(3, 3, CV_8U, cv::Scalar(0)), found, 0.f, 8),
                 cv::Exception);
}
