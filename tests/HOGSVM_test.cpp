#include "HOGSVM.h"
#include "Mat3D.h"
#include "NiftiIO.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

using namespace zevra;
using zevra::test::ScopedEnv;
using zevra::test::volume;

namespace {

// The training tool's default geometry: window 32, block 8, cell 4, stride 8,
// 9 bins, so D = 576.
const int win = 32;
void initToolDefaults(HOGCompute& c) { c.initHOG(9, 8, 4, 8, win, false); }

// Dot product of the first D detector elements with `x`, plus the last one.
double detectorScore(const std::vector<float>& det, const float* x)
{
    double s = det.back();
    for (size_t k = 0; k + 1 < det.size(); ++k)
        s += static_cast<double>(det[k]) * x[k];
    return s;
}

void addSample(HOGSVM& svm, const cv::Mat& window, int label)
{
    std::vector<float> d;
    svm.hog.compute(window, d);
    svm.feature_vect.insert(svm.feature_vect.end(), d.begin(), d.end());
    svm.class_label.push_back(label);
    if (label > 0)
        ++svm.nbPos;
}

// Noisy background, with a bright disc at `centre` when `blob` is set.
cv::Mat syntheticWindow(cv::RNG& rng, bool blob, cv::Point centre)
{
    cv::Mat img(win, win, CV_8UC1);
    rng.fill(img, cv::RNG::UNIFORM, 40, 80);
    if (blob)
        cv::circle(img, centre, 5 + rng.uniform(0, 3), cv::Scalar(220), cv::FILLED, cv::LINE_AA);
    cv::GaussianBlur(img, img, cv::Size(3, 3), 0);
    return img;
}

// Positives: a blob at the window centre. Negatives: background only, or a
// blob far from the centre.
void fillBlobStore(HOGSVM& svm, int nPos, int nNeg)
{
    cv::RNG rng(12345);
    for (int i = 0; i < nPos; ++i) {
        const cv::Point centre(16 + rng.uniform(-1, 2), 16 + rng.uniform(-1, 2));
        addSample(svm, syntheticWindow(rng, true, centre), 1);
    }
    for (int i = 0; i < nNeg; ++i) {
        const bool blob = i % 2 == 1;
        const cv::Point corner(rng.uniform(0, 2) * 26 + 3, rng.uniform(0, 2) * 26 + 3);
        addSample(svm, syntheticWindow(rng, blob, corner), -1);
    }
}

std::string expectedTrainingLines(const HOGSVM& svm, size_t D)
{
    std::ostringstream s;
    s << "alpha and svidx size[1 x 1] and [1 x 1]\n"
      << "w size[" << D << " x 1]\n"
      << "rho " << -static_cast<double>(svm.hog.svmDetector.back()) << "\n";
    return s.str();
}

} // namespace

TEST(HOGSVMParams, WeightOrderAndC)
{
    HOGSVM svm;
    svm.initSVMParams(1000.f, 0.3f);
    EXPECT_EQ(svm.svm->getC(), 1000.0);
    const cv::Mat w = svm.svm->getClassWeights();
    ASSERT_EQ(w.type(), CV_64FC1);
    ASSERT_EQ(w.size(), cv::Size(1, 2));
    EXPECT_EQ(w.at<double>(0), static_cast<double>(0.3f));
    EXPECT_EQ(w.at<double>(1), static_cast<double>(1.f - 0.3f));
    EXPECT_EQ(svm.svm->getType(), cv::ml::SVM::C_SVC);
    EXPECT_EQ(svm.svm->getKernelType(), cv::ml::SVM::LINEAR);
    const cv::TermCriteria tc = svm.svm->getTermCriteria();
    EXPECT_EQ(tc.type, cv::TermCriteria::COUNT);
    EXPECT_EQ(tc.maxCount, 10000);
    EXPECT_EQ(tc.epsilon, 1e-6);
}

