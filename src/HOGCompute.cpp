#include "HOGCompute.h"

#include "Mat3D.h"
#include "ModelFile.h"
#include "OutputFile.h"
#include "Report.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>

namespace zevra {

namespace {

// Resampling factors from pixel size `inps` to `pstrain`, along columns (x)
// and rows (y).
cv::Point2d trainingScale(const double* inps, const double* pstrain)
{
    CV_Assert(pstrain[0] > 0 && pstrain[1] > 0);
    return cv::Point2d(inps[1] / pstrain[1], inps[0] / pstrain[0]);
}

// Bounding box of the non-zero pixels of `img`; without any, the box at
// (columns, rows) of size -1 x -1.
cv::Rect nonZeroBox(const cv::Mat& img)
{
    int xmin = img.cols, xmax = -1, ymin = img.rows, ymax = -1;
    for (int y = 0; y < img.rows; ++y) {
        const uchar* row = img.ptr<uchar>(y);
        for (int x = 0; x < img.cols * img.channels(); ++x) {
            if (row[x] == 0)
                continue;
            const int col = x / img.channels();
            xmin = std::min(xmin, col);
            xmax = std::max(xmax, col);
            ymin = std::min(ymin, y);
            ymax = std::max(ymax, y);
        }
    }
    if (xmax < 0)
        return cv::Rect(img.cols, img.rows, -1, -1);
    return cv::Rect(xmin, ymin, xmax - xmin + 1, ymax - ymin + 1);
}

} // namespace

HOGCompute::HOGCompute() = default;

HOGCompute::~HOGCompute() = default;

std::string HOGCompute::save(const std::string& root) const
{
    const std::string name = root + ".yml";
    // The temporary name has no ".yml" extension, so the format is given.
    OutputFile out(name);
    {
        cv::FileStorage fs(out.tempPath(), cv::FileStorage::WRITE | cv::FileStorage::FORMAT_YAML);
        if (!fs.isOpened())
            CV_Error(cv::Error::StsError, "cannot create model file " + name);
        write(fs);
        // After every other key, so a model trained in the file's own order
        // keeps the bytes it always had.
        if (axialFrame)
            fs << frameKey << axialFrameName;
        if (!refineModel.empty())
            fs << refineKey << refineModel << refineRadiusKey << refineRadius;
    }
    if (!out.commit())
        CV_Error(cv::Error::StsError, "cannot write model file " + name);
    return name;
}

std::string HOGCompute::refineProblem(const std::string& name, double radius)
{
    const bool plain =
        !name.empty() && name.size() <= 64 && name[0] != '.' &&
        std::all_of(name.begin(), name.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
        });
    if (!plain)
        return "the refining model must be a file name of letters, digits, '_', '-' and '.' "
               "(not starting with '.', at most 64 characters), got '" +
               name + "'";
    if (!(radius > 0 && radius <= maxRefineRadius))
        return cv::format("the refining radius must be above 0 and at most %g mm, got %g",
                          maxRefineRadius, radius);
    return std::string();
}

void HOGCompute::write(cv::FileStorage& file) const
{
    hog.write(file, "HOG");
    file << "ps0" << pstrain[0];
    file << "ps1" << pstrain[1];
}

std::string HOGCompute::load(const std::string& root)
{
    const std::string name = root + ".yml";
    std::string text;
    axialFrame = false;
    refineModel.clear();
    refineRadius = 0;
    if (!ModelFile::readText(name, text)) {
        pstrain[0] = pstrain[1] = 0;
        return name;
    }
    loadText(text);
    return name;
}

