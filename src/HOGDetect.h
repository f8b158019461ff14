// The detector of the detection tool: the linear HOG detector plus the
// routines that turn a response volume into a centerline, one point per
// axial slice.
//
// Every centerline routine fills the same result: `centerImg`, a CV_8U volume
// with the sizes of the response volume that is 1 at the chosen voxel of each
// slice and 0 elsewhere, and `ctrList`, exactly one point per slice (x =
// column, y = row).
#pragma once

#include "HOGSVM.h"

#include <memory>

namespace zevra {

class HOGDetect : public HOGSVM {
public:
    HOGDetect();
    ~HOGDetect() override;

    // Largest move along one in-plane axis between consecutive slices in
    // centerline_dp1 and centerline_astar, in pixels, unless they are given
    // another limit.
    static constexpr int maxStep = 5;
    static cv::Size defaultStepLimit() { return cv::Size(maxStep, maxStep); }

    // In every slice, the voxel of highest response (first in row-major order
    // on ties).
    virtual void centerline_maxslice(const cv::Mat& svmout, cv::Mat& centerImg,
                                     VecPoint& ctrList) const;

    // The slice-maximum path refined against the local maxima of each slice:
    // `niter` times, every point moves to the one of its slice's `kbest`
    // strongest local maxima that is closest (summed distance) to the points of
    // the slices within +-`dz`, if that beats its current position; then a
    // median filter of three and a 1-2-1 smoothing. `useWeight` weights the
    // distances to slices that deviate from their neighbours. Needs
    // nz > 2 dz + 1 and kbest, dz >= 0.
    virtual void centerline_mmdist(const cv::Mat& svmout, cv::Mat& centerImg, VecPoint& ctrList,
                                   int kbest, int dz, int niter, bool useWeight) const;

    // The path of one pixel per slice, moving at most 5 pixels along each axis
    // between slices, that minimises sum(-response) + lambda * sum(step^2)
    // (steps in pixels). Needs at least 2 slices. `stepLimit` allows other
    // moves: at most its width in columns and its height in rows (each 1 to
    // StepWindow::maxPixels).
    virtual void centerline_dp1(const cv::Mat& svmout, cv::Mat& centerImg, VecPoint& ctrList,
                                double lambda, cv::Size stepLimit = defaultStepLimit()) const;

    // As centerline_dp1 with unbounded steps measured in the pixel size: the
    // penalty is lambda * ((ps[0] dy)^2 + (ps[1] dx)^2) / ps[2]^2 (ps: row,
    // column and slice spacing). When `dt` is given it receives the CV_32F
    // volume of accumulated costs. Needs at least 2 slices and pixel sizes
    // that are finite and not 0 (requireDpdtPixelSize).
    virtual void centerline_dpdt(const cv::Mat& svmout, cv::Mat& centerImg, VecPoint& ctrList,
                                 double lambda, const double* ps, cv::Mat* dt) const;
    // Ends the run with a one-line error when the row, column or slice
    // spacing of `ps` is 0 or not finite: centerline_dpdt divides by them.
    static void requireDpdtPixelSize(const double* ps);

    // The energy of centerline_dp1 minimised by an A* search over the voxels,
    // with the same step limit. Optimal for lambda >= 0. Needs at least 2
    // slices and finite responses.
    virtual void centerline_astar(const cv::Mat& svmout, cv::Mat& centerImg, VecPoint& ctrList,
                                  double lambda, cv::Size stepLimit = defaultStepLimit()) const;

    // The model named by refineModel once loaded (Detection::loadModel), or
    // none.
    std::shared_ptr<const HOGDetect> refiner;

    // Makes `centerImg` a zero CV_8U volume shaped like `svmout` with a 1 at
    // ctrList[z] in every slice z: in its own buffer when it already has that
    // shape and shares the buffer with no other matrix, else in a new one. A
    // point outside its slice, or more points than slices, is a
    // cv::Exception.
    static void drawCenterline(const cv::Mat& svmout, const VecPoint& ctrList, cv::Mat& centerImg);
};

} // namespace zevra
