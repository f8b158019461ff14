// libFuzzer harness of the centerline text reader of zevra_eval
// (CenterlineEval::readDetectedText) against a reference of 8 rows, 10
// columns and 4 slices. A refused file must give an InputError; an accepted
// one is compared with the reference.
#include "CenterlineEval.h"
#include "FuzzSupport.h"
#include "Mat3D.h"

using namespace zevra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const CenterlineEval eval = [] {
        const int sizes[] = {8, 10, 4};
        cv::Mat ref(3, sizes, CV_8UC1, cv::Scalar(0));
        Mat3D r(ref);
        for (int z = 0; z < 3; ++z)
            r.getslice(z, 0).at<uchar>(2 + z, 3 + z) = 1;
        const double ps[2] = {0.5, 2};
        return CenterlineEval(ref, ps, "reference");
    }();
    const std::string path = fuzz::scratchPath("ctr.txt");
    fuzz::writeFile(path, data, size);
    try {
        const CenterlineEval::Result r = eval.compare(eval.readDetectedText(path));
        CenterlineEval::summaryLine(r.summary);
    } catch (const CenterlineEval::InputError&) {
    }
    return 0;
}