void HOGCompute::loadText(const std::string& text)
{
    try {
        cv::FileStorage fs = ModelFile::open(text);
        read(fs);
        const cv::FileNode frame = fs[frameKey];
        if (!frame.empty() && (!frame.isString() || frame.string() != axialFrameName))
            CV_Error(cv::Error::StsParseError,
                     std::string("key ") + frameKey + " must be " + axialFrameName);
        axialFrame = !frame.empty();
        const bool refines = ModelFile::has(fs.root(), refineKey);
        if (refines != ModelFile::has(fs.root(), refineRadiusKey))
            CV_Error(cv::Error::StsParseError,
                     std::string("keys ") + refineKey + " and " + refineRadiusKey + " go together");
        refineModel.clear();
        refineRadius = 0;
        if (refines) {
            const std::string name = ModelFile::stringValue(fs.root(), refineKey);
            const double radius = ModelFile::realValue(fs.root(), refineRadiusKey);
            const std::string problem = refineProblem(name, radius);
            if (!problem.empty())
                CV_Error(cv::Error::StsParseError, problem);
            refineModel = name;
            refineRadius = radius;
        }
    } catch (const cv::Exception& e) {
        // Whatever went wrong inside OpenCV is a fault of the file.
        if (e.code == cv::Error::StsParseError)
            throw;
        ModelFile::refuse(e.err);
    } catch (const std::exception& e) {
        ModelFile::refuse(e.what());
    }
}

namespace {

// A training pixel size of the model file: 0 when missing or 0 (a model
// saved before its pixel size was set), otherwise within the limits.
double readPixelSize(const cv::FileNode& root, const char* key)
{
    if (!ModelFile::has(root, key) || (root[key].isReal() && static_cast<double>(root[key]) == 0) ||
        (root[key].isInt() && static_cast<int>(root[key]) == 0))
        return 0;
    return ModelFile::realValue(root, key, HOGCompute::minTrainingPixelSize,
                                HOGCompute::maxTrainingPixelSize);
}

} // namespace

void HOGCompute::readDescriptor(const cv::FileNode& node, cv::HOGDescriptor& out)
{
    const int side = maxWindowSide;
    cv::HOGDescriptor d;
    d.winSize = ModelFile::sizeValue(node, "winSize", 1, side);
    d.blockSize = ModelFile::sizeValue(node, "blockSize", 1, side);
    d.blockStride = ModelFile::sizeValue(node, "blockStride", 1, side);
    d.cellSize = ModelFile::sizeValue(node, "cellSize", 1, side);
    d.nbins = ModelFile::intValue(node, "nbins", 1, maxBins);
    if (ModelFile::has(node, "derivAperture"))
        d.derivAperture = ModelFile::intValue(node, "derivAperture");
    // Negative: automatic. A tiny positive sigma makes the window's Gaussian
    // weights, and every score, NaN.
    d.winSigma = ModelFile::realValue(node, "winSigma", -1e6, 1e6);
    if (d.winSigma >= 0 && d.winSigma < 0.01)
        ModelFile::refuse(cv::format(
            "winSigma must be negative (automatic) or at least 0.01, got %g", d.winSigma));
    if (ModelFile::intValue(node, "histogramNormType") != 0)
        ModelFile::refuse("histogramNormType must be 0 (L2-Hys)");
    d.L2HysThreshold = ModelFile::realValue(node, "L2HysThreshold", 1e-6, 1e6);
    d.gammaCorrection = ModelFile::intValue(node, "gammaCorrection", 0, 1) != 0;
    d.nlevels = ModelFile::intValue(node, "nlevels", 1, 1024);
    if (ModelFile::has(node, "signedGradient"))
        d.signedGradient = ModelFile::intValue(node, "signedGradient", 0, 1) != 0;
    const std::string problem = descriptorProblem(d);
    if (!problem.empty())
        ModelFile::refuse(problem);
    if (ModelFile::has(node, "SVMDetector")) {
        const std::vector<float> w = ModelFile::floatsValue(node, "SVMDetector", maxWeight);
        const size_t n = d.getDescriptorSize();
        if (w.size() != n && w.size() != n + 1)
            ModelFile::refuse(
                cv::format("SVMDetector has %zu values, the descriptor needs %zu (and the bias)",
                           w.size(), n));
        d.setSVMDetector(w);
    }
    out = d;
}

