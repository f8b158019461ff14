// zevra::Phantom: determinism, the cord mask against the image and the true
// centres, physical sizes, curvature, contrast, noise and file geometry.
#include "Mat3D.h"
#include "NiftiIO.h"
#include "Orientation.h"
#include "Phantom.h"
#include "PhantomDrawing.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <tuple>

using namespace zevra;
using namespace zevra::test;

namespace {

// 160 x 160 mm in plane, 72 mm along z: the cord and most of the neck, fast.
Phantom::Options smallOptions(std::uint64_t seed)
{
    Phantom::Options o;
    o.seed = seed;
    o.cols = o.rows = 128;
    o.psrow = o.pscol = 1.25;
    o.slices = 24;
    return o;
}

// A randomised volume (Contrast::Random) of `size` x `size` pixels of `ps` mm
// and 8 slices of 4 mm.
Phantom::Options randomVolume(std::uint64_t seed, Phantom::Region region, double ps, int size)
{
    Phantom::Options o;
    o.seed = seed;
    o.contrast = Phantom::Contrast::Random;
    o.region = region;
    o.psrow = o.pscol = ps;
    o.cols = o.rows = size;
    o.slices = 8;
    o.psslice = 4;
    return o;
}

cv::Mat slice(const cv::Mat& volume, int k)
{
    return Mat3D(volume).getslice(k, 0);
}

double spread(const std::vector<double>& x)
{
    const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
    return *hi - *lo;
}

// Largest range, in mm, of the cord centre's column or row position.
double pathExcursion(const Phantom& p)
{
    std::vector<double> u, v;
    for (const cv::Point2d& c : p.cordCenters()) {
        u.push_back(c.x * p.options().pscol);
        v.push_back(c.y * p.options().psrow);
    }
    return std::max(spread(u), spread(v));
}

} // namespace

TEST(Phantom, SameSeedSameVolumes)
{
    const Phantom a(smallOptions(5)), b(smallOptions(5));
    EXPECT_TRUE(sameBytes(a.image(), b.image()));
    EXPECT_TRUE(sameBytes(a.cordMask(), b.cordMask()));
    EXPECT_TRUE(sameBytes(a.labels012(), b.labels012()));
}

TEST(Phantom, ThreadCountDoesNotChangeImage)
{
    for (const Phantom::Options& o :
         {smallOptions(3), randomVolume(5, Phantom::Region::Thoracic, 2, 160)}) {
        SCOPED_TRACE(Phantom::contrastName(o.contrast));
        const Phantom p(o);
        const int threads = omp_get_max_threads();
        omp_set_num_threads(1);
        const cv::Mat one = p.image();
        omp_set_num_threads(3);
        const cv::Mat three = p.image();
        omp_set_num_threads(threads);
        EXPECT_TRUE(sameBytes(one, three));
    }
}

TEST(Phantom, DifferentSeedsDifferentAnatomyAndNoise)
{
    const Phantom a(smallOptions(1)), b(smallOptions(2));
    EXPECT_FALSE(sameBytes(a.image(), b.image()));
    EXPECT_FALSE(sameBytes(a.cordMask(), b.cordMask()));
    // The cord path itself differs by more than a voxel somewhere.
    double largest = 0;
    for (size_t k = 0; k < a.cordCenters().size(); ++k)
        largest = std::max(largest, cv::norm(a.cordCenters()[k] - b.cordCenters()[k]));
    EXPECT_GT(largest, 1.0);
}

// The noise of two seeds is independent: their background rows (row 0 is air)
// are uncorrelated, where a shared noise stream would correlate fully.
TEST(Phantom, DifferentSeedsIndependentNoise)
{
    Phantom::Options o = smallOptions(1);
    o.noise = 0.1;
    const cv::Mat a = Phantom(o).image();
    o.seed = 2;
    const cv::Mat b = Phantom(o).image();
    cv::Mat rowsA, rowsB;
    for (int k = 0; k < o.slices; ++k) {
        rowsA.push_back(slice(a, k).row(0));
        rowsB.push_back(slice(b, k).row(0));
    }
    rowsA.convertTo(rowsA, CV_64F);
    rowsB.convertTo(rowsB, CV_64F);
    cv::Scalar meanA, devA, meanB, devB;
    cv::meanStdDev(rowsA, meanA, devA);
    cv::meanStdDev(rowsB, meanB, devB);
    const double covariance = cv::mean((rowsA - meanA[0]).mul(rowsB - meanB[0]))[0];
    EXPECT_LT(std::abs(covariance / (devA[0] * devB[0])), 0.1);
}

// Seeds and grids the mask checks run on: (seed, row mm, column mm, slice mm).
class PhantomMask
    : public testing::TestWithParam<std::tuple<std::uint64_t, double, double, double>> {
protected:
    Phantom::Options options() const
    {
        const auto [seed, psrow, pscol, psslice] = GetParam();
        Phantom::Options o = smallOptions(seed);
        o.psrow = psrow;
        o.pscol = pscol;
        o.psslice = psslice;
        o.rows = static_cast<int>(160 / psrow);
        o.cols = static_cast<int>(160 / pscol);
        return o;
    }
};

TEST_P(PhantomMask, OneBlobPerSliceCentredOnTrueCentre)
{
    const Phantom p(options());
    const cv::Mat mask = p.cordMask();
    const std::vector<cv::Point2d> centers = p.cordCenters();
    ASSERT_EQ(centers.size(), static_cast<size_t>(p.options().slices));
    for (int k = 0; k < p.options().slices; ++k) {
        SCOPED_TRACE(k);
        cv::Mat components;
        EXPECT_EQ(cv::connectedComponents(slice(mask, k), components, 4), 2);
        const cv::Moments m = cv::moments(slice(mask, k), true);
        ASSERT_GT(m.m00, 0);
        EXPECT_NEAR(m.m10 / m.m00, centers[k].x, 0.25);
        EXPECT_NEAR(m.m01 / m.m00, centers[k].y, 0.25);
    }
}

