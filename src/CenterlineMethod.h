// The table of centerline methods that turn a response volume into one point
// per slice: their names (the values of the detection tool's -ctype), the
// option values and slice counts each one can work with, and the call.
#pragma once

#include "HOGDetect.h"

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

namespace zevra {

// A method and its options.
struct CenterlineOptions {
    std::string ctype = "maxslice";
    double lambda = 1;     // dp1, dpdt, astar: smoothness penalty
    int niter = 0;         // mmdist, wmmdist: refinement iterations
    int kbest = 0;         // mmdist, wmmdist: local maxima kept per slice
    int winZ = 0;          // mmdist, wmmdist: half-width of the window of slices
    bool keepCost = false; // dpdt: keep the volume of accumulated costs
    // dp1, astar: the largest move along each in-plane axis between
    // neighbouring slices, in the unit of the pixel size (mm); none: 5 pixels.
    std::optional<double> maxStep;
    // dp1, dpdt, astar: the smoothness weight in units of the responses'
    // own scale instead of lambda (see CenterlineMethod::smoothLambda()).
    std::optional<double> smooth;
};

// What a method finds (see HOGDetect.h).
struct CenterlineResult {
    cv::Mat centerImg;            // CV_8U, 1 at the point of each slice
    HOGCompute::VecPoint ctrList; // one point per slice (x = column, y = row)
    cv::Mat cost;                 // dpdt with keepCost: the accumulated costs
    // Every point refined to sub-pixel precision (see PointRefinement.h), in
    // pixels (x = column, y = row).
    std::vector<cv::Point2d> refined;
    // One warning line about the path (dp1, astar: it takes the largest step
    // allowed on several slices in a row), empty when there is none.
    std::string warning;
    // The smoothness weight the method ran with (dp1, dpdt, astar; 0 for the
    // others): the lambda given, or the one -smooth gave.
    double lambda = 0;
};

class CenterlineMethod {
public:
    // Every method, in the order the help lists them.
    static const std::vector<CenterlineMethod>& all();
    // The method called `ctype`; any other name is an Error "unknown value
    // for ctype NAME".
    static const CenterlineMethod& named(const std::string& ctype);

    const std::string& name() const { return name_; }
    // Option values the method cannot work with are an Error.
    void checkOptions(const CenterlineOptions& o) const;
    // A response volume of too few slices for the method is an Error.
    void checkSlices(int nslices, const CenterlineOptions& o) const;
    // Memory the method keeps per voxel of the response volume, in bytes.
    double bytesPerVoxel(const CenterlineOptions& o) const;
    // True for the methods whose steps between slices are limited (dp1,
    // astar).
    bool stepLimited() const { return stepLimited_; }
    // The step limit of these methods on slices of `slice` pixels of pixel
    // size `ps` (row, column spacing): o.maxStep converted to pixels along
    // each axis (rounded down, at least 1; steps longer than the slice
    // change nothing), as the width (columns) and height (rows) of a size;
    // HOGDetect::defaultStepLimit() without it. A pixel size that cannot
    // convert it, or a limit of more than StepWindow::maxPixels pixels, is an
    // Error.
    cv::Size stepLimit(const CenterlineOptions& o, const double* ps, cv::Size slice) const;
    // The warning line for a path that takes the largest step `limit` allows
    // along one axis on `clippedRun` or more steps in a row, in slices of
    // `slice` pixels of pixel size `ps`; empty when it does not.
    std::string clippedWarning(const HOGCompute::VecPoint& path, cv::Size limit, cv::Size slice,
                               const double* ps) const;
    static constexpr int clippedRun = 3;
    // True for the methods that weigh a smoothness penalty (dp1, dpdt,
    // astar).
    bool smoothed() const { return smoothed_; }
    // A robust scale of the responses of the CV_32F volume `svmout` (time
    // point 0): the median over the slices of the height of each slice's
    // peak above the slice's median response, voxels that no window scored
    // (HOGSVM::noScore) and values that are not finite left out; slices
    // without two such voxels count not. 0 when no slice counts.
    static double responseScale(const cv::Mat& svmout);
    // The lambda the method runs with: o.lambda, or with o.smooth, S x
    // responseScale() times the squared pixel-to-slice ratio that makes the
    // penalty of a step its squared slope in mm per mm: 1 for dpdt (whose
    // penalty is already in mm over the slice spacing), |ps_row ps_col| /
    // ps_slice^2 for dp1 and astar (whose steps are in pixels). Responses
    // without a scale (flat slices) or a slice spacing that is not positive
    // are an Error.
    double smoothLambda(const CenterlineOptions& o, const cv::Mat& svmout, const double* ps) const;
    // Runs the method on the CV_32F response volume `svmout` of pixel size
    // `ps` (row, column, slice spacing) and refines the points found;
    // `progress` of `det` is told of the slices reached.
    CenterlineResult run(const HOGDetect& det, const cv::Mat& svmout, const double* ps,
                         const CenterlineOptions& o) const;

private:
    using Check = void (*)(const CenterlineMethod&, const CenterlineOptions&);
    using Slices = void (*)(const CenterlineMethod&, int, const CenterlineOptions&);
    using Run = void (*)(const HOGDetect&, const cv::Mat&, const double*, const CenterlineOptions&,
                         cv::Size, CenterlineResult&);

    CenterlineMethod(std::string name, Check check, Slices slices, Run run, bool stepLimited,
                     bool smoothed, double bytesPerVoxel);

    std::string name_;
    Check check_;
    Slices slices_;
    Run run_;
    bool stepLimited_;
    bool smoothed_;
    double bytesPerVoxel_;
};

} // namespace zevra
