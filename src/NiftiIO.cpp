#include "NiftiIO.h"

#include "FileName.h"
#include "GzipMembers.h"
#include "Mat3D.h"
#include "OutputSet.h"
#include "Report.h"
#include "ResourceGuard.h"
#include "VolumeAllocator.h"

#include <libdeflate.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace zevra {

namespace {

const struct {
    int datatype;
    int depth;
} kTypeTable[] = {
    {DT_UINT8, CV_8U},  {DT_INT8, CV_8S},     {DT_UINT16, CV_16U},  {DT_INT16, CV_16S},
    {DT_INT32, CV_32S}, {DT_FLOAT32, CV_32F}, {DT_FLOAT64, CV_64F},
};

// "<name>_%06d" for a suffix of 0 or more, the name itself otherwise.
std::string suffixedName(const char* name, int suffix)
{
    if (suffix < 0)
        return name;
    char buf[16];
    std::snprintf(buf, sizeof buf, "_%06d", suffix);
    return std::string(name) + buf;
}

// Where and how a volume is written.
struct OutputFiles {
    std::string header; // file holding the header (and the data when single)
    std::string image;  // data file of a pair, empty for a single file
    bool compressed = false;
    int ftype = NIFTI_FTYPE_NIFTI1_1;
};

std::string outputType()
{
    const char* env = std::getenv("FSLOUTPUTTYPE");
    return env ? env : "";
}

// The extension of `name` decides the format; ".hdr"/".img" pairs become
// Analyze 7.5 when FSLOUTPUTTYPE names ANALYZE. A name without a known
// extension gets the one FSLOUTPUTTYPE asks for (".nii.gz" by default).
OutputFiles outputFiles(const std::string& name)
{
    const std::string type = outputType();
    const bool analyze = type.rfind("ANALYZE", 0) == 0;
    OutputFiles out;
    auto pair = [&](const std::string& base, bool gz) {
        const char* z = gz ? ".gz" : "";
        out.header = base + ".hdr" + z;
        out.image = base + ".img" + z;
        out.compressed = gz;
        out.ftype = analyze ? NIFTI_FTYPE_ANALYZE : NIFTI_FTYPE_NIFTI1_2;
    };
    auto single = [&](const std::string& base, bool gz) {
        out.header = base + (gz ? ".nii.gz" : ".nii");
        out.compressed = gz;
        out.ftype = NIFTI_FTYPE_NIFTI1_1;
    };
    for (const char* ext : {".hdr", ".img", ".hdr.gz", ".img.gz"}) {
        if (endsWith(name, ext)) {
            pair(name.substr(0, name.size() - std::strlen(ext)), endsWith(name, ".gz"));
            return out;
        }
    }
    if (endsWith(name, ".nii.gz") || endsWith(name, ".nii")) {
        const bool gz = endsWith(name, ".gz");
        single(name.substr(0, name.size() - (gz ? 7 : 4)), gz);
        return out;
    }
    if (type == "NIFTI")
        single(name, false);
    else if (type == "NIFTI_PAIR" || type == "ANALYZE")
        pair(name, false);
    else if (type == "NIFTI_PAIR_GZ" || type == "ANALYZE_GZ")
        pair(name, true);
    else
        single(name, true);
    return out;
}

struct NiftiImageDeleter {
    void operator()(nifti_image* nim) const { nifti_image_free(nim); }
};
using NiftiImagePtr = std::unique_ptr<nifti_image, NiftiImageDeleter>;

// ---- Reading ----

// Deflate cannot expand a byte into more than 1032 bytes: a compressed file
// claiming more voxels than that cannot hold them.
constexpr uint64_t kMaxInflation = 1032;

// A string niftiio allocated, taken over (empty for none).
std::string takeString(char* s)
{
    std::string text = s ? s : "";
    std::free(s);
    return text;
}

// The header file niftiio finds for `name` (which may lack an extension or
// name the data half of a pair), empty when there is none.
std::string headerFileOf(const std::string& name)
{
    return takeString(nifti_findhdrname(name.c_str()));
}

// The data file of a pair whose header is `header`, empty when there is none.
// niftiio would also take a single-file volume of the same name (p.nii for
// p.hdr), which holds other voxels: only a .img file is the pair's.
std::string dataFileOf(const std::string& header, int niftiType)
{
    std::string image = takeString(nifti_findimgname(header.c_str(), niftiType));
    std::string lower = image;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!endsWith(lower, ".img") && !endsWith(lower, ".img.gz"))
        image.clear();
    return image;
}

