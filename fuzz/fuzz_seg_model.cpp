// libFuzzer harness of the segmentation model reader: the text of a model
// file is read as zevra_detect -seg reads it (HOGSeg::loadText); a model it
// accepts then scores a small image around a centre, at its own training
// pixel size. A refused model must give the model error (a cv::Exception of
// code StsParseError); scoring may only end in a one-line error.
#include "FuzzSupport.h"
#include "HOGSeg.h"

using namespace zevra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    HOGSeg seg;
    try {
        seg.loadText(text);
    } catch (const cv::Exception& e) {
        if (e.code != cv::Error::StsParseError)
            throw;
        return 0;
    }
    if (!HOGCompute::validPixelSize(seg.pstrain))
        return 0;
    cv::Mat img(40, 40, CV_8UC1), centre(40, 40, CV_8UC1, cv::Scalar(0));
    for (int y = 0; y < img.rows; ++y)
        for (int x = 0; x < img.cols; ++x)
            img.at<uchar>(y, x) = static_cast<uchar>((x * 29 + y * 13) % 256);
    centre.at<uchar>(18, 21) = 1;
    const double ps[4] = {seg.pstrain[0], seg.pstrain[1], 1, 1};
    cv::Mat svmout;
    try {
        seg.applysvm(img, svmout, ps, &centre);
    } catch (const fuzz::Failure&) {
    }
    return 0;
}
