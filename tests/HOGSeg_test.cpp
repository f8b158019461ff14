/*
 * Tests HOGSeg, a multi-kernel SVM that scores the voxels of an image slice from their position, a
 * HOG descriptor around the voxel (HOG1) and a larger context descriptor (HOG2). The order of the
 * tests follows a model's life: kernel list, sample collection, sample matrix, training, scoring,
 * file round trip, and finally training and scoring on synthetic volumes. Scoring is checked with
 * hand-filled support vectors, whose expected values can be recomputed here. configure() must come
 * before samples or support vectors are put to use, since the kernel list fixes the sample layout.
 * The phantom tests share trained models through static caches.
 */
#include "HOGSeg.h"
#include "Mat3D.h"
#include "Phantom.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <regex>

using namespace zevra;
using zevra::test::readFile;
using zevra::test::sameBytes;
using zevra::test::TempDir;
using zevra::test::volume;
using MK = MultipleKernel;

namespace {

using Kernels = std::vector<HOGSeg::KerData>;

// The training tool's detector geometry: window 32, block 8, cell 4, stride 8,
// 9 bins (576 descriptor elements), and a training pixel size of 1 x 1.
const double unitPs[4] = {1, 1, 3, 1};

// Sets only the HOG1 descriptor; seg.hog2 keeps its default 64 x 128 window, hence the
// 3780-element context rows used further down. Kernels are added in list order, which is also the
// order in which they later take their columns of a sample row.
void configure(HOGSeg& seg, const Kernels& kernels)
{
    // The width of 576 follows from these arguments: blocks fit at (32 - 8) / 8 + 1 = 4 places
    // along an axis, so 16 blocks of 2 x 2 cells with 9 bins give 16 * 4 * 9 = 576.
    seg.initHOG(9, 8, 4, 8, 32, false);
    seg.setPixelSize(unitPs);
    for (const HOGSeg::KerData& k : kernels)
        seg.addKernel(k.ft, k.kt, k.sigma, k.deg);
}

const HOGSeg::KerData posGauss{HOGSeg::POS, MK::GAUSSIAN, 6, 2};
const HOGSeg::KerData hog2Gauss{HOGSeg::HOG2, MK::GAUSSIAN, 4, 2};
const HOGSeg::KerData hog1Gauss{HOGSeg::HOG1, MK::GAUSSIAN, 2, 2};

// A smooth random 8-bit slice with a bright disc in a dark ring at `c`, the
// disc being the mask.
void discSlice(cv::RNG& rng, cv::Point c, cv::Mat& img, cv::Mat& mask)
{
    img.create(60, 64, CV_8UC1);
    rng.fill(img, cv::RNG::UNIFORM, 60, 120);
    // The blur comes before the circles are drawn, so the noise is smooth while the ring and disc
    // keep sharp edges.
    cv::GaussianBlur(img, img, cv::Size(5, 5), 0);
    // The dark disc of radius 9 must be drawn first: the bright one of radius 5 then covers its
    // middle and leaves a ring about 4 pixels wide. In the other order the bright disc would
    // vanish.
    cv::circle(img, c, 9, cv::Scalar(20), cv::FILLED);
    cv::circle(img, c, 5, cv::Scalar(230), cv::FILLED);
    mask = cv::Mat::zeros(img.size(), CV_8UC1);
    // Same centre and radius as the bright disc, so a positive label always coincides with bright
    // pixels.
    cv::circle(mask, c, 5, cv::Scalar(255), cv::FILLED);
}

// Runs f and returns what it printed, which keeps trace lines out of the test log and lets tests
// match them. Calls must not be nested, because gtest allows one stdout capturer at a time. An
// exception leaving f would skip the closing call, so code expected to throw is caught inside f.
std::string captureOutput(const std::function<void()>& f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

} // namespace

// ---- Configuration and kernel lists ----

TEST(HOGSegConfig, ConstructionSetsTheTwoCollections)
{
    const HOGSeg seg;
    EXPECT_FALSE(seg.addImgOpt.posIsCenter) << "HOG1 samples: grid around the centre";
    EXPECT_FALSE(seg.addImgOpt.posOnly);
    EXPECT_TRUE(seg.hog2.addImgOpt.posOnly) << "one context window per slice";
    EXPECT_TRUE(seg.hog2.addImgOpt.posIsCenter);
    EXPECT_EQ(seg.hog2.addImgOpt.centerShiftMax, 0);
    // Half sizes: 15 pixels either side of the centre make the 31 x 31 square that the scoring
    // tests count.
    EXPECT_EQ(seg.segPatchSize05, cv::Size(15, 15));
    EXPECT_EQ(seg.hog2.hog.winSize, cv::Size(64, 128)) << "the descriptor's defaults";
}

// Adds the features as HOG2, HOG1, POS, an order that kernelListProblem refuses but addKernel
// accepts, and watches the use flags follow. A fourth kernel must throw. The LIN kernel is given
// sigma 0, which is allowed for that type.
TEST(HOGSegConfig, AddKernelSetsFlagsAndAllowsThree)
{
    HOGSeg seg;
    seg.addKernel(HOGSeg::HOG2, MK::WENDLAND, 3, 2);
    EXPECT_TRUE(seg.useHog2 && !seg.useHog1 && !seg.usePos);
    seg.addKernel(HOGSeg::HOG1, MK::LIN, 0, 2);
    seg.addKernel(HOGSeg::POS, MK::BSPLINE3, 4, 2);
    EXPECT_TRUE(seg.useHog2 && seg.useHog1 && seg.usePos);
    EXPECT_THROW(seg.addKernel(HOGSeg::POS, MK::GAUSSIAN, 1, 2), cv::Exception);
    seg.setTrainSize(cv::Size(7, 9));
    EXPECT_EQ(seg.addImgOpt.trainSize, cv::Size(7, 9));
}

namespace {

// One kernel list and the exact text kernelListProblem must return for it. The name becomes the
// test's suffix, so it has to be unique in the table and made of characters gtest accepts.
struct ListCase {
    const char* name;
    Kernels list;
    const char* problem; // empty: the list is fine
};

// gtest finds this overload by argument-dependent lookup, so it has to sit in the same namespace
// as the type. Without it a failure would print the struct's raw bytes instead of the case name.
void PrintTo(const ListCase& c, std::ostream* os)
{
    *os << c.name;
}

class SegKernelList : public testing::TestWithParam<ListCase> {};

} // namespace

// The texts are compared in full, so a change of wording in a message has to be made here as well.
TEST_P(SegKernelList, ProblemNamesTheFirstFault)
{
    EXPECT_EQ(HOGSeg::kernelListProblem(GetParam().list), GetParam().problem);
}

// The linear kernels carry sigmas of 0 and -3 and still appear in lists expected to be fine: the
// sigma rule applies to the other kernel types.
const HOGSeg::KerData posLin{HOGSeg::POS, MK::LIN, 0, 2};
const HOGSeg::KerData hog1Lin{HOGSeg::HOG1, MK::LIN, -3, 2};

// Kernel numbers in the messages count from 0. Where two faults meet, the expected text fixes
// which is reported: the fourth kernel of FourKernels also repeats HOG1, yet the count is named.
// The NaN case needs a test of the form "not greater than 0", because NaN <= 0 is false and would
// let the value through.
INSTANTIATE_TEST_SUITE_P(
    Table, SegKernelList,
    testing::Values(
        ListCase{"AllThreeInOrder", {posGauss, hog2Gauss, hog1Gauss}, ""},
        ListCase{"EachFeatureMayBeMissing", {posLin, hog1Lin}, ""},
        ListCase{"Hog2WithHog1", {hog2Gauss, hog1Gauss}, ""}, ListCase{"PosAlone", {posGauss}, ""},
        ListCase{"Empty", {}, "no segmentation kernel"},
        ListCase{"Hog2Alone",
                 {hog2Gauss},
                 "a HOG2 kernel alone cannot classify voxels: add a POS or HOG1 kernel"},
        ListCase{"Hog1BeforePos",
                 {hog1Gauss, posGauss},
                 "kernel 1: features must come in the order POS, HOG2, HOG1 (POS after HOG1)"},
        ListCase{"Hog1BeforeHog2",
                 {posGauss, hog1Gauss, hog2Gauss},
                 "kernel 2: features must come in the order POS, HOG2, HOG1 (HOG2 after HOG1)"},
        ListCase{"FeatureTwice", {posGauss, posLin}, "kernel 1: feature POS is given twice"},
        ListCase{"FourKernels",
                 {posGauss, hog2Gauss, hog1Gauss, hog1Gauss},
                 "kernel 3: more than three kernels"},
        ListCase{"UnknownFeature",
                 {HOGSeg::KerData{static_cast<HOGSeg::FeatType>(3), MK::LIN, 0, 2}},
                 "kernel 0: unknown feature code 3"},
        ListCase{"UnknownKernelType",
                 {HOGSeg::KerData{HOGSeg::POS, static_cast<MK::KernelType>(6), 1, 2}},
                 "kernel 0: unknown kernel type 6"},
        ListCase{"ZeroSigma",
                 {HOGSeg::KerData{HOGSeg::POS, MK::BSPLINE1, 0, 2}},
                 "kernel 0: sigma of a BSPLINE1 kernel must be positive, got 0"},
        ListCase{"NaNSigma",
                 {posGauss, HOGSeg::KerData{HOGSeg::HOG1, MK::POLY, NAN, 2}},
                 "kernel 1: sigma of a POLY kernel must be positive, got nan"}),
    [](const testing::TestParamInfo<ListCase>& info) { return info.param.name; });

// ---- SegCollection ----

namespace {

// A kernel list with the sample width it must produce. The width is the sum of the blocks present,
// e.g. 2 + 1 + 576 = 579 for POS, HOG2 and HOG1. A HOG2 block takes one column because it holds a
// row number, not the descriptor.
struct CollectCase {
    const char* name;
    Kernels list;
    int dimfeat; // 2 for POS, 1 for HOG2, 576 for HOG1
};

void PrintTo(const CollectCase& c, std::ostream* os)
{
    *os << c.name;
}

class SegCollection : public testing::TestWithParam<CollectCase> {
protected:
    // Two slices with the disc at other places, and one with an empty mask.
    void collect(HOGSeg& seg, int inc)
    {
        // One generator with a fixed seed runs through the three slices: their textures differ,
        // but each run of the test sees the same data.
        cv::RNG rng(7);
        const cv::Point centres[2] = {{30, 28}, {34, 31}};
        for (int s = 0; s < 3; ++s) {
            // s % 2 gives the third slice the first centre again. Its image keeps the disc; the
            // mask alone is cleared afterwards, so a sample taken there could only come from
            // ignoring the empty mask.
            discSlice(rng, centres[s % 2], img[s], mask[s]);
            if (s == 2)
                mask[s].setTo(0);
            HOGCompute::VecPoint corners;
            captureOutput([&] {
                seg.addImage2D(img[s], mask[s], seg.maskCenter(mask[s], nullptr), inc, corners);
            });
            centre[s] = seg.maskCenter(mask[s], nullptr);
            // A running total, not a count per slice: 63 after the first slice and 126 after the
            // second in the test with step 2, with no change after the third.
            count[s] = seg.getNfeatures();
        }
    }