std::string HOGCompute::descriptorProblem(const cv::HOGDescriptor& hog)
{
    const cv::Size win = hog.winSize, block = hog.blockSize, stride = hog.blockStride,
                   cell = hog.cellSize;
    auto within = [](cv::Size s, cv::Size limit) {
        return s.width >= 1 && s.height >= 1 && s.width <= limit.width && s.height <= limit.height;
    };
    if (!within(win, cv::Size(maxWindowSide, maxWindowSide)))
        return cv::format("the window (%d x %d) must be 1 to %d pixels a side", win.width,
                          win.height, maxWindowSide);
    if (!within(block, win) || !within(stride, win) || !within(cell, block))
        return cv::format(
            "blocks (%d x %d), block strides (%d x %d) and cells (%d x %d) must be "
            "at least 1 pixel, blocks and strides no larger than the window (%d x %d) "
            "and cells no larger than a block",
            block.width, block.height, stride.width, stride.height, cell.width, cell.height,
            win.width, win.height);
    if (block.width % cell.width != 0 || block.height % cell.height != 0)
        return cv::format("the cell size (%d x %d) must divide the block size (%d x %d)",
                          cell.width, cell.height, block.width, block.height);
    if ((win.width - block.width) % stride.width != 0 ||
        (win.height - block.height) % stride.height != 0)
        return cv::format("the block stride (%d x %d) must divide the window size minus the block "
                          "size (%d x %d)",
                          stride.width, stride.height, win.width - block.width,
                          win.height - block.height);
    if (hog.nbins < 1 || hog.nbins > maxBins)
        return cv::format("the bin count (%d) must be 1 to %d", hog.nbins, maxBins);
    // In 64 bits: the product of the largest sizes passes INT_MAX.
    const size_t blocks = size_t((win.width - block.width) / stride.width + 1) *
                          size_t((win.height - block.height) / stride.height + 1);
    const size_t cells = size_t(block.width / cell.width) * size_t(block.height / cell.height);
    const size_t size = blocks * cells * size_t(hog.nbins);
    if (size > maxDescriptorSize)
        return cv::format("the descriptor would hold %zu values, more than the %zu allowed", size,
                          maxDescriptorSize);
    return std::string();
}

std::string HOGCompute::trainingPixelSizeProblem(const double* ps)
{
    for (int i = 0; i < 2; ++i)
        if (!(ps[i] >= minTrainingPixelSize && ps[i] <= maxTrainingPixelSize))
            return cv::format("ps%d is %g and must be from %g to %g", i, ps[i],
                              minTrainingPixelSize, maxTrainingPixelSize);
    return std::string();
}

void HOGCompute::read(cv::FileStorage& fs)
{
    cv::FileNode node = fs["HOG"];
    if (node.isMap())
        readDescriptor(node, hog);
    const cv::FileNode root = fs.root();
    pstrain[0] = readPixelSize(root, "ps0");
    pstrain[1] = readPixelSize(root, "ps1");
}

// ---- Training samples: collection from image/mask pairs, hard negatives ----

