#include "Orientation.h"

#include "Mat3D.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace zevra;
using namespace zevra::test;

namespace {

// A voxel-to-world matrix whose file axis a points along world axis perm[a]
// (0 x, 1 y, 2 z; towards -x when sign bit a of `signs` is set), with
// spacings 0.5, 0.75 and 2.5 along i, j, k and some offset.
mat44 axisAlignedMatrix(const int perm[3], int signs)
{
    const float spacing[3] = {0.5f, 0.75f, 2.5f};
    mat44 m;
    for (auto& row : m.m)
        for (float& v : row)
            v = 0.f;
    for (int a = 0; a < 3; ++a)
        m.m[perm[a]][a] = (signs >> a & 1 ? -1.f : 1.f) * spacing[a];
    m.m[0][3] = -12.5f;
    m.m[1][3] = 30.f;
    m.m[2][3] = 7.25f;
    m.m[3][3] = 1.f;
    return m;
}

// The 48 ways of laying three body axes on three file axes: 6 permutations
// times 8 sign patterns, numbered 0 to 47.
mat44 orientationNumber(int n)
{
    int perm[3] = {0, 1, 2};
    for (int p = 0; p < n / 8; ++p)
        std::next_permutation(perm, perm + 3);
    return axisAlignedMatrix(perm, n % 8);
}

// Distinct int16 values, so any misplaced voxel shows.
cv::Mat numberedVolume(std::initializer_list<int> sizes)
{
    cv::Mat v = volume(sizes, CV_16S);
    std::int16_t* p = reinterpret_cast<std::int16_t*>(v.data);
    for (size_t i = 0; i < v.total(); ++i)
        p[i] = static_cast<std::int16_t>(i + 1);
    return v;
}

short voxelAt(const cv::Mat& v, const cv::Point3i& p, int t)
{
    return Mat3D(v).getslice(p.z, t).at<short>(p.y, p.x);
}

// Voxel counts along the column, row and slice axes and the time points.
cv::Vec4i gridSizes(const cv::Mat& v)
{
    const Mat3D m(v);
    if (v.dims < 3)
        return {v.cols, v.rows, 1, 1};
    return {m.si[1], m.si[0], m.si[2], m.si[3]};
}

double columnNorm(const mat44& m, int c)
{
    return std::sqrt(m.m[0][c] * m.m[0][c] + m.m[1][c] * m.m[1][c] + m.m[2][c] * m.m[2][c]);
}

enum Shape { Flat, Volume3D, Series4D };

class AllOrientations : public testing::TestWithParam<std::tuple<int, Shape>> {};

} // namespace

TEST_P(AllOrientations, ReorderIsExactAndKeepsWorldPositions)
{
    const int n = std::get<0>(GetParam());
    const Shape shape = std::get<1>(GetParam());
    const cv::Mat file = shape == Flat       ? numberedVolume({4, 3})
                         : shape == Volume3D ? numberedVolume({4, 3, 5})
                                             : numberedVolume({4, 3, 5, 2});
    const mat44 toWorld = orientationNumber(n);
    const Orientation::AxisCodes codes = Orientation::axisCodes(toWorld);
    ASSERT_TRUE(Orientation::validCodes(codes)) << codes[0] << codes[1] << codes[2];
    const Orientation o(codes);

    const cv::Mat axial = o.toAxial(file);
    const mat44 axialToWorld = o.axialToWorld(toWorld, file);
    EXPECT_EQ(Orientation::axisCodes(axialToWorld), Orientation::axialCodes());

    // Every axial voxel holds its file voxel's value and lies at its place.
    const cv::Vec4i a = gridSizes(axial);
    ASSERT_EQ(a[0] * a[1] * a[2] * a[3], static_cast<int>(file.total()));
    for (int t = 0; t < a[3]; ++t)
        for (int z = 0; z < a[2]; ++z)
            for (int y = 0; y < a[1]; ++y)
                for (int x = 0; x < a[0]; ++x) {
                    const cv::Point3i f = o.fileVoxel({x, y, z}, file);
                    ASSERT_EQ(voxelAt(axial, {x, y, z}, t), voxelAt(file, f, t));
                    const cv::Point3d wa = Orientation::world(axialToWorld, {x, y, z});
                    const cv::Point3d wf = Orientation::world(toWorld, f);
                    ASSERT_LT(cv::norm(wa - wf), 1e-4) << x << " " << y << " " << z;
                }

    // Spacings follow the axes; the axial matrix's columns have those lengths.
    const double ps[4] = {0.75, 0.5, 2.5, 1.5}; // rows j, columns i, slices k
    double aps[4];
    o.axialPixelSize(ps, aps);
    EXPECT_NEAR(aps[0], columnNorm(axialToWorld, 1), 1e-6);
    EXPECT_NEAR(aps[1], columnNorm(axialToWorld, 0), 1e-6);
    EXPECT_NEAR(aps[2], columnNorm(axialToWorld, 2), 1e-6);
    EXPECT_EQ(aps[3], 1.5);

    // Back onto the file's grid: the very same volume.
    const cv::Mat back = o.fromAxial(axial);
    EXPECT_EQ(back.dims, file.dims);
    EXPECT_TRUE(back.size == file.size);
    EXPECT_TRUE(sameBytes(back, file));
}

