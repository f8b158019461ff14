// libFuzzer harness of the segmentation model reader: the text of a model
// file is read as zevra_detect -seg reads it (HOGSeg::loadText); a model it
// accepts then scores a small image around a centre, at its own training
// pixel size. A refused model must give the model error (a cv::Exception of
// code StsParseError); scoring may only end in a one-line error.
#include "FuzzSupport.h"
#include "HOGSeg.h"
#include "Report.h"

using namespace zevra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    HOGSeg seg;
    if (!fuzz::readModel(seg, data, size) || !HOGCompute::validPixelSize(seg.pstrain))
        return 0;
    cv::Mat centre(40, 40, CV_8UC1, cv::Scalar(0));
    centre.at<uchar>(18, 21) = 1;
    const double ps[4] = {seg.pstrain[0], seg.pstrain[1], 1, 1};
    cv::Mat svmout;
    try {
        seg.applysvm(fuzz::patternImage(40, 40), svmout, ps, &centre);
    } catch (const Error&) {
    }
    return 0;
}