TEST(HOGSVMParams, WeightposWeighsTheNegatives)
{
    // Overlapping classes: a heavy weight on the negatives (weightpos near 1)
    // makes the detector call fewer samples positive than a light one.
    auto positivesFound = [](float weightpos) {
        HOGSVM svm;
        svm.initHOG(1, 8, 4, 8, 8, false); // one block of 4 one-bin cells: D = 4
        cv::RNG rng(7);
        for (int i = 0; i < 200; ++i) {
            const int label = i % 2 ? 1 : -1;
            for (int k = 0; k < 4; ++k)
                svm.feature_vect.push_back(static_cast<float>(rng.gaussian(1.0) + 0.3 * label));
            svm.class_label.push_back(label);
            svm.nbPos += label > 0;
        }
        svm.initSVMParams(1.f, weightpos);
        testing::internal::CaptureStdout();
        svm.train();
        testing::internal::GetCapturedStdout();
        int found = 0;
        for (int i = 0; i < 200; ++i)
            found += detectorScore(svm.hog.svmDetector, &svm.feature_vect[i * 4]) > 0;
        return found;
    };
    const int lightNegatives = positivesFound(0.05f), heavyNegatives = positivesFound(0.95f);
    EXPECT_GT(lightNegatives, 150) << heavyNegatives;
    EXPECT_LT(heavyNegatives, 50) << lightNegatives;
}

class Training : public testing::Test {
protected:
    void SetUp() override
    {
        initToolDefaults(svm);
        fillBlobStore(svm, 30, 60);
        svm.initSVMParams(1000.f, 0.5f);
    }
    HOGSVM svm;
};

TEST_F(Training, DetectorScoresPositivesAbove0)
{
    const size_t D = svm.hog.getDescriptorSize();
    ASSERT_EQ(D, 576u);
    testing::internal::CaptureStdout();
    svm.train();
    const std::string out = testing::internal::GetCapturedStdout();

    const std::vector<float>& det = svm.hog.svmDetector;
    ASSERT_EQ(det.size(), 577u);
    cv::Mat alpha, svidx;
    EXPECT_EQ(det.back(), static_cast<float>(svm.svm->getDecisionFunction(0, alpha, svidx)));
    EXPECT_EQ(out, expectedTrainingLines(svm, D));

    for (int i = 0; i < svm.getNfeatures(); ++i) {
        const cv::Mat x(1, static_cast<int>(D), CV_32F, &svm.feature_vect[i * D]);
        const double score = detectorScore(det, x.ptr<float>());
        // OpenCV's own decision value is w.x - rho, the opposite of the score.
        const float raw = svm.svm->predict(x, cv::noArray(), cv::ml::StatModel::RAW_OUTPUT);
        EXPECT_NEAR(score, -raw, 1e-4 * (1 + std::abs(raw))) << "sample " << i;
        EXPECT_EQ(score > 0, svm.svm->predict(x) > 0) << "sample " << i;
        EXPECT_EQ(score > 0, svm.class_label[i] > 0) << "sample " << i << " score " << score;
    }
}

TEST_F(Training, PrintsTheThreeLinesAfterEveryTraining)
{
    testing::internal::CaptureStdout();
    svm.train();
    const std::string first = expectedTrainingLines(svm, 576);
    // A further round with extra negatives, as hard-negative mining does.
    cv::RNG rng(99);
    for (int i = 0; i < 5; ++i)
        addSample(svm, syntheticWindow(rng, false, {}), -1);
    svm.initSVMParams(1000.f, 0.5f);
    svm.train();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, first + expectedTrainingLines(svm, 576));
}

TEST_F(Training, StoreOfWrongLengthIsRefused)
{
    svm.feature_vect.pop_back();
    EXPECT_THROW(svm.train(), cv::Exception);
}

namespace {

// Score of the window centred on every pixel of `slice`, computed from the
// descriptors of those windows (not with the detector's own search).
cv::Mat referenceScores(const HOGSVM& svm, const cv::Mat& slice)
{
    const int w = svm.hog.winSize.width / 2, h = svm.hog.winSize.height / 2;
    HOGCompute::VecPoint corners;
    for (int y = 0; y < slice.rows; ++y)
        for (int x = 0; x < slice.cols; ++x)
            corners.emplace_back(x - w, y - h);
    std::vector<float> desc;
    svm.hog.compute(slice, desc, cv::Size(1, 1), cv::Size(w, h), corners);
    const size_t D = svm.hog.getDescriptorSize();
    EXPECT_EQ(desc.size(), corners.size() * D);
    cv::Mat scores(slice.size(), CV_32FC1);
    for (size_t i = 0; i < corners.size(); ++i)
        scores.at<float>(corners[i].y + h, corners[i].x + w) =
            static_cast<float>(detectorScore(svm.hog.svmDetector, &desc[i * D]));
    return scores;
}

cv::Mat randomVolume(std::initializer_list<int> sizes, uint64 seed)
{
    cv::Mat v = volume(sizes, CV_8U);
    cv::RNG rng(seed);
    cv::Mat flat(1, static_cast<int>(v.total()), CV_8U, v.data);
    rng.fill(flat, cv::RNG::UNIFORM, 0, 256);
    // Some structure so that scores vary smoothly as well as randomly.
    Mat3D m(v);
    const int nz = m.getnslice();
    for (int z = 0; z < nz; ++z)
        cv::circle(m.getslice(z, 0), cv::Point(10 + 2 * z, 14), 6, cv::Scalar(255), cv::FILLED);
    return v;
}

bool sameSizes(const cv::Mat& a, const cv::Mat& b) { return a.dims == b.dims && a.size == b.size; }

} // namespace

