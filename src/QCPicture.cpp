#include "QCPicture.h"

#include "Mat3D.h"
#include "OutputSet.h"

#include <opencv2/imgproc.hpp>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cmath>

namespace zevra {

namespace {

const int margin = 12;     // around the picture
const int labelStrip = 56; // left of the sagittal view, for slice numbers
const int viewGap = 16;
const int band = 30; // above each row of views, for titles
const int thumbGap = 8;

const cv::Scalar white(255, 255, 255);
const cv::Scalar yellow(0, 255, 255);
const int font = cv::FONT_HERSHEY_SIMPLEX;

void label(cv::Mat& picture, const std::string& text, cv::Point at, const cv::Scalar& colour)
{
    // A dark outline keeps the text readable on bright anatomy.
    cv::putText(picture, text, at, font, 0.5, cv::Scalar(0, 0, 0), 3, cv::LINE_AA);
    cv::putText(picture, text, at, font, 0.5, colour, 1, cv::LINE_AA);
}

int textWidth(const std::string& text)
{
    int baseline = 0;
    return cv::getTextSize(text, font, 0.5, 1, &baseline).width;
}

// Letters at the start and at the end of an axis with this orientation code.
std::pair<const char*, const char*> axisEnds(int code)
{
    static const char* const start[] = {"", "L", "R", "P", "A", "I", "S"};
    static const char* const end[] = {"", "R", "L", "A", "P", "S", "I"};
    return {start[code], end[code]};
}

int floorPixels(double v)
{
    return std::max(1, static_cast<int>(std::floor(v + 1e-9)));
}

} // namespace

const cv::Scalar QCPicture::pointColour(0, 0, 255);
const cv::Scalar QCPicture::weakColour(255, 0, 255);

QCPicture::QCPicture(const cv::Mat& vol, const double* spacing,
                     const std::vector<cv::Point>& ctrList, const Orientation::AxisCodes& axisCodes)
    : volume(vol), ctr(ctrList), drawn(ctrList.begin(), ctrList.end()), axes(axisCodes)
{
    const Mat3D v(volume);
    const cv::Mat s0 = v.getslice(0, 0);
    const int nz = v.getnslice(), ny = s0.rows, nx = s0.cols;
    CV_Assert(volume.channels() == 1 && static_cast<int>(ctr.size()) == nz);
    for (const cv::Point& p : ctr)
        CV_Assert(p.x >= 0 && p.x < nx && p.y >= 0 && p.y < ny);
    for (int i = 0; i < 3; ++i) {
        ps[i] = std::abs(spacing[i]);
        CV_Assert(ps[i] > 0 && std::isfinite(ps[i]));
    }
    range = window(volume);

    // One scale (pixels per mm) for both long views, as large as the width
    // and the height limit allow.
    const double sagMm = ny * ps[0], corMm = nx * ps[1], lengthMm = nz * ps[2];
    const double scale = std::min((width - labelStrip - viewGap - margin) / (sagMm + corMm),
                                  maxViewHeight / lengthMm);
    const int h = floorPixels(lengthMm * scale);
    lay.sagittal = cv::Rect(labelStrip, band, floorPixels(sagMm * scale), h);
    lay.coronal = cv::Rect(lay.sagittal.br().x + viewGap, band, floorPixels(corMm * scale), h);

    const int side = (width - 2 * margin - (nThumbs - 1) * thumbGap) / nThumbs;
    const int top = band + h + band;
    const int n = std::min(nThumbs, nz);
    for (int i = 0; i < n; ++i) {
        const int z = n == 1 ? 0 : static_cast<int>(std::lround(i * (nz - 1.0) / (n - 1)));
        lay.thumbSlices.push_back(z);
        lay.thumbs.emplace_back(margin + i * (side + thumbGap), top, side, side);
    }
    lay.size = cv::Size(width, top + side + margin);
}

void QCPicture::setRefined(const std::vector<cv::Point2d>& refined)
{
    CV_Assert(refined.size() == ctr.size());
    for (size_t z = 0; z < ctr.size(); ++z)
        CV_Assert(std::abs(refined[z].x - ctr[z].x) <= 0.5 &&
                  std::abs(refined[z].y - ctr[z].y) <= 0.5);
    drawn = refined;
}

void QCPicture::setConfidence(const Confidence& confidence)
{
    CV_Assert(confidence.slices() == static_cast<int>(ctr.size()));
    responses = confidence.responses();
    confidenceText = "positive response: " + confidence.shareText();
}

bool QCPicture::weak(int z) const
{
    return !responses.empty() && !(responses[z] > 0);
}

std::pair<double, double> QCPicture::window(const cv::Mat& volume)
{
    // At most about a million voxels, evenly picked, decide the window.
    const Mat3D v(volume);
    const size_t perTime = volume.total() / v.getntime();
    const size_t step = std::max<size_t>(1, perTime / 1000000);
    std::vector<float> values;
    values.reserve(perTime / step + 1);
    size_t index = 0;
    cv::Mat slice;
    for (int z = 0; z < v.getnslice(); ++z) {
        v.getslice(z, 0).convertTo(slice, CV_32F);
        for (auto it = slice.begin<float>(); it != slice.end<float>(); ++it, ++index)
            if (index % step == 0 && std::isfinite(*it))
                values.push_back(*it);
    }
    if (values.empty())
        return {0, 1};
    auto rank = [&](double p) {
        const auto nth = values.begin() + static_cast<long>(std::lround(p * (values.size() - 1)));
        std::nth_element(values.begin(), nth, values.end());
        return static_cast<double>(*nth);
    };
    const double lo = rank(0.01), hi = rank(0.99);
    return {lo, hi > lo ? hi : lo + 1};
}

std::vector<cv::Mat> QCPicture::windowedSlices() const
{
    const Mat3D v(volume);
    const double alpha = 255.0 / (range.second - range.first);
    std::vector<cv::Mat> slices(v.getnslice());
    for (int z = 0; z < v.getnslice(); ++z)
        v.getslice(z, 0).convertTo(slices[z], CV_8U, alpha, -range.first * alpha);
    return slices;
}

// The column (sagittal) or row (coronal) through the point of every slice,
// stacked with slice 0 at the bottom and scaled to the view's size.
cv::Mat QCPicture::longView(const std::vector<cv::Mat>& slices, bool sagittal) const
{
    const int nz = static_cast<int>(slices.size());
    const int n = sagittal ? slices[0].rows : slices[0].cols;
    cv::Mat stack(nz, n, CV_8U);
    for (int z = 0; z < nz; ++z) {
        const cv::Mat line = sagittal ? slices[z].col(ctr[z].x).t() : slices[z].row(ctr[z].y);
        line.copyTo(stack.row(nz - 1 - z));
    }
    const cv::Rect& view = sagittal ? lay.sagittal : lay.coronal;
    const bool shrinks = view.width < stack.cols && view.height < stack.rows;
    cv::Mat scaled;
    cv::resize(stack, scaled, view.size(), 0, 0, shrinks ? cv::INTER_AREA : cv::INTER_LINEAR);
    return scaled;
}

// Where the point of slice z lies in a long view: its position after
// scaling (a voxel's centre for an unrefined point), in picture coordinates.
cv::Point QCPicture::viewPoint(int z, bool sagittal) const
{
    const cv::Rect& view = sagittal ? lay.sagittal : lay.coronal;
    const Mat3D v(volume);
    const cv::Mat s0 = v.getslice(0, 0);
    const int n = sagittal ? s0.rows : s0.cols;
    const double c = sagittal ? drawn[z].y : drawn[z].x;
    const int nz = v.getnslice();
    const double x = (c + 0.5) * view.width / n - 0.5;
    const double y = (nz - 1 - z + 0.5) * view.height / nz - 0.5;
    return view.tl() +
           cv::Point(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
}

void QCPicture::drawCenterline(cv::Mat& picture, bool sagittal) const
{
    const cv::Rect& view = sagittal ? lay.sagittal : lay.coronal;
    cv::Mat area = picture(view); // drawing is clipped to the view
    std::vector<cv::Point> points;
    for (int z = 0; z < static_cast<int>(ctr.size()); ++z)
        points.push_back(viewPoint(z, sagittal) - view.tl());
    cv::polylines(area, points, false, pointColour, 1, cv::LINE_8);
    for (const cv::Point& p : points)
        cv::circle(area, p, 2, pointColour, cv::FILLED, cv::LINE_8);
}

// Body directions at the ends of a long view: the in-plane axis at the left
// and right edges, the slice axis in the bottom and top corners.
void QCPicture::drawSideLetters(cv::Mat& picture, const cv::Rect& view, int horizontalAxis) const
{
    if (!Orientation::validCodes(axes))
        return;
    const auto across = axisEnds(axes[horizontalAxis]);
    const auto along = axisEnds(axes[2]);
    const int midY = view.y + view.height / 2 + 5;
    label(picture, across.first, {view.x + 4, midY}, yellow);
    label(picture, across.second, {view.br().x - 4 - textWidth(across.second), midY}, yellow);
    label(picture, along.second, {view.x + 4, view.y + 16}, yellow);
    label(picture, along.first, {view.x + 4, view.br().y - 6}, yellow);
}

// Ticks with slice numbers left of the sagittal view, at the slices of the
// thumbnails.
void QCPicture::drawSliceLabels(cv::Mat& picture) const
{
    label(picture, "slice", {4, band - 10}, white);
    for (int z : lay.thumbSlices) {
        const int y = viewPoint(z, true).y;
        cv::line(picture, {labelStrip - 8, y}, {labelStrip - 2, y}, yellow, 1);
        const std::string text = std::to_string(z);
        label(picture, text, {labelStrip - 12 - textWidth(text), y + 5}, yellow);
    }
}

// A square of cropMm around the point, resampled to the thumbnail's size:
// the same mm per pixel along both axes, black beyond the slice.
cv::Mat QCPicture::thumbnail(const cv::Mat& slice, cv::Point2d point) const
{
    const int side = lay.thumbs.front().width;
    const double mmPerPixel = cropMm / side;
    const double ax = mmPerPixel / ps[1], ay = mmPerPixel / ps[0];
    const double start = 0.5 * mmPerPixel - 0.5 * cropMm; // offset of pixel 0's centre
    const cv::Matx23d toSlice(ax, 0, point.x + start / ps[1], 0, ay, point.y + start / ps[0]);
    cv::Mat thumb;
    cv::warpAffine(slice, thumb, toSlice, cv::Size(side, side),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(0));
    return thumb;
}

void QCPicture::drawThumbnails(cv::Mat& picture, const std::vector<cv::Mat>& slices) const
{
    char caption[160];
    std::snprintf(caption, sizeof caption,
                  "axial, %g mm around the point  (window %g .. %g: 1st-99th percentile)", cropMm,
                  range.first, range.second);
    label(picture, caption, {margin, lay.thumbs.front().y - 10}, white);
    for (size_t i = 0; i < lay.thumbs.size(); ++i) {
        const int z = lay.thumbSlices[i];
        cv::Mat area = picture(lay.thumbs[i]);
        cv::cvtColor(thumbnail(slices[z], drawn[z]), area, cv::COLOR_GRAY2BGR);
        const int centre = (area.cols - 1) / 2;
        cv::circle(area, {centre, centre}, 2, pointColour, cv::FILLED, cv::LINE_8);
        label(area, "slice " + std::to_string(z), {4, 16}, yellow);
        if (weak(z))
            cv::rectangle(area, cv::Rect(0, 0, area.cols, area.rows), weakColour, 3);
    }
}

// The confidence figure right of the thumbnails' caption, and a bar in the gap between the
// long views at the height of every slice without a positive response.
void QCPicture::drawConfidence(cv::Mat& picture) const
{
    if (responses.empty())
        return;
    const bool anyWeak =
        std::any_of(responses.begin(), responses.end(), [](float r) { return !(r > 0); });
    const std::string text = confidenceText + (anyWeak ? " (magenta: none)" : "");
    label(picture, text, {width - margin - textWidth(text), lay.thumbs.front().y - 10},
          anyWeak ? weakColour : white);
    const int x0 = lay.sagittal.br().x + 3, x1 = lay.coronal.x - 4;
    for (int z = 0; z < static_cast<int>(responses.size()); ++z)
        if (weak(z)) {
            const int y = viewPoint(z, true).y;
            cv::line(picture, {x0, y}, {x1, y}, weakColour, 2);
        }
}

cv::Mat QCPicture::render() const
{
    cv::Mat picture(lay.size, CV_8UC3, cv::Scalar(0, 0, 0));
    const std::vector<cv::Mat> slices = windowedSlices();
    for (bool sagittal : {true, false}) {
        const cv::Rect& view = sagittal ? lay.sagittal : lay.coronal;
        cv::Mat area = picture(view);
        cv::cvtColor(longView(slices, sagittal), area, cv::COLOR_GRAY2BGR);
        drawSideLetters(picture, view, sagittal ? 1 : 0);
        drawCenterline(picture, sagittal); // last, so nothing covers a point
        label(picture,
              sagittal ? "sagittal, through the centerline" : "coronal, through the centerline",
              {view.x, band - 10}, white);
    }
    drawSliceLabels(picture);
    drawThumbnails(picture, slices);
    drawConfidence(picture);
    return picture;
}

namespace {

void appendBigEndian(std::vector<uchar>& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uchar>(v >> shift));
}

// One PNG chunk: length, type, data, and the CRC of type and data.
void appendChunk(std::vector<uchar>& out, const char* type, const std::vector<uchar>& data)
{
    appendBigEndian(out, static_cast<std::uint32_t>(data.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
    appendBigEndian(out, static_cast<std::uint32_t>(crc));
}

// The 8-bit BGR picture as a PNG file (RGB, rows unfiltered, compressed by
// zlib). Encoded here rather than by OpenCV's image codecs, whose libraries
// take longer to load than a whole detection of a small volume.
std::vector<uchar> encodePng(const cv::Mat& bgr)
{
    CV_Assert(bgr.type() == CV_8UC3);
    std::vector<uchar> raw;
    raw.reserve(size_t(bgr.rows) * (size_t(bgr.cols) * 3 + 1));
    for (int y = 0; y < bgr.rows; ++y) {
        raw.push_back(0); // filter type: none
        const uchar* p = bgr.ptr<uchar>(y);
        for (int x = 0; x < bgr.cols; ++x, p += 3) {
            raw.push_back(p[2]);
            raw.push_back(p[1]);
            raw.push_back(p[0]);
        }
    }
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uchar> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()),
                  Z_BEST_SPEED) != Z_OK)
        CV_Error(cv::Error::StsError, "cannot compress the quality-control picture");
    packed.resize(packedSize);
    std::vector<uchar> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uchar> header;
    appendBigEndian(header, static_cast<std::uint32_t>(bgr.cols));
    appendBigEndian(header, static_cast<std::uint32_t>(bgr.rows));
    // 8 bits per sample, colour type 2 (RGB), deflate, standard filters, not interlaced.
    header.insert(header.end(), {8, 2, 0, 0, 0});
    appendChunk(png, "IHDR", header);
    appendChunk(png, "IDAT", packed);
    appendChunk(png, "IEND", {});
    return png;
}

} // namespace

void QCPicture::write(const std::string& path) const
{
    OutputSet outputs;
    write(outputs, path);
    outputs.commit();
}

void QCPicture::write(OutputSet& outputs, const std::string& path) const
{
    const std::vector<uchar> png = encodePng(render());
    outputs.writeText(path, [&](std::FILE* fp) { std::fwrite(png.data(), 1, png.size(), fp); });
}

} // namespace zevra
