#include "HOGDetect.h"

#include "AstarSearch.h"
#include "DTFun.h"
#include "LineAligned.h"
#include "Mat3D.h"
#include "PhaseRunner.h"
#include "Report.h"
#include "StepWindow.h"
#include "VolumeAllocator.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zevra {

namespace {

typedef HOGCompute::VecPoint VecPoint;
typedef HOGCompute::PointVal PointVal;

// A new volume of `type` with the dimensions and sizes of `like`.
cv::Mat volumeLike(const cv::Mat& like, int type)
{
    return VolumeAllocator::create(like.dims, like.size.p, type);
}

// Preconditions of the methods that link consecutive slices, in this order.
void checkPathInput(const cv::Mat& svmout, const cv::Mat& centerImg)
{
    CV_Assert(centerImg.type() == CV_8UC1);
    CV_Assert(svmout.type() == CV_32FC1);
    CV_Assert(Mat3D(svmout).getnslice() >= 2);
}

// --- min-max distance -------------------------------------------------------

double distance(const cv::Point& a, const cv::Point& b)
{
    return std::hypot(static_cast<double>(a.x - b.x), static_cast<double>(a.y - b.y));
}

// First and last slice of the window of half-width dz around slice i.
std::pair<int, int> sliceWindow(int i, int dz, int nz)
{
    return {std::max(0, i - dz), std::min(nz - 1, i + dz)};
}

// The `kbest` strongest local maxima of every slice, strongest first.
std::vector<std::vector<PointVal>> strongestMaxima(const HOGCompute& hog, const Mat3D& response,
                                                   int kbest)
{
    std::vector<std::vector<PointVal>> maxLoc(response.getnslice());
    for (int z = 0; z < response.getnslice(); ++z) {
        std::vector<PointVal>& list = maxLoc[z];
        hog.localMaxima2D(response.getslice(z, 0), list, -2.f, 8);
        const size_t kept = std::min(list.size(), static_cast<size_t>(kbest));
        std::partial_sort(list.begin(), list.begin() + kept, list.end());
        list.resize(kept);
    }
    return maxLoc;
}

// Summed distance from p to the points of the other slices of slice i's
// window, each weighted by weight[j] when weights are given. Zero distances
// add nothing even when their weight overflowed to infinity.
double windowDistance(const cv::Point& p, const VecPoint& path, int i, int dz,
                      const std::vector<double>* weight)
{
    const auto [lo, hi] = sliceWindow(i, dz, static_cast<int>(path.size()));
    double sum = 0;
    for (int j = lo; j <= hi; ++j) {
        const double d = j == i ? 0 : distance(p, path[j]);
        if (d > 0)
            sum += weight ? (*weight)[j] * d : d;
    }
    return sum;
}

// Weights of the weighted variant: exp(0.5 d^2 / (3m)^2), d being a slice's
// distance-weighted deviation from its window and m the median deviation. A
// zero median (most slices agree with their neighbours) leaves every weight
// at 1, as in the unweighted variant.
void deviationWeights(const VecPoint& path, int dz, std::vector<double>& weight)
{
    const int nz = static_cast<int>(path.size());
    std::vector<double> d(nz, 0.0);
    for (int i = 0; i < nz; ++i) {
        const auto [lo, hi] = sliceWindow(i, dz, nz);
        const double n = hi - lo + 1;
        for (int j = lo; j <= hi; ++j)
            d[i] += (std::abs(j - i) / n) * distance(path[i], path[j]);
    }
    std::vector<double> sorted(d);
    std::nth_element(sorted.begin(), sorted.begin() + nz / 2, sorted.end());
    const double m = sorted[nz / 2];
    for (int i = 0; i < nz; ++i)
        weight[i] = m > 0 ? std::exp(0.5 * d[i] * d[i] / ((3 * m) * (3 * m))) : 1.0;
}

// The new point of slice i: the first candidate whose unweighted window
// distance is strictly below the (weighted) one of the current point and of
// every earlier candidate, else the current point.
cv::Point closestCandidate(const VecPoint& path, int i, int dz,
                           const std::vector<PointVal>& candidates,
                           const std::vector<double>& weight)
{
    double best = windowDistance(path[i], path, i, dz, &weight);
    cv::Point chosen = path[i];
    for (const PointVal& c : candidates) {
        const double cost = windowDistance(c.p, path, i, dz, nullptr);
        if (cost < best) {
            best = cost;
            chosen = c.p;
        }
    }
    return chosen;
}

int median3(int a, int b, int c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// (w0 a + w1 b + w2 c) / (w0 + w1 + w2) per coordinate, rounded half away from zero.
cv::Point weightedMean(const cv::Point& a, int w0, const cv::Point& b, int w1, const cv::Point& c,
                       int w2)
{
    const double sum = w0 + w1 + w2;
    return cv::Point(static_cast<int>(std::lround((w0 * a.x + w1 * b.x + w2 * c.x) / sum)),
                     static_cast<int>(std::lround((w0 * a.y + w1 * b.y + w2 * c.y) / sum)));
}

// Median filter of three, then 1-2-1 smoothing inside and 2-1 at the ends.
VecPoint smoothPath(const VecPoint& e)
{
    const int nz = static_cast<int>(e.size());
    if (nz == 2)
        return {weightedMean(e[0], 2, e[1], 1, e[1], 0), weightedMean(e[1], 2, e[0], 1, e[0], 0)};
    VecPoint f(e);
    for (int i = 1; i < nz - 1; ++i)
        f[i] = cv::Point(median3(e[i - 1].x, e[i].x, e[i + 1].x),
                         median3(e[i - 1].y, e[i].y, e[i + 1].y));
    VecPoint r(nz);
    r[0] = weightedMean(f[0], 2, f[1], 1, f[1], 0);
    r[nz - 1] = weightedMean(f[nz - 1], 2, f[nz - 2], 1, f[nz - 2], 0);
    for (int i = 1; i < nz - 1; ++i)
        r[i] = weightedMean(f[i - 1], 1, f[i], 2, f[i + 1], 1);
    return r;
}

// --- dynamic programming ----------------------------------------------------

// For every pixel x of a row, the candidate at column x + d of the previous
// slice's row `last` (padded by the window's columns of +infinity on each
// side) replaces the running best when its cost, pen + last, rounded to
// float, is strictly smaller. Candidates arrive in row-major order, so the
// first of equal costs wins; infinite padding never does.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
takeCheaper(const float* __restrict last, double pen, int code, int n, float* __restrict best,
            int* __restrict from)
{
    for (int x = 0; x < n; ++x) {
        const float cost = static_cast<float>(pen + static_cast<double>(last[x]));
        const bool take = cost < best[x];
        best[x] = take ? cost : best[x];
        from[x] = take ? code : from[x];
    }
}

// The same with a penalty that is a float: the cost is their float sum, the
// double form's result (StepWindow::floatPenalties), on twice the lanes.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
takeCheaper(const float* __restrict last, float pen, int code, int n, float* __restrict best,
            int* __restrict from)
{
    for (int x = 0; x < n; ++x) {
        const float cost = pen + last[x];
        const bool take = cost < best[x];
        best[x] = take ? cost : best[x];
        from[x] = take ? code : from[x];
    }
}

// A thread's row of running best costs and the steps that gave them.
struct BestRow {
    std::vector<float, LineAligned<float>> best;
    std::vector<int, LineAligned<int>> from;
};

// One slice of dp1's forward pass: the cost `cur` and predecessor steps
// `prev` (codes of `win`, of type Code) of every pixel of a slice with
// response `s`, from the costs `last` of the slice before; `last` and `cur`
// hold win.cols columns of +infinity on each side of the slice. Each row's
// best predecessor is the cheapest pixel of `last` within the window, the
// first of equal costs in row-major order; when no cost is below 1e20
// (overflowing or NaN costs) the pixel itself is taken. Rows are shared out
// among `threads`, each with its own entry of `rows`.
template <typename Code, typename Pen>
void dp1Slice(const cv::Mat& last, const cv::Mat& s, const StepWindow& win,
              const std::vector<Pen>& pen, cv::Mat& cur, cv::Mat& prev, PhaseRunner& threads,
              std::vector<BestRow>& rows)
{
    const int ny = s.rows, nx = s.cols;
    const int stayCode = win.code(0, 0);
    rows.resize(threads.threads());
    threads.run(ny, [&](int y, int thread) {
        auto& best = rows[thread].best;
        auto& from = rows[thread].from;
        best.assign(nx, 1e20f);
        from.assign(nx, -1);
        const int y0 = std::max(0, y - win.rows), y1 = std::min(ny - 1, y + win.rows);
        for (int i = y0; i <= y1; ++i) {
            const float* row = last.ptr<float>(i) + win.cols;
            for (int d = -win.cols; d <= win.cols; ++d) {
                // The penalty of a step depends on its squared length only.
                const int code = win.code(i - y, d);
                takeCheaper(row + d, pen[code], code, nx, best.data(), from.data());
            }
        }
        const float* sy = s.ptr<float>(y);
        float* cy = cur.ptr<float>(y) + win.cols;
        Code* py = prev.ptr<Code>(y);
        for (int x = 0; x < nx; ++x) {
            cy[x] = best[x] - sy[x];
            py[x] = static_cast<Code>(from[x] < 0 ? stayCode : from[x]);
        }
    });
}

// c[x] := c[x] * lambdaP - s[x], each in double and rounded to float (this
// file is compiled without fused multiply-adds, so every instruction set
// rounds alike).
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
scaleAndSubtractRow(float* __restrict c, const float* __restrict s, double lambdaP, int n)
{
    for (int x = 0; x < n; ++x)
        c[x] = static_cast<float>(static_cast<double>(c[x]) * lambdaP - static_cast<double>(s[x]));
}

// cost := cost * lambdaP - s, elementwise; rows are shared out among
// `threads`.
void scaleAndSubtract(cv::Mat& cost, const cv::Mat& s, double lambdaP, PhaseRunner& threads)
{
    const int rowsPerChunk = 16;
    threads.run((cost.rows + rowsPerChunk - 1) / rowsPerChunk, [&](int chunk, int) {
        for (int y = chunk * rowsPerChunk; y < std::min(cost.rows, (chunk + 1) * rowsPerChunk); ++y)
            scaleAndSubtractRow(cost.ptr<float>(y), s.ptr<float>(y), lambdaP, cost.cols);
    });
}

// The path ending at the cheapest pixel of the last slice (first in row-major
// order on ties), followed back through the predecessors: `previous(z, p)`
// gives the point of slice z - 1 that precedes p in slice z. minMaxLoc finds
// no minimum when every cost is NaN or infinite; the path then ends at (0, 0).
template <typename Previous>
VecPoint backtrackPath(const cv::Mat& lastCost, int nz, Previous previous)
{
    VecPoint path(nz, cv::Point(0, 0));
    cv::Point end;
    cv::minMaxLoc(lastCost, nullptr, nullptr, &end);
    path[nz - 1] = end.x < 0 ? cv::Point(0, 0) : end;
    for (int z = nz - 1; z >= 1; --z)
        path[z - 1] = previous(z, path[z]);
    return path;
}

// Writes `slice` into slice z of `vol`.
void copyToSlice(const cv::Mat& slice, cv::Mat& vol, int z)
{
    cv::Mat dst = Mat3D(vol).getslice(z, 0);
    slice.copyTo(dst);
}

} // namespace

HOGDetect::HOGDetect()
{
    addImgOpt.posOnly = false;
    addImgOpt.posIsCenter = true;
    addImgOpt.trainSize = cv::Size(-1, -1);
}

HOGDetect::~HOGDetect() = default;

void HOGDetect::drawCenterline(const cv::Mat& svmout, const VecPoint& ctrList, cv::Mat& centerImg)
{
    // A volume of the right shape that nothing else shares (the points drawn
    // before refining them) is drawn on again rather than made anew.
    const bool reuse = centerImg.u && centerImg.u->refcount == 1 && centerImg.isContinuous() &&
                       centerImg.type() == CV_8UC1 && centerImg.size == svmout.size;
    if (!reuse)
        centerImg = volumeLike(svmout, CV_8UC1);
    centerImg.setTo(0);
    Mat3D label(centerImg);
    CV_Assert(static_cast<int>(ctrList.size()) <= label.getnslice());
    for (int z = 0; z < static_cast<int>(ctrList.size()); ++z) {
        cv::Mat slice = label.getslice(z, 0);
        CV_Assert(cv::Rect(cv::Point(), slice.size()).contains(ctrList[z]));
        slice.at<uchar>(ctrList[z].y, ctrList[z].x) = 1;
    }
}

void HOGDetect::centerline_maxslice(const cv::Mat& svmout, cv::Mat& centerImg,
                                    VecPoint& ctrList) const
{
    CV_Assert(svmout.type() == CV_32FC1);
    const Mat3D response(svmout);
    const int nz = response.getnslice();
    ctrList.assign(nz, cv::Point(0, 0));
    for (int z = 0; z < nz; ++z) {
        const cv::Mat slice = response.getslice(z, 0);
        float best = slice.at<float>(0, 0) - 1.f;
        for (int y = 0; y < slice.rows; ++y) {
            const float* row = slice.ptr<float>(y);
            for (int x = 0; x < slice.cols; ++x) {
                if (row[x] > best) {
                    best = row[x];
                    ctrList[z] = cv::Point(x, y);
                }
            }
        }
    }
    drawCenterline(svmout, ctrList, centerImg);
}

void HOGDetect::centerline_mmdist(const cv::Mat& svmout, cv::Mat& centerImg, VecPoint& ctrList,
                                  int kbest, int dz, int niter, bool useWeight) const
{
    VecPoint path;
    centerline_maxslice(svmout, centerImg, path);
    CV_Assert(centerImg.type() == CV_8UC1);
    const Mat3D response(svmout);
    const int nz = response.getnslice();
    CV_Assert(nz > 2LL * dz + 1);
    CV_Assert(kbest >= 0 && dz >= 0);

    const std::vector<std::vector<PointVal>> maxLoc = strongestMaxima(*this, response, kbest);
    std::vector<double> weight(nz, 1.0);
    // Every iteration moves the points of `path` into `ctrList` using the old
    // points only; then the two buffers swap.
    ctrList.assign(nz, cv::Point(0, 0));
    for (int it = 0; it < niter; ++it) {
        if (useWeight)
            deviationWeights(path, dz, weight);
        for (int i = 0; i < nz; ++i)
            ctrList[i] = closestCandidate(path, i, dz, maxLoc[i], weight);
        path.swap(ctrList);
    }
    ctrList = smoothPath(path);
    drawCenterline(svmout, ctrList, centerImg);
}

void HOGDetect::centerline_dp1(const cv::Mat& svmout, cv::Mat& centerImg, VecPoint& ctrList,
                               double lambda, cv::Size stepLimit) const
{
    checkPathInput(svmout, centerImg);
    const StepWindow win(stepLimit);
    const Mat3D response(svmout);
    const int nz = response.getnslice();
    const cv::Size slice = response.getslice(0, 0).size();
    // One code per voxel: the step to the predecessor in the slice before.
    const bool wide = win.codeBytes() > 1;
    cv::Mat stepVol = volumeLike(svmout, wide ? CV_16U : CV_8U);
    Mat3D steps(stepVol);
    ZEVRA_TRACE();
    // C_0 = -S_0; C_z(y, x) = min over the window of lambda d^2 + C_{z-1} - S_z(y, x).
    // Both cost slices carry the window's columns of +infinity on each side.
    const float inf = std::numeric_limits<float>::infinity();
    cv::Mat pdP(slice.height, slice.width + 2 * win.cols, CV_32F, cv::Scalar(inf));
    cv::Mat pdC = pdP.clone();
    const cv::Rect inner(win.cols, 0, slice.width, slice.height);
    cv::Mat first = pdP(inner);
    const cv::Mat negated = -response.getslice(0, 0);
    negated.copyTo(first);
    const std::vector<double> pen = win.penalties(lambda);
    const std::vector<float> floatPen = win.floatPenalties(lambda);
    PhaseRunner threads(omp_get_max_threads());
    std::vector<BestRow> rows;
    for (int z = 1; z < nz; ++z) {
        cv::Mat prev = steps.getslice(z, 0);
        const cv::Mat sz = response.getslice(z, 0);
        // Steps in one or two bytes, penalties added in double or in float.
        auto forward = [&](const auto& penalties) {
            if (wide)
                dp1Slice<ushort>(pdP, sz, win, penalties, pdC, prev, threads, rows);
            else
                dp1Slice<uchar>(pdP, sz, win, penalties, pdC, prev, threads, rows);
        };
        if (floatPen.empty())
            forward(pen);
        else
            forward(floatPen);
        std::swap(pdP, pdC);
        if (progress)
            progress(z + 1, nz);
    }
    ZEVRA_TRACE();
    ctrList = backtrackPath(pdP(inner), nz, [&](int z, cv::Point p) {
        const cv::Mat s = steps.getslice(z, 0);
        return p + win.step(wide ? s.at<ushort>(p.y, p.x) : s.at<uchar>(p.y, p.x));
    });
    drawCenterline(svmout, ctrList, centerImg);
}

void HOGDetect::centerline_dpdt(const cv::Mat& svmout, cv::Mat& centerImg, VecPoint& ctrList,
                                double lambda, const double* ps, cv::Mat* dt) const
{
    checkPathInput(svmout, centerImg);
    requireDpdtPixelSize(ps);
    const Mat3D response(svmout);
    // The transform's first pass runs along rows (over columns), so the column
    // spacing comes first. Costs are divided by lambda' before the transform,
    // which weighs squared distances in the unit of the pixel size, and
    // multiplied back after it.
    float fps[2] = {static_cast<float>(ps[1]), static_cast<float>(ps[0])};
    const double lambdaP = lambda / (ps[2] * ps[2]);
    // One index per voxel: row * columns + column of the predecessor, in two
    // bytes when a slice has at most 65536 pixels.
    const cv::Size sliceSize = response.getslice(0, 0).size();
    const bool narrow = sliceSize.area() <= 65536;
    cv::Mat pathPrevVol = volumeLike(svmout, narrow ? CV_16U : CV_32S);
    Mat3D pathPrev(pathPrevVol);
    cv::Mat pdP = -response.getslice(0, 0);
    cv::Mat pdC(pdP.size(), CV_32F), f;
    if (dt) {
        // Zero where no cost is computed: time points after the first.
        *dt = volumeLike(svmout, CV_32F);
        dt->setTo(0);
        copyToSlice(pdP, *dt, 0);
    }
    const DTFun<float> transform;
    DTFun<float>::Work work;
    for (int z = 1; z < response.getnslice(); ++z) {
        f = pdP / lambdaP;
        cv::Mat prev = pathPrev.getslice(z, 0);
        transform.transform(f, pdC, prev, fps, work);
        scaleAndSubtract(pdC, response.getslice(z, 0), lambdaP, work.runnerFor(pdC.total()));
        if (dt)
            copyToSlice(pdC, *dt, z);
        std::swap(pdP, pdC);
    }
    const int nx = pdP.cols;
    ctrList = backtrackPath(pdP, response.getnslice(), [&](int z, cv::Point p) {
        const cv::Mat s = pathPrev.getslice(z, 0);
        const int at = narrow ? s.at<ushort>(p.y, p.x) : s.at<int>(p.y, p.x);
        return cv::Point(at % nx, at / nx);
    });
    drawCenterline(svmout, ctrList, centerImg);
}

void HOGDetect::requireDpdtPixelSize(const double* ps)
{
    for (int i = 0; i < 3; ++i)
        if (!(std::abs(ps[i]) > 0 && std::isfinite(ps[i])))
            fail(stdout, "Error: ctype dpdt needs finite, non-zero pixel sizes, got %g x %g x %g\n",
                 ps[0], ps[1], ps[2]);
}

void HOGDetect::centerline_astar(const cv::Mat& svmout, cv::Mat& centerImg, VecPoint& ctrList,
                                 double lambda, cv::Size stepLimit) const
{
    CV_Assert(centerImg.type() == CV_8UC1);
    AstarSearch search(svmout, lambda, stepLimit);
    ctrList = search.run(progress);
    drawCenterline(svmout, ctrList, centerImg);
}

} // namespace zevra
