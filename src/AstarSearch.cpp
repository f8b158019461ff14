#include "AstarSearch.h"

#include "HOGDetect.h"
#include "Report.h"

#include <algorithm>
#include <sstream>
#include <string>

namespace zevra {

namespace {

// h[z] = -(M[z+1] + ... + M[nz-1]) with M the slice maxima, accumulated in
// double and stored as float; h[nz-1] = 0.
std::vector<float> sliceHeuristic(const Mat3D& response)
{
    const int nz = response.getnslice();
    std::vector<float> h(nz, 0.f);
    for (int z = nz - 2; z >= 0; --z) {
        double m;
        cv::minMaxLoc(response.getslice(z + 1, 0), nullptr, &m);
        h[z] = static_cast<float>(static_cast<double>(h[z + 1]) - m);
    }
    return h;
}

// A NaN key would break the ordering of the open list. Keys add up at most
// 2 nz responses (the cost so far and the heuristic), each at most `largest`
// in magnitude, plus step penalties that can only push a key towards +inf:
// with finite responses and that sum within float range no key is NaN.
void checkResponses(const Mat3D& response)
{
    const int nz = response.getnslice();
    double largest = 0;
    for (int z = 0; z < nz; ++z) {
        const cv::Mat s = response.getslice(z, 0);
        if (!cv::checkRange(s))
            fail(stdout,
                 "Error: ctype astar needs finite responses, slice %d holds a value that is "
                 "not a finite number\n",
                 z);
        double lo, hi;
        cv::minMaxLoc(s, &lo, &hi);
        largest = std::max({largest, -lo, hi});
    }
    if (!(2.0 * nz * largest < FLT_MAX))
        fail(stdout,
             "Error: ctype astar cannot add up responses as large as %g over %d slices in "
             "single precision\n",
             largest, nz);
}

// "z[x, y]" for the progress lines.
std::string nodeLabel(const AstarNode& n)
{
    std::ostringstream os;
    os << n.z << "[" << n.pos.x << ", " << n.pos.y << "]";
    return os.str();
}

} // namespace

AstarSearch::AstarSearch(const cv::Mat& svmout, double lambda)
    : response(svmout), lambda(lambda), nz(response.getnslice()), ny(response.getslice(0, 0).rows),
      nx(response.getslice(0, 0).cols)
{
    CV_Assert(svmout.type() == CV_32FC1);
    CV_Assert(nz >= 2);
    checkResponses(response);
    ZEVRA_TRACE();
    h = sliceHeuristic(response);
    ZEVRA_TRACE();
    nodes.resize(size_t(nz) * ny * nx);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                node(x, y, z).pos = cv::Point(x, y);
                node(x, y, z).z = z;
            }
    ZEVRA_TRACE();
}

HOGCompute::VecPoint AstarSearch::run(const ProgressFn& progress)
{
    ZEVRA_TRACE(ny, nx);
    seed();
    ZEVRA_TRACE(open.size());
    const AstarNode* best = search(progress);
    ZEVRA_TRACE();
    const HOGCompute::VecPoint path = backtrack(best);
    std::vector<AstarNode>().swap(nodes);
    ZEVRA_TRACE();
    ZEVRA_TRACE();
    open.clear();
    return path;
}

// Every pixel of slice 0 starts a path. Seeds keep the status N: no step
// leads back into slice 0, so they are never looked up again.
void AstarSearch::seed()
{
    const cv::Mat s0 = response.getslice(0, 0);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            AstarNode& n = node(x, y, 0);
            n.g = -s0.at<float>(y, x);
            n.f = h[0] - s0.at<float>(y, x);
            n.it = open.insert(std::make_pair(n.f, &n));
        }
}

// Takes nodes off the open list in order of f until a node of the last slice
// is at least as cheap as everything left; returns that node.
AstarNode* AstarSearch::search(const ProgressFn& progress)
{
    AstarNode* best = nullptr;
    int reached = -1; // furthest slice taken off the open list so far
    while (!open.empty()) {
        AstarNode* curr = open.begin()->second;
        open.erase(open.begin());
        curr->status = AstarNode::C;
        if (iter % 10000 == 0)
            ZEVRA_TRACE("| ", iter, open.size(), "|", nodeLabel(*curr), curr->f, curr->g);
        ++iter;
        if (curr->z > reached) {
            reached = curr->z;
            if (progress)
                progress(reached + 1, nz);
        }
        if (curr->z < nz - 1) {
            expand(*curr);
            continue;
        }
        if (!best || curr->g < best->g)
            best = curr;
        if (open.empty() || curr->g <= open.begin()->second->f)
            break;
    }
    return best;
}

void AstarSearch::expand(AstarNode& curr)
{
    const int z = curr.z + 1;
    const int step = HOGDetect::maxStep;
    const cv::Mat next = response.getslice(z, 0);
    const int y0 = std::max(0, curr.pos.y - step), y1 = std::min(ny - 1, curr.pos.y + step);
    const int x0 = std::max(0, curr.pos.x - step), x1 = std::min(nx - 1, curr.pos.x + step);
    for (int y = y0; y <= y1; ++y) {
        const float* s = next.ptr<float>(y);
        for (int x = x0; x <= x1; ++x) {
            AstarNode& n = node(x, y, z);
            if (n.status == AstarNode::C)
                continue;
            // The response difference is taken in float, the penalty added in double.
            const float t = static_cast<float>(static_cast<double>(curr.dist2(n)) * lambda +
                                               static_cast<double>(curr.g - s[x]));
            if (n.status == AstarNode::O && !(t < n.g))
                continue;
            queue(n, t, curr);
        }
    }
}

// Gives `n` the cost `g` through `from` and (re)inserts it behind the entries
// of equal key; an open node is moved, not duplicated.
void AstarSearch::queue(AstarNode& n, float g, AstarNode& from)
{
    if (n.status == AstarNode::O)
        open.erase(n.it);
    n.status = AstarNode::O;
    n.g = g;
    n.parent = &from;
    n.f = g + h[n.z];
    n.it = open.insert(std::make_pair(n.f, &n));
}

HOGCompute::VecPoint AstarSearch::backtrack(const AstarNode* best) const
{
    HOGCompute::VecPoint path(nz, cv::Point(0, 0));
    const AstarNode* n = best;
    for (int z = nz - 1; z >= 0; --z) {
        ZEVRA_TRACE();
        path[z] = n->pos;
        n = n->parent;
    }
    return path;
}

} // namespace zevra
