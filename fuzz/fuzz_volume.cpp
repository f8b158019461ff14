// libFuzzer harness of the volume reader (NiftiIO::load). The first byte
// chooses how the rest reaches the reader: 0 as a .nii file, 1 as a .nii.gz
// file of those very bytes (compressed data from the fuzzer), 2 as a .nii.gz
// file the harness compresses, 3 as a .hdr/.img pair (the header is the first
// 348 bytes). A file the reader refuses must give a one-line error; one it
// accepts must hold as many voxels as its sizes say.
#include "FuzzSupport.h"
#include "Mat3D.h"
#include "NiftiIO.h"
#include "Report.h"

#include <algorithm>
#include <cstdlib>

using namespace zevra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int mode = data[0] % 4;
    ++data;
    --size;
    std::string path;
    switch (mode) {
    case 0:
        path = fuzz::scratchPath("v.nii");
        fuzz::writeFile(path, data, size);
        break;
    case 1:
        path = fuzz::scratchPath("v.nii.gz");
        fuzz::writeFile(path, data, size);
        break;
    case 2:
        path = fuzz::scratchPath("w.nii.gz");
        fuzz::writeGzipFile(path, data, size);
        break;
    default: {
        path = fuzz::scratchPath("p.hdr");
        const size_t header = std::min<size_t>(size, 348);
        fuzz::writeFile(path, data, header);
        fuzz::writeFile(fuzz::scratchPath("p.img"), data + header, size - header);
    }
    }
    try {
        NiftiIO nii;
        double ps[4];
        const cv::Mat v = nii.load(path.c_str(), ps, -1);
        const Mat3D m(v);
        const size_t voxels = size_t(m.getslice(0, 0).total()) * m.getnslice() * m.getntime();
        if (voxels != v.total() || !v.isContinuous())
            std::abort();
        // The rescaling read of the detector and the float read of NONE.
        nii.load(path.c_str(), ps, CV_8U, 0, 255, -1);
        nii.load(path.c_str(), ps, CV_32F, -1);
    } catch (const Error&) {
    }
    return 0;
}