struct VolumeHeader {
    nifti_1_header hdr;
    bool swapped = false; // the file's byte order is not the machine's
};

uint32_t byteSwapped(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

// A volume file read through zlib: a plain file as it is, a gzip file
// decompressed, its checksum verified when it is read to its end. Once the
// header has said how much a gzip file holds, the rest may come from the
// whole file decompressed by libdeflate (see inflateWhole), two to three
// times quicker, the length and checksum of each member verified on the way.
class InputFile {
public:
    explicit InputFile(const std::string& path) : path_(path)
    {
        struct stat st;
        if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return;
        size_ = static_cast<uint64_t>(st.st_size);
        gz_ = gzopen(path.c_str(), "rb");
        if (gz_)
            gzbuffer(gz_, 1 << 17);
    }
    ~InputFile()
    {
        if (gz_)
            gzclose_r(gz_);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Reads the 348 bytes of a NIfTI-1 or Analyze header in the machine's
    // byte order; false when there are fewer or they are no such header.
    bool readHeader(VolumeHeader& vh)
    {
        nifti_1_header& h = vh.hdr;
        if (!read(&h, sizeof h))
            return false;
        const uint32_t size = static_cast<uint32_t>(h.sizeof_hdr);
        if (size == sizeof h)
            return true;
        if (byteSwapped(size) != sizeof h)
            return false;
        swap_nifti_header(&h, NIFTI_VERSION(h) != 0);
        vh.swapped = true;
        return true;
    }

    // Whether the file can hold `total` bytes (decompressed) at all; a
    // compressed file that can is decompressed whole when it holds about
    // that much.
    bool couldHold(uint64_t total)
    {
        if (!gz_)
            return false;
        if (gzdirect(gz_))
            return total <= size_;
        if (total > size_ * kMaxInflation)
            return false;
        inflateWhole(total);
        return true;
    }

    // Exactly `bytes` bytes, or false.
    bool read(void* buffer, uint64_t bytes)
    {
        if (whole_) {
            if (bytes > wholeSize_ - pos_)
                return false;
            std::memcpy(buffer, whole_.get() + pos_, bytes);
            pos_ += bytes;
            return true;
        }
        char* p = static_cast<char*>(buffer);
        while (bytes > 0 && gz_) {
            const unsigned chunk = static_cast<unsigned>(std::min<uint64_t>(bytes, 1u << 30));
            if (gzread(gz_, p, chunk) != static_cast<int>(chunk))
                return false;
            p += chunk;
            bytes -= chunk;
            pos_ += chunk;
        }
        return bytes == 0;
    }

    // Whether skipTo() may go back: the file is plain or decompressed whole,
    // so that reading part of it again costs no more than the first time.
    bool rereadable() const { return inflated() || (gz_ && gzdirect(gz_)); }
    bool inflated() const { return whole_ != nullptr; }

    // The next `bytes` bytes where they lie in the decompressed file, which
    // the caller may change, or null when the file is not decompressed whole
    // or holds fewer.
    unsigned char* view(uint64_t bytes)
    {
        if (!whole_ || bytes > wholeSize_ - pos_)
            return nullptr;
        unsigned char* p = whole_.get() + pos_;
        pos_ += bytes;
        return p;
    }

    // Moves to byte `offset` of the (decompressed) file: forward, or back
    // when the file is rereadable().
    bool skipTo(uint64_t offset)
    {
        if (whole_) {
            if (offset > wholeSize_)
                return false;
            pos_ = offset;
            return true;
        }
        if (!gz_ || (offset < pos_ && !gzdirect(gz_)))
            return false;
        if (offset == pos_)
            return true;
        if (gzseek(gz_, static_cast<z_off_t>(offset), SEEK_SET) != static_cast<z_off_t>(offset))
            return false;
        pos_ = offset;
        return true;
    }

    // Reads the rest of a compressed file, which checks its length and
    // checksum: false when it is damaged or cut short.
    bool readToEnd()
    {
        if (whole_) {
            pos_ = wholeSize_;
            return true;
        }
        if (!gz_)
            return false;
        if (gzdirect(gz_))
            return true;
        std::vector<char> scratch(1 << 16);
        int got;
        while ((got = gzread(gz_, scratch.data(), static_cast<unsigned>(scratch.size()))) > 0)
            pos_ += static_cast<uint64_t>(got);
        int err = Z_OK;
        gzerror(gz_, &err);
        return got == 0 && err == Z_OK;
    }

private:
    // Decompresses the gzip file into whole_, when it holds no more than the
    // `needed` bytes the header accounts for and kLeadBytes: its last
    // member, whose size the file's trailer gives, and any members before
    // it (the header member of the volumes this program writes). False,
    // leaving the file to zlib, for anything else (more in the file, bytes
    // after the last member, damage, more than 4 GB in the last member) and
    // when memory is short. The room is bounded before it is made. A file
    // whose members are all indexed (as this program writes them) is
    // decompressed member by member on the OpenMP threads.
    bool inflateWhole(uint64_t needed)
    {
        const uint64_t memory = static_cast<uint64_t>(ResourceGuard::physicalMemory());
        if (size_ < 18 || size_ > memory / 4)
            return false;
        std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path_.c_str(), "rb"), &std::fclose);
        if (!f)
            return false;
        const VolumeAllocator::Bytes in = VolumeAllocator::bytes(size_);
        if (!in || std::fread(in.get(), 1, size_, f.get()) != size_ || in[0] != 0x1f ||
            in[1] != 0x8b)
            return false;
        const unsigned char* t = in.get() + size_ - 4;
        const uint64_t last =
            uint64_t(t[0]) | uint64_t(t[1]) << 8 | uint64_t(t[2]) << 16 | uint64_t(t[3]) << 24;
        const uint64_t room = std::min(needed, size_ * kMaxInflation) + kLeadBytes;
        if (last > room || room > memory / 2)
            return false;
        // The files written here: every member at once.
        if (const auto members = GzipMembers::index(in.get(), size_)) {
            uint64_t total = 0;
            for (const GzipMembers::Member& m : *members)
                total += m.size;
            if (total > room || total < pos_)
                return false;
            VolumeAllocator::Bytes out = VolumeAllocator::bytes(total);
            if (!out || !GzipMembers::inflate(in.get(), *members, out.get()))
                return false;
            whole_ = std::move(out);
            wholeSize_ = total;
            return true;
        }
        // Left unset: only what is decompressed is written.
        VolumeAllocator::Bytes out = VolumeAllocator::bytes(room);
        std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
            libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
        if (!out || !d)
            return false;
        uint64_t at = 0, total = 0;
        size_t used = 0, got = 0;
        while (at < size_) {
            if (libdeflate_gzip_decompress_ex(d.get(), in.get() + at, size_ - at, out.get() + total,
                                              room - total, &used, &got) != LIBDEFLATE_SUCCESS)
                return false;
            at += used;
            total += got;
        }
        // The header already read through zlib lies within.
        if (got != last || total < pos_)
            return false;
        whole_ = std::move(out);
        wholeSize_ = total;
        return true;
    }

    // Decompressed bytes of the members before the last one that are read
    // without zlib.
    static constexpr uint64_t kLeadBytes = 1 << 20;

    const std::string path_;
    gzFile gz_ = nullptr;
    VolumeAllocator::Bytes whole_; // the decompressed file, when inflated whole
    uint64_t wholeSize_ = 0;
    uint64_t size_ = 0; // bytes on disk
    uint64_t pos_ = 0;  // bytes read so far (decompressed)
};