INSTANTIATE_TEST_SUITE_P(Orientation, AllOrientations,
                         testing::Combine(testing::Range(0, 48),
                                          testing::Values(Flat, Volume3D, Series4D)));

TEST(Orientation, PhantomLayoutIsAlreadyAxial)
{
    // diag(-dx, -dy, dz): columns right to left, rows anterior to posterior.
    mat44 m = orientationNumber(0);
    m.m[0][0] = -1.f;
    m.m[1][1] = -1.f;
    const Orientation o(Orientation::axisCodes(m));
    EXPECT_TRUE(o.isIdentity());
    const cv::Mat v = numberedVolume({4, 3, 5});
    EXPECT_EQ(o.toAxial(v).data, v.data) << "no copy when nothing moves";
    EXPECT_EQ(o.fromAxial(v).data, v.data);
}

TEST(Orientation, SagittalAcquisition)
{
    // A sagittal stack: i runs anterior to posterior, j superior to inferior,
    // k (the slices) from the patient's left to right.
    mat44 m = orientationNumber(0);
    for (auto& row : m.m)
        for (float& v : row)
            v = 0.f;
    m.m[1][0] = -0.5f;  // i: towards posterior
    m.m[2][1] = -0.75f; // j: towards inferior
    m.m[0][2] = 2.5f;   // k: towards the right
    m.m[3][3] = 1.f;
    const Orientation::AxisCodes codes = Orientation::axisCodes(m);
    EXPECT_EQ(codes, (Orientation::AxisCodes{NIFTI_A2P, NIFTI_S2I, NIFTI_L2R}));
    const Orientation o(codes);
    // Axial columns come from k reversed, rows from i, slices from j reversed.
    EXPECT_EQ(o.from[0], 2);
    EXPECT_TRUE(o.flip[0]);
    EXPECT_EQ(o.from[1], 0);
    EXPECT_FALSE(o.flip[1]);
    EXPECT_EQ(o.from[2], 1);
    EXPECT_TRUE(o.flip[2]);
    const cv::Mat file = numberedVolume({4, 3, 5}); // 3 columns (i), 4 rows (j), 5 slices (k)
    const cv::Vec4i a = gridSizes(o.toAxial(file));
    EXPECT_EQ(a, cv::Vec4i(5, 3, 4, 1));
    // Axial slice 0 is the most inferior file row, j = 3.
    EXPECT_EQ(o.fileVoxel({0, 0, 0}, file), cv::Point3i(0, 3, 4));
}

TEST(Orientation, ObliqueAxesTakeTheClosestBodyAxis)
{
    // 20 degrees about the z axis: i still mostly along x, j along y.
    const double c = std::cos(20 * CV_PI / 180), s = std::sin(20 * CV_PI / 180);
    mat44 m = orientationNumber(0);
    m.m[0][0] = static_cast<float>(c);
    m.m[1][0] = static_cast<float>(s);
    m.m[0][1] = static_cast<float>(-s);
    m.m[1][1] = static_cast<float>(c);
    const Orientation::AxisCodes codes = Orientation::axisCodes(m);
    EXPECT_EQ(codes, (Orientation::AxisCodes{NIFTI_L2R, NIFTI_P2A, NIFTI_I2S}));
    const Orientation o(codes);
    const cv::Mat file = numberedVolume({4, 3, 5});
    const mat44 axial = o.axialToWorld(m, file);
    const cv::Point3i f = o.fileVoxel({1, 2, 3}, file);
    EXPECT_LT(cv::norm(Orientation::world(axial, {1, 2, 3}) - Orientation::world(m, f)), 1e-4);
}

TEST(Orientation, MatrixWithoutDirectionsHasNoCodes)
{
    mat44 m = orientationNumber(0);
    for (int r = 0; r < 3; ++r)
        m.m[r][1] = 0.f;
    EXPECT_FALSE(Orientation::validCodes(Orientation::axisCodes(m)));
    // A NaN or infinite entry anywhere (a damaged header) gives no direction.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            for (float bad : {std::nanf(""), -INFINITY}) {
                mat44 n = orientationNumber(0);
                ASSERT_TRUE(Orientation::validCodes(Orientation::axisCodes(n)));
                n.m[r][c] = bad;
                EXPECT_EQ(Orientation::axisCodes(n), (Orientation::AxisCodes{0, 0, 0}))
                    << "entry " << r << "," << c;
            }
    EXPECT_FALSE(Orientation::validCodes({NIFTI_L2R, NIFTI_R2L, NIFTI_I2S}));
    EXPECT_TRUE(Orientation::validCodes({NIFTI_S2I, NIFTI_R2L, NIFTI_P2A}));
}
