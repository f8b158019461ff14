// Synthetic axial MR-like volumes of the neck and upper spine with a known
// spinal cord, so tests, demos and detector training need no patient data.
//
// All anatomy is drawn in millimetres in a patient frame centred on the
// volume, so the same seed gives the same anatomy at any pixel size; the voxel
// grid only decides how it is sampled. Columns run from the patient's right to
// left, rows from anterior to posterior, slices from inferior to superior.
#pragma once

#include <nifti1_io.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zevra {

struct PhantomAnatomy;

class Phantom {
public:
    enum class Contrast { T1, T2 };

    struct Options {
        std::uint64_t seed = 1;
        Contrast contrast = Contrast::T2;
        int cols = 160; // voxels along the patient's right-left axis
        int rows = 160; // voxels along the anterior-posterior axis
        int slices = 60;
        double psrow = 1.0;     // row spacing (anterior-posterior), mm
        double pscol = 1.0;     // column spacing (right-left), mm
        double psslice = 3.0;   // slice spacing and thickness, mm
        double curvature = 1.0; // 0: straight cord; 1: typical lordosis and lateral deviation
        double noise = 0.05;    // Rician noise sigma as a fraction of the cord signal
    };

    // Draws the random anatomy for `options.seed`; nothing is rendered yet.
    explicit Phantom(const Options& options);
    ~Phantom();

    const Options& options() const { return opt; }

    // The MR-like image: int16 volume (rows, cols, slices), values about 0..1000.
    cv::Mat image() const;
    // 1 where the voxel centre lies inside the cord outline, 0 elsewhere (uint8).
    cv::Mat cordMask() const;
    // 2 in the cord, 1 within about 8 mm of it (CSF, canal and its walls), 0
    // elsewhere (uint8).
    cv::Mat labels012() const;

    // Row, column and slice spacing in mm, and a time step of 1.
    void pixelSize(double ps[4]) const;
    // The centre of the cord outline in every slice, in voxel coordinates
    // (x = column, y = row), slice 0 first.
    std::vector<cv::Point2d> cordCenters() const;
    // Standard deviation of each of the two Gaussian components of the noise.
    double noiseSigma() const;
    // The first slice in which the cord outline is not wholly inside the
    // image, or -1 when it is inside in every slice.
    int sliceWithCordOutside() const;

    // Voxel to RAS millimetres: diag(-pscol, -psrow, psslice) with the volume
    // centre at the origin.
    mat44 voxelToWorld() const;
    // Writes one of the volumes above with this phantom's geometry (qform and
    // sform codes 1) and its own value range as calibration range.
    void save(const cv::Mat& volume, const std::string& path) const;

private:
    Options opt;
    std::unique_ptr<const PhantomAnatomy> anatomy;
};

} // namespace zevra
