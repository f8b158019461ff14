// Reordering a volume so that its slices are axial, whatever plane it was
// acquired in, and back again.
//
// The axial frame: columns run from the patient's right to left, rows from
// anterior to posterior, slices from inferior to superior (the radiological
// layout, the one the phantom writes). A volume is brought into it by
// permuting and reversing its file axes only, never by interpolation, so the
// reordering is exactly invertible. For an oblique acquisition each file axis
// is taken as the body axis it lies closest to.
#pragma once

#include "NiftiIO.h"

#include <nifti1_io.h>
#include <opencv2/core.hpp>

#include <array>
#include <string>

namespace zevra {

class Orientation {
public:
    // NIfTI orientation codes (NIFTI_L2R ... NIFTI_S2I) of file axes i
    // (columns), j (rows) and k (slices).
    using AxisCodes = std::array<int, 3>;

    // The codes of a voxel-to-world matrix; all 0 when the matrix gives no
    // directions (a zero column, or an entry that is not finite).
    static AxisCodes axisCodes(const mat44& voxelToWorld);
    // True when the codes name each body axis once.
    static bool validCodes(const AxisCodes& codes);
    // The codes of the axial frame: right to left, anterior to posterior,
    // inferior to superior.
    static AxisCodes axialCodes();

    // The identity: the volume is used as it is.
    Orientation();
    // The reordering that brings a volume whose file axes point along `codes`
    // (valid) into the axial frame.
    explicit Orientation(const AxisCodes& codes);

    bool isIdentity() const;

    // The volume in the axial frame (every time point reordered alike). The
    // identity returns `volume` itself, not a copy.
    cv::Mat toAxial(const cv::Mat& volume) const;
    // The inverse of toAxial: an axial volume back on the file's grid.
    cv::Mat fromAxial(const cv::Mat& axial) const;

    // Pixel size (row, column, slice spacing, time step) of the axial volume
    // made from a volume of pixel size `ps`.
    void axialPixelSize(const double* ps, double* axialPs) const;
    // The file voxel (x = column i, y = row j, z = slice k) of voxel `axial`
    // of the axial volume made from `volume`.
    cv::Point3i fileVoxel(const cv::Point3i& axial, const cv::Mat& volume) const;
    // The same for a position between voxel centres, in voxels.
    cv::Point3d filePosition(const cv::Point3d& axial, const cv::Mat& volume) const;
    // Voxel-to-world matrix of the axial volume made from `volume`, whose own
    // matrix is `voxelToWorld`: both map the same voxel to the same point.
    mat44 axialToWorld(const mat44& voxelToWorld, const cv::Mat& volume) const;

    // World coordinates (mm) of the centre of voxel (column, row, slice).
    static cv::Point3d world(const mat44& voxelToWorld, const cv::Point3i& voxel);
    // The same for a position between voxel centres, in voxels.
    static cv::Point3d worldPosition(const mat44& voxelToWorld, const cv::Point3d& position);

    // The voxel-to-world matrix of the volume `nii` read last (from `file`),
    // which `needer` (e.g. "-world") works from. A volume without one, or
    // whose matrix gives no axis directions, is a one-line error ending in
    // "NEEDER needs one".
    static const mat44& required(const NiftiIO& nii, const std::string& file,
                                 const std::string& needer);

    // Axis d of the axial volume (0 columns, 1 rows, 2 slices) is file axis
    // from[d] (0 i, 1 j, 2 k), reversed when flip[d].
    int from[3];
    bool flip[3];
};

} // namespace zevra