    // Kept as members so that the tests can look up the label of a sample in the mask it came from
    // after collection has finished.
    cv::Mat img[3], mask[3];
    cv::Point centre[3];
    int count[3];
};

} // namespace

// Checks that the parallel stores stay in step: sample j has its own position and HOG1 descriptor,
// while the context index is shared by the samples of a slice. Had the empty slice added anything,
// the totals and the slice numbers below would be off.
TEST_P(SegCollection, RecordsFollowTheSamples)
{
    const CollectCase& c = GetParam();
    HOGSeg seg;
    configure(seg, c.list);
    // Half sizes again: 8 and 6 pixels to either side of the mask centre give the 17 x 13 region
    // counted below. The size has to be set before the samples are collected.
    seg.setTrainSize(cv::Size(8, 6));
    collect(seg, 2);
    const int n = seg.getNfeatures();
    // A 17 x 13 region at step 2: 9 x 7 grid positions per slice with a disc,
    // none for the empty mask.
    ASSERT_EQ(count[0], 63);
    // A fatal check, because the loop below indexes idxMix, trainPos and class_label up to n.
    ASSERT_EQ(n, 126);
    ASSERT_EQ(seg.idxMix.size(), static_cast<size_t>(n));
    EXPECT_EQ(seg.trainPos.size(), seg.usePos ? static_cast<size_t>(n) : 0u);
    EXPECT_EQ(seg.hog2.getNfeatures(), seg.useHog2 ? 2 : 0) << "one context window per slice";
    for (int j = 0; j < n; ++j) {
        const HOGSeg::IdxMix& r = seg.idxMix[j];
        // Slices are appended in order and the third adds nothing, so with 63 samples from the
        // first slice, indices 0 to 62 belong to slice 0 and 63 to 125 to slice 1.
        const int slice = j < count[0] ? 0 : 1;
        EXPECT_EQ(r.idx[HOGSeg::IdxMix::P], j);
        EXPECT_EQ(r.idx[HOGSeg::IdxMix::H1], j);
        if (seg.useHog2) {
            EXPECT_EQ(r.idx[HOGSeg::IdxMix::H2], slice);
        }
        if (!seg.usePos)
            continue;
        // The position is the window centre relative to the mask centre: it
        // lies in the training region, and the label is the mask's there.
        const cv::Point p = seg.trainPos[j];
        EXPECT_LE(std::abs(p.x), 8);
        EXPECT_LE(std::abs(p.y), 6);
        // Adding the mask centre turns the relative position back into image coordinates. A p of
        // (4, 0) lies within the disc of radius 5 and needs label 1; a p of (8, 0) lies outside it
        // and needs -1.
        const bool inMask = mask[slice].at<uchar>(centre[slice] + p) != 0;
        EXPECT_EQ(seg.class_label[j], inMask ? 1 : -1) << "sample " << j;
    }
}

// Builds the matrix handed to the SVM and checks its columns block by block, in the order x, y,
// context row, HOG1 descriptor, leaving out the blocks whose feature is not used.
TEST_P(SegCollection, SampleMatrixHasOneBlockPerFeature)
{
    const CollectCase& c = GetParam();
    HOGSeg seg;
    configure(seg, c.list);
    seg.setTrainSize(cv::Size(4, 4));
    collect(seg, 4);
    const int n = seg.getNfeatures();
    // Wraps the vector's memory without copying, so hog2.feature_vect must not grow or go away
    // while dataHog2 is in use. Without a HOG2 kernel the row argument is 0, which reshape takes
    // as "leave the row count as it is", and the matrix stays empty.
    seg.dataHog2 = cv::Mat(seg.hog2.feature_vect, false).reshape(1, seg.hog2.getNfeatures());
    MultipleKernel mk;
    int dimfeat = 0;
    // The kernels are set up after dataHog2, because the context member is built on those
    // descriptors; the call also returns the sample width that createSamplesMatrix needs.
    captureOutput([&] { dimfeat = seg.initMKernel(mk, seg.dataHog2); });
    ASSERT_EQ(dimfeat, c.dimfeat);
    ASSERT_EQ(mk.kers.size(), c.list.size());
    const cv::Mat full = seg.createSamplesMatrix(n, dimfeat, seg.trainPos, seg.feature_vect,
                                                 seg.hog2.feature_vect, seg.idxMix);
    ASSERT_EQ(full.type(), CV_32FC1);
    ASSERT_EQ(full.size(), cv::Size(dimfeat, n));
    const int D = 576;
    for (int i = 0; i < n; ++i) {
        const float* row = full.ptr<float>(i);
        int col = 0;
        if (seg.usePos) {
            EXPECT_EQ(row[0], seg.trainPos[i].x);
            EXPECT_EQ(row[1], seg.trainPos[i].y);
            col = 2;
        }
        if (seg.useHog2) {
            // The column holds the slice's row in dataHog2 as a float: 0 for the first slice's
            // samples, 1 for those of the second.
            EXPECT_EQ(row[col++], i < count[0] ? 0.f : 1.f) << "the context row itself";
        }
        if (seg.useHog1) {
            // A bytewise comparison is justified because the descriptor is expected to be carried
            // over unchanged, with no arithmetic that could round. Sample i starts at element i *
            // 576 of the flat store; the cast makes that product in size_t.
            EXPECT_EQ(std::memcmp(row + col, &seg.feature_vect[static_cast<size_t>(i) * D],
                                  D * sizeof(float)),
                      0)
                << "row " << i;
        }
    }
    // Members consume the blocks in list order; a context member wraps an index.
    for (size_t m = 0; m < c.list.size(); ++m) {
        // dynamic_cast yields null for a kernel that is not the index wrapper, so this tells
        // whether the member looks up rows of dataHog2 or works on its columns directly.
        const bool wrapped = dynamic_cast<MK::IndexedDataKernel*>(mk.kers[m].get()) != nullptr;
        EXPECT_EQ(wrapped, c.list[m].ft == HOGSeg::HOG2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SegCollection,
    testing::Values(CollectCase{"PosHog1", {posGauss, hog1Gauss}, 578},
                    CollectCase{"PosHog2Hog1", {posGauss, hog2Gauss, hog1Gauss}, 579},
                    CollectCase{"Hog1", {hog1Gauss}, 576}, CollectCase{"Pos", {posGauss}, 2},
                    CollectCase{"Hog2Hog1", {hog2Gauss, hog1Gauss}, 577},
                    CollectCase{"PosHog2", {posGauss, hog2Gauss}, 3}),
    [](const testing::TestParamInfo<CollectCase>& info) { return info.param.name; });

// With an empty descriptor matrix the HOG2 member is not wrapped and works on the index column as
// an ordinary number. The width stays 2 + 1 = 3.
TEST(HOGSegKernel, ContextMemberWithoutDescriptorsComparesTheIndices)
{
    HOGSeg seg;
    configure(seg, {posGauss, HOGSeg::KerData{HOGSeg::HOG2, MK::BSPLINE1, 2, 2}});
    MultipleKernel mk;
    std::string out;
    out = captureOutput([&] { EXPECT_EQ(seg.initMKernel(mk, cv::Mat()), 3); });
    ASSERT_EQ(mk.kers.size(), 2u);
    EXPECT_EQ(dynamic_cast<MK::IndexedDataKernel*>(mk.kers[1].get()), nullptr);
    // Index 1 against index 2: the linear B-spline of 1 / 2.
    const float x[3] = {0, 0, 1}, y[3] = {0, 0, 2};
    float k = 0;
    // The positions are equal, so the Gaussian factor is exp(0) = 1 and the product shows the
    // spline alone: 1 - |1 - 2| / 2 = 0.5.
    mk.calc(1, 3, x, y, &k);
    EXPECT_FLOAT_EQ(k, 0.5f);
    // One trace line per kernel with the running width, then the total.
    EXPECT_TRUE(std::regex_match(out, std::regex("dbg : src/HOGSeg.cpp : initMKernel  [0-9]+ 2\n"
                                                 "dbg : src/HOGSeg.cpp : initMKernel  [0-9]+ 3\n"
                                                 "dbg : src/HOGSeg.cpp : initMKernel  [0-9]+ 3\n")))
        << out;
}

// ---- Training: the decision's sign ----

namespace {

// A POS-only store: positives within distance 3 of the centre, negatives from
// 6 to 9 pixels away, in the given order.
void positionStore(HOGSeg& seg, bool positiveFirst)
{
    // The gap between distances 3 and 6 leaves the classes clearly apart. The loops yield 29
    // positives and 144 negatives, so the classes are also unequal in size.
    std::vector<std::pair<cv::Point, int>> samples;
    for (int y = -9; y <= 9; ++y)
        for (int x = -9; x <= 9; ++x) {
            const double r = std::hypot(x, y);
            if (r <= 3 || (r >= 6 && r <= 9))
                samples.emplace_back(cv::Point(x, y), r <= 3 ? 1 : -1);
        }
    // Sorting by label decides which class sample 0 belongs to. The sort is stable, so within a
    // class the scan order remains and the two variants differ only in which class comes first.
    std::stable_sort(samples.begin(), samples.end(), [&](const auto& a, const auto& b) {
        return positiveFirst ? a.second > b.second : a.second < b.second;
    });
    for (const auto& [p, label] : samples) {
        // Read before anything is appended, so that j is the index of the new sample. Position,
        // label, positive count and index record must be added together; train() refuses a store
        // whose records do not match its sample count.
        const int j = seg.getNfeatures();
        seg.trainPos.push_back(p);
        seg.class_label.push_back(label);
        seg.nbPos += label > 0;
        seg.idxMix.push_back(HOGSeg::IdxMix{{j, j, 0}});
    }
}

} // namespace

class SegDecisionSign : public testing::TestWithParam<bool> {};

// Trains on the same points with either class first and expects positive scores near the centre
// both times. A decision function whose sign followed the first label seen would fail one of the
// two.
TEST_P(SegDecisionSign, PositiveForThePositivesWhateverTheFirstLabel)
{
    HOGSeg seg;
    configure(seg, {HOGSeg::KerData{HOGSeg::POS, MK::GAUSSIAN, 2, 2}});
    positionStore(seg, GetParam());
    seg.initSVMParams(100, 0.5f);
    captureOutput([&] { seg.train(); });
    ASSERT_GT(seg.sv.rows, 0);
    // POS alone, so a support vector is just its x and y.
    ASSERT_EQ(seg.sv.cols, 2);
    // cv::Size is (width, height): the coefficients form a single row with one column per support
    // vector.
    ASSERT_EQ(seg.yalpha.size(), cv::Size(seg.sv.rows, 1));
    cv::Mat img(40, 40, CV_8UC1, cv::Scalar(0)), scores(img.size(), CV_32FC1);
    HOGCompute::VecPoint corners;
    std::vector<double> unused;
    // With the centre at (20, 20), the voxels checked below lie at distances 0, 2.2, 8 and 8.5:
    // two within the positives' radius of 3 and two in the negatives' ring from 6 to 9.
    captureOutput([&] { seg.applysvm2D(img, scores, unused, corners, cv::Point(20, 20)); });
    EXPECT_GT(scores.at<float>(20, 20), 0);
    EXPECT_GT(scores.at<float>(22, 21), 0);
    EXPECT_LT(scores.at<float>(28, 20), 0);
    EXPECT_LT(scores.at<float>(14, 14), 0);
}

// The parameter is true when the positives come first.
INSTANTIATE_TEST_SUITE_P(FirstSample, SegDecisionSign, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Positive" : "Negative";
                         });

// train() must throw in two states: without a kernel, and with a sample whose index record is
// absent.
TEST(HOGSegTraining, PreconditionsAreAssertions)
{
    HOGSeg none;
    EXPECT_THROW(none.train(), cv::Exception) << "no kernel";
    // A hard negative adds a sample without its records.
    HOGSeg seg;
    configure(seg, {posGauss});
    positionStore(seg, false);
    cv::Mat response(40, 40, CV_32FC1, cv::Scalar(0)), mask(40, 40, CV_8UC1, cv::Scalar(0));
    // One response of 5 above the zero background, where the mask is 0 as well, makes exactly one
    // false positive to add.
    response.at<float>(20, 20) = 5;
    captureOutput([&] {
        seg.addFalsePositive2D(response, cv::Mat(40, 40, CV_8UC1, cv::Scalar(9)), mask, 0, true);
    });
    ASSERT_EQ(static_cast<size_t>(seg.getNfeatures()), seg.idxMix.size() + 1);
    seg.initSVMParams(100, 0.5f);
    // EXPECT_THROW sits inside the captured function, so the exception is consumed there and the
    // capture is closed properly.
    captureOutput([&] { EXPECT_THROW(seg.train(), cv::Exception); });
}

// ---- Scoring by hand-made models ----

namespace {

// Reference value exp(-|x - y|^2 / (2 sigma^2)), summed in double so that its own rounding stays
// far below the tolerance of the float scores it is compared with.
double gaussian(const float* x, const float* y, int n, double sigma)
{
    double d2 = 0;
    for (int k = 0; k < n; ++k)
        d2 += (static_cast<double>(x[k]) - y[k]) * (static_cast<double>(x[k]) - y[k]);
    return std::exp(-d2 / (2 * sigma * sigma));
}

double dot(const float* x, const float* y, int n)
{
    double s = 0;
    for (int k = 0; k < n; ++k)
        s += static_cast<double>(x[k]) * y[k];
    return s;
}

// The generator is a temporary made from the seed, so equal arguments give equal matrices and the
// result does not depend on the order in which tests run.
cv::Mat randomMat(int rows, int cols, float lo, float hi, uint64 seed)
{
    cv::Mat m(rows, cols, CV_32FC1);
    cv::RNG(seed).fill(m, cv::RNG::UNIFORM, lo, hi);
    return m;
}

// A POS-only model scoring b + exp(-r^2 / (2 sigma^2)) at distance r from the
// centre point: one support vector at relative position (0, 0).
void peakModel(HOGSeg& seg, double sigma, double b)
{
    configure(seg, {HOGSeg::KerData{HOGSeg::POS, MK::GAUSSIAN, sigma, 2}});
    // The support vector has two columns because POS is the sole kernel; with coefficient 1 the
    // score is the bare Gaussian plus b, and b + 1 at the centre itself.
    seg.sv = (cv::Mat_<float>(1, 2) << 0, 0);
    seg.yalpha = (cv::Mat_<float>(1, 1) << 1);
    seg.b = b;
}

cv::Mat texturedSlice(int rows, int cols, uint64 seed)
{
    cv::Mat img(rows, cols, CV_8UC1);
    cv::RNG(seed).fill(img, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(img, img, cv::Size(7, 7), 0);
    return img;
}

} // namespace

// POS (Gaussian) x HOG2 (Gaussian on the stored context descriptor) x HOG1
// (linear), with random support vectors: every voxel of the square gets
// b + sum yalpha_j K(sv_j, x), computed here from OpenCV's descriptors.
TEST(HOGSegScoring, SquareHoldsTheDecisionValueOfEachVoxel)
{
    HOGSeg seg;
    configure(seg, {posGauss, hog2Gauss, HOGSeg::KerData{HOGSeg::HOG1, MK::LIN, 0, 2}});
    // D2 is the length of the default 64 x 128 descriptor: 7 x 15 block positions of 4 cells with
    // 9 bins, 105 * 36 = 3780.
    const int nsv = 4, D = 576, D2 = 3780;
    seg.dataHog2 = randomMat(3, D2, 0, 0.1f, 1);
    seg.sv = randomMat(nsv, 3 + D, -0.1f, 0.1f, 2);
    // The rows are out of order and row 2 is used twice, so a scorer that took the support
    // vector's own number as the context row would give wrong values.
    const float contextRows[nsv] = {2, 0, 1, 2};
    for (int j = 0; j < nsv; ++j) {
        // The random values in the first three columns are replaced by whole positions, (-4, 2),
        // (-1, 1), (2, 0) and (5, -1), and by valid row numbers. Random fractions there would not
        // name a row of dataHog2.
        seg.sv.at<float>(j, 0) = static_cast<float>(3 * j - 4);
        seg.sv.at<float>(j, 1) = static_cast<float>(2 - j);
        seg.sv.at<float>(j, 2) = contextRows[j];
    }
    seg.yalpha = (cv::Mat_<float>(1, nsv) << 0.5f, -1.25f, 2.f, -0.75f);
    seg.b = 0.125;

    const cv::Mat img = texturedSlice(160, 150, 3);
    // The context window spans x from 43 to 106 and y from 16 to 143, and the HOG1 windows stay
    // within it in x and y, so the reference needs no border handling.
    const cv::Point ctr(75, 80); // every window wholly inside the slice
    cv::Mat scores(img.size(), CV_32FC1);
    HOGCompute::VecPoint corners;
    std::vector<double> unused;
    captureOutput([&] { seg.applysvm2D(img, scores, unused, corners, ctr); });
    ASSERT_EQ(corners.size(), 31u * 31u);
    // The first scored voxel is 15 pixels up and left of the centre, and its 32-pixel window
    // starts another 16 further: (75, 80) gives (44, 49).
    EXPECT_EQ(corners.front(), ctr - cv::Point(15, 15) - cv::Point(16, 16));

    std::vector<float> context;
    // One descriptor serves the whole slice, as its window is centred on ctr: the corner is half
    // of 64 x 128 before it. The explicit location list makes OpenCV compute this single window.
    seg.hog2.hog.compute(img, context, cv::Size(1, 1), cv::Size(0, 0), {ctr - cv::Point(32, 64)});
    ASSERT_EQ(context.size(), static_cast<size_t>(D2));
    double worst = 0;
    for (int y = 0; y < img.rows; ++y)
        for (int x = 0; x < img.cols; ++x) {
            const float got = scores.at<float>(y, x);
            // Outside the square the score must be exactly the marker -1000, which later tests use
            // to tell unscored voxels from scored ones.
            if (std::abs(x - ctr.x) > 15 || std::abs(y - ctr.y) > 15) {
                ASSERT_EQ(got, -1000.f) << x << "," << y;
                continue;
            }
            std::vector<float> desc;
            seg.hog.compute(img, desc, cv::Size(1, 1), cv::Size(0, 0), {cv::Point(x - 16, y - 16)});
            const float pos[2] = {static_cast<float>(x - ctr.x), static_cast<float>(y - ctr.y)};
            double expected = seg.b;
            for (int j = 0; j < nsv; ++j) {
                const float* s = seg.sv.ptr<float>(j);
                // Column 2 of the support vector picks the stored context row; its descriptor, not
                // the number, enters the Gaussian.
                const float* stored = seg.dataHog2.ptr<float>(static_cast<int>(s[2]));
                expected += seg.yalpha.at<float>(j) * gaussian(s, pos, 2, 6) *
                            gaussian(stored, context.data(), D2, 4) * dot(s + 3, desc.data(), D);
            }
            // A relative error, with 1e-3 added to the divisor so that voxels whose expected score
            // is close to 0 neither divide by zero nor dominate the maximum.
            worst = std::max(worst, std::abs(got - expected) / (1e-3 + std::abs(expected)));
        }
    EXPECT_LT(worst, 1e-4);
}

namespace {

// A centre on a slice 50 wide and 40 high, and the part of the 31 x 31 square around it that lies
// on the slice.
struct EdgeCase {
    const char* name;
    cv::Point ctr;
    cv::Rect scored; // voxels that get a score
};

void PrintTo(const EdgeCase& c, std::ostream* os)
{
    *os << c.name;
}

class SegSquareEdges : public testing::TestWithParam<EdgeCase> {};

} // namespace

TEST_P(SegSquareEdges, SquareIsClippedToTheSlice)
{
    const EdgeCase& c = GetParam();
    HOGSeg seg;
    // Even in the square's corner, where r^2 = 15^2 + 15^2 = 450, the score is 0.5 + exp(-450 /
    // 72), about 0.502. The comparison with 0.5 therefore counts scored voxels exactly.
    peakModel(seg, 6, 0.5); // every scored voxel is above 0.5
    cv::Mat scores(40, 50, CV_32FC1);
    HOGCompute::VecPoint corners;
    std::vector<double> unused;
    captureOutput(
        [&] { seg.applysvm2D(texturedSlice(40, 50, 4), scores, unused, corners, c.ctr); });
    EXPECT_EQ(corners.size(), static_cast<size_t>(c.scored.area()));
    EXPECT_EQ(cv::countNonZero(scores > 0.5f), c.scored.area());
    // Scored and marked voxels together must cover the slice, so nothing is left unwritten in
    // scores, which starts out uninitialised.
    EXPECT_EQ(cv::countNonZero(scores == -1000.f), 40 * 50 - c.scored.area());
    // The case without a centre has no region to look at, and reading the score at (-1, -1) would
    // be out of bounds.
    if (c.ctr.x >= 0) {
        EXPECT_EQ(cv::countNonZero(scores(c.scored) > 0.5f), c.scored.area());
        EXPECT_FLOAT_EQ(scores.at<float>(c.ctr.y, c.ctr.x), 1.5f) << "relative position (0, 0)";
    }
}

// At centre (0, 0) columns and rows 0 to 15 remain, 16 x 16 = 256 voxels; at (49, 39) it is
// columns 34 to 49 and rows 24 to 39. A centre of (-1, -1) stands for a slice without one and
// leaves all 2000 voxels at -1000.
INSTANTIATE_TEST_SUITE_P(Table, SegSquareEdges,
                         testing::Values(EdgeCase{"Inside", {25, 20}, {10, 5, 31, 31}},
                                         EdgeCase{"Corner", {0, 0}, {0, 0, 16, 16}},
                                         EdgeCase{"FarCorner", {49, 39}, {34, 24, 16, 16}},
                                         EdgeCase{"NoCentre", {-1, -1}, {0, 0, 0, 0}}),
                         [](const testing::TestParamInfo<EdgeCase>& info) {
                             return info.param.name;
                         });

// The centre volume's centre is carried onto the resampled slice: a model that
// peaks at relative position (0, 0) puts the response maximum back on the
// centre voxel whatever the image's pixel size.
class SegCentrePixelSize : public testing::TestWithParam<cv::Vec2d> {};

TEST_P(SegCentrePixelSize, ScoredSquareLandsOnTheCentre)
{
    HOGSeg seg;
    peakModel(seg, 4, 0);
    const double ps[2] = {GetParam()[0], GetParam()[1]};
    const cv::Point centres[3] = {{57, 31}, {20, 62}, {70, 70}};
    cv::Mat img = volume({80, 90, 3}, CV_8U), ctr = volume({80, 90, 3}, CV_8U);
    // A constant image is enough: the model has a POS kernel alone, so its scores depend on the
    // position and not on the grey values.
    img.setTo(100);
    ctr.setTo(0);
    Mat3D c(ctr);
    for (int z = 0; z < 3; ++z)
        c.getslice(z, 0).at<uchar>(centres[z].y, centres[z].x) = 1;
    cv::Mat svmout;
    captureOutput([&] { seg.applysvm(img, svmout, ps, &ctr); });
    const Mat3D out(svmout);
    for (int z = 0; z < 3; ++z) {
        cv::Point peak;
        cv::minMaxLoc(out.getslice(z, 0), nullptr, nullptr, nullptr, &peak);
        // One resampled pixel of error at most.
        EXPECT_LE(std::abs(peak.x - centres[z].x), std::ceil(1 / ps[1])) << "slice " << z;
        // The model works at pixel size 1, so one resampled pixel covers 1 / ps original ones.
        // ps[0] belongs to the rows (y) and ps[1] to the columns (x): 0.7 allows ceil(1.43) = 2
        // voxels in y, and 0.4 allows ceil(2.5) = 3 in x.
        EXPECT_LE(std::abs(peak.y - centres[z].y), std::ceil(1 / ps[0])) << "slice " << z;
    }
}

// The sizes cover no change, enlarging, shrinking and unequal axes, so exchanged row and column
// factors would move the peak.
INSTANTIATE_TEST_SUITE_P(Table, SegCentrePixelSize,
                         testing::Values(cv::Vec2d(1, 1), cv::Vec2d(0.5, 0.8), cv::Vec2d(2, 1.5),
                                         cv::Vec2d(0.7, 0.4)));

// ---- Model file ----

namespace {

// Lists the top-level keys in file order, so a comparison with the result fixes the order of the
// entries as well as their names.
std::vector<std::string> topKeys(const std::string& file)
{
    cv::FileStorage fs(file, cv::FileStorage::READ);
    std::vector<std::string> keys;
    for (const cv::FileNode& node : fs.root())
        keys.push_back(node.name());
    return keys;
}

} // namespace

// Saves a POS and linear HOG1 model, checks the file's text and key order, then loads it into a
// fresh object. The kernel name is padded with blanks to 8 characters, the length of GAUSSIAN, and
// must still be recognised on reading.
TEST(HOGSegModelFile, LinearKernelIsWrittenPaddedAndReadBackAsLin)
{
    TempDir tmp;
    HOGSeg seg;
    configure(seg, {posGauss, hog1Lin});
    seg.sv = randomMat(2, 578, -1, 1, 5);
    seg.yalpha = (cv::Mat_<float>(1, 2) << 1, -1);
    seg.b = -0.25;
    seg.save(tmp.path("m"));
    const std::string text = readFile(tmp.path("m.yml"));
    EXPECT_NE(text.find("HOGSegKerKer_1: LIN     \n"), std::string::npos) << text.substr(0, 2000);
    // The HOG2 descriptor settings are written even though no HOG2 kernel is in use, whereas
    // dataHog2 is absent.
    EXPECT_EQ(topKeys(tmp.path("m.yml")),
              (std::vector<std::string>{
                  "HOG", "ps0", "ps1", "HOG2", "HOGSegNKernel", "HOGSegKerFeat_0", "HOGSegKerKer_0",
                  "HOGSegKerSig_0", "HOGSegKerDeg_0", "HOGSegKerFeat_1", "HOGSegKerKer_1",
                  "HOGSegKerSig_1", "HOGSegKerDeg_1", "HOGSegb", "HOGSegyalpha", "HOGSegsv"}));
    HOGSeg back;
    const std::string out = captureOutput([&] { back.load(tmp.path("m")); });
    ASSERT_EQ(back.kersData.size(), 2u);
    EXPECT_EQ(back.kersData[1].kt, MK::LIN);
    EXPECT_EQ(back.kersData[1].ft, HOGSeg::HOG1);
    // The linear kernel's negative sigma has to survive the round trip unchanged rather than be
    // refused or normalised.
    EXPECT_EQ(back.kersData[1].sigma, -3);
    EXPECT_EQ(back.kersData[0].kt, MK::GAUSSIAN);
    EXPECT_EQ(back.kersData[0].sigma, 6);
    EXPECT_EQ(back.kersData[0].deg, 2);
    EXPECT_EQ(back.b, -0.25);
    EXPECT_TRUE(sameBytes(back.sv, seg.sv));
    EXPECT_TRUE(sameBytes(back.yalpha, seg.yalpha));
    EXPECT_TRUE(back.usePos && back.useHog1 && !back.useHog2);
    EXPECT_TRUE(back.dataHog2.empty());
    // usePos, useHog1, useHog2.
    EXPECT_TRUE(std::regex_match(out, std::regex("dbg : src/HOGSeg.cpp : read  [0-9]+ 1\n"
                                                 "dbg : src/HOGSeg.cpp : read  [0-9]+ 1\n"
                                                 "dbg : src/HOGSeg.cpp : read  [0-9]+ 0\n")))
        << out;
}

namespace {

// Two ways to damage a model: spoil changes the object before it is saved, and from/to edits the
// text afterwards, for states that are simpler to write than to build. An empty message means that
// loading must succeed.
struct BadModelCase {
    const char* name;
    std::function<void(HOGSeg&)> spoil; // applied to a valid hand-made model before writing
    std::string from, to;               // then this text replaced in the file
    const char* message;
};

void PrintTo(const BadModelCase& c, std::ostream* os)
{
    *os << c.name;
}

class SegBadModel : public testing::TestWithParam<BadModelCase> {};

} // namespace

// Builds a small valid model, damages it as the case says, and compares the complete error text
// that load() raises.
TEST_P(SegBadModel, IsRefusedWithTheReason)
{
    const BadModelCase& c = GetParam();
    TempDir tmp;
    HOGSeg seg;
    configure(seg, {posGauss, hog2Gauss, hog1Lin});
    seg.dataHog2 = randomMat(2, 3780, 0, 1, 6);
    // The 579 columns are 2 for POS, 1 for the context row and 576 for HOG1.
    seg.sv = randomMat(3, 579, -1, 1, 7);
    for (int j = 0; j < 3; ++j)
        seg.sv.at<float>(j, 2) = static_cast<float>(j % 2);
    seg.yalpha = randomMat(1, 3, -1, 1, 8);
    if (c.spoil)
        c.spoil(seg);
    seg.save(tmp.path("m"));
    if (!c.from.empty()) {
        std::string text = readFile(tmp.path("m.yml"));
        const size_t at = text.find(c.from);
        // Stops the test if the text to replace is not in the file. A change of the file format
        // would otherwise leave the model undamaged and the case would test something else.
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before load() opens the file.
        std::ofstream(tmp.path("m.yml")) << text;
    }
    HOGSeg back;
    std::string what;
    const std::string out = captureOutput([&] {
        try {
            back.load(tmp.path("m"));
        } catch (const cv::Exception& e) {
            // err holds the bare message, without the file, line and function that OpenCV adds to
            // what().
            what = e.err;
        }
    });
    EXPECT_EQ(what, c.message) << out;
    // An unknown kernel name must also leave a trace line, in addition to the exception.
    if (c.to.find("FOO") != std::string::npos) {
        EXPECT_TRUE(std::regex_search(out, std::regex("read  [0-9]+  Unknown kernel FOO\n")))
            << out;
    }
}

// Feature codes in the file are 0 for POS, 1 for HOG1 and 2 for HOG2. FeaturesOutOfOrder therefore
// turns kernel 0 into HOG1, and the fault is reported at kernel 1, the HOG2 that follows it.
// MatrixClaimingMoreRows leaves the 3 * 579 = 1737 values in place and changes only the row count,
// so size and content disagree.
INSTANTIATE_TEST_SUITE_P(
    Table, SegBadModel,
    testing::Values(
        BadModelCase{"Valid", nullptr, "", "", ""},
        BadModelCase{"UnknownKernelName", nullptr, "HOGSegKerKer_1: GAUSSIAN",
                     "HOGSegKerKer_1: FOO", "unknown kernel FOO"},
        BadModelCase{"FourKernels", nullptr, "HOGSegNKernel: 3", "HOGSegNKernel: 4",
                     "4 kernels, at most 3 are possible"},
        BadModelCase{"FeatureCodeOutside", nullptr, "HOGSegKerFeat_0: 0", "HOGSegKerFeat_0: 5",
                     "kernel 0: unknown feature code 5"},
        BadModelCase{"FeaturesOutOfOrder", nullptr, "HOGSegKerFeat_0: 0", "HOGSegKerFeat_0: 1",
                     "kernel 1: features must come in the order POS, HOG2, HOG1 (HOG2 after HOG1)"},
        BadModelCase{"FeatureTwice", nullptr, "HOGSegKerFeat_1: 2", "HOGSegKerFeat_1: 0",
                     "kernel 1: feature POS is given twice"},
        BadModelCase{"ZeroSigma", nullptr, "HOGSegKerSig_0: 6.", "HOGSegKerSig_0: 0.",
                     "kernel 0: sigma of a GAUSSIAN kernel must be positive, got 0"},
        BadModelCase{"Untrained", [](HOGSeg& s) { s.sv.release(); }, "", "",
                     "no trained classifier (HOGSegsv, HOGSegyalpha)"},
        BadModelCase{"SupportVectorsOfOtherWidth",
                     [](HOGSeg& s) { s.sv = s.sv.colRange(0, 578).clone(); }, "", "",
                     "HOGSegsv has 578 columns, the kernels need 579"},
        BadModelCase{"CoefficientsOfOtherCount",
                     [](HOGSeg& s) { s.yalpha = s.yalpha.colRange(0, 2).clone(); }, "", "",
                     "HOGSegyalpha has 1 x 2 values for 3 support vectors"},
        BadModelCase{"DoubleMatrices", [](HOGSeg& s) { s.sv.convertTo(s.sv, CV_64F); }, "", "",
                     "HOGSegsv must be a matrix of 32-bit floats (opencv-matrix, dt f)"},
        BadModelCase{"ContextRowOutside", [](HOGSeg& s) { s.sv.at<float>(1, 2) = 2; }, "", "",
                     "support vector 1 names row 2 of dataHog2, which has 2 rows"},
        BadModelCase{"FeatureCodeNotWhole", nullptr, "HOGSegKerFeat_0: 0", "HOGSegKerFeat_0: 0.5",
                     "HOGSegKerFeat_0 must be a whole number"},
        BadModelCase{
            "NaNSupportVector",
            [](HOGSeg& s) { s.sv.at<float>(0, 5) = std::numeric_limits<float>::quiet_NaN(); }, "",
            "", "HOGSegsv holds a value that is not a finite number"},
        BadModelCase{
            "InfiniteCoefficient",
            [](HOGSeg& s) { s.yalpha.at<float>(0, 1) = -std::numeric_limits<float>::infinity(); },
            "", "", "HOGSegyalpha holds a value that is not a finite number"},
        BadModelCase{
            "NaNContext",
            [](HOGSeg& s) { s.dataHog2.at<float>(1, 7) = std::numeric_limits<float>::quiet_NaN(); },
            "", "", "dataHog2 holds a value that is not a finite number"},
        BadModelCase{"InfiniteBias",
                     [](HOGSeg& s) { s.b = std::numeric_limits<double>::infinity(); }, "", "",
                     "HOGSegb must be a finite number, got inf"},
        BadModelCase{"HugeContextWindow", nullptr,
                     "HOG2: !!opencv-object-detector-hog\n   winSize: [ 64, 128 ]",
                     "HOG2: !!opencv-object-detector-hog\n   winSize: [ 4096, 128 ]",
                     "winSize must be two whole numbers from 1 to 512"},
        // Refused before OpenCV would allocate 300000 x 579 floats.
        BadModelCase{"MatrixClaimingMoreRows", nullptr, "rows: 3\n   cols: 579",
                     "rows: 300000\n   cols: 579", "HOGSegsv has 1737 values for 300000 x 579"}),
    [](const testing::TestParamInfo<BadModelCase>& info) { return info.param.name; });

// ---- Training and scoring on phantoms ----

namespace {

// A phantom volume as the tools read it: 8-bit, its range stretched to 0..255.
cv::Mat eightBit(const cv::Mat& v)
{
    double lo, hi;
    cv::minMaxIdx(v, &lo, &hi);
    cv::Mat out;
    // Maps lo to 0 and hi to 255. With lo = 100 and hi = 610 the scale is 0.5 and the offset -50,
    // so 300 becomes 100. The volume must not be constant, since hi - lo is the divisor.
    v.convertTo(out, CV_8U, 255 / (hi - lo), -lo * 255 / (hi - lo));
    return out;
}

struct PhantomData {
    cv::Mat image, mask;
    double ps[4];
};

// The seed selects the phantom, so equal seeds reproduce the same data and different seeds give
// training and test volumes of their own.
PhantomData phantom(std::uint64_t seed, int slices)
{
    Phantom::Options o;
    o.seed = seed;
    o.cols = o.rows = 96;
    o.slices = slices;
    const Phantom p(o);
    PhantomData d{eightBit(p.image()), p.cordMask(), {}};
    // ps is filled after the struct is built, because pixelSize writes into the array it is given.
    p.pixelSize(d.ps);
    return d;
}

// Voxel accuracy of the sign of the scores in the scored squares (the voxels
// not at -1000) against the mask, and the mean score in and out of the mask.
struct Agreement {
    int scored = 0, correct = 0;
    double sumIn = 0, sumOut = 0;
    int nIn = 0, nOut = 0;
    // Needs at least one scored voxel; the cast keeps the division from being done in integers.
    double accuracy() const { return static_cast<double>(correct) / scored; }
};

Agreement agreement(const cv::Mat& svmout, const cv::Mat& mask)
{
    Agreement a;
    const Mat3D s(svmout), m(mask);
    for (int z = 0; z < s.getnslice(); ++z) {
        const cv::Mat sz = s.getslice(z, 0), mz = m.getslice(z, 0);
        for (int y = 0; y < sz.rows; ++y)
            for (int x = 0; x < sz.cols; ++x) {
                const float v = sz.at<float>(y, x);
                // The exact comparison works because the marker is a stored constant and not a
                // computed result.
                if (v == -1000.f)
                    continue;
                const bool in = mz.at<uchar>(y, x) != 0;
                ++a.scored;
                // A score of exactly 0 counts as outside the cord, in line with v > 0 meaning
                // inside.
                a.correct += (v > 0) == in;
                (in ? a.sumIn : a.sumOut) += v;
                ++(in ? a.nIn : a.nOut);
            }
    }
    return a;
}

} // namespace

namespace {

// The name is also the key of the model and score caches, so two cases with the same name would
// share one model.
struct PhantomCase {
    const char* name;
    Kernels list;
};

void PrintTo(const PhantomCase& c, std::ostream* os)
{
    *os << c.name;
}

} // namespace

// Models trained once per kernel list on 5 slices of one phantom (HOG1
// samples on a grid of step 2 within 12 pixels of the cord centre), scored on
// 3 slices of another phantom around its cord centres.
class SegPhantom : public testing::TestWithParam<PhantomCase> {
protected:
    // Training uses seed 1 with 5 slices and testing seed 2 with 3 slices, so no test slice has
    // been seen in training. The data is made once for the suite and shared by its tests.
    static void SetUpTestSuite()
    {
        train = std::make_unique<PhantomData>(phantom(1, 5));
        test = std::make_unique<PhantomData>(phantom(2, 3));
    }
    static void TearDownTestSuite()
    {
        models.clear();
        scores.clear();
        train.reset();
        test.reset();
    }

    // Trains on first use and returns the cached model afterwards, so the tests can run in any
    // order or alone. The reference stays valid while other models are added, as the object is
    // held by a unique_ptr in the map.
    static HOGSeg& model(const PhantomCase& c)
    {
        std::unique_ptr<HOGSeg>& m = models[c.name];
        if (!m) {
            m = std::make_unique<HOGSeg>();
            configure(*m, c.list);
            // Order matters here: the kernels and the sampling region come before addImage, which
            // collects the samples, and the SVM parameters before train.
            m->setTrainSize(cv::Size(12, 12));
            captureOutput([&] {
                m->addImage(train->image, train->mask, 2, train->ps);
                m->initSVMParams(1000, 0.5f);
                m->train();
            });
        }
        return *m;
    }

    // The scores of the model trained for `c`, computed once.
    static const cv::Mat& modelScores(const PhantomCase& c)
    {
        cv::Mat& s = scores[c.name];
        // An empty matrix means not scored yet. model() finishes its own output capture before
        // score() starts another.
        if (s.empty())
            s = score(model(c));
        return s;
    }

    // Scores any model on the test volume, not just a cached one, so a reloaded model goes through
    // the same path. The cord mask serves as the centre volume that places the scored square in
    // the slices.
    static cv::Mat score(const HOGSeg& m)
    {
        cv::Mat svmout;
        captureOutput([&] { m.applysvm(test->image, svmout, test->ps, &test->mask); });
        return svmout;
    }

    static std::unique_ptr<PhantomData> train, test;
    static std::map<std::string, std::unique_ptr<HOGSeg>> models;
    static std::map<std::string, cv::Mat> scores;
};

std::unique_ptr<PhantomData> SegPhantom::train, SegPhantom::test;
std::map<std::string, std::unique_ptr<HOGSeg>> SegPhantom::models;
std::map<std::string, cv::Mat> SegPhantom::scores;

// Accuracy alone could look good if one class far outnumbered the other, so the mean scores inside
// and outside the cord must also have opposite signs.
TEST_P(SegPhantom, SeparatesCordFromSurroundingsOnHeldOutSlices)
{
    const HOGSeg& m = model(GetParam());
    ASSERT_GT(m.sv.rows, 0);
    // The flags act as 0 or 1: 2 + 576 = 578 columns without the context kernel and 579 with it.
    EXPECT_EQ(m.sv.cols, m.usePos * 2 + m.useHog2 + m.useHog1 * 576);
    const Agreement a = agreement(modelScores(GetParam()), test->mask);
    // The full 31 x 31 square in 3 slices, 2883 voxels, so no square is clipped or missing.
    EXPECT_EQ(a.scored, 3 * 31 * 31);
    EXPECT_GT(a.nIn, 100);
    EXPECT_GT(a.accuracy(), 0.9);
    EXPECT_GT(a.sumIn / a.nIn, 0) << "mean score in the cord";
    EXPECT_LT(a.sumOut / a.nOut, 0) << "mean score around it";
}

// Demands equal bytes rather than close values, so the file must keep the numbers at full
// precision, including the context descriptors when HOG2 is used.
TEST_P(SegPhantom, ModelReadBackGivesIdenticalScores)
{
    const HOGSeg& m = model(GetParam());
    TempDir tmp;
    m.save(tmp.path("m"));
    EXPECT_EQ(readFile(tmp.path("m.yml")).find("dataHog2:") != std::string::npos, m.useHog2);
    HOGSeg back;
    captureOutput([&] { back.load(tmp.path("m")); });
    EXPECT_EQ(back.dataHog2.empty(), !m.useHog2);
    EXPECT_TRUE(sameBytes(score(back), modelScores(GetParam())));
}

// Against the scores computed with the default thread count (2 on the
// development machine).
TEST_P(SegPhantom, ScoresDoNotDependOnTheThreadCount)
{
    // Fetched before the thread count is changed; if the cache is empty, this is where the model
    // is trained and scored with the default count.
    const cv::Mat& many = modelScores(GetParam());
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    // Calls score() directly, because modelScores() would return the cached result and compare it
    // with itself.
    const cv::Mat one = score(model(GetParam()));
    // The setting outlives the test, so it is restored before the comparison, whatever its result.
    omp_set_num_threads(threads);
    EXPECT_TRUE(sameBytes(one, many));
}

// The two lists differ in the context kernel alone, so the tests run once without stored context
// descriptors and once with them.
INSTANTIATE_TEST_SUITE_P(
    Table, SegPhantom,
    testing::Values(PhantomCase{"PosHog1", {posGauss, hog1Gauss}},
                    PhantomCase{"PosHog2Hog1", {posGauss, hog2Gauss, hog1Gauss}}),
    [](const testing::TestParamInfo<PhantomCase>& info) { return info.param.name; });