TEST_P(PhantomMask, CordSizeIsRealistic)
{
    const Phantom p(options());
    const cv::Mat mask = p.cordMask();
    const double pr = p.options().psrow, pc = p.options().pscol;
    for (int k = 0; k < p.options().slices; ++k) {
        SCOPED_TRACE(k);
        const cv::Rect box = cv::boundingRect(slice(mask, k));
        const double area = cv::countNonZero(slice(mask, k)) * pr * pc;
        EXPECT_GE(box.width * pc, 9.0);
        EXPECT_LE(box.width * pc, 14.5);
        EXPECT_GE(box.height * pr, 6.0);
        EXPECT_LE(box.height * pr, 10.5);
        EXPECT_GE(area, 45.0);
        EXPECT_LE(area, 115.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Grids, PhantomMask,
                         testing::Values(std::make_tuple(1, 1.0, 1.0, 3.0),
                                         std::make_tuple(2, 0.5, 0.5, 2.0),
                                         std::make_tuple(3, 0.8, 0.6, 4.0),
                                         std::make_tuple(4, 1.6, 1.0, 5.0),
                                         std::make_tuple(11, 2.0, 2.0, 3.0)));

TEST(Phantom, AnatomyDoesNotDependOnPixelSize)
{
    for (std::uint64_t seed : {1, 9}) {
        SCOPED_TRACE(seed);
        Phantom::Options coarse = smallOptions(seed);
        coarse.rows = coarse.cols = 160;
        coarse.psrow = coarse.pscol = 1.0;
        Phantom::Options fine = coarse;
        fine.rows = 400;
        fine.cols = 320;
        fine.psrow = 0.4;
        fine.pscol = 0.5;
        const Phantom a(coarse), b(fine);
        const cv::Mat ma = a.cordMask(), mb = b.cordMask();
        double areaA = 0, areaB = 0;
        for (int k = 0; k < coarse.slices; ++k) {
            // Same centre in mm...
            const cv::Point2d ca = a.cordCenters()[k], cb = b.cordCenters()[k];
            EXPECT_NEAR((ca.x - 79.5) * 1.0, (cb.x - 159.5) * 0.5, 1e-9);
            EXPECT_NEAR((ca.y - 79.5) * 1.0, (cb.y - 199.5) * 0.4, 1e-9);
            // ...and the same cross-section in mm², up to the sampling of the outline.
            const double sa = cv::countNonZero(slice(ma, k)) * 1.0;
            const double sb = cv::countNonZero(slice(mb, k)) * 0.2;
            EXPECT_NEAR(sa, sb, 0.08 * sb) << "slice " << k;
            areaA += sa;
            areaB += sb;
        }
        EXPECT_NEAR(areaA, areaB, 0.02 * areaB);
    }
}

TEST(Phantom, CurvatureZeroIsStraightAndMoreCurvatureMovesFurther)
{
    for (std::uint64_t seed : {1, 2, 3, 4, 5}) {
        SCOPED_TRACE(seed);
        Phantom::Options o;
        o.seed = seed;
        double previous = -1;
        for (double curvature : {0.0, 0.5, 1.0, 2.0, 4.0}) {
            o.curvature = curvature;
            const double excursion = pathExcursion(Phantom(o));
            if (curvature == 0)
                EXPECT_LT(excursion, 1e-9);
            else
                EXPECT_GT(excursion, 1.5 * previous) << "curvature " << curvature;
            if (curvature == 1) {
                // A typical neck over the default 180 mm: a few mm to a couple of cm.
                EXPECT_GT(excursion, 2.0);
                EXPECT_LT(excursion, 25.0);
            }
            previous = excursion;
        }
    }
}

// Mean image value over the cord and over the one-voxel ring just outside
// it, noise-free: the ring is mostly CSF.
class PhantomContrast : public testing::TestWithParam<Phantom::Contrast> {};

TEST_P(PhantomContrast, CordAgainstSurroundingCsf)
{
    Phantom::Options o = smallOptions(6);
    o.contrast = GetParam();
    o.noise = 0;
    const Phantom p(o);
    cv::Mat image, mask = p.cordMask();
    p.image().convertTo(image, CV_32F);
    for (int k = 0; k < o.slices; ++k) {
        SCOPED_TRACE(k);
        cv::Mat grown;
        cv::dilate(slice(mask, k), grown, cv::Mat());
        const cv::Mat ring = grown & ~slice(mask, k);
        const double cord = cv::mean(slice(image, k), slice(mask, k))[0];
        const double csf = cv::mean(slice(image, k), ring)[0];
        if (o.contrast == Phantom::Contrast::T2)
            EXPECT_GT(csf, 1.3 * cord);
        else
            EXPECT_LT(csf, 0.8 * cord);
        EXPECT_GT(cord, 300); // cord signal on the 0..1000 scale
        EXPECT_LT(cord, 700);
    }
}

INSTANTIATE_TEST_SUITE_P(Contrasts, PhantomContrast,
                         testing::Values(Phantom::Contrast::T1, Phantom::Contrast::T2),
                         [](const testing::TestParamInfo<Phantom::Contrast>& info) {
                             return info.param == Phantom::Contrast::T1 ? "T1" : "T2";
                         });

TEST(Phantom, T1AndT2ShareAnatomy)
{
    Phantom::Options o = smallOptions(8);
    o.contrast = Phantom::Contrast::T1;
    const Phantom t1(o);
    o.contrast = Phantom::Contrast::T2;
    const Phantom t2(o);
    EXPECT_TRUE(sameBytes(t1.cordMask(), t2.cordMask()));
    EXPECT_FALSE(sameBytes(t1.image(), t2.image()));
}

TEST(Phantom, LabelsSurroundTheCord)
{
    Phantom::Options o = smallOptions(4);
    o.rows = o.cols = 160;
    o.psrow = o.pscol = 1.0;
    const Phantom p(o);
    const cv::Mat labels = p.labels012(), mask = p.cordMask();
    for (int k = 0; k < o.slices; ++k) {
        SCOPED_TRACE(k);
        const cv::Mat l = slice(labels, k);
        double lo, hi;
        cv::minMaxLoc(l, &lo, &hi);
        EXPECT_EQ(lo, 0);
        EXPECT_EQ(hi, 2);
        EXPECT_EQ(cv::countNonZero((l == 2) != (slice(mask, k) == 1)), 0);
        // Distance in mm (1 mm voxels) from the nearest cord voxel.
        cv::Mat distance;
        cv::distanceTransform(l != 2, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
        EXPECT_EQ(cv::countNonZero((distance <= 5) & (l == 0)), 0) << "unlabelled near the cord";
        EXPECT_EQ(cv::countNonZero((distance > 9.5) & (l != 0)), 0) << "labelled far from it";
    }
}

// Rician background: where there is no signal, the magnitude of complex
// Gaussian noise has mean sigma sqrt(pi/2) and deviation sigma sqrt(2 - pi/2).
class PhantomNoise : public testing::TestWithParam<double> {};

TEST_P(PhantomNoise, BackgroundIsRician)
{
    Phantom::Options o = smallOptions(2);
    o.noise = 0;
    const cv::Mat clean = Phantom(o).image();
    o.noise = GetParam();
    const Phantom p(o);
    const double sigma = p.noiseSigma();
    cv::Mat noisy;
    p.image().convertTo(noisy, CV_64F);
    const cv::Mat flatClean(1, static_cast<int>(clean.total()), CV_16S, clean.data);
    const cv::Mat flatNoisy(1, static_cast<int>(noisy.total()), CV_64F, noisy.data);
    const cv::Mat air = flatClean == 0;
    ASSERT_GT(cv::countNonZero(air), 50000);
    cv::Scalar mean, dev;
    cv::meanStdDev(flatNoisy, mean, dev, air);
    EXPECT_NEAR(mean[0], sigma * std::sqrt(CV_PI / 2), 0.02 * sigma);
    EXPECT_NEAR(dev[0], sigma * std::sqrt(2 - CV_PI / 2), 0.03 * sigma);
}

INSTANTIATE_TEST_SUITE_P(Levels, PhantomNoise, testing::Values(0.02, 0.1, 0.3));

TEST(Phantom, NoiseIsAFractionOfTheCordSignal)
{
    Phantom::Options o = smallOptions(2);
    o.noise = 0;
    const Phantom clean(o);
    o.noise = 0.2;
    const Phantom noisy(o);
    EXPECT_EQ(clean.noiseSigma(), 0);
    // The noise-free cord's mean is the cord signal up to bias and texture.
    cv::Mat image = clean.image(), cordImage;
    image.convertTo(cordImage, CV_32F);
    const double cord = cv::mean(slice(cordImage, 12), slice(clean.cordMask(), 12))[0];
    EXPECT_NEAR(noisy.noiseSigma(), 0.2 * cord, 0.2 * 0.1 * cord);
    const cv::Mat flat(1, static_cast<int>(image.total()), CV_16S, image.data);
    double lo;
    cv::minMaxLoc(flat, &lo);
    EXPECT_EQ(lo, 0) << "noise-free air is exactly 0";
}

TEST(Phantom, CordOutsideSmallImage)
{
    Phantom::Options o;
    EXPECT_EQ(Phantom(o).sliceWithCordOutside(), -1);
    o.cols = o.rows = 8;
    EXPECT_EQ(Phantom(o).sliceWithCordOutside(), 0);
}

// Geometry written with the volumes: spacing, int16 and uint8 types, affine
// diag(-pscol, -psrow, psslice) with the volume centre at the origin, and the
// calibration range.
TEST(Phantom, SavedGeometry)
{
    Phantom::Options o = smallOptions(1);
    o.cols = 100;
    o.rows = 120;
    o.slices = 7;
    o.pscol = 1.5;
    o.psrow = 1.25;
    o.psslice = 2.5;
    const Phantom p(o);
    TempDir tmp;
    const cv::Mat image = p.image();
    p.save(image, tmp.path("img.nii.gz"));
    p.save(p.cordMask(), tmp.path("mask.hdr"));

    NiftiIO in;
    double ps[4];
    const cv::Mat back = in.load(tmp.path("img.nii.gz").c_str(), ps, -1);
    EXPECT_EQ(back.type(), CV_16SC1);
    EXPECT_TRUE(sameBytes(back, image));
    EXPECT_EQ(ps[0], 1.25);
    EXPECT_EQ(ps[1], 1.5);
    EXPECT_EQ(ps[2], 2.5);
    EXPECT_EQ(in.qform_code, 1);
    EXPECT_EQ(in.sform_code, 1);
    const float expected[3][4] = {
        {-1.5f, 0, 0, 49.5f * 1.5f}, {0, -1.25f, 0, 59.5f * 1.25f}, {0, 0, 2.5f, -3 * 2.5f}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j) {
            EXPECT_NEAR(in.rigidmat.m[i][j], expected[i][j], 1e-5) << i << "," << j;
            EXPECT_NEAR(in.stdmat.m[i][j], expected[i][j], 1e-5) << i << "," << j;
        }
    const cv::Mat flat(1, static_cast<int>(image.total()), CV_16S, image.data);
    double lo, hi;
    cv::minMaxLoc(flat, &lo, &hi);
    EXPECT_EQ(in.min, lo);
    EXPECT_EQ(in.max, hi);

    const cv::Mat mask = in.load(tmp.path("mask.hdr").c_str(), ps, -1);
    EXPECT_EQ(mask.type(), CV_8UC1);
    EXPECT_TRUE(fileExists(tmp.path("mask.img")));
    EXPECT_EQ(in.min, 0);
    EXPECT_EQ(in.max, 1);
}

namespace {

// FNV-1a, 64 bits, over a volume's bytes in memory order.
std::uint64_t fingerprint(const cv::Mat& volume)
{
    CV_Assert(volume.isContinuous());
    std::uint64_t h = 14695981039346656037ULL;
    const uchar* p = volume.data;
    for (size_t i = 0; i < volume.total() * volume.elemSize(); ++i)
        h = (h ^ p[i]) * 1099511628211ULL;
    return h;
}

struct GoldenCase {
    const char* name;
    Phantom::Options options;
    std::uint64_t image, mask, labels;
};

Phantom::Options goldenOptions(std::uint64_t seed, Phantom::Contrast contrast, int cols, int rows,
                               int slices, double psrow, double pscol, double psslice,
                               double curvature, double noise)
{
    Phantom::Options o;
    o.seed = seed;
    o.contrast = contrast;
    o.cols = cols;
    o.rows = rows;
    o.slices = slices;
    o.psrow = psrow;
    o.pscol = pscol;
    o.psslice = psslice;
    o.curvature = curvature;
    o.noise = noise;
    return o;
}

} // namespace

class PhantomGolden : public testing::TestWithParam<GoldenCase> {};

// Volumes made with options that existed before a change of the generator
// must keep their exact bytes: recipes and stored models rely on them.
TEST_P(PhantomGolden, VolumesKeepTheirBytes)
{
    const Phantom p(GetParam().options);
    EXPECT_EQ(fingerprint(p.image()), GetParam().image);
    EXPECT_EQ(fingerprint(p.cordMask()), GetParam().mask);
    EXPECT_EQ(fingerprint(p.labels012()), GetParam().labels);
}

// Neck phantoms: the fingerprints were computed with the generator as it was
// before other body regions and contrasts were added (commit 9e1ea81) by
// running this test and copying the values it reported.
INSTANTIATE_TEST_SUITE_P(
    Neck, PhantomGolden,
    testing::Values(
        GoldenCase{"Defaults", Phantom::Options(), 7104356598485057985ULL, 15978384237293022324ULL,
                   9537416729362279565ULL},
        GoldenCase{"T1Anisotropic",
                   goldenOptions(3, Phantom::Contrast::T1, 64, 48, 6, 2, 2.5, 4, 0.5, 0.1),
                   15593360316764045411ULL, 8010153610134981248ULL, 14150521858698622160ULL},
        GoldenCase{"T2StraightNoiseless",
                   goldenOptions(7, Phantom::Contrast::T2, 100, 120, 20, 0.8, 1.1, 2, 0, 0),
                   5636033535141750151ULL, 9218510203400420629ULL, 3836574405289246118ULL},
        GoldenCase{"T1LargeSeedCurved",
                   goldenOptions(12345678901234ULL, Phantom::Contrast::T1, 128, 128, 24, 1.25, 1.25,
                                 3, 3, 0.3),
                   8736664413261840038ULL, 9672703125915874472ULL, 743031540635118634ULL}),
    [](const testing::TestParamInfo<GoldenCase>& info) { return info.param.name; });

namespace {

// 384 x 320 x 150 mm about the region's level or the one given (-1: the seed's).
Phantom::Options goldenTrunk(Phantom::Region region, Phantom::Contrast contrast, int level)
{
    Phantom::Options o = goldenOptions(21, contrast, 96, 80, 30, 4, 4, 5, 1, 0.05);
    o.region = region;
    o.level = level;
    return o;
}

} // namespace

// Trunk phantoms in MR contrasts: recorded with the generator as it was before
// the CT contrast was added (commit 88938e8).
INSTANTIATE_TEST_SUITE_P(
    Trunk, PhantomGolden,
    testing::Values(
        GoldenCase{"SpineT2", goldenTrunk(Phantom::Region::Spine, Phantom::Contrast::T2, -1),
                   17691808505405857564ULL, 11494084009795255248ULL, 15245312052052354009ULL},
        GoldenCase{"ThoracicSsfse",
                   goldenTrunk(Phantom::Region::Thoracic, Phantom::Contrast::SSFSE, 10),
                   10044918048231711522ULL, 12935913670606739231ULL, 16191108254110087029ULL},
        GoldenCase{"LumbarT2Star",
                   goldenTrunk(Phantom::Region::Lumbar, Phantom::Contrast::T2Star, 18),
                   14292559308621389437ULL, 3709544891187179913ULL, 2752173807314729372ULL}),
    [](const testing::TestParamInfo<GoldenCase>& info) { return info.param.name; });

namespace {

// A trunk phantom of the region at `ps` mm in plane over a 400 x 320 mm field.
Phantom::Options trunkOptions(Phantom::Region region, std::uint64_t seed, double ps, int slices)
{
    Phantom::Options o;
    o.seed = seed;
    o.region = region;
    o.psrow = o.pscol = ps;
    o.cols = static_cast<int>(400 / ps);
    o.rows = static_cast<int>(320 / ps);
    o.slices = slices;
    return o;
}

} // namespace

// (region, seed, pixel size in mm): the cord ends at the conus and the mask is
// empty below it in every slice, and holds the cord in every slice above it
// but the last few of the taper.
class TrunkMask
    : public testing::TestWithParam<std::tuple<Phantom::Region, std::uint64_t, double>> {};

TEST_P(TrunkMask, EmptyBelowTheConusOnlyThere)
{
    const auto [region, seed, ps] = GetParam();
    const Phantom p(trunkOptions(region, seed, ps, static_cast<int>(600 / 3)));
    const cv::Mat mask = p.cordMask();
    const int slices = p.options().slices, first = p.firstSliceWithCord();
    ASSERT_GT(first, 0) << "the conus lies inside a 600 mm field";
    ASSERT_LT(first, slices);
    const std::string conus = p.vertebraAt(first);
    EXPECT_TRUE(conus == "T12" || conus == "L1" || conus == "L2") << conus;
    for (int k = 0; k < first; ++k)
        EXPECT_EQ(cv::countNonZero(slice(mask, k)), 0) << "slice " << k;
    int empty = 0;
    for (int k = first; k < slices; ++k)
        empty += cv::countNonZero(slice(mask, k)) == 0;
    EXPECT_LE(empty, ps > 2 ? 3 : 1);
    // The taper: the lowest cord slices are smaller than the cord above them.
    const int above = std::min(slices - 1, first + 15);
    EXPECT_LT(cv::countNonZero(slice(mask, first)), cv::countNonZero(slice(mask, above)));
}

INSTANTIATE_TEST_SUITE_P(Regions, TrunkMask,
                         testing::Values(std::make_tuple(Phantom::Region::Spine, 1, 1.25),
                                         std::make_tuple(Phantom::Region::Spine, 2, 3.0),
                                         std::make_tuple(Phantom::Region::Lumbar, 3, 1.0),
                                         std::make_tuple(Phantom::Region::Lumbar, 4, 3.0),
                                         std::make_tuple(Phantom::Region::Thoracic, 5, 2.0)));

// The cord is larger at the cervical enlargement than in the mid-thorax.
TEST(Phantom, CordNarrowsFromNeckToThorax)
{
    Phantom::Options o = trunkOptions(Phantom::Region::Spine, 6, 0.8, 200);
    o.level = Phantom::vertebraIndex("T6");
    const Phantom p(o);
    const cv::Mat mask = p.cordMask();
    double neck = 0, chest = 0;
    int neckSlices = 0, chestSlices = 0;
    for (int k = 0; k < o.slices; ++k) {
        const std::string v = p.vertebraAt(k);
        const double area = cv::countNonZero(slice(mask, k)) * 0.64;
        if (v == "C5" || v == "C6") {
            neck += area;
            ++neckSlices;
        } else if (v == "T5" || v == "T6" || v == "T7") {
            chest += area;
            ++chestSlices;
        }
    }
    ASSERT_GT(neckSlices, 3);
    ASSERT_GT(chestSlices, 10);
    EXPECT_GT(neck / neckSlices, 1.5 * chest / chestSlices);
    EXPECT_GT(chest / chestSlices, 25.0); // mm², about 8 x 6 mm
    EXPECT_LT(chest / chestSlices, 65.0);
}

TEST(Phantom, LevelPutsTheVertebraAtTheCentre)
{
    for (const char* name : {"C6", "T1", "T8", "L1", "L5", "S1"}) {
        SCOPED_TRACE(name);
        Phantom::Options o = trunkOptions(Phantom::Region::Lumbar, 1, 4, 41);
        o.level = Phantom::vertebraIndex(name);
        const Phantom p(o);
        EXPECT_EQ(p.vertebraAt(20), name);
        EXPECT_EQ(Phantom::vertebraName(o.level), name);
    }
}

TEST(Phantom, VertebraNames)
{
    EXPECT_EQ(Phantom::vertebraIndex("C1"), 0);
    EXPECT_EQ(Phantom::vertebraIndex("t1"), 7);
    EXPECT_EQ(Phantom::vertebraIndex("T12"), 18);
    EXPECT_EQ(Phantom::vertebraIndex("L1"), 19);
    EXPECT_EQ(Phantom::vertebraIndex("S5"), 28);
    for (const char* bad : {"", "T", "T0", "T13", "C8", "L6", "S6", "X1", "T1x", "T01", "L 1"})
        EXPECT_EQ(Phantom::vertebraIndex(bad), -1) << bad;
    for (int i = 0; i < 29; ++i)
        EXPECT_EQ(Phantom::vertebraIndex(Phantom::vertebraName(i)), i);
}

TEST(Phantom, TrunkIsReproducibleAndSharedByContrasts)
{
    Phantom::Options o = trunkOptions(Phantom::Region::Thoracic, 9, 2.5, 12);
    const Phantom a(o), b(o);
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const cv::Mat one = a.image();
    omp_set_num_threads(2);
    EXPECT_TRUE(sameBytes(one, b.image()));
    omp_set_num_threads(threads);
    o.contrast = Phantom::Contrast::SSFSE;
    const Phantom c(o);
    EXPECT_TRUE(sameBytes(a.cordMask(), c.cordMask()));
    EXPECT_TRUE(sameBytes(a.labels012(), c.labels012()));
    EXPECT_FALSE(sameBytes(one, c.image()));
    o.seed = 10;
    EXPECT_FALSE(sameBytes(a.cordMask(), Phantom(o).cordMask()));
}

// The trunk's cross-section at the volume's centre: outline width and depth,
// and at thoracic levels lungs, dark, beside the spine.
TEST(Phantom, TrunkFieldHoldsTheTrunk)
{
    for (std::uint64_t seed : {1, 2, 3, 4}) {
        for (Phantom::Region region : {Phantom::Region::Thoracic, Phantom::Region::Lumbar}) {
            SCOPED_TRACE(testing::Message() << Phantom::regionName(region) << " " << seed);
            Phantom::Options o = trunkOptions(region, seed, 2, 3);
            o.noise = 0;
            const Phantom p(o);
            cv::Mat image;
            slice(p.image(), 1).convertTo(image, CV_32F);
            const cv::Rect body = cv::boundingRect(image > 40);
            EXPECT_GT(body.width * 2, 240);
            EXPECT_LT(body.width * 2, 390);
            EXPECT_GT(body.height * 2, 160);
            EXPECT_LT(body.height * 2, 290);
            EXPECT_GT(body.x, 0) << "the whole width is in the field";
            EXPECT_LT(body.x + body.width, o.cols);
            // Inside the outline, the share of voxels darker than a tenth of
            // the cord: lungs in the chest, little but gas and bone below.
            cv::Mat inside(image.size(), CV_8U, cv::Scalar(0));
            std::vector<std::vector<cv::Point>> outline;
            cv::findContours(cv::Mat(image > 40), outline, cv::RETR_EXTERNAL,
                             cv::CHAIN_APPROX_NONE);
            cv::drawContours(inside, outline, -1, cv::Scalar(255), cv::FILLED);
            const cv::Mat dark = (image < 40) & inside;
            const double share = cv::countNonZero(dark) / double(cv::countNonZero(inside));
            if (region == Phantom::Region::Thoracic)
                EXPECT_GT(share, 0.2);
            else
                EXPECT_LT(share, 0.1);
        }
    }
}

// Noise-free trunk phantoms of one seed in each contrast. Fat is found where
// the T1 image is brightest (fat is the brightest tissue on T1).
class TrunkContrast : public testing::TestWithParam<Phantom::Contrast> {
protected:
    static Phantom::Options options(Phantom::Contrast contrast)
    {
        Phantom::Options o = trunkOptions(Phantom::Region::Thoracic, 12, 0.8, 4);
        o.cols = o.rows = 200; // 160 mm about the spine
        o.contrast = contrast;
        o.noise = 0;
        return o;
    }

    static cv::Mat image(const Phantom& p)
    {
        cv::Mat image;
        p.image().convertTo(image, CV_32F);
        return image;
    }
};

TEST_P(TrunkContrast, TissuesInTheirOrder)
{
    const Phantom t1(options(Phantom::Contrast::T1)), p(options(GetParam()));
    const cv::Mat mask = p.cordMask(), reference = image(t1), im = image(p);
    double fatCord = 0;
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const cv::Mat cordVoxels = slice(mask, k);
        ASSERT_GT(cv::countNonZero(cordVoxels), 30);
        cv::Mat grown;
        cv::dilate(cordVoxels, grown, cv::Mat());
        const cv::Mat ring = grown & ~cordVoxels;
        const double cord = cv::mean(slice(im, k), cordVoxels)[0];
        const double csf = cv::mean(slice(im, k), ring)[0];
        double hi;
        cv::minMaxLoc(slice(reference, k), nullptr, &hi);
        const cv::Mat fatVoxels = slice(reference, k) > 0.85 * hi;
        ASSERT_GT(cv::countNonZero(fatVoxels), 100);
        fatCord += cv::mean(slice(im, k), fatVoxels)[0] / cord / 4;
        if (GetParam() == Phantom::Contrast::T1)
            EXPECT_LT(csf, 0.8 * cord);
        else
            EXPECT_GT(csf, 1.3 * cord);
    }
    if (GetParam() == Phantom::Contrast::T2FS)
        EXPECT_LT(fatCord, 0.4) << "fat suppressed";
    else
        EXPECT_GT(fatCord, 0.9) << "fat as bright as the cord or brighter";
}

INSTANTIATE_TEST_SUITE_P(Contrasts, TrunkContrast,
                         testing::Values(Phantom::Contrast::T1, Phantom::Contrast::T2,
                                         Phantom::Contrast::T2FS, Phantom::Contrast::T2Star,
                                         Phantom::Contrast::SSFSE),
                         [](const testing::TestParamInfo<Phantom::Contrast>& info) {
                             return std::string(Phantom::contrastName(info.param));
                         });

// The same contrasts on the neck: CSF brighter than the cord on every T2-like
// contrast, the neck's anatomy shared with T1 and T2.
TEST(Phantom, NewContrastsOnTheNeck)
{
    for (Phantom::Contrast c :
         {Phantom::Contrast::T2FS, Phantom::Contrast::T2Star, Phantom::Contrast::SSFSE}) {
        SCOPED_TRACE(Phantom::contrastName(c));
        Phantom::Options o = smallOptions(6);
        o.noise = 0;
        const cv::Mat t2mask = Phantom(o).cordMask();
        o.contrast = c;
        const Phantom p(o);
        EXPECT_TRUE(sameBytes(p.cordMask(), t2mask));
        cv::Mat image;
        p.image().convertTo(image, CV_32F);
        // slice() views its volume: the volume must outlive the view.
        const cv::Mat cord = p.cordMask();
        const cv::Mat mask = slice(cord, 10);
        cv::Mat grown;
        cv::dilate(mask, grown, cv::Mat());
        EXPECT_GT(cv::mean(slice(image, 10), grown & ~mask)[0],
                  1.3 * cv::mean(slice(image, 10), mask)[0]);
    }
}

// Single-shot images are noisier by default, and their receive field is far
// stronger: the spread of a smooth tissue's intensity across the field grows.
TEST(Phantom, SingleShotNoiseAndBias)
{
    EXPECT_EQ(Phantom::defaultNoise(Phantom::Contrast::T2), 0.05);
    EXPECT_EQ(Phantom::defaultNoise(Phantom::Contrast::SSFSE), 0.1);
    Phantom::Options o = trunkOptions(Phantom::Region::Lumbar, 3, 2, 1);
    o.noise = 0;
    const auto edgeToCentre = [&](Phantom::Contrast c) {
        o.contrast = c;
        cv::Mat image;
        slice(Phantom(o).image(), 0).convertTo(image, CV_32F);
        // Brightest voxels near the front edge against those near the spine.
        const cv::Rect body = cv::boundingRect(image > 40);
        double front, back;
        cv::minMaxLoc(image(cv::Rect(body.x, body.y, body.width, 8)), nullptr, &front);
        cv::minMaxLoc(image(cv::Rect(body.x, body.y + body.height - 8, body.width, 8)), nullptr,
                      &back);
        return back / front;
    };
    const double t2 = edgeToCentre(Phantom::Contrast::T2);
    const double ssfse = edgeToCentre(Phantom::Contrast::SSFSE);
    EXPECT_GT(std::abs(std::log(ssfse)), 1.5 * std::abs(std::log(t2)));
}

namespace {

// A CT of the region: the trunk over its 400 x 320 mm field, the neck over
// 160 x 160 mm; `slices` of 3 mm.
Phantom::Options ctOptions(Phantom::Region region, std::uint64_t seed, double ps, int slices)
{
    Phantom::Options o = region == Phantom::Region::Neck ? smallOptions(seed)
                                                         : trunkOptions(region, seed, ps, slices);
    o.region = region;
    o.contrast = Phantom::Contrast::CT;
    o.noise = Phantom::defaultNoise(Phantom::Contrast::CT);
    o.psrow = o.pscol = ps;
    if (region == Phantom::Region::Neck)
        o.rows = o.cols = static_cast<int>(160 / ps);
    o.slices = slices;
    return o;
}

// The value the most voxels of `values` (CV_32F) hold within [lo, hi], to 1 HU.
double modeWithin(const cv::Mat& values, double lo, double hi)
{
    std::vector<int> count(static_cast<size_t>(hi - lo) + 1, 0);
    for (auto it = values.begin<float>(); it != values.end<float>(); ++it)
        if (*it >= lo && *it <= hi)
            ++count[static_cast<size_t>(std::lround(*it - lo))];
    return lo + static_cast<double>(std::max_element(count.begin(), count.end()) - count.begin());
}

// The median value of the runs along `profile` that stay within [lo, hi],
// for the longest such run.
double longestRunWithin(const std::vector<float>& profile, double lo, double hi, int& length)
{
    int best = 0, bestEnd = 0, run = 0;
    for (size_t i = 0; i < profile.size(); ++i) {
        run = profile[i] >= lo && profile[i] <= hi ? run + 1 : 0;
        if (run > best) {
            best = run;
            bestEnd = static_cast<int>(i) + 1;
        }
    }
    length = best;
    std::vector<float> values(profile.begin() + bestEnd - best, profile.begin() + bestEnd);
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

cv::Point cordCentre(const Phantom& p, int k)
{
    const cv::Point2d c = p.cordCenters()[k];
    return {static_cast<int>(std::lround(c.x)), static_cast<int>(std::lround(c.y))};
}

} // namespace

// Noise-free CTs at 0.7 mm, measured where each tissue lies: the cord
// through its mask, the CSF 1 mm around it, the back muscles beside and
// behind the spinous process, fat, lung and air by the values most voxels
// hold, and the cancellous bone of the vertebrae by the value most voxels
// near the cord hold above 120 HU. Lumbar: at T12, above the conus.
class CtTissues : public testing::TestWithParam<Phantom::Region> {};

TEST_P(CtTissues, HounsfieldUnitsInTheirOrder)
{
    Phantom::Options o = ctOptions(GetParam(), 31, 0.7, 3);
    o.noise = 0;
    if (GetParam() == Phantom::Region::Lumbar)
        o.level = Phantom::vertebraIndex("T12");
    const Phantom p(o);
    cv::Mat image;
    p.image().convertTo(image, CV_32F);
    const cv::Mat mask = p.cordMask();
    const int k = 1;
    const cv::Mat im = slice(image, k), cord = slice(mask, k);
    ASSERT_GT(cv::countNonZero(cord), 50) << "the middle slice holds the cord";

    cv::Mat inner, near1, near2;
    cv::erode(cord, inner, cv::Mat());
    cv::dilate(cord, near1, cv::Mat());
    cv::dilate(near1, near2, cv::Mat());
    const double cordHu = cv::mean(im, inner)[0];
    std::vector<float> ring;
    for (int r = 0; r < im.rows; ++r)
        for (int c = 0; c < im.cols; ++c)
            if (near2.at<uchar>(r, c) && !near1.at<uchar>(r, c))
                ring.push_back(im.at<float>(r, c));
    std::nth_element(ring.begin(), ring.begin() + ring.size() / 2, ring.end());
    const double csf = ring[ring.size() / 2];
    EXPECT_GE(cordHu, 30);
    EXPECT_LE(cordHu, 43);
    EXPECT_GE(csf, 0);
    EXPECT_LE(csf, 15);
    EXPECT_GT(cordHu - csf, 15) << "the cord a little denser than CSF";
    EXPECT_LT(cordHu - csf, 45);

    // Behind the cord and to either side of the spinous process: the back
    // muscles.
    const cv::Point c = cordCentre(p, k);
    int run = 0;
    double muscle = 0;
    for (double side : {-25.0, -18.0, 18.0, 25.0}) {
        std::vector<float> behind;
        const int col = c.x + static_cast<int>(side / o.pscol);
        for (int r = c.y; r < im.rows; ++r)
            behind.push_back(im.at<float>(r, col));
        int length = 0;
        const double value = longestRunWithin(behind, 30, 80, length);
        if (length > run) {
            run = length;
            muscle = value;
        }
    }
    EXPECT_GT(run * o.psrow, 10.0) << "a muscle at least 10 mm deep";
    EXPECT_GE(muscle, 40);
    EXPECT_LE(muscle, 70);

    const cv::Rect nearCord(c.x - 60, c.y - 80, 120, 130); // 84 x 91 mm
    const cv::Mat spine = im(nearCord & cv::Rect(0, 0, im.cols, im.rows));
    double densest;
    cv::minMaxLoc(spine, nullptr, &densest);
    const double cancellous = modeWithin(spine, 120, 600);
    EXPECT_GE(densest, 400) << "cortical bone, blurred and filling part of a voxel or slab";
    EXPECT_LE(densest, 1400);
    EXPECT_GE(cancellous, 135);
    EXPECT_LE(cancellous, 460);

    const double fat = modeWithin(im, -200, -20);
    const double air = modeWithin(im, -1100, -950);
    EXPECT_GE(fat, -120);
    EXPECT_LE(fat, -75);
    EXPECT_GE(air, -1005);
    EXPECT_LE(air, -995);
    EXPECT_EQ(im.at<float>(0, 0), std::round(air)) << "air outside the body";
    EXPECT_GT(densest, cancellous);
    EXPECT_GT(cancellous, muscle);
    EXPECT_GT(muscle, fat);
    if (GetParam() == Phantom::Region::Thoracic) {
        const double lung = modeWithin(im, -950, -700);
        EXPECT_GE(lung, -880);
        EXPECT_LE(lung, -810);
        EXPECT_GT(cv::countNonZero(im == lung), im.total() / 10) << "lungs fill the chest";
        EXPECT_GT(fat, lung);
        EXPECT_GT(lung, air);
    }
}

// Voxels of 0.3 mm resolve the 0.7 mm cortex as far as the reconstruction
// kernel (0.3 to 0.6 mm) lets them: denser than any other tissue, yet below
// the bone's own 900 to 1400 HU.
TEST(Phantom, CtCorticalBone)
{
    for (Phantom::Region region : {Phantom::Region::Neck, Phantom::Region::Lumbar}) {
        SCOPED_TRACE(Phantom::regionName(region));
        // Five slices: not all of them cut a disc, whose partial volume
        // would lower the cortex beside it.
        Phantom::Options o = ctOptions(region, 31, 0.3, 5);
        o.rows = o.cols = 400; // 120 mm about the spine
        o.noise = 0;
        cv::Mat image;
        Phantom(o).image().convertTo(image, CV_32F);
        const cv::Mat flat = image.reshape(1, 1);
        double densest;
        cv::minMaxLoc(flat, nullptr, &densest);
        EXPECT_GE(densest, 450);
        EXPECT_LE(densest, 1400);
        EXPECT_GT(densest, modeWithin(flat, 120, 600) + 200) << "above cancellous bone";
    }
}

INSTANTIATE_TEST_SUITE_P(Regions, CtTissues,
                         testing::Values(Phantom::Region::Neck, Phantom::Region::Thoracic,
                                         Phantom::Region::Lumbar, Phantom::Region::Spine),
                         [](const testing::TestParamInfo<Phantom::Region>& info) {
                             return std::string(Phantom::regionName(info.param));
                         });

// CT noise: Gaussian of the deviation noiseSigma() reports, measured against
// the noise-free image where that image is uniform over 5 x 5 voxels (3 x 3
// at coarse pixels);
// correlated between neighbours when the pixels are small against the
// reconstruction kernel. (pixel size, slice thickness) in mm.
class CtNoise : public testing::TestWithParam<std::tuple<double, double>> {};

TEST_P(CtNoise, GaussianWithTheReportedSigma)
{
    const auto [ps, thickness] = GetParam();
    Phantom::Options o = ctOptions(Phantom::Region::Lumbar, 4, ps, 3);
    o.rows = static_cast<int>(200 / ps); // 400 x 200 mm about the spine
    o.psslice = thickness;
    const Phantom noisy(o);
    o.noise = 0;
    const Phantom clean(o);
    cv::Mat a, b;
    noisy.image().convertTo(a, CV_64F);
    clean.image().convertTo(b, CV_64F);
    const double sigma = noisy.noiseSigma();
    EXPECT_GT(sigma, 5);
    EXPECT_LT(sigma, 50);
    std::vector<double> diff, right;
    const int window = ps < 2 ? 5 : 3; // at least as wide as the kernel
    for (int k = 0; k < o.slices; ++k) {
        const cv::Mat sa = slice(a, k), sb = slice(b, k);
        cv::Mat lo, hi;
        cv::erode(sb, lo, cv::Mat::ones(window, window, CV_8U));
        cv::dilate(sb, hi, cv::Mat::ones(window, window, CV_8U));
        for (int r = 0; r < sb.rows; ++r)
            for (int c = 0; c + 1 < sb.cols; ++c)
                if (lo.at<double>(r, c) == hi.at<double>(r, c) && sb.at<double>(r, c) > -900) {
                    diff.push_back(sa.at<double>(r, c) - sb.at<double>(r, c));
                    right.push_back(sa.at<double>(r, c + 1) - sb.at<double>(r, c + 1));
                }
    }
    ASSERT_GT(diff.size(), 3000u);
    const cv::Mat d(diff), e(right);
    cv::Scalar mean, dev;
    cv::meanStdDev(d, mean, dev);
    EXPECT_NEAR(mean[0], 0, 0.03 * sigma) << "not Rician: no bias";
    EXPECT_NEAR(dev[0], sigma, 0.05 * sigma);
    const double correlation = d.dot(e) / std::sqrt(d.dot(d) * e.dot(e));
    if (ps <= 0.7) {
        EXPECT_GT(correlation, 0.2);
    } else if (ps >= 2) {
        EXPECT_LT(correlation, 0.1);
    }
}

INSTANTIATE_TEST_SUITE_P(Voxels, CtNoise,
                         testing::Values(std::make_tuple(0.5, 1.0), std::make_tuple(0.7, 3.0),
                                         std::make_tuple(1.25, 2.0), std::make_tuple(3.0, 5.0)));

TEST(Phantom, CtNoiseGrowsAsVoxelsShrink)
{
    const auto sigma = [](double ps, double thickness) {
        Phantom::Options o = ctOptions(Phantom::Region::Neck, 2, ps, 1);
        o.psslice = thickness;
        return Phantom(o).noiseSigma();
    };
    EXPECT_GT(sigma(0.5, 3), sigma(1, 3));
    EXPECT_GT(sigma(1, 1), sigma(1, 3));
    EXPECT_GT(sigma(1, 3), sigma(3, 5));
    EXPECT_NEAR(sigma(0.5, 1) / sigma(1, 4), std::cbrt(16.0), 1e-9);
    // 1000 HU times the default fraction at 1 mm³, times the seed's dose.
    EXPECT_GE(sigma(1, 1), 0.8 * 20);
    EXPECT_LE(sigma(1, 1), 1.3 * 20);
}

// Outside the circle as wide as the field's larger side, the padding value;
// inside, what the image holds without padding.
TEST(Phantom, CtPadOutsideTheCircularField)
{
    Phantom::Options o = ctOptions(Phantom::Region::Thoracic, 5, 2.5, 2);
    o.rows = 100; // 400 x 250 mm: the circle is 400 mm across
    const cv::Mat plain = Phantom(o).image();
    o.ctPad = -3024;
    const cv::Mat padded = Phantom(o).image();
    int outside = 0;
    for (int k = 0; k < o.slices; ++k)
        for (int r = 0; r < o.rows; ++r)
            for (int c = 0; c < o.cols; ++c) {
                const double u = (c - 0.5 * (o.cols - 1)) * 2.5, v = (r - 0.5 * (o.rows - 1)) * 2.5;
                const short value = slice(padded, k).at<short>(r, c);
                if (u * u + v * v > 200.0 * 200.0) {
                    EXPECT_EQ(value, -3024) << r << "," << c;
                    ++outside;
                } else {
                    EXPECT_EQ(value, slice(plain, k).at<short>(r, c)) << r << "," << c;
                }
            }
    EXPECT_GT(outside, 2 * 1000) << "the corners are padded";
    double lo;
    const cv::Mat flat(1, static_cast<int>(plain.total()), CV_16S, plain.data);
    cv::minMaxLoc(flat, &lo);
    EXPECT_GE(lo, Phantom::kCtLowest) << "no value below the scanner's range without padding";
}

// The phase asked for, or one the seed picks, each for some seeds; contrast
// medium makes the vessels and the heart denser and leaves the anatomy alone.
TEST(Phantom, CtPhases)
{
    int picked[4] = {0, 0, 0, 0};
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        Phantom::Options o = ctOptions(Phantom::Region::Neck, seed, 4, 1);
        ++picked[static_cast<int>(Phantom(o).ctPhase())];
        o.ctPhase = Phantom::CtPhase::Venous;
        EXPECT_EQ(Phantom(o).ctPhase(), Phantom::CtPhase::Venous);
    }
    EXPECT_EQ(picked[0], 0);
    for (int phase = 1; phase < 4; ++phase)
        EXPECT_GE(picked[phase], 5) << Phantom::ctPhaseName(Phantom::CtPhase(phase));
    EXPECT_EQ(Phantom(smallOptions(1)).ctPhase(), Phantom::CtPhase::Seed) << "MR has none";

    Phantom::Options o = ctOptions(Phantom::Region::Thoracic, 8, 1.5, 2);
    o.noise = 0;
    o.ctPhase = Phantom::CtPhase::Unenhanced;
    const Phantom plain(o);
    o.ctPhase = Phantom::CtPhase::Arterial;
    const Phantom arterial(o);
    EXPECT_TRUE(sameBytes(plain.cordMask(), arterial.cordMask()));
    cv::Mat a, b;
    plain.image().convertTo(a, CV_32F);
    arterial.image().convertTo(b, CV_32F);
    const cv::Mat gain = b - a;
    const cv::Mat flat = gain.reshape(1, 1);
    double lo, hi;
    cv::minMaxLoc(flat, &lo, &hi);
    EXPECT_GT(hi, 120) << "enhanced vessels";
    EXPECT_GT(cv::countNonZero(flat > 120), 400) << "the aorta and the heart, at least";
    EXPECT_GT(lo, -60) << "nothing much darker";
}

// A CT shows the anatomy of the MR phantoms of its seed: the same cord.
TEST(Phantom, CtSharesTheAnatomy)
{
    for (Phantom::Region region : {Phantom::Region::Neck, Phantom::Region::Lumbar}) {
        SCOPED_TRACE(Phantom::regionName(region));
        Phantom::Options o = ctOptions(region, 9, 2, 8);
        o.level = region == Phantom::Region::Neck ? -1 : Phantom::vertebraIndex("T12");
        const Phantom ct(o);
        o.contrast = Phantom::Contrast::T2;
        const Phantom t2(o);
        EXPECT_TRUE(sameBytes(ct.cordMask(), t2.cordMask()));
        EXPECT_TRUE(sameBytes(ct.labels012(), t2.labels012()));
        EXPECT_EQ(ct.cordCenters(), t2.cordCenters());
    }
}

// Behind the back the table: seen from the back edge of the field, air, the
// table's lower carbon-fibre skin, at least 10 mm of its foam core, its upper
// skin and, a few mm further, the body.
TEST(Phantom, CtTableUnderTheBack)
{
    for (Phantom::Region region : {Phantom::Region::Neck, Phantom::Region::Lumbar}) {
        SCOPED_TRACE(Phantom::regionName(region));
        Phantom::Options o = ctOptions(region, 12, 0.7, 1);
        o.rows = static_cast<int>(420 / 0.7); // room for the table behind the back
        o.noise = 0;
        const Phantom p(o);
        cv::Mat image;
        p.image().convertTo(image, CV_32F);
        const int col = o.cols / 2;
        const auto at = [&](int r) { return image.at<float>(r, col); };
        const auto foam = [&](int r) { return at(r) > -935 && at(r) < -845; };
        int r = o.rows - 1;
        while (r > 0 && at(r) < -950)
            --r;
        ASSERT_LT(r, o.rows - 10) << "air behind the table";
        double lowerSkin = -1000, upperSkin = -1000;
        for (; r > 0 && !(foam(r) && foam(r - 1)); --r)
            lowerSkin = std::max<double>(lowerSkin, at(r));
        int core = 0;
        for (; r > 0 && foam(r); --r)
            ++core;
        for (int i = 0; i < 6 && r > 0; ++i, --r)
            upperSkin = std::max<double>(upperSkin, at(r));
        int gap = 0;
        for (; r > 0 && at(r) < -500; --r)
            ++gap;
        EXPECT_GT(lowerSkin, 100);
        EXPECT_GT(core * o.psrow, 10);
        EXPECT_GT(upperSkin, 100);
        EXPECT_LT(gap * o.psrow, 8) << "the back lies on the table";
        EXPECT_GT(r, cordCentre(p, 0).y + 20) << "the body lies in front of the table";
    }
}

TEST(Phantom, CtOptionsOnlyForCt)
{
    Phantom::Options o = smallOptions(1);
    o.ctPad = -2048;
    EXPECT_THROW(Phantom{o}, cv::Exception);
    o.ctPad.reset();
    o.ctPhase = Phantom::CtPhase::Arterial;
    EXPECT_THROW(Phantom{o}, cv::Exception);
    o.contrast = Phantom::Contrast::CT;
    EXPECT_NO_THROW(Phantom{o});
    o.ctPad = -999;
    EXPECT_THROW(Phantom{o}, cv::Exception);
}

// CTs of every region at a fine and a coarse pixel size, with noise: int16
// in the scanner's range, the cord (or below it the CSF of the sac) near
// water density with bone around its canal, the body filling part of the
// field.
class CtRender : public testing::TestWithParam<std::tuple<Phantom::Region, double>> {};

TEST_P(CtRender, RegionAndPixelSize)
{
    const auto [region, ps] = GetParam();
    const Phantom p(ctOptions(region, 17, ps, 6));
    const cv::Mat image = p.image();
    ASSERT_EQ(image.type(), CV_16SC1);
    cv::Mat values;
    image.convertTo(values, CV_32F);
    const cv::Mat flat = values.reshape(1, 1);
    double lo, hi;
    cv::minMaxLoc(flat, &lo, &hi);
    EXPECT_GE(lo, Phantom::kCtLowest);
    EXPECT_LE(hi, Phantom::kCtHighest);
    const double body = cv::countNonZero(flat > -500) / double(flat.total());
    EXPECT_GT(body, 0.1);
    EXPECT_LT(body, 0.9);
    double canal = 0;
    for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        const cv::Mat im = slice(values, k);
        const cv::Point c = cordCentre(p, k);
        canal += im.at<float>(c.y, c.x) / 6;
        const int reach = static_cast<int>(std::ceil(25 / ps));
        const cv::Rect around = cv::Rect(c.x - reach, c.y - reach, 2 * reach, 2 * reach) &
                                cv::Rect(0, 0, im.cols, im.rows);
        cv::minMaxLoc(im(around), nullptr, &hi);
        EXPECT_GT(hi, 300) << "bone within 25 mm of the cord";
    }
    EXPECT_GT(canal, -10);
    EXPECT_LT(canal, 60);
}

INSTANTIATE_TEST_SUITE_P(
    Regions, CtRender,
    testing::Combine(testing::Values(Phantom::Region::Neck, Phantom::Region::Thoracic,
                                     Phantom::Region::Lumbar, Phantom::Region::Spine),
                     testing::Values(0.7, 3.0)));

// ---- Randomised phantoms (Contrast::Random, randomOptions) ----

TEST(RandomPhantom, SameSeedSameBytesOtherSeedOtherLook)
{
    for (const Phantom::Region region : {Phantom::Region::Neck, Phantom::Region::Lumbar}) {
        SCOPED_TRACE(Phantom::regionName(region));
        const Phantom a(randomVolume(21, region, 2, 120)), b(randomVolume(21, region, 2, 120));
        const Phantom c(randomVolume(22, region, 2, 120));
        EXPECT_TRUE(sameBytes(a.image(), b.image()));
        EXPECT_TRUE(sameBytes(a.cordMask(), b.cordMask()));
        EXPECT_FALSE(sameBytes(a.image(), c.image()));
    }
}

// Over many seeds every tissue takes values over the whole scale, in any
// order: CSF darker and brighter than the cord, bone dark and bright.
TEST(RandomPhantom, IntensitiesCoverTheScaleInAnyOrder)
{
    using namespace phantomkit;
    const int seeds = 400;
    int csfBrighter = 0, cortexBrighter = 0, airDark = 0;
    std::vector<double> lo(kTissues, 1e9), hi(kTissues, -1e9);
    for (int s = 1; s <= seeds; ++s) {
        Phantom::Options o;
        o.seed = static_cast<std::uint64_t>(s);
        o.contrast = Phantom::Contrast::Random;
        double v[kTissues];
        drawRandomSignals(o, v);
        for (int t = 0; t < kTissues; ++t) {
            ASSERT_GE(v[t], 0);
            ASSERT_LE(v[t], 1000);
            lo[t] = std::min(lo[t], v[t]);
            hi[t] = std::max(hi[t], v[t]);
        }
        csfBrighter += v[Csf] > v[Cord];
        cortexBrighter += v[Cortex] > v[Muscle];
        airDark += v[Air] < 100;
    }
    for (const Tissue t : {Fat, Muscle, Marrow, Cortex, Csf, Cord, DiscNucleus, Liver}) {
        EXPECT_LT(lo[t], 60) << "tissue " << t;
        EXPECT_GT(hi[t], 940) << "tissue " << t;
    }
    EXPECT_GT(csfBrighter, seeds / 5);
    EXPECT_LT(csfBrighter, seeds * 4 / 5);
    EXPECT_GT(cortexBrighter, seeds / 5);
    EXPECT_LT(cortexBrighter, seeds * 4 / 5);
    EXPECT_GT(airDark, seeds * 3 / 4);
}

// The drawn options stay within their documented ranges and reach both
// ends; what is given stays as it is.
TEST(RandomPhantom, DrawnOptionsCoverTheirRanges)
{
    std::set<std::string> orders;
    std::set<Phantom::Region> regions;
    double psLo = 1e9, psHi = 0, thickLo = 1e9, thickHi = 0, fovLo = 1e9, fovHi = 0;
    for (std::uint64_t s = 1; s <= 300; ++s) {
        Phantom::Options given;
        given.seed = s;
        const Phantom::Options o = Phantom::randomOptions(given, Phantom::Given());
        EXPECT_EQ(o.contrast, Phantom::Contrast::Random);
        EXPECT_TRUE(Phantom::orientProblem(o.orient).empty()) << o.orient;
        orders.insert(o.orient);
        regions.insert(o.region);
        EXPECT_GE(o.pscol, 0.5);
        EXPECT_LE(o.pscol, 4);
        EXPECT_NEAR(o.psrow / o.pscol, 1, 0.3);
        EXPECT_GE(o.psslice, 1);
        EXPECT_LE(o.psslice, 8);
        EXPECT_GE(o.slices, 10);
        EXPECT_LE(o.slices, 24);
        EXPECT_GE(o.curvature, 0);
        EXPECT_LE(o.curvature, 2.5);
        EXPECT_GE(o.noise, 0.01);
        EXPECT_LE(o.noise, 0.15);
        psLo = std::min(psLo, o.pscol);
        psHi = std::max(psHi, o.pscol);
        thickLo = std::min(thickLo, o.psslice);
        thickHi = std::max(thickHi, o.psslice);
        const double fov = o.cols * o.pscol;
        fovLo = std::min(fovLo, fov);
        fovHi = std::max(fovHi, fov);
        ASSERT_LT(Phantom(o).sliceWithCordOutside(), 0) << "seed " << s;
    }
    EXPECT_LT(psLo, 0.6);
    EXPECT_GT(psHi, 3.5);
    EXPECT_LT(thickLo, 1.3);
    EXPECT_GT(thickHi, 7.7);
    EXPECT_LT(fovLo, 120);
    EXPECT_GT(fovHi, 500);
    EXPECT_EQ(regions.size(), 4u);
    EXPECT_GT(orders.size(), 40u);

    Phantom::Options given;
    given.seed = 17;
    given.contrast = Phantom::Contrast::PD;
    given.region = Phantom::Region::Lumbar;
    given.cols = 90;
    given.rows = 70;
    given.slices = 12;
    given.psrow = given.pscol = 3;
    given.psslice = 5;
    given.curvature = 0.5;
    given.noise = 0.02;
    given.orient = "ASL";
    Phantom::Given all;
    all.contrast = all.region = all.size = all.pixelSize = all.slice = all.curvature = all.noise =
        all.orient = true;
    const Phantom::Options kept = Phantom::randomOptions(given, all);
    EXPECT_EQ(kept.contrast, given.contrast);
    EXPECT_EQ(kept.region, given.region);
    EXPECT_EQ(kept.cols, 90);
    EXPECT_EQ(kept.rows, 70);
    EXPECT_EQ(kept.slices, 12);
    EXPECT_EQ(kept.pscol, 3);
    EXPECT_EQ(kept.psslice, 5);
    EXPECT_EQ(kept.curvature, 0.5);
    EXPECT_EQ(kept.noise, 0.02);
    EXPECT_EQ(kept.orient, "ASL");
    // A field drawn with a region given is drawn for that region.
    Phantom::Given regionOnly;
    regionOnly.region = true;
    EXPECT_EQ(Phantom::randomOptions(given, regionOnly).region, Phantom::Region::Lumbar);
}

class RandomMask : public testing::TestWithParam<std::tuple<Phantom::Region, double>> {};

// The mask is one blob per slice on the true centre at every pixel size,
// and the anatomy, sizes drawn at random included, is the same in mm.
TEST_P(RandomMask, FollowsTheAnatomyAtEveryPixelSize)
{
    const auto [region, ps] = GetParam();
    const bool neck = region == Phantom::Region::Neck;
    const double fov = neck ? 160 : 400;
    const Phantom p(randomVolume(33, region, ps, static_cast<int>(std::lround(fov / ps))));
    const Phantom ref(randomVolume(33, region, 1, static_cast<int>(std::lround(fov))));
    const cv::Mat mask = p.cordMask();
    const std::vector<cv::Point2d> centres = p.cordCenters(), refCentres = ref.cordCenters();
    const int first = p.firstSliceWithCord();
    for (int k = first; k < p.options().slices; ++k) {
        SCOPED_TRACE(k);
        const cv::Moments m = cv::moments(slice(mask, k), true);
        ASSERT_GT(m.m00, 0);
        // Within a pixel: at 4 mm the cord is a handful of voxels.
        EXPECT_NEAR(m.m10 / m.m00, centres[k].x, std::max(0.25, 0.5 * 4 / ps));
        EXPECT_NEAR(m.m01 / m.m00, centres[k].y, std::max(0.25, 0.5 * 4 / ps));
        const cv::Point2d mm =
            (centres[k] - cv::Point2d(0.5 * (p.options().cols - 1), 0.5 * (p.options().rows - 1))) *
            ps;
        const cv::Point2d refMm = refCentres[k] - cv::Point2d(0.5 * (ref.options().cols - 1),
                                                              0.5 * (ref.options().rows - 1));
        EXPECT_NEAR(mm.x, refMm.x, 1e-6);
        EXPECT_NEAR(mm.y, refMm.y, 1e-6);
    }
}

INSTANTIATE_TEST_SUITE_P(Grids, RandomMask,
                         testing::Combine(testing::Values(Phantom::Region::Neck,
                                                          Phantom::Region::Thoracic),
                                          testing::Values(0.5, 1.5, 4.0)));

// Stored in any order, the files read back into the axial volume, voxel for
// voxel, with each voxel at the same place in the world.
TEST(RandomPhantom, StorageOrderKeepsEveryVoxelInPlace)
{
    Phantom::Options o = randomVolume(8, Phantom::Region::Neck, 2, 40);
    o.cols = 44;
    o.slices = 6;
    const cv::Mat axialImage = Phantom(o).image();
    const mat44 axialToWorld = Phantom(o).voxelToWorld();
    TempDir tmp;
    for (const char* order : {"LPS", "ASL", "PIR", "RAI", "SLA", "IRP"}) {
        SCOPED_TRACE(order);
        o.orient = order;
        const Phantom p(o);
        p.save(p.image(), tmp.path("img.nii"));
        NiftiIO in;
        double ps[4];
        const cv::Mat stored = in.load(tmp.path("img.nii").c_str(), ps, -1);
        const Orientation frame(Orientation::axisCodes(in.stdmat));
        EXPECT_EQ(Orientation::axisCodes(in.rigidmat), Orientation::axisCodes(in.stdmat));
        EXPECT_TRUE(sameBytes(frame.toAxial(stored), axialImage));
        double aps[4];
        frame.axialPixelSize(ps, aps);
        EXPECT_EQ(aps[0], 2);
        EXPECT_EQ(aps[1], 2);
        EXPECT_EQ(aps[2], 4);
        for (const cv::Point3i axial :
             {cv::Point3i(0, 0, 0), cv::Point3i(43, 39, 5), cv::Point3i(7, 30, 2)}) {
            const cv::Point3d want = Orientation::world(axialToWorld, axial);
            const cv::Point3d got = Orientation::world(in.stdmat, frame.fileVoxel(axial, stored));
            EXPECT_LT(cv::norm(want - got), 1e-3) << axial;
        }
    }
}

// A padded border never covers the cord, and is the same constant in every
// slice.
TEST(RandomPhantom, PaddingLeavesTheCordAlone)
{
    int padded = 0;
    for (std::uint64_t s = 1; s <= 60 && padded < 3; ++s) {
        Phantom::Options o = randomVolume(s, Phantom::Region::Thoracic, 3, 60);
        const phantomkit::RandomLook look = phantomkit::drawRandomLook(o);
        if (look.padding == phantomkit::RandomLook::Padding::None)
            continue;
        SCOPED_TRACE(s);
        ++padded;
        const Phantom p(o);
        const cv::Mat image = p.image(), mask = p.cordMask();
        const short value = cv::saturate_cast<short>(look.padValue);
        cv::Mat everywhere(60, 60, CV_8UC1, cv::Scalar(1));
        for (int k = 0; k < o.slices; ++k)
            everywhere &= slice(image, k) == value;
        EXPECT_GT(cv::countNonZero(everywhere), 0);
        for (int k = 0; k < o.slices; ++k)
            EXPECT_EQ(cv::countNonZero(everywhere & slice(mask, k)), 0);
    }
    EXPECT_EQ(padded, 3);
}
