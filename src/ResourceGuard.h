// Memory and work a detection run will need, estimated before scoring from
// the sizes of the image and the model, and checked against limits so that a
// small file or an odd model cannot make a run take all memory or hours.
//
// Limits (environment variables, read at each check):
//   ZEVRA_MAX_MEMORY_MB  megabytes a run may need; default: the machine's
//                        physical memory.
//   ZEVRA_MAX_WORK       descriptor operations scoring may take (windows
//                        scored times descriptor length); default 1e12, about
//                        3 minutes of scoring on two cores and a hundred
//                        times what a 512 x 512 x 300 CT needs.
#pragma once

#include "CenterlineMethod.h"
#include "HOGSVM.h"

#include <opencv2/core.hpp>

namespace zevra {

struct ResourceNeed {
    double bytes = 0; // peak memory, input volume included
    double work = 0;  // windows scored times descriptor length
};

class ResourceGuard {
public:
    static constexpr double defaultWorkLimit = 1e12;
    // Working memory of the scoring engine per pixel of a resampled slice,
    // for each slice scored at the same time.
    static constexpr double bytesPerResampledPixel = 24;

    // What scoring `image` (the volume in the frame it is scored in, pixel
    // sizes `ps`) with `model` and finding its centerline with `method`
    // needs. `input` is the volume as read; `fullSlices` is false when only
    // a square around each slice's centre is scored (segmentation), which
    // then adds no work worth counting.
    static ResourceNeed detection(const HOGSVM& model, const cv::Mat& input, const cv::Mat& image,
                                  const double* ps, const CenterlineMethod& method,
                                  const CenterlineOptions& options, bool fullSlices);

    // The machine's physical memory in bytes (16 GB when it cannot be told).
    static double physicalMemory();
    // The limits in force (bytes, operations); a setting that is not a
    // positive number is an Error.
    static double memoryLimit();
    static double workLimit();

    // An Error naming the need and the variable that raises the limit when
    // `need` exceeds a limit.
    static void check(const ResourceNeed& need);
};

} // namespace zevra
