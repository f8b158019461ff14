// A* search for the centerline of a response volume: the cheapest path of one
// pixel per slice, moving at most 5 pixels along each in-plane axis between
// slices, where a step into pixel p of slice z + 1 costs lambda times the
// squared pixel distance minus the response at p. The heuristic of slice z is
// minus the sum of the maxima of the slices after it, a lower bound of the
// cost still to come when lambda >= 0.
#pragma once

#include "HOGCompute.h"
#include "Mat3D.h"
#include "Progress.h"

#include <cfloat>
#include <map>
#include <vector>

namespace zevra {

// One voxel of the search.
struct AstarNode {
    enum Status { N = 0, O = 1, C = 2 }; // never reached, in the open list, closed
    // Open list ordered by f; an insertion without hint goes after the entries
    // of equal key, so equal keys leave in insertion order.
    typedef std::multimap<float, AstarNode*> _Queue;

    cv::Point pos; // x = column, y = row
    int z = 0;
    AstarNode* parent = nullptr;
    float f = FLT_MAX; // g plus the heuristic of the node's slice
    float g = FLT_MAX; // cost of the best known path from slice 0 to here
    Status status = N;
    _Queue::iterator it; // the node's entry while it is in the open list

    int dist2(const AstarNode& n) const
    {
        const int dx = pos.x - n.pos.x, dy = pos.y - n.pos.y;
        return dx * dx + dy * dy;
    }
};

class AstarSearch {
public:
    // Checks `svmout` (CV_32FC1, at least 2 slices, finite values) and
    // prepares one node per voxel. The volume must outlive the search.
    AstarSearch(const cv::Mat& svmout, double lambda);

    // Searches from every pixel of slice 0 to the last slice and returns the
    // path, one point (x = column, y = row) per slice. Call once. `progress`,
    // when set, is told each time the search first reaches a further slice.
    HOGCompute::VecPoint run(const ProgressFn& progress = nullptr);

    // Nodes taken off the open list by run(), the search's measure of work.
    size_t removals() const { return iter; }

private:
    void seed();
    AstarNode* search(const ProgressFn& progress);
    void expand(AstarNode& curr);
    void queue(AstarNode& n, float g, AstarNode& from);
    HOGCompute::VecPoint backtrack(const AstarNode* best) const;
    AstarNode& node(int x, int y, int z) { return nodes[(size_t(z) * ny + y) * nx + x]; }

    const Mat3D response;
    const double lambda;
    const int nz, ny, nx;
    std::vector<float> h; // heuristic per slice
    std::vector<AstarNode> nodes; // slice by slice, row by row
    AstarNode::_Queue open;
    size_t iter = 0;
};

} // namespace zevra
