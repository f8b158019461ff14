/*
 * Picks a centerline method by name from one fixed table and runs it on a volume of responses.
 * Each table row ties a name to plain functions for its option check, slice check and call, plus
 * flags that decide which shared steps apply to it. A run checks the options and the slice count,
 * turns a length in mm into a step limit in pixels, derives lambda from the responses if smoothing
 * is requested, calls the detector, refines the points and may add a warning about clipped steps.
 * Bad input is reported through fail.
 */
#include "CenterlineMethod.h"

#include "HOGSVM.h"
#include "Mat3D.h"
#include "PointRefinement.h"
#include "Report.h"
#include "StepWindow.h"

#include <algorithm>
#include <cmath>

namespace zevra {

namespace {

void noOptionCheck(const CenterlineMethod&, const CenterlineOptions&) {}

// A step limit only for the methods that have one, and then a length.
void stepLimitOption(const CenterlineMethod& m, const CenterlineOptions& o)
{
    if (!o.maxStep)
        return;
    if (!m.stepLimited())
        fail(stdout, "Error: -maxstep applies to ctype dp1 and astar, not %s\n", m.name().c_str());
    // The negated comparison also catches NaN, which compares false with everything; isfinite then
    // rejects infinity.
    if (!(*o.maxStep > 0) || !std::isfinite(*o.maxStep))
        fail(stdout, "Error: -maxstep must be a positive length in mm, got %g\n", *o.maxStep);
}

// -smooth only for the methods that weigh a penalty, and then a positive
// number.
void smoothOption(const CenterlineMethod& m, const CenterlineOptions& o)
{
    if (!o.smooth)
        return;
    if (!m.smoothed())
        fail(stdout, "Error: -smooth applies to ctype dp1, dpdt and astar, not %s\n",
             m.name().c_str());
    if (!(*o.smooth > 0) || !std::isfinite(*o.smooth))
        fail(stdout, "Error: -smooth must be a positive number, got %g\n", *o.smooth);
}

void positiveLambda(const CenterlineMethod& m, const CenterlineOptions& o)
{
    // Zero is refused here, whereas lambdaAtLeast0 lets it pass. Writing the test as a negation
    // makes a NaN lambda fail as well.
    if (!(o.lambda > 0))
        fail(stdout, "Error: ctype %s needs a positive lambda, got %g\n", m.name().c_str(),
             o.lambda);
}

void lambdaAtLeast0(const CenterlineMethod& m, const CenterlineOptions& o)
{
    if (!(o.lambda >= 0))
        fail(stdout, "Error: ctype %s needs a lambda of 0 or more, got %g\n", m.name().c_str(),
             o.lambda);
}

// Zero is accepted for both counts. Keeping winZ from being negative here matters to
// windowOfSlices, which computes the slices needed from it.
void localMaximaCounts(const CenterlineMethod&, const CenterlineOptions& o)
{
    if (o.kbest < 0)
        fail(stdout, "Error: kbest must not be negative, got %d\n", o.kbest);
    if (o.winZ < 0)
        fail(stdout, "Error: winZ must not be negative, got %d\n", o.winZ);
}

void anySlices(const CenterlineMethod&, int, const CenterlineOptions&) {}

// The methods that link consecutive slices.
void twoSlices(const CenterlineMethod& m, int nz, const CenterlineOptions&)
{
    if (nz < 2)
        fail(stdout, "Error: ctype %s needs at least 2 slices, the volume has %d\n",
             m.name().c_str(), nz);
}

// The window of +-winZ slices around each slice, and one more.
void windowOfSlices(const CenterlineMethod& m, int nz, const CenterlineOptions& o)
{
    // In 64 bits: 2 winZ + 2 overflows an int for the largest winZ.
    const long long needed = 2LL * o.winZ + 2;
    // With winZ=2 the window spans 5 slices, so needed is 6 and a volume of 5 slices is refused.
    if (nz < needed)
        fail(stdout, "Error: ctype %s with winZ=%d needs at least %lld slices, the volume has %d\n",
             m.name().c_str(), o.winZ, needed, nz);
}

// This and the following adapters share one signature so that the table can hold any of them as
// its call; parameters a method has no use for stay unnamed.
void maxslice(const HOGDetect& det, const cv::Mat& svmout, const double*, const CenterlineOptions&,
              cv::Size, CenterlineResult& r)
{
    det.centerline_maxslice(svmout, r.centerImg, r.ctrList);
}

// The weighting is a template parameter because the table stores plain function pointers: each
// instantiation is a separate function with the flag built in.
template <bool weighted>
void mmdist(const HOGDetect& det, const cv::Mat& svmout, const double*, const CenterlineOptions& o,
            cv::Size, CenterlineResult& r)
{
    det.centerline_mmdist(svmout, r.centerImg, r.ctrList, o.kbest, o.winZ, o.niter, weighted);
}

void dp1(const HOGDetect& det, const cv::Mat& svmout, const double*, const CenterlineOptions& o,
         cv::Size limit, CenterlineResult& r)
{
    det.centerline_dp1(svmout, r.centerImg, r.ctrList, o.lambda, limit);
}

void astar(const HOGDetect& det, const cv::Mat& svmout, const double*, const CenterlineOptions& o,
           cv::Size limit, CenterlineResult& r)
{
    det.centerline_astar(svmout, r.centerImg, r.ctrList, o.lambda, limit);
}

void dpdt(const HOGDetect& det, const cv::Mat& svmout, const double* ps, const CenterlineOptions& o,
          cv::Size, CenterlineResult& r)
{
    // A null pointer stands for costs that are not to be kept; otherwise the detector gets the
    // cost member of the result to fill.
    det.centerline_dpdt(svmout, r.centerImg, r.ctrList, o.lambda, ps,
                        o.keepCost ? &r.cost : nullptr);
}

} // namespace

CenterlineMethod::CenterlineMethod(std::string name, Check check, Slices slices, Run run,
                                   bool stepLimited, bool smoothed, double bytesPerVoxel)
    : name_(std::move(name)), check_(check), slices_(slices), run_(run), stepLimited_(stepLimited),
      smoothed_(smoothed), bytesPerVoxel_(bytesPerVoxel)
{
}

const std::vector<CenterlineMethod>& CenterlineMethod::all()
{
    // Columns: name, option check, slice check, call, whether steps are
    // limited, whether a smoothness penalty is weighed, and the bytes per
    // voxel the method keeps (dp1 and dpdt a
    // predecessor index; astar a cost, a place in the open list, a step and
    // open-list entries).
    static const std::vector<CenterlineMethod> methods = {
        {"maxslice", noOptionCheck, anySlices, maxslice, false, false, 0},
        {"mmdist", localMaximaCounts, windowOfSlices, mmdist<false>, false, false, 0},
        {"wmmdist", localMaximaCounts, windowOfSlices, mmdist<true>, false, false, 0},
        {"dp1", noOptionCheck, twoSlices, dp1, true, true, 4},
        {"dpdt", positiveLambda, twoSlices, dpdt, false, true, 4},
        {"astar", lambdaAtLeast0, twoSlices, astar, true, true, 32},
    };
    // The table is built on the first call and lives until the program ends, so references into
    // it, such as those named() returns, stay valid.
    return methods;
}

const CenterlineMethod& CenterlineMethod::named(const std::string& ctype)
{
    for (const CenterlineMethod& m : all())
        if (m.name_ == ctype)
            return m;
    // No return follows, so this relies on fail not coming back.
    fail(stdout, "unknown value for ctype %s\n", ctype.c_str());
}

void CenterlineMethod::checkOptions(const CenterlineOptions& o) const
{
    // This has to come before the test below: it stops methods without a penalty, so the check
    // skipped under -smooth is one for a method whose lambda is still to be derived.
    smoothOption(*this, o);
    // With -smooth the lambda is derived from the responses, and checked
    // when it is.
    if (!o.smooth)
        check_(*this, o);
    stepLimitOption(*this, o);
}

void CenterlineMethod::checkSlices(int nslices, const CenterlineOptions& o) const
{
    slices_(*this, nslices, o);
}

double CenterlineMethod::bytesPerVoxel(const CenterlineOptions& o) const
{
    // The kept costs, and their copy on the input's grid when written.
    return bytesPerVoxel_ + (o.keepCost ? 8 : 0);
}

CenterlineResult CenterlineMethod::run(const HOGDetect& det, const cv::Mat& svmout,
                                       const double* ps, const CenterlineOptions& o) const
{
    checkOptions(o);
    // The slice count is checked before slice 0 is used for its size and before any method runs.
    checkSlices(Mat3D(svmout).getnslice(), o);
    const Mat3D response(svmout);
    const cv::Size slice = response.getslice(0, 0).size();
    const cv::Size limit = stepLimit(o, ps, slice);
    CenterlineResult r;
    // The caller's options are const, so a derived lambda goes into a copy, and that copy is what
    // the method receives.
    CenterlineOptions used = o;
    if (o.smooth) {
        used.lambda = smoothLambda(o, svmout, ps);
        // This makes up for the check that checkOptions leaves out under -smooth, now that lambda
        // has its final value.
        check_(*this, used);
    }
    // Reports the lambda actually used, whether given or derived; for methods that weigh no
    // penalty the field keeps its default.
    if (smoothed_)
        r.lambda = used.lambda;
    run_(det, svmout, ps, used, limit, r);
    r.refined = PointRefinement::refine(svmout, r.ctrList);
    // The warning looks at the whole-pixel path in ctrList, not at the refined points, because it
    // compares steps with the limit for exact equality.
    if (stepLimited_)
        r.warning = clippedWarning(r.ctrList, limit, slice, ps);
    return r;
}

// Measures how far peaks stand out: for each slice the maximum minus the median, then the median
// of these heights over the slices. Taking medians keeps a few odd slices or pixels from setting
// the scale. Values 1, 2, 3, 9 give 9 - 3 = 6, as the upper of the two middle values is taken;
// heights 6, 2, 4 then give 4.
double CenterlineMethod::responseScale(const cv::Mat& svmout)
{
    const Mat3D response(svmout);
    std::vector<double> heights;
    std::vector<float> values;
    for (int z = 0; z < response.getnslice(); ++z) {
        const cv::Mat slice = response.getslice(z, 0);
        values.clear();
        for (int r = 0; r < slice.rows; ++r) {
            const float* row = slice.ptr<float>(r);
            // Pixels at or below noScore and non-finite ones are left out, so they shift neither
            // the peak nor the median.
            for (int c = 0; c < slice.cols; ++c)
                if (std::isfinite(row[c]) && row[c] > HOGSVM::noScore)
                    values.push_back(row[c]);
        }
        // A single value would be its own peak and median and add a meaningless height of 0, so
        // such a slice is skipped.
        if (values.size() < 2)
            continue;
        const float peak = *std::max_element(values.begin(), values.end());
        auto mid = values.begin() + values.size() / 2;
        std::nth_element(values.begin(), mid, values.end());
        heights.push_back(static_cast<double>(peak) - *mid);
    }
    // Zero means that no slice had enough values; smoothLambda turns it into an error.
    if (heights.empty())
        return 0;
    auto mid = heights.begin() + heights.size() / 2;
    std::nth_element(heights.begin(), mid, heights.end());
    return *mid;
}

double CenterlineMethod::smoothLambda(const CenterlineOptions& o, const cv::Mat& svmout,
                                      const double* ps) const
{
    if (!o.smooth)
        return o.lambda;
    const double scale = responseScale(svmout);
    if (!(scale > 0) || !std::isfinite(scale))
        fail(stdout, "Error: -smooth needs responses that vary within a slice; these have no "
                     "scale (every slice is flat)\n");
    // The ratio stays 1 for a method without a step limit. For the others it converts the penalty
    // by pixel area over squared slice distance: 0.5 x 0.5 pixels and slices 2 apart give 0.25 / 4
    // = 0.0625. With -smooth 2 and a scale of 4, lambda becomes 2 * 4 * 0.0625 = 0.5.
    double ratio = 1;
    if (stepLimited_) {
        const double slice = std::abs(ps[2]);
        ratio = std::abs(ps[0] * ps[1]) / (slice * slice);
        if (!(ratio > 0) || !std::isfinite(ratio))
            fail(stdout, "Error: -smooth needs the pixel size, the volume's is %g x %g x %g\n",
                 ps[0], ps[1], ps[2]);
    }
    return *o.smooth * scale * ratio;
}

namespace {

// Pixels of `spacing` in `mm`, rounded down (a step never goes past the
// limit), at least 1, at most what a slice of `n` pixels allows.
int limitPixels(double mm, double spacing, int n)
{
    // The tiny factor offsets rounding in the division: 0.3 / 0.1 comes out just below 3 in double
    // and would otherwise be floored to 2.
    const double pixels = std::floor(mm / std::abs(spacing) * (1 + 1e-9));
    // Clamping happens in double, before the cast, so a huge quotient cannot overflow the int. The
    // lower bound wins in the end: 0.2 mm at a spacing of 0.5 floors to 0 and becomes 1, and a
    // slice one pixel wide also gives 1.
    return static_cast<int>(std::max(1.0, std::min(pixels, std::max(1.0, n - 1.0))));
}

} // namespace

cv::Size CenterlineMethod::stepLimit(const CenterlineOptions& o, const double* ps,
                                     cv::Size slice) const
{
    if (!stepLimited_ || !o.maxStep)
        return HOGDetect::defaultStepLimit();
    // Both spacings are divisors in limitPixels, so zero, NaN and infinity are refused first; a
    // negative spacing passes, since its magnitude is what counts.
    for (int axis = 0; axis < 2; ++axis)
        if (!(std::abs(ps[axis]) > 0) || !std::isfinite(ps[axis]))
            fail(stdout, "Error: -maxstep needs the pixel size, the volume's is %g x %g\n", ps[0],
                 ps[1]);
    // The axes cross over: ps[1] is the spacing along columns and goes with the width, ps[0] the
    // spacing along rows and goes with the height.
    const cv::Size limit(limitPixels(*o.maxStep, ps[1], slice.width),
                         limitPixels(*o.maxStep, ps[0], slice.height));
    const int longest = std::max(limit.width, limit.height);
    // The limits are already cut to the slice size here, so a very long -maxstep is still accepted
    // on a small slice.
    if (longest > StepWindow::maxPixels)
        fail(stdout,
             "Error: -maxstep=%g is %d pixels of %g mm; ctype %s allows at most %d, "
             "ctype dpdt any step\n",
             *o.maxStep, longest, std::abs(limit.width >= limit.height ? ps[1] : ps[0]),
             name_.c_str(), StepWindow::maxPixels);
    return limit;
}

namespace {

// The runs of at least `run` steps in a row that move by exactly `limit`
// pixels along the axis `coordinate` reads: how many, and the first and last
// slice of the first one.
struct LimitRuns {
    int count = 0;
    int first = -1, last = -1;
};

// Direction is ignored, so steps of +5 and -5 both count for a limit of 5. With limit 5, run 3 and
// coordinates 0, 5, 10, 15, 16, the run closes at z = 4 with length 3, giving first = 0 and last =
// 3.
template <typename Coordinate>
LimitRuns runsAtLimit(const HOGCompute::VecPoint& path, int limit, int run, Coordinate coordinate)
{
    const int nz = static_cast<int>(path.size());
    LimitRuns runs;
    int length = 0; // steps at the limit in a row up to slice z - 1
    // The loop goes one past the last slice so that a run reaching the end of the path is closed
    // too; the z < nz test keeps that extra pass from reading beyond the path.
    for (int z = 1; z <= nz; ++z) {
        if (z < nz && std::abs(coordinate(path[z]) - coordinate(path[z - 1])) == limit) {
            ++length;
            continue;
        }
        // The increment is evaluated only for a run that is long enough, and its old value of 0
        // singles out the first such run.
        if (length >= run && runs.count++ == 0) {
            runs.first = z - 1 - length;
            runs.last = z - 1;
        }
        length = 0;
    }
    return runs;
}

} // namespace

std::string CenterlineMethod::clippedWarning(const HOGCompute::VecPoint& path, cv::Size limit,
                                             cv::Size slice, const double* ps) const
{
    // A limit that spans the slice clips nothing.
    const bool rowsClip = limit.height < slice.height - 1, colsClip = limit.width < slice.width - 1;
    const LimitRuns rows =
        rowsClip ? runsAtLimit(path, limit.height, clippedRun, [](cv::Point p) { return p.y; })
                 : LimitRuns();
    const LimitRuns cols =
        colsClip ? runsAtLimit(path, limit.width, clippedRun, [](cv::Point p) { return p.x; })
                 : LimitRuns();
    if (rows.count == 0 && cols.count == 0)
        return std::string();
    // The run that starts earlier is described, and rows win a tie. Testing the counts first keeps
    // the -1 of an axis without runs from being taken as the earliest start.
    const bool alongRows = rows.count > 0 && (cols.count == 0 || rows.first <= cols.first);
    const LimitRuns& r = alongRows ? rows : cols;
    const int pixels = alongRows ? limit.height : limit.width;
    const double mm = pixels * std::abs(ps[alongRows ? 0 : 1]);
    // Runs on both axes are added up, less the one described, so a diagonal stretch at both limits
    // counts once per axis.
    const int more = rows.count + cols.count - 1;
    const std::string others =
        more > 0 ? cv::format(" (and %d more such run%s)", more, more > 1 ? "s" : "") : "";
    return cv::format("Warning: the %s path moves by the largest step allowed (%d pixels, %g mm, "
                      "along %s) on %d steps in a row, from slice %d to %d%s: it is probably "
                      "clipped; allow longer steps with -maxstep=MM\n",
                      name_.c_str(), pixels, mm, alongRows ? "rows" : "columns", r.last - r.first,
                      r.first, r.last, others.c_str());
}

} // namespace zevra
