#include "DenseHOGScorer.h"
#include "Mat3D.h"
#include "NiftiIO.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <cstring>
#include <tuple>

using namespace zevra;
using zevra::test::sourceDir;

namespace {

// One descriptor setting: window, block, block stride and cell (each width x
// height), bins, signed gradient, plus the settings only a model file can
// change.
struct Setting {
    const char* name;
    cv::Size win, block, stride, cell;
    int nbins;
    bool signedGradient;
    bool gamma = true;
    double winSigma = -1; // automatic
    double threshold = 0.2;
};

cv::HOGDescriptor descriptor(const Setting& s, uint64 seed, bool bias = true)
{
    cv::HOGDescriptor hog(s.win, s.block, s.stride, s.cell, s.nbins, 1, s.winSigma,
                          cv::HOGDescriptor::L2Hys, s.threshold, s.gamma,
                          cv::HOGDescriptor::DEFAULT_NLEVELS, s.signedGradient);
    std::vector<float> det(hog.getDescriptorSize() + (bias ? 1 : 0));
    cv::RNG(seed).fill(det, cv::RNG::UNIFORM, -1.f, 1.f);
    hog.setSVMDetector(det);
    return hog;
}

// The reference: OpenCV's detect at a stride of one pixel with half a window
// of padding and no threshold, each score put at its window's centre.
cv::Mat opencvScores(const cv::HOGDescriptor& hog, const cv::Mat& img)
{
    const cv::Size half(hog.winSize.width / 2, hog.winSize.height / 2);
    std::vector<cv::Point> corners;
    std::vector<double> weights;
    hog.detect(img, corners, weights, -DBL_MAX, cv::Size(1, 1), half);
    cv::Mat out(img.size(), CV_32F, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
    for (size_t i = 0; i < corners.size(); ++i) {
        const cv::Point c = corners[i] + cv::Point(half.width, half.height);
        if (c.x < img.cols && c.y < img.rows)
            out.at<float>(c) = static_cast<float>(weights[i]);
    }
    return out;
}

// Largest |engine - reference| / (1 + |reference|); NaN anywhere counts as
// infinitely far (every pixel must have a reference score).
double relativeError(const cv::Mat& engine, const cv::Mat& reference)
{
    double worst = 0;
    for (int y = 0; y < reference.rows; ++y)
        for (int x = 0; x < reference.cols; ++x) {
            const double r = reference.at<float>(y, x), e = engine.at<float>(y, x);
            const double d = std::abs(e - r) / (1 + std::abs(r));
            worst = std::isnan(d) ? INFINITY : std::max(worst, d);
        }
    return worst;
}

// Noise with flat patches, edges and a disc: every gradient direction, zero
// gradients, saturated pixels.
cv::Mat testImage(cv::Size size, uint64 seed)
{
    cv::Mat img(size, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(img, img, cv::Size(3, 3), 0);
    cv::rectangle(img, cv::Rect(size.width / 4, size.height / 3, size.width / 3 + 1,
                                size.height / 4 + 1),
                  cv::Scalar(255), cv::FILLED);
    cv::circle(img, cv::Point(size.width * 2 / 3, size.height / 2), size.width / 5 + 1,
               cv::Scalar(0), cv::FILLED, cv::LINE_AA);
    cv::rectangle(img, cv::Rect(0, 0, size.width / 5 + 1, size.height / 6 + 1), cv::Scalar(90),
                  cv::FILLED);
    return img;
}

const Setting settings[] = {
    {"TrainingDefault", {32, 32}, {8, 8}, {8, 8}, {4, 4}, 9, false},
    {"BundledModel", {32, 32}, {4, 4}, {4, 4}, {2, 2}, 9, false},
    {"Signed", {32, 32}, {8, 8}, {8, 8}, {4, 4}, 12, true},
    {"OverlappingBlocks", {32, 32}, {16, 16}, {8, 8}, {8, 8}, 9, false},
    {"OddWindow", {33, 33}, {9, 9}, {8, 8}, {3, 3}, 9, false},
    {"BlockIsOneCell", {24, 24}, {4, 4}, {4, 4}, {4, 4}, 6, false},
    {"OneBin", {16, 16}, {8, 8}, {4, 4}, {4, 4}, 1, false},
    {"Rectangular", {24, 40}, {8, 16}, {8, 8}, {4, 8}, 9, false},
    {"NoGammaOwnSigma", {32, 32}, {8, 8}, {8, 8}, {4, 4}, 9, false, false, 2.5},
};

const cv::Size sizes[] = {{1, 1}, {1, 40}, {37, 1}, {7, 9}, {45, 38}, {100, 61}};

class EngineVsOpenCV
    : public testing::TestWithParam<std::tuple<Setting, cv::Size>> {};

std::string caseName(const testing::TestParamInfo<std::tuple<Setting, cv::Size>>& info)
{
    const cv::Size s = std::get<1>(info.param);
    return std::string(std::get<0>(info.param).name) + "_" + std::to_string(s.width) + "x" +
           std::to_string(s.height);
}

} // namespace

TEST_P(EngineVsOpenCV, SameScoresOnEveryPixel)
{
    // With every instruction set this processor runs: the code for narrower
    // vectors (and without fused multiply-adds) is what other processors use.
    const auto& [setting, size] = GetParam();
    const cv::HOGDescriptor hog = descriptor(setting, 7);
    const cv::Mat img = testImage(size, 11);
    const cv::Mat ref = opencvScores(hog, img);
    int tried = 0;
    for (auto set : {DenseHOGScorer::InstructionSet::Avx512, DenseHOGScorer::InstructionSet::Avx2,
                     DenseHOGScorer::InstructionSet::Baseline}) {
        if (!DenseHOGScorer::runs(set))
            continue;
        DenseHOGScorer engine(hog);
        engine.useInstructionSet(set);
        cv::Mat scores;
        engine.score(img, scores);
        ASSERT_EQ(scores.type(), CV_32FC1);
        ASSERT_EQ(scores.size(), img.size());
        EXPECT_LE(relativeError(scores, ref), 1e-4) << static_cast<int>(set);
        ++tried;
    }
    EXPECT_GE(tried, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, EngineVsOpenCV,
                         testing::Combine(testing::ValuesIn(settings), testing::ValuesIn(sizes)),
                         caseName);

TEST(DenseHOGScorerDeathTest, OwnClippingThresholdAsOpenCVUsesIt)
{
    // OpenCV keeps the clipping threshold of the first block it normalises in
    // a process for all later ones (a static inside its vector code), so its
    // scores with a threshold other than 0.2 are only the reference in a
    // process that has not used 0.2 yet: a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Setting own{"OwnThreshold", {32, 32}, {8, 8}, {8, 8}, {4, 4}, 9, false, true, -1, 0.3};
    EXPECT_EXIT(
        {
            const cv::HOGDescriptor hog = descriptor(own, 7);
            const cv::Mat img = testImage({45, 38}, 11);
            const cv::Mat ref = opencvScores(hog, img);
            cv::Mat scores;
            DenseHOGScorer(hog).score(img, scores);
            const double err = relativeError(scores, ref);
            // The threshold matters: 0.2 gives other scores.
            cv::HOGDescriptor other = hog;
            other.L2HysThreshold = 0.2;
            cv::Mat clipped;
            DenseHOGScorer(other).score(img, clipped);
            std::exit(err <= 1e-4 && relativeError(clipped, ref) > 0.01 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(DenseHOGScorer, DetectorWithoutBiasScoresFromZero)
{
    const cv::HOGDescriptor hog = descriptor(settings[0], 3, false);
    const cv::Mat img = testImage({40, 30}, 5);
    cv::Mat scores;
    DenseHOGScorer(hog).score(img, scores);
    EXPECT_LE(relativeError(scores, opencvScores(hog, img)), 1e-4);
}

TEST(DenseHOGScorer, ViewIntoLargerImageMirrorsTheWholeImage)
{
    // detect() pads a view with the pixels around it where there are some.
    const cv::HOGDescriptor hog = descriptor(settings[1], 4);
    const cv::Mat big = testImage({90, 70}, 6);
    const cv::Mat view = big(cv::Rect(20, 15, 41, 33));
    cv::Mat scores;
    DenseHOGScorer(hog).score(view, scores);
    EXPECT_LE(relativeError(scores, opencvScores(hog, view)), 1e-4);
    cv::Mat alone;
    DenseHOGScorer(hog).score(view.clone(), alone);
    EXPECT_GT(cv::norm(scores, alone, cv::NORM_INF), 0.01);
}

TEST(DenseHOGScorer, SlicesOfRealCTScoreAsOpenCV)
{
    // The bundled real CT, rescaled to 8 bits as the detection tool reads it.
    NiftiIO nii;
    double ps[4];
    testing::internal::CaptureStderr();
    const cv::Mat ct = nii.load((sourceDir() + "/tests/data/ct_abdomen/ct.nii.gz").c_str(), ps,
                                CV_8U, 0, 255, -1);
    testing::internal::GetCapturedStderr();
    const Mat3D vol(ct);
    for (const Setting& s : {settings[0], settings[1]}) {
        const cv::HOGDescriptor hog = descriptor(s, 21);
        for (int z : {0, 14, 29}) {
            cv::Mat scores;
            DenseHOGScorer(hog).score(vol.getslice(z, 0), scores);
            EXPECT_LE(relativeError(scores, opencvScores(hog, vol.getslice(z, 0))), 1e-4)
                << s.name << " slice " << z;
        }
    }
}

TEST(DenseHOGScorer, BandsAndThreadsGiveTheSameBits)
{
    const cv::HOGDescriptor hog = descriptor(settings[1], 8);
    const cv::Mat img = testImage({77, 150}, 9);
    const DenseHOGScorer engine(hog);
    cv::Mat whole(img.size(), CV_32F), banded(img.size(), CV_32F);
    engine.scoreRows(img, whole, 0, img.rows);
    // Bands of uneven heights, some shorter than a block or a window.
    const int cuts[] = {0, 1, 4, 33, 34, 90, 149, 150};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i)
        engine.scoreRows(img, banded, cuts[i], cuts[i + 1]);
    EXPECT_EQ(std::memcmp(whole.data, banded.data, whole.total() * sizeof(float)), 0);

    const int threads = omp_get_max_threads();
    cv::Mat one, two;
    omp_set_num_threads(1);
    engine.score(img, one);
    omp_set_num_threads(2);
    engine.score(img, two);
    omp_set_num_threads(threads);
    EXPECT_EQ(std::memcmp(whole.data, one.data, whole.total() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(whole.data, two.data, whole.total() * sizeof(float)), 0);
}

TEST(DenseHOGScorer, RowsOutsideTheRangeAreLeftAlone)
{
    const cv::HOGDescriptor hog = descriptor(settings[0], 2);
    const cv::Mat img = testImage({30, 40}, 3);
    cv::Mat scores(img.size(), CV_32F, cv::Scalar(-7.f));
    DenseHOGScorer(hog).scoreRows(img, scores, 10, 25);
    EXPECT_EQ(cv::countNonZero(scores.rowRange(0, 10) != -7.f), 0);
    EXPECT_EQ(cv::countNonZero(scores.rowRange(25, 40) != -7.f), 0);
    EXPECT_LE(relativeError(scores.rowRange(10, 25), opencvScores(hog, img).rowRange(10, 25)),
              1e-4);
}

TEST(DenseHOGScorer, RefusesWhatMakesNoDescriptor)
{
    cv::HOGDescriptor hog = descriptor(settings[0], 1);
    hog.svmDetector.resize(hog.getDescriptorSize() + 2);
    EXPECT_THROW(DenseHOGScorer{hog}, cv::Exception);
    hog.svmDetector.clear();
    EXPECT_THROW(DenseHOGScorer{hog}, cv::Exception);

    cv::HOGDescriptor bad = descriptor(settings[0], 1);
    bad.cellSize = cv::Size(3, 3); // blocks of 8 are not whole cells
    EXPECT_THROW(DenseHOGScorer{bad}, cv::Exception);
    bad = descriptor(settings[0], 1);
    bad.blockStride = cv::Size(5, 5); // does not tile 32 - 8
    EXPECT_THROW(DenseHOGScorer{bad}, cv::Exception);
    bad = descriptor(settings[0], 1);
    bad.nbins = 0;
    EXPECT_THROW(DenseHOGScorer{bad}, cv::Exception);

    const DenseHOGScorer engine(descriptor(settings[0], 1));
    cv::Mat scores;
    EXPECT_THROW(engine.score(cv::Mat(5, 5, CV_32F), scores), cv::Exception);
    cv::Mat small(4, 4, CV_32F);
    EXPECT_THROW(engine.scoreRows(cv::Mat(5, 5, CV_8U), small, 0, 4), cv::Exception);
    cv::Mat fits(5, 5, CV_32F);
    EXPECT_THROW(engine.scoreRows(cv::Mat(5, 5, CV_8U), fits, 3, 6), cv::Exception);
}
