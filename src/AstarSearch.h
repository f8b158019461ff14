// A* search for the centerline of a response volume: the cheapest path of one
// pixel per slice, moving at most a given number of pixels along each in-plane
// axis between slices (by default 5), where a step into pixel p of slice z + 1 costs lambda times
// the squared pixel distance minus the response at p. The heuristic of slice z is minus the sum of
// the maxima of the slices after it, a lower bound of the cost still to come when lambda >= 0.
#pragma once

#include "HOGDetect.h"
#include "Mat3D.h"
#include "NodeIndex.h"
#include "OpenList.h"
#include "Progress.h"
#include "StepWindow.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace zevra {

class AstarSearch {
public:
    // Checks `svmout` (CV_32FC1, at least 2 slices, finite values) and
    // prepares the search state of every voxel. Steps go up to `stepLimit`
    // pixels: its width along columns, its height along rows. The volume must
    // outlive the search.
    AstarSearch(const cv::Mat& svmout, double lambda,
                cv::Size stepLimit = HOGDetect::defaultStepLimit());

    // Searches from every pixel of slice 0 to the last slice and returns the
    // path, one point (x = column, y = row) per slice. Call once. `progress`,
    // when set, is told each time the search first reaches a further slice.
    HOGCompute::VecPoint run(const ProgressFn& progress = nullptr);

    // Nodes taken off the open list by run(), the search's measure of work.
    size_t removals() const { return iter; }

    // Whether run() first tries to replay the search from precomputed costs
    // (AstarReplay, the default), and whether its last call did so; when
    // the replay cannot vouch for its outcome the search runs as such. The
    // outcome, trace lines and progress are the same either way.
    void replayFirst(bool on) { tryReplay = on; }
    bool wasReplayed() const { return replayed; }

    // Neighbours of one row judged at once by relaxRows.
    static constexpr int rowLanes = 16;

    // For `rows` rows of n (1 to rowLanes) voxels of a neighbourhood, row r
    // at offset r * stride of g (costs) and s (responses of the next slice)
    // and its penalties at pen + r * penStride: t[r * rowLanes + i] =
    // (float)(pen[i] + (double)(currG - s[i])), the cost through the node
    // being expanded, pen[i] being lambda times the squared step; and bit i
    // of take[r] set when voxel i is not closed and either not reached yet or
    // reached at a cost above that. `vector` runs the 16-float vector code
    // where the processor has it (the search's choice); false runs the plain
    // loop, which gives the same results.
    static void relaxRows(const float* g, const float* s, size_t stride, int rows, int n,
                          float currG, const double* pen, int penStride, unsigned* take, float* t,
                          bool vector = true);
    // The same with penalties that are floats (StepWindow::floatPenalties):
    // t[...] = pen[i] + (currG - s[i]) in float alone, the double form's
    // result for the same penalties.
    static void relaxRows(const float* g, const float* s, size_t stride, int rows, int n,
                          float currG, const float* pen, int penStride, unsigned* take, float* t,
                          bool vector = true);

    // Costs that mark voxels not reached yet and closed ones: two NaNs,
    // which no sum of finite responses and penalties gives.
    static constexpr std::uint32_t unreachedBits = 0x7FC00001u, closedBits = 0x7FC00002u;

private:
    // Rows of a neighbourhood judged at once by expand().
    static constexpr int maxRows = 16;

    using Voxel = NodeIndex::Voxel;
    Voxel locate(std::uint32_t n) const { return grid.locate(n); }

    void allocate();
    void traceRemoval(size_t removal, size_t left, int z, int x, int y, float cost) const;
    void seed();
    std::uint32_t search(const ProgressFn& progress);
    void expand(const Voxel& curr, float currG);
    void reach(std::uint32_t n, float g, float hz, int step);
    int parentStep(std::uint32_t n) const;
    HOGCompute::VecPoint backtrack(std::uint32_t best) const;
    void prefetchWindow(std::uint32_t node) const;

    const Mat3D response;
    const float* resp; // the responses of slice 0 of time point 0 onwards
    const StepWindow win;
    const int nz, ny, nx;
    const size_t nperslice;
    const NodeIndex grid;
    std::vector<float> h; // heuristic per slice
    double largestResponse = 0;  // in size
    std::vector<double> penalty; // lambda times the squared step, per step
    // The same penalties as floats when every one of them is a float; empty
    // otherwise.
    std::vector<float> floatPenalty;
    // Per voxel, slice by slice and row by row: the cost of the best path
    // known from slice 0, or one of two NaN codes (no step leads to a NaN
    // cost) for voxels not reached yet and closed ones, so that scanning a
    // neighbourhood reads one array; and the step to the parent in the slice
    // before, a code of the window in one or two bytes (parentBytes).
    std::vector<float> g;
    std::unique_ptr<std::uint8_t[]> parent;
    const int parentBytes;
    OpenList open;
    size_t iter = 0;
    bool tryReplay = true, replayed = false;
};

} // namespace zevra
