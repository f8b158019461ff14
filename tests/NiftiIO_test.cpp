/*
 * Checks that volumes go through NiftiIO and come back unchanged, and that files it cannot take
 * end in one exact error message. A typical test builds a cv::Mat, saves it under a name in a
 * temporary folder, loads it again and compares bytes, spacings and matrices; the damage tests
 * edit the saved bytes in between. Sizes run rows, columns, slices, and spacings follow the same
 * order, so ps[0] belongs to the rows and ps[1] to the columns, the reverse of the file's order.
 * The last argument of save and load is a number for the file name, -1 for none. The nibabel tests
 * at the end swap volumes with an independent implementation through a folder of files and JSON
 * descriptions.
 */
#include "FileName.h"
#include "NiftiIO.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <zlib.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <tuple>

using namespace zevra;
using namespace zevra::test;

namespace {

// The seven element types that must survive a round trip. depthOf() searches this list too, so a
// type added here also needs its own case in depthName(), or it would be called float64.
const int kDepths[] = {CV_8U, CV_8S, CV_16U, CV_16S, CV_32S, CV_32F, CV_64F};

// These are numpy's names for the types, since they are exchanged with nibabel through the "dtype"
// entry of the JSON files. Whatever has no case of its own, CV_64F included, comes out as
// "float64".
const char* depthName(int depth)
{
    switch (depth) {
    case CV_8U: return "uint8";
    case CV_8S: return "int8";
    case CV_16U: return "uint16";
    case CV_16S: return "int16";
    case CV_32S: return "int32";
    case CV_32F: return "float32";
    default: return "float64";
    }
}

// Inverts depthName() by trying the listed depths one after the other.
int depthOf(const std::string& name)
{
    for (int d : kDepths)
        if (name == depthName(d))
            return d;
    // No matrix has depth -1, so an unknown name fails the comparison in the test instead of
    // passing as some type.
    return -1;
}

// Fills the matrix row by row, so the fourth value lands in m[0][3], the x translation. Sixteen
// values are read whatever the list holds; a shorter list would be read past its end.
mat44 makeMat44(std::initializer_list<float> v)
{
    mat44 m;
    auto it = v.begin();
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            m.m[i][j] = *it++;
    return m;
}

// A qform that is a proper rotation times the voxel sizes (what a qform can
// hold), an sform with shear, and a calibration range.
void setGeometry(NiftiIO& nii, const double* ps)
{
    // A turn of 0.3 radians about the z axis. It mixes the x and y axes, so swapped rows and
    // columns would show in the result.
    const float c = std::cos(0.3f), s = std::sin(0.3f);
    // The matrix maps (column, row, slice), so x takes the column spacing ps[1] and y the row
    // spacing ps[0].
    const float dx = static_cast<float>(ps[1]), dy = static_cast<float>(ps[0]),
                dz = static_cast<float>(ps[2]);
    // The first column, (c * dx, s * dx, 0), has length dx, and the others have lengths dy and dz.
    // A NIfTI header holds the qform as a rotation, an offset and the voxel spacings, so the
    // matrix comes back only if save() is given the same `ps` as this function.
    nii.rigidmat = makeMat44({c * dx, -s * dy, 0, 12.5f, s * dx, c * dy, 0, -7.25f, 0, 0, dz, 3.f, 0,
                              0, 0, 1});
    // The rows are stored in the header as they are, so shear and scales unrelated to `ps` are
    // allowed here.
    nii.stdmat = makeMat44({1.1f, 0.2f, 0.05f, -90.f, -0.1f, 0.9f, 0.3f, 40.f, 0.f, 0.15f, 2.2f,
                            -12.f, 0, 0, 0, 1});
    // The two codes differ so that a mix-up of qform and sform is noticed.
    nii.qform_code = 2;
    nii.sform_code = 3;
    nii.min = -1.5f;
    nii.max = 250.f;
}

// With a tolerance of 0 the elements must be equal. A NaN in either matrix fails at any tolerance.
void expectMat44Near(const mat44& a, const mat44& b, float tol)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(a.m[i][j], b.m[i][j], tol) << "element " << i << "," << j;
}

// Random voxels that are the same on each run: the seed comes from the depth and the number of
// voxels alone. Two volumes of equal depth and voxel count therefore hold the same values, even
// when their shapes differ.
cv::Mat randomVolume(std::initializer_list<int> sizes, int depth)
{
    cv::Mat v = volume(sizes, CV_MAKETYPE(depth, 1));
    // A one-row view of the same memory, so that filling it fills the volume whatever its number
    // of dimensions. It owns nothing and must not outlive `v`.
    cv::Mat flat(1, static_cast<int>(v.total()), v.type(), v.data);
    cv::RNG rng(static_cast<uint64>(depth) * 7919 + v.total());
    if (depth == CV_32F || depth == CV_64F)
        rng.fill(flat, cv::RNG::NORMAL, 0, 1000);
    else
        rng.fill(flat, cv::RNG::UNIFORM, -70000, 70000); // saturates to the full range
    return v;
}


// Works for two dimensions as well, where the sizes are the rows and the columns.
std::vector<int> sizesOf(const cv::Mat& m)
{
    return std::vector<int>(m.size.p, m.size.p + m.dims);
}

// Writes a volume file with niftiio itself, for data types the reader refuses.
void writeWithNiftiio(const std::string& path, int datatype,
                      std::array<int, 8> dims = {3, 4, 3, 2, 1, 1, 1, 1})
{
    // dims[0] is the number of dimensions and the sizes follow from the fastest one, so the
    // default means 4 columns, 3 rows and 2 slices. The last argument has niftiio allocate the
    // voxels too, which the write below needs.
    nifti_image* nim = nifti_make_new_nim(dims.data(), datatype, 1);
    // A failed assertion leaves this function only. The calling test goes on and then fails at its
    // own check of the file.
    ASSERT_NE(nim, nullptr);
    ASSERT_EQ(nifti_set_filenames(nim, path.c_str(), 0, 1), 0);
    nifti_image_write(nim);
    nifti_image_free(nim);
}

} // namespace

// ---------------------------------------------------------------- round trips

class NiftiRoundTrip : public testing::TestWithParam<std::tuple<int, int, const char*>> {};