// Size along dimension i (1 to 7); 1 beyond the header's dimensionality.
int extent(const nifti_1_header& h, int i)
{
    return i <= h.dim[0] ? h.dim[i] : 1;
}

uint64_t voxelCount(const nifti_1_header& h)
{
    uint64_t n = 1;
    for (int i = 1; i <= 7; ++i)
        n *= static_cast<uint64_t>(extent(h, i));
    return n;
}

// Where the voxels start: at least past the header in a single file.
double smallestDataOffset(const nifti_1_header& h)
{
    return NIFTI_ONEFILE(h) ? 352.0 : 0.0;
}

uint64_t dataOffset(const nifti_1_header& h)
{
    return static_cast<uint64_t>(h.vox_offset);
}

// Refuses, before anything is allocated, a header whose sizes, data type or
// data offset cannot describe a volume we read.
void checkHeader(const VolumeHeader& vh, const std::string& name)
{
    const nifti_1_header& h = vh.hdr;
    if (h.dim[0] < 1 || h.dim[0] > 7)
        fail(stderr, "Error, %s has dim[0] = %d in its header, expected 1 to 7.\n", name.c_str(),
             h.dim[0]);
    for (int i = 1; i <= h.dim[0]; ++i)
        if (h.dim[i] < 1)
            fail(stderr, "Error, %s has a size of %d along dimension %d.\n", name.c_str(), h.dim[i],
                 i);
    // A fifth or further dimension (vector components, ...) would be read as
    // its first entry only.
    for (int i = 5; i <= 7; ++i)
        if (extent(h, i) > 1)
            fail(stderr, "Error, %s has %d dimensions, more than the 4 supported.\n", name.c_str(),
                 h.dim[0]);
    if (NiftiIO::matDepth(h.datatype) < 0)
        fail(stderr, "Warning, cannot support %d yet.\n", h.datatype);
    const double minOffset = smallestDataOffset(h);
    // The upper bound only keeps the conversion to an integer defined; the
    // file's size decides.
    if (!(h.vox_offset >= minOffset && h.vox_offset < 1e18))
        fail(stderr, "Error, %s has a voxel data offset (vox_offset) of %g, expected %g or more.\n",
             name.c_str(), std::isnan(h.vox_offset) ? NAN : h.vox_offset, minOffset);
}