namespace {

// The sampling step; checked by hand so that the failure reads "inc>0".
void checkStep(int inc)
{
    if (inc <= 0)
        CV_Error(cv::Error::StsAssert, "inc>0");
}

// Appends one sample, its window corner to `corners` and its label to the
// store; the descriptor follows once all windows of the slice are chosen.
void addSample(HOGCompute& hc, HOGCompute::VecPoint& corners, cv::Point corner, int label)
{
    corners.push_back(corner);
    hc.class_label.push_back(label);
    if (label > 0)
        ++hc.nbPos;
}

// The descriptors of the windows of `img` at `corners`, all from one pass
// over the slice. A window reaching more than `padding` past the border is
// skipped by OpenCV and keeps a descriptor of zeros.
std::vector<float> windowDescriptors(const cv::HOGDescriptor& hog, const cv::Mat& img,
                                     const HOGCompute::VecPoint& corners, cv::Size padding)
{
    std::vector<float> desc;
    if (!corners.empty())
        hog.compute(img, desc, cv::Size(1, 1), padding, corners);
    return desc;
}

void appendDescriptors(HOGCompute& hc, const std::vector<float>& desc)
{
    hc.feature_vect.insert(hc.feature_vect.end(), desc.begin(), desc.end());
}

// Centre mode: positives on the mask centre (and its shifts), negatives on
// a grid from (0, 0) that avoids the mask's bounding box `box`, including its
// row and column just past the box.
void chooseCentreWindows(HOGCompute& hc, const cv::Rect& box, cv::Point center, int inc,
                         cv::Size slice, HOGCompute::VecPoint& corners)
{
    const HOGCompute::AddImgOpt& opt = hc.addImgOpt;
    CV_Assert(opt.centerShiftIncr > 0);
    const cv::Point half = hc.halfWindow();
    for (int sy = -opt.centerShiftMax; sy <= opt.centerShiftMax; sy += opt.centerShiftIncr)
        for (int sx = -opt.centerShiftMax; sx <= opt.centerShiftMax; sx += opt.centerShiftIncr)
            addSample(hc, corners, center - half + cv::Point(sx, sy), 1);
    if (opt.posOnly)
        return;
    // Windows a little off the centre teach the detector where the centre is.
    for (const cv::Point& p : HOGCompute::nearNegatives(center, box, opt.nearNeg))
        addSample(hc, corners, p - half, -1);
    for (int y = 0; y < slice.height; y += inc)
        for (int x = 0; x < slice.width; x += inc)
            if (y < box.y || y > box.y + box.height || x < box.x || x > box.x + box.width)
                addSample(hc, corners, cv::Point(x, y) - half, -1);
}

// Grid mode: every grid position whose window lies in the slice, within
// trainSize of the centre, labelled by the mask (seg012: 0 skipped, 1
// negative, other values positive; otherwise non-zero positive).
void chooseGridWindows(HOGCompute& hc, const cv::Mat& mask, cv::Point center, int inc,
                       HOGCompute::VecPoint& corners)
{
    // In 64 bits: the largest training sizes or steps added to a position
    // pass INT_MAX.
    using Pos = long long;
    const cv::Point half = hc.halfWindow();
    const cv::Size ts = hc.addImgOpt.trainSize;
    Pos yb = half.y, ye = mask.rows - half.y, xb = half.x, xe = mask.cols - half.x;
    if (ts.height >= 0) {
        yb = std::max(yb, Pos(center.y) - ts.height);
        ye = std::min(ye, Pos(center.y) + ts.height + 1);
    }
    if (ts.width >= 0) {
        xb = std::max(xb, Pos(center.x) - ts.width);
        xe = std::min(xe, Pos(center.x) + ts.width + 1);
    }
    for (Pos y = yb; y < ye; y += inc)
        for (Pos x = xb; x < xe; x += inc) {
            const cv::Point p(static_cast<int>(x), static_cast<int>(y));
            const uchar m = mask.at<uchar>(p);
            if (!hc.addImgOpt.seg012)
                addSample(hc, corners, p - half, m != 0 ? 1 : -1);
            else if (m != 0)
                addSample(hc, corners, p - half, m == 1 ? -1 : 1);
        }
}

// The mask carried onto the training grid or into a rotated patch by
// `resample` (linear interpolation). A pixel is in the mask (255) when any
// mask pixel takes part in its interpolation. With `classes` (seg012) the
// binary layers are resampled apart so that labels never blend: 255 where a
// positive (2 or more) takes part, else 1 where a negative (1) does.
template <typename Resample>
cv::Mat resampleMask(const cv::Mat& mask, bool classes, const Resample& resample)
{
    if (!classes)
        return resample(mask > 0) > 0;
    cv::Mat out = resample(mask == 1) > 0;
    out.setTo(1, out);
    out.setTo(255, resample(mask > 1) > 0);
    return out;
}

// One rotated copy: the slice and its mask turned by `theta` degrees about
// the mask centre, in a square patch; the positive goes to the centre of the
// rotated mask.
void addRotatedSamples(HOGCompute& hc, const cv::Mat& sliceImg, const cv::Mat& sliceMskT,
                       cv::Point centerT, double theta, int inc)
{
    const int size = hc.addRot.size;
    auto rotate = [&](const cv::Mat& m) {
        cv::Mat patch(size, size, m.type());
        hc.getPatch(m, centerT.x, centerT.y, theta, 1, patch);
        return patch;
    };
    const cv::Mat rotsliceImg = rotate(sliceImg);
    const cv::Mat rotsliceMskT = resampleMask(sliceMskT, hc.addImgOpt.seg012, rotate);
    HOGCompute::VecPoint tlcorners;
    hc.addImage2D(rotsliceImg, rotsliceMskT, hc.positiveCenter(rotsliceMskT), inc, tlcorners);
}

// Negatives centred on the outermost rows and columns of a slice, every
// `inc` pixels, outside the mask's box as the grid negatives are; the places
// the grid of chooseCentreWindows already takes are left to it.
void addBorderNegatives(HOGCompute& hc, const cv::Mat& img, const cv::Mat& mask, int inc)
{
    const cv::Rect box = nonZeroBox(mask);
    if (box.width < 0)
        return;
    const cv::Point half = hc.halfWindow();
    const auto onGrid = [inc](cv::Point p) { return p.x % inc == 0 && p.y % inc == 0; };
    const auto inBox = [&box](cv::Point p) {
        return p.y >= box.y && p.y <= box.y + box.height && p.x >= box.x &&
               p.x <= box.x + box.width;
    };
    std::vector<cv::Point> places;
    const int lastRow = img.rows - 1, lastCol = img.cols - 1;
    for (int x = 0; x <= lastCol; x += inc) {
        places.emplace_back(x, 0);
        if (lastRow > 0)
            places.emplace_back(x, lastRow);
    }
    for (int y = inc; y < lastRow; y += inc) {
        places.emplace_back(0, y);
        if (lastCol > 0)
            places.emplace_back(lastCol, y);
    }
    HOGCompute::VecPoint corners;
    for (const cv::Point& p : places)
        if (!onGrid(p) && !inBox(p))
            addSample(hc, corners, p - half, -1);
    appendDescriptors(hc, hc.collectionDescriptors(img, corners));
}

// The samples of one slice on the training grid and of its rotated copies.
// The mask centre stays on the training grid (no pixel-size scaling).
void addSliceSamples(HOGCompute& hc, const cv::Mat& imgSlice, const cv::Mat& maskSlice, int inc,
                     const double* inps)
{
    auto toTrainingGrid = [&](const cv::Mat& m) { return hc.rescale(m, inps, cv::INTER_LINEAR); };
    const cv::Mat sliceImg = toTrainingGrid(imgSlice);
    const cv::Mat sliceMskT = resampleMask(maskSlice, hc.addImgOpt.seg012, toTrainingGrid);
    const cv::Point centerT = hc.positiveCenter(sliceMskT);
    HOGCompute::VecPoint tlcorners;
    hc.addImage2D(sliceImg, sliceMskT, centerT, inc, tlcorners);
    if (hc.addImgOpt.borderNeg && hc.addImgOpt.posIsCenter && centerT.x >= 0)
        addBorderNegatives(hc, sliceImg, sliceMskT, inc);
    const HOGCompute::AddRot& rot = hc.addRot;
    for (int r = 0; r < rot.nbRot; ++r) {
        // From -ampl/2 up to ampl/2 - ampl/nbRot.
        const double theta = (static_cast<double>(r) / rot.nbRot - 0.5) * rot.ampl;
        addRotatedSamples(hc, sliceImg, sliceMskT, centerT, theta, inc);
    }
}

// Volumes of one slice size, `b` with at least the slices of `a`.
bool coversSlices(const Mat3D& a, const Mat3D& b)
{
    return a.getslice(0, 0).size() == b.getslice(0, 0).size() && b.getnslice() >= a.getnslice();
}

// A hard negative: outside the mask, above the threshold and, with `locMax`,
// above all its neighbours within the slice (a tie or a NaN disqualifies).
bool isHardNegative(const cv::Mat& response, const cv::Mat& mask, int r, int c, float thresh,
                    bool locMax)
{
    if (mask.at<uchar>(r, c) != 0)
        return false;
    const float v = response.at<float>(r, c);
    if (!(v > thresh))
        return false;
    if (!locMax)
        return true;
    for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc) {
            const int rr = r + dr, cc = c + dc;
            if ((dr != 0 || dc != 0) && rr >= 0 && rr < response.rows && cc >= 0 &&
                cc < response.cols && !(v > response.at<float>(rr, cc)))
                return false;
        }
    return true;
}

} // namespace