// Runs for 7 depths, 3 dimension counts and 3 extensions, 63 cases in all. Reader and writer are
// separate objects, so what the reader reports must have come from the file and not from state
// left by save().
TEST_P(NiftiRoundTrip, KeepsValuesSizesAndGeometry)
{
    const auto [depth, ndims, ext] = GetParam();
    TempDir tmp;
    const cv::Mat v = ndims == 2   ? randomVolume({5, 7}, depth)
                      : ndims == 3 ? randomVolume({5, 7, 4}, depth)
                                   : randomVolume({5, 7, 3, 2}, depth);
    // Four different values, so that a swap of two spacings cannot go unnoticed.
    const double ps[4] = {0.7, 0.45, 2.5, 1.25};
    NiftiIO writer;
    setGeometry(writer, ps);
    const std::string name = tmp.path(std::string("vol") + ext);
    writer.save(v, name.c_str(), ps, -1);

    NiftiIO reader;
    // Four spacings are expected back even for a 2-D volume, so the array has room for four
    // whatever the dimensions.
    double got[4] = {0, 0, 0, 0};
    const cv::Mat r = reader.load(name.c_str(), got, -1);
    EXPECT_EQ(r.dims, ndims);
    EXPECT_EQ(sizesOf(r), sizesOf(v));
    EXPECT_EQ(r.type(), v.type());
    EXPECT_TRUE(sameBytes(r, v));
    // The header holds spacings in single precision: 0.7 comes back as the float nearest to it,
    // not as the double 0.7.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(got[i], static_cast<float>(ps[i])) << "pixel size " << i;
    EXPECT_EQ(reader.qform_code, 2);
    EXPECT_EQ(reader.sform_code, 3);
    // The qform passes through a quaternion and is computed again on reading, which costs some
    // rounding. The sform and the calibration range are stored as floats and must be exact.
    expectMat44Near(reader.rigidmat, writer.rigidmat, 1e-5f);
    expectMat44Near(reader.stdmat, writer.stdmat, 0.f);
    EXPECT_EQ(reader.min, -1.5f);
    EXPECT_EQ(reader.max, 250.f);
    // The voxels of a pair are in a second file named after the header.
    if (std::string(ext) == ".hdr") {
        EXPECT_TRUE(fileExists(tmp.path("vol.img")));
    }
    // No temporary file is left beside the outputs.
    for (const auto& e : std::filesystem::directory_iterator(tmp.dir()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

INSTANTIATE_TEST_SUITE_P(AllTypesLayoutsFormats, NiftiRoundTrip,
                         testing::Combine(testing::ValuesIn(kDepths), testing::Values(2, 3, 4),
                                          testing::Values(".nii", ".nii.gz", ".hdr")));

// A third dimension of size 1 is dropped on reading: 4 x 6 x 1 comes back as a plain matrix with 4
// rows and 6 columns, so the shape of such a volume is not kept.
TEST(NiftiIO, SingleSliceReadsAsTwoDimensions)
{
    TempDir tmp;
    const cv::Mat v = randomVolume({4, 6, 1}, CV_32F);
    const double ps[4] = {1, 1, 1, 1};
    NiftiIO nii;
    nii.save(v, tmp.path("one.nii").c_str(), ps, -1);
    double got[4];
    const cv::Mat r = nii.load(tmp.path("one.nii").c_str(), got, -1);
    EXPECT_EQ(r.dims, 2);
    EXPECT_EQ(r.rows, 4);
    EXPECT_EQ(r.cols, 6);
}

// The two matrices are told apart by their x translation, 1 for the sform and 2 for the qform, so
// one element shows which of them was chosen.
TEST(NiftiIO, VoxelToWorldPrefersSformThenQform)
{
    // As NIfTI readers choose: the sform when its code is set, else the
    // qform when its code is set, else no orientation at all.
    const struct {
        short sform, qform;
        float expectedOffset; // 1: the sform's, 2: the qform's, 0: none
    } cases[] = {{2, 1, 1}, {1, 0, 1}, {0, 1, 2}, {0, 0, 0}};
    for (const auto& c : cases) {
        TempDir tmp;
        NiftiIO nii;
        nii.sform_code = c.sform;
        nii.qform_code = c.qform;
        nii.stdmat.m[0][3] = 1;
        nii.rigidmat.m[0][3] = 2;
        const double ps[4] = {1, 1, 1, 1};
        nii.save(randomVolume({3, 4, 2}, CV_8U), tmp.path("v.nii").c_str(), ps, -1);
        NiftiIO in;
        double got[4];
        in.load(tmp.path("v.nii").c_str(), got, -1);
        const mat44* m = in.voxelToWorld();
        SCOPED_TRACE(testing::Message() << "sform " << c.sform << ", qform " << c.qform);
        if (c.expectedOffset == 0) {
            // With both codes 0 the result is null, so users of voxelToWorld() must check the
            // pointer before they read through it.
            EXPECT_EQ(m, nullptr);
        } else {
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->m[0][3], c.expectedOffset);
        }
    }
}

// Number 42 turns "vol" into "vol_000042", and the extension is added after the number. The load
// is given the bare name and the same number and has to find the file by itself.
TEST(NiftiIO, SuffixAppendsSixDigitNumber)
{
    // Without an extension in the name, the variable decides the format. It is set here so that
    // the expected file name does not depend on the environment the tests run in.
    ScopedEnv env("FSLOUTPUTTYPE", "NIFTI");
    TempDir tmp;
    const cv::Mat v = randomVolume({3, 3, 2}, CV_16S);
    const double ps[4] = {1, 1, 1, 1};
    NiftiIO nii;
    nii.save(v, tmp.path("vol").c_str(), ps, 42);
    EXPECT_TRUE(fileExists(tmp.path("vol_000042.nii")));
    double got[4];
    EXPECT_TRUE(sameBytes(nii.load(tmp.path("vol").c_str(), got, 42), v));
}

// One way of asking for a format, by extension or by environment, with the files it must produce.
// A null second entry in `files` stands for a single-file format.
struct OutputTypeCase {
    const char* env; // FSLOUTPUTTYPE, null for unset
    const char* name;
    const char* files[2]; // files expected to exist
};

class NiftiOutputType : public testing::TestWithParam<OutputTypeCase> {};

// Besides the names of the outputs, this checks their content by loading the first one. For the
// pairs that is the header, from which the reader must find the data file.
TEST_P(NiftiOutputType, ExtensionOrEnvironmentChoosesFiles)
{
    const OutputTypeCase& c = GetParam();
    ScopedEnv env("FSLOUTPUTTYPE", c.env);
    TempDir tmp;
    const cv::Mat v = randomVolume({3, 4, 2}, CV_32F);
    const double ps[4] = {1, 2, 3, 1};
    NiftiIO nii;
    nii.save(v, tmp.path(c.name).c_str(), ps, -1);
    for (const char* f : c.files) {
        if (f) {
            EXPECT_TRUE(fileExists(tmp.path(f))) << f;
        }
    }
    double got[4];
    EXPECT_TRUE(sameBytes(nii.load(tmp.path(c.files[0]).c_str(), got, -1), v));
}

// An extension in the name wins over the environment: "a.hdr" gives an uncompressed pair even
// under NIFTI_GZ. Asking for "a.img" writes the header beside it. A bare name with the variable
// unset gives a compressed single file.
INSTANTIATE_TEST_SUITE_P(
    Formats, NiftiOutputType,
    testing::Values(OutputTypeCase{nullptr, "a.nii", {"a.nii", nullptr}},
                    OutputTypeCase{nullptr, "a.nii.gz", {"a.nii.gz", nullptr}},
                    OutputTypeCase{nullptr, "a.hdr", {"a.hdr", "a.img"}},
                    OutputTypeCase{nullptr, "a.img", {"a.hdr", "a.img"}},
                    OutputTypeCase{nullptr, "a.hdr.gz", {"a.hdr.gz", "a.img.gz"}},
                    OutputTypeCase{"NIFTI_GZ", "a.hdr", {"a.hdr", "a.img"}},
                    OutputTypeCase{nullptr, "a", {"a.nii.gz", nullptr}},
                    OutputTypeCase{"NIFTI", "a", {"a.nii", nullptr}},
                    OutputTypeCase{"NIFTI_PAIR", "a", {"a.hdr", "a.img"}},
                    OutputTypeCase{"NIFTI_PAIR_GZ", "a", {"a.hdr.gz", "a.img.gz"}},
                    OutputTypeCase{"ANALYZE", "a", {"a.hdr", "a.img"}}));

TEST(NiftiIO, AnalyzeOutputWhenAsked)
{
    TempDir tmp;
    const cv::Mat v = randomVolume({5, 4, 3}, CV_16S);
    const double ps[4] = {0.5, 0.75, 3, 1};
    {
        // The variable is set for the two saves only. The load further down runs after the scope
        // has put the old value back, so it must recognise the format from the file.
        ScopedEnv env("FSLOUTPUTTYPE", "ANALYZE");
        NiftiIO nii;
        nii.save(v, tmp.path("an.hdr").c_str(), ps, -1);
        nii.save(v, tmp.path("ni.nii").c_str(), ps, -1);
    }
    const std::string hdr = readFile(tmp.path("an.hdr"));
    // A header of 348 bytes and nothing more. In a NIfTI file the last four of these bytes are the
    // magic, which is why the next check starts at 344.
    ASSERT_EQ(hdr.size(), 348u);
    EXPECT_EQ(hdr.substr(344, 4), std::string(4, '\0')); // no NIfTI magic
    EXPECT_TRUE(fileExists(tmp.path("an.img")));
    EXPECT_EQ(readFile(tmp.path("ni.nii")).substr(344, 3), "n+1"); // ".nii" stays NIfTI

    NiftiIO reader;
    double got[4];
    const cv::Mat r = reader.load(tmp.path("an.hdr").c_str(), got, -1);
    EXPECT_TRUE(sameBytes(r, v));
    // The spacings 0.5, 0.75 and 3 are exact in single precision, so no rounding is allowed for.
    EXPECT_EQ(got[0], 0.5);
    EXPECT_EQ(got[1], 0.75);
    EXPECT_EQ(got[2], 3.0);
}

TEST(NiftiIO, NiftiPairHeaderHasPairMagic)
{
    TempDir tmp;
    const cv::Mat v = randomVolume({2, 2, 2}, CV_8U);
    const double ps[4] = {1, 1, 1, 1};
    // Unset, so that an ANALYZE setting outside the tests cannot turn the ".hdr" into a header
    // without magic.
    ScopedEnv env("FSLOUTPUTTYPE", nullptr);
    NiftiIO nii;
    nii.save(v, tmp.path("p.hdr").c_str(), ps, -1);
    EXPECT_EQ(readFile(tmp.path("p.hdr")).substr(344, 3), "ni1");
    // Eight voxels of one byte each: the data file of a pair holds voxels from its first byte,
    // with no header or padding before them.
    EXPECT_EQ(readFile(tmp.path("p.img")).size(), 8u);
}

// ---------------------------------------------------------------- conversions

TEST(NiftiIO, ConvertingLoadKeepsValuesAndSaturates)
{
    TempDir tmp;
    cv::Mat v = volume({1, 4, 2}, CV_16S);
    const short vals[] = {-5, 0, 17, 300, 255, 256, 1, -32768};
    std::memcpy(v.data, vals, sizeof vals);
    const double ps[4] = {1, 1, 1, 1};
    NiftiIO nii;
    nii.save(v, tmp.path("s.nii").c_str(), ps, -1);
    double got[4];
    const cv::Mat u = nii.load(tmp.path("s.nii").c_str(), got, CV_8U, -1);
    const uchar want[] = {0, 0, 17, 255, 255, 255, 1, 0};
    ASSERT_EQ(u.depth(), CV_8U);
    ASSERT_EQ(u.dims, 3);
    EXPECT_EQ(std::memcmp(u.data, want, sizeof want), 0);
    // Single precision holds any 16-bit integer exactly, so this comparison needs no tolerance.
    const cv::Mat f = nii.load(tmp.path("s.nii").c_str(), got, CV_32F, -1);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(f.ptr<float>()[i], vals[i]);
}

// The mapping must use the smallest and largest voxel, 100 and 1100, and not the stored
// calibration range. Were 0..255 taken from the header, the voxel of 100 would come out as 100
// instead of 0.
TEST(NiftiIO, RangeMappingIgnoresCalibrationRange)
{
    TempDir tmp;
    cv::Mat v = volume({1, 5, 2}, CV_16S);
    const short vals[] = {100, 200, 300, 1100, 600, 100, 350, 101, 1099, 500};
    std::memcpy(v.data, vals, sizeof vals);
    const double ps[4] = {1, 1, 1, 1};
    NiftiIO nii;
    nii.min = 0;
    nii.max = 255;
    nii.save(v, tmp.path("r.nii.gz").c_str(), ps, -1);
    double got[4];
    const cv::Mat u = nii.load(tmp.path("r.nii.gz").c_str(), got, CV_8U, 0, 255, -1);
    ASSERT_EQ(u.depth(), CV_8U);
    // For example 350 gives 250 * 255 / 1000 = 63.75, rounded to 64. The voxel of 600 falls on
    // 127.5, where cvRound takes the even neighbour, 128.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(u.ptr<uchar>()[i], cvRound((vals[i] - 100) * 255.0 / 1000.0)) << i;
    const cv::Mat f = nii.load(tmp.path("r.nii.gz").c_str(), got, CV_32F, -1.0, 1.0, -1);
    // The first voxel is the smallest and the fourth the largest; they must hit the ends of the
    // target range exactly, with no rounding left over.
    EXPECT_EQ(f.ptr<float>()[0], -1.f);
    EXPECT_EQ(f.ptr<float>()[3], 1.f);
}

// With equal minimum and maximum the span is 0 and a scale computed by dividing by it would be
// infinite or NaN. The voxels must become the low end of the range instead.
TEST(NiftiIO, RangeMappingOfConstantVolumeGivesLowEnd)
{
    TempDir tmp;
    cv::Mat v = volume({3, 3, 3}, CV_32F);
    v.setTo(42.f);
    const double ps[4] = {1, 1, 1, 1};
    NiftiIO nii;
    nii.save(v, tmp.path("c.nii").c_str(), ps, -1);
    double got[4];
    // A low end of 10 tells the rule apart from a plain fill with zeros.
    for (double imin : {0.0, 10.0}) {
        const cv::Mat u = nii.load(tmp.path("c.nii").c_str(), got, CV_8U, imin, 255, -1);
        const cv::Mat flat(1, static_cast<int>(u.total()), CV_8U, u.data);
        EXPECT_EQ(cv::countNonZero(flat != imin), 0) << "imin " << imin;
    }
}

// Float ranges single precision cannot scale: every value below 1e-38
// (denormal floats), or doubles spanning +-1.7e308. Mapped onto 0..255 they
// keep their order and spread, read whole or run by run (compressed).
TEST(NiftiIO, RangeMappingOfExtremeRanges)
{
    // Five evenly spaced values each, apart from the small start of the first row. In "huge" the
    // span, 3.4e308, is beyond the largest double; in "tiny doubles" a scale of 255 / 4e-320 would
    // be.
    struct Case {
        const char* name;
        int depth;
        std::vector<double> values;
    };
    for (const Case& c : {Case{"denormal", CV_32F, {1e-41, 2.5e-39, 5e-39, 7.5e-39, 1e-38}},
                          Case{"huge", CV_64F, {-1.7e308, -0.85e308, 0, 0.85e308, 1.7e308}},
                          Case{"tiny doubles", CV_64F, {1e-320, 2e-320, 3e-320, 4e-320, 5e-320}}}) {
        for (const char* file : {"v.nii", "v.nii.gz"}) {
            SCOPED_TRACE(std::string(c.name) + " " + file);
            TempDir tmp;
            cv::Mat v = volume({1, 5, 1}, c.depth);
            for (int i = 0; i < 5; ++i) {
                if (c.depth == CV_32F)
                    v.ptr<float>()[i] = static_cast<float>(c.values[i]);
                else
                    v.ptr<double>()[i] = c.values[i];
            }
            const double ps[4] = {1, 1, 1, 1};
            // Saved by a temporary object, so the loading one starts without any state from the
            // writer.
            NiftiIO().save(v, tmp.path(file).c_str(), ps, -1);
            NiftiIO nii;
            double got[4];
            const cv::Mat u = nii.load(tmp.path(file).c_str(), got, CV_8U, 0, 255, -1);
            // The quarters of 255 are 63.75, 127.5 and 191.25. One step of tolerance is left for
            // rounding and for the few digits that denormal numbers keep.
            const uchar want[] = {0, 64, 128, 191, 255};
            for (int i = 0; i < 5; ++i)
                EXPECT_NEAR(u.ptr<uchar>()[i], want[i], 1) << i;
            // Mapping the volume in memory and mapping it while it is read must agree exactly,
            // with no tolerance.
            const cv::Mat direct = NiftiIO::rescaled(v, CV_8U, 0, 255);
            EXPECT_EQ(cv::norm(direct.reshape(1, 1), u.reshape(1, 1), cv::NORM_INF), 0);
        }
    }
}

// ---------------------------------------------------------------- failures

// The reader's and writer's errors: one message for standard error, thrown.
void expectVolumeError(const std::function<void()>& f, const std::string& text)
{
    const std::optional<Error> e = caughtError(f);
    ASSERT_TRUE(e) << "no error, expected " << text;
    EXPECT_EQ(e->stream(), Error::Stream::Err);
    EXPECT_EQ(e->text(), text);
    // The message without its line break, as an embedding program sees it.
    EXPECT_EQ(e->what(), text.substr(0, text.size() - 1));
}

// As expectVolumeError, for a message matching the regular expression `pattern`.
void expectVolumeErrorLike(const std::function<void()>& f, const std::string& pattern)
{
    const std::optional<Error> e = caughtError(f);
    ASSERT_TRUE(e) << "no error, expected " << pattern;
    EXPECT_EQ(e->stream(), Error::Stream::Err);
    EXPECT_TRUE(std::regex_match(e->text(), std::regex(pattern))) << e->text();
}

TEST(NiftiIOError, MissingFile)
{
    NiftiIO nii;
    double ps[4];
    expectVolumeError([&] { nii.load("/nonexistent/none.nii", ps, -1); },
                      "Error, could not read header info for /nonexistent/none.nii.\n");
}

// The 400 bytes are more than a header needs, so the file has to be refused for its content and
// not for its length.
TEST(NiftiIOError, CorruptHeader)
{
    TempDir tmp;
    std::ofstream(tmp.path("junk.nii")) << std::string(400, 'x');
    NiftiIO nii;
    double ps[4];
    expectVolumeError([&] { nii.load(tmp.path("junk.nii").c_str(), ps, -1); },
                      "Error, could not read header info for " + tmp.path("junk.nii") + ".\n");
}

TEST(NiftiIOError, TruncatedData)
{
    TempDir tmp;
    // 4000 floats, 16000 bytes of voxels behind the header.
    const cv::Mat v = randomVolume({20, 20, 10}, CV_32F);
    const double ps[4] = {1, 1, 1, 1};
    NiftiIO nii;
    nii.save(v, tmp.path("t.nii").c_str(), ps, -1);
    // Voxels start at byte 352, so the header stays whole and 1000 of the 16000 bytes remain. The
    // error must come from reading the voxels, with a message other than that of a bad header.
    std::filesystem::resize_file(tmp.path("t.nii"), 352 + 1000);
    double got[4];
    expectVolumeError([&] { nii.load(tmp.path("t.nii").c_str(), got, -1); },
                      "Error opening and reading " + tmp.path("t.nii") + ".\n");
}

class NiftiUnsupportedType : public testing::TestWithParam<int> {};

// The files are valid NIfTI, made by niftiio, and differ in their type code. The code itself must
// be in the message.
TEST_P(NiftiUnsupportedType, RefusedWithItsCode)
{
    TempDir tmp;
    writeWithNiftiio(tmp.path("u.nii"), GetParam());
    NiftiIO nii;
    double ps[4];
    expectVolumeError([&] { nii.load(tmp.path("u.nii").c_str(), ps, -1); },
                      "Warning, cannot support " + std::to_string(GetParam()) + " yet.\n");
}

INSTANTIATE_TEST_SUITE_P(RgbComplexAndOthers, NiftiUnsupportedType,
                         testing::Values(DT_RGB24, DT_COMPLEX64, DT_UINT32, DT_INT64, DT_RGBA32));

// The limit applies to dimensions that hold something, not to the count in the header: both files
// give 5 there, and the one whose fifth size is 1 is read as 4-D.
TEST(NiftiIOError, MoreThanFourDimensionsAreRefused)
{
    TempDir tmp;
    // Three vector components per voxel of 4 x 3 x 2 x 2 voxels.
    writeWithNiftiio(tmp.path("v.nii"), DT_FLOAT32, {5, 4, 3, 2, 2, 3, 1, 1});
    NiftiIO nii;
    double ps[4];
    expectVolumeError([&] { nii.load(tmp.path("v.nii").c_str(), ps, -1); },
                      "Error, " + tmp.path("v.nii") +
                          " has 5 dimensions, more than the 4 supported.\n");
    // Trailing dimensions of size 1 change nothing.
    writeWithNiftiio(tmp.path("w.nii"), DT_FLOAT32, {5, 4, 3, 2, 2, 1, 1, 1});
    const cv::Mat w = nii.load(tmp.path("w.nii").c_str(), ps, -1);
    EXPECT_EQ(w.dims, 4);
    // 4 x 3 x 2 x 2 voxels.
    EXPECT_EQ(w.total(), 48u);
}

// The folder does not exist, so the failure comes when the first file of the pair is opened, and
// the message names the header.
TEST(NiftiIOError, UnwritableDestination)
{
    const cv::Mat v = randomVolume({2, 2, 2}, CV_8U);
    const double ps[4] = {1, 1, 1, 1};
    NiftiIO nii;
    expectVolumeError([&] { nii.save(v, "/nonexistent/dir/out.hdr", ps, -1); },
                      "Error, could not write header info for /nonexistent/dir/out.hdr.\n");
}

// The 7 in the message is OpenCV's number for CV_16F, not a NIfTI type code.
TEST(NiftiIOError, HalfFloatIsRefusedOnWrite)
{
    TempDir tmp;
    const cv::Mat v(3, 3, CV_16F, cv::Scalar(1));
    const double ps[4] = {1, 1, 1, 1};
    NiftiIO nii;
    expectVolumeError([&] { nii.save(v, tmp.path("h.nii").c_str(), ps, -1); },
                      "Error, cannot write matrices of depth 7 (" + tmp.path("h.nii") + ").\n");
    // The refusal must leave nothing behind, not even an empty output.
    EXPECT_FALSE(fileExists(tmp.path("h.nii")));
}

// ---------------------------------------------------------------- damaged files

namespace {

// Binary mode matters: text mode may change line-break bytes on some platforms.
void writeBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// gzclose() writes what is still buffered and the trailer, so its result is checked like that of
// the write. An error found here ends this helper, not the calling test.
void writeGzip(const std::string& path, const std::string& bytes)
{
    gzFile gz = gzopen(path.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    ASSERT_EQ(gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())),
              static_cast<int>(bytes.size()));
    ASSERT_EQ(gzclose(gz), Z_OK);
}

// Overwrites bytes in place, in the byte order of the machine. memcpy is used because a header
// field need not be aligned inside the string. The field must lie within `bytes`; nothing checks
// it.
template <typename T> void put(std::string& bytes, size_t offset, T value)
{
    std::memcpy(&bytes[offset], &value, sizeof value);
}

// The bytes of a small float volume (4 columns, 3 rows, 2 slices) written as
// a single .nii file, header first.
std::string smallNii()
{
    TempDir tmp;
    cv::Mat v = volume({3, 4, 2}, CV_32F);
    for (size_t i = 0; i < v.total(); ++i)
        v.ptr<float>()[i] = static_cast<float>(i);
    const double ps[4] = {0.5, 0.75, 2, 1};
    NiftiIO().save(v, tmp.path("v.nii").c_str(), ps, -1);
    return readFile(tmp.path("v.nii"));
}

// smallNii() written to `path`; returns the path.
std::string writeSmall(const std::string& path)
{
    writeBytes(path, smallNii());
    return path;
}

// Byte offset of a header field. For an array it is the first element, so HDR(dim) + 2 * i
// addresses dim[i], a short.
#define HDR(field) offsetof(nifti_1_header, field)

// One way to spoil a good file and the refusal it must cause. `message` is a regular expression,
// hence the escaped brackets and dots in the cases.
struct DamagedCase {
    const char* name;
    std::function<void(std::string&)> damage; // applied to the bytes of smallNii()
    const char* file;                         // written as (".gz": compressed)
    const char* message;                      // on standard error, "@" for the file name
};

// GoogleTest finds this function by its name and prints the case with it; otherwise it would dump
// the raw bytes of the struct.
void PrintTo(const DamagedCase& c, std::ostream* os)
{
    *os << c.name;
}

} // namespace

class NiftiDamaged : public testing::TestWithParam<DamagedCase> {};

// Damages a fresh copy of the small volume, writes it and expects a single line naming the file.
TEST_P(NiftiDamaged, OneLineAndStatusOne)
{
    const DamagedCase& c = GetParam();
    TempDir tmp;
    std::string bytes = smallNii();
    c.damage(bytes);
    const std::string path = tmp.path(c.file);
    // The damage is done to the plain bytes before compression, so the gzip layer itself is intact
    // and the NIfTI checks are what must object.
    if (endsWith(path, ".gz"))
        writeGzip(path, bytes);
    else
        writeBytes(path, bytes);
    NiftiIO nii;
    double ps[4];
    expectVolumeErrorLike([&] { nii.load(path.c_str(), ps, -1); },
                          replaceAll(c.message, '@', ".*/" + std::string(c.file)) + "\n");
}

// Offsets into dim count in shorts: + 2 is the number of columns, + 6 the number of slices.
// "OneVoxelShort" removes a single byte, 447 instead of 448, so the last voxel is incomplete.
// Messages differ by stage: unreadable header, a header value out of range, unsupported type, or
// voxels that cannot be read.
INSTANTIATE_TEST_SUITE_P(
    Headers, NiftiDamaged,
    testing::Values(
        DamagedCase{"NoDimensions", [](std::string& b) { put<short>(b, HDR(dim), 0); }, "v.nii",
                    "Error, @ has dim\\[0\\] = 0 in its header, expected 1 to 7\\."},
        DamagedCase{"EightDimensions", [](std::string& b) { put<short>(b, HDR(dim), 8); }, "v.nii",
                    "Error, @ has dim\\[0\\] = 8 in its header, expected 1 to 7\\."},
        DamagedCase{"NoSlices", [](std::string& b) { put<short>(b, HDR(dim) + 6, 0); }, "v.nii",
                    "Error, @ has a size of 0 along dimension 3\\."},
        DamagedCase{"NegativeColumns", [](std::string& b) { put<short>(b, HDR(dim) + 2, -4); },
                    "v.nii", "Error, @ has a size of -4 along dimension 1\\."},
        DamagedCase{
            "NegativeOffset", [](std::string& b) { put<float>(b, HDR(vox_offset), -4); }, "v.nii",
            "Error, @ has a voxel data offset \\(vox_offset\\) of -4, expected 352 or more\\."},
        DamagedCase{
            "OffsetInsideHeader", [](std::string& b) { put<float>(b, HDR(vox_offset), 0); },
            "v.nii",
            "Error, @ has a voxel data offset \\(vox_offset\\) of 0, expected 352 or more\\."},
        DamagedCase{
            "NaNOffset", [](std::string& b) { put<float>(b, HDR(vox_offset), std::nanf("")); },
            "v.nii",
            "Error, @ has a voxel data offset \\(vox_offset\\) of nan, expected 352 or more\\."},
        DamagedCase{"OffsetPastTheData",
                    [](std::string& b) { put<float>(b, HDR(vox_offset), 1e9f); }, "v.nii",
                    "Error opening and reading @\\."},
        // Checked before anything is allocated: 1000^3 RGB voxels, or 30000^3
        // floats, in a file of a few hundred bytes.
        DamagedCase{"HugeRgb",
                    [](std::string& b) {
                        // The type and its bits per voxel are changed together, so the header
                        // agrees with itself. The expected message shows that the type, 128, is
                        // refused before the sizes matter.
                        put<short>(b, HDR(datatype), DT_RGB24);
                        put<short>(b, HDR(bitpix), 24);
                        for (int i = 1; i <= 3; ++i)
                            put<short>(b, HDR(dim) + 2 * i, 1000);
                    },
                    "v.nii", "Warning, cannot support 128 yet\\."},
        DamagedCase{"HugeFloat",
                    [](std::string& b) {
                        // 30000^3 voxels of 4 bytes are 108 TB. The expected error is the one for
                        // data that is too short, not the one for lack of memory.
                        for (int i = 1; i <= 3; ++i)
                            put<short>(b, HDR(dim) + 2 * i, 30000);
                    },
                    "v.nii", "Error opening and reading @\\."},
        DamagedCase{"HugeFloatCompressed",
                    [](std::string& b) {
                        // The same sizes in a compressed file, whose length on disk is not the
                        // length of its content. The outcome must still be the same error.
                        for (int i = 1; i <= 3; ++i)
                            put<short>(b, HDR(dim) + 2 * i, 30000);
                    },
                    "v.nii.gz", "Error opening and reading @\\."},
        DamagedCase{"OneVoxelShort", [](std::string& b) { b.resize(b.size() - 1); }, "v.nii.gz",
                    "Error opening and reading @\\."},
        DamagedCase{"NotAHeader", [](std::string& b) { put<int>(b, HDR(sizeof_hdr), 540); },
                    "v.nii", "Error, could not read header info for @\\."},
        DamagedCase{"ShortHeader", [](std::string& b) { b.resize(300); }, "v.nii.gz",
                    "Error, could not read header info for @\\."}),
    [](const testing::TestParamInfo<DamagedCase>& info) { return info.param.name; });

#undef HDR

TEST(NiftiIORefusal, CompressedDataWithBadChecksum)
{
    // The voxels decompress in full and are followed by more bytes in the
    // stream (a megabyte, more than zlib decompresses at once), so only
    // reading the file to its end reaches the checksum that tells it is
    // damaged.
    TempDir tmp;
    const std::string path = tmp.path("v.nii.gz");
    // smallNii() needs 448 bytes; the zeros behind it belong to no voxel.
    writeGzip(path, smallNii() + std::string(1 << 20, '\0'));
    std::string gz = readFile(path);
    // A gzip member ends in its CRC-32 and then the length of the content, four bytes each, so the
    // eighth byte from the end is the first of the checksum. The length stays right.
    gz[gz.size() - 8] ^= 0x5a; // the CRC-32 of the trailer
    writeBytes(path, gz);
    NiftiIO nii;
    double got[4];
    expectVolumeErrorLike([&] { nii.load(path.c_str(), got, -1); },
                          "Error opening and reading .*/v.nii.gz\\.\n");
    // Intact, the same file reads.
    writeGzip(path, smallNii() + std::string(1 << 20, '\0'));
    // Shows that the refusal above was due to the checksum and not to the extra bytes, which are
    // ignored.
    EXPECT_EQ(nii.load(path.c_str(), got, -1).total(), 24u);
}

namespace {

// `bytes` as a gzip file of one member.
std::string gzipped(const std::string& bytes)
{
    TempDir tmp;
    writeGzip(tmp.path("g.gz"), bytes);
    return readFile(tmp.path("g.gz"));
}

// The gzip trailer's length field of `gz` set to `length`.
std::string withTrailerLength(std::string gz, std::uint32_t length)
{
    std::memcpy(&gz[gz.size() - 4], &length, sizeof length);
    return gz;
}

// A way to wrap the same plain bytes in gzip. `make` returns the complete compressed file, so it
// can join members, add bytes or damage them.
struct GzipForm {
    const char* name;
    std::function<std::string(const std::string&)> make; // compressed file of the plain bytes
    bool reads; // to the plain file's voxels; otherwise refused
};

void PrintTo(const GzipForm& c, std::ostream* os)
{
    *os << c.name;
}

class NiftiGzipForms : public testing::TestWithParam<GzipForm> {};

} // namespace

TEST_P(NiftiGzipForms, ReadLikeThePlainFileOrRefused)
{
    // One member is decompressed whole; anything else goes through zlib's
    // stream, which reads several members and ignores what follows the last,
    // and refuses a trailer whose length does not match.
    const GzipForm& c = GetParam();
    TempDir tmp;
    const std::string plain = smallNii();
    writeBytes(tmp.path("v.nii"), plain);
    writeBytes(tmp.path("v.nii.gz"), c.make(plain));
    NiftiIO nii;
    double ps[4];
    // The plain file is the reference, and loading it first also shows that the content itself is
    // good before the compressed form is judged.
    const cv::Mat expected = nii.load(tmp.path("v.nii").c_str(), ps, -1);
    if (!c.reads) {
        // zlib takes in this small file at once, so it may find the damage
        // while the header is read.
        expectVolumeErrorLike(
            [&] { nii.load(tmp.path("v.nii.gz").c_str(), ps, -1); },
            "Error(, could not read header info for| opening and reading) .*/v.nii.gz\\.\n");
        return;
    }
    const cv::Mat got = nii.load(tmp.path("v.nii.gz").c_str(), ps, -1);
    // Must hold before the comparison below, which reads as many bytes from both volumes.
    ASSERT_EQ(got.total(), expected.total());
    EXPECT_EQ(std::memcmp(got.data, expected.data, expected.total() * expected.elemSize()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, NiftiGzipForms,
    testing::Values(
        GzipForm{"OneMember", [](const std::string& b) { return gzipped(b); }, true},
        // Two halves: the first member alone has the length the last
        // trailer gives.
        GzipForm{"TwoMembers",
                 [](const std::string& b) {
                     // The cut is at byte 224 of 448, inside the 348-byte header, so even the
                     // header cannot be read without going on to the second member.
                     return gzipped(b.substr(0, b.size() / 2)) + gzipped(b.substr(b.size() / 2));
                 },
                 true},
        GzipForm{"ZerosAfter",
                 [](const std::string& b) { return gzipped(b) + std::string(16, '\0'); }, true},
        // As this program writes: members indexed by a subfield, decompressed
        // side by side; a wrong index leaves the file to the other readers.
        GzipForm{"IndexedMember", indexedGzip, true},
        GzipForm{"IndexedMemberDamagedChecksum",
                 [](const std::string& b) {
                     std::string gz = indexedGzip(b);
                     // One bit of the checksum. The index and the length still fit, so the
                     // checksum of the decompressed bytes has to be compared for this to be
                     // noticed.
                     gz[gz.size() - 8] ^= 1;
                     return gz;
                 },
                 false},
        GzipForm{"IndexedMemberWrongIndex",
                 [](const std::string& b) {
                     std::string gz = indexedGzip(b);
                     // A gzip header has 10 fixed bytes, 2 for the size of the extra field, and 4
                     // for the subfield's identifier and size, which puts the subfield's content
                     // at byte 16. The compressed data stays good, so the file must still read.
                     gz[16] ^= 1; // the member's length in its subfield
                     return gz;
                 },
                 true},
        GzipForm{"TrailerLengthShort",
                 [](const std::string& b) {
                     // 444 where 448 bytes follow from the data. The next case claims 452, so
                     // neither a shorter nor a longer claim may pass.
                     return withTrailerLength(gzipped(b), static_cast<std::uint32_t>(b.size() - 4));
                 },
                 false},
        GzipForm{"TrailerLengthLong",
                 [](const std::string& b) {
                     return withTrailerLength(gzipped(b), static_cast<std::uint32_t>(b.size() + 4));
                 },
                 false},
        GzipForm{"TrailerLengthHuge",
                 [](const std::string& b) { return withTrailerLength(gzipped(b), 0xFFFFFFFFu); },
                 false},
        GzipForm{"DamagedInside",
                 [](const std::string& b) {
                     std::string gz = gzipped(b);
                     // The middle of the file lies in the compressed data, away from the gzip
                     // header and the trailer.
                     gz[gz.size() / 2] ^= 0x55;
                     return gz;
                 },
                 false}),
    [](const testing::TestParamInfo<GzipForm>& info) { return info.param.name; });

// Here the file length fits the header, so the check for short data passes and the failure has to
// come from the allocation.
TEST(NiftiIORefusal, VolumeLargerThanMemory)
{
    // A file as large as its header says (sparse: it takes no disk space),
    // whose 10 TB of voxels cannot be held: one line, not an abort.
    TempDir tmp;
    std::string bytes = smallNii();
    put<short>(bytes, offsetof(nifti_1_header, datatype), DT_FLOAT64);
    put<short>(bytes, offsetof(nifti_1_header, bitpix), 64);
    // 20000 x 20000 x 3125 voxels of 8 bytes are 10,000,000,000,000 bytes. Divided by 1048576 that
    // is 9536743 MB, the number in the expected message.
    const short dims[] = {3, 20000, 20000, 3125};
    std::memcpy(&bytes[offsetof(nifti_1_header, dim)], dims, sizeof dims);
    // Keeps the 352 bytes before the voxels and drops the small volume's own, so the rest of the
    // file can be a hole.
    bytes.resize(352);
    const std::string path = tmp.path("huge.nii");
    writeBytes(path, bytes);
    std::error_code ec;
    // With the error code, a file system that refuses the size does not throw, and the test can be
    // skipped.
    std::filesystem::resize_file(path, 352 + 10'000'000'000'000ull, ec);
    if (ec)
        GTEST_SKIP() << "the file system cannot hold a sparse file of 10 TB: " << ec.message();
    NiftiIO nii;
    double ps[4];
    // (AddressSanitizer, when the tests run under it, warns of the failed
    // allocation first.)
    expectVolumeErrorLike([&] { nii.load(path.c_str(), ps, -1); },
                          "Error, not enough memory for the 9536743 MB of voxels of "
                          ".*/huge.nii\\.\n");
}

// The data file is left whole and the header's checksum is changed. The message must name the
// header and be the one for an unreadable header.
TEST(NiftiIORefusal, DamagedCompressedHeaderOfPair)
{
    TempDir tmp;
    const cv::Mat v = randomVolume({3, 4, 2}, CV_16S);
    const double ps[4] = {1, 1, 1, 1};
    NiftiIO().save(v, tmp.path("p.hdr.gz").c_str(), ps, -1);
    std::string gz = readFile(tmp.path("p.hdr.gz"));
    // First byte of the checksum in the gzip trailer.
    gz[gz.size() - 8] ^= 0x5a;
    writeBytes(tmp.path("p.hdr.gz"), gz);
    NiftiIO nii;
    double got[4];
    expectVolumeErrorLike([&] { nii.load(tmp.path("p.hdr.gz").c_str(), got, -1); },
                          "Error, could not read header info for .*/p.hdr.gz\\.\n");
}

// The message names the header, the file that was asked for.
TEST(NiftiIORefusal, PairWithoutDataFile)
{
    // Alone, and beside an unrelated single-file volume of the same name,
    // which is not the pair's data.
    for (const bool neighbour : {false, true}) {
        SCOPED_TRACE(neighbour ? "beside p.nii" : "alone");
        TempDir tmp;
        const double ps[4] = {1, 1, 1, 1};
        NiftiIO().save(randomVolume({3, 4, 2}, CV_8U), tmp.path("p.hdr").c_str(), ps, -1);
        std::filesystem::remove(tmp.path("p.img"));
        if (neighbour)
            NiftiIO().save(randomVolume({3, 4, 2}, CV_8U), tmp.path("p.nii").c_str(), ps, -1);
        NiftiIO nii;
        double got[4];
        expectVolumeErrorLike([&] { nii.load(tmp.path("p.hdr").c_str(), got, -1); },
                              "Error opening and reading .*/p.hdr\\.\n");
    }
}

TEST(NiftiIO, SpacingsAreReportedAsStored)
{
    // NIfTI readers often put 1 in place of a zero or non-finite spacing;
    // here they come back as stored, for the users of the spacing to refuse.
    const float stored[] = {0.f, std::nanf(""), INFINITY, -2.5f};
    for (float value : stored) {
        TempDir tmp;
        std::string bytes = smallNii();
        // pixdim holds floats, so 4 bytes on is pixdim[1], which load() reports as ps[1].
        put<float>(bytes, offsetof(nifti_1_header, pixdim) + 4, value); // pixdim[1], columns
        writeBytes(tmp.path("v.nii"), bytes);
        NiftiIO nii;
        double ps[4];
        nii.load(tmp.path("v.nii").c_str(), ps, -1);
        SCOPED_TRACE(value);
        // NaN compares unequal to itself, so it needs a test of its own.
        if (std::isnan(value)) {
            EXPECT_TRUE(std::isnan(ps[1]));
        } else {
            EXPECT_EQ(ps[1], value);
        }
        // The unchanged neighbours show that one bad spacing does not spoil the others.
        EXPECT_EQ(ps[0], 0.5);
        EXPECT_EQ(ps[2], 2.0);
    }
}

// The refusal takes the form of NaN in the three upper rows, not of a null pointer: a null result
// is kept for volumes without orientation. rigidmat stays finite meanwhile, so the two must be
// separate matrices.
TEST(NiftiIO, QformScaledByAMissingSpacingPlacesNoVoxel)
{
    // The qform scales its rotation by the spacings: with one of them 0 or
    // NaN (where niftiio uses 1) it cannot place voxels in the world. The
    // matrix itself is kept, to be written back.
    for (float value : {0.f, std::nanf("")}) {
        TempDir tmp;
        std::string bytes = smallNii(); // qform code 1, sform code 0
        put<float>(bytes, offsetof(nifti_1_header, pixdim) + 8, value); // pixdim[2], rows
        writeBytes(tmp.path("v.nii"), bytes);
        NiftiIO nii;
        double ps[4];
        nii.load(tmp.path("v.nii").c_str(), ps, -1);
        const mat44* m = nii.voxelToWorld();
        ASSERT_NE(m, nullptr);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) {
                EXPECT_TRUE(std::isnan(m->m[r][c])) << value;
                EXPECT_TRUE(std::isfinite(nii.rigidmat.m[r][c])) << value;
            }
        // A good spacing again: the qform places voxels.
        nii.load(writeSmall(tmp.path("w.nii")).c_str(), ps, -1);
        EXPECT_EQ(nii.voxelToWorld(), &nii.rigidmat);
    }
}

TEST(NiftiIORefusal, FailedDataFileIsNamed)
{
    // The header of the pair could be written, its data file cannot (a
    // folder holds its name): the message names the data file, and neither
    // half appears.
    TempDir tmp;
    // A folder cannot be replaced by a file, so writing the data file fails even for a user with
    // full rights, where removed permissions might not stop it.
    std::filesystem::create_directory(tmp.path("v.img"));
    const double ps[4] = {1, 1, 1, 1};
    NiftiIO nii;
    expectVolumeErrorLike(
        [&] {
            nii.save(randomVolume({3, 4, 2}, CV_8U), tmp.path("v.hdr").c_str(), ps, -1);
        },
        "Error writing .*/v.img\\.\n");
    // A header left without its data would look like a volume, so it must not appear unless both
    // halves could be written.
    EXPECT_FALSE(fileExists(tmp.path("v.hdr")));
}

TEST(NiftiIO, ReadsOtherByteOrder)
{
    // The same volume with header and voxels in the other byte order.
    TempDir tmp;
    const cv::Mat v = randomVolume({3, 4, 2}, CV_32F);
    const double ps[4] = {0.5, 0.75, 2, 1};
    NiftiIO writer;
    setGeometry(writer, ps);
    writer.save(v, tmp.path("native.nii").c_str(), ps, -1);
    std::string bytes = readFile(tmp.path("native.nii"));
    // The header is swapped in a copy of its own because the string gives no promise of alignment
    // for the struct.
    nifti_1_header h;
    std::memcpy(&h, bytes.data(), sizeof h);
    // The 1 tells niftiio to swap the fields of a NIfTI header and not of an ANALYZE one.
    swap_nifti_header(&h, 1);
    std::memcpy(&bytes[0], &h, sizeof h);
    // Each of the 24 voxels has its 4 bytes reversed in place, starting behind the header.
    nifti_swap_Nbytes(v.total(), 4, &bytes[352]);
    writeGzip(tmp.path("swapped.nii.gz"), bytes);

    NiftiIO a, b;
    double psA[4], psB[4];
    const cv::Mat native = a.load(tmp.path("native.nii").c_str(), psA, -1);
    const cv::Mat swapped = b.load(tmp.path("swapped.nii.gz").c_str(), psB, -1);
    EXPECT_TRUE(sameBytes(native, v));
    EXPECT_TRUE(sameBytes(swapped, v));
    // Spacings and matrices go through the same swap as the voxels and must be equal to the last
    // bit, hence the tolerance of 0 below.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(psA[i], psB[i]);
    expectMat44Near(a.stdmat, b.stdmat, 0.f);
    expectMat44Near(a.rigidmat, b.rigidmat, 0.f);
}

namespace {

// A file form of a volume: the bytes of the plain .nii file, as written.
struct StoredForm {
    const char* name;
    const char* file; // name to write it under
    bool swapped;     // header and voxels in the other byte order
    std::function<std::string(const std::string&)> make; // file bytes from the plain file's
    int padding = 0; // bytes between the header and the voxels, beyond the usual four
};

void PrintTo(const StoredForm& c, std::ostream* os)
{
    *os << c.name;
}

class NiftiConvertingLoad : public testing::TestWithParam<StoredForm> {};

// `bytes` as one gzip member, compressed quickly.
std::string quickGzipped(const std::string& bytes)
{
    TempDir tmp;
    gzFile gz = gzopen(tmp.path("g.gz").c_str(), "wb1");
    const bool ok = gz && gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())) ==
                              static_cast<int>(bytes.size());
    // The order matters: gzclose() is called before `ok` is looked at, so the file is closed even
    // when the write fell short.
    if (!gz || gzclose(gz) != Z_OK || !ok)
        throw std::runtime_error("could not compress");
    return readFile(tmp.path("g.gz"));
}

} // namespace

