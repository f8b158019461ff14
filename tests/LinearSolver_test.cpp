/*
 * Trains linear SVMs on seeded synthetic data and judges the result by mathematics and by a second
 * solver, not by stored numbers. Each table case draws two Gaussian classes, wraps them as a
 * problem and trains; one test then rebuilds the weights from the dual variables and compares dual
 * and primal objectives, the other compares signs with OpenCV's SVM. Both solvers' results share
 * one layout, the weights followed by the offset, so one scoring function serves both. Separate
 * tests cover repeatability, the epoch limit and an empty problem.
 */
#include "LinearSolver.h"

#include "Report.h"

#include <gtest/gtest.h>
#include <opencv2/ml.hpp>

#include <cmath>
#include <vector>

using namespace zevra;

namespace {

// Samples of two Gaussian classes `dim` wide whose means lie `gap` apart
// along every axis; the first `positives` are the positives.
struct Store {
    std::vector<float> x;
    std::vector<int> y;
    int count = 0, dim = 0;
};

// The classes sit at plus and minus half the gap, and 0.3 * j shifts each axis a little further,
// so the midpoint is off the origin and the offset has work to do. With gap 3, feature 2 centres
// on 2.1 for positives and -0.9 for negatives. The fixed seed makes every run draw the same store.
Store gaussianClasses(int positives, int negatives, int dim, double gap, std::uint64_t seed)
{
    Store s;
    s.dim = dim;
    s.count = positives + negatives;
    cv::RNG rng(seed);
    for (int i = 0; i < s.count; ++i) {
        const int label = i < positives ? 1 : -1;
        for (int j = 0; j < dim; ++j)
            s.x.push_back(static_cast<float>(rng.gaussian(1.0) + 0.5 * gap * label + 0.3 * j));
        s.y.push_back(label);
    }
    return s;
}

// The problem points into the store's vectors, so the store must outlive it and must not grow
// meanwhile.
LinearProblem problemOf(const Store& s, double cNeg, double cPos)
{
    LinearProblem p;
    p.samples = s.x.data();
    p.labels = s.y.data();
    p.count = s.count;
    p.dim = s.dim;
    p.cNegative = cNeg;
    p.cPositive = cPos;
    return p;
}

// OpenCV's machine on the same store, as a detector vector: the negated
// weights, then rho (positive for the positives, as HOGSVM installs it).
std::vector<float> opencvDetector(const Store& s, double cNeg, double cPos)
{
    cv::Ptr<cv::ml::SVM> svm = cv::ml::SVM::create();
    svm->setType(cv::ml::SVM::C_SVC);
    svm->setKernel(cv::ml::SVM::LINEAR);
    svm->setTermCriteria(cv::TermCriteria(cv::TermCriteria::COUNT, 100000, 1e-6));
    svm->setC(1);
    // OpenCV orders classes by ascending label, so entry 0 belongs to -1 and entry 1 to +1. The
    // weights multiply C, which is 1 above, and so act as the per-class costs themselves.
    cv::Mat weights(2, 1, CV_64FC1);
    weights.at<double>(0) = cNeg;
    weights.at<double>(1) = cPos;
    svm->setClassWeights(weights);
    // cv::Mat wraps a non-const pointer without copying, hence local copies of the const store
    // that stay alive through training.
    std::vector<int> labels = s.y;
    std::vector<float> x = s.x;
    svm->train(cv::Mat(s.count, s.dim, CV_32F, x.data()), cv::ml::ROW_SAMPLE,
               cv::Mat(s.count, 1, CV_32S, labels.data()));
    cv::Mat alpha, svidx;
    const double rho = svm->getDecisionFunction(0, alpha, svidx);
    // With a linear kernel OpenCV folds the support vectors into a single one, so row 0 is the
    // whole weight vector.
    const cv::Mat w = svm->getSupportVectors();
    std::vector<float> det;
    for (int j = 0; j < w.cols; ++j)
        det.push_back(-w.at<float>(0, j));
    det.push_back(static_cast<float>(rho));
    return det;
}

double score(const std::vector<float>& det, const float* x, int dim)
{
    double sum = det[dim];
    for (int j = 0; j < dim; ++j)
        sum += static_cast<double>(det[j]) * x[j];
    return sum;
}

// The primal objective 1/2 |w|^2 + 1/2 w_b^2 + sum C_i hinge_i of the
// detector, whose offset is w_b times the constant feature `bias`.
double primal(const Store& s, const std::vector<float>& det, double bias, double cNeg, double cPos)
{
    // The last detector entry is w_b * bias, so dividing by bias recovers the regularised weight:
    // offset 3 with bias 2 gives w_b = 1.5 and a term of 1.125.
    double sum = 0.5 * std::pow(det[s.dim] / bias, 2);
    for (int j = 0; j < s.dim; ++j)
        sum += 0.5 * static_cast<double>(det[j]) * det[j];
    for (int i = 0; i < s.count; ++i) {
        const double margin = s.y[i] * score(det, &s.x[static_cast<size_t>(i) * s.dim], s.dim);
        sum += (s.y[i] > 0 ? cPos : cNeg) * std::max(0.0, 1 - margin);
    }
    return sum;
}

// The table fills this by position, and the negative cost comes before the positive one: a row
// ending in 2, 0.5 charges negatives four times as much.
struct SolverCase {
    const char* name;
    int positives, negatives, dim;
    double gap, cNeg, cPos;
};

void PrintTo(const SolverCase& c, std::ostream* os)
{
    *os << c.name;
}

class LinearSolverOptimum : public testing::TestWithParam<SolverCase> {};

// The dual variables certify the optimum: they are feasible, the weights are
// the sum they give, and the dual objective sum(alpha) - 1/2 |w|^2, a lower
// bound of every primal value, meets the primal value of the weights.
TEST_P(LinearSolverOptimum, DualCertifiesThePrimal)
{
    const SolverCase& c = GetParam();
    const Store s = gaussianClasses(c.positives, c.negatives, c.dim, c.gap, 5);
    LinearSolverSettings settings;
    // The duality check needs a nearly exact optimum, so the tolerance is tight and the epoch
    // limit generous enough to reach it.
    settings.tolerance = 1e-6;
    settings.maxEpochs = 200000;
    const double bias = settings.biasFeature;
    const LinearSolution r = trainLinearSvm(problemOf(s, c.cNeg, c.cPos), settings);
    EXPECT_TRUE(r.converged);
    // Fatal on mismatch, because the loop below indexes alpha by sample.
    ASSERT_EQ(r.alpha.size(), static_cast<size_t>(s.count));
    std::vector<double> w(s.dim + 1, 0.0);
    double sumAlpha = 0;
    for (int i = 0; i < s.count; ++i) {
        const double a = r.alpha[i];
        EXPECT_GE(a, 0);
        EXPECT_LE(a, s.y[i] > 0 ? c.cPos : c.cNeg);
        sumAlpha += a;
        for (int j = 0; j < s.dim; ++j)
            w[j] += a * s.y[i] * s.x[static_cast<size_t>(i) * s.dim + j];
        // The offset is treated as one more feature with the constant value bias, stored after the
        // dim real ones.
        w[s.dim] += a * s.y[i] * bias;
    }
    double half = 0;
    for (int j = 0; j <= s.dim; ++j) {
        const double got = j < s.dim ? r.detector[j] : r.detector[s.dim] / bias;
        // The allowance is absolute near zero and relative for large weights: 1e-4 at w = 0, 4e-4
        // at w = 3.
        EXPECT_NEAR(got, w[j], 1e-4 * (1 + std::abs(w[j]))) << "weight " << j;
        half += 0.5 * w[j] * w[j];
    }
    const double dual = sumAlpha - half;
    const double p = primal(s, r.detector, bias, c.cNeg, c.cPos);
    // Weak duality puts the dual at or below the primal; the factor leaves room for rounding in
    // the float detector. The next check closes the bracket to within 1% of the primal.
    EXPECT_LE(dual, p * (1 + 1e-6));
    EXPECT_LT(p - dual, 1e-2 * p) << "primal " << p << " dual " << dual;
}

// OpenCV's machine leaves its offset out of the regulariser: on data whose
// offset matters little the two machines classify alike.
TEST_P(LinearSolverOptimum, ClassifiesAsOpenCVDoes)
{
    const SolverCase& c = GetParam();
    const Store s = gaussianClasses(c.positives, c.negatives, c.dim, c.gap, 5);
    const LinearSolution r = trainLinearSvm(problemOf(s, c.cNeg, c.cPos), LinearSolverSettings());
    const std::vector<float> ref = opencvDetector(s, c.cNeg, c.cPos);
    int agree = 0;
    for (int i = 0; i < s.count; ++i) {
        const float* x = &s.x[static_cast<size_t>(i) * s.dim];
        agree += (score(r.detector, x, s.dim) > 0) == (score(ref, x, s.dim) > 0);
    }
    // Integer arithmetic sets the bar: of 120 samples at least 114 must agree, so 6 may differ.
    EXPECT_GE(agree, s.count * 95 / 100);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinearSolverOptimum,
    testing::Values(SolverCase{"Separable", 40, 80, 8, 3, 10, 10},
                    SolverCase{"Overlapping", 150, 150, 5, 0.6, 1, 1},
                    SolverCase{"WeighedNegatives", 100, 200, 6, 0.8, 2, 0.5},
                    SolverCase{"FewPositivesLargeC", 20, 300, 12, 4, 500, 500}),
    [](const testing::TestParamInfo<SolverCase>& info) { return info.param.name; });

TEST(LinearSolver, SameSamplesSameVector)
{
    const Store s = gaussianClasses(60, 90, 10, 1, 9);
    const LinearProblem p = problemOf(s, 5, 5);
    const LinearSolution a = trainLinearSvm(p, LinearSolverSettings());
    const LinearSolution b = trainLinearSvm(p, LinearSolverSettings());
    // Ten weights plus the offset. The comparisons after it are exact, with no rounding allowance.
    ASSERT_EQ(a.detector.size(), 11u);
    EXPECT_EQ(a.detector, b.detector);
    EXPECT_EQ(a.epochs, b.epochs);
}

TEST(LinearSolver, EpochLimitIsReported)
{
    // Heavily overlapping classes, a large cost and a tiny tolerance keep two epochs from being
    // enough, so the limit is what ends training.
    const Store s = gaussianClasses(100, 100, 6, 0.3, 3);
    LinearSolverSettings settings;
    settings.tolerance = 1e-9;
    settings.maxEpochs = 2;
    const LinearSolution r = trainLinearSvm(problemOf(s, 100, 100), settings);
    EXPECT_EQ(r.epochs, 2);
    EXPECT_FALSE(r.converged);
}

TEST(LinearSolver, NothingToTrainOnIsAnError)
{
    try {
        trainLinearSvm(LinearProblem(), LinearSolverSettings());
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.text(), "Error: the linear solver has no samples to train on\n");
    }
}

} // namespace
