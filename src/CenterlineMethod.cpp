#include "CenterlineMethod.h"

#include "Mat3D.h"
#include "Report.h"

namespace zevra {

namespace {

void noOptionCheck(const CenterlineMethod&, const CenterlineOptions&) {}

void positiveLambda(const CenterlineMethod& m, const CenterlineOptions& o)
{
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
    if (nz < needed)
        fail(stdout, "Error: ctype %s with winZ=%d needs at least %lld slices, the volume has %d\n",
             m.name().c_str(), o.winZ, needed, nz);
}

void maxslice(const HOGDetect& det, const cv::Mat& svmout, const double*, const CenterlineOptions&,
              CenterlineResult& r)
{
    det.centerline_maxslice(svmout, r.centerImg, r.ctrList);
}

template <bool weighted>
void mmdist(const HOGDetect& det, const cv::Mat& svmout, const double*, const CenterlineOptions& o,
            CenterlineResult& r)
{
    det.centerline_mmdist(svmout, r.centerImg, r.ctrList, o.kbest, o.winZ, o.niter, weighted);
}

void dp1(const HOGDetect& det, const cv::Mat& svmout, const double*, const CenterlineOptions& o,
         CenterlineResult& r)
{
    det.centerline_dp1(svmout, r.centerImg, r.ctrList, o.lambda);
}

void astar(const HOGDetect& det, const cv::Mat& svmout, const double*, const CenterlineOptions& o,
           CenterlineResult& r)
{
    det.centerline_astar(svmout, r.centerImg, r.ctrList, o.lambda);
}

void dpdt(const HOGDetect& det, const cv::Mat& svmout, const double* ps, const CenterlineOptions& o,
          CenterlineResult& r)
{
    det.centerline_dpdt(svmout, r.centerImg, r.ctrList, o.lambda, ps,
                        o.keepCost ? &r.cost : nullptr);
}

} // namespace

CenterlineMethod::CenterlineMethod(std::string name, Check check, Slices slices, Run run,
                                   double bytesPerVoxel)
    : name_(std::move(name)), check_(check), slices_(slices), run_(run),
      bytesPerVoxel_(bytesPerVoxel)
{
}

const std::vector<CenterlineMethod>& CenterlineMethod::all()
{
    // The last column: bytes per voxel the method keeps (dp1 and dpdt a
    // predecessor index; astar a cost, a place in the open list, a step and
    // open-list entries).
    static const std::vector<CenterlineMethod> methods = {
        {"maxslice", noOptionCheck, anySlices, maxslice, 0},
        {"mmdist", localMaximaCounts, windowOfSlices, mmdist<false>, 0},
        {"wmmdist", localMaximaCounts, windowOfSlices, mmdist<true>, 0},
        {"dp1", noOptionCheck, twoSlices, dp1, 4},
        {"dpdt", positiveLambda, twoSlices, dpdt, 4},
        {"astar", lambdaAtLeast0, twoSlices, astar, 32},
    };
    return methods;
}

const CenterlineMethod& CenterlineMethod::named(const std::string& ctype)
{
    for (const CenterlineMethod& m : all())
        if (m.name_ == ctype)
            return m;
    fail(stdout, "unknown value for ctype %s\n", ctype.c_str());
}

void CenterlineMethod::checkOptions(const CenterlineOptions& o) const
{
    check_(*this, o);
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
    checkSlices(Mat3D(svmout).getnslice(), o);
    CenterlineResult r;
    run_(det, svmout, ps, o, r);
    return r;
}

} // namespace zevra
