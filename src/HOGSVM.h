// Linear HOG detector: a sample store plus a linear support vector machine
// whose weights become the descriptor's detector vector, and the scoring of
// whole volumes with that detector.
#pragma once

#include "HOGCompute.h"
#include "Progress.h"

#include <opencv2/ml.hpp>

namespace zevra {

class HOGSVM : public HOGCompute {
public:
    // Score of a voxel that no window scored.
    static constexpr float noScore = -1000.f;

    HOGSVM();
    ~HOGSVM() override;

    // C of the machine, and the class weights: label -1 trains with
    // svmC * weightpos, label +1 with svmC * (1 - weightpos).
    virtual void initSVMParams(float svmC, float weightpos);
    // Trains on the whole sample store (at least one sample of each label),
    // then installs the detector vector.
    virtual void train();
    // Scores every slice (of time point 0) of the 8-bit volume `img` of pixel
    // size `inps` into `svmout`, a CV_32F volume of img's sizes: the window
    // scores of the slice resampled to the training pixel size, resampled
    // back; -1000 where no window scored. With at least two slices per OpenMP
    // thread the slices are shared out among the threads; with fewer, slices
    // are scored one after the other and the linear detector shares each
    // slice's rows out instead. The result does not depend on the thread
    // count. An environment variable ZEVRA_SCORING other than "opencv" or
    // empty is reported (Report.h's fail) before any slice is scored.
    // `ctrImg`, optional, is an 8-bit volume of img's sizes: the centre of the
    // bounding box of a slice's non-zero voxels, carried onto the resampled
    // slice's grid, is handed to applysvm2D as that slice's centre point.
    virtual void applysvm(const cv::Mat& img, cv::Mat& svmout, const double* inps,
                          const cv::Mat* ctrImg) const;
    // Writes into `out` (CV_32F, the size of the 8-bit `slice` of pixel size
    // `inps`) the scores applysvm gives that slice, at the pixels of `region`
    // (within the slice); elsewhere `out` may hold noScore. Only the windows
    // of the resampled slice those pixels are interpolated from (and a
    // margin) are scored, and a window reads the pixels around it as it does
    // when the whole slice is scored, so the scores are the same (within
    // float rounding with ZEVRA_SCORING=opencv, whose detector is then
    // asked for those windows only).
    void scoreRegion(const cv::Mat& slice, cv::Mat& out, const double* inps,
                     const cv::Rect& region) const;
    // Writes into the score map `svmout` (img's size, already filled) the score
    // of the window centred on every pixel of the slice `img`, or -1000 where
    // it is below -1000; `tlcorners` and `foundWeights` receive the top-left
    // corners and scores of the windows written, row by row. The scores come
    // from DenseHOGScorer; with ZEVRA_SCORING=opencv, from OpenCV's
    // HOGDescriptor::detect, the reference the engine is checked against
    // (which also lists the windows centred one past the last row or column
    // of even-sized windows). The linear detector does not use `ctrPt`.
    virtual void applysvm2D(const cv::Mat& img, cv::Mat& svmout, std::vector<double>& foundWeights,
                            VecPoint& tlcorners, const cv::Point& ctrPt) const;
    // Turns the trained machine into the detector vector of `hog`: the negated
    // weights, then rho, so that a positive score means "like the positives".
    virtual void setSVMDetector();

    // A CV_32F matrix of `size` holding noScore everywhere, the calling
    // thread's own for `use`, kept from one call to the next: slices are
    // scored one after another, and on some machines mapping fresh memory
    // for each took longer than scoring it. Valid until the thread asks for
    // the same use again.
    enum class Scratch { slice, region, refined, uses };
    static cv::Mat& scratchScores(Scratch use, cv::Size size);

    cv::Ptr<cv::ml::SVM> svm;
    // What trains the linear detector: OpenCV's support vector machine, or
    // dual coordinate descent (LinearSolver.h: the same hinge loss with the
    // offset regularised too; far quicker on large sample stores). The
    // segmentation classifier always trains with OpenCV's.
    enum class Solver { opencv, dcd };
    Solver solver = Solver::opencv;
    // When set, told of the slices done by applysvm (one call at a time,
    // from the scoring threads) and of the slices reached by the centerline
    // searches of HOGDetect. It changes no result.
    ProgressFn progress;
};

} // namespace zevra