TEST_P(NiftiConvertingLoad, SameAsConvertingTheStoredVolume)
{
    // The converting loads read the voxels run by run (1 MB at a time),
    // twice for the range mapping where the file allows it. They must give
    // what converting the whole stored volume gives, bit for bit, in every
    // form: plain, decompressed whole, through zlib's stream, in the other
    // byte order, at offsets the voxels' type is not aligned to, and with NaN
    // and infinite voxels. The sizes
    // make two runs or more of every type, the last one 58 voxels beyond a
    // multiple of 64.
    const StoredForm& c = GetParam();
    TempDir tmp;
    for (int depth : kDepths) {
        SCOPED_TRACE(depthName(depth));
        // One-byte types get 131 x 150 x 61 = 1198650 voxels and the others 67 x 150 x 61 =
        // 613050, at least 1226100 bytes. Both pass 1 MB, and both leave 58 when divided by 64.
        // Changing a size needs this sum done again.
        cv::Mat v = randomVolume({depth <= CV_8S ? 131 : 67, 150, 61}, depth);
        cv::Mat flat(1, static_cast<int>(v.total()), v.type(), v.data);
        if (depth == CV_32F) {
            // The three places fall into different runs: 1 MB holds 262144 floats, so voxel 3 is
            // in the first, 300000 in the second and the last voxel, 613049, in the third.
            flat.at<float>(3) = std::nanf("");
            flat.at<float>(flat.cols - 1) = INFINITY;
            flat.at<float>(300000) = -INFINITY;
        }
        const double ps[4] = {1, 1, 2, 1};
        NiftiIO().save(v, tmp.path("plain.nii").c_str(), ps, -1);
        std::string bytes = readFile(tmp.path("plain.nii"));
        if (c.swapped) {
            nifti_1_header h;
            std::memcpy(&h, bytes.data(), sizeof h);
            swap_nifti_header(&h, 1);
            std::memcpy(&bytes[0], &h, sizeof h);
            // Voxels of one byte have no order to swap. This step must come before the padding,
            // while the voxels still start at byte 352.
            if (v.elemSize() > 1)
                nifti_swap_Nbytes(v.total(), static_cast<int>(v.elemSize()), &bytes[352]);
        }
        if (c.padding > 0) {
            // Voxels that lie at an offset their type is not aligned to.
            bytes.insert(352, static_cast<size_t>(c.padding), '\0');
            // The header has to point behind the inserted bytes, for example to 353 with a padding
            // of 1.
            float offset = static_cast<float>(352 + c.padding);
            // The header was swapped above and this value is written into it directly, so it must
            // be swapped by hand.
            if (c.swapped)
                nifti_swap_4bytes(1, &offset);
            // Byte 108 is where vox_offset lies in the header.
            std::memcpy(&bytes[108], &offset, sizeof offset);
        }
        const std::string path = tmp.path(c.file);
        writeBytes(path, c.make(bytes));
        // For the pair, the whole file written above is replaced by the header alone. The data
        // file's name is fixed as pair.img, so the form must be called pair.hdr.
        if (std::string(c.file).find(".hdr") != std::string::npos) {
            // The pair's halves: the header (magic "ni1") and the voxels.
            std::string header = bytes.substr(0, 348);
            std::memcpy(&header[344], "ni1", 4);
            // In a pair the voxels start at the first byte of the data file.
            float offset = 0;
            if (c.swapped)
                nifti_swap_4bytes(1, &offset);
            std::memcpy(&header[108], &offset, sizeof offset);
            writeBytes(path, header);
            writeBytes(tmp.path("pair.img"), bytes.substr(352));
        }
        NiftiIO nii;
        double got[4];
        // Loaded without conversion, this is the reference for the checks below. It is first
        // compared with the original, so that an error common to both kinds of load cannot hide.
        const cv::Mat stored = nii.load(path.c_str(), got, -1);
        ASSERT_EQ(stored.total(), v.total());
        if (depth == CV_32F) {
            // Read as 0: the reference below starts from the same values.
            const cv::Mat sf(1, static_cast<int>(stored.total()), CV_32F, stored.data);
            EXPECT_EQ(sf.at<float>(3), 0.f);
            EXPECT_EQ(sf.at<float>(sf.cols - 1), 0.f);
            EXPECT_EQ(sf.at<float>(300000), 0.f);
            // The neighbour of a replaced voxel keeps its value.
            EXPECT_EQ(sf.at<float>(4), flat.at<float>(4));
        } else {
            EXPECT_TRUE(sameBytes(stored, v));
        }
        // One target that saturates and one that may lose precision. The reference is OpenCV's own
        // conversion of the whole volume.
        for (int to : {CV_8U, CV_32F}) {
            cv::Mat want;
            stored.convertTo(want, to);
            EXPECT_TRUE(sameBytes(nii.load(path.c_str(), got, to, -1), want))
                << "converted to " << depthName(to);
        }
        // The last range, 10..1000, starts away from 0, so a lost offset would show.
        const struct {
            int to;
            double lo, hi;
        } maps[] = {{CV_8U, 0, 255}, {CV_32F, -1, 1}, {CV_16S, 10, 1000}};
        for (const auto& m : maps)
            EXPECT_TRUE(sameBytes(nii.load(path.c_str(), got, m.to, m.lo, m.hi, -1),
                                  NiftiIO::rescaled(stored, m.to, m.lo, m.hi)))
                << "mapped to " << depthName(m.to) << " " << m.lo << ".." << m.hi;
    }
}

