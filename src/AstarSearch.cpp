#include "AstarSearch.h"

#include "HOGDetect.h"
#include "Report.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <sstream>
#include <string>

namespace zevra {

namespace {

// Costs that mark voxels not reached yet and closed ones: two NaNs, which no
// sum of finite responses and penalties gives.
constexpr std::uint32_t unreachedBits = 0x7FC00001u, closedBits = 0x7FC00002u;

std::uint32_t bitsOf(float v)
{
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

float fromBits(std::uint32_t b)
{
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// Neighbours of one row of a neighbourhood judged at once: the bits of an
// unsigned.
constexpr int chunk = 32;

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
std::string nodeLabel(int z, int x, int y)
{
    std::ostringstream os;
    os << z << "[" << x << ", " << y << "]";
    return os.str();
}

// For the n (at most `chunk`) voxels of one row of a neighbourhood (costs g,
// responses s):
// t[i] = (float)(pen[-i] + (double)(currG - s[i])), the cost through the
// node being expanded, pen[-i] being lambda times the squared step; and a
// bit set for every voxel that is not closed and either not reached yet or
// reached at a cost above t[i].
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) unsigned
improvable(const float* __restrict g, const float* __restrict s, int n, float currG,
           const double* pen, float* __restrict t)
{
    unsigned take = 0;
    for (int i = 0; i < n; ++i) {
        // The response difference is taken in float, the penalty added in double.
        t[i] = static_cast<float>(pen[-i] + static_cast<double>(currG - s[i]));
        const std::uint32_t b = bitsOf(g[i]);
        const bool better = b == unreachedBits || (b != closedBits && t[i] < g[i]);
        take |= static_cast<unsigned>(better) << i;
    }
    return take;
}

} // namespace

AstarSearch::AstarSearch(const cv::Mat& svmout, double lambda, cv::Size stepLimit)
    : response(svmout), lambda(lambda), win(stepLimit), nz(response.getnslice()),
      ny(response.getslice(0, 0).rows), nx(response.getslice(0, 0).cols),
      nperslice(size_t(ny) * nx), parentBytes(win.codeBytes())
{
    CV_Assert(svmout.type() == CV_32FC1);
    CV_Assert(nz >= 2);
    // A NaN key would break the ordering of the open list.
    checkResponses(response);
    // Node numbers are 32-bit.
    CV_Assert(static_cast<double>(nz) * static_cast<double>(nperslice) < 4294967296.0);
    ZEVRA_TRACE();
    h = sliceHeuristic(response);
    penalty = win.penalties(lambda);
    ZEVRA_TRACE();
    const size_t n = size_t(nz) * nperslice;
    g.assign(n, fromBits(unreachedBits));
    where.assign(n, 0);
    parent.assign(n * parentBytes, 0);
    ZEVRA_TRACE();
}

HOGCompute::VecPoint AstarSearch::run(const ProgressFn& progress)
{
    ZEVRA_TRACE(ny, nx);
    seed();
    ZEVRA_TRACE(open.size());
    const std::uint32_t best = search(progress);
    ZEVRA_TRACE();
    const HOGCompute::VecPoint path = backtrack(best);
    std::vector<float>().swap(g);
    std::vector<std::uint32_t>().swap(where);
    std::vector<std::uint8_t>().swap(parent);
    ZEVRA_TRACE();
    ZEVRA_TRACE();
    std::vector<Entry>().swap(open);
    return path;
}

// Every pixel of slice 0 starts a path. No step leads back into slice 0.
void AstarSearch::seed()
{
    const cv::Mat s0 = response.getslice(0, 0);
    open.reserve(nperslice);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const std::uint32_t n = static_cast<std::uint32_t>(y * nx + x);
            g[n] = -s0.at<float>(y, x);
            push(n, h[0] - s0.at<float>(y, x));
        }
}

// Takes nodes off the open list in order of f until a node of the last slice
// is at least as cheap as everything left; returns that node.
std::uint32_t AstarSearch::search(const ProgressFn& progress)
{
    std::uint32_t best = 0;
    float bestG = 0.f;
    bool found = false;
    int reached = -1; // furthest slice taken off the open list so far
    while (!open.empty()) {
        const Entry e = popFirst();
        const std::uint32_t curr = e.node;
        const float currG = g[curr];
        g[curr] = fromBits(closedBits);
        const int z = static_cast<int>(curr / nperslice);
        // The next node is most likely the one now first: its neighbourhood
        // is fetched while this one is expanded.
        if (!open.empty())
            prefetchWindow(open[0].node);
        if (iter % 10000 == 0) {
            const int rest = static_cast<int>(curr % nperslice);
            ZEVRA_TRACE("| ", iter, open.size(), "|", nodeLabel(z, rest % nx, rest / nx), e.f,
                        currG);
        }
        ++iter;
        if (z > reached) {
            reached = z;
            if (progress)
                progress(reached + 1, nz);
        }
        if (z < nz - 1) {
            expand(curr, currG);
            continue;
        }
        if (!found || currG < bestG) {
            best = curr;
            bestG = currG;
            found = true;
        }
        if (open.empty() || currG <= open[0].f)
            break;
    }
    return best;
}

void AstarSearch::prefetchWindow(std::uint32_t node) const
{
    const int z = static_cast<int>(node / nperslice) + 1;
    if (z >= nz)
        return;
    const int rest = static_cast<int>(node % nperslice);
    const int cy = rest / nx, cx = rest % nx;
    const int y0 = std::max(0, cy - win.rows), y1 = std::min(ny - 1, cy + win.rows);
    const int x0 = std::max(0, cx - win.cols);
    const cv::Mat next = response.getslice(z, 0);
    for (int y = y0; y <= y1; ++y) {
        __builtin_prefetch(&g[z * nperslice + size_t(y) * nx + x0]);
        __builtin_prefetch(next.ptr<float>(y) + x0);
    }
}

void AstarSearch::expand(std::uint32_t curr, float currG)
{
    const int z = static_cast<int>(curr / nperslice) + 1;
    const int rest = static_cast<int>(curr % nperslice);
    const int cy = rest / nx, cx = rest % nx;
    const cv::Mat next = response.getslice(z, 0);
    const int y0 = std::max(0, cy - win.rows), y1 = std::min(ny - 1, cy + win.rows);
    const int x0 = std::max(0, cx - win.cols), x1 = std::min(nx - 1, cx + win.cols);
    float t[chunk];
    for (int y = y0; y <= y1; ++y) {
        const std::uint32_t row = static_cast<std::uint32_t>(z * nperslice + size_t(y) * nx);
        const int dy = cy - y;
        // Columns in increasing order, `chunk` at a time.
        for (int c0 = x0; c0 <= x1; c0 += chunk) {
            // pen[-i] is the penalty of the step from column c0 + i.
            const double* pen = penalty.data() + win.code(dy, cx - c0);
            unsigned take = improvable(g.data() + row + c0, next.ptr<float>(y) + c0,
                                       std::min(chunk, x1 - c0 + 1), currG, pen, t);
            while (take) {
                const int i = __builtin_ctz(take);
                take &= take - 1;
                reach(row + c0 + i, t[i], win.code(dy, cx - c0 - i));
            }
        }
    }
}

// Gives `n` the cost `g` through the parent `step` away and (re)queues
// it behind the entries of equal key; an open node is moved, not duplicated.
void AstarSearch::reach(std::uint32_t n, float gn, int step)
{
    const bool queued = bitsOf(g[n]) != unreachedBits;
    g[n] = gn;
    if (parentBytes == 1) {
        parent[n] = static_cast<std::uint8_t>(step);
    } else {
        parent[2 * size_t(n)] = static_cast<std::uint8_t>(step);
        parent[2 * size_t(n) + 1] = static_cast<std::uint8_t>(step >> 8);
    }
    const float f = gn + h[n / nperslice];
    if (!queued) {
        push(n, f);
        return;
    }
    // A smaller f moves the entry up; an equal one (the float sum may round
    // to it) moves it behind the entries of that key.
    const size_t i = where[n];
    const Entry e{f, n, inserted++};
    if (i > 0 && before(e, open[(i - 1) / arity]))
        siftUp(i, e);
    else
        siftDown(i, e);
}

HOGCompute::VecPoint AstarSearch::backtrack(std::uint32_t best) const
{
    HOGCompute::VecPoint path(nz, cv::Point(0, 0));
    std::uint32_t n = best;
    for (int z = nz - 1; z >= 0; --z) {
        ZEVRA_TRACE();
        const int rest = static_cast<int>(n % nperslice);
        path[z] = cv::Point(rest % nx, rest / nx);
        if (z > 0) {
            const cv::Point p = path[z] + win.step(parentStep(n));
            n = static_cast<std::uint32_t>((z - 1) * nperslice + size_t(p.y) * nx + p.x);
        }
    }
    return path;
}

int AstarSearch::parentStep(std::uint32_t n) const
{
    if (parentBytes == 1)
        return parent[n];
    return parent[2 * size_t(n)] | parent[2 * size_t(n) + 1] << 8;
}

void AstarSearch::push(std::uint32_t node, float f)
{
    open.push_back(Entry{f, node, inserted++});
    siftUp(open.size() - 1, open.back());
}

void AstarSearch::moveTo(size_t i, const Entry& e)
{
    open[i] = e;
    where[e.node] = static_cast<std::uint32_t>(i);
}

void AstarSearch::siftUp(size_t i, Entry e)
{
    while (i > 0) {
        const size_t up = (i - 1) / arity;
        if (!before(e, open[up]))
            break;
        moveTo(i, open[up]);
        i = up;
    }
    moveTo(i, e);
}

void AstarSearch::siftDown(size_t i, Entry e)
{
    const size_t n = open.size();
    for (;;) {
        const size_t first = arity * i + 1;
        if (first >= n)
            break;
        size_t c = first;
        for (size_t k = first + 1; k < std::min(first + arity, n); ++k)
            if (before(open[k], open[c]))
                c = k;
        if (!before(open[c], e))
            break;
        moveTo(i, open[c]);
        i = c;
    }
    moveTo(i, e);
}

AstarSearch::Entry AstarSearch::popFirst()
{
    const Entry top = open[0];
    const Entry last = open.back();
    open.pop_back();
    if (!open.empty())
        siftDown(0, last);
    return top;
}

} // namespace zevra
