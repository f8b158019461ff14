#include "CenterlineEval.h"

#include "FileName.h"
#include "Mat3D.h"
#include "NiftiIO.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <sstream>

namespace zevra {

namespace {

struct Extent {
    int rows, cols, slices;
};

// Sizes of a 2-D or 3-D volume, refusing time series: a centerline has one
// point per slice of a single volume.
Extent volumeExtent(const cv::Mat& volume, const std::string& name)
{
    const Mat3D v(volume);
    if (v.getntime() > 1)
        throw CenterlineEval::InputError(cv::format(
            "%s has %d time points; expected a single 3-D volume", name.c_str(), v.getntime()));
    const cv::Mat slice = v.getslice(0, 0);
    return {slice.rows, slice.cols, v.getnslice()};
}

std::string extentText(const Extent& e)
{
    return cv::format("%d x %d x %d", e.rows, e.cols, e.slices);
}

// Centre of mass of the non-zero voxels of one slice, whatever its type.
CenterlineEval::SlicePoint centreOfNonZero(const cv::Mat& slice)
{
    std::vector<cv::Point> voxels;
    cv::findNonZero(slice != 0, voxels);
    if (voxels.empty())
        return std::nullopt;
    const cv::Scalar centre = cv::mean(voxels);
    return cv::Point2d(centre[0], centre[1]);
}

std::vector<CenterlineEval::SlicePoint> sliceCentres(const cv::Mat& volume)
{
    const Mat3D v(volume);
    std::vector<CenterlineEval::SlicePoint> centres;
    for (int z = 0; z < v.getnslice(); ++z)
        centres.push_back(centreOfNonZero(v.getslice(z, 0)));
    return centres;
}

// Whole-token number parsing: "12.5" is not an integer, "3x" not a number,
// and a token with a NUL byte inside does not end at the NUL.
bool parseInt(const std::string& token, long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtol(token.c_str(), &end, 10);
    return errno == 0 && !token.empty() && end == token.c_str() + token.size();
}

bool parseNumber(const std::string& token)
{
    char* end = nullptr;
    std::strtod(token.c_str(), &end);
    return !token.empty() && end == token.c_str() + token.size();
}

// Row and column of a "row column [response]" line as zevra_detect writes
// it; the response is checked for shape and otherwise ignored.
bool parseCtrLine(const std::string& line, cv::Point2d& point)
{
    std::istringstream in(line);
    std::vector<std::string> tokens;
    for (std::string t; in >> t;)
        tokens.push_back(t);
    long row = 0, col = 0;
    if (tokens.size() < 2 || tokens.size() > 3 || !parseInt(tokens[0], row) ||
        !parseInt(tokens[1], col) || (tokens.size() == 3 && !parseNumber(tokens[2])))
        return false;
    point = cv::Point2d(static_cast<double>(col), static_cast<double>(row));
    return true;
}

CenterlineEval::Summary summarise(const std::vector<CenterlineEval::SliceResult>& slices)
{
    CenterlineEval::Summary s;
    s.slices = static_cast<int>(slices.size());
    std::vector<double> distances;
    for (const CenterlineEval::SliceResult& r : slices) {
        s.noReference += r.status == CenterlineEval::Status::NoReference;
        s.noDetection += r.status == CenterlineEval::Status::NoDetection;
        if (r.status != CenterlineEval::Status::Compared)
            continue;
        distances.push_back(r.distance);
        s.inside += r.inside;
    }
    s.compared = static_cast<int>(distances.size());
    if (distances.empty()) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        s.insidePercent = s.mean = s.median = s.p95 = s.max = nan;
        return s;
    }
    std::sort(distances.begin(), distances.end());
    s.insidePercent = 100.0 * s.inside / s.compared;
    s.mean = std::accumulate(distances.begin(), distances.end(), 0.0) / s.compared;
    s.median = CenterlineEval::percentile(distances, 0.5);
    s.p95 = CenterlineEval::percentile(distances, 0.95);
    s.max = distances.back();
    return s;
}

const char* statusName(CenterlineEval::Status status)
{
    switch (status) {
    case CenterlineEval::Status::Compared:
        return "compared";
    case CenterlineEval::Status::NoReference:
        return "no reference";
    case CenterlineEval::Status::NoDetection:
        return "no detection";
    }
    return "";
}

// "row column" of a point, or `none` for a slice without one.
std::string pointText(const CenterlineEval::SlicePoint& p, const char* format, const char* none)
{
    return p ? cv::format(format, p->y, p->x) : std::string(none);
}

} // namespace

