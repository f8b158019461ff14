// Memory for whole volumes.
//
// A volume is written in full soon after it is made. Its pages are mapped
// ahead, a few megabytes per system call shared out among the OpenMP
// threads, instead of one page fault per 4 KB page at the first write: on
// virtual machines, where a fault can take 10 µs or more, that nearly halves
// the time a fresh volume takes to come into use, and it costs nothing
// elsewhere. Large volumes ask for huge pages when the system has them free
// (see VolumeAllocator.cpp), and the pages of a few freed volumes serve the
// next ones of the same size. Matrices under 1 MB, and every matrix in
// sanitizer builds (whose checks need their own allocator), come from
// OpenCV's usual allocator.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <memory>

namespace zevra {

class VolumeAllocator : public cv::MatAllocator {
public:
    // An uninitialised matrix of `dims` dimensions of `sizes` and `type` from
    // the process's one VolumeAllocator. Throws cv::Exception when there is
    // no memory for it.
    static cv::Mat create(int dims, const int* sizes, int type);

    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                           cv::AccessFlag flags, cv::UMatUsageFlags usage) const override;
    bool allocate(cv::UMatData* data, cv::AccessFlag flags,
                  cv::UMatUsageFlags usage) const override;
    void deallocate(cv::UMatData* data) const override;

    // Whether this build maps volumes itself (not in sanitizer builds).
    static bool mapsVolumes();

    // Smallest matrix, in bytes, that is mapped on its own.
    static constexpr size_t kMappedBytes = size_t(1) << 20;

    // `n` uninitialised bytes for the whole contents of a file, made as a
    // volume's memory is; null when there is no memory for them. With
    // `mapAhead` false the pages are mapped only as they are first written,
    // for arrays sized for the worst case of which a part is used.
    struct Release {
        size_t mapped = 0; // bytes mapped, 0 when allocated with new[]
        void operator()(unsigned char* p) const;
    };
    using Bytes = std::unique_ptr<unsigned char[], Release>;
    static Bytes bytes(size_t n, bool mapAhead = true);
};

} // namespace zevra
