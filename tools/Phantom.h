// Synthetic axial MR- or CT-like volumes of the neck, or of the trunk from the
// lower neck to the sacrum, with a known spinal cord, so tests, demos and
// detector training need no patient data.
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
#include <optional>
#include <string>
#include <vector>

namespace zevra {

namespace phantomkit {
class BodyModel;
struct Look;
} // namespace phantomkit

class Phantom {
public:
    // T1- and T2-weighted spin echo, T2 with fat suppression, T2*-weighted
    // gradient echo, single-shot T2 (blurred, strong bias field), CT in
    // Hounsfield units, proton density, STIR (inversion recovery that nulls
    // fat), post-contrast T1, and Random: every tissue's intensity, texture
    // and size, the bias field, the blur, the noise and padded borders drawn
    // at random for the seed (see drawRandomLook in PhantomDrawing.h), so
    // that a detector trained on such volumes learns shapes rather than one
    // contrast.
    enum class Contrast { T1, T2, T2FS, T2Star, SSFSE, CT, PD, STIR, T1C, Random };
    // CT only: contrast medium as the seed picks it, none, or in its arterial
    // or portal venous phase.
    enum class CtPhase { Seed, Unenhanced, Arterial, Venous };
    // The neck alone, or the trunk centred on mid-thorax, on the upper lumbar
    // spine, or on the thoracolumbar junction (for fields that cover the
    // whole spine).
    enum class Region { Neck, Thoracic, Lumbar, Spine };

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
        // MR: Rician noise sigma as a fraction of the cord signal. CT: Gaussian
        // noise sigma as a fraction of 1000 HU at a 1 mm³ voxel; see noiseSigma().
        double noise = 0.05;
        Region region = Region::Neck;
        // Trunk regions: the vertebra (vertebraIndex) whose middle lies at the
        // volume's centre; -1 for the region's usual level moved by the seed.
        int level = -1;
        CtPhase ctPhase = CtPhase::Seed;
        // CT only: the value written outside the circular field of view; none
        // leaves the air there.
        std::optional<int> ctPad;
        // How the files store the volume: the directions file axes i, j and k
        // point to, one letter each of L or R, A or P, S or I (as in "LPS",
        // the axial default; "ASL" is a sagittal acquisition). Only the
        // files change: every other function works in the axial frame.
        std::string orient = "LPS";
        // Trunk regions: the arms beside the body (Random draws them itself).
        bool arms = false;
    };

    // Which options -randomise leaves as they are given.
    struct Given {
        bool contrast = false, region = false, size = false, pixelSize = false, slice = false,
             curvature = false, noise = false, orient = false;
    };
    // The options of a randomised volume for `given.seed`: every option not
    // named in `which` drawn from the seed, the others kept. The region is
    // the neck in 3 seeds of 10, else thoracic, lumbar or the whole spine;
    // pixels of 0.5 to 4 mm (log-uniform; anisotropic in 1 seed of 5) and
    // slices 1 to 8 mm thick; a field of view from a crop around the spine
    // to the whole cross-section and beyond (neck 100 to 260 mm wide, trunk
    // 120 to 560 mm; wider where the cord would leave it), 10 to 24 slices; curvature 0 to 2.5;
    // noise 0.01 to 0.15; any of the 48 storage orders; the contrast Random.
    static Options randomOptions(const Options& given, const Given& which);
    // Why `orient` cannot name a storage order (empty when it can).
    static std::string orientProblem(const std::string& orient);

    // Lower-case names as the command line takes them ("t2fs", "thoracic").
    static const char* contrastName(Contrast contrast);
    static const char* regionName(Region region);
    static const char* ctPhaseName(CtPhase phase); // "unenhanced", "arterial", ...
    // Vertebrae are numbered from 0 (C1) through 7 (T1), 19 (L1) and 24 (S1)
    // to 28 (S5); -1 for a name that is not one of "C1".."S5".
    static int vertebraIndex(const std::string& name);
    static std::string vertebraName(int index);
    // The usual noise level of a contrast: single-shot images are noisier.
    static double defaultNoise(Contrast contrast);
    // The lowest and highest value a CT holds (-1024 and 3071 HU), and the
    // range of values ctPad may take.
    static constexpr int kCtLowest = -1024, kCtHighest = 3071;
    static constexpr int kCtPadLowest = -32768, kCtPadHighest = -1000;

    // Draws the random anatomy for `options.seed`; nothing is rendered yet.
    explicit Phantom(const Options& options);
    ~Phantom();

    const Options& options() const { return opt; }

    // The image: int16 volume (rows, cols, slices); MR values about 0..1000,
    // CT values in Hounsfield units.
    cv::Mat image() const;
    // 1 where the voxel centre lies inside the cord outline, 0 elsewhere (uint8).
    cv::Mat cordMask() const;
    // 2 in the cord, 1 within about 8 mm of it (CSF, canal and its walls), 0
    // elsewhere (uint8).
    cv::Mat labels012() const;

    // Row, column and slice spacing in mm, and a time step of 1.
    void pixelSize(double ps[4]) const;
    // The centre of the cord outline in every slice, in voxel coordinates
    // (x = column, y = row), slice 0 first. Below the end of the cord (trunk
    // regions), the centre of the dural sac instead.
    std::vector<cv::Point2d> cordCenters() const;
    // The lowest slice whose centre lies above the end of the cord: 0 when the
    // cord runs through the whole volume, the slice count when it is nowhere.
    int firstSliceWithCord() const;
    // The vertebra at the centre of a slice ("T7"); "" for the neck region,
    // whose levels have no names.
    std::string vertebraAt(int slice) const;
    // MR: standard deviation of each of the two Gaussian components of the
    // noise. CT: standard deviation of the noise at the voxel in HU, the
    // noise option times 1000 HU times a dose factor of the seed (0.8 to
    // 1.3), divided by the cube root of the voxel volume in mm³: thinner
    // slices and smaller pixels are noisier.
    double noiseSigma() const;
    // The CT's phase of contrast medium (the seed's pick when the options
    // leave it to the seed); Seed for the MR contrasts.
    CtPhase ctPhase() const;
    // The first slice in which the cord outline is not wholly inside the
    // image, or -1 when it is inside in every slice.
    int sliceWithCordOutside() const;
    // The voxels within kCanalReach mm of the canal's centre in any slice
    // (clipped to the slice): what a padded border of a Random phantom
    // leaves alone.
    cv::Rect canalReach() const;
    static constexpr double kCanalReach = 30;
    // Random: the noise option is a fraction of this signal (a scale of
    // 0..1000).
    static constexpr double kRandomNoiseScale = 500;

    // Voxel to RAS millimetres: diag(-pscol, -psrow, psslice) with the volume
    // centre at the origin.
    mat44 voxelToWorld() const;
    // Writes one of the volumes above with this phantom's geometry (qform and
    // sform codes 1) and its own value range as calibration range, its axes
    // reordered as options().orient stores them (the matrix follows, so
    // every voxel keeps its place in the world).
    void save(const cv::Mat& volume, const std::string& path) const;

private:
    Options opt;
    std::unique_ptr<const phantomkit::BodyModel> model;
    std::unique_ptr<const phantomkit::Look> look;
};

} // namespace zevra