// NaN and infinite values of a floating-point volume read as 0.
template <typename T> void zeroNonFinite(T* v, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i]))
            v[i] = 0;
}

void zeroNonFinite(void* v, size_t n, int depth)
{
    if (depth == CV_32F)
        zeroNonFinite(static_cast<float*>(v), n);
    else if (depth == CV_64F)
        zeroNonFinite(static_cast<double*>(v), n);
}

// The linear map that takes [vmin, vmax] onto [imin, imax]; every value
// goes to imin when vmin == vmax.
struct LinearMap {
    double alpha = 0, beta = 0;
    LinearMap(double vmin, double vmax, double imin, double imax)
        : beta(imin), vmin(vmin), vmax(vmax), imin(imin), imax(imax)
    {
        if (!(vmax > vmin))
            return;
        alpha = (imax - imin) / (vmax - vmin);
        beta = (vmax * imin - vmin * imax) / (vmax - vmin);
        // convertTo scales in single precision: a range too narrow or too
        // wide for that (floats all below 1e-38, doubles spanning +-1e308 or
        // all below 1e-308) is mapped in double precision instead, through
        // the share of the range below each value.
        const float a = static_cast<float>(alpha), b = static_cast<float>(beta);
        wide = !std::isnormal(a) || !std::isfinite(b) ||
               !std::isfinite(a * static_cast<float>(vmax)) ||
               !std::isfinite(a * static_cast<float>(vmin));
    }

    // `src` mapped into `dst` of depth `depth` (-1: src's), saturated as
    // convertTo does.
    void apply(const cv::Mat& src, cv::Mat& dst, int depth) const
    {
        if (!wide) {
            src.convertTo(dst, depth, alpha, beta);
            return;
        }
        const bool finite = std::isfinite(vmax - vmin);
        const double low = finite ? vmin : 0.5 * vmin,
                     span = finite ? vmax - vmin : 0.5 * vmax - 0.5 * vmin;
        const double scale = finite ? 1 : 0.5;
        cv::Mat exact;
        src.convertTo(exact, CV_64F);
        exact.forEach<double>(
            [&](double& x, const int*) { x = imin + (scale * x - low) / span * (imax - imin); });
        exact.convertTo(dst, depth < 0 ? src.depth() : CV_MAT_DEPTH(depth));
    }

private:
    bool wide = false;
    double vmin, vmax, imin, imax;
};

} // namespace

// The voxels of a volume being read: where they lie in the file, their
// layout, and what each of them needs once read (the machine's byte order,
// 0 for non-finite values). They can be copied into a volume whole, or
// handed over run by run, converted as they come, without a volume of the
// stored type: on some machines mapping that fresh memory took longer than
// the reading.
class VoxelStream {
public:
    VoxelStream(InputFile& data, uint64_t offset, int nx, int ny, int nz, int nt, int depth,
                bool swapped, const std::string& name, const char* filename)
        : depth(depth), count(uint64_t(nx) * ny * nz * nt), elem(CV_ELEM_SIZE1(depth)), data_(data),
          offset_(offset), nx_(nx), ny_(ny), nz_(nz), nt_(nt), swapped_(swapped), name_(name),
          filename_(filename)
    {
    }