// Paddings of 1, 2 and 3 put the voxels at bytes 353, 354 and 355. 354 is even, so it is
// misaligned for types of four and eight bytes but not for those of two.
INSTANTIATE_TEST_SUITE_P(
    Forms, NiftiConvertingLoad,
    testing::Values(
        StoredForm{"Plain", "v.nii", false, [](const std::string& b) { return b; }},
        StoredForm{"Gzip", "v.nii.gz", false, quickGzipped},
        // Bytes after the last member leave the file to zlib's stream,
        // which is read once.
        StoredForm{"GzipZerosAfter", "v.nii.gz", false,
                   [](const std::string& b) { return quickGzipped(b) + std::string(16, '\0'); }},
        StoredForm{"OtherByteOrder", "v.nii", true, [](const std::string& b) { return b; }},
        StoredForm{"OtherByteOrderGzip", "v.nii.gz", true, quickGzipped},
        StoredForm{"GzipOddOffset", "v.nii.gz", false, quickGzipped, 1},
        StoredForm{"OtherByteOrderGzipOffsetByTwo", "v.nii.gz", true, quickGzipped, 2},
        StoredForm{"PlainOddOffset", "v.nii", false, [](const std::string& b) { return b; }, 3},
        StoredForm{"Pair", "pair.hdr", false, [](const std::string& b) { return b; }}),
    [](const testing::TestParamInfo<StoredForm>& info) { return info.param.name; });

