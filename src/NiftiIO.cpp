#include "NiftiIO.h"

#include "FileName.h"
#include "Mat3D.h"
#include "OutputSet.h"
#include "Report.h"

#include <znzlib.h>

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
    {DT_UINT8, CV_8U},  {DT_INT8, CV_8S},    {DT_UINT16, CV_16U},  {DT_INT16, CV_16S},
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
    std::string image; // data file of a pair, empty for a single file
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

// A volume file written through znzlib (plain or gzip) under a temporary
// name, then moved into place or handed to the run's set of outputs.
class PendingFile {
public:
    PendingFile(const std::string& path, bool compressed)
        : file_(std::make_unique<OutputFile>(path))
    {
        fp_ = znzopen(file_->tempPath().c_str(), "wb", compressed ? 1 : 0);
    }
    ~PendingFile() { close(); }
    bool isOpen() const { return !znz_isnull(fp_); }
    bool write(const void* data, size_t bytes) { return znzwrite(data, 1, bytes, fp_) == bytes; }
    bool close()
    {
        if (znz_isnull(fp_))
            return true;
        const bool ok = znzclose(fp_) == 0;
        fp_ = nullptr;
        return ok;
    }
    // Moves the file into place, or into `staged` when given.
    bool commit(OutputSet* staged)
    {
        return staged ? staged->add(std::move(file_)) : file_->commit();
    }

private:
    std::unique_ptr<OutputFile> file_;
    znzFile fp_ = nullptr;
};

enum class WriteStatus { Ok, CannotOpen, Failed };

