/*
 * Fits a linear support vector machine by changing one dual variable at a time while the weight
 * vector w is kept in step, so a gradient costs one dot product instead of a pass over all
 * samples. Each epoch shuffles the active coordinates, steps through them and compares the spread
 * of their projected gradients with the tolerance.
 */
#include "LinearSolver.h"

#include "Report.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace zevra {

namespace {

double dot(const float* x, const double* w, int dim)
{
    double sum = 0;
#pragma omp simd reduction(+ : sum)
    for (int j = 0; j < dim; ++j)
        sum += x[j] * w[j];
    return sum;
}

void addScaled(double* w, const float* x, double step, int dim)
{
    for (int j = 0; j < dim; ++j)
        w[j] += step * x[j];
}

} // namespace

LinearSolution trainLinearSvm(const LinearProblem& lp, const LinearSolverSettings& settings)
{
    if (lp.count <= 0 || lp.dim <= 0 || !lp.samples || !lp.labels)
        fail(stdout, "Error: the linear solver has no samples to train on\n");
    const int n = lp.count, dim = lp.dim;
    const double bias = settings.biasFeature;
    const auto row = [&](int i) { return lp.samples + static_cast<size_t>(i) * dim; };
    // w starts at zero to match the all-zero alpha; from then on both must change together. Its
    // last element weighs the constant feature.
    std::vector<double> w(dim + 1, 0.0), alpha(n, 0.0), diagonal(n), upper(n);
    std::vector<signed char> y(n);
    std::vector<int> index(n);
    for (int i = 0; i < n; ++i) {
        y[i] = lp.labels[i] > 0 ? 1 : -1;
        upper[i] = y[i] > 0 ? lp.cPositive : lp.cNegative;
        const float* x = row(i);
        // The squared length includes the constant feature: x = (3, 4) with bias 1 gives 26.
        double norm = bias * bias;
        for (int j = 0; j < dim; ++j)
            norm += static_cast<double>(x[j]) * x[j];
        diagonal[i] = norm;
        index[i] = i;
    }

    // Coordinates whose projected gradient stays outside the last epoch's
    // range at a bound are set aside (shrinking) until the active ones
    // converge; then every coordinate is checked once more.
    std::mt19937_64 order(1);
    const double infinity = std::numeric_limits<double>::infinity();
    double pgMaxOld = infinity, pgMinOld = -infinity;
    int active = n;
    // Moves the coordinate at place s behind the active ones; the one that
    // takes its place is visited next.
    const auto setAside = [&](int& s) {
        --active;
        std::swap(index[s], index[active]);
        --s;
    };
    LinearSolution solution;
    for (solution.epochs = 0; solution.epochs < settings.maxEpochs;) {
        for (int s = 0; s + 1 < active; ++s)
            std::swap(index[s], index[s + static_cast<int>(order() % std::uint64_t(active - s))]);
        double pgMax = -infinity, pgMin = infinity;
        for (int s = 0; s < active; ++s) {
            const int i = index[s];
            const float* x = row(i);
            // Negative while the sample is inside the margin: y = -1 with a score of 0.5 gives
            // -1.5.
            const double g = y[i] * (dot(x, w.data(), dim) + w[dim] * bias) - 1;
            double pg = 0;
            // Exact comparison works because the clamp below returns the bounds themselves.
            if (alpha[i] == 0) {
                if (g > pgMaxOld) {
                    setAside(s);
                    continue;
                }
                pg = std::min(g, 0.0);
            } else if (alpha[i] == upper[i]) {
                if (g < pgMinOld) {
                    setAside(s);
                    continue;
                }
                pg = std::max(g, 0.0);
            } else {
                pg = g;
            }
            pgMax = std::max(pgMax, pg);
            pgMin = std::min(pgMin, pg);
            if (std::abs(pg) > 1e-12) {
                const double before = alpha[i];
                // Exact minimum along this coordinate, cut to the box: from 0 with g = -1 and
                // diagonal 4 it is 0.25, or 0.1 if upper is 0.1.
                alpha[i] = std::clamp(before - g / diagonal[i], 0.0, upper[i]);
                const double step = (alpha[i] - before) * y[i];
                addScaled(w.data(), x, step, dim);
                w[dim] += step * bias;
            }
        }
        ++solution.epochs;
        // If every coordinate was set aside, the difference is minus infinity and this branch is
        // still taken.
        if (pgMax - pgMin <= settings.tolerance) {
            if (active == n) {
                solution.converged = true;
                break;
            }
            // Infinite limits keep the next epoch from setting anything aside, so it checks all
            // samples.
            active = n;
            pgMaxOld = infinity;
            pgMinOld = -infinity;
            continue;
        }
        // A limit of the wrong sign would set aside coordinates that can still move, so infinity
        // switches that side off.
        pgMaxOld = pgMax > 0 ? pgMax : infinity;
        pgMinOld = pgMin < 0 ? pgMin : -infinity;
    }
    solution.detector.resize(dim + 1);
    for (int j = 0; j < dim; ++j)
        solution.detector[j] = static_cast<float>(w[j]);
    // Multiplied by the feature's value, so users of the detector add the offset directly.
    solution.detector[dim] = static_cast<float>(w[dim] * bias);
    solution.alpha = std::move(alpha);
    return solution;
}

} // namespace zevra