CenterlineEval::CenterlineEval(const std::string& referencePath) : name_(referencePath)
{
    NiftiIO nii;
    double ps[4] = {1, 1, 1, 1};
    setReference(nii.load(referencePath.c_str(), ps, -1), ps);
}

CenterlineEval::CenterlineEval(const cv::Mat& reference, const double* ps, const std::string& name)
    : name_(name)
{
    setReference(reference, ps);
}

void CenterlineEval::setReference(const cv::Mat& reference, const double* ps)
{
    const Extent extent = volumeExtent(reference, name_);
    // A negative spacing only flips the axis, as NIfTI readers take it; a
    // zero or non-finite one would make every distance meaningless.
    const double rowSpacing = std::abs(ps[0]), colSpacing = std::abs(ps[1]);
    if (!(rowSpacing > 0 && colSpacing > 0 && std::isfinite(rowSpacing) &&
          std::isfinite(colSpacing)))
        throw InputError(cv::format("the reference %s has pixel size %g x %g (rows x columns); "
                                    "expected non-zero finite spacings",
                                    name_.c_str(), ps[0], ps[1]));
    reference_ = reference;
    ps_[0] = rowSpacing;
    ps_[1] = colSpacing;
    rows_ = extent.rows;
    cols_ = extent.cols;
    referencePoints_ = sliceCentres(reference);
}

void CenterlineEval::checkInSlice(const cv::Point2d& p, const std::string& where) const
{
    const int col = cvRound(p.x), row = cvRound(p.y);
    if (row < 0 || row >= rows_ || col < 0 || col >= cols_)
        throw InputError(cv::format("%s: row %g, column %g lies outside the reference slice of %d "
                                    "rows and %d columns",
                                    where.c_str(), p.y, p.x, rows_, cols_));
}

void CenterlineEval::checkPointCount(size_t count, const std::string& what, const char* unit) const
{
    if (count != referencePoints_.size())
        throw InputError(cv::format("%s has %zu %s but the reference %s has %d slices",
                                    what.c_str(), count, unit, name_.c_str(), slices()));
}

std::vector<CenterlineEval::SlicePoint> CenterlineEval::loadDetected(const std::string& path) const
{
    if (endsWith(path, ".txt"))
        return readDetectedText(path);
    NiftiIO nii;
    double ps[4] = {1, 1, 1, 1};
    return detectedFromVolume(nii.load(path.c_str(), ps, -1), path);
}

std::vector<CenterlineEval::SlicePoint>
CenterlineEval::readDetectedText(const std::string& path) const
{
    // A directory opens as a stream on Linux and then reads as empty.
    std::ifstream in(path);
    if (!in || std::filesystem::is_directory(path))
        throw InputError(cv::format("cannot read file %s", path.c_str()));
    std::vector<SlicePoint> points;
    int lineNumber = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNumber;
        cv::Point2d p;
        if (!parseCtrLine(line, p))
            throw InputError(
                cv::format("%s line %d is not \"row column response\"", path.c_str(), lineNumber));
        checkInSlice(p, cv::format("%s line %d", path.c_str(), lineNumber));
        points.push_back(p);
    }
    if (in.bad())
        throw InputError(cv::format("cannot read file %s", path.c_str()));
    checkPointCount(points.size(), path, "lines");
    return points;
}

