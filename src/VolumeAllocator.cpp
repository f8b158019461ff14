#include "VolumeAllocator.h"

#include <omp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>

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

// Bytes of a transparent huge page, 0 when the system has none.
size_t hugePageBytes()
{
    static const size_t bytes = [] {
        std::ifstream f("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
        size_t n = 0;
        return f >> n ? n : 0;
    }();
    return bytes;
}

// Huge pages of `huge` bytes that the system has free without compacting
// memory: its free blocks of that size or more (/proc/buddyinfo: per zone,
// the free blocks of 1, 2, 4, ... pages).
size_t freeHugePages(size_t huge)
{
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    int order = 0;
    while ((page << order) < huge)
        ++order;
    std::ifstream f("/proc/buddyinfo");
    std::string line;
    size_t n = 0;
    while (std::getline(f, line)) {
        std::istringstream s(line);
        std::string word;
        for (int i = 0; i < 4; ++i) // "Node 0, zone Normal"
            s >> word;
        size_t count = 0;
        for (int o = 0; s >> count; ++o)
            if (o >= order)
                n += count << (o - order);
    }
    return n;
}

// Whether a mapping of `bytes` should ask for huge pages: large enough, and
// with twice as many free as it needs, so that none has to be made by
// compacting memory, which can take far longer than small pages would.
// Huge pages need far fewer page-table entries and faults: on a virtual
// machine where a 4 KB page took 11 µs to come into use, 2 MB of them took
// 0.2 to 5 µs per 4 KB.
bool wantsHugePages(size_t bytes, size_t huge)
{
    if (huge == 0 || bytes < 4 * huge)
        return false;
    return freeHugePages(huge) >= 2 * (bytes / huge + 1);
}

// The pages of up to four unmapped volumes, kept for the next volumes of the
// same lengths: a process that handles volume after volume of one size (a
// pipeline, a benchmark) maps them once. They are all given back before any
// volume of another length is mapped, so they never add to the memory the
// process's volumes take at their peak.
struct Spares {
    std::mutex lock;
    struct Pages {
        unsigned char* p = nullptr;
        size_t length = 0;
    } pages[4];
};

// Never destroyed: volumes held by other static objects may be freed after
// this file's statics would be.
Spares& spares()
{
    static Spares* s = new Spares;
    return *s;
}

// Spare pages of `length` bytes, or null after giving all spare pages back.
unsigned char* takeSpare(size_t length)
{
    Spares& s = spares();
    const std::lock_guard<std::mutex> guard(s.lock);
    for (Spares::Pages& k : s.pages)
        if (k.p && k.length == length) {
            unsigned char* p = k.p;
            k = {};
            return p;
        }
    for (Spares::Pages& k : s.pages) {
        if (k.p)
            ::munmap(k.p, k.length);
        k = {};
    }
    return nullptr;
}

// Pages of a volume no longer used: kept as spare ones, or given back.
void unmapped(unsigned char* p, size_t length)
{
    Spares& s = spares();
    {
        const std::lock_guard<std::mutex> guard(s.lock);
        for (Spares::Pages& k : s.pages)
            if (!k.p) {
                k = {p, length};
                return;
            }
    }
    ::munmap(p, length);
}

// Fresh pages for `bytes`, mapped ahead unless `ahead` is false (or the
// spare ones); null when there is no memory. With huge pages the mapping
// starts on a huge page.
unsigned char* mapped(size_t bytes, bool ahead = true)
{
    const size_t length = pageRounded(bytes);
    if (unsigned char* p = takeSpare(length))
        return p;
    const size_t huge = hugePageBytes();
    const bool hugePages = wantsHugePages(bytes, huge);
    const size_t extra = hugePages ? huge : 0;
    void* m =
        ::mmap(nullptr, length + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    unsigned char* p = static_cast<unsigned char*>(m);
    if (hugePages) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(p);
        unsigned char* start = p + ((huge - at % huge) % huge);
        if (start > p)
            ::munmap(p, static_cast<size_t>(start - p));
        if (p + length + extra > start + length)
            ::munmap(start + length, static_cast<size_t>(p + length + extra - (start + length)));
        p = start;
        ::madvise(p, length, MADV_HUGEPAGE);
    }
    if (ahead)
        populate(p, bytes);
    return p;
}

} // namespace

bool VolumeAllocator::mapsVolumes()
{
#ifdef ZEVRA_SANITIZED_MEMORY
    return false;
#else
    return true;
#endif
}

cv::Mat VolumeAllocator::create(int dims, const int* sizes, int type)
{
    cv::Mat m;
#ifndef ZEVRA_SANITIZED_MEMORY
    // The process's one, never destroyed: a volume held by a static object
    // may be freed after this function's statics would be.
    static VolumeAllocator* allocator = new VolumeAllocator;
    m.allocator = allocator;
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
    unmapped(u->origdata, pageRounded(u->size));
    delete u;
}

VolumeAllocator::Bytes VolumeAllocator::bytes(size_t n, bool mapAhead)
{
#ifndef ZEVRA_SANITIZED_MEMORY
    if (n >= kMappedBytes)
        return Bytes(mapped(n, mapAhead), Release{n});
#else
    (void)mapAhead;
#endif
    return Bytes(new (std::nothrow) unsigned char[n], Release{});
}

void VolumeAllocator::Release::operator()(unsigned char* p) const
{
    if (!mapped)
        delete[] p;
    else if (p)
        unmapped(p, pageRounded(mapped));
}

} // namespace zevra
