// A* search for the centerline of a response volume: the cheapest path of one
// pixel per slice, moving at most a given number of pixels along each in-plane
// axis between slices (by default 5), where a step into pixel p of slice z + 1 costs lambda times
// the squared pixel distance minus the response at p. The heuristic of slice z is minus the sum of
// the maxima of the slices after it, a lower bound of the cost still to come when lambda >= 0.
#pragma once

#include "HOGDetect.h"
#include "Mat3D.h"
#include "Progress.h"
#include "StepWindow.h"

#include <cstdint>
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

private:
    // An open-list entry: the node's key f = g + heuristic, and the insertion
    // number that orders equal keys first in, first out.
    struct Entry {
        float f;
        std::uint32_t node;
        std::uint64_t order;
    };

    void seed();
    std::uint32_t search(const ProgressFn& progress);
    void expand(std::uint32_t curr, float currG);
    void reach(std::uint32_t n, float g, int step);
    int parentStep(std::uint32_t n) const;
    HOGCompute::VecPoint backtrack(std::uint32_t best) const;
    void prefetchWindow(std::uint32_t node) const;

    // The open list: a heap of `arity` children per entry on (f, insertion
    // number), whose entries know their place through `where`.
    static constexpr size_t arity = 4;
    static bool before(const Entry& a, const Entry& b)
    {
        return a.f < b.f || (!(b.f < a.f) && a.order < b.order);
    }
    void push(std::uint32_t node, float f);
    void moveTo(size_t i, const Entry& e);
    void siftUp(size_t i, Entry e);
    void siftDown(size_t i, Entry e);
    Entry popFirst();

    const Mat3D response;
    const double lambda;
    const StepWindow win;
    const int nz, ny, nx;
    const size_t nperslice;
    std::vector<float> h; // heuristic per slice
    std::vector<double> penalty; // lambda times the squared step, per step
    // Per voxel, slice by slice and row by row: the cost of the best path
    // known from slice 0, or one of two NaN codes (no step leads to a NaN
    // cost) for voxels not reached yet and closed ones, so that scanning a
    // neighbourhood reads one array; the open-list place of open voxels; and
    // the step to the parent in the slice before, a code of the window in
    // one or two bytes (parentBytes).
    std::vector<float> g;
    std::vector<std::uint32_t> where;
    std::vector<std::uint8_t> parent;
    const int parentBytes;
    std::vector<Entry> open;
    std::uint64_t inserted = 0;
    size_t iter = 0;
};

} // namespace zevra
