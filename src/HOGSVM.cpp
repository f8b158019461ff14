#include "HOGSVM.h"

#include "Mat3D.h"
#include "Report.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>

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
    cv::Mat scores(resampled.rows, resampled.cols, CV_32FC1, cv::Scalar(HOGSVM::noScore));
    HOGCompute::VecPoint tlcorners;
    std::vector<double> foundWeights;
    det.applysvm2D(resampled, scores, foundWeights, tlcorners, ctrPt);
    det.invrescale(scores, out, cv::INTER_LINEAR);
}

// Voxels of the continuous CV_32F volume `v` that are NaN or infinite.
size_t nonFiniteCount(const cv::Mat& v)
{
    CV_Assert(v.depth() == CV_32F && v.isContinuous());
    const float* p = v.ptr<float>();
    size_t n = 0;
    for (size_t i = 0; i < v.total(); ++i)
        n += !std::isfinite(p[i]);
    return n;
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
    svm->train(trainSamples, cv::ml::ROW_SAMPLE, labels);
    setSVMDetector();
}

void HOGSVM::setSVMDetector()
{
    cv::Mat alpha, svidx;
    const float rho = static_cast<float>(svm->getDecisionFunction(0, alpha, svidx));
    std::cout << "alpha and svidx size" << alpha.size() << " and " << svidx.size() << std::endl;
    // A trained linear machine keeps one compressed support vector: the
    // primal weights w, with coefficient 1.
    const cv::Mat w = svm->getSupportVectors();
    std::cout << "w size" << w.size() << std::endl;
    // OpenCV's decision value w.x - rho is positive for the smaller label
    // (-1); the detector scores rho - w.x, positive for the positives.
    std::vector<float> svm_coef(w.cols);
    for (int j = 0; j < w.cols; ++j)
        svm_coef[j] = -w.at<float>(0, j);
    std::cout << "rho " << -static_cast<double>(rho) << std::endl;
    svm_coef.push_back(rho);
    hog.setSVMDetector(svm_coef);
}

void HOGSVM::applysvm(const cv::Mat& img, cv::Mat& svmout, const double* inps,
                      const cv::Mat* ctrImg) const
{
    CV_Assert(img.type() == CV_8UC1);
    CV_Assert(!ctrImg || (ctrImg->depth() == CV_8U && ctrImg->size == img.size));
    svmout = cv::Mat(img.dims, img.size.p, CV_32FC1, cv::Scalar(HOGSVM::noScore));
    const Mat3D in(img);
    Mat3D out(svmout);
    const Mat3D ctr(ctrImg ? *ctrImg : cv::Mat());
    const int nz = in.getnslice();
    // An exception may not leave a parallel loop: each slice keeps its own,
    // and the first one is rethrown after the loop.
    std::vector<std::exception_ptr> errors(nz);
    int done = 0;
#pragma omp parallel for schedule(dynamic, 1)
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

void HOGSVM::applysvm2D(const cv::Mat& img, cv::Mat& svmout, std::vector<double>& foundWeights,
                        VecPoint& tlcorners, const cv::Point&) const
{
    // Padding by half a window at a stride of one pixel puts exactly one
    // window centre on every pixel of the slice.
    const cv::Point half = halfWindow();
    hog.detect(img, tlcorners, foundWeights, noScore, cv::Size(1, 1), cv::Size(half.x, half.y),
               VecPoint());
    for (size_t i = 0; i < tlcorners.size(); ++i) {
        const int x = tlcorners[i].x + half.x, y = tlcorners[i].y + half.y;
        if (x >= 0 && x < img.cols && y >= 0 && y < img.rows)
            svmout.at<float>(y, x) = static_cast<float>(foundWeights[i]);
    }
}

} // namespace zevra
