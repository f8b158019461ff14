#include "ResourceGuard.h"

#include "Mat3D.h"
#include "Report.h"

#include <omp.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zevra {

namespace {

// The value of the environment variable `name` as a positive number, or
// `fallback` when it is unset or empty.
double positiveSetting(const char* name, double fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || !(v > 0))
        fail(stdout, "Error: %s must be a positive number, got %s\n", name, text);
    return v;
}

std::string gigabytes(double bytes)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.1f GB", bytes / (1024.0 * 1024 * 1024));
    return text;
}

} // namespace

ResourceNeed ResourceGuard::detection(const HOGSVM& model, const cv::Mat& input,
                                      const cv::Mat& image, const double* ps,
                                      const CenterlineMethod& method,
                                      const CenterlineOptions& options, bool fullSlices)
{
    const Mat3D v(image);
    const int nz = v.getnslice();
    const double voxels = static_cast<double>(v.getslice(0, 0).total()) * nz;
    const cv::Size resampled = model.rescaledSize(v.getslice(0, 0).size(), ps);
    const double pixels = static_cast<double>(resampled.width) * resampled.height;
    // Slices are scored side by side when there are at least two per thread.
    const int threads = omp_get_max_threads();
    const int together = nz >= 2 * threads ? threads : 1;

    ResourceNeed need;
    // The volume as read and in the scoring frame, the responses and their
    // copy on the input's grid for writing, the centerline volume, and what
    // the method keeps per voxel.
    need.bytes = static_cast<double>(input.total() * input.elemSize()) +
                 static_cast<double>(image.total() * image.elemSize()) + voxels * (4 + 4 + 1) +
                 voxels * method.bytesPerVoxel(options) +
                 together * pixels * bytesPerResampledPixel;
    if (fullSlices)
        need.work = pixels * nz * static_cast<double>(model.hog.getDescriptorSize());
    return need;
}

double ResourceGuard::physicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return 16.0 * 1024 * 1024 * 1024;
    return static_cast<double>(pages) * static_cast<double>(pageSize);
}

double ResourceGuard::memoryLimit()
{
    return positiveSetting("ZEVRA_MAX_MEMORY_MB", physicalMemory() / (1024.0 * 1024)) * 1024.0 *
           1024;
}

double ResourceGuard::workLimit()
{
    return positiveSetting("ZEVRA_MAX_WORK", defaultWorkLimit);
}

void ResourceGuard::check(const ResourceNeed& need)
{
    const double memory = memoryLimit();
    if (need.bytes > memory)
        fail(stdout,
             "Error: this run needs about %s of memory, more than the %s allowed "
             "(ZEVRA_MAX_MEMORY_MB raises the limit)\n",
             gigabytes(need.bytes).c_str(), gigabytes(memory).c_str());
    const double work = workLimit();
    if (need.work > work)
        fail(stdout,
             "Error: scoring this image takes about %.2g descriptor operations, more than the "
             "%.2g allowed (ZEVRA_MAX_WORK raises the limit)\n",
             need.work, work);
}

} // namespace zevra