    const int depth;      // stored OpenCV depth
    const uint64_t count; // voxels
    const size_t elem;    // bytes per voxel

    // A volume of the file's layout and OpenCV depth `d`, or a one-line
    // error when there is no memory for it.
    cv::Mat newVolume(int d) const
    {
        const uint64_t bytes = count * CV_ELEM_SIZE1(d);
        // More than the machine's memory cannot be read (and OpenCV's
        // allocator leaks a small record when its own allocation fails).
        if (static_cast<double>(bytes) > ResourceGuard::physicalMemory())
            noMemory(bytes);
        try {
            return Mat3D::newVolume(ny_, nx_, nz_, nt_, CV_MAKETYPE(d, 1));
        } catch (const std::exception&) { // std::bad_alloc, or OpenCV's own
            noMemory(bytes);
        }
    }

    // The voxels, in the stored type, copied into `dst` (count * elem bytes).
    void readAll(void* dst)
    {
        if (!data_.skipTo(offset_) || !data_.read(dst, count * elem) || !data_.readToEnd())
            failRead();
        prepare(dst, count);
    }

    // Whether forEachRun() may be called more than once.
    bool rereadable() const { return data_.rereadable(); }

    // Calls take(run, first) for consecutive runs of voxels in the stored
    // type, as one-row matrices, `first` being the index of a run's first
    // voxel; every run but the last holds a multiple of 64 voxels.
    template <typename Take> void forEachRun(Take take)
    {
        if (!data_.skipTo(offset_))
            failRead();
        const uint64_t runVoxels = std::max<uint64_t>(64, kRunBytes / elem / 64 * 64);
        std::vector<unsigned char> scratch;
        bool inPlace = true;
        for (uint64_t first = 0; first < count; first += runVoxels) {
            const uint64_t n = std::min(runVoxels, count - first);
            // A decompressed file is read where it lies, prepared on the first
            // pass only, when its voxels are aligned for their type there. The
            // alignment is the data offset's, the same for every run.
            unsigned char* p = data_.view(n * elem);
            const bool here = p && reinterpret_cast<uintptr_t>(p) % elem == 0;
            if (!here) {
                scratch.resize(n * elem);
                if (p)
                    std::memcpy(scratch.data(), p, n * elem);
                else if (!data_.read(scratch.data(), n * elem))
                    failRead();
                p = scratch.data();
            }
            if (!here || !prepared_)
                prepare(p, n);
            inPlace = inPlace && here;
            take(cv::Mat(1, static_cast<int>(n), CV_MAKETYPE(depth, 1), p), first);
        }
        prepared_ = inPlace;
        if (!data_.readToEnd())
            failRead();
    }

private:
    static constexpr uint64_t kRunBytes = 1 << 20;

    void prepare(void* p, uint64_t n) const
    {
        if (swapped_ && elem > 1)
            nifti_swap_Nbytes(n, static_cast<int>(elem), p);
        zeroNonFinite(p, n, depth);
    }

    [[noreturn]] void noMemory(uint64_t bytes) const
    {
        fail(stderr, "Error, not enough memory for the %llu MB of voxels of %s.\n",
             static_cast<unsigned long long>(bytes >> 20), name_.c_str());
    }

    [[noreturn]] void failRead() const
    {
        fail(stderr, "Error opening and reading %s.\n", filename_);
    }

    InputFile& data_;
    const uint64_t offset_;
    const int nx_, ny_, nz_, nt_;
    const bool swapped_;
    const std::string name_;
    const char* const filename_;
    bool prepared_ = false; // a decompressed file's voxels already prepared in place
};

namespace {

// ---- Writing ----

// A volume file written under a temporary name, then moved into place or
// handed to the run's set of outputs. A compressed one is gzip, compressed
// by libdeflate at level 6 (the size zlib's default gives, three to four
// times quicker): small writes are gathered, a large one (the voxels) is
// compressed where it lies, each batch as indexed members of 1 MB (see
// GzipMembers), side by side; a file of several members is still one gzip
// file to every reader.
class PendingFile {
public:
    PendingFile(const std::string& path, bool compressed)
        : file_(std::make_unique<OutputFile>(path)), compressed_(compressed)
    {
        fp_ = std::fopen(file_->tempPath().c_str(), "wb");
    }
    ~PendingFile() { close(); }
    bool isOpen() const { return fp_ != nullptr; }
    bool write(const void* data, size_t bytes)
    {
        if (!fp_)
            return false;
        if (!compressed_)
            return std::fwrite(data, 1, bytes, fp_) == bytes;
        const char* p = static_cast<const char*>(data);
        if (bytes < kGatherBytes) {
            gathered_.insert(gathered_.end(), p, p + bytes);
            return true;
        }
        return flushGathered() && writeMembers(p, bytes);
    }
    bool close()
    {
        if (!fp_)
            return true;
        const bool flushed = flushGathered();
        const bool ok = std::fclose(fp_) == 0 && flushed;
        fp_ = nullptr;
        return ok;
    }
    // Moves the file into place, or into `staged` when given.
    bool commit(OutputSet* staged)
    {
        return staged ? staged->add(std::move(file_)) : file_->commit();
    }

private:
    static constexpr size_t kGatherBytes = 1 << 16;

