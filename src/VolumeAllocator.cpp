#include "VolumeAllocator.h"

#include <omp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>

// Linux 5.14 and later; older kernels refuse it, and pages are then mapped
// at their first write as usual.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

#if defined(__SANITIZE_ADDRESS__)
#define ZEVRA_SANITIZED_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define ZEVRA_SANITIZED_MEMORY 1
#endif
#endif

namespace zevra {

namespace {

size_t pageRounded(size_t bytes)
{
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

// Maps the pages of [p, p + bytes) for writing, in chunks shared out among
// the threads unless the caller is one of them already.
void populate(unsigned char* p, size_t bytes)
{
    const size_t chunk = size_t(4) << 20;
    const long chunks = static_cast<long>((bytes + chunk - 1) / chunk);
#pragma omp parallel for schedule(static) if (chunks > 1 && !omp_in_parallel())
    for (long i = 0; i < chunks; ++i) {
        const size_t at = static_cast<size_t>(i) * chunk;
        ::madvise(p + at, std::min(chunk, bytes - at), MADV_POPULATE_WRITE);
    }
}

// Fresh pages for `bytes`, mapped ahead; null when there is no memory.
unsigned char* mapped(size_t bytes)
{
    void* p = ::mmap(nullptr, pageRounded(bytes), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    populate(static_cast<unsigned char*>(p), bytes);
    return static_cast<unsigned char*>(p);
}

const VolumeAllocator& theAllocator()
{
    static const VolumeAllocator allocator;
    return allocator;
}

} // namespace

cv::Mat VolumeAllocator::create(int dims, const int* sizes, int type)
{
    cv::Mat m;
#ifndef ZEVRA_SANITIZED_MEMORY
    m.allocator = const_cast<VolumeAllocator*>(&theAllocator());
#endif
    m.create(dims, sizes, type);
    return m;
}

cv::UMatData* VolumeAllocator::allocate(int dims, const int* sizes, int type, void* data0,
                                        size_t* step, cv::AccessFlag flags,
                                        cv::UMatUsageFlags usage) const
{
    size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i)
        total *= static_cast<size_t>(sizes[i]);
    if (data0 || total < kMappedBytes)
        return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data0, step, flags, usage);
    // Dense rows, as OpenCV's own allocator lays them out.
    size_t s = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
        if (step)
            step[i] = s;
        s *= static_cast<size_t>(sizes[i]);
    }
    std::unique_ptr<cv::UMatData> u(new cv::UMatData(this));
    unsigned char* p = mapped(total);
    if (!p)
        throw std::bad_alloc(); // cv::Mat::create falls back on OpenCV's allocator
    u->data = u->origdata = p;
    u->size = total;
    return u.release();
}

bool VolumeAllocator::allocate(cv::UMatData* data, cv::AccessFlag, cv::UMatUsageFlags) const
{
    return data != nullptr;
}

void VolumeAllocator::deallocate(cv::UMatData* u) const
{
    if (!u)
        return;
    CV_Assert(u->urefcount == 0 && u->refcount == 0);
    ::munmap(u->origdata, pageRounded(u->size));
    delete u;
}

} // namespace zevra

namespace zevra {

VolumeAllocator::Bytes VolumeAllocator::bytes(size_t n)
{
#ifndef ZEVRA_SANITIZED_MEMORY
    if (n >= kMappedBytes)
        return Bytes(mapped(n), Release{n});
#endif
    return Bytes(new (std::nothrow) unsigned char[n], Release{});
}

void VolumeAllocator::Release::operator()(unsigned char* p) const
{
    if (!mapped)
        delete[] p;
    else if (p)
        ::munmap(p, pageRounded(mapped));
}

} // namespace zevra