void HOGCompute::addImage(const cv::Mat& img, const cv::Mat& mask, int inc, const double* inps)
{
    checkStep(inc);
    CV_Assert(addRot.nbRot <= 0 || addRot.size > 0);
    const Mat3D vimg(img), vmask(mask);
    CV_Assert(coversSlices(vimg, vmask));
    for (int z = 0; z < vimg.getnslice(); ++z)
        addSliceSamples(*this, vimg.getslice(z, 0), vmask.getslice(z, 0), inc, inps);
    const int n = getNfeatures();
    Say(Channel::Info) << "HOG descriptor size is: " << hog.getDescriptorSize() << "\n"
                       << "number of points found: " << n << "\n"
                       << "number of positives:    " << nbPos << "\n"
                       << "number of negatives:    " << n - nbPos << "\n"
                       << "number of features:     " << feature_vect.size() << "\n";
}

void HOGCompute::addImage2D(const cv::Mat& img, const cv::Mat& mask, const cv::Point& center,
                            int inc, VecPoint& tlcorners)
{
    CV_Assert(mask.type() == CV_8UC1);
    CV_Assert(img.size() == mask.size());
    checkStep(inc);
    const cv::Rect rect = nonZeroBox(mask);
    ZEVRA_TRACE(rect);
    if (center.x < 0)
        return;
    if (addImgOpt.posIsCenter)
        chooseCentreWindows(*this, rect, center, inc, img.size(), tlcorners);
    else
        chooseGridWindows(*this, mask, center, inc, tlcorners);
    appendDescriptors(*this, collectionDescriptors(img, tlcorners));
}