// The replacement happens before the conversion to double, for both float types. Voxel 5 next to a
// replaced one checks that ordinary values stay.
TEST(NiftiIO, NonFiniteFloatVoxelsReadAsZero)
{
    TempDir tmp;
    for (int depth : {CV_32F, CV_64F}) {
        cv::Mat v = volume({2, 3, 2}, CV_MAKETYPE(depth, 1));
        v.setTo(7);
        const double ps[4] = {1, 1, 1, 1};
        cv::Mat flat(1, static_cast<int>(v.total()), v.type(), v.data);
        if (depth == CV_32F) {
            flat.at<float>(1) = std::nanf("");
            flat.at<float>(4) = -INFINITY;
        } else {
            flat.at<double>(1) = std::nan("");
            flat.at<double>(4) = INFINITY;
        }
        NiftiIO().save(v, tmp.path("f.nii").c_str(), ps, -1);
        double got[4];
        const cv::Mat r = NiftiIO().load(tmp.path("f.nii").c_str(), got, CV_64F, -1);
        const cv::Mat rf(1, static_cast<int>(r.total()), CV_64F, r.data);
        EXPECT_EQ(rf.at<double>(1), 0);
        EXPECT_EQ(rf.at<double>(4), 0);
        EXPECT_EQ(rf.at<double>(5), 7);
    }
}

