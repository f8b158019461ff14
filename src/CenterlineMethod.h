// The table of centerline methods that turn a response volume into one point
// per slice: their names (the values of the detection tool's -ctype), the
// option values and slice counts each one can work with, and the call.
#pragma once

#include "HOGDetect.h"

#include <opencv2/core.hpp>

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
};

// What a method finds (see HOGDetect.h).
struct CenterlineResult {
    cv::Mat centerImg;            // CV_8U, 1 at the point of each slice
    HOGCompute::VecPoint ctrList; // one point per slice (x = column, y = row)
    cv::Mat cost;                 // dpdt with keepCost: the accumulated costs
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
    // Runs the method on the CV_32F response volume `svmout` of pixel size
    // `ps` (row, column, slice spacing); `progress` of `det` is told of the
    // slices reached.
    CenterlineResult run(const HOGDetect& det, const cv::Mat& svmout, const double* ps,
                         const CenterlineOptions& o) const;

private:
    using Check = void (*)(const CenterlineMethod&, const CenterlineOptions&);
    using Slices = void (*)(const CenterlineMethod&, int, const CenterlineOptions&);
    using Run = void (*)(const HOGDetect&, const cv::Mat&, const double*, const CenterlineOptions&,
                         CenterlineResult&);

    CenterlineMethod(std::string name, Check check, Slices slices, Run run, double bytesPerVoxel);

    std::string name_;
    Check check_;
    Slices slices_;
    Run run_;
    double bytesPerVoxel_;
};

} // namespace zevra
