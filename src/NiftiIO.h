// Reading and writing NIfTI-1 and Analyze 7.5 volumes.
//
// A NiftiIO object remembers the orientation (qform and sform) and the
// calibration range of the last volume it read and writes them into every
// volume it saves, so outputs written through the same object line up with
// the input. Volumes are laid out as described in Mat3D.h.
#pragma once

#include <nifti1_io.h>
#include <opencv2/core.hpp>

#include <functional>
#include <string>
#include <vector>

namespace zevra {

class OutputSet;
class VoxelStream;

class NiftiIO {
public:
    NiftiIO();
    virtual ~NiftiIO() = default;

    // Reads the volume in its stored data type. `ps` (4 doubles) receives the
    // row, column and slice spacing and the time step. A `suffix` of 0 or more
    // reads "<filename>_%06d" instead of the name as given.
    cv::Mat load(const char* filename, double* ps, int suffix);
    // Reads, then converts to `returntype` keeping the values (saturating).
    cv::Mat load(const char* filename, double* ps, int returntype, int suffix);
    // Reads, then maps the smallest voxel value to `imin` and the largest to
    // `imax` linearly while converting to `returntype`. A volume whose voxels
    // are all equal becomes `imin` everywhere.
    cv::Mat load(const char* filename, double* ps, int returntype, double imin, double imax,
                 int suffix);
    // The conversion of that load: `img` (any layout, one channel) mapped
    // linearly from its extrema to imin..imax as `returntype`.
    static cv::Mat rescaled(const cv::Mat& img, int returntype, double imin, double imax);

    // Writes `mat` as a volume named `rootname` (the extension picks the
    // format: ".nii", ".nii.gz", ".hdr"/".img" pairs, Analyze 7.5 pairs when
    // FSLOUTPUTTYPE asks for ANALYZE) with the geometry of the last read.
    // The files appear complete or not at all: moved into place at once, or,
    // with `staged`, handed to that set of outputs, which moves them into
    // place with the run's other outputs.
    void save(const cv::Mat& mat, const char* rootname, const double* ps, int suffix,
              OutputSet* staged = nullptr) const;

    // The voxel-to-world matrix of the last volume read, as NIfTI readers
    // choose it: the sform when its code is set, else the qform when its code
    // is set; null when neither is (the volume has no orientation). A qform
    // whose spacings (the header's pixdim) are not all finite and non-zero
    // places no voxel: the matrix returned then holds only NaN.
    const mat44* voxelToWorld() const;

    // The files save() writes for `name`: one, or the two halves of a pair.
    static std::vector<std::string> filesWritten(const std::string& name);

    // NIfTI data type code of an OpenCV depth, or -1 when there is none.
    static int niftiType(int depth);
    // OpenCV depth of a NIfTI data type code, or -1 when it is not supported.
    static int matDepth(int datatype);

    mat44 rigidmat; // qform (voxel to world) of the last volume read
    mat44 stdmat; // sform of the last volume read
    short sform_code;
    short qform_code;
    float min; // calibration range (cal_min, cal_max) of the last volume read
    float max;

private:
    // Reads the header of `filename`, hands its voxels to `take`, and keeps
    // the geometry of the volume `take` returns.
    cv::Mat read(const char* filename, double* ps, int suffix,
                 const std::function<cv::Mat(VoxelStream&)>& take);

    bool qformScaled_ = true; // the spacings the qform is scaled by are usable
};

} // namespace zevra
