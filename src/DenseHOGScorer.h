// Dense scoring of a linear HOG detector: the score of the window centred on
// every pixel of a slice, with the descriptor settings and detector vector of
// a cv::HOGDescriptor and the same scores as its detect() at a stride of one
// pixel with half a window of padding (up to float rounding).
//
// detect() builds each window's descriptor from cached block histograms and
// takes its dot product with the detector, one window after the other. Here
// the gradient, the block histograms and every normalised block descriptor of
// the slice are computed once, row by row, and the windows are scored all
// together: with windows one pixel apart, the sum over a window's blocks of
// (block descriptor . that block's weights) is a correlation of the block
// descriptor map with the weights, done as a matrix product (descriptors of
// one row of block positions x the weights of every block of a window)
// followed by shifted additions into the rows of windows that use them.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include <vector>

namespace zevra {

class DenseHOGScorer {
public:
    // Takes the settings and the detector vector of `hog`: descriptor length
    // D weights, optionally followed by the bias. Throws cv::Exception when
    // the settings do not make a descriptor (sizes not positive, blocks not
    // made of whole cells, strides that do not tile the window) or when the
    // detector vector does not fit them.
    explicit DenseHOGScorer(const cv::HOGDescriptor& hog);

    // scores(y, x) := score of the window centred on pixel (x, y) of the
    // 8-bit one-channel image `img`, for every pixel: the window whose
    // top-left corner is (x - winWidth/2, y - winHeight/2), pixels beyond the
    // border mirrored as detect() mirrors them (of the whole image when `img`
    // is a view into a larger one). `scores` becomes CV_32F of img's size.
    // Rows are shared out among the OpenMP threads unless the call is made
    // inside a parallel region; the scores do not depend on how the rows are
    // shared out.
    void score(const cv::Mat& img, cv::Mat& scores) const;

    // The same for the rows [y0, y1) of `scores` only, which must already be
    // CV_32F of img's size; other rows are left as they are.
    void scoreRows(const cv::Mat& img, cv::Mat& scores, int y0, int y1) const;

    // Rows per band when a slice is shared out among threads.
    static constexpr int bandRows = 32;

    // The instruction sets the engine has code for. A new engine uses the
    // widest this processor runs; the others stay available so that they can
    // be compared (their scores agree within float rounding).
    enum class InstructionSet { Avx512, Avx2, Baseline };
    static bool runs(InstructionSet set);
    // Throws cv::Exception when this processor cannot run `set`.
    void useInstructionSet(InstructionSet set);

    // Block layout and the detector weights, arranged for the row products.
    struct Layout {
        cv::Size win, block, stride, cell;
        int nbins = 0;
        int cellsX = 0, cellsY = 0; // cells per block along x and y
        int blocksX = 0, blocksY = 0; // blocks per window along x and y
        int blockLen = 0; // floats per block descriptor: cellsX * cellsY * nbins
        bool signedGradient = false;
        float angleScale = 0.f; // bins per radian
        float threshold = 0.f; // L2-Hys clipping
        float bias = 0.f;
        float lut[256] = {}; // pixel value after gamma correction
        // Per cell column (row): weight of each pixel column (row) of a block,
        // the Gaussian window times the bilinear share of that cell; zero
        // weights at the ends are skipped through first/last.
        std::vector<float> kernelX, kernelY; // cellsX (cellsY) x block width (height)
        std::vector<int> firstX, lastX, firstY, lastY;
        // Weights of block (bx, by) of the window at row by * blocksX + bx,
        // blockLen floats each, padded with rows of zeros.
        std::vector<float> weights;
    };

private:
    Layout lay;
    InstructionSet isa = InstructionSet::Baseline;
};

} // namespace zevra
