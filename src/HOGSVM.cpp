#include "HOGSVM.h"

#include "DenseHOGScorer.h"
#include "LinearSolver.h"
#include "Mat3D.h"
#include "Report.h"
#include "VolumeAllocator.h"

#include <omp.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace zevra {

namespace {

// The centre of the non-zero voxels of `ctrSlice` carried onto the grid of
// the resampled slice, so that the centre and the scored pixels agree at any
// pixel size; (-1, -1) without a centre.
cv::Point resampledCentre(const HOGSVM& det, const cv::Mat* ctrSlice, const double* inps,
                          cv::Size resampled)
{
    const cv::Point c = ctrSlice ? det.maskCenter(*ctrSlice, nullptr) : cv::Point(-1, -1);
    if (c.x < 0)
        return c;
    const cv::Point r = det.rescalePoint(c, inps);
    return cv::Point(std::min(r.x, resampled.width - 1), std::min(r.y, resampled.height - 1));
}

// Scores one slice: resampled to the training grid, scored there by the
// (possibly overridden) applysvm2D, resampled back into `out`.
void scoreSlice(const HOGSVM& det, const cv::Mat& slice, cv::Mat& out, const double* inps,
                const cv::Mat* ctrSlice)
{
    const cv::Mat resampled = det.rescale(slice, inps, cv::INTER_LINEAR);
    const cv::Point ctrPt = resampledCentre(det, ctrSlice, inps, resampled.size());
    // The thread's scores and window lists are kept from one slice to the
    // next, rather than mapped afresh for each.
    cv::Mat& scores = HOGSVM::scratchScores(HOGSVM::Scratch::slice, resampled.size());
    thread_local HOGCompute::VecPoint tlcorners;
    thread_local std::vector<double> foundWeights;
    tlcorners.clear();
    foundWeights.clear();
    det.applysvm2D(resampled, scores, foundWeights, tlcorners, ctrPt);
    det.invrescale(scores, out, cv::INTER_LINEAR);
}

// Voxels of the continuous CV_32F volume `v` that are NaN or infinite.
size_t nonFiniteCount(const cv::Mat& v)
{
    CV_Assert(v.depth() == CV_32F && v.isContinuous());
    const float* p = v.ptr<float>();
    const size_t total = v.total();
    size_t n = 0;
    for (size_t i = 0; i < total; ++i)
        n += !std::isfinite(p[i]);
    return n;
}

// OpenCV's HOGDescriptor::detect, the reference the dense engine is checked
// against, scores instead of the engine when ZEVRA_SCORING is "opencv". Unset
// or empty means the engine; any other value is an error.
bool referenceScoring()
{
    const char* mode = std::getenv("ZEVRA_SCORING");
    if (!mode || !*mode)
        return false;
    if (std::strcmp(mode, "opencv") == 0)
        return true;
    fail(stdout, "Error: ZEVRA_SCORING must be opencv or unset, got %s\n", mode);
}

} // namespace

HOGSVM::HOGSVM() : svm(cv::ml::SVM::create())
{
    svm->setType(cv::ml::SVM::C_SVC);
    svm->setKernel(cv::ml::SVM::LINEAR);
    svm->setTermCriteria(cv::TermCriteria(cv::TermCriteria::COUNT, 10000, 1e-6));
    addImgOpt.posOnly = false;
    addImgOpt.posIsCenter = true;
    addImgOpt.trainSize = cv::Size(-1, -1);
}

HOGSVM::~HOGSVM() = default;

void HOGSVM::initSVMParams(float svmC, float weightpos)
{
    // OpenCV hands the weights to the classes in ascending label order, so
    // element 0 goes to the negatives (-1) and element 1 to the positives.
    cv::Mat classWeights(2, 1, CV_64FC1);
    classWeights.at<double>(0) = weightpos;
    classWeights.at<double>(1) = 1.f - weightpos;
    svm->setC(svmC);
    svm->setClassWeights(classWeights);
}

