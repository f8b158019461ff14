// Training a linear detector by dual coordinate descent (the method of
// liblinear's L1-loss support vector machine): the hinge-loss machine the
// default solver (OpenCV's) trains, with the offset learnt as the weight of
// a constant feature, in a fraction of the time and with no copy of the
// sample store, which is read in place as floats.
#pragma once

#include <vector>

namespace zevra {

struct LinearProblem {
    const float* samples = nullptr; // one row of `dim` floats per sample
    const int* labels = nullptr;    // +1 or -1 per sample
    int count = 0, dim = 0;
    // C of the negatives and of the positives.
    double cNegative = 1, cPositive = 1;
};

struct LinearSolverSettings {
    // Value of the constant feature whose weight is the offset; a larger
    // value regularises the offset less.
    double biasFeature = 1;
    // The descent stops when the projected gradients of the active
    // coordinates span less than this.
    double tolerance = 0.01;
    int maxEpochs = 1000;
};

struct LinearSolution {
    // `dim` weights, then the offset: w.x + offset is positive for samples
    // like the positives (the detector vector a descriptor takes).
    std::vector<float> detector;
    // The dual variables, one per sample: w is the sum of alpha_i y_i x_i
    // (x with the constant feature), 0 <= alpha_i <= C_i.
    std::vector<double> alpha;
    int epochs = 0;
    bool converged = false;
};

// Minimises 1/2 |w|^2 + sum_i C_i max(0, 1 - y_i (w.x_i + b)) over w and b
// (b the weight of the constant feature, regularised with w). Coordinates
// are visited in an order drawn from a generator seeded the same way on
// every call, so the same samples give the same vector. An Error when there
// is nothing to train on.
LinearSolution trainLinearSvm(const LinearProblem& problem, const LinearSolverSettings& settings);

} // namespace zevra