std::vector<float> HOGCompute::collectionDescriptors(const cv::Mat& img,
                                                     const VecPoint& corners) const
{
    // Three quarters of a window of padding let windows reach past the border.
    const cv::Size win = hog.winSize;
    return windowDescriptors(hog, img, corners, cv::Size(3 * win.width / 4, 3 * win.height / 4));
}

void HOGCompute::getPatch(const cv::Mat& img, int x, int y, double theta, double scale,
                          cv::Mat& out) const
{
    CV_Assert(!out.empty());
    cv::Mat M = cv::getRotationMatrix2D(cv::Point2f(static_cast<float>(x), static_cast<float>(y)),
                                        theta, scale);
    // M maps patch coordinates to source coordinates; its translation is set
    // so that the patch centre (cpx, cpy) lands on (x, y).
    const int cpx = out.cols / 2, cpy = out.rows / 2;
    M.at<double>(0, 2) = x - (M.at<double>(0, 1) * cpy + M.at<double>(0, 0) * cpx);
    M.at<double>(1, 2) = y - (M.at<double>(1, 1) * cpy + M.at<double>(1, 0) * cpx);
    cv::warpAffine(img, out, M, out.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
}

void HOGCompute::setAddRot(int _nrot, double _ampl, int _size)
{
    addRot.nbRot = _nrot;
    addRot.ampl = _ampl;
    addRot.size = _size;
}

void HOGCompute::addFalsePositive(const cv::Mat& img, const cv::Mat& inImg, const cv::Mat& mask,
                                  const double* inps, float Thresh, bool locMax)
{
    const Mat3D response(img), image(inImg), vmask(mask);
    CV_Assert(coversSlices(response, image) && coversSlices(response, vmask));
    for (int z = 0; z < response.getnslice(); ++z) {
        // The mask is resampled as it is, not binarised: where interpolation
        // rounds to 0 near its border, a pixel counts as outside.
        addFalsePositive2D(rescale(response.getslice(z, 0), inps, cv::INTER_LINEAR),
                           rescale(image.getslice(z, 0), inps, cv::INTER_LINEAR),
                           rescale(vmask.getslice(z, 0), inps, cv::INTER_LINEAR), Thresh, locMax);
    }
    Say(Channel::Info) << " the final class_label size is " << getNfeatures() << "\n"
                       << " the final feature_vect size is " << feature_vect.size() << "\n";
}

void HOGCompute::addFalsePositive2D(const cv::Mat& img, const cv::Mat& inImg, const cv::Mat& mask,
                                    float Thresh, bool locMax)
{
    CV_Assert(img.type() == CV_32FC1);
    CV_Assert(mask.type() == CV_8UC1);
    CV_Assert(mask.size() == img.size() && inImg.size() == img.size());
    const cv::Point half = halfWindow();
    const cv::Mat excluded = hardNegativeExclusion(mask);
    VecPoint corners;
    // Without border negatives the first and last row and column, which
    // have no full neighbourhood, are left out, and a window not wholly
    // inside the slice keeps zeros; with them every pixel is searched and
    // windows read past the border as scoring does.
    const int edge = addImgOpt.borderNeg ? 0 : 1;
    for (int r = edge; r < img.rows - edge; ++r)
        for (int c = edge; c < img.cols - edge; ++c)
            if (isHardNegative(img, excluded, r, c, Thresh, locMax))
                addSample(*this, corners, cv::Point(c, r) - half, -1);
    const cv::Size padding = addImgOpt.borderNeg ? cv::Size(half.x, half.y) : cv::Size(0, 0);
    appendDescriptors(*this, windowDescriptors(hog, inImg, corners, padding));
}

cv::Mat HOGCompute::hardNegativeExclusion(const cv::Mat& mask) const
{
    const double margin = addImgOpt.fpMargin;
    if (margin <= 0)
        return mask;
    // A slice without a marked cord may still hold one: nothing of it is
    // taken as a negative.
    if (cv::countNonZero(mask) == 0)
        return cv::Mat(mask.size(), CV_8UC1, cv::Scalar(1));
    const int rx = cvRound(margin / pstrain[1]), ry = cvRound(margin / pstrain[0]);
    cv::Mat grown;
    cv::dilate(mask != 0, grown,
               cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * rx + 1, 2 * ry + 1)));
    return grown;
}

