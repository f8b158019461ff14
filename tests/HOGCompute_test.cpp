#include "HOGCompute.h"
#include "Mat3D.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <filesystem>
#include <regex>

using namespace zevra;
using zevra::test::readFile;
using zevra::test::TempDir;
using zevra::test::volume;

namespace {

// The detector geometry of the training tool's defaults: window 32, block 8,
// cell 4, stride 8, 9 unsigned bins (576 descriptor elements).
void initToolDefaults(HOGCompute& c) { c.initHOG(9, 8, 4, 8, 32, false); }

std::vector<float> randomDetector(size_t n)
{
    std::vector<float> d(n);
    cv::randu(d, -1.f, 1.f);
    return d;
}

} // namespace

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
    initToolDefaults(c);
    EXPECT_EQ(c.hog.getDescriptorSize(), 576u);
}

TEST(HOGComputeSettings, PixelSizeSeg012AndCounters)
{
    HOGCompute c;
    const double ps[4] = {0.8, 0.6, 3, 1};
    c.setPixelSize(ps);
    EXPECT_EQ(c.pstrain[0], 0.8);
    EXPECT_EQ(c.pstrain[1], 0.6);
    c.setSeg012(true);
    EXPECT_TRUE(c.addImgOpt.seg012);
    c.setSeg012(false);
    EXPECT_FALSE(c.addImgOpt.seg012);
    c.class_label = {1, -1, -1, 1, -1};
    c.nbPos = 2;
    EXPECT_EQ(c.getNfeatures(), 5);
    EXPECT_EQ(c.getNPosfeatures(), 2);
}

struct RescaleCase {
    const char* name;
    int rows, cols;
    double inps[2], pstrain[2];
    int outRows, outCols;
};

class Rescale : public testing::TestWithParam<RescaleCase> {};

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
    for (int n = 2; n < 12; ++n) {
        const cv::Mat img(n, n + 2, CV_8UC1, cv::Scalar(9));
        EXPECT_EQ(hc.rescaledSize(img.size(), inps), hc.rescale(img, inps, cv::INTER_LINEAR).size())
            << n;
    }
}

TEST(Rescale, UnsetTrainingPixelSizeIsRefused)
{
    HOGCompute hc;
    const double inps[2] = {1, 1};
    EXPECT_THROW(hc.rescale(cv::Mat(4, 4, CV_8UC1, cv::Scalar(0)), inps, cv::INTER_LINEAR),
                 cv::Exception);
}

TEST(InvRescale, FillsTheWholeSliceOfTheVolume)
{
    HOGCompute hc;
    cv::Mat vol = volume({4, 100, 3}, CV_32F);
    vol.setTo(-5.f);
    Mat3D v(vol);
    // Rows of constant value: bilinear resampling along the rows is exact.
    cv::Mat img(4, 50, CV_32FC1);
    for (int r = 0; r < 4; ++r)
        img.row(r).setTo(r + 1.f);
    cv::Mat slice = v.getslice(1, 0);
    hc.invrescale(img, slice, cv::INTER_LINEAR);
    const cv::Mat s1 = v.getslice(1, 0);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 100; ++c)
            ASSERT_EQ(s1.at<float>(r, c), r + 1.f) << r << "," << c;
    EXPECT_EQ(cv::countNonZero(v.getslice(0, 0) != -5.f), 0);
    EXPECT_EQ(cv::countNonZero(v.getslice(2, 0) != -5.f), 0);
}

struct MaskCase {
    const char* name;
    int rows, cols;
    std::vector<cv::Point> on; // non-zero pixels (x = column, y = row)
    bool scaled;
    double inps[2];
    cv::Point center;
};

class MaskCenter : public testing::TestWithParam<MaskCase> {};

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
        EXPECT_NE(e.file.find("src/HOGCompute"), std::string::npos) << e.file;
    }
}

class ModelFile : public testing::Test {
protected:
    TempDir tmp;
};

TEST_F(ModelFile, SaveThenLoadGivesTheSameModel)
{
    HOGCompute saved;
    initToolDefaults(saved);
    const double ps[2] = {0.45, 1.25};
    saved.setPixelSize(ps);
    const std::vector<float> det = randomDetector(577);
    saved.hog.setSVMDetector(det);
    EXPECT_EQ(saved.save(tmp.path("m")), tmp.path("m.yml"));

    HOGCompute loaded;
    EXPECT_EQ(loaded.load(tmp.path("m")), tmp.path("m.yml"));
    EXPECT_EQ(loaded.hog.winSize, saved.hog.winSize);
    EXPECT_EQ(loaded.hog.blockSize, saved.hog.blockSize);
    EXPECT_EQ(loaded.hog.blockStride, saved.hog.blockStride);
    EXPECT_EQ(loaded.hog.cellSize, saved.hog.cellSize);
    EXPECT_EQ(loaded.hog.nbins, saved.hog.nbins);
    EXPECT_EQ(loaded.hog.signedGradient, saved.hog.signedGradient);
    EXPECT_EQ(loaded.hog.getWinSigma(), saved.hog.getWinSigma());
    EXPECT_EQ(loaded.hog.svmDetector, det);
    EXPECT_EQ(loaded.pstrain[0], 0.45);
    EXPECT_EQ(loaded.pstrain[1], 1.25);
}

