/*
 * Scores a detected centerline against a reference segmentation, slice by slice. The constructors
 * reduce the reference to one centre of mass per slice, and evaluate() turns the detected file
 * into one optional point per slice, whether it is a text list, a label volume or a CSV of world
 * coordinates. These routes meet in compare(), which range-checks the points, has compareSlice()
 * measure the in-plane distance in millimetres and the inside test, and then summarises. Points
 * are held as x = column, y = row, while text input and output put the row first. Unusable input
 * is reported by throwing InputError.
 */
#include "CenterlineEval.h"

#include "FileName.h"
#include "Mat3D.h"
#include "NiftiIO.h"
#include "Orientation.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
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
    // Each voxel weighs the same, so label values do not shift the centre. cv::Point stores x
    // first, so channel 0 averages columns and channel 1 rows: voxels at row 7, columns 4 and 5
    // give x = 4.5, y = 7.
    const cv::Scalar centre = cv::mean(voxels);
    return cv::Point2d(centre[0], centre[1]);
}

std::vector<CenterlineEval::SlicePoint> sliceCentres(const cv::Mat& volume)
{
    const Mat3D v(volume);
    std::vector<CenterlineEval::SlicePoint> centres;
    // Empty slices keep their place as an empty entry, so the index into the result is the slice
    // number that compareSlice() relies on.
    for (int z = 0; z < v.getnslice(); ++z)
        centres.push_back(centreOfNonZero(v.getslice(z, 0)));
    return centres;
}

// Whole-token number parsing: "12.5" is not an integer, "3x" not a number,
// and a token with a NUL byte inside does not end at the NUL.
bool parseInt(const std::string& token, long& value)
{
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale error would
    // otherwise reject a good number.
    errno = 0;
    value = std::strtol(token.c_str(), &end, 10);
    return errno == 0 && !token.empty() && end == token.c_str() + token.size();
}

// Checks shape only: "inf", "nan" and overflowing values pass, which is acceptable for a response
// that is not used. Coordinates go through parseFinite() instead.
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
    // The file has the row first but cv::Point2d takes x first: "120 87 0.5" becomes x = 87, y =
    // 120.
    point = cv::Point2d(static_cast<double>(col), static_cast<double>(row));
    return true;
}

// Each slice falls under exactly one status, so compared, noReference and noDetection add up to
// slices. The distance statistics cover compared slices alone.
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
        // With nothing compared there is no distance to report; NaN keeps that apart from a
        // perfect score of 0 mm and avoids dividing by zero.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        s.insidePercent = s.mean = s.median = s.p95 = s.max = nan;
        return s;
    }
    // percentile() needs ascending input, and the maximum is read from the back.
    std::sort(distances.begin(), distances.end());
    // The share is of compared slices, not of all: 3 inside out of 4 compared is 75 even if 10
    // more were skipped.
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
    // The format must hold two floating-point conversions; the row (y) fills the first and the
    // column (x) the second.
    return p ? cv::format(format, p->y, p->x) : std::string(none);
}

// The "-world" CSV of zevra_detect: its first seven columns, then, in files
// with refined points, five more.
const char* const kWorldHeader = "slice,row,column,x_mm,y_mm,z_mm,response";
// Starts with a comma so that it can be appended directly to kWorldHeader to form the full refined
// header.
const char* const kRefinedColumns =
    ",row_refined,column_refined,x_refined_mm,y_refined_mm,z_refined_mm";

std::vector<std::string> commaFields(const std::string& line)
{
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ','))
        fields.push_back(field);
    // getline yields no field after a final comma, so it is added here: "a,b," gives "a", "b" and
    // "". Without it a row with an empty last column would show the wrong field count.
    if (!line.empty() && line.back() == ',')
        fields.emplace_back();
    return fields;
}