std::vector<CenterlineEval::SlicePoint>
CenterlineEval::detectedFromVolume(const cv::Mat& labels, const std::string& name) const
{
    const Extent e = volumeExtent(labels, name);
    const Extent ref{rows_, cols_, slices()};
    if (e.rows != ref.rows || e.cols != ref.cols || e.slices != ref.slices)
        throw InputError(cv::format("%s is %s voxels but the reference %s is %s "
                                    "(rows x columns x slices)",
                                    name.c_str(), extentText(e).c_str(), name_.c_str(),
                                    extentText(ref).c_str()));
    return sliceCentres(labels);
}

CenterlineEval::Result CenterlineEval::compare(const std::vector<SlicePoint>& detected) const
{
    checkPointCount(detected.size(), "the detected point list", "points");
    Result result;
    for (int z = 0; z < slices(); ++z) {
        if (detected[z])
            checkInSlice(*detected[z], cv::format("detected point of slice %d", z));
        result.slices.push_back(compareSlice(z, detected[z]));
    }
    result.summary = summarise(result.slices);
    return result;
}

CenterlineEval::Result CenterlineEval::compare(const std::vector<cv::Point>& detected) const
{
    return compare(std::vector<SlicePoint>(detected.begin(), detected.end()));
}

CenterlineEval::SliceResult CenterlineEval::compareSlice(int z, const SlicePoint& detected) const
{
    SliceResult r;
    r.slice = z;
    r.detected = detected;
    r.reference = referencePoints_[z];
    if (!r.reference) {
        r.status = Status::NoReference;
    } else if (!detected) {
        r.status = Status::NoDetection;
    } else {
        const cv::Point2d d = *detected - *r.reference;
        r.distance = std::hypot(d.y * ps_[0], d.x * ps_[1]);
        // The voxel nearest the detected point, which is the point itself for
        // a "_ctr.txt" list.
        const cv::Rect voxel(cvRound(detected->x), cvRound(detected->y), 1, 1);
        r.inside = cv::countNonZero(Mat3D(reference_).getslice(z, 0)(voxel)) > 0;
    }
    return r;
}

double CenterlineEval::percentile(const std::vector<double>& sorted, double p)
{
    CV_Assert(!sorted.empty() && p >= 0 && p <= 1);
    const double h = p * static_cast<double>(sorted.size() - 1);
    const size_t lo = static_cast<size_t>(std::floor(h));
    const size_t hi = std::min(lo + 1, sorted.size() - 1);
    return sorted[lo] + (h - static_cast<double>(lo)) * (sorted[hi] - sorted[lo]);
}

std::string CenterlineEval::summaryLine(const Summary& s)
{
    return cv::format("slices %d (skipped %d without reference, %d without detection)  "
                      "inside %.1f%%  mean %.2f mm  median %.2f mm  p95 %.2f mm  max %.2f mm",
                      s.compared, s.noReference, s.noDetection, s.insidePercent, s.mean, s.median,
                      s.p95, s.max);
}

std::string CenterlineEval::sliceLine(const SliceResult& r)
{
    const std::string outcome =
        r.status == Status::Compared
            ? cv::format("distance %.2f mm  %s", r.distance, r.inside ? "inside" : "outside")
            : std::string("skipped, ") + statusName(r.status);
    return cv::format("slice %d  detected %s  reference %s  %s", r.slice,
                      pointText(r.detected, "%.2f %.2f", "none").c_str(),
                      pointText(r.reference, "%.2f %.2f", "none").c_str(), outcome.c_str());
}

void CenterlineEval::writeCsv(std::FILE* fp, const std::vector<SliceResult>& slices)
{
    std::fprintf(fp, "slice,detected_row,detected_col,reference_row,reference_col,distance_mm,"
                     "inside,status\n");
    for (const SliceResult& r : slices) {
        const bool compared = r.status == Status::Compared;
        std::fprintf(fp, "%d,%s,%s,%s,%s,%s\n", r.slice,
                     pointText(r.detected, "%.10g,%.10g", ",").c_str(),
                     pointText(r.reference, "%.10g,%.10g", ",").c_str(),
                     compared ? cv::format("%.10g", r.distance).c_str() : "",
                     compared ? (r.inside ? "1" : "0") : "", statusName(r.status));
    }
}

} // namespace zevra