    bool flushGathered()
    {
        if (!compressed_ || gathered_.empty())
            return true;
        const bool ok = writeMembers(gathered_.data(), gathered_.size());
        gathered_.clear();
        return ok;
    }

    // `bytes` bytes as indexed gzip members, compressed side by side.
    bool writeMembers(const char* data, size_t bytes)
    {
        return GzipMembers::compress(data, bytes, 6, [this](const unsigned char* p, size_t n) {
            return std::fwrite(p, 1, n, fp_) == n;
        });
    }

    std::unique_ptr<OutputFile> file_;
    const bool compressed_;
    FILE* fp_ = nullptr;
    std::vector<char> gathered_;
};

// What went wrong when writing a volume, and with which file.
struct WriteFailure {
    enum Kind { None, CannotCreateHeader, CannotWrite } kind = None;
    std::string file;
};

// Writes the header and data of a volume; temporary files are removed again
// when anything fails. The data file of a pair goes into place before its
// header, so a header is never seen without its data. With `staged`, the
// finished files are handed to that set of outputs instead.
WriteFailure writeVolumeFiles(const OutputFiles& files, const nifti_1_header& hdr, const void* data,
                              size_t bytes, OutputSet* staged)
{
    PendingFile header(files.header, files.compressed);
    if (!header.isOpen())
        return {WriteFailure::CannotCreateHeader, files.header};
    if (!header.write(&hdr, sizeof hdr))
        return {WriteFailure::CannotWrite, files.header};
    if (files.image.empty()) {
        // Single file: the header is followed by an empty extension flag and
        // the data at offset 352.
        const char extender[4] = {0, 0, 0, 0};
        if (!header.write(extender, sizeof extender) || !header.write(data, bytes) ||
            !header.close() || !header.commit(staged))
            return {WriteFailure::CannotWrite, files.header};
        return {};
    }
    PendingFile image(files.image, files.compressed);
    if (!image.isOpen() || !image.write(data, bytes) || !image.close())
        return {WriteFailure::CannotWrite, files.image};
    if (!header.close())
        return {WriteFailure::CannotWrite, files.header};
    if (!image.commit(staged))
        return {WriteFailure::CannotWrite, files.image};
    if (!header.commit(staged))
        return {WriteFailure::CannotWrite, files.header};
    return {};
}

mat44 identity()
{
    mat44 m;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            m.m[i][j] = i == j ? 1.f : 0.f;
    return m;
}

} // namespace

NiftiIO::NiftiIO()
    : rigidmat(identity()), stdmat(identity()), sform_code(0), qform_code(1), min(0.f), max(0.f)
{
}

const mat44* NiftiIO::voxelToWorld() const
{
    if (sform_code > 0)
        return &stdmat;
    if (qform_code <= 0)
        return nullptr;
    static const mat44 unknown = [] {
        mat44 m;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                m.m[i][j] = NAN;
        return m;
    }();
    return qformScaled_ ? &rigidmat : &unknown;
}

std::vector<std::string> NiftiIO::filesWritten(const std::string& name)
{
    const OutputFiles files = outputFiles(name);
    if (files.image.empty())
        return {files.header};
    return {files.header, files.image};
}

int NiftiIO::niftiType(int depth)
{
    for (const auto& t : kTypeTable)
        if (t.depth == depth)
            return t.datatype;
    return -1;
}

int NiftiIO::matDepth(int datatype)
{
    for (const auto& t : kTypeTable)
        if (t.datatype == datatype)
            return t.depth;
    return -1;
}

