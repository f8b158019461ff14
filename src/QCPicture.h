// A quality-control picture of a detected centerline, to judge at a glance:
// a sagittal and a coronal view that follow the centerline (slice z shows the
// column, respectively the row, through the point of slice z, so a curved
// cord is seen along its whole length) with the centerline drawn on them, and
// a row of axial thumbnails cropped around the point of evenly spaced slices.
//
// Every view keeps the physical aspect ratio of the voxels; intensities are
// windowed between the 1st and 99th percentiles of the volume. Slice 0 is at
// the bottom of the two long views. Centerline points are drawn in pure red
// (BGR 0, 0, 255), a colour the grey image never takes.
#pragma once

#include "Confidence.h"
#include "Orientation.h"

#include <opencv2/core.hpp>

#include <string>
#include <utility>
#include <vector>

namespace zevra {

class OutputSet;

class QCPicture {
public:
    static constexpr int width = 1280; // pixels, whatever the volume
    static constexpr int maxViewHeight = 720;
    static constexpr int nThumbs = 8;
    static constexpr double cropMm = 40; // side of an axial thumbnail
    static const cv::Scalar pointColour;
    static const cv::Scalar weakColour; // slices without a positive response

    // Where things are in the picture.
    struct Layout {
        cv::Size size;
        cv::Rect sagittal;            // slices x rows through the centerline
        cv::Rect coronal;             // slices x columns through the centerline
        std::vector<int> thumbSlices; // increasing
        std::vector<cv::Rect> thumbs; // one per entry of thumbSlices
    };

    // `volume`: any single-channel depth (time point 0 is shown); `ps`: row,
    // column and slice spacing; `ctrList`: one point (x = column, y = row)
    // inside the slice for every slice. `axes`, when valid, are the
    // orientation codes of the volume's column, row and slice axes, and label
    // the sides of the long views.
    QCPicture(const cv::Mat& volume, const double* ps, const std::vector<cv::Point>& ctrList,
              const Orientation::AxisCodes& axes = {0, 0, 0});

    // Draws the points at these positions instead (x = column, y = row, in
    // pixels; one per slice, each within half a pixel of its point of
    // ctrList): the centerline refined to sub-pixel precision. The long views
    // still show the column and row through the voxels of ctrList.
    void setRefined(const std::vector<cv::Point2d>& refined);

    // Shows the detector's confidence: the share of slices with a positive
    // response right of the thumbnails' caption, and a marker (magenta, BGR 255, 0, 255) beside
    // every slice whose point has none, between the two long views and
    // around its thumbnail.
    void setConfidence(const Confidence& confidence);

    const Layout& layout() const { return lay; }
    // The picture, 8-bit BGR of layout().size.
    cv::Mat render() const;
    // Writes render() as a PNG file, replacing `path` only by a complete file;
    // a file that cannot be written is an Error.
    void write(const std::string& path) const;
    // The same as one of the outputs of a run, moved into place with the
    // others.
    void write(OutputSet& outputs, const std::string& path) const;

    // The 1st and 99th percentiles of the voxels of time point 0 (nearest
    // rank); the upper one is raised above the lower one when they are equal.
    static std::pair<double, double> window(const cv::Mat& volume);

private:
    std::vector<cv::Mat> windowedSlices() const;
    cv::Mat longView(const std::vector<cv::Mat>& slices, bool sagittal) const;
    cv::Mat thumbnail(const cv::Mat& slice, cv::Point2d point) const;
    cv::Point viewPoint(int z, bool sagittal) const;
    void drawCenterline(cv::Mat& picture, bool sagittal) const;
    void drawSideLetters(cv::Mat& picture, const cv::Rect& view, int horizontalAxis) const;
    void drawSliceLabels(cv::Mat& picture) const;
    void drawThumbnails(cv::Mat& picture, const std::vector<cv::Mat>& slices) const;
    void drawConfidence(cv::Mat& picture) const;
    bool weak(int z) const;

    cv::Mat volume;
    double ps[3];
    std::vector<cv::Point> ctr;
    std::vector<cv::Point2d> drawn; // where the points are drawn
    Orientation::AxisCodes axes;
    std::pair<double, double> range;
    Layout lay;
    std::vector<float> responses; // empty: no confidence shown
    std::string confidenceText;
};

} // namespace zevra
