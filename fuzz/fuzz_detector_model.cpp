// libFuzzer harness of the detector model reader: the text of a model file
// is read as zevra_detect reads it (HOGDetect::loadText); a model it accepts
// and would score with then scores a small image at its own training pixel
// size. A refused model must give the model error (a cv::Exception of code
// StsParseError); scoring may only end in a one-line error.
#include "FuzzSupport.h"
#include "HOGDetect.h"
#include "Report.h"

using namespace zevra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    HOGDetect det;
    if (!fuzz::readModel(det, data, size) || det.hog.svmDetector.empty() ||
        !HOGCompute::validPixelSize(det.pstrain))
        return 0;
    const double ps[4] = {det.pstrain[0], det.pstrain[1], 1, 1};
    cv::Mat svmout;
    try {
        det.applysvm(fuzz::patternImage(24, 24), svmout, ps, nullptr);
    } catch (const Error&) {
    }
    return 0;
}