cv::Mat NiftiIO::read(const char* filename, double* ps, int suffix,
                      const std::function<cv::Mat(VoxelStream&)>& take)
{
    const std::string name = suffixedName(filename, suffix);
    nifti_set_debug_level(0); // our own one-line messages replace the library's
    const std::string header = headerFileOf(name);
    VolumeHeader vh;
    InputFile headerFile(header);
    if (!headerFile.readHeader(vh))
        fail(stderr, "Error, could not read header info for %s.\n", name.c_str());
    const nifti_1_header& h = vh.hdr;
    checkHeader(vh, name);
    // Everything the header says is sound: niftiio may now derive the
    // geometry from it without complaint.
    NiftiImagePtr nim(nifti_convert_nhdr2nim(h, header.c_str()));
    if (!nim)
        fail(stderr, "Error, could not read header info for %s.\n", name.c_str());

    const bool single = NIFTI_ONEFILE(h);
    const std::string image = single ? header : dataFileOf(header, nim->nifti_type);
    // A separate header file is read to its end, so that a damaged
    // compressed one is not taken for a good one.
    if (!single && !headerFile.readToEnd())
        fail(stderr, "Error, could not read header info for %s.\n", name.c_str());
    InputFile separateData(single ? std::string() : image);
    InputFile& data = single ? headerFile : separateData;
    const uint64_t offset = dataOffset(h);
    const uint64_t bytes = voxelCount(h) * static_cast<uint64_t>(nim->nbyper);
    // Checked against the file before any buffer is made for it.
    if (image.empty() || !data.couldHold(offset + bytes))
        fail(stderr, "Error opening and reading %s.\n", filename);

    VoxelStream voxels(data, offset, h.dim[1], extent(h, 2), extent(h, 3), extent(h, 4),
                       matDepth(h.datatype), vh.swapped, name, filename);
    cv::Mat img = take(voxels);

    // The header's own spacings, even where niftiio would put 1 in place of
    // a zero or non-finite one: whoever needs them decides.
    ps[0] = h.pixdim[2];
    ps[1] = h.pixdim[1];
    ps[2] = h.pixdim[3];
    ps[3] = h.pixdim[4];

    sform_code = static_cast<short>(nim->sform_code);
    stdmat = nim->sto_xyz;
    qform_code = static_cast<short>(nim->qform_code);
    rigidmat = nim->qto_xyz;
    // niftiio builds the qform with 1 in place of a zero or non-finite
    // spacing: the matrix is kept to be written back, but does not place
    // voxels in the world.
    qformScaled_ = true;
    for (int i = 1; i <= 3; ++i)
        qformScaled_ = qformScaled_ && std::isfinite(h.pixdim[i]) && h.pixdim[i] != 0;
    min = nim->cal_min;
    max = nim->cal_max;
    return img;
}

namespace {

cv::Mat readWhole(VoxelStream& v)
{
    cv::Mat img = v.newVolume(v.depth);
    v.readAll(img.data);
    return img;
}

// The voxels converted run by run into a volume of depth `depth`, each value
// v becoming saturate(alpha * v + beta) as `map` makes it.
cv::Mat converted(VoxelStream& v, int depth, const LinearMap& map)
{
    cv::Mat out = v.newVolume(depth);
    const size_t elem = out.elemSize();
    v.forEachRun([&](const cv::Mat& run, uint64_t first) {
        cv::Mat dst(1, run.cols, out.type(), out.data + first * elem);
        map.apply(run, dst, depth);
    });
    return out;
}

} // namespace

cv::Mat NiftiIO::load(const char* filename, double* ps, int suffix)
{
    return read(filename, ps, suffix, readWhole);
}

cv::Mat NiftiIO::load(const char* filename, double* ps, int returntype, int /*suffix*/)
{
    return read(filename, ps, -1, [&](VoxelStream& v) {
        return converted(v, returntype < 0 ? v.depth : CV_MAT_DEPTH(returntype),
                         LinearMap(0, 1, 0, 1));
    });
}

cv::Mat NiftiIO::load(const char* filename, double* ps, int returntype, double imin, double imax,
                      int /*suffix*/)
{
    return read(filename, ps, -1, [&](VoxelStream& v) {
        // A compressed file that is not decompressed whole would be
        // decompressed twice: it is read into memory once instead.
        if (!v.rereadable())
            return rescaled(readWhole(v), returntype, imin, imax);
        double vmin = 0, vmax = 0;
        bool any = false;
        v.forEachRun([&](const cv::Mat& run, uint64_t) {
            double lo = 0, hi = 0;
            cv::minMaxLoc(run, &lo, &hi);
            vmin = any ? std::min(vmin, lo) : lo;
            vmax = any ? std::max(vmax, hi) : hi;
            any = true;
        });
        return converted(v, returntype < 0 ? v.depth : CV_MAT_DEPTH(returntype),
                         LinearMap(vmin, vmax, imin, imax));
    });
}

