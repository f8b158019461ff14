// libFuzzer harness of the detector model reader: the text of a model file
// is read as zevra_detect reads it (HOGDetect::loadText); a model it accepts
// and would score with then scores a small image at its own training pixel
// size. A refused model must give the model error (a cv::Exception of code
// StsParseError); scoring may only end in a one-line error.
#include "FuzzSupport.h"
#include "HOGDetect.h"

using namespace zevra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    HOGDetect det;
    try {
        det.loadText(text);
    } catch (const cv::Exception& e) {
        if (e.code != cv::Error::StsParseError)
            throw;
        return 0;
    }
    if (det.hog.svmDetector.empty() || !HOGCompute::validPixelSize(det.pstrain))
        return 0;
    // An image of 24 x 24 pixels with some structure.
    cv::Mat img(24, 24, CV_8UC1);
    for (int y = 0; y < img.rows; ++y)
        for (int x = 0; x < img.cols; ++x)
            img.at<uchar>(y, x) = static_cast<uchar>((x * 37 + y * 11) % 256);
    const double ps[4] = {det.pstrain[0], det.pstrain[1], 1, 1};
    cv::Mat svmout;
    try {
        det.applysvm(img, svmout, ps, nullptr);
    } catch (const fuzz::Failure&) {
    }
    return 0;
}