cv::Point HOGCompute::halfWindow() const
{
    return cv::Point(hog.winSize.width / 2, hog.winSize.height / 2);
}

cv::Size HOGCompute::initHOG(int nb, int bs, int cs, int bstr, int ws, bool signedGrad)
{
    hog.nbins = nb;
    hog.blockSize = cv::Size(bs, bs);
    hog.cellSize = cv::Size(cs, cs);
    hog.blockStride = cv::Size(bstr, bstr);
    hog.winSize = cv::Size(ws, ws);
    hog.signedGradient = signedGrad;
    return hog.winSize;
}

void HOGCompute::setPixelSize(const double* ps)
{
    pstrain[0] = ps[0];
    pstrain[1] = ps[1];
}

void HOGCompute::setSeg012(bool on) { addImgOpt.seg012 = on; }

int HOGCompute::getNfeatures() const { return static_cast<int>(class_label.size()); }

int HOGCompute::getNPosfeatures() const { return nbPos; }

const cv::Mat HOGCompute::rescale(const cv::Mat& img, const double* inps, int interpolation) const
{
    const cv::Point2d scale = trainingScale(inps, pstrain);
    cv::Mat out;
    cv::resize(img, out, cv::Size(0, 0), scale.x, scale.y, interpolation);
    return out;
}

cv::Size HOGCompute::rescaledSize(cv::Size size, const double* inps) const
{
    // The rounding cv::resize applies when it is given factors instead of a size.
    const cv::Point2d scale = trainingScale(inps, pstrain);
    return cv::Size(cv::saturate_cast<int>(size.width * scale.x),
                    cv::saturate_cast<int>(size.height * scale.y));
}

bool HOGCompute::validPixelSize(const double* ps)
{
    return ps[0] > 0 && ps[1] > 0 && std::isfinite(ps[0]) && std::isfinite(ps[1]);
}

std::string HOGCompute::rescaleProblem(cv::Size slice, const double* inps) const
{
    if (!validPixelSize(inps))
        return cv::format("has a pixel size that is not positive (%g x %g)", inps[0], inps[1]);
    // Checked in double before rescaledSize rounds: an int would wrap.
    const cv::Point2d scale = trainingScale(inps, pstrain);
    const char* fault = nullptr;
    if (slice.width * scale.x > maxRescaledSide || slice.height * scale.y > maxRescaledSide)
        fault = "large";
    else if (rescaledSize(slice, inps).empty())
        fault = "small";
    if (!fault)
        return std::string();
    return cv::format("is too %s for the training pixel size (%g x %g)", fault, pstrain[0],
                      pstrain[1]);
}

