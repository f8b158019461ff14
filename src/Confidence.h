// How far a detected centerline can be trusted: the detector's response at
// the point of every slice, and the share of slices where it is positive.
//
// A positive response is the detector's own decision that the window around
// the point looks like its training positives (the cord in its canal). A path
// that rarely reaches one most likely follows something else: a model applied
// to the wrong kind of scan, a field of view without the cord.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace zevra {

class Confidence {
public:
    // Below this share of slices with a positive response a run is flagged.
    static constexpr double lowShare = 0.5;

    // The responses of the CV_32F response volume `svmout` (time point 0) at
    // the points of `ctrList`, one per slice.
    Confidence(const cv::Mat& svmout, const std::vector<cv::Point>& ctrList);

    const std::vector<float>& responses() const { return resp; }
    int slices() const { return static_cast<int>(resp.size()); }
    // Slices whose point has a response above 0.
    int positiveSlices() const { return positive; }
    // positiveSlices() / slices(), 0 for no slice: the run's confidence figure.
    double share() const;
    // True when share() is below lowShare.
    bool low() const;
    // "57 of 60 slices (95.0%)".
    std::string shareText() const;

private:
    std::vector<float> resp;
    int positive = 0;
};

} // namespace zevra