// Writes the header and data of a volume; temporary files are removed again
// when anything fails. The data file of a pair goes into place before its
// header, so a header is never seen without its data.
WriteStatus writeVolumeFiles(const OutputFiles& files, const nifti_1_header& hdr, const void* data,
                             size_t bytes, OutputSet* staged)
{
    PendingFile header(files.header, files.compressed);
    if (!header.isOpen())
        return WriteStatus::CannotOpen;
    bool ok = header.write(&hdr, sizeof hdr);
    if (files.image.empty()) {
        // Single file: the header is followed by an empty extension flag and
        // the data at offset 352.
        const char extender[4] = {0, 0, 0, 0};
        ok = ok && header.write(extender, sizeof extender) && header.write(data, bytes);
        ok = header.close() && ok;
        ok = ok && header.commit(staged);
    } else {
        PendingFile image(files.image, files.compressed);
        if (!image.isOpen())
            return WriteStatus::CannotOpen;
        ok = ok && image.write(data, bytes);
        ok = header.close() && ok;
        ok = image.close() && ok;
        ok = ok && image.commit(staged) && header.commit(staged);
    }
    return ok ? WriteStatus::Ok : WriteStatus::Failed;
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
    return qform_code > 0 ? &rigidmat : nullptr;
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

cv::Mat NiftiIO::load(const char* filename, double* ps, int suffix)
{
    nifti_set_debug_level(0); // our own one-line messages replace the library's
    const std::string name = suffixedName(filename, suffix);
    // Header first (quiet at debug level 0), then the voxel file it names.
    NiftiImagePtr nim(nifti_image_read(name.c_str(), 0));
    if (!nim)
        fail(stderr, "\nError, could not read header info for %s.\n", name.c_str());
    znzFile fp = znzopen(nim->iname, "rb", nifti_is_gzfile(nim->iname));

    // Sizes beyond the header's dimensionality count as 1, whatever they hold.
    auto extent = [&](int i) { return i <= nim->dim[0] && nim->dim[i] > 0 ? nim->dim[i] : 1; };
    const int nx = extent(1), ny = extent(2), nz = extent(3), nt = extent(4);
    // A fifth or further dimension (vector components, ...) would be read as
    // its first entry only.
    for (int i = 5; i <= 7; ++i)
        if (extent(i) > 1)
            fail(stderr, "\nError, %s has %d dimensions, more than the 4 supported.\n",
                 name.c_str(), nim->dim[0]);
    const int depth = matDepth(nim->datatype);
    cv::Mat img;
    if (depth >= 0)
        img = Mat3D::newVolume(ny, nx, nz, nt, CV_MAKETYPE(depth, 1));
    // The whole voxel buffer, in file order and native byte order; a short
    // read (truncated or damaged file) is an error.
    const size_t bytes = static_cast<size_t>(nx) * ny * nz * nt * nim->nbyper;
    std::vector<char> scratch(depth >= 0 ? 0 : bytes);
    void* buffer = depth >= 0 ? static_cast<void*>(img.data) : scratch.data();
    const bool ok = !znz_isnull(fp) && znzseek(fp, nim->iname_offset, SEEK_SET) >= 0 &&
                    nifti_read_buffer(fp, buffer, bytes, nim.get()) == bytes;
    if (!znz_isnull(fp))
        znzclose(fp);
    if (!ok)
        fail(stderr, "\nError opening and reading %s.\n", filename);

    ps[0] = nim->dy;
    ps[1] = nim->dx;
    ps[2] = nim->dz;
    ps[3] = nim->dt;
    if (depth < 0)
        fail(stderr, "\nWarning, cannot support %d yet.\n", nim->datatype);

    sform_code = static_cast<short>(nim->sform_code);
    stdmat = nim->sto_xyz;
    qform_code = static_cast<short>(nim->qform_code);
    rigidmat = nim->qto_xyz;
    min = nim->cal_min;
    max = nim->cal_max;
    return img;
}

cv::Mat NiftiIO::load(const char* filename, double* ps, int returntype, int /*suffix*/)
{
    cv::Mat out;
    load(filename, ps, -1).convertTo(out, returntype);
    return out;
}

cv::Mat NiftiIO::load(const char* filename, double* ps, int returntype, double imin, double imax,
                      int /*suffix*/)
{
    return rescaled(load(filename, ps, -1), returntype, imin, imax);
}

cv::Mat NiftiIO::rescaled(const cv::Mat& img, int returntype, double imin, double imax)
{
    // The layout of the volume does not matter for the extrema: look at the
    // whole buffer as one 2-D matrix.
    CV_Assert(img.isContinuous() && img.channels() == 1);
    const cv::Mat flat(static_cast<int>(img.total() / img.size[1]), img.size[1], img.type(), img.data);
    double vmin = 0, vmax = 0;
    cv::minMaxLoc(flat, &vmin, &vmax);
    cv::Mat out;
    if (vmax > vmin) {
        const double alpha = (imax - imin) / (vmax - vmin);
        const double beta = (vmax * imin - vmin * imax) / (vmax - vmin);
        img.convertTo(out, returntype, alpha, beta);
    } else {
        // No contrast to stretch: every voxel becomes the low end of the range.
        img.convertTo(out, returntype, 0.0, imin);
    }
    return out;
}

void NiftiIO::save(const cv::Mat& mat, const char* rootname, const double* ps, int suffix,
                   OutputSet* staged) const
{
    const std::string name = suffixedName(rootname, suffix);
    const int datatype = niftiType(mat.depth());
    if (datatype < 0)
        fail(stderr, "\nError, cannot write matrices of depth %d (%s).\n", mat.depth(),
             name.c_str());

    const int nx = mat.dims >= 3 ? mat.size[1] : mat.cols;
    const int ny = mat.dims >= 3 ? mat.size[0] : mat.rows;
    const int nz = mat.dims >= 3 ? mat.size[2] : 1;
    const int nt = mat.dims >= 4 ? mat.size[3] : 1;
    for (int n : {nx, ny, nz, nt})
        if (n > 32767)
            fail(stderr, "\nError, a size of %d is too large for %s.\n", n, name.c_str());

    int dims[8] = {mat.dims, nx, ny, nz, nt, 1, 1, 1};
    NiftiImagePtr nim(nifti_make_new_nim(dims, datatype, 0));
    if (!nim)
        fail(stderr, "\nError, could not write header info for %s.\n", name.c_str());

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
                                          nim->qoffset_x, nim->qoffset_y, nim->qoffset_z,
                                          nim->dx, nim->dy, nim->dz, nim->qfac);
    nim->qto_ijk = nifti_mat44_inverse(nim->qto_xyz);

    const OutputFiles files = outputFiles(name);
    nim->nifti_type = files.ftype;
    nim->iname_offset = files.image.empty() ? 352 : 0;
    const nifti_1_header hdr = nifti_convert_nim2nhdr(nim.get());

    const cv::Mat data = mat.isContinuous() ? mat : mat.clone();
    const size_t bytes = static_cast<size_t>(nim->nvox) * nim->nbyper;
    CV_Assert(data.total() * data.elemSize() >= bytes);

    switch (writeVolumeFiles(files, hdr, data.data, bytes, staged)) {
    case WriteStatus::Ok:
        break;
    case WriteStatus::CannotOpen:
        fail(stderr, "\nError, could not write header info for %s.\n", name.c_str());
    case WriteStatus::Failed:
        fail(stderr, "\nError writing %s.\n", name.c_str());
    }
}

} // namespace zevra
