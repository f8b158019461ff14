// Accuracy of a detected spinal-cord centerline against a reference: a cord
// mask or a centerline label volume.
//
// Both sides are reduced to one point per axial slice: the reference point is
// the centre of mass of the slice's non-zero voxels; the detected point comes
// from a "_ctr.txt" list (row, column per line, slice 0 first) or is the
// centre of the non-zero voxels of a label volume. Distances are in-plane, in
// the unit of the reference's pixel size (millimetres in practice).
#pragma once

#include <nifti1_io.h>
#include <opencv2/core.hpp>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zevra {

class CenterlineEval {
public:
    // A problem with the inputs (file contents, sizes); the message is one
    // line naming the file, line or sizes at fault.
    class InputError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // A point of one slice in voxels (x = column, y = row), or nothing when
    // the slice has no non-zero voxel.
    using SlicePoint = std::optional<cv::Point2d>;

    enum class Status {
        Compared,
        NoReference, // the reference slice is empty (takes precedence)
        NoDetection, // the detected label slice is empty
    };

    struct SliceResult {
        int slice = 0;
        Status status = Status::Compared;
        SlicePoint detected;
        SlicePoint reference;
        double distance = 0; // mm; compared slices only
        bool inside = false; // detected voxel non-zero in the reference; compared slices only
    };

    // Statistics over the compared slices only; NaN when none was compared.
    struct Summary {
        int slices = 0; // all slices of the reference
        int compared = 0;
        int noReference = 0;
        int noDetection = 0;
        int inside = 0;
        double insidePercent = 0;
        double mean = 0, median = 0, p95 = 0, max = 0;
    };

    struct Result {
        std::vector<SliceResult> slices;
        Summary summary;
    };

    // Reads the reference volume (the volume reader ends the program when it
    // cannot).
    explicit CenterlineEval(const std::string& referencePath);
    // Uses an in-memory reference (rows, columns, slices) with row spacing
    // ps[0] and column spacing ps[1]; `name` appears in messages.
    CenterlineEval(const cv::Mat& reference, const double* ps, const std::string& name = "volume");

    int rows() const { return rows_; }
    int cols() const { return cols_; }
    int slices() const { return static_cast<int>(referencePoints_.size()); }
    const std::vector<SlicePoint>& referencePoints() const { return referencePoints_; }

    // Compares the detected centerline of a file: a "-world" CSV (see
    // isWorldCsv) by compareWorld, anything else by loadDetected.
    Result evaluate(const std::string& detectedPath) const;

    // Detected points of a "_ctr.txt" list when the name ends in ".txt",
    // otherwise of a label volume.
    std::vector<SlicePoint> loadDetected(const std::string& path) const;

    // True when the file is not a ".txt" list and starts with the header of
    // zevra_detect's "-world" CSV ("slice,row,column,x_mm,...").
    static bool isWorldCsv(const std::string& path);
    // The world position (mm) of each row of such a CSV, in file order: the
    // refined point (x_refined_mm, ...) when the file has those columns,
    // otherwise the voxel centre (x_mm, ...).
    static std::vector<cv::Point3d> readWorldCsv(const std::string& path);
    // Compares points given by their world positions, one per slice of the
    // detection, mapped through the reference's voxel-to-world matrix: on
    // the reference's own slices when every slice has exactly one point on
    // it, otherwise on the slices of the reference reordered into the axial
    // frame (as zevra_detect -axial does) when those fit. Slices, rows and
    // columns of the result are those of the frame used. `name` names the
    // points in messages.
    Result compareWorld(const std::vector<cv::Point3d>& world, const std::string& name) const;
    // One "row column [response]" line per slice, checked against the
    // reference's geometry.
    std::vector<SlicePoint> readDetectedText(const std::string& path) const;
    // Centre of the non-zero voxels of each slice of a label volume of the
    // reference's sizes.
    std::vector<SlicePoint> detectedFromVolume(const cv::Mat& labels,
                                               const std::string& name) const;

    // Compares one detected point (or none) per reference slice.
    Result compare(const std::vector<SlicePoint>& detected) const;
    // The same for a centerline point list (x = column, y = row), one point
    // per slice, as the centerline routines return it.
    Result compare(const std::vector<cv::Point>& detected) const;

    // The p-quantile (0 <= p <= 1) of ascending `sorted` values by linear
    // interpolation between order statistics: at position h = p * (n - 1),
    // v[floor(h)] + (h - floor(h)) * (v[floor(h) + 1] - v[floor(h)]).
    static double percentile(const std::vector<double>& sorted, double p);

    // The one-line summary and the per-slice line printed by zevra_eval.
    static std::string summaryLine(const Summary& summary);
    static std::string sliceLine(const SliceResult& slice);
    // Header line, then one comma-separated row per slice.
    static void writeCsv(std::FILE* fp, const std::vector<SliceResult>& slices);

private:
    void setReference(const cv::Mat& reference, const double* ps);
    // Refuses a point whose nearest voxel is outside the slice; `where`
    // starts the message.
    void checkInSlice(const cv::Point2d& p, const std::string& where) const;
    void checkPointCount(size_t count, const std::string& what, const char* unit) const;
    SliceResult compareSlice(int z, const SlicePoint& detected) const;
    // The points at `world` as one point per slice of this reference, or
    // nothing when they do not lie one on each slice.
    std::optional<std::vector<SlicePoint>> onSlices(const std::vector<cv::Point3d>& world) const;

    std::string name_;
    cv::Mat reference_;
    double ps_[2] = {1, 1};
    int rows_ = 0, cols_ = 0;
    std::vector<SlicePoint> referencePoints_;
    // Voxel-to-world matrix of a reference read from a file, when it has one.
    std::optional<mat44> toWorld_;
    double slicePs_ = 1;
};

} // namespace zevra