cv::Point HOGCompute::rescalePoint(cv::Point p, const double* inps) const
{
    // Pixel p covers [p, p + 1) along each axis; its centre lands in the
    // resampled pixel that covers (p + 0.5) * scale, as cv::resize aligns them.
    const cv::Point2d scale = trainingScale(inps, pstrain);
    return cv::Point(static_cast<int>(std::floor((p.x + 0.5) * scale.x)),
                     static_cast<int>(std::floor((p.y + 0.5) * scale.y)));
}

void HOGCompute::invrescale(const cv::Mat& img, cv::Mat& out, int interpolation) const
{
    CV_Assert(img.type() == out.type() && !out.empty());
    // resize keeps out's buffer when its size and type match, so a slice
    // view is written in place in its volume.
    cv::resize(img, out, out.size(), 0, 0, interpolation);
}

cv::Point HOGCompute::maskCenter(const cv::Mat& img, const double* inps) const
{
    CV_Assert(img.depth() == CV_8U);
    const cv::Rect box = nonZeroBox(img);
    if (box.width < 0)
        return cv::Point(-1, -1);
    cv::Point center(box.x + box.width / 2, box.y + box.height / 2);
    if (inps) {
        center.x = static_cast<int>(center.x * pstrain[1] / inps[1]);
        center.y = static_cast<int>(center.y * pstrain[0] / inps[0]);
    }
    return center;
}

cv::Point HOGCompute::massCenter(const cv::Mat& img)
{
    CV_Assert(img.type() == CV_8UC1);
    const cv::Moments m = cv::moments(img, true);
    if (m.m00 == 0)
        return cv::Point(-1, -1);
    return cv::Point(static_cast<int>(std::floor(m.m10 / m.m00 + 0.5)),
                     static_cast<int>(std::floor(m.m01 / m.m00 + 0.5)));
}

cv::Point HOGCompute::positiveCenter(const cv::Mat& mask) const
{
    return addImgOpt.posAtMass ? massCenter(mask) : maskCenter(mask, nullptr);
}

HOGCompute::VecPoint HOGCompute::nearNegatives(cv::Point center, const cv::Rect& box, int n)
{
    CV_Assert(n >= 0);
    const double a = std::max(1.0, box.width / 4.0), b = std::max(1.0, box.height / 4.0);
    VecPoint points;
    for (int k = 0; k < n; ++k) {
        const double theta = 2 * CV_PI * k / n;
        const cv::Point p = center + cv::Point(static_cast<int>(std::lround(a * std::cos(theta))),
                                               static_cast<int>(std::lround(b * std::sin(theta))));
        if (std::find(points.begin(), points.end(), p) == points.end())
            points.push_back(p);
    }
    return points;
}

float HOGCompute::localMaxima2D(const cv::Mat& img, std::vector<PointVal>& vpv, float thresh,
                                int ngtthresh) const
{
    CV_Assert(img.depth() == CV_32F && img.channels() == 1);
    if (img.rows < 3 || img.cols < 3)
        return -FLT_MAX;
    float maxval = img.at<float>(1, 1);
    for (int r = 1; r < img.rows - 1; ++r) {
        const float* above = img.ptr<float>(r - 1);
        const float* row = img.ptr<float>(r);
        const float* below = img.ptr<float>(r + 1);
        for (int c = 1; c < img.cols - 1; ++c) {
            const float v = row[c];
            if (v > maxval)
                maxval = v;
            if (v < thresh)
                continue;
            const int notSmaller = (v >= above[c - 1]) + (v >= above[c]) + (v >= above[c + 1]) +
                                   (v >= row[c - 1]) + (v >= row[c + 1]) + (v >= below[c - 1]) +
                                   (v >= below[c]) + (v >= below[c + 1]);
            if (notSmaller >= ngtthresh)
                vpv.push_back(PointVal{cv::Point(c, r), v});
        }
    }
    return maxval;
}

} // namespace zevra