// Unlike parseNumber(), refuses "inf", "nan" and values that overflow to infinity. The value is
// written even on failure, so callers must look at the result first.
bool parseFinite(const std::string& token, double& value)
{
    char* end = nullptr;
    value = std::strtod(token.c_str(), &end);
    return end != token.c_str() && *end == '\0' && std::isfinite(value);
}

// One data row of a "-world" CSV: the slice number must be `slice`, row and
// column integers, the response a number; returns the world position of
// columns `first` to `first + 2`.
bool parseWorldRow(const std::string& line, size_t fieldCount, long slice, size_t first,
                   cv::Point3d& world)
{
    const std::vector<std::string> f = commaFields(line);
    long number = 0, row = 0, col = 0;
    if (f.size() != fieldCount ||
        std::any_of(f.begin(), f.end(), [](const std::string& t) { return t.empty(); }) ||
        !parseInt(f[0], number) || number != slice || !parseInt(f[1], row) ||
        !parseInt(f[2], col) || !parseNumber(f[6]))
        return false;
    double v[3];
    // Every coordinate is checked, including those that are not returned, so a bad x_mm refuses
    // the row even when the refined position is wanted. Here v[0] is just scratch space; field 6,
    // the response, was checked above.
    for (size_t i = 3; i < fieldCount; ++i)
        if (i != 6 && !parseFinite(f[i], v[0]))
            return false;
    // The results can be ignored because the loop above accepted these same fields: 3 to 5, or 9
    // to 11 in a refined file.
    for (size_t a = 0; a < 3; ++a)
        parseFinite(f[first + a], v[a]);
    world = cv::Point3d(v[0], v[1], v[2]);
    return true;
}

void dropCarriageReturn(std::string& line)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
}

// Widens the matrix to double so that onSlices() inverts it in double precision.
cv::Matx44d matrixOf(const mat44& m)
{
    cv::Matx44d d;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            d(r, c) = m.m[r][c];
    return d;
}

} // namespace

CenterlineEval::CenterlineEval(const std::string& referencePath) : name_(referencePath)
{
    NiftiIO nii;
    double ps[4] = {1, 1, 1, 1};
    // The array is passed as a pointer, so setReference() reads the spacings after load() has run,
    // in whatever order the arguments are evaluated.
    setReference(nii.load(referencePath.c_str(), ps, -1), ps);
    // Without an orientation toWorld_ stays unset. Text lists and label volumes can still be
    // compared, but compareWorld() refuses to run.
    if (const mat44* toWorld = nii.voxelToWorld())
        toWorld_ = *toWorld;
    slicePs_ = std::abs(ps[2]);
}

// Sets neither orientation nor slice spacing; compareWorld() fills in both itself for its
// reordered copy. Of ps, just the first two entries, row and column spacing, are read.
CenterlineEval::CenterlineEval(const cv::Mat& reference, const double* ps, const std::string& name)
    : name_(name)
{
    setReference(reference, ps);
}

// Needs name_ to be set already, since the error messages use it. All checks come before the first
// member is assigned.
void CenterlineEval::setReference(const cv::Mat& reference, const double* ps)
{
    const Extent extent = volumeExtent(reference, name_);
    // A negative spacing only flips the axis, as NIfTI readers take it; a
    // zero or non-finite one would make every distance meaningless.
    const double rowSpacing = std::abs(ps[0]), colSpacing = std::abs(ps[1]);
    // Written as a negated condition so that NaN, which fails every comparison, is refused too.
    if (!(rowSpacing > 0 && colSpacing > 0 && std::isfinite(rowSpacing) &&
          std::isfinite(colSpacing)))
        throw InputError(cv::format("the reference %s has pixel size %g x %g (rows x columns); "
                                    "expected non-zero finite spacings",
                                    name_.c_str(), ps[0], ps[1]));
    // Assigning a cv::Mat shares the pixels rather than copying them. The centres are computed
    // once below, but compareSlice() reads the pixels later, so the caller must not alter the
    // buffer in between.
    reference_ = reference;
    ps_[0] = rowSpacing;
    ps_[1] = colSpacing;
    rows_ = extent.rows;
    cols_ = extent.cols;
    referencePoints_ = sliceCentres(reference);
}