TEST_F(ModelFile, UntrainedModelHasNoDetectorKey)
{
    HOGCompute c;
    initToolDefaults(c);
    c.save(tmp.path("u"));
    const std::string text = readFile(tmp.path("u.yml"));
    EXPECT_EQ(text.find("SVMDetector"), std::string::npos) << text;
    HOGCompute loaded;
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
    const std::string shortened = std::regex_replace(text, std::regex("SVMDetector: \\[[^\\]]*\\]"),
                                                     "SVMDetector: [ 1., 2. ]");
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
    for (const char* root : {"absent", "other"}) {
        HOGCompute c;
        initToolDefaults(c);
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
    EXPECT_THROW(c.save(tmp.path("missing/m")), cv::Exception);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.dir()));
}

TEST_F(ModelFile, SaveReplacesAnEarlierModel)
{
    HOGCompute c;
    c.save(tmp.path("m"));
    initToolDefaults(c);
    c.save(tmp.path("m"));
    HOGCompute loaded;
    loaded.load(tmp.path("m"));
    EXPECT_EQ(loaded.hog.winSize, cv::Size(32, 32));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.dir()),
                            std::filesystem::directory_iterator()),
              1);
}

// Each key of the "HOG" node, in file order, with the value it must hold.
struct HogKey {
    const char* key;
    std::vector<double> value; // a sequence for sizes, one number otherwise
};

struct HogNodeCase {
    const char* name;
    bool init; // initHOG with the training tool's defaults, else OpenCV's defaults
    bool signedGrad;
    std::vector<HogKey> keys;
};

class HogNode : public testing::TestWithParam<HogNodeCase> {};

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
    EXPECT_NE(text.find("HOG: !!opencv-object-detector-hog\n"), std::string::npos) << text;
    cv::FileStorage fs(tmp.path("m.yml"), cv::FileStorage::READ);
    std::vector<std::string> top;
    for (const cv::FileNode& n : fs.root())
        top.push_back(n.name());
    EXPECT_EQ(top, (std::vector<std::string>{"HOG", "ps0", "ps1"}));
    EXPECT_EQ(static_cast<double>(fs["ps0"]), 0.5);
    EXPECT_EQ(static_cast<double>(fs["ps1"]), 0.75);

    const cv::FileNode hog = fs["HOG"];
    ASSERT_EQ(hog.size(), c.keys.size());
    size_t i = 0;
    for (const cv::FileNode& n : hog) {
        const HogKey& k = c.keys[i++];
        EXPECT_EQ(n.name(), k.key);
        std::vector<double> value;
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

struct MaximaCase {
    const char* name;
    cv::Mat img;
    float thresh;
    int ngtthresh;
    std::vector<cv::Point> expected; // appended points, in scan order
    float expectedMax;
};

cv::Mat image(int rows, int cols, std::initializer_list<float> values)
{
    cv::Mat m(rows, cols, CV_32F);
    std::copy(values.begin(), values.end(), m.begin<float>());
    return m;
}

class LocalMaxima : public testing::TestWithParam<MaximaCase> {};

} // namespace

TEST_P(LocalMaxima, AppendsInteriorMaxima)
{
    const MaximaCase& c = GetParam();
    const HOGCompute hog;
    std::vector<HOGCompute::PointVal> found(1); // an earlier entry stays
    found[0].p = cv::Point(-1, -1);
    EXPECT_EQ(hog.localMaxima2D(c.img, found, c.thresh, c.ngtthresh), c.expectedMax);
    ASSERT_EQ(found.size(), c.expected.size() + 1);
    EXPECT_EQ(found[0].p, cv::Point(-1, -1));
    for (size_t k = 0; k < c.expected.size(); ++k) {
        EXPECT_EQ(found[k + 1].p, c.expected[k]);
        EXPECT_EQ(found[k + 1].v, c.img.at<float>(c.expected[k].y, c.expected[k].x));
    }
}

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

TEST(LocalMaxima2D, RefusesOtherDepths)
{
    const HOGCompute hog;
    std::vector<HOGCompute::PointVal> found;
    EXPECT_THROW(hog.localMaxima2D(cv::Mat(3, 3, CV_64F, cv::Scalar(0)), found, 0.f, 8),
                 cv::Exception);
    EXPECT_THROW(hog.localMaxima2D(cv::Mat(3, 3, CV_8U, cv::Scalar(0)), found, 0.f, 8),
                 cv::Exception);
}