void HOGSVM::train()
{
    const int n = getNfeatures();
    CV_Assert(n > 0 && feature_vect.size() == static_cast<size_t>(n) * hog.getDescriptorSize());
    // Views of the store, no copies: one descriptor per row, one label per row.
    const cv::Mat labels(n, 1, CV_32SC1, class_label.data());
    // (Rows and columns given directly: a single column of every float would
    // overflow OpenCV's int row count on very large stores.)
    const cv::Mat trainSamples(n, static_cast<int>(hog.getDescriptorSize()), CV_32FC1,
                               feature_vect.data());
    if (solver == Solver::dcd) {
        const cv::Mat weights = svm->getClassWeights();
        LinearProblem problem;
        problem.samples = feature_vect.data();
        problem.labels = class_label.data();
        problem.count = n;
        problem.dim = static_cast<int>(hog.getDescriptorSize());
        problem.cNegative = svm->getC() * weights.at<double>(0);
        problem.cPositive = svm->getC() * weights.at<double>(1);
        const LinearSolution solution = trainLinearSvm(problem, LinearSolverSettings());
        Say(Channel::Info) << "dual coordinate descent: " << solution.epochs << " epochs"
                           << (solution.converged ? "" : ", stopped before converging") << "\n"
                           << "rho " << solution.detector.back() << "\n";
        hog.setSVMDetector(solution.detector);
        return;
    }
    svm->train(trainSamples, cv::ml::ROW_SAMPLE, labels);
    setSVMDetector();
}

void HOGSVM::setSVMDetector()
{
    cv::Mat alpha, svidx;
    const float rho = static_cast<float>(svm->getDecisionFunction(0, alpha, svidx));
    Say(Channel::Info) << "alpha and svidx size" << alpha.size() << " and " << svidx.size() << "\n";
    // A trained linear machine keeps one compressed support vector: the
    // primal weights w, with coefficient 1.
    const cv::Mat w = svm->getSupportVectors();
    Say(Channel::Info) << "w size" << w.size() << "\n";
    // OpenCV's decision value w.x - rho is positive for the smaller label
    // (-1); the detector scores rho - w.x, positive for the positives.
    std::vector<float> svm_coef(w.cols);
    for (int j = 0; j < w.cols; ++j)
        svm_coef[j] = -w.at<float>(0, j);
    Say(Channel::Info) << "rho " << -static_cast<double>(rho) << "\n";
    svm_coef.push_back(rho);
    hog.setSVMDetector(svm_coef);
}

cv::Mat& HOGSVM::scratchScores(Scratch use, cv::Size size)
{
    thread_local cv::Mat scratch[static_cast<int>(Scratch::uses)];
    cv::Mat& m = scratch[static_cast<int>(use)];
    m.create(size, CV_32FC1);
    m.setTo(noScore);
    return m;
}

void HOGSVM::applysvm(const cv::Mat& img, cv::Mat& svmout, const double* inps,
                      const cv::Mat* ctrImg) const
{
    CV_Assert(img.type() == CV_8UC1);
    CV_Assert(!ctrImg || (ctrImg->depth() == CV_8U && ctrImg->size == img.size));
    // Every slice's scoring writes the whole of its slice, so the slices of
    // time point 0 are not filled first: their pages are first touched by the
    // threads that score them, in parallel. Later time points are not scored.
    svmout = VolumeAllocator::create(img.dims, img.size.p, CV_32FC1);
    const Mat3D in(img);
    Mat3D out(svmout);
    for (int t = 1; t < out.getntime(); ++t)
        for (int z = 0; z < out.getnslice(); ++z)
            out.getslice(z, t).setTo(HOGSVM::noScore);
    const Mat3D ctr(ctrImg ? *ctrImg : cv::Mat());
    const int nz = in.getnslice();
    referenceScoring(); // a bad setting is reported before any slice is scored
    // With at least two slices per thread, slices are shared out among the
    // threads; with fewer, they are scored one after the other and the linear
    // detector shares each slice's rows out instead (HOGSeg's own per-slice
    // scoring then runs on one thread).
    const bool perSlice = nz >= 2 * omp_get_max_threads();
    // An exception may not leave a parallel loop: each slice keeps its own,
    // and the first one is rethrown after the loop.
    std::vector<std::exception_ptr> errors(nz);
    int done = 0;
#pragma omp parallel for schedule(dynamic, 1) if (perSlice)
    for (int z = 0; z < nz; ++z) {
        try {
            cv::Mat outSlice = out.getslice(z, 0);
            const cv::Mat ctrSlice = ctrImg ? ctr.getslice(z, 0) : cv::Mat();
            scoreSlice(*this, in.getslice(z, 0), outSlice, inps, ctrImg ? &ctrSlice : nullptr);
        } catch (...) {
            errors[z] = std::current_exception();
        }
        if (progress) {
#pragma omp critical(zevra_progress)
            progress(++done, nz);
        }
    }
    for (const std::exception_ptr& e : errors)
        if (e)
            std::rethrow_exception(e);
    // Scores that overflowed, or turned NaN, would pass for a response.
    if (const size_t bad = nonFiniteCount(svmout))
        fail(stdout,
             "Error: the model scores %zu voxels with a value that is not a finite number "
             "(its values are too large)\n",
             bad);
}