// ---------------------------------------------------------------- real data

TEST(NiftiIO, ReadsRealCtWithItsGeometry)
{
    const std::string dir = sourceDir() + "/tests/data/ct_abdomen/";
    NiftiIO nii;
    double ps[4];
    const cv::Mat ct = nii.load((dir + "ct.nii.gz").c_str(), ps, -1);
    ASSERT_EQ(ct.dims, 3);
    // 101 rows, 122 columns and 30 slices.
    EXPECT_EQ(sizesOf(ct), (std::vector<int>{101, 122, 30}));
    EXPECT_EQ(ct.type(), CV_16SC1);
    EXPECT_EQ(ps[0], 3.0);
    EXPECT_EQ(ps[1], 3.0);
    EXPECT_EQ(ps[2], 3.0);
    EXPECT_EQ(nii.qform_code, 0);
    EXPECT_EQ(nii.sform_code, 2);
    EXPECT_NEAR(nii.stdmat.m[0][3], -177.95633, 1e-4);
    double vmin, vmax;
    // Viewed as one row because the volume's memory runs slice by slice, and the order does not
    // matter for extremes.
    cv::minMaxLoc(cv::Mat(1, static_cast<int>(ct.total()), CV_16S, ct.data), &vmin, &vmax);
    EXPECT_EQ(vmin, -1100);
    EXPECT_EQ(vmax, 1207);
    // Voxel (i=60, j=50, k=15) of the file is row 50, column 60 of slice 15.
    EXPECT_EQ(ct.ptr<short>()[(15 * 101 + 50) * 122 + 60], -17);

    const cv::Mat mask = nii.load((dir + "cord_mask.nii.gz").c_str(), ps, -1);
    EXPECT_EQ(mask.type(), CV_8UC1);
    EXPECT_EQ(cv::countNonZero(cv::Mat(1, static_cast<int>(mask.total()), CV_8U, mask.data)), 703);
}