class Scoring : public testing::Test {
protected:
    void SetUp() override
    {
        initToolDefaults(svm);
        svm.setPixelSize(ps);
        std::vector<float> det(577);
        cv::RNG rng(3);
        rng.fill(det, cv::RNG::UNIFORM, -1.f, 1.f);
        svm.hog.setSVMDetector(det);
    }
    HOGSVM svm;
    const double ps[4] = {0.9, 0.6, 2, 1};
};

TEST_F(Scoring, AtTrainingPixelSizeEachVoxelHoldsItsWindowScore)
{
    const cv::Mat img = randomVolume({26, 31, 3}, 1);
    cv::Mat svmout;
    svm.applysvm(img, svmout, ps, nullptr);
    ASSERT_EQ(svmout.type(), CV_32FC1);
    ASSERT_TRUE(sameSizes(svmout, img));
    const Mat3D in(img), out(svmout);
    for (int z = 0; z < 3; ++z) {
        const cv::Mat ref = referenceScores(svm, in.getslice(z, 0));
        EXPECT_LT(cv::norm(out.getslice(z, 0), ref, cv::NORM_INF), 1e-4) << "slice " << z;
        double lo, hi;
        cv::minMaxLoc(ref, &lo, &hi);
        EXPECT_GT(hi - lo, 0.1) << "the reference scores should vary";
    }
}

TEST_F(Scoring, TwoDimensionalInputGivesTwoDimensionalResponse)
{
    const cv::Mat vol = randomVolume({20, 23, 1}, 2);
    const cv::Mat img = Mat3D(vol).getslice(0, 0).clone();
    cv::Mat svmout;
    svm.applysvm(img, svmout, ps, nullptr);
    ASSERT_EQ(svmout.dims, 2);
    ASSERT_EQ(svmout.size(), img.size());
    EXPECT_LT(cv::norm(svmout, referenceScores(svm, img), cv::NORM_INF), 1e-4);
}

TEST_F(Scoring, CoarserTrainingPixelSizeIsInterpolatedBack)
{
    const double coarse[2] = {2 * ps[0], 2 * ps[1]};
    svm.setPixelSize(coarse);
    const cv::Mat img = randomVolume({40, 34, 2}, 4);
    cv::Mat svmout;
    svm.applysvm(img, svmout, ps, nullptr);
    ASSERT_TRUE(sameSizes(svmout, img));
    const Mat3D in(img), out(svmout);
    for (int z = 0; z < 2; ++z) {
        // Half the windows along each axis, bilinear between them.
        cv::Mat half, ref;
        cv::resize(in.getslice(z, 0), half, cv::Size(17, 20), 0, 0, cv::INTER_LINEAR);
        cv::resize(referenceScores(svm, half), ref, cv::Size(34, 40), 0, 0, cv::INTER_LINEAR);
        EXPECT_LT(cv::norm(out.getslice(z, 0), ref, cv::NORM_INF), 1e-4) << "slice " << z;
    }
}