cv::Mat NiftiIO::rescaled(const cv::Mat& img, int returntype, double imin, double imax)
{
    // The layout of the volume does not matter for the extrema: look at the
    // whole buffer as one 2-D matrix.
    CV_Assert(img.isContinuous() && img.channels() == 1);
    const cv::Mat flat(static_cast<int>(img.total() / img.size[1]), img.size[1], img.type(),
                       img.data);
    double vmin = 0, vmax = 0;
    cv::minMaxLoc(flat, &vmin, &vmax);
    cv::Mat out;
    LinearMap(vmin, vmax, imin, imax).apply(img, out, returntype);
    return out;
}

void NiftiIO::save(const cv::Mat& mat, const char* rootname, const double* ps, int suffix,
                   OutputSet* staged) const
{
    const std::string name = suffixedName(rootname, suffix);
    const int datatype = niftiType(mat.depth());
    if (datatype < 0)
        fail(stderr, "Error, cannot write matrices of depth %d (%s).\n", mat.depth(), name.c_str());

    const int nx = mat.dims >= 3 ? mat.size[1] : mat.cols;
    const int ny = mat.dims >= 3 ? mat.size[0] : mat.rows;
    const int nz = mat.dims >= 3 ? mat.size[2] : 1;
    const int nt = mat.dims >= 4 ? mat.size[3] : 1;
    for (int n : {nx, ny, nz, nt})
        if (n > 32767)
            fail(stderr, "Error, a size of %d is too large for %s.\n", n, name.c_str());

    int dims[8] = {mat.dims, nx, ny, nz, nt, 1, 1, 1};
    NiftiImagePtr nim(nifti_make_new_nim(dims, datatype, 0));
    if (!nim)
        fail(stderr, "Error, could not write header info for %s.\n", name.c_str());

    nim->sform_code = sform_code;
    nim->sto_xyz = stdmat;
    nim->sto_ijk = nifti_mat44_inverse(stdmat);

    float dx, dy, dz;
    nim->qform_code = qform_code;
    nifti_mat44_to_quatern(rigidmat, &nim->quatern_b, &nim->quatern_c, &nim->quatern_d,
                           &nim->qoffset_x, &nim->qoffset_y, &nim->qoffset_z, &dx, &dy, &dz,
                           &nim->qfac);
    nim->cal_min = min;
    nim->cal_max = max;

    const float vox[4] = {static_cast<float>(ps[1]), static_cast<float>(ps[0]),
                          static_cast<float>(ps[2]), static_cast<float>(ps[3])};
    nim->dx = nim->pixdim[1] = vox[0];
    nim->dy = nim->pixdim[2] = vox[1];
    nim->dz = nim->pixdim[3] = vox[2];
    nim->dt = nim->pixdim[4] = vox[3];
    nim->qto_xyz = nifti_quatern_to_mat44(nim->quatern_b, nim->quatern_c, nim->quatern_d,
                                          nim->qoffset_x, nim->qoffset_y, nim->qoffset_z, nim->dx,
                                          nim->dy, nim->dz, nim->qfac);
    nim->qto_ijk = nifti_mat44_inverse(nim->qto_xyz);

    const OutputFiles files = outputFiles(name);
    nim->nifti_type = files.ftype;
    nim->iname_offset = files.image.empty() ? 352 : 0;
    const nifti_1_header hdr = nifti_convert_nim2nhdr(nim.get());

    const cv::Mat data = mat.isContinuous() ? mat : mat.clone();
    const size_t bytes = static_cast<size_t>(nim->nvox) * nim->nbyper;
    CV_Assert(data.total() * data.elemSize() >= bytes);

    const WriteFailure failure = writeVolumeFiles(files, hdr, data.data, bytes, staged);
    if (failure.kind == WriteFailure::CannotCreateHeader)
        fail(stderr, "Error, could not write header info for %s.\n", failure.file.c_str());
    if (failure.kind == WriteFailure::CannotWrite)
        fail(stderr, "Error writing %s.\n", failure.file.c_str());
}

} // namespace zevra