void HOGSVM::scoreRegion(const cv::Mat& slice, cv::Mat& out, const double* inps,
                         const cv::Rect& region) const
{
    CV_Assert(slice.type() == CV_8UC1 && out.type() == CV_32FC1 && out.size() == slice.size());
    CV_Assert((region & cv::Rect(cv::Point(), slice.size())) == region);
    const cv::Mat resampled = rescale(slice, inps, cv::INTER_LINEAR);
    // Resampling back interpolates between neighbouring windows (averages
    // two by two at a factor of two): three windows beyond the region's
    // image on every side cover it.
    const double sx = static_cast<double>(resampled.cols) / slice.cols,
                 sy = static_cast<double>(resampled.rows) / slice.rows;
    const int x0 = static_cast<int>(std::floor(region.x * sx)) - 3,
              y0 = static_cast<int>(std::floor(region.y * sy)) - 3,
              x1 = static_cast<int>(std::ceil(region.br().x * sx)) + 3,
              y1 = static_cast<int>(std::ceil(region.br().y * sy)) + 3;
    const cv::Rect windows =
        cv::Rect(x0, y0, x1 - x0, y1 - y0) & cv::Rect(cv::Point(), resampled.size());
    cv::Mat& scores = scratchScores(Scratch::region, resampled.size());
    HOGCompute::VecPoint tlcorners;
    std::vector<double> foundWeights;
    if (referenceScoring()) {
        // OpenCV's detector, the reference, at the windows centred in the
        // part only, on the whole slice.
        const cv::Point half = halfWindow();
        HOGCompute::VecPoint locations;
        for (int y = windows.y; y < windows.br().y; ++y)
            for (int x = windows.x; x < windows.br().x; ++x)
                locations.emplace_back(x - half.x, y - half.y);
        hog.detect(resampled, tlcorners, foundWeights, noScore, cv::Size(1, 1),
                   cv::Size(half.x, half.y), locations);
        for (size_t i = 0; i < tlcorners.size(); ++i)
            if (windows.contains(tlcorners[i] + half))
                scores.at<float>(tlcorners[i] + half) = static_cast<float>(foundWeights[i]);
    } else {
        cv::Mat part = scores(windows);
        applysvm2D(resampled(windows), part, foundWeights, tlcorners, cv::Point());
    }
    invrescale(scores, out, cv::INTER_LINEAR);
}

void HOGSVM::applysvm2D(const cv::Mat& img, cv::Mat& svmout, std::vector<double>& foundWeights,
                        VecPoint& tlcorners, const cv::Point&) const
{
    // Padding by half a window at a stride of one pixel puts exactly one
    // window centre on every pixel of the slice.
    const cv::Point half = halfWindow();
    if (referenceScoring()) {
        hog.detect(img, tlcorners, foundWeights, noScore, cv::Size(1, 1), cv::Size(half.x, half.y),
                   VecPoint());
        for (size_t i = 0; i < tlcorners.size(); ++i) {
            const int x = tlcorners[i].x + half.x, y = tlcorners[i].y + half.y;
            if (x >= 0 && x < img.cols && y >= 0 && y < img.rows)
                svmout.at<float>(y, x) = static_cast<float>(foundWeights[i]);
        }
        return;
    }
    if (hog.svmDetector.empty())
        return;
    CV_Assert(svmout.type() == CV_32FC1 && svmout.size() == img.size());
    DenseHOGScorer(hog).score(img, svmout);
    // Windows scoring below noScore (or NaN) are not reported, as detect()
    // leaves them out; their centres keep noScore.
    tlcorners.reserve(img.total());
    foundWeights.reserve(img.total());
    for (int y = 0; y < img.rows; ++y) {
        float* row = svmout.ptr<float>(y);
        for (int x = 0; x < img.cols; ++x) {
            if (!(row[x] >= noScore)) {
                row[x] = noScore;
                continue;
            }
            tlcorners.emplace_back(x - half.x, y - half.y);
            foundWeights.push_back(row[x]);
        }
    }
}

} // namespace zevra
