#include "HOGCompute.h"

#include "OutputFile.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>

namespace zevra {

namespace {

// Resampling factors from pixel size `inps` to `pstrain`, along columns (x)
// and rows (y).
cv::Point2d trainingScale(const double* inps, const double* pstrain)
{
    CV_Assert(pstrain[0] > 0 && pstrain[1] > 0);
    return cv::Point2d(inps[1] / pstrain[1], inps[0] / pstrain[0]);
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
    }
    if (!out.commit())
        CV_Error(cv::Error::StsError, "cannot write model file " + name);
    return name;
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
    cv::FileStorage fs(name, cv::FileStorage::READ);
    read(fs);
    return name;
}

void HOGCompute::read(cv::FileStorage& fs)
{
    cv::FileNode node = fs["HOG"];
    if (node.isMap()) {
        // OpenCV only replaces the detector vector when the node holds one; a
        // model without one must not keep the detector read before.
        hog.svmDetector.clear();
        hog.read(node);
    }
    fs["ps0"] >> pstrain[0];
    fs["ps1"] >> pstrain[1];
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

void HOGCompute::invrescale(const cv::Mat& img, cv::Mat& out, int interpolation) const
{
    cv::Mat resized(out.rows, out.cols, out.type());
    cv::resize(img, resized, resized.size(), 0, 0, interpolation);
    // copyTo keeps out's buffer when size and type match, so a slice view
    // writes into its volume.
    resized.copyTo(out);
}

cv::Point HOGCompute::maskCenter(const cv::Mat& img, const double* inps) const
{
    CV_Assert(img.depth() == CV_8U);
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
        return cv::Point(-1, -1);
    cv::Point center(xmin + (xmax - xmin + 1) / 2, ymin + (ymax - ymin + 1) / 2);
    if (inps) {
        center.x = static_cast<int>(center.x * pstrain[1] / inps[1]);
        center.y = static_cast<int>(center.y * pstrain[0] / inps[0]);
    }
    return center;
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