// A region's scores are those of the whole slice, at training pixel sizes
// that upsample, downsample (by two exactly, which OpenCV averages) or keep
// the slice, for regions inside the slice and against its borders.
TEST_F(Scoring, RegionScoresAreTheWholeSliceScores)
{
    const cv::Mat slice = Mat3D(randomVolume({70, 64, 1}, 9)).getslice(0, 0).clone();
    const double sizes[][2] = {{ps[0], ps[1]}, {2 * ps[0], 2 * ps[1]}, {0.7, 1.1}, {0.45, 0.3}};
    const cv::Rect regions[] = {
        {20, 25, 9, 7}, {0, 0, 5, 6}, {59, 64, 5, 6}, {0, 30, 64, 3}, {31, 40, 1, 1}};
    // The engine gives the same scores; OpenCV's detector, the reference
    // mode, asked for the region's windows only, its whole-slice ones within
    // float rounding.
    for (const bool reference : {false, true}) {
        std::optional<ScopedEnv> mode;
        if (reference)
            mode.emplace("ZEVRA_SCORING", "opencv");
        for (const auto& size : sizes) {
            svm.setPixelSize(size);
            cv::Mat whole;
            svm.applysvm(slice, whole, ps, nullptr);
            for (const cv::Rect& region : regions) {
                cv::Mat part(slice.size(), CV_32FC1, cv::Scalar(HOGSVM::noScore));
                svm.scoreRegion(slice, part, ps, region);
                const double off = cv::norm(part(region), whole(region), cv::NORM_INF);
                if (reference) {
                    EXPECT_LT(off, 1e-4 * (1 + cv::norm(whole(region), cv::NORM_INF)))
                        << size[0] << " x " << size[1] << " mm, region " << region;
                    continue;
                }
                EXPECT_EQ(off, 0) << size[0] << " x " << size[1] << " mm, region " << region;
                // Only the windows around the region are scored.
                if (region.area() < 100) {
                    EXPECT_LT(cv::countNonZero(part != HOGSVM::noScore), slice.total() / 2)
                        << region;
                }
            }
        }
    }
}

struct ConstantCase {
    const char* name;
    bool detector; // a detector of zero weights with the bias below, or none
    float bias;
    float expected;
};

class ConstantScores : public Scoring, public testing::WithParamInterface<ConstantCase> {};

