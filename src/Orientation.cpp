#include "Orientation.h"

#include "Mat3D.h"
#include "Report.h"

#include <cmath>
#include <cstdint>

namespace zevra {

namespace {

// Sizes along file axes i, j, k and the number of time points.
struct Grid {
    int n[3];
    int nt;
};

Grid gridOf(const cv::Mat& volume)
{
    const Mat3D m(volume);
    if (volume.dims < 3)
        return {{volume.cols, volume.rows, 1}, 1};
    return {{m.si[1], m.si[0], m.si[2]}, m.si[3]};
}

int opposite(int code)
{
    return code % 2 ? code + 1 : code - 1;
}

// Copies every time point of `src` into `dst`, whose voxel (x, y, z) is the
// voxel of `src` at element offset start + x step[0] + y step[1] + z step[2].
template <typename T>
void copyReordered(const cv::Mat& src, cv::Mat& dst, const int m[3], int nt,
                   const std::ptrdiff_t step[3], std::ptrdiff_t start)
{
    const std::ptrdiff_t perTime = static_cast<std::ptrdiff_t>(m[0]) * m[1] * m[2];
    T* d = reinterpret_cast<T*>(dst.data);
    for (int t = 0; t < nt; ++t) {
        const T* s = reinterpret_cast<const T*>(src.data) + t * perTime + start;
        for (int z = 0; z < m[2]; ++z)
            for (int y = 0; y < m[1]; ++y) {
                const T* row = s + z * step[2] + y * step[1];
                for (int x = 0; x < m[0]; ++x)
                    *d++ = row[x * step[0]];
            }
    }
}

// The volume whose axis d is axis from[d] of `src`, reversed when flip[d].
cv::Mat reorder(const cv::Mat& src, const int from[3], const bool flip[3])
{
    CV_Assert(src.channels() == 1 && src.isContinuous());
    const Grid g = gridOf(src);
    const std::ptrdiff_t stride[3] = {1, g.n[0], static_cast<std::ptrdiff_t>(g.n[0]) * g.n[1]};
    int m[3];
    std::ptrdiff_t step[3];
    std::ptrdiff_t start = 0;
    for (int d = 0; d < 3; ++d) {
        m[d] = g.n[from[d]];
        step[d] = flip[d] ? -stride[from[d]] : stride[from[d]];
        if (flip[d])
            start += (m[d] - 1) * stride[from[d]];
    }
    cv::Mat dst = Mat3D::newVolume(m[1], m[0], m[2], g.nt, src.type());
    switch (src.elemSize()) {
    case 1:
        copyReordered<std::uint8_t>(src, dst, m, g.nt, step, start);
        break;
    case 2:
        copyReordered<std::uint16_t>(src, dst, m, g.nt, step, start);
        break;
    case 4:
        copyReordered<std::uint32_t>(src, dst, m, g.nt, step, start);
        break;
    default:
        CV_Assert(src.elemSize() == 8);
        copyReordered<std::uint64_t>(src, dst, m, g.nt, step, start);
    }
    return dst;
}

} // namespace

Orientation::AxisCodes Orientation::axisCodes(const mat44& voxelToWorld)
{
    AxisCodes codes{0, 0, 0};
    // A damaged header can hold NaN or infinite entries: such a matrix gives
    // no direction (and no position) at all.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            if (!std::isfinite(voxelToWorld.m[r][c]))
                return codes;
    nifti_mat44_to_orientation(voxelToWorld, &codes[0], &codes[1], &codes[2]);
    return codes;
}

bool Orientation::validCodes(const AxisCodes& codes)
{
    int seen = 0; // one bit per body axis
    for (int c : codes) {
        if (c < NIFTI_L2R || c > NIFTI_S2I)
            return false;
        seen |= 1 << ((c - 1) / 2);
    }
    return seen == 7;
}

Orientation::AxisCodes Orientation::axialCodes()
{
    return {NIFTI_R2L, NIFTI_A2P, NIFTI_I2S};
}

Orientation::Orientation() : from{0, 1, 2}, flip{false, false, false} {}

Orientation::Orientation(const AxisCodes& codes)
{
    CV_Assert(validCodes(codes));
    const AxisCodes target = axialCodes();
    for (int d = 0; d < 3; ++d)
        for (int a = 0; a < 3; ++a)
            if (codes[a] == target[d] || codes[a] == opposite(target[d])) {
                from[d] = a;
                flip[d] = codes[a] != target[d];
            }
}

bool Orientation::isIdentity() const
{
    for (int d = 0; d < 3; ++d)
        if (from[d] != d || flip[d])
            return false;
    return true;
}

cv::Mat Orientation::toAxial(const cv::Mat& volume) const
{
    return isIdentity() ? volume : reorder(volume, from, flip);
}

cv::Mat Orientation::fromAxial(const cv::Mat& axial) const
{
    if (isIdentity())
        return axial;
    int back[3];
    bool backFlip[3];
    for (int d = 0; d < 3; ++d) {
        back[from[d]] = d;
        backFlip[from[d]] = flip[d];
    }
    return reorder(axial, back, backFlip);
}

void Orientation::axialPixelSize(const double* ps, double* axialPs) const
{
    const double file[3] = {ps[1], ps[0], ps[2]}; // spacing along i, j, k
    axialPs[0] = file[from[1]];
    axialPs[1] = file[from[0]];
    axialPs[2] = file[from[2]];
    axialPs[3] = ps[3];
}

cv::Point3d Orientation::filePosition(const cv::Point3d& axial, const cv::Mat& volume) const
{
    const Grid g = gridOf(volume);
    const double a[3] = {axial.x, axial.y, axial.z};
    double f[3];
    for (int d = 0; d < 3; ++d)
        f[from[d]] = flip[d] ? g.n[from[d]] - 1 - a[d] : a[d];
    return {f[0], f[1], f[2]};
}

cv::Point3i Orientation::fileVoxel(const cv::Point3i& axial, const cv::Mat& volume) const
{
    // Whole numbers stay exact in double.
    const cv::Point3d f = filePosition(cv::Point3d(axial), volume);
    return {static_cast<int>(f.x), static_cast<int>(f.y), static_cast<int>(f.z)};
}

mat44 Orientation::axialToWorld(const mat44& voxelToWorld, const cv::Mat& volume) const
{
    // Axial voxel x maps to file voxel f with f[from[d]] = x_d, or n - 1 - x_d
    // when reversed: column d of the result is +-column from[d] of the file's
    // matrix, and reversed axes shift the origin to their far end.
    const Grid g = gridOf(volume);
    mat44 m = voxelToWorld;
    for (int r = 0; r < 3; ++r) {
        double origin = voxelToWorld.m[r][3];
        for (int d = 0; d < 3; ++d) {
            const double column = voxelToWorld.m[r][from[d]];
            m.m[r][d] = static_cast<float>(flip[d] ? -column : column);
            if (flip[d])
                origin += column * (g.n[from[d]] - 1);
        }
        m.m[r][3] = static_cast<float>(origin);
    }
    return m;
}

cv::Point3d Orientation::world(const mat44& m, const cv::Point3i& voxel)
{
    return worldPosition(m, cv::Point3d(voxel));
}

cv::Point3d Orientation::worldPosition(const mat44& m, const cv::Point3d& position)
{
    const double v[3] = {position.x, position.y, position.z};
    double w[3];
    for (int r = 0; r < 3; ++r)
        w[r] = m.m[r][0] * v[0] + m.m[r][1] * v[1] + m.m[r][2] * v[2] + m.m[r][3];
    return {w[0], w[1], w[2]};
}

const mat44& Orientation::required(const NiftiIO& nii, const std::string& file,
                                   const std::string& needer)
{
    const mat44* toWorld = nii.voxelToWorld();
    if (!toWorld)
        fail(stdout,
             "Error: image %s has no orientation (qform and sform codes are 0), %s needs one\n",
             file.c_str(), needer.c_str());
    if (!validCodes(axisCodes(*toWorld)))
        fail(stdout,
             "Error: image %s has an orientation matrix without axis directions, %s needs one\n",
             file.c_str(), needer.c_str());
    return *toWorld;
}

} // namespace zevra
