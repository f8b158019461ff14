// Slice access to volumes held in a cv::Mat.
//
// A volume of nx columns, ny rows, nz slices and nt time points is a cv::Mat
// declared with the sizes (ny, nx, nz[, nt]) whose buffer holds the voxels in
// NIfTI file order: column fastest, then row, slice and time. That is not
// OpenCV's own n-dimensional order, so volumes are only reached through the
// 2-D slice views made here.
#pragma once

#include <opencv2/core.hpp>

#include <string>

namespace zevra {

class Mat3D : public cv::Mat {
public:
    explicit Mat3D(const cv::Mat& img);

    // A new volume shaped as the volume reader makes it: 4 dimensions when
    // there are 2 or more time points, 3 when there are 2 or more slices,
    // otherwise a 2-D image. Contents uninitialised.
    static cv::Mat newVolume(int rows, int cols, int slices, int times, int type);

    // Slice z of time point t as a 2-D view of si[0] rows and si[1] columns
    // into the volume's buffer (no copy, no bounds check). A 2-D matrix is
    // returned itself.
    cv::Mat getslice(int z, int t);
    const cv::Mat getslice(int z, int t) const;

    int getnslice() const { return si[2]; }
    int getntime() const { return si[3]; }

    int si[4]; // rows, columns, slices, time points (columns first for 2-D)
    size_t st[4]; // element size, unused, bytes per slice, bytes per time point
};

// "columns x rows x slices" of a volume, with " x time points" when there is
// more than one, for messages.
std::string sizeText(const cv::Mat& volume);

} // namespace zevra