// ---------------------------------------------------------------- nibabel

namespace {

void writeSidecar(const std::string& base, const std::string& file, const cv::Mat& v,
                  const double* ps, const NiftiIO& nii, const std::string& magic)
{
    cv::FileStorage fs(base + ".json", cv::FileStorage::WRITE | cv::FileStorage::FORMAT_JSON);
    fs << "file" << file << "ndim" << v.dims << "magic" << magic;
    // Columns come before rows, the order of the axes in a NIfTI file. The two-dimensional case is
    // separate because it has no size[2], so the later sizes are given as 1.
    std::vector<int> shape = {v.dims >= 3 ? v.size[1] : v.cols, v.dims >= 3 ? v.size[0] : v.rows,
                              v.dims >= 3 ? v.size[2] : 1, v.dims >= 4 ? v.size[3] : 1};
    fs << "shape" << shape << "dtype" << depthName(v.depth());
    // In the same order as the shape, and rounded to float first, since that is how the header
    // stores them.
    fs << "zooms" << std::vector<double>{static_cast<float>(ps[1]), static_cast<float>(ps[0]),
                                         static_cast<float>(ps[2]), static_cast<float>(ps[3])};
    fs << "qform_code" << nii.qform_code << "sform_code" << nii.sform_code;
    std::vector<double> q, s;
    // Both matrices as 16 numbers, row by row. The reading test takes them apart with i / 4 and i
    // % 4.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            q.push_back(nii.rigidmat.m[i][j]), s.push_back(nii.stdmat.m[i][j]);
    fs << "qform" << q << "sform" << s << "cal_min" << nii.min << "cal_max" << nii.max;
    std::ofstream(base + ".raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(v.data), v.total() * v.elemSize());
}

} // namespace

TEST(NiftiIONibabel, NibabelReadsWhatWeWrite)
{
    TempDir tmp;
    int n = 0;
    for (int depth : kDepths) {
        for (int ndims : {2, 3, 4}) {
            const cv::Mat v = ndims == 2   ? randomVolume({6, 5}, depth)
                              : ndims == 3 ? randomVolume({6, 5, 3}, depth)
                                           : randomVolume({4, 5, 3, 2}, depth);
            // The spacings change with `n`, so a description checked against the wrong file would
            // not match.
            const double ps[4] = {0.6 + 0.1 * n, 0.9, 2.0 + n, 1.5};
            NiftiIO nii;
            setGeometry(nii, ps);
            // The inner loop has three steps, so n % 3 follows the number of dimensions: 2-D
            // volumes go to .nii, 3-D to .nii.gz and 4-D to .hdr.
            const char* ext = n % 3 == 0 ? ".nii" : n % 3 == 1 ? ".nii.gz" : ".hdr";
            // `n` is raised here, after the spacings and the extension were taken from it. The
            // names stay unique across both loops.
            const std::string base = "ours" + std::to_string(n++);
            nii.save(v, tmp.path(base + ext).c_str(), ps, -1);
            writeSidecar(tmp.path(base), base + ext, v, ps, nii,
                         std::string(ext) == ".hdr" ? "ni1" : "n+1");
        }
    }
    // Voxels of more than 64 KB: compressed as gzip members of their own,
    // after the header's, here three of them, each with its length in an
    // extra subfield of its header.
    for (const char* ext : {".nii.gz", ".hdr.gz"}) {
        // 528000 floats, 2112000 bytes of voxels.
        const cv::Mat v = randomVolume({110, 120, 40}, CV_32F);
        const double ps[4] = {0.7, 0.8, 2.5, 1};
        NiftiIO nii;
        setGeometry(nii, ps);
        const std::string base = "large" + std::to_string(n++);
        nii.save(v, tmp.path(base + ext).c_str(), ps, -1);
        writeSidecar(tmp.path(base), base + ext, v, ps, nii,
                     std::string(ext) == ".hdr.gz" ? "ni1" : "n+1");
        // The same file is read back by NiftiIO too, so both readers have to accept the members.
        double got[4];
        const cv::Mat back = NiftiIO().load(tmp.path(base + ext).c_str(), got, -1);
        ASSERT_EQ(back.total(), v.total());
        EXPECT_EQ(std::memcmp(back.data, v.data, v.total() * v.elemSize()), 0) << ext;
    }
    {
        ScopedEnv env("FSLOUTPUTTYPE", "ANALYZE");
        const cv::Mat v = randomVolume({6, 5, 3}, CV_16S);
        const double ps[4] = {0.5, 0.8, 4, 1};
        NiftiIO nii;
        nii.save(v, tmp.path("analyze.hdr").c_str(), ps, -1);
        writeSidecar(tmp.path("analyze"), "analyze.hdr", v, ps, nii, "");
    }
    // One run of the script checks the whole folder, so the temporary folder must last until here.
    // On failure its output says which file was wrong.
    const CommandResult r = nibabelRef({"check", tmp.dir()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The other direction: the script writes volumes with their descriptions, and the values NiftiIO
// reports are compared with those.
TEST(NiftiIONibabel, WeReadWhatNibabelWrites)
{
    TempDir tmp;
    const CommandResult r = nibabelRef({"write", tmp.dir()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    int checked = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.dir())) {
        // The descriptions lead to the volumes. Volumes and .raw files met on the way are skipped,
        // so nothing is checked twice.
        if (e.path().extension() != ".json")
            continue;
        cv::FileStorage fs(e.path().string(), cv::FileStorage::READ);
        const std::string file = fs["file"];
        SCOPED_TRACE(file);
        std::vector<int> shape;
        std::vector<double> zooms, q, s;
        fs["shape"] >> shape;
        fs["zooms"] >> zooms;
        fs["qform"] >> q;
        fs["sform"] >> s;
        NiftiIO nii;
        double ps[4];
        const cv::Mat v = nii.load(tmp.path(file).c_str(), ps, -1);
        EXPECT_EQ(v.dims, static_cast<int>(fs["ndim"]));
        // A type name that depthOf() does not know gives -1 and fails here.
        EXPECT_EQ(v.depth(), depthOf(fs["dtype"]));
        // Back to the file's order of axes, as in writeSidecar().
        const std::vector<int> want = {v.dims >= 3 ? v.size[1] : v.cols,
                                       v.dims >= 3 ? v.size[0] : v.rows,
                                       v.dims >= 3 ? v.size[2] : 1, v.dims >= 4 ? v.size[3] : 1};
        EXPECT_EQ(want, shape);
        const int nd = v.dims;
        EXPECT_FLOAT_EQ(ps[1], zooms[0]);
        EXPECT_FLOAT_EQ(ps[0], zooms[1]);
        // Spacings beyond the volume's own dimensions are not compared.
        if (nd >= 3) {
            EXPECT_FLOAT_EQ(ps[2], zooms[2]);
        }
        if (nd >= 4) {
            EXPECT_FLOAT_EQ(ps[3], zooms[3]);
        }
        EXPECT_EQ(nii.qform_code, static_cast<int>(fs["qform_code"]));
        EXPECT_EQ(nii.sform_code, static_cast<int>(fs["sform_code"]));
        for (int i = 0; i < 16; ++i) {
            // The numbers have passed through JSON as text and the qform through a quaternion, so
            // a small difference is allowed.
            EXPECT_NEAR(nii.rigidmat.m[i / 4][i % 4], q[i], 1e-4) << "qform " << i;
            EXPECT_NEAR(nii.stdmat.m[i / 4][i % 4], s[i], 1e-4) << "sform " << i;
        }
        // Read as double and then rounded once to float, which gives the value the header can
        // hold, so equality can be asked for.
        EXPECT_EQ(nii.min, static_cast<float>(static_cast<double>(fs["cal_min"])));
        EXPECT_EQ(nii.max, static_cast<float>(static_cast<double>(fs["cal_max"])));
        const std::string raw = readFile(e.path().parent_path().string() + "/" +
                                         e.path().stem().string() + ".raw");
        // Equal sizes are required first, so that the comparison below stays inside both buffers.
        ASSERT_EQ(raw.size(), v.total() * v.elemSize());
        EXPECT_EQ(std::memcmp(raw.data(), v.data, raw.size()), 0);
        ++checked;
    }
    // Guards against a loop that found too few descriptions: with an empty folder the checks above
    // would not run and the test would pass.
    EXPECT_EQ(checked, 21);
}