void CenterlineEval::checkInSlice(const cv::Point2d& p, const std::string& where) const
{
    // Uses the same rounding as the voxel lookup in compareSlice(), so a point accepted here
    // always has a voxel there. With 100 rows, row 99.4 rounds to 99 and passes, while 99.6 rounds
    // to 100 and is refused.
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

CenterlineEval::Result CenterlineEval::evaluate(const std::string& detectedPath) const
{
    // World CSVs are recognised by content, so this test comes before the one on the extension. A
    // ".csv" with another header is then refused here instead of being handed to the volume
    // loader.
    if (isWorldCsv(detectedPath))
        return compareWorld(readWorldCsv(detectedPath), detectedPath);
    if (endsWith(detectedPath, ".csv"))
        throw InputError(cv::format("%s does not start with the header of a -world CSV "
                                    "(\"%s...\")",
                                    detectedPath.c_str(), kWorldHeader));
    return compare(loadDetected(detectedPath));
}

bool CenterlineEval::isWorldCsv(const std::string& path)
{
    if (endsWith(path, ".txt") || std::filesystem::is_directory(path))
        return false;
    std::ifstream in(path, std::ios::binary);
    std::string head(std::strlen(kWorldHeader), '\0');
    // A file that cannot be opened or is shorter than the header fails the read and counts as no
    // world CSV; the loader chosen next has to report it. A refined file matches as well, because
    // its header starts with the same text.
    return static_cast<bool>(in.read(head.data(), static_cast<std::streamsize>(head.size()))) &&
           head == kWorldHeader;
}

std::vector<cv::Point3d> CenterlineEval::readWorldCsv(const std::string& path)
{
    std::ifstream in(path);
    if (!in || std::filesystem::is_directory(path))
        throw InputError(cv::format("cannot read file %s", path.c_str()));
    std::string header;
    std::getline(in, header);
    dropCarriageReturn(header);
    const bool refined = header == std::string(kWorldHeader) + kRefinedColumns;
    if (!refined && header != kWorldHeader)
        throw InputError(cv::format("%s line 1 is not the header \"%s\" with or without \"%s\"",
                                    path.c_str(), kWorldHeader, kRefinedColumns));
    // Refined files have 12 fields, and their refined position in fields 9 to 11 is preferred;
    // otherwise fields 3 to 5 are used.
    const size_t fieldCount = refined ? 12 : 7, first = refined ? 9 : 3;
    std::vector<cv::Point3d> world;
    int lineNumber = 1;
    for (std::string line; std::getline(in, line);) {
        ++lineNumber;
        dropCarriageReturn(line);
        cv::Point3d p;
        const long slice = lineNumber - 2;
        if (!parseWorldRow(line, fieldCount, slice, first, p))
            throw InputError(cv::format("%s line %d is not %zu comma-separated numbers for slice "
                                        "%ld (finite coordinates)",
                                        path.c_str(), lineNumber, fieldCount, slice));
        world.push_back(p);
    }
    // The loop ends on a read error just as it does at the end of the file; this tells the two
    // apart, so a partial read is not taken for a short file.
    if (in.bad())
        throw InputError(cv::format("cannot read file %s", path.c_str()));
    if (world.empty())
        throw InputError(cv::format("%s has no row after its header", path.c_str()));
    return world;
}

// Maps world points to voxel coordinates and files each under its slice. Returns nothing unless
// the points cover every slice exactly once, which is how compareWorld() tells whether this frame
// is the one the points were made in.
std::optional<std::vector<CenterlineEval::SlicePoint>>
CenterlineEval::onSlices(const std::vector<cv::Point3d>& world) const
{
    // A point lies on a slice when its slice coordinate is within a tenth
    // of a voxel of the slice's; the CSV's 3 decimals of a millimetre are
    // far finer.
    const double tolerance = 0.1;
    const cv::Matx44d toVoxel = matrixOf(*toWorld_).inv();
    std::vector<SlicePoint> points(slices());
    for (const cv::Point3d& w : world) {
        const cv::Vec4d v = toVoxel * cv::Vec4d(w.x, w.y, w.z, 1);
        const double k = std::round(v[2]);
        // A slice coordinate of 4.07 rounds to 4 and is accepted, 4.2 is 0.2 away and is not. The
        // negated form also rejects NaN before k is used as an index.
        if (!(std::abs(v[2] - k) <= tolerance && k >= 0 && k < slices()))
            return std::nullopt;
        SlicePoint& slot = points[static_cast<size_t>(k)];
        // A second point on the same slice means the frame does not fit.
        if (slot)
            return std::nullopt;
        // The first voxel coordinate is the column and the second the row, matching x and y. They
        // stay fractional, so refined positions keep their precision.
        slot = cv::Point2d(v[0], v[1]);
    }
    // Each point has taken a slot of its own by now, so equal counts mean that no slot is empty.
    if (world.size() != points.size())
        return std::nullopt;
    return points;
}

// Tries the reference as stored first, then reordered to the axial frame, and accepts the first
// frame in which onSlices() succeeds.
CenterlineEval::Result CenterlineEval::compareWorld(const std::vector<cv::Point3d>& world,
                                                    const std::string& name) const
{
    if (!toWorld_)
        throw InputError(cv::format("the reference %s has no orientation (qform and sform codes "
                                    "are 0); the world coordinates of %s need one",
                                    name_.c_str(), name.c_str()));
    if (const auto points = onSlices(world))
        return compare(*points);
    const Orientation::AxisCodes codes = Orientation::axisCodes(*toWorld_);
    if (Orientation::validCodes(codes)) {
        const Orientation axial(codes);
        // An identity reordering would only repeat the attempt that has just failed.
        if (!axial.isIdentity()) {
            const double ps[4] = {ps_[0], ps_[1], slicePs_, 1};
            double axialPs[4];
            axial.axialPixelSize(ps, axialPs);
            // The constructor recomputes the centres of mass on the reordered slices, since
            // centres from the stored slices cannot be carried over to slices cut in another
            // direction.
            CenterlineEval reordered(axial.toAxial(reference_), axialPs, name_);
            // Must be set before onSlices(), which dereferences toWorld_. The stored matrix would
            // not do, as it belongs to the old voxel order.
            reordered.toWorld_ = axial.axialToWorld(*toWorld_, reference_);
            reordered.slicePs_ = axialPs[2];
            // Slice numbers, rows and columns in this result refer to the axial volume, not to the
            // reference as stored.
            if (const auto points = reordered.onSlices(world))
                return reordered.compare(*points);
        }
    }
    throw InputError(cv::format("the %zu points of %s do not lie one on each of the %d slices of "
                                "the reference %s, as stored or in the axial frame",
                                world.size(), name.c_str(), slices(), name_.c_str()));
}

std::vector<CenterlineEval::SlicePoint> CenterlineEval::loadDetected(const std::string& path) const
{
    if (endsWith(path, ".txt"))
        return readDetectedText(path);
    NiftiIO nii;
    double ps[4] = {1, 1, 1, 1};
    // The spacings loaded here are dropped: distances use those of the reference.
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
        // compare() checks the range again, but only here can the message name the file and line.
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
    // Only the grid size is compared. Orientation and spacing of the label volume are not looked
    // at, so it must be stored in the same voxel order as the reference.
    if (e.rows != ref.rows || e.cols != ref.cols || e.slices != ref.slices)
        throw InputError(cv::format("%s is %s voxels but the reference %s is %s "
                                    "(rows x columns x slices)",
                                    name.c_str(), extentText(e).c_str(), name_.c_str(),
                                    extentText(ref).c_str()));
    return sliceCentres(labels);
}

CenterlineEval::Result CenterlineEval::compare(const std::vector<SlicePoint>& detected) const
{
    // Has to come first, because the loop indexes detected without a bounds check.
    checkPointCount(detected.size(), "the detected point list", "points");
    Result result;
    for (int z = 0; z < slices(); ++z) {
        // An empty entry is allowed and ends as NoDetection. A point outside the slice throws,
        // even where the slice has no reference.
        if (detected[z])
            checkInSlice(*detected[z], cv::format("detected point of slice %d", z));
        result.slices.push_back(compareSlice(z, detected[z]));
    }
    result.summary = summarise(result.slices);
    return result;
}

CenterlineEval::Result CenterlineEval::compare(const std::vector<cv::Point>& detected) const
{
    // Every cv::Point becomes a present point, so this overload cannot express a missing
    // detection: a placeholder such as (-1, -1) throws in checkInSlice().
    return compare(std::vector<SlicePoint>(detected.begin(), detected.end()));
}

CenterlineEval::SliceResult CenterlineEval::compareSlice(int z, const SlicePoint& detected) const
{
    SliceResult r;
    r.slice = z;
    r.detected = detected;
    r.reference = referencePoints_[z];
    // The reference is tested first, so a slice lacking both counts as NoReference and not as a
    // missed detection.
    if (!r.reference) {
        r.status = Status::NoReference;
    } else if (!detected) {
        r.status = Status::NoDetection;
    } else {
        const cv::Point2d d = *detected - *r.reference;
        // Rows and columns are scaled separately because pixels need not be square. An offset of 3
        // rows and 4 columns at 0.5 mm each is hypot(1.5, 2) = 2.5 mm.
        r.distance = std::hypot(d.y * ps_[0], d.x * ps_[1]);
        // The voxel nearest the detected point, which is the point itself for
        // a "_ctr.txt" list.
        const cv::Rect voxel(cvRound(detected->x), cvRound(detected->y), 1, 1);
        // Independent of the distance: for a ring-shaped reference the centre of mass lies in the
        // hole, so a point exactly on it has distance 0 and is still outside. The rectangle must
        // lie in the slice, which compare() has checked.
        r.inside = cv::countNonZero(Mat3D(reference_).getslice(z, 0)(voxel)) > 0;
    }
    return r;
}

// Interpolates linearly between the two nearest ranks. For 1, 2, 4, 8 and p = 0.5, h is 1.5, so
// the result lies halfway between 2 and 4, at 3. The input must be in ascending order, which is
// not checked.
double CenterlineEval::percentile(const std::vector<double>& sorted, double p)
{
    CV_Assert(!sorted.empty() && p >= 0 && p <= 1);
    const double h = p * static_cast<double>(sorted.size() - 1);
    const size_t lo = static_cast<size_t>(std::floor(h));
    // Keeps the upper index in range when p is 1 or there is a single value.
    const size_t hi = std::min(lo + 1, sorted.size() - 1);
    return sorted[lo] + (h - static_cast<double>(lo)) * (sorted[hi] - sorted[lo]);
}

std::string CenterlineEval::summaryLine(const Summary& s)
{
    // The leading count is the compared slices, not the total. If there are none, the statistics
    // print as nan.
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
    // The points are printed for skipped slices too, so the one that was found remains visible.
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
        // A missing point is written as a lone comma, that is two empty fields, so each row keeps
        // the eight columns of the header: a slice without detection reads "3,,,40,52,,,no
        // detection". The temporary strings behind c_str() live until the whole call has finished.
        std::fprintf(fp, "%d,%s,%s,%s,%s,%s\n", r.slice,
                     pointText(r.detected, "%.10g,%.10g", ",").c_str(),
                     pointText(r.reference, "%.10g,%.10g", ",").c_str(),
                     compared ? cv::format("%.10g", r.distance).c_str() : "",
                     compared ? (r.inside ? "1" : "0") : "", statusName(r.status));
    }
}

} // namespace zevra