TEST_P(ConstantScores, FillWholeVolume)
{
    const ConstantCase& c = GetParam();
    if (c.detector) {
        std::vector<float> det(577, 0.f);
        det.back() = c.bias;
        svm.hog.setSVMDetector(det);
    } else {
        svm.hog.svmDetector.clear();
    }
    const double coarse[2] = {1.5 * ps[0], 1.5 * ps[1]};
    svm.setPixelSize(coarse); // also through the interpolation back
    const cv::Mat img = randomVolume({21, 18, 3}, 5);
    cv::Mat svmout;
    svm.applysvm(img, svmout, ps, nullptr);
    ASSERT_TRUE(sameSizes(svmout, img));
    const cv::Mat flat(1, static_cast<int>(svmout.total()), CV_32F, svmout.data);
    double lo, hi;
    cv::minMaxLoc(flat, &lo, &hi);
    EXPECT_EQ(lo, c.expected);
    EXPECT_EQ(hi, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConstantScores,
    testing::Values(ConstantCase{"NoDetectorVector", false, 0.f, -1000.f},
                    ConstantCase{"ScoresBelowMinus1000AreDropped", true, -2000.f, -1000.f},
                    ConstantCase{"ScoreJustAboveMinus1000", true, -999.5f, -999.5f},
                    ConstantCase{"PositiveBias", true, 3.25f, 3.25f}),
    [](const testing::TestParamInfo<ConstantCase>& info) { return info.param.name; });

TEST_F(Scoring, ScoresThatOverflowStopTheRun)
{
    // Weights this large make every window's score infinite, which would
    // pass for a response of the strongest kind.
    svm.hog.setSVMDetector(std::vector<float>(577, 3e38f));
    const cv::Mat img = randomVolume({20, 22, 2}, 7);
    cv::Mat svmout;
    zevra::test::expectError([&] { svm.applysvm(img, svmout, ps, nullptr); },
                             "Error: the model scores 880 voxels with a value that is not a "
                             "finite number (its values are too large)\n");
}

TEST_F(Scoring, ResultDoesNotDependOnThreadCount)
{
    const cv::Mat img = randomVolume({30, 28, 7}, 6);
    const int threads = omp_get_max_threads();
    cv::Mat one, two;
    omp_set_num_threads(1);
    svm.applysvm(img, one, ps, nullptr);
    omp_set_num_threads(2);
    svm.applysvm(img, two, ps, nullptr);
    omp_set_num_threads(threads);
    ASSERT_TRUE(sameSizes(one, two));
    EXPECT_EQ(std::memcmp(one.data, two.data, one.total() * one.elemSize()), 0);
}

TEST_F(Scoring, ProgressCountsSlicesAndChangesNothing)
{
    const cv::Mat img = randomVolume({24, 26, 9}, 8);
    std::vector<int> done;
    svm.progress = [&](int d, int total) {
        EXPECT_EQ(total, 9);
        done.push_back(d);
    };
    cv::Mat watched, plain;
    svm.applysvm(img, watched, ps, nullptr);
    svm.progress = nullptr;
    svm.applysvm(img, plain, ps, nullptr);
    // One call per slice, one at a time, so the counts arrive in order.
    EXPECT_EQ(done, std::vector<int>({1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(std::memcmp(watched.data, plain.data, plain.total() * plain.elemSize()), 0);
}

TEST_F(Scoring, OnlyTimePointZeroIsScored)
{
    cv::Mat img = volume({20, 22, 2, 2}, CV_8U);
    const cv::Mat slices = randomVolume({20, 22, 2}, 8);
    std::memcpy(img.data, slices.data, slices.total());
    std::memcpy(img.data + slices.total(), slices.data, slices.total());
    cv::Mat svmout;
    svm.applysvm(img, svmout, ps, nullptr);
    ASSERT_TRUE(sameSizes(svmout, img));
    Mat3D out(svmout);
    const Mat3D in(img);
    for (int z = 0; z < 2; ++z) {
        EXPECT_LT(cv::norm(out.getslice(z, 0), referenceScores(svm, in.getslice(z, 0)),
                           cv::NORM_INF),
                  1e-4);
        EXPECT_EQ(cv::countNonZero(out.getslice(z, 1) != -1000.f), 0);
    }
}

TEST_F(Scoring, CentreVolumeDoesNotChangeTheLinearDetector)
{
    const cv::Mat img = randomVolume({20, 22, 3}, 9);
    cv::Mat ctr = volume({20, 22, 3}, CV_8U);
    ctr.setTo(0);
    Mat3D(ctr).getslice(1, 0).at<uchar>(5, 7) = 1;
    cv::Mat with, without;
    svm.applysvm(img, with, ps, &ctr);
    svm.applysvm(img, without, ps, nullptr);
    EXPECT_EQ(std::memcmp(with.data, without.data, with.total() * with.elemSize()), 0);
}

TEST_F(Scoring, PreconditionsAndSliceErrorsThrow)
{
    cv::Mat svmout;
    // Not 8-bit.
    EXPECT_THROW(svm.applysvm(volume({8, 8, 2}, CV_32F), svmout, ps, nullptr), cv::Exception);
    // A centre volume of other sizes.
    const cv::Mat img = randomVolume({8, 8, 2}, 10);
    cv::Mat ctr = volume({8, 9, 2}, CV_8U);
    EXPECT_THROW(svm.applysvm(img, svmout, ps, &ctr), cv::Exception);
    // A slice that shrinks to nothing on the training grid fails inside the
    // parallel loop; the error reaches the caller.
    const double fine[2] = {0.01 * ps[0], 0.01 * ps[1]};
    EXPECT_THROW(svm.applysvm(img, svmout, fine, nullptr), cv::Exception);
}

TEST_F(Scoring, FewLargeSlicesShareTheirRowsWithTheSameResult)
{
    // One to three slices: each slice's rows are shared out among the
    // threads instead of the slices.
    const int threads = omp_get_max_threads();
    for (int nz : {1, 2, 3}) {
        const cv::Mat vol = randomVolume({150, 131, nz}, 12);
        const cv::Mat img = nz == 1 ? Mat3D(vol).getslice(0, 0).clone() : vol;
        cv::Mat one, two;
        omp_set_num_threads(1);
        svm.applysvm(img, one, ps, nullptr);
        omp_set_num_threads(2);
        svm.applysvm(img, two, ps, nullptr);
        ASSERT_TRUE(sameSizes(one, two));
        EXPECT_EQ(std::memcmp(one.data, two.data, one.total() * one.elemSize()), 0) << nz;
    }
    omp_set_num_threads(threads);
}

TEST_F(Scoring, EngineMatchesOpenCVOnRealCT)
{
    // Six slices of the bundled real CT, read as the detection tool reads it,
    // scored at a training pixel size of 2 mm (the CT has 3 mm voxels) by the
    // engine and by OpenCV's detector (ZEVRA_SCORING=opencv), for the
    // training tool's default descriptor and the bundled model's.
    NiftiIO nii;
    double ctps[4];
    testing::internal::CaptureStderr();
    const cv::Mat ct = nii.load((zevra::test::sourceDir() + "/tests/data/ct_abdomen/ct.nii.gz").c_str(),
                                ctps, CV_8U, 0, 255, -1);
    testing::internal::GetCapturedStderr();
    cv::Mat part = volume({ct.size[0], ct.size[1], 6}, CV_8U);
    std::memcpy(part.data, Mat3D(ct).getslice(12, 0).data, part.total());
    const double two[2] = {2, 2};
    for (const auto& geometry : {std::vector<int>{9, 8, 4, 8, 32}, std::vector<int>{9, 4, 2, 4, 32}}) {
        svm.initHOG(geometry[0], geometry[1], geometry[2], geometry[3], geometry[4], false);
        std::vector<float> det(svm.hog.getDescriptorSize() + 1);
        cv::RNG(5).fill(det, cv::RNG::UNIFORM, -1.f, 1.f);
        svm.hog.setSVMDetector(det);
        svm.setPixelSize(two);
        cv::Mat engine, reference;
        svm.applysvm(part, engine, ctps, nullptr);
        {
            const ScopedEnv mode("ZEVRA_SCORING", "opencv");
            svm.applysvm(part, reference, ctps, nullptr);
        }
        ASSERT_TRUE(sameSizes(engine, reference));
        const cv::Mat a(1, static_cast<int>(engine.total()), CV_32F, engine.data);
        const cv::Mat b(1, static_cast<int>(reference.total()), CV_32F, reference.data);
        const cv::Mat tolerance = 1e-4 * (1 + cv::abs(b));
        EXPECT_EQ(cv::countNonZero(cv::abs(a - b) > tolerance), 0) << geometry[1];
        double lo, hi;
        cv::minMaxLoc(b, &lo, &hi);
        EXPECT_GT(hi - lo, 1.0) << "the scores should vary";
    }
}

// With border negatives, hard negatives on the outermost rows and columns
// are taken, and each is stored as scoring reads its window (mirrored past
// the border): the detector gives the stored sample the response the dense
// scorer gave that pixel.
TEST(HardNegatives, BorderWindowsAreStoredAsScoringReadsThem)
{
    HOGSVM svm;
    svm.initHOG(9, 8, 4, 4, win, false);
    const size_t D = svm.hog.getDescriptorSize();
    std::vector<float> det(D + 1);
    cv::randu(det, -0.2f, 0.2f);
    svm.hog.setSVMDetector(det);
    cv::Mat img(40, 48, CV_8UC1);
    cv::RNG(3).fill(img, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(img, img, cv::Size(5, 5), 1.5);
    cv::Mat scores(img.size(), CV_32FC1, cv::Scalar(HOGSVM::noScore));
    std::vector<double> weights;
    HOGCompute::VecPoint corners;
    svm.applysvm2D(img, scores, weights, corners, cv::Point());

    const std::vector<cv::Point> peaks = {{0, 17}, {47, 39}, {20, 0}, {24, 20}};
    cv::Mat response(img.size(), CV_32FC1, cv::Scalar(-5));
    for (size_t k = 0; k < peaks.size(); ++k)
        response.at<float>(peaks[k]) = 1.f + static_cast<float>(k);
    const cv::Mat mask(img.size(), CV_8UC1, cv::Scalar(0));
    for (const bool border : {false, true}) {
        SCOPED_TRACE(border ? "border negatives" : "interior only");
        HOGSVM miner;
        miner.initHOG(9, 8, 4, 4, win, false);
        miner.addImgOpt.borderNeg = border;
        testing::internal::CaptureStdout();
        miner.addFalsePositive2D(response, img, mask, 0, true);
        testing::internal::GetCapturedStdout();
        // Scan order: row by row.
        const std::vector<cv::Point> expected =
            border ? std::vector<cv::Point>{{20, 0}, {0, 17}, {24, 20}, {47, 39}}
                   : std::vector<cv::Point>{{24, 20}};
        ASSERT_EQ(miner.getNfeatures(), static_cast<int>(expected.size()));
        for (size_t k = 0; k < expected.size(); ++k)
            EXPECT_NEAR(detectorScore(det, &miner.feature_vect[k * D]),
                        scores.at<float>(expected[k]), 1e-4)
                << expected[k];
    }
}
