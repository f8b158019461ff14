// The detector of the detection tool: the linear HOG detector plus the
// routines that turn a response volume into a centerline, one point per
// axial slice.
//
// Every centerline routine fills the same result: `centerImg`, a CV_8U volume
// with the sizes of the response volume that is 1 at the chosen voxel of each
// slice and 0 elsewhere, and `ctrList`, exactly one point per slice (x =
// column, y = row).
#pragma once

#include "HOGSVM.h"

namespace zevra {

class HOGDetect : public HOGSVM {
public:
    HOGDetect();
    ~HOGDetect() override;

    // In every slice, the voxel of highest response (first in row-major order
    // on ties).
    virtual void centerline_maxslice(const cv::Mat& svmout, cv::Mat& centerImg,
                                     VecPoint& ctrList) const;

    // Replaces `centerImg` by a zero CV_8U volume shaped like `svmout` with a 1
    // at ctrList[z] in every slice z.
    static void drawCenterline(const cv::Mat& svmout, const VecPoint& ctrList, cv::Mat& centerImg);
};

} // namespace zevra
