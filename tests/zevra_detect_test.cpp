// zevra_detect as a user runs it: exit status, messages and output files.
#include "CenterlineMethod.h"
#include "HOGDetect.h"
#include "Mat3D.h"
#include "NiftiIO.h"
#include "Orientation.h"
#include "Phantom.h"
#include "PointRefinement.h"
#include "QCPicture.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>

using namespace zevra;
using namespace zevra::test;

namespace {

// One parsed line of a "_ctr.txt" file, which has no slice number: the slice is the position of
// the line in the file. The order is row, then column, the reverse of the x, y order of cv::Point;
// pointsOf() makes the swap.
struct CtrLine {
    int row, col;
    double value;
};

// Parses the file line by line, one entry per line in file order, so the index of an entry is the
// slice. The checks are non-fatal because a fatal gtest assertion cannot be used in a function
// that returns a value: a malformed line is reported and still appended, and callers check the
// size before they index.
std::vector<CtrLine> readCtrTxt(const std::string& path)
{
    std::vector<CtrLine> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        // Zeroed first, so a line from which sscanf reads fewer than three numbers leaves 0 in the
        // other fields instead of indeterminate values.
        CtrLine l{};
        EXPECT_EQ(std::sscanf(line.c_str(), "%d %d %lf", &l.row, &l.col, &l.value), 3) << line;
        lines.push_back(l);
    }
    return lines;
}

// Counts matches that may overlap, because the search goes on one character after the last hit:
// "aa" in "aaa" counts as 2.
int countOccurrences(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// Runs the program on ready response volumes, so no model is needed. gtest builds a new fixture
// object for each test, so the inputs are written anew every time and a test may change `response`
// without affecting the next one.
class DetectTool : public testing::Test {
protected:
    // A float response volume of 9 rows, 11 columns and 6 slices with a
    // distinct maximum per slice, saved with a recognisable geometry.
    void SetUp() override
    {
        // The sizes are given as rows, columns, slices, the order in which the tests read
        // label.size[0] to size[2]. The three differ, so a mix-up of axes shows.
        response = volume({9, 11, 6}, CV_32F);
        // The header views the volume's 9 * 11 * 6 = 594 voxels as one row and shares their
        // memory, so the fill lands in `response` itself. The noise stays below 3, under the
        // lowest peak of 4.5 set next, which makes each peak the one maximum of its slice.
        cv::randu(cv::Mat(1, static_cast<int>(response.total()), CV_32F, response.data), -3.f, 3.f);
        Mat3D v(response);
        // Slice z gets its peak at row 2 + z % 5 and column 3 + z: slice 4 at (6, 7) with 5.5,
        // slice 5 back at row 2, column 8, with 5.75. The positions stay inside 9 x 11, and the
        // values are multiples of 0.25, which float holds exactly. The write goes through the
        // slice view into `response`.
        for (int z = 0; z < 6; ++z)
            v.getslice(z, 0).at<float>(2 + z % 5, 3 + z) = 4.5f + 0.25f * z;
        NiftiIO nii;
        // The two codes differ on purpose of comparison: a writer that swapped them or copied one
        // into the other would fail the checks on the label volume's header.
        nii.qform_code = 1;
        nii.sform_code = 2;
        // -30.5 has an exact float value, so the tests can look for it in the output headers with
        // plain equality. It marks the geometry as the one that came from this input.
        nii.stdmat.m[0][3] = -30.5f;
        nii.stdmat.m[1][1] = 0.8f;
        nii.min = -3;
        nii.max = 3;
        nii.save(response, tmp.path("resp.nii.gz").c_str(), ps, -1);
        // A single slice, which the methods linking slices refuse.
        nii.save(Mat3D(response).getslice(0, 0).clone(), tmp.path("flat.nii").c_str(), ps, -1);
        // No orientation: qform and sform codes 0.
        NiftiIO bare;
        // A fresh NiftiIO, not a copy of `nii`, so the sform code stays at its initial value. The
        // cases using this file expect both codes to be 0, so they depend on that initial value
        // too.
        bare.qform_code = 0;
        bare.save(response, tmp.path("noorient.nii").c_str(), ps, -1);
        // Damaged headers: a NaN in the sform, spacings left at 0 or NaN.
        NiftiIO broken = nii;
        // The copy keeps the non-zero codes of `nii`, so the file still claims an orientation. The
        // cases using it therefore get past the check on the codes and reach the one on the
        // matrix.
        broken.stdmat.m[1][3] = std::numeric_limits<float>::quiet_NaN();
        broken.save(response, tmp.path("nansform.nii").c_str(), ps, -1);
        // Spacings are ordered row, column, slice; this one zeroes the slice spacing alone, which
        // the dpdt case reports as "0.8 x 0.6 x 0". The value goes through `nii`, so orientation
        // codes and matrix stay good.
        const double zeroSlice[4] = {ps[0], ps[1], 0, 1};
        nii.save(response, tmp.path("zerodz.nii").c_str(), zeroSlice, -1);
        // The column spacing alone is NaN. It serves three failure cases: scoring with a model,
        // dpdt and the picture each refuse it with a message of their own.
        const double nanColumn[4] = {ps[0], std::numeric_limits<double>::quiet_NaN(), ps[2], 1};
        nii.save(response, tmp.path("nandx.nii").c_str(), nanColumn, -1);
        // Only a qform, scaled by a row spacing of 0.
        const double zeroRow[4] = {0, ps[1], ps[2], 1};
        // Default-constructed, so the sform is not in use and the world positions have to come
        // from the qform, which the zero row spacing leaves without a direction along the rows.
        NiftiIO qformOnly;
        qformOnly.save(response, tmp.path("qzero.nii").c_str(), zeroRow, -1);
        // Finite responses whose sums overflow single precision.
        cv::Mat huge = response.clone();
        // 3e38 is just under the largest float, about 3.4e38, so each voxel is finite and is kept
        // on reading, while the sum of two already exceeds single precision. The fill goes into a
        // clone to leave `response` as the other files have it.
        huge.setTo(3e38f);
        nii.save(huge, tmp.path("huge.nii").c_str(), ps, -1);
    }

    TempDir tmp;
    cv::Mat response;
    // Row, column and slice spacing in millimetres, then the entry for a fourth axis. Rows and
    // columns differ, so code that swaps them gives other results. As a const member with an
    // initialiser it is set before SetUp() uses it.
    const double ps[4] = {0.8, 0.6, 2.5, 1};
};

} // namespace

// With NONE in place of a model the image is taken as the response volume itself, and without
// -ctype the method is the slice maximum. The expected points are therefore the peaks planted in
// SetUp(), and the text file, the label volume and its header are checked against them.
TEST_F(DetectTool, NoneRunsCenterlineOnResponseVolume)
{
    const CommandResult r =
        runProgram("zevra_detect", {"NONE", tmp.path("resp.nii.gz"), tmp.path("out")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // One timing report (the centerline stage), nothing else.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("detection real   time in sec : [0-9.e+-]+\n"
                                                   "detection user   time in sec : [0-9.e+-]+\n"
                                                   "detection system time in sec : [0-9.e+-]+\n")))
        << r.out;
    // No scoring took place, so there is no response volume to write; the input already is one.
    EXPECT_FALSE(fileExists(tmp.path("out_svm.hdr")));
    EXPECT_TRUE(fileExists(tmp.path("out_ctr.img")));

    // One line per slice, "%4d  %4d  %f": row, column, slice maximum.
    const std::string text = readFile(tmp.path("out_ctr.txt"));
    const Mat3D v(response);
    char expected[64];
    // The layout is compared literally on the first line: slice 0 has its peak 4.5 at row 2,
    // column 3, which prints as "   2     3  4.500000". The other lines are checked by value after
    // parsing, where the padding no longer matters.
    std::snprintf(expected, sizeof expected, "%4d  %4d  %f\n", 2, 3, 4.5);
    EXPECT_EQ(text.substr(0, std::string(expected).size()), expected);
    const std::vector<CtrLine> lines = readCtrTxt(tmp.path("out_ctr.txt"));
    // Fatal, because the loops below index lines[0] to lines[5].
    ASSERT_EQ(lines.size(), 6u);
    for (int z = 0; z < 6; ++z) {
        double vmax;
        cv::minMaxLoc(v.getslice(z, 0), nullptr, &vmax);
        EXPECT_EQ(lines[z].row, 2 + z % 5);
        EXPECT_EQ(lines[z].col, 3 + z);
        // "%f" prints six decimals, so the text is off by at most half a millionth from the value;
        // the tolerance covers that rounding and little more.
        EXPECT_NEAR(lines[z].value, vmax, 1e-6);
    }

    // The label volume carries the input's geometry.
    NiftiIO in, out;
    // Both files are read with the same reader and compared with each other, not with `ps`. The
    // header holds spacings in single precision, so 0.8 does not come back as the double 0.8, but
    // it comes back the same from both files.
    double psIn[4], psOut[4];
    in.load(tmp.path("resp.nii.gz").c_str(), psIn, -1);
    const cv::Mat label = out.load(tmp.path("out_ctr.hdr").c_str(), psOut, -1);
    EXPECT_EQ(label.type(), CV_8UC1);
    ASSERT_EQ(label.dims, 3);
    EXPECT_EQ(label.size[0], 9);
    EXPECT_EQ(label.size[1], 11);
    EXPECT_EQ(label.size[2], 6);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(psOut[i], psIn[i]);
    EXPECT_EQ(out.qform_code, in.qform_code);
    EXPECT_EQ(out.sform_code, in.sform_code);
    EXPECT_EQ(out.stdmat.m[0][3], -30.5f);
    EXPECT_EQ(out.min, in.min);
    EXPECT_EQ(out.max, in.max);
    const Mat3D l(label);
    // One non-zero voxel per slice, and that one at the position in the text file: together the
    // two checks tie the label volume and the text to the same point.
    for (int z = 0; z < 6; ++z) {
        EXPECT_EQ(cv::countNonZero(l.getslice(z, 0)), 1);
        EXPECT_EQ(l.getslice(z, 0).at<uchar>(lines[z].row, lines[z].col), 1);
    }
}

// Integer responses must reach the output as stored. The background is -7, so the maximum of slice
// 1 is the negative -5; a reader that stretched the values to another range, or a search starting
// at 0, would not print it.
TEST_F(DetectTool, NoneReadsIntegersWithoutRescaling)
{
    cv::Mat ints = volume({3, 4, 2}, CV_16S);
    ints.setTo(-7);
    Mat3D v(ints);
    v.getslice(0, 0).at<short>(1, 2) = 1234;
    v.getslice(1, 0).at<short>(2, 3) = -5;
    NiftiIO nii;
    nii.save(ints, tmp.path("ints.nii").c_str(), ps, -1);
    // Gives -otime together with NONE: the run has to succeed and leave the file uncreated, since
    // the report belongs to the scoring stage.
    const CommandResult r = runProgram("zevra_detect", {"-otime=" + tmp.path("t.txt"), "NONE",
                                                        tmp.path("ints.nii"), tmp.path("o")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(tmp.path("o_ctr.txt")), "   1     2  1234.000000\n   2     3  -5.000000\n");
    EXPECT_FALSE(fileExists(tmp.path("t.txt"))) << "otime is ignored without a model";
}

// There is no known centerline for this scan, so the check is that the run succeeds and lists one
// point for each of the 30 slices.
TEST_F(DetectTool, ReadsRealCt)
{
    const CommandResult r = runProgram(
        "zevra_detect", {"NONE", sourceDir() + "/tests/data/ct_abdomen/ct.nii.gz", tmp.path("ct")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readCtrTxt(tmp.path("ct_ctr.txt")).size(), 30u);
}

namespace {

// One failing command line. The texts are searched as substrings, and an empty string is found in
// any text, so "" leaves that stream unchecked. `name` becomes part of the gtest name and must be
// unique within its table and free of punctuation.
struct FailureCase {
    const char* name;
    std::vector<std::string> args; // "@" stands for the temporary directory
    int status;
    // DetectFailure searches for this text as it stands, so its cases start after the temporary
    // directory, as in "/notyaml.yml is not ...". DetectSegFailure does replace "@" here, and
    // compares the text with the end of the output.
    const char* out; // expected on standard output (substring)
    const char* err; // expected on standard error (substring)
};

// Printed by name (the struct's padding bytes are not worth showing).
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

} // namespace

// Returns void so that the fatal check can stop before a null FILE* is written to. A failure ends
// this function only; the caller goes on. The text is written as given, without a final newline of
// its own.
void writeText(const std::string& path, const char* text)
{
    std::FILE* fp = std::fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr) << path;
    std::fputs(text, fp);
    std::fclose(fp);
}

// Writes `text` with its first `from` replaced by `to` as the model `root`.
void writeVariant(std::string text, const std::string& from, const std::string& to,
                  const std::string& root);

// Adds model files: "rand" scores with a random detector vector at the
// response volume's pixel size; the others are broken in one way each.
class DetectModel : public DetectTool {
protected:
    // Builds the models from one HOGCompute object whose state grows from step to step, so the
    // order of the save() calls decides what each file lacks.
    void SetUp() override
    {
        // Must come first: the volumes saved at the end of this function hold `response`, which
        // the base class fills.
        DetectTool::SetUp();
        HOGCompute model;
        model.initHOG(9, 8, 4, 8, 32, false);
        // Saved before a detector is set, so the file has the descriptor layout but no weights.
        model.save(tmp.path("untrained"));
        // A 32-pixel window holds 4 x 4 blocks of 8 pixels, each with 2 x 2 cells of 9 bins: 16 *
        // 4 * 9 = 576 weights. The bias makes 577.
        std::vector<float> det(577);
        cv::randu(det, -1.f, 1.f);
        model.hog.setSVMDetector(det);
        // Saved between setting the detector and setting the pixel size: it has the weights and
        // lacks the training pixel size, which is the one thing its failure case is about.
        model.save(tmp.path("nops"));
        model.setPixelSize(ps);
        model.save(tmp.path("rand"));
        // The coarsest and finest training pixel sizes a model may hold.
        const double coarse[2] = {20, 20};
        // With 20 mm pixels the 9 rows of 0.8 mm span 7.2 mm, less than a single training pixel.
        // The file is a valid model, so the error it leads to is the one about the image.
        model.setPixelSize(coarse);
        model.save(tmp.path("coarse"));
        // The finest size is paired with the volume of 200 mm columns saved below: 11 columns make
        // 2200 mm, or 44,000 pixels of 0.05 mm.
        const double fine[2] = {0.05, 0.05};
        model.setPixelSize(fine);
        model.save(tmp.path("fine"));
        writeText(tmp.path("notyaml.yml"), "HOG: [ 1,\n");
        // Well-formed YAML with both pixel sizes but no HOG node, so the failure comes from the
        // content and not from the parser.
        writeText(tmp.path("nohog.yml"), "%YAML:1.0\n---\nps0: 1.\nps1: 1.\n");
        // The layout is the one initHOG() set up above, needing 576 weights and the bias; the
        // three given must be counted against it and refused.
        writeText(tmp.path("short.yml"), "%YAML:1.0\n---\nHOG:\n"
                                         "   winSize: [ 32, 32 ]\n   blockSize: [ 8, 8 ]\n"
                                         "   blockStride: [ 8, 8 ]\n   cellSize: [ 4, 4 ]\n"
                                         "   nbins: 9\n   winSigma: 2.\n   histogramNormType: 0\n"
                                         "   L2HysThreshold: 0.2\n   gammaCorrection: 1\n"
                                         "   nlevels: 64\n   SVMDetector: [ 1., 2., 3. ]\n"
                                         "ps0: 1.\nps1: 1.\n");
        // Damaged and hostile variants of a good model.
        const std::string good = readFile(tmp.path("rand.yml"));
        // Written from scratch, unlike the variants that follow, because the malformed text itself
        // is the case.
        writeText(tmp.path("loop.yml"), "%YAML:1.\n---r:]\n77e-");
        writeVariant(good, "HOG: !!opencv-object-detector-hog\n",
                     "HOG: !!opencv-object-detector-hog\n   \"\": 1\n", tmp.path("emptykey"));
        // The bad weight goes in front of the first one and so becomes value 0, which also makes
        // the list one longer than the layout needs. The cases expect the message about the value,
        // not the one about the length.
        writeVariant(good, "SVMDetector: [ ", "SVMDetector: [ .Nan, ", tmp.path("nanweight"));
        // 3e38 is a finite float, so a check for NaN and infinity alone would let it through; the
        // limit in the expected message is a magnitude of 1e+20.
        writeVariant(good, "SVMDetector: [ ", "SVMDetector: [ 3e38, ", tmp.path("hugeweight"));
        // Only the window changes and the weights stay, so the file must be refused for the window
        // size, limited to 512, before the weights are counted against the huge descriptor.
        writeVariant(good, "winSize: [ 32, 32 ]", "winSize: [ 4096, 4096 ]", tmp.path("bigwindow"));
        // The old key is renamed to ps0_was, so the file holds ps0 once, now 0.01 and below the
        // smallest value of 0.05, with no duplicate key that could be reported instead.
        writeVariant(good, "ps0: ", "ps0: 0.01\nps0_was: ", tmp.path("tinyps"));
        // Models that name a refining model: missing, refining in turn, in
        // another frame, or named by a path.
        const std::string refine = "\nrefine_mm: 2.\n";
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before a program reads it. The appended keys come after a complete model: the
        // model itself loads, and the refining model it names does not exist.
        std::ofstream(tmp.path("refmissing.yml")) << good << "refine: absent" << refine;
        // Names "refmissing", which has a refine key of its own. The expected error is about that
        // second key, so the chain has to be refused without going on to look for "absent".
        std::ofstream(tmp.path("refchain.yml")) << good << "refine: refmissing" << refine;
        // A good model in itself, with a frame that "refframe" does not declare; the pair differs
        // in nothing else, so the mismatch of frames is what gets reported.
        std::ofstream(tmp.path("axialrand.yml")) << good << "frame: axial\n";
        std::ofstream(tmp.path("refframe.yml")) << good << "refine: axialrand" << refine;
        // "../rand" would lead out of the model's directory. The name is refused for its
        // characters, whether or not such a file exists.
        std::ofstream(tmp.path("refpath.yml")) << good << "refine: ../rand" << refine;
        // Pixels of 200 mm: one row of the slice would become 44,000 pixels
        // at the finest training pixel size.
        const double wide[4] = {0.8, 200, 2.5, 1};
        NiftiIO().save(response, tmp.path("wide.nii").c_str(), wide, -1);
        // The writer stores spacings as given, the reader returns pixdim[1]
        // (the column spacing) as stored: patch it to a negative value.
        NiftiIO().save(response, tmp.path("neg.nii").c_str(), ps, -1);
        // Opened for reading and writing, which keeps the contents; opening for writing alone
        // would truncate the volume.
        std::fstream neg(tmp.path("neg.nii"), std::ios::in | std::ios::out | std::ios::binary);
        // Has to be a float: the header field takes four bytes, and the bytes are copied in the
        // machine's own order, the order in which the file was just written here.
        const float dx = -0.6f;
        neg.seekp(80); // pixdim[1] in the NIfTI-1 header
        neg.write(reinterpret_cast<const char*>(&dx), sizeof dx);
    }
};

// Each case runs the whole SetUp(), so every file named in a table exists whichever case is run
// alone. Three tables instantiate it: options and input, models, and output options.
class DetectFailure : public DetectModel, public testing::WithParamInterface<FailureCase> {};

// Replaces the first occurrence of `from` and writes the result to root + ".yml". If `from` is not
// found the fatal check stops before writing, so an unmodified, good model cannot pass for a
// damaged one. `text` is taken by value, leaving the caller's good model for the next variant.
void writeVariant(std::string text, const std::string& from, const std::string& to,
                  const std::string& root)
{
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    std::ofstream(root + ".yml") << text;
}

TEST_F(DetectModel, ImageErrorComesAloneWhenTheModelFailsToo)
{
    // When both the image and the model are bad, the image's error alone is
    // reported: a model that is missing, and one that fails to parse.
    for (const char* model : {"nomodel", "notyaml"}) {
        const CommandResult r = runProgramIn(
            tmp.dir(), "zevra_detect", {tmp.path(model), tmp.path("missing.nii"), tmp.path("o")});
        // Both inputs are bad in both rounds. An empty standard output shows that the model's
        // message was held back, and the single newline counted below shows that the image's
        // message is not followed by a second one.
        EXPECT_EQ(r.status, 1) << model;
        EXPECT_EQ(r.out, "") << model;
        EXPECT_NE(r.err.find("Error, could not read header info for "), std::string::npos)
            << model << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// Runs the case's arguments with "@" standing for the test's own directory and searches both
// streams for the expected texts. Cases whose message names a file leave out the directory, which
// differs from run to run.
TEST_P(DetectFailure, MessageAndStatus)
{
    const FailureCase& c = GetParam();
    const CommandResult r = runProgramIn(tmp.dir(), "zevra_detect", c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Nothing is written by a failed run except what came before the failure.
    EXPECT_FALSE(fileExists(tmp.path("o_ctr.txt")));
}

// The slice counts follow 2 * winZ + 2: winZ=0 needs 2, winZ=3 needs 8, and winZ=2000000000 needs
// 4000000002, which no longer fits a 32-bit int and must be printed in full. Cases naming
// missing.nii together with a bad option expect the option's message, so they fix the order:
// options first, files afterwards. "flat.nii" has one slice, which makes it the input for the
// methods that link slices.
INSTANTIATE_TEST_SUITE_P(
    Table, DetectFailure,
    testing::Values(
        FailureCase{
            "UnknownCtypeBeforeUsage", {"-ctype=DP1"}, 1, "unknown value for ctype DP1\n", ""},
        FailureCase{"SmoothAndLambda",
                    {"-ctype=dpdt", "-lambda=2", "-smooth=1", "NONE", "@/resp.nii.gz", "@/o"},
                    1,
                    "Error: give -lambda or -smooth, not both\n",
                    ""},
        FailureCase{"BareSmooth",
                    {"-ctype=dpdt", "-smooth", "NONE", "@/resp.nii.gz", "@/o"},
                    1,
                    "Error: option -smooth needs a number: -smooth=S\n",
                    ""},
        FailureCase{"SmoothOfMaxslice",
                    {"-smooth=1", "NONE", "@/resp.nii.gz", "@/o"},
                    1,
                    "Error: -smooth applies to ctype dp1, dpdt and astar, not maxslice\n",
                    ""},
        FailureCase{"CtypeIsCaseSensitive",
                    {"-ctype=ASTAR", "NONE", "@/resp.nii.gz", "@/o"},
                    1,
                    "unknown value for ctype ASTAR\n",
                    ""},
        FailureCase{"MissingOutputRootPrintsUsage",
                    {"NONE", "@/resp.nii.gz"},
                    1,
                    "localize the spinal cord centerline.",
                    ""},
        FailureCase{"NoArguments", {}, 1, "Usage: ", ""},
        FailureCase{"UnreadableVolume",
                    {"NONE", "@/missing.nii", "@/o"},
                    1,
                    "",
                    "Error, could not read header info for "},
        FailureCase{"MissingModelFile",
                    {"@/nomodel", "@/resp.nii.gz", "@/o"},
                    1,
                    "Error: classifier file ",
                    ""},
        FailureCase{"EmptyModelRootIsNotNone",
                    {"", "@/resp.nii.gz", "@/o"},
                    1,
                    "Error: classifier file .yml cannot be read\n",
                    ""},
        FailureCase{"VolumeIsReadBeforeModelCheck",
                    {"@/nomodel", "@/missing.nii", "@/o"},
                    1,
                    "",
                    "could not read header info"},
        FailureCase{"BadNumber",
                    {"-lambda=abc", "NONE", "@/resp.nii.gz", "@/o"},
                    1,
                    "Error: -lambda=abc is not a number\n",
                    ""},
        FailureCase{"DecimalComma",
                    {"-ctype=dpdt", "-lambda=0,5", "NONE", "@/resp.nii.gz", "@/o"},
                    1,
                    "Error: -lambda=0,5 is not a number\n",
                    ""},
        FailureCase{"UndefinedNumber",
                    {"-ctype=dpdt", "-lambda=nan", "NONE", "@/resp.nii.gz", "@/o"},
                    1,
                    "Error: -lambda=nan is not a number\n",
                    ""},
        FailureCase{"InfiniteNumber",
                    {"-ctype=dpdt", "-smooth=1e999", "NONE", "@/resp.nii.gz", "@/o"},
                    1,
                    "Error: -smooth=1e999 is not a number\n",
                    ""},
        FailureCase{"ExponentForAWholeNumber",
                    {"-ctype=mmdist", "-winZ=1e1", "NONE", "@/resp.nii.gz", "@/o"},
                    1,
                    "Error: -winZ=1e1 is not a whole number\n",
                    ""},
        FailureCase{"StepPartlyANumber",
                    {"-ctype=dp1", "-maxstep=3mm", "NONE", "@/resp.nii.gz", "@/o"},
                    1,
                    "Error: -maxstep=3mm is not a number\n",
                    ""},
        FailureCase{"MisspelledOption",
                    {"-lamda=2", "NONE", "@/resp.nii.gz", "@/o"},
                    1,
                    "unknown option -lamda\n",
                    ""},
        // An argument too many, such as the value of an option written with a
        // blank ("-ctype dp1"), is not dropped silently; no file is read.
        FailureCase{"ExtraArgument",
                    {"NONE", "@/missing.nii", "@/o", "extra"},
                    1,
                    "Error: unexpected argument extra (expected MODEL IMAGE OUTROOT)\n",
                    ""},
        FailureCase{"Dp1NeedsTwoSlices",
                    {"-ctype=dp1", "NONE", "@/flat.nii", "@/o"},
                    1,
                    "Error: ctype dp1 needs at least 2 slices, the volume has 1\n",
                    ""},
        FailureCase{"DpdtNeedsTwoSlices",
                    {"-ctype=dpdt", "NONE", "@/flat.nii", "@/o"},
                    1,
                    "Error: ctype dpdt needs at least 2 slices, the volume has 1\n",
                    ""},
        FailureCase{"AstarNeedsTwoSlices",
                    {"-ctype=astar", "NONE", "@/flat.nii", "@/o"},
                    1,
                    "Error: ctype astar needs at least 2 slices, the volume has 1\n",
                    ""},
        FailureCase{"MmdistNeedsTwoSlices",
                    {"-ctype=wmmdist", "NONE", "@/flat.nii", "@/o"},
                    1,
                    "Error: ctype wmmdist with winZ=0 needs at least 2 slices, the volume has 1\n",
                    ""},
        FailureCase{"WinZTooWide",
                    {"-ctype=mmdist", "-winZ=3", "NONE", "@/resp.nii.gz", "@/o"},
                    1,
                    "Error: ctype mmdist with winZ=3 needs at least 8 slices, the volume has 6\n",
                    ""},
        FailureCase{"WinZOverflowingTwiceItsValue",
                    {"-ctype=mmdist", "-winZ=2000000000", "NONE", "@/resp.nii.gz", "@/o"},
                    1,
                    "Error: ctype mmdist with winZ=2000000000 needs at least 4000000002 slices, "
                    "the volume has 6\n",
                    ""},
        FailureCase{"NegativeKbest",
                    {"-ctype=mmdist", "-kbest=-1", "NONE", "@/resp.nii.gz", "@/o"},
                    1,
                    "Error: kbest must not be negative, got -1\n",
                    ""},
        FailureCase{"NegativeWinZ",
                    {"-ctype=wmmdist", "-winZ=-2", "NONE", "@/resp.nii.gz", "@/o"},
                    1,
                    "Error: winZ must not be negative, got -2\n",
                    ""},
        FailureCase{"DpdtZeroLambda",
                    {"-ctype=dpdt", "-lambda=0", "NONE", "@/resp.nii.gz", "@/o"},
                    1,
                    "Error: ctype dpdt needs a positive lambda, got 0\n",
                    ""},
        FailureCase{"AstarNegativeLambda",
                    {"-ctype=astar", "-lambda=-0.5", "NONE", "@/resp.nii.gz", "@/o"},
                    1,
                    "Error: ctype astar needs a lambda of 0 or more, got -0.5\n",
                    ""},
        // Option values are checked before any file is read.
        FailureCase{"OptionsCheckedBeforeReading",
                    {"-ctype=dpdt", "-lambda=-1", "NONE", "@/missing.nii", "@/o"},
                    1,
                    "Error: ctype dpdt needs a positive lambda, got -1\n",
                    ""},
        FailureCase{"NegativeWinZUnusedByDp1",
                    {"-ctype=dp1", "-winZ=-2", "NONE", "@/flat.nii", "@/o"},
                    1,
                    "Error: ctype dp1 needs at least 2 slices",
                    ""}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(DetectTool, UnwritableOutputsAreErrors)
{
    // The label volume cannot be written into a missing directory.
    CommandResult r =
        runProgram("zevra_detect", {"NONE", tmp.path("resp.nii.gz"), tmp.path("no/o")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("could not write header info for " + tmp.path("no/o_ctr.hdr")),
              std::string::npos)
        << r.err;

    // The data half of the label volume's pair cannot be written: the
    // message names it, not the header.
    std::filesystem::create_directory(tmp.path("i_ctr.img"));
    // A directory already stands where the data file should go, so opening it for writing fails
    // whatever the user's permissions. The exact comparison of the error text below excludes a
    // message about the header.
    r = runProgram("zevra_detect", {"NONE", tmp.path("resp.nii.gz"), tmp.path("i")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error writing " + tmp.path("i_ctr.img") + ".\n");
    // A header without its data would look like a finished volume, so the half that could be
    // written must be gone as well.
    EXPECT_FALSE(fileExists(tmp.path("i_ctr.hdr")));

    // The text file's place is taken by a directory: a one-line error naming it.
    std::filesystem::create_directory(tmp.path("d_ctr.txt"));
    r = runProgram("zevra_detect", {"NONE", tmp.path("resp.nii.gz"), tmp.path("d")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error: cannot write file " + tmp.path("d_ctr.txt") + "\n"),
              std::string::npos)
        << r.out;
    // The directory must still be empty: moving a finished file onto this path must not have put
    // it inside.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path("d_ctr.txt")));
    // Looks at the names in the whole output directory, since a file prepared under a temporary
    // name would lie beside its target.
    for (const auto& entry : std::filesystem::directory_iterator(tmp.dir()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
            << "temporary file left behind: " << entry.path();
}

// The first run provides the outputs, the second uses the same output root with an input that does
// not exist. Outputs may be replaced only by a run that got as far as having new ones.
TEST_F(DetectTool, FailedRunKeepsEarlierOutputs)
{
    ASSERT_EQ(runProgram("zevra_detect", {"NONE", tmp.path("resp.nii.gz"), tmp.path("k")}).status,
              0);
    const std::string before = readFile(tmp.path("k_ctr.txt"));
    // Same output root, unreadable input: earlier outputs stay as they were.
    EXPECT_EQ(runProgram("zevra_detect", {"NONE", tmp.path("gone.nii"), tmp.path("k")}).status, 1);
    EXPECT_EQ(readFile(tmp.path("k_ctr.txt")), before);
    // Guards the comparison above: two empty texts would be equal too, so the file must still have
    // one line for each of the 6 slices.
    EXPECT_EQ(countOccurrences(readFile(tmp.path("k_ctr.txt")), "\n"), 6);
}

INSTANTIATE_TEST_SUITE_P(
    Model, DetectFailure,
    testing::Values(
        FailureCase{"NotYaml",
                    {"@/notyaml", "@/resp.nii.gz", "@/o"},
                    1,
                    "/notyaml.yml is not a valid model: line 2: did not find expected node "
                    "content\n",
                    ""},
        FailureCase{"NoHogNode",
                    {"@/nohog", "@/resp.nii.gz", "@/o"},
                    1,
                    "/nohog.yml holds no trained detector\n",
                    ""},
        FailureCase{"Untrained",
                    {"@/untrained", "@/resp.nii.gz", "@/o"},
                    1,
                    "/untrained.yml holds no trained detector\n",
                    ""},
        FailureCase{"DetectorOfWrongLength",
                    {"@/short", "@/resp.nii.gz", "@/o"},
                    1,
                    "/short.yml is not a valid model: SVMDetector has 3 values, the descriptor "
                    "needs 576 (and the bias)\n",
                    ""},
        FailureCase{"NoTrainingPixelSize",
                    {"@/nops", "@/resp.nii.gz", "@/o"},
                    1,
                    "/nops.yml is not a valid model\n",
                    ""},
        FailureCase{"NegativeImagePixelSize",
                    {"@/rand", "@/neg.nii", "@/o"},
                    1,
                    "/neg.nii has a pixel size that is not positive (0.8 x -0.6)\n",
                    ""},
        FailureCase{"NaNImagePixelSize",
                    {"@/rand", "@/nandx.nii", "@/o"},
                    1,
                    "/nandx.nii has a pixel size that is not positive (0.8 x nan)\n",
                    ""},
        FailureCase{"ImageTooSmallForModel",
                    {"@/coarse", "@/resp.nii.gz", "@/o"},
                    1,
                    "/resp.nii.gz is too small for the training pixel size (20 x 20)\n",
                    ""},
        FailureCase{"ImageTooLargeForModel",
                    {"@/fine", "@/wide.nii", "@/o"},
                    1,
                    "/wide.nii is too large for the training pixel size (0.05 x 0.05)\n",
                    ""},
        FailureCase{"MissingRefiningModel",
                    {"@/refmissing", "@/resp.nii.gz", "@/o"},
                    1,
                    "/absent.yml cannot be read\n",
                    ""},
        FailureCase{"RefiningModelThatRefines",
                    {"@/refchain", "@/resp.nii.gz", "@/o"},
                    1,
                    "/refmissing.yml names a refining model itself\n",
                    ""},
        FailureCase{"RefiningModelInAnotherFrame",
                    {"@/refframe", "@/resp.nii.gz", "@/o"},
                    1,
                    "/axialrand.yml is not trained in the same frame\n",
                    ""},
        FailureCase{"RefiningModelNamedByAPath",
                    {"@/refpath", "@/resp.nii.gz", "@/o"},
                    1,
                    "/refpath.yml is not a valid model: the refining model must be a file name of "
                    "letters, digits, '_', '-' and '.' (not starting with '.', at most 64 "
                    "characters), got '../rand'\n",
                    ""},
        // OpenCV's YAML reader looped forever on this file.
        FailureCase{"LoopingYaml",
                    {"@/loop", "@/resp.nii.gz", "@/o"},
                    1,
                    "/loop.yml is not a valid model: line 2: a model file is a map of keys\n",
                    ""},
        // std::length_error escaped OpenCV's reader: the program aborted.
        FailureCase{"EmptyKey",
                    {"@/emptykey", "@/resp.nii.gz", "@/o"},
                    1,
                    "/emptykey.yml is not a valid model: line 4: \"\" is not a key name\n",
                    ""},
        // Scored -1000 everywhere: the centerline sat at (0, 0) with status 0.
        FailureCase{"NaNWeight",
                    {"-ctype=astar", "@/nanweight", "@/resp.nii.gz", "@/o"},
                    1,
                    "/nanweight.yml is not a valid model: SVMDetector value 0 must be a number of "
                    "magnitude at most 1e+20\n",
                    ""},
        FailureCase{"OverflowingWeight",
                    {"-ctype=astar", "@/hugeweight", "@/resp.nii.gz", "@/o"},
                    1,
                    "/hugeweight.yml is not a valid model: SVMDetector value 0 must be a number of "
                    "magnitude at most 1e+20\n",
                    ""},
        FailureCase{"HugeWindow",
                    {"@/bigwindow", "@/resp.nii.gz", "@/o"},
                    1,
                    "/bigwindow.yml is not a valid model: winSize must be two whole numbers from 1 "
                    "to 512\n",
                    ""},
        FailureCase{"TinyTrainingPixelSize",
                    {"@/tinyps", "@/resp.nii.gz", "@/o"},
                    1,
                    "/tinyps.yml is not a valid model: ps0 must be a number from 0.05 to 20, got "
                    "0.01\n",
                    ""}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

namespace {

// The three lines one stage prints. The string has to be defined before the two patterns built
// from it, as objects in one source file are initialised from top to bottom.
const std::string timingLines = "detection real   time in sec : [0-9.e+-]+\n"
                                "detection user   time in sec : [0-9.e+-]+\n"
                                "detection system time in sec : [0-9.e+-]+\n";
// Used with regex_match, which must consume the whole text, so a stray line before or after the
// report makes the test fail.
const std::regex timingReport(timingLines);
// The scoring report followed by the centerline report.
const std::regex twoTimingReports("(" + timingLines + "){2}");

// A 16-bit volume of 48 rows, 44 columns and 5 slices: noise, and a bright
// disc whose centre moves from slice to slice.
cv::Mat discVolume(std::vector<cv::Point>& centres)
{
    // Sizes are rows first, while the centres below are points with x, the column, first.
    cv::Mat v = volume({48, 44, 5}, CV_16S);
    // A fixed seed makes each call return the same voxels. The axial test relies on it: it calls
    // this function again and gets the image the model was trained on.
    cv::RNG rng(21);
    Mat3D m(v);
    for (int z = 0; z < 5; ++z) {
        cv::Mat s = m.getslice(z, 0);
        // The slice is a view, so noise and disc are drawn into the volume. The noise ranges from
        // 100 to 299 and the disc is 1500, far above it.
        rng.fill(s, cv::RNG::UNIFORM, 100, 300);
        // The centre goes from (14, 18) in slice 0 to (26, 26) in slice 4, so a detector that
        // repeats one position cannot pass. Points are appended, so the caller has to hand in an
        // empty list.
        centres.emplace_back(14 + 3 * z, 18 + 2 * z);
        cv::circle(s, centres.back(), 4, cv::Scalar(1500), cv::FILLED);
    }
    return v;
}

// A detector trained on `img` (8-bit): the window on each disc centre is a
// positive, windows at least 8 pixels away are negatives.
void trainDiscModel(const cv::Mat& img, const std::vector<cv::Point>& centres, const double* ps,
                    const std::string& root)
{
    // Collects one descriptor per window and one label per descriptor, in the same order, over the
    // slices of `img`, then trains and saves. Labels and descriptors are matched by position
    // alone, so each corner added needs its label at once.
    HOGSVM svm;
    svm.initHOG(9, 8, 4, 8, 32, false);
    svm.setPixelSize(ps);
    const Mat3D m(img);
    for (int z = 0; z < m.getnslice(); ++z) {
        // HOG locations are the top left corners of windows. A 32-pixel window centred on a point
        // starts 16 pixels before it: the disc at (14, 18) gives the corner (-2, 2), partly
        // outside the image.
        HOGCompute::VecPoint corners{centres[z] - cv::Point(16, 16)};
        svm.class_label.push_back(1);
        // A grid of 10 rows by 9 columns over the 48 x 44 slice. Points closer than 8 pixels to
        // the disc's centre are left out, since a window there shows most of the disc and would
        // contradict the positive example.
        for (int y = 0; y < img.size[0]; y += 5)
            for (int x = 0; x < img.size[1]; x += 5)
                if (cv::norm(cv::Point(x, y) - centres[z]) >= 8) {
                    corners.emplace_back(x - 16, y - 16);
                    svm.class_label.push_back(-1);
                }
        std::vector<float> desc;
        // Corners lie between -16 and 29, so windows overlap the image border by up to 16 pixels;
        // the padding of 24 covers that. With a list of locations OpenCV computes exactly these
        // windows, in list order, which is the order of the labels.
        svm.hog.compute(m.getslice(z, 0), desc, cv::Size(1, 1), cv::Size(24, 24), corners);
        // The descriptors of all slices form one flat vector; a row's start follows from its index
        // and the descriptor length.
        svm.feature_vect.insert(svm.feature_vect.end(), desc.begin(), desc.end());
    }
    // One positive per slice, the disc, so the count equals the number of slices.
    svm.nbPos = m.getnslice();
    svm.initSVMParams(1000.f, 0.5f);
    // Keeps the trainer's output out of the test log. gtest allows one capture at a time, so the
    // matching GetCapturedStdout() must run before another capture starts.
    testing::internal::CaptureStdout();
    svm.train();
    testing::internal::GetCapturedStdout();
    svm.save(root);
}

} // namespace

class DetectTrained : public testing::Test {
protected:
    // Writes the disc image and trains a model on it for each test, so a test can rely on the
    // detector knowing this very image.
    void SetUp() override
    {
        const cv::Mat v = discVolume(centres);
        NiftiIO nii;
        nii.qform_code = 1;
        nii.save(v, tmp.path("img.nii.gz").c_str(), ps, -1);
        // The image exactly as the tool reads it.
        double psRead[4];
        // Reading it back turns the 16-bit voxels into the 8-bit range 0 to 255. Training on this
        // version, not on the 16-bit volume, gives the detector the pixel values it meets when the
        // program scores the file.
        img = NiftiIO().load(tmp.path("img.nii.gz").c_str(), psRead, CV_8U, 0, 255, -1);
        trainDiscModel(img, centres, ps, tmp.path("model"));
    }

    TempDir tmp;
    // Filled by discVolume(), one entry per slice, as x = column and y = row.
    std::vector<cv::Point> centres;
    cv::Mat img;
    const double ps[4] = {0.75, 0.5, 3, 1};
};

// Checks the scoring path from end to end: the response file equals what the library computes in
// this process, the header follows the input, and the centerline, here each slice's maximum, lies
// on the disc.
TEST_F(DetectTrained, ScoresWritesResponseAndFindsTheDisc)
{
    const CommandResult r =
        runProgram("zevra_detect", {"-otime=" + tmp.path("t.txt"), tmp.path("model"),
                                    tmp.path("img.nii.gz"), tmp.path("out")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // Scoring report in the otime file, centerline report on standard output.
    EXPECT_TRUE(std::regex_match(r.out, timingReport)) << r.out;
    // The pattern has to match the whole file, so the file holds one report and nothing else; the
    // second report is the one on standard output.
    EXPECT_TRUE(std::regex_match(readFile(tmp.path("t.txt")), timingReport));

    // The response volume: the input's geometry, the library's scores.
    NiftiIO in, out;
    double psIn[4], psOut[4];
    in.load(tmp.path("img.nii.gz").c_str(), psIn, -1);
    const cv::Mat svm = out.load(tmp.path("out_svm.hdr").c_str(), psOut, -1);
    ASSERT_EQ(svm.type(), CV_32FC1);
    ASSERT_EQ(svm.dims, 3);
    EXPECT_TRUE(svm.size == img.size);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(psOut[i], psIn[i]);
    EXPECT_EQ(out.qform_code, in.qform_code);
    HOGDetect det;
    det.load(tmp.path("model"));
    cv::Mat expected;
    // Scores the same 8-bit image with the same saved model. A maximum difference of 0 is asked
    // for below, so writing and reading the volume must not change a single value.
    det.applysvm(img, expected, ps, nullptr);
    EXPECT_EQ(cv::norm(cv::Mat(1, static_cast<int>(svm.total()), CV_32F, svm.data),
                       cv::Mat(1, static_cast<int>(expected.total()), CV_32F, expected.data),
                       cv::NORM_INF),
              0);

    // The centerline follows the disc; each value is its slice's maximum.
    const std::vector<CtrLine> lines = readCtrTxt(tmp.path("out_ctr.txt"));
    ASSERT_EQ(lines.size(), 5u);
    const Mat3D response(svm);
    for (int z = 0; z < 5; ++z) {
        // The best window may sit a little off the centre, as neighbouring windows see nearly the
        // same disc; two pixels each way are allowed.
        EXPECT_LE(std::abs(lines[z].col - centres[z].x), 2) << "slice " << z;
        EXPECT_LE(std::abs(lines[z].row - centres[z].y), 2) << "slice " << z;
        double vmax;
        cv::minMaxLoc(response.getslice(z, 0), nullptr, &vmax);
        EXPECT_NEAR(lines[z].value, vmax, 1e-5);
        // A positive response is what makes the maximum a detection: on noise alone the maximum of
        // a slice could be the least negative score.
        EXPECT_GT(vmax, 0);
    }
    EXPECT_TRUE(fileExists(tmp.path("out_ctr.hdr")));
}

TEST_F(DetectTrained, WithoutOtimeBothReportsGoToStandardOutput)
{
    const CommandResult r =
        runProgram("zevra_detect", {tmp.path("model"), tmp.path("img.nii.gz"), tmp.path("out")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_match(r.out, twoTimingReports)) << r.out;
    EXPECT_TRUE(fileExists(tmp.path("out_svm.img")));
}

TEST_F(DetectTrained, OtimeThatCannotBeCreatedIsAnError)
{
    const std::string otime = tmp.path("missing/t.txt");
    const CommandResult r = runProgram("zevra_detect", {"-otime=" + otime, tmp.path("model"),
                                                        tmp.path("img.nii.gz"), tmp.path("o")});
    EXPECT_EQ(r.status, 1);
    // The whole output is compared, so no timing report came first: the file is tried before the
    // image is scored. The missing response volume below confirms it.
    EXPECT_EQ(r.out, "Error: cannot create file " + otime + "\n");
    EXPECT_FALSE(fileExists(tmp.path("o_svm.hdr")));
    EXPECT_FALSE(fileExists(tmp.path("o_ctr.txt")));
}

TEST_F(DetectTrained, OtimeWithoutNameIsAnErrorBeforeAnyWork)
{
    // Read bare, the option's value would be "true": the report would go to
    // a file of that name in the working directory.
    const CommandResult r = run("cd " + quote(tmp.dir()) + " && " +
                                quote(binDir() + "/zevra_detect") + " -otime model img.nii.gz o");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error: option -otime needs a file name: -otime=FILE\n");
    // The program ran with the test's directory as its working directory, so a report written to a
    // file named after the bare option's value would turn up here.
    EXPECT_FALSE(fileExists(tmp.path("true")));
    EXPECT_FALSE(fileExists(tmp.path("o_svm.hdr")));
}

TEST_F(DetectTrained, OtimeReplacedOnlyByACompleteReport)
{
    // The otime path is taken by a directory: the error names the file and
    // no temporary file is left behind.
    std::filesystem::create_directory(tmp.path("t.txt"));
    const CommandResult r =
        runProgram("zevra_detect", {"-otime=" + tmp.path("t.txt"), tmp.path("model"),
                                    tmp.path("img.nii.gz"), tmp.path("o")});
    EXPECT_EQ(r.status, 1);
    // The comparison covers the whole of standard output: neither report may appear before or
    // after this line.
    EXPECT_EQ(r.out, "Error: cannot write file " + tmp.path("t.txt") + "\n");
    for (const auto& entry : std::filesystem::directory_iterator(tmp.dir()))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

namespace {

// A ctype with its options; the library call it must amount to and, for
// dp1 and astar, the step limit in pixels (columns, rows) it uses.
struct MethodCase {
    // Also steers the test: WritesLibraryResult expects a cost volume when the name starts with
    // "Dpdt", so a new dpdt case needs that prefix.
    const char* name;
    // Either empty, which means the default method maxslice, or with "-ctype=" as the first entry:
    // the test cuts off those 7 characters to get the method's name, "-ctype=dp1" giving "dp1".
    std::vector<std::string> options;
    // Runs the same method in this process with the values the options should lead to, defaults
    // written out. A change of a default in the program therefore shows up as a different path.
    std::function<void(const HOGDetect&, const cv::Mat&, cv::Mat&, HOGCompute::VecPoint&,
                       const double* ps)>
        call;
    // In pixels, width for columns and height for rows. Used to compute the expected warning; a
    // case with -maxstep must give the same size here as in its call.
    cv::Size limit = HOGDetect::defaultStepLimit();
};

class DetectMethod : public DetectTool, public testing::WithParamInterface<MethodCase> {};

} // namespace

// Runs the program on the response file, runs the matching library call on the same file, and
// compares points, values, label volume, warning and cost volume. The input has a random
// background, so a wrong option value is likely to give another path.
TEST_P(DetectMethod, WritesLibraryResult)
{
    const MethodCase& c = GetParam();
    // -svgdt is given to every method: only dpdt writes the cost volume.
    std::string cmd = quote(binDir() + "/zevra_detect") + " -svgdt";
    for (const std::string& o : c.options)
        cmd += " " + quote(o);
    cmd += " NONE " + quote(tmp.path("resp.nii.gz")) + " " + quote(tmp.path("o"));
    const CommandResult r = run(cmd);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    NiftiIO in;
    double psIn[4];
    // Read back from the file so that the library gets the header's single-precision pixel sizes,
    // as the program does; the doubles in `ps` could tip a close decision between two paths.
    const cv::Mat svm = in.load(tmp.path("resp.nii.gz").c_str(), psIn, CV_32F, -1);
    HOGDetect det;
    cv::Mat centerImg;
    HOGCompute::VecPoint expected;
    testing::internal::CaptureStdout(); // trace lines
    c.call(det, svm, centerImg, expected, psIn);
    testing::internal::GetCapturedStdout();
    // Only a path that takes the largest step on several slices in a row
    // is worth a warning.
    const std::string ctype = c.options.empty() ? "maxslice" : c.options[0].substr(7);
    const CenterlineMethod& method = CenterlineMethod::named(ctype);
    // The expected warning is made by the method's own function from the expected path, and is
    // empty when that path does not call for one. The size is columns, rows: 11 x 9. Methods
    // without a step limit must leave standard error empty.
    EXPECT_EQ(r.err, method.stepLimited()
                         ? method.clippedWarning(expected, c.limit, cv::Size(11, 9), psIn)
                         : std::string());

    const std::vector<CtrLine> lines = readCtrTxt(tmp.path("o_ctr.txt"));
    ASSERT_EQ(lines.size(), expected.size());
    const Mat3D v(svm);
    // The points are x = column and y = row, the text is row first, hence the crossed comparison.
    // The value printed must be the input's response at that point, whatever cost the method
    // minimised.
    for (size_t z = 0; z < lines.size(); ++z) {
        EXPECT_EQ(lines[z].row, expected[z].y) << "slice " << z;
        EXPECT_EQ(lines[z].col, expected[z].x) << "slice " << z;
        const cv::Mat slice = v.getslice(static_cast<int>(z), 0);
        EXPECT_NEAR(lines[z].value, slice.at<float>(expected[z].y, expected[z].x), 1e-6);
    }
    NiftiIO out;
    double psOut[4];
    const cv::Mat label = out.load(tmp.path("o_ctr.hdr").c_str(), psOut, -1);
    const Mat3D l(label);
    for (size_t z = 0; z < lines.size(); ++z)
        EXPECT_EQ(l.getslice(static_cast<int>(z), 0).at<uchar>(lines[z].row, lines[z].col), 1);

    // -svgdt is part of each command, so this also shows that the other methods accept the option
    // and write nothing for it.
    const bool dpdt = std::string(c.name).rfind("Dpdt", 0) == 0;
    EXPECT_EQ(fileExists(tmp.path("o_dt.hdr")), dpdt);
    EXPECT_EQ(fileExists(tmp.path("o_dt.img")), dpdt);
    if (dpdt) {
        // The cost volume: float, on the input's grid, slice 0 = -response.
        NiftiIO dtIO;
        double psDt[4];
        const cv::Mat dt = dtIO.load(tmp.path("o_dt.hdr").c_str(), psDt, -1);
        ASSERT_EQ(dt.type(), CV_32FC1);
        ASSERT_EQ(dt.dims, 3);
        for (int d = 0; d < 3; ++d)
            EXPECT_EQ(dt.size[d], svm.size[d]);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(psDt[i], psIn[i]);
        EXPECT_EQ(dtIO.stdmat.m[0][3], -30.5f);
        // Slice 0 has no slice before it, so no distance enters its cost and it is the negated
        // response. The two are compared without tolerance.
        EXPECT_EQ(cv::norm(Mat3D(dt).getslice(0, 0), -v.getslice(0, 0), cv::NORM_INF), 0.0);
    }
}

// Each case pairs options with the call they stand for. The first mmdist and dp1 cases give no
// values and so fix the defaults: 0 for kbest, winZ and niter, and a lambda of 1. In
// AstarStepLimit the 0.5 mm are less than either pixel spacing, yet the limit is one pixel each
// way, so the path can still move.
INSTANTIATE_TEST_SUITE_P(
    Ctypes, DetectMethod,
    testing::Values(
        MethodCase{"Maxslice",
                   {},
                   [](const HOGDetect& d, const cv::Mat& s, cv::Mat& c, HOGCompute::VecPoint& l,
                      const double*) { d.centerline_maxslice(s, c, l); }},
        MethodCase{"MmdistDefaults",
                   {"-ctype=mmdist"},
                   [](const HOGDetect& d, const cv::Mat& s, cv::Mat& c, HOGCompute::VecPoint& l,
                      const double*) { d.centerline_mmdist(s, c, l, 0, 0, 0, false); }},
        MethodCase{"Mmdist",
                   {"-ctype=mmdist", "-kbest=3", "-winZ=2", "-niter=2"},
                   [](const HOGDetect& d, const cv::Mat& s, cv::Mat& c, HOGCompute::VecPoint& l,
                      const double*) { d.centerline_mmdist(s, c, l, 3, 2, 2, false); }},
        MethodCase{"Wmmdist",
                   {"-ctype=wmmdist", "-kbest=3", "-winZ=2", "-niter=2"},
                   [](const HOGDetect& d, const cv::Mat& s, cv::Mat& c, HOGCompute::VecPoint& l,
                      const double*) { d.centerline_mmdist(s, c, l, 3, 2, 2, true); }},
        MethodCase{"Dp1Default",
                   {"-ctype=dp1"},
                   [](const HOGDetect& d, const cv::Mat& s, cv::Mat& c, HOGCompute::VecPoint& l,
                      const double*) { d.centerline_dp1(s, c, l, 1.0); }},
        MethodCase{"Dp1NegativeLambda",
                   {"-ctype=dp1", "-lambda=-0.5"},
                   [](const HOGDetect& d, const cv::Mat& s, cv::Mat& c, HOGCompute::VecPoint& l,
                      const double*) { d.centerline_dp1(s, c, l, -0.5); }},
        MethodCase{"Astar",
                   {"-ctype=astar", "-lambda=0.2"},
                   [](const HOGDetect& d, const cv::Mat& s, cv::Mat& c, HOGCompute::VecPoint& l,
                      const double*) { d.centerline_astar(s, c, l, 0.2); }},
        // 2 mm are 2 rows of 0.8 mm and 3 columns of 0.6 mm.
        MethodCase{"Dp1StepLimit",
                   {"-ctype=dp1", "-lambda=-0.2", "-maxstep=2"},
                   [](const HOGDetect& d, const cv::Mat& s, cv::Mat& c, HOGCompute::VecPoint& l,
                      const double*) { d.centerline_dp1(s, c, l, -0.2, cv::Size(3, 2)); },
                   cv::Size(3, 2)},
        MethodCase{"AstarStepLimit",
                   {"-ctype=astar", "-lambda=0.01", "-maxstep=0.5"},
                   [](const HOGDetect& d, const cv::Mat& s, cv::Mat& c, HOGCompute::VecPoint& l,
                      const double*) { d.centerline_astar(s, c, l, 0.01, cv::Size(1, 1)); },
                   cv::Size(1, 1)},
        MethodCase{"Dpdt",
                   {"-ctype=dpdt", "-lambda=0.05"},
                   [](const HOGDetect& d, const cv::Mat& s, cv::Mat& c, HOGCompute::VecPoint& l,
                      const double* ps) { d.centerline_dpdt(s, c, l, 0.05, ps, nullptr); }}),
    [](const testing::TestParamInfo<MethodCase>& info) { return info.param.name; });

// The counterpart to the method cases, which give -svgdt throughout: the cost volume depends on
// the option as well as on the method.
TEST_F(DetectTool, DpdtWithoutSvgdtWritesNoCostVolume)
{
    const CommandResult r =
        runProgram("zevra_detect", {"-ctype=dpdt", "NONE", tmp.path("resp.nii.gz"), tmp.path("o")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fileExists(tmp.path("o_ctr.txt")));
    EXPECT_FALSE(fileExists(tmp.path("o_dt.hdr")));
}

TEST_F(DetectTool, DpdtUsesPixelSizes)
{
    // The same responses with the row and column spacings swapped give
    // another path; a negative spacing counts by its size, as the penalty
    // only uses squares.
    const auto centerline = [&](const double* spacing, const std::string& name) {
        NiftiIO nii;
        nii.save(response, tmp.path(name + ".nii").c_str(), spacing, -1);
        const CommandResult r =
            runProgram("zevra_detect", {"-ctype=dpdt", "-lambda=0.3", "NONE",
                                        tmp.path(name + ".nii"), tmp.path(name)});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return readFile(tmp.path(name + "_ctr.txt"));
    };
    // Rows of 0.2 mm and columns of 3 mm make a step along the columns 15 times as long as one
    // along the rows; swapping them changes which steps are dear. If the spacings were ignored,
    // both runs would print the same text and the first check would fail.
    const double fine[4] = {0.2, 3, 1, 1}, swapped[4] = {3, 0.2, 1, 1};
    // The slice spacing alone turns negative, with its size kept at 1, so the text must equal that
    // of the first run.
    const double negative[4] = {0.2, 3, -1, 1};
    const std::string a = centerline(fine, "a");
    EXPECT_NE(a, centerline(swapped, "b"));
    EXPECT_EQ(a, centerline(negative, "c"));
}

TEST_F(DetectTool, SmoothPrintsTheLambdaItRunsWith)
{
    const CommandResult r = runProgram("zevra_detect", {"-ctype=dpdt", "-smooth=0.5", "NONE",
                                                        tmp.path("resp.nii.gz"), tmp.path("s")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The match refers to positions inside r.out, so that string must live as long as m is read.
    // Group 2 is the printed lambda; group 1 is the line start.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("(^|\n)smooth 0.5: lambda ([0-9.e+-]+)\n")))
        << r.out;
    // dpdt: half the response scale of the volume.
    NiftiIO nii;
    double ps[4];
    const cv::Mat svm = nii.load(tmp.path("resp.nii.gz").c_str(), ps, CV_32F, -1);
    // With a smoothness of 0.5 the printed lambda is half the response scale. The tolerance is
    // relative to the scale, as the number is printed with a limited count of digits.
    EXPECT_NEAR(std::stod(m[2]), 0.5 * CenterlineMethod::responseScale(svm),
                1e-5 * CenterlineMethod::responseScale(svm));
}

TEST_F(DetectTool, NonFiniteVoxelsReadAsZero)
{
    // The NIfTI library replaces NaN and infinite float voxels by 0 on
    // reading, so every method sees finite responses.
    cv::Mat bad = response.clone();
    Mat3D v(bad);
    v.getslice(2, 0).setTo(std::numeric_limits<float>::quiet_NaN());
    v.getslice(3, 0).at<float>(4, 4) = std::numeric_limits<float>::infinity();
    NiftiIO nii;
    nii.save(bad, tmp.path("bad.nii").c_str(), ps, -1);
    // The runs share one output root, so each replaces the files of the one before. The size check
    // comes right after the run and its status, so the lines read are those of the current method.
    for (const char* ctype : {"-ctype=dp1", "-ctype=dpdt", "-ctype=astar", "-ctype=wmmdist"}) {
        const CommandResult r =
            runProgram("zevra_detect", {ctype, "NONE", tmp.path("bad.nii"), tmp.path("o")});
        ASSERT_EQ(r.status, 0) << ctype << r.out << r.err;
        const std::vector<CtrLine> lines = readCtrTxt(tmp.path("o_ctr.txt"));
        ASSERT_EQ(lines.size(), 6u);
        // Slice 2 held nothing but NaN and so reads as a slice of zeros: wherever the method puts
        // its point there, the value has to be 0. The slice still gets a line of its own.
        EXPECT_EQ(lines[2].value, 0.0) << ctype;
    }
}

// Options beyond the centerline itself: help, output format, world
// coordinates, any acquisition orientation, the quality-control picture and
// the progress line.

TEST(DetectHelp, ListsEveryOptionWithItsHelpAndStatus0)
{
    for (const char* flag : {"-h", "--help"}) {
        // The other arguments name nothing that exists: help reads no file.
        const CommandResult r = runProgram("zevra_detect", {flag, "NONE", "in.nii", "out"});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.err, "");
        // rfind with position 0 tests whether the text starts with this line.
        EXPECT_EQ(r.out.rfind("localize the spinal cord centerline.\n", 0), 0u) << r.out;
        // The names are listed here by hand, so a new option is checked only once it is added. The
        // pattern wants the option at the start of an indented line and, on the line below with
        // one more tab, a help text that is not blank.
        for (const std::string name :
             {"otime", "ctype", "lambda", "smooth", "maxstep", "svgdt", "niter", "kbest", "winZ",
              "qc", "world", "axial", "ext", "help"}) {
            // "--name" on one line, its help text indented on the next.
            const std::regex entry("\n\t(-h, )?--" + name + "[^\n]*\n\t\t[^\n\t ]+");
            EXPECT_TRUE(std::regex_search(r.out, entry)) << name << " in\n" << r.out;
        }
    }
}

// A bare -ext reads as the value "true", which the message then quotes. With -axial and -world
// given together, the message names -axial, the first of the two to need the orientation. In
// AstarSumsOverflow each response of 3e38 is finite, but 6 slices add up to 1.8e39, beyond the
// 3.4e38 of single precision, so the input is refused before adding.
INSTANTIATE_TEST_SUITE_P(
    Outputs, DetectFailure,
    testing::Values(
        FailureCase{"ExtNotAVolumeSuffix",
                    {"-ext=.img", "NONE", "@/resp.nii.gz", "@/o"},
                    1,
                    "Error: -ext must be .hdr, .nii or .nii.gz, got .img\n",
                    ""},
        FailureCase{"ExtWithoutDot",
                    {"-ext=nii.gz", "NONE", "@/resp.nii.gz", "@/o"},
                    1,
                    "Error: -ext must be .hdr, .nii or .nii.gz, got nii.gz\n",
                    ""},
        FailureCase{"ExtWithoutValue",
                    {"-ext", "NONE", "@/resp.nii.gz", "@/o"},
                    1,
                    "Error: -ext must be .hdr, .nii or .nii.gz, got true\n",
                    ""},
        FailureCase{"ExtCheckedBeforeReading",
                    {"-ext=.NII", "NONE", "@/missing.nii", "@/o"},
                    1,
                    "Error: -ext must be .hdr, .nii or .nii.gz, got .NII\n",
                    ""},
        FailureCase{"QcNotPng",
                    {"-qc=@/qc.jpg", "NONE", "@/resp.nii.gz", "@/o"},
                    1,
                    "Error: the -qc picture must be a .png file, got ",
                    ""},
        FailureCase{"QcWithoutName",
                    {"-qc", "NONE", "@/missing.nii", "@/o"},
                    1,
                    "Error: option -qc needs a file name: -qc=FILE.png\n",
                    ""},
        FailureCase{"WorldWithValue",
                    {"-world=yes", "NONE", "@/resp.nii.gz", "@/o"},
                    1,
                    "Error: option -world takes no value\n",
                    ""},
        FailureCase{"SvgdtWithValue",
                    {"-svgdt=no", "NONE", "@/resp.nii.gz", "@/o"},
                    1,
                    "Error: option -svgdt takes no value\n",
                    ""},
        FailureCase{"WorldNeedsOrientation",
                    {"-world", "NONE", "@/noorient.nii", "@/o"},
                    1,
                    "/noorient.nii has no orientation (qform and sform codes are 0), -world "
                    "needs one\n",
                    ""},
        FailureCase{"AxialNeedsOrientation",
                    {"-axial", "-world", "NONE", "@/noorient.nii", "@/o"},
                    1,
                    "/noorient.nii has no orientation (qform and sform codes are 0), -axial "
                    "needs one\n",
                    ""},
        // Once written as nan coordinates with status 0.
        FailureCase{"WorldWithNaNMatrix",
                    {"-world", "NONE", "@/nansform.nii", "@/o"},
                    1,
                    "/nansform.nii has an orientation matrix without axis directions, -world "
                    "needs one\n",
                    ""},
        FailureCase{"WorldWithQformOfZeroSpacing",
                    {"-world", "NONE", "@/qzero.nii", "@/o"},
                    1,
                    "/qzero.nii has an orientation matrix without axis directions, -world "
                    "needs one\n",
                    ""},
        FailureCase{"AxialWithNaNMatrix",
                    {"-axial", "NONE", "@/nansform.nii", "@/o"},
                    1,
                    "/nansform.nii has an orientation matrix without axis directions, -axial "
                    "needs one\n",
                    ""},
        // Once read as 1 by the volume reader.
        FailureCase{"DpdtWithZeroSliceSpacing",
                    {"-ctype=dpdt", "NONE", "@/zerodz.nii", "@/o"},
                    1,
                    "Error: ctype dpdt needs finite, non-zero pixel sizes, got 0.8 x 0.6 x 0\n",
                    ""},
        FailureCase{"DpdtWithNaNColumnSpacing",
                    {"-ctype=dpdt", "NONE", "@/nandx.nii", "@/o"},
                    1,
                    "Error: ctype dpdt needs finite, non-zero pixel sizes, got 0.8 x nan x 2.5\n",
                    ""},
        FailureCase{"QcWithNaNColumnSpacing",
                    {"-qc=@/qc.png", "NONE", "@/nandx.nii", "@/o"},
                    1,
                    "/nandx.nii has a pixel size of nan, -qc cannot draw it to scale\n",
                    ""},
        // The program aborted with OpenCV's assertion text.
        FailureCase{"AstarSumsOverflow",
                    {"-ctype=astar", "NONE", "@/huge.nii", "@/o"},
                    1,
                    "Error: ctype astar cannot add up responses as large as 3e+38 over 6 slices in "
                    "single precision\n",
                    ""}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

namespace {

// One line of "_ctr.csv": the chosen voxel and its world position in millimetres, the response
// there, then the position refined within the voxel and its own world position.
struct CsvRow {
    int slice, row, col;
    cv::Point3d world;
    double response;
    cv::Point2d refined; // x = column, y = row
    cv::Point3d refinedWorld;
};

// The header line is compared in full because the parsing below depends on the order of the twelve
// columns. Like readCtrTxt() it uses non-fatal checks and appends a row even when it could not be
// parsed.
std::vector<CsvRow> readWorldCsv(const std::string& path)
{
    std::istringstream in(readFile(path));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "slice,row,column,x_mm,y_mm,z_mm,response,row_refined,column_refined,"
                    "x_refined_mm,y_refined_mm,z_refined_mm");
    std::vector<CsvRow> rows;
    while (std::getline(in, line)) {
        CsvRow r{};
        EXPECT_EQ(std::sscanf(line.c_str(), "%d,%d,%d,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf",
                              &r.slice, &r.row, &r.col, &r.world.x, &r.world.y, &r.world.z,
                              &r.response, &r.refined.y, &r.refined.x, &r.refinedWorld.x,
                              &r.refinedWorld.y, &r.refinedWorld.z),
                  12)
            << line;
        // Refined within the voxel the methods chose.
        EXPECT_LE(std::abs(r.refined.x - r.col), 0.5) << line;
        // Half a voxel is the furthest a refined position may lie from the voxel's centre along an
        // axis; beyond that, the neighbour would be the nearer voxel.
        EXPECT_LE(std::abs(r.refined.y - r.row), 0.5) << line;
        rows.push_back(r);
    }
    return rows;
}

// Reads triples until one cannot be completed; a partial triple at the end is dropped without a
// word. Callers compare the number of points with what they asked for.
std::vector<cv::Point3d> parsePoints(const std::string& text)
{
    std::vector<cv::Point3d> points;
    std::istringstream in(text);
    for (cv::Point3d p; in >> p.x >> p.y >> p.z;)
        points.push_back(p);
    return points;
}

// nibabel's world position (affine @ [i, j, k, 1]) of each file position.
std::vector<cv::Point3d> nibabelWorld(const std::string& file,
                                      const std::vector<cv::Point3d>& voxels, const TempDir& tmp)
{
    std::ostringstream list;
    // 17 significant digits reproduce a double exactly, so the reference gets the very positions
    // the caller has.
    list.precision(17);
    for (const cv::Point3d& v : voxels)
        list << v.x << " " << v.y << " " << v.z << "\n";
    // The list has a fixed name in the test's directory and is overwritten by the next call.
    writeText(tmp.path("voxels.txt"), list.str().c_str());
    const CommandResult r = nibabelRef({"world", file, tmp.path("voxels.txt")});
    EXPECT_EQ(r.status, 0) << r.err;
    return parsePoints(r.out);
}

// nibabel's world position of every non-zero voxel of a label volume.
std::vector<cv::Point3d> nibabelNonZero(const std::string& file)
{
    // The reference prints the voxel's three indices and its world position. The indices are
    // parsed to check the line and then dropped, as the callers compare world positions. The order
    // is that of the program's listing, not the order of the slices.
    const CommandResult r = nibabelRef({"nonzero", file});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<cv::Point3d> points;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        int i, j, k;
        cv::Point3d p;
        EXPECT_EQ(std::sscanf(line.c_str(), "%d %d %d %lf %lf %lf", &i, &j, &k, &p.x, &p.y, &p.z),
                  6);
        points.push_back(p);
    }
    return points;
}

// The "slice,row,column" and response of each CSV row are those of the
// "_ctr.txt" line of the same slice.
void expectCsvMatchesText(const std::vector<CsvRow>& rows, const std::vector<CtrLine>& lines)
{
    // The loop indexes both lists, so their sizes must agree. The fatal check leaves this helper
    // only, and a caller that indexes the rows afterwards needs a check of its own.
    ASSERT_EQ(rows.size(), lines.size());
    for (size_t z = 0; z < rows.size(); ++z) {
        EXPECT_EQ(rows[z].slice, static_cast<int>(z));
        EXPECT_EQ(rows[z].row, lines[z].row);
        EXPECT_EQ(rows[z].col, lines[z].col);
        EXPECT_NEAR(rows[z].response, lines[z].value, 1e-6);
    }
}

// Turns row, column into x = column, y = row, the order the drawing and refining functions take.
// The index remains the slice.
std::vector<cv::Point> pointsOf(const std::vector<CtrLine>& lines)
{
    std::vector<cv::Point> points;
    for (const CtrLine& l : lines)
        points.emplace_back(l.col, l.row);
    return points;
}

// Millimetres are printed with 3 decimals.
const double mmTolerance = 2e-3;

} // namespace

TEST_F(DetectTool, WorldCoordinatesAgreeWithNibabel)
{
    // A qform-only file: a rotation and an offset, and a decoy sform whose
    // code is 0, which readers must ignore.
    NiftiIO q;
    // The codes decide which matrix counts: with the qform at 1 and the sform at 0, the positions
    // must come from the rigid matrix.
    q.qform_code = 1;
    q.sform_code = 0;
    // A quarter turn in the plane: the first file axis runs along y and the second against x, with
    // offsets of 10, -20 and 5 mm. Columns and rows that were swapped, or a lost sign, would land
    // far from the expected place.
    const float rotated[4][4] = {{0, -1, 0, 10}, {1, 0, 0, -20}, {0, 0, 1, 5}, {0, 0, 0, 1}};
    std::memcpy(q.rigidmat.m, rotated, sizeof rotated);
    // 500 mm is far beyond the tolerance, so a reader that used the sform despite its code of 0
    // would fail at the first slice.
    q.stdmat.m[0][3] = 500;
    q.save(response, tmp.path("qonly.nii").c_str(), ps, -1);

    const std::string ct = sourceDir() + "/tests/data/ct_abdomen/ct.nii.gz";
    for (const std::string& file : {tmp.path("resp.nii.gz"), tmp.path("qonly.nii"), ct}) {
        SCOPED_TRACE(file);
        const CommandResult r =
            runProgram("zevra_detect", {"-world", "-ctype=dp1", "NONE", file, tmp.path("w")});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::vector<CsvRow> rows = readWorldCsv(tmp.path("w_ctr.csv"));
        expectCsvMatchesText(rows, readCtrTxt(tmp.path("w_ctr.txt")));
        // Voxel centres, then the refined positions as the CSV gives them.
        std::vector<cv::Point3d> voxels;
        // nibabel takes the file's axes in the order column, row, slice.
        for (const CsvRow& row : rows)
            voxels.emplace_back(row.col, row.row, row.slice);
        for (const CsvRow& row : rows)
            voxels.emplace_back(row.refined.x, row.refined.y, row.slice);
        const std::vector<cv::Point3d> expected = nibabelWorld(file, voxels, tmp);
        // The list holds the voxel centres first and the refined positions after them, so the
        // refined position of slice z is at rows.size() + z. The size is checked fatally because
        // both halves are indexed.
        ASSERT_EQ(expected.size(), 2 * rows.size());
        // Refined rows and columns are printed with 3 decimals, up to 3.5 mm
        // voxels (the CT's are 3 mm) move the world position by 0.002 mm more.
        for (size_t z = 0; z < rows.size(); ++z) {
            // Three printed decimals leave up to 0.0005 mm per coordinate, well within the
            // tolerance of 0.002 mm.
            EXPECT_LT(cv::norm(rows[z].world - expected[z]), mmTolerance)
                << "slice " << z << ": " << rows[z].world << " vs " << expected[z];
            const cv::Point3d& refined = expected[rows.size() + z];
            EXPECT_LT(cv::norm(rows[z].refinedWorld - refined), 2 * mmTolerance)
                << "slice " << z << ": " << rows[z].refinedWorld << " vs " << refined;
        }
    }
}

TEST_F(DetectTool, WithoutWorldNoCsv)
{
    ASSERT_EQ(runProgram("zevra_detect", {"NONE", tmp.path("resp.nii.gz"), tmp.path("o")}).status,
              0);
    EXPECT_FALSE(fileExists(tmp.path("o_ctr.csv")));
}

namespace {

// Files each output volume of root + suffix leaves with each -ext.
std::vector<std::string> volumeFiles(const std::string& base, const std::string& ext)
{
    // This suffix stands for a pair of files, header and data; the other two keep both in one
    // file.
    if (ext == ".hdr")
        return {base + ".hdr", base + ".img"};
    return {base + ext};
}

// Built on the trained fixture because a run with a model writes the response volume as well, so
// all three kinds of output volume get checked.
class DetectExt : public DetectTrained, public testing::WithParamInterface<const char*> {};

} // namespace

TEST_P(DetectExt, EveryOutputVolumeTakesTheSuffix)
{
    const std::string ext = GetParam();
    const CommandResult r =
        runProgram("zevra_detect", {"-ext=" + ext, "-ctype=dpdt", "-svgdt", tmp.path("model"),
                                    tmp.path("img.nii.gz"), tmp.path("o")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The reference: the same run with the default suffix.
    ASSERT_EQ(runProgram("zevra_detect", {"-ctype=dpdt", "-svgdt", tmp.path("model"),
                                          tmp.path("img.nii.gz"), tmp.path("ref")})
                  .status,
              0);
    // Adds up the files the three volumes should leave: 2 each for .hdr, which makes 6, and 1 each
    // for the others, which makes 3. Together with the text file the directory must then hold 7 or
    // 4 names starting with "o_".
    size_t files = 0;
    for (const char* suffix : {"_svm", "_ctr", "_dt"}) {
        for (const std::string& f : volumeFiles(tmp.path(std::string("o") + suffix), ext))
            EXPECT_TRUE(fileExists(f)) << f;
        NiftiIO got, want;
        double psGot[4], psWant[4];
        const cv::Mat v = got.load((tmp.path(std::string("o") + suffix) + ext).c_str(), psGot, -1);
        const cv::Mat w =
            want.load(tmp.path(std::string("ref") + suffix + ".hdr").c_str(), psWant, -1);
        // The voxels may not depend on the container: each volume is compared with the one the
        // reference run wrote as a .hdr pair.
        EXPECT_TRUE(sameBytes(v, w)) << suffix;
        EXPECT_EQ(got.sform_code, want.sform_code);
        files += volumeFiles("", ext).size();
    }
    if (ext == ".nii.gz") {
        // A gzip stream starts with these two bytes, so the suffix stands for real compression and
        // not just for a name. The size is checked first, as a shorter file has no such start.
        const std::string gz = readFile(tmp.path("o_ctr.nii.gz"));
        ASSERT_GE(gz.size(), 2u);
        EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b") << "gzip stream";
    }
    // Nothing else: three volumes and the text list.
    size_t found = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.dir()))
        found += e.path().filename().string().rfind("o_", 0) == 0;
    // The reference run's names start with "ref_" and are not counted. One file more or less than
    // expected fails, so a leftover temporary file whose name starts with "o_" would show.
    EXPECT_EQ(found, files + 1);
    EXPECT_EQ(readFile(tmp.path("o_ctr.txt")), readFile(tmp.path("ref_ctr.txt")));
}

// gtest names may not contain dots, so the suffixes are spelled out as Hdr, Nii and NiiGz.
INSTANTIATE_TEST_SUITE_P(Suffixes, DetectExt, testing::Values(".hdr", ".nii", ".nii.gz"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             const std::string e = info.param;
                             return e == ".hdr"   ? std::string("Hdr")
                                    : e == ".nii" ? std::string("Nii")
                                                  : std::string("NiiGz");
                         });

namespace {

// The phantom's layout is the axial frame: columns right to left, rows
// anterior to posterior, slices inferior to superior. Saved as it is and
// reordered by nibabel into other acquisition planes, with a smoothed cord
// mask as a ready response volume.
class DetectAxial : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        Phantom::Options o;
        // 64 pixels of 2.5 mm cover 160 mm, and 24 slices of 5 mm cover 120 mm. The slice spacing
        // is twice the pixel size, so an exchange of axes changes the sizes and the spacings.
        o.cols = o.rows = 64;
        o.pscol = o.psrow = 2.5;
        o.slices = 24;
        o.psslice = 5;
        phantom = std::make_unique<Phantom>(o);
        cv::Mat smooth;
        phantom->cordMask().convertTo(smooth, CV_32F);
        Mat3D s(smooth);
        for (int z = 0; z < s.getnslice(); ++z) {
            cv::Mat slice = s.getslice(z, 0);
            // The source is a copy, since the destination is a view into the volume; its size and
            // type fit, so OpenCV writes into the view instead of allocating. Blurring lets the
            // response fall off towards the edge, where the raw mask would give the same value to
            // every cord voxel.
            cv::GaussianBlur(slice.clone(), slice, cv::Size(7, 7), 1.5);
        }
        phantom->save(smooth, tmp.path("ax.nii.gz"));
    }

    // Runs the detection with -axial and -world on `file`; outputs under
    // `root` with the ".nii" suffix.
    void detect(const std::string& file, const std::string& root)
    {
        // A failed run is reported with a fatal check, which leaves this helper but not the test
        // that called it. The empty standard error asked for below also excludes warnings.
        const CommandResult r =
            runProgram("zevra_detect", {"-axial", "-world", "-ctype=dpdt", "-lambda=0.05",
                                        "-ext=.nii", "NONE", file, tmp.path(root)});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
    }

    TempDir tmp;
    std::unique_ptr<Phantom> phantom;
};

} // namespace

TEST_P(DetectAxial, SameCenterlineFromAnyAcquisitionPlane)
{
    const std::string codes = GetParam();
    // The reordered file holds the same voxels in the same places of the world, with its axes
    // permuted or reversed according to the letters.
    ASSERT_EQ(nibabelRef({"reorient", tmp.path("ax.nii.gz"), tmp.path("re.nii.gz"), codes}).status,
              0);
    detect(tmp.path("ax.nii.gz"), "ax");
    detect(tmp.path("re.nii.gz"), "re");

    // The same axial slices, rows and columns from both files.
    EXPECT_EQ(readFile(tmp.path("re_ctr.txt")), readFile(tmp.path("ax_ctr.txt")));
    const std::vector<CsvRow> ax = readWorldCsv(tmp.path("ax_ctr.csv"));
    const std::vector<CsvRow> re = readWorldCsv(tmp.path("re_ctr.csv"));
    expectCsvMatchesText(re, readCtrTxt(tmp.path("re_ctr.txt")));
    // Fatal for both lists, as the loop below reads 24 entries of each.
    ASSERT_EQ(re.size(), 24u);
    ASSERT_EQ(ax.size(), 24u);

    // Within one voxel of each other in world coordinates (x right-left
    // along columns, y along rows, z along slices), and of the true cord.
    const mat44 toWorld = phantom->voxelToWorld();
    const std::vector<cv::Point2d> cord = phantom->cordCenters();
    for (int z = 0; z < 24; ++z) {
        // Both positions are in millimetres in the scanner's frame, so they can be compared
        // although the files' axes differ.
        const cv::Point3d d = re[z].world - ax[z].world;
        EXPECT_LE(std::abs(d.x), 2.5 + mmTolerance) << "slice " << z;
        EXPECT_LE(std::abs(d.y), 2.5 + mmTolerance) << "slice " << z;
        EXPECT_LE(std::abs(d.z), 5 + mmTolerance) << "slice " << z;
        // The phantom's axes run along the world's axes, so the diagonal and the offsets give the
        // full transform. The result is the exact centre and not a voxel, so it may lie between
        // voxels.
        const cv::Point3d truth(toWorld.m[0][0] * cord[z].x + toWorld.m[0][3],
                                toWorld.m[1][1] * cord[z].y + toWorld.m[1][3],
                                toWorld.m[2][2] * z + toWorld.m[2][3]);
        // 2.5 mm is one pixel, here as a distance in space, while the checks above allow one voxel
        // along each axis.
        EXPECT_LE(cv::norm(re[z].world - truth), 2.5) << "slice " << z;
        EXPECT_LE(cv::norm(re[z].refinedWorld - truth), 2.5) << "slice " << z;
        // Where both files give the same voxel, the refinement (which sees
        // the voxel's neighbours in reversed order when an axis is reversed)
        // gives the same position.
        if (cv::norm(d) < mmTolerance) {
            // Twice the usual tolerance, since both refined positions were rounded for printing.
            EXPECT_LT(cv::norm(re[z].refinedWorld - ax[z].refinedWorld), 2 * mmTolerance)
                << "slice " << z;
        }
    }

    // The label volume is back on the input's grid and geometry, its voxels
    // at the world positions of the CSV.
    NiftiIO in, out;
    double psIn[4], psOut[4];
    // The reference is the reordered input, not the axial file: results were computed in the axial
    // frame and had to be carried back to the input's axes.
    const cv::Mat input = in.load(tmp.path("re.nii.gz").c_str(), psIn, -1);
    const cv::Mat label = out.load(tmp.path("re_ctr.nii").c_str(), psOut, -1);
    ASSERT_EQ(label.dims, input.dims);
    EXPECT_TRUE(label.size == input.size);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(psOut[i], psIn[i]);
    EXPECT_EQ(out.sform_code, in.sform_code);
    // Compared byte for byte: the matrix must be the input's own, not one computed back from the
    // axial frame with rounding on the way.
    EXPECT_EQ(std::memcmp(&out.stdmat, &in.stdmat, sizeof(mat44)), 0);
    // nibabel reads the label volume independently of this library, so a mistake made alike in
    // writing and reading would still show.
    const std::vector<cv::Point3d> ones = nibabelNonZero(tmp.path("re_ctr.nii"));
    ASSERT_EQ(ones.size(), 24u);
    for (const CsvRow& row : re) {
        // Searched and not indexed, because the voxels are listed in the file's order, which
        // follows the slices only if the file's axes are laid out that way. With 24 voxels and 24
        // rows each point has its own.
        const bool found = std::any_of(ones.begin(), ones.end(), [&](const cv::Point3d& p) {
            return cv::norm(p - row.world) < mmTolerance;
        });
        EXPECT_TRUE(found) << "slice " << row.slice << " at " << row.world;
    }
}

// nibabel's letters: the direction each file axis points to. LPS is the
// axial frame itself, RAS an axial scan stored the other way round (like the
// bundled CT), PIR a sagittal and LIP a coronal acquisition.
INSTANTIATE_TEST_SUITE_P(Planes, DetectAxial, testing::Values("LPS", "RAS", "PIR", "LIP"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

TEST_F(DetectTrained, AxialScoresAnyAcquisitionAlikeAndWritesBackOnItsGrid)
{
    // The training image laid out in the axial frame, and the same voxels
    // stored as a sagittal acquisition.
    NiftiIO nii;
    // Both codes and both matrices get the same values, so it does not matter which of the two a
    // reader prefers.
    nii.qform_code = nii.sform_code = 1;
    // The sizes are the spacings of `ps`, 0.5 mm along columns and 0.75 mm along rows. Negative
    // signs here and on the next line make columns run to the left and rows to the back, nibabel's
    // "LPS".
    nii.rigidmat.m[0][0] = nii.stdmat.m[0][0] = -0.5f;
    nii.rigidmat.m[1][1] = nii.stdmat.m[1][1] = -0.75f;
    nii.rigidmat.m[2][2] = nii.stdmat.m[2][2] = 3.f;
    // A second list, as discVolume() appends to the one it is given and `centres` is already
    // filled. The positions are the same as those.
    std::vector<cv::Point> discs;
    nii.save(discVolume(discs), tmp.path("ax.nii.gz").c_str(), ps, -1);
    ASSERT_EQ(nibabelRef({"reorient", tmp.path("ax.nii.gz"), tmp.path("sag.nii.gz"), "PIR"}).status,
              0);
    for (const char* root : {"ax", "sag"}) {
        const CommandResult r =
            runProgram("zevra_detect",
                       {"-axial", "-ext=.nii.gz", "-qc=" + tmp.path(std::string(root) + ".png"),
                        tmp.path("model"), tmp.path(std::string(root) + ".nii.gz"),
                        tmp.path(std::string(root) + "_out")});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    // Identical text means the same slices, points and printed values, though one file was stored
    // in sagittal order.
    EXPECT_EQ(readFile(tmp.path("sag_out_ctr.txt")), readFile(tmp.path("ax_out_ctr.txt")));
    const std::vector<CtrLine> lines = readCtrTxt(tmp.path("ax_out_ctr.txt"));
    // Two pixels off in both directions make a distance of 2.83, so 3 pixels correspond to the
    // allowance in the scoring test.
    for (int z = 0; z < 5; ++z)
        EXPECT_LE(cv::norm(cv::Point(lines[z].col, lines[z].row) - discs[z]), 3) << "slice " << z;

    // The sagittal run's response volume lies on the sagittal grid; put back
    // into the axial frame by nibabel it is the axial run's, value for value.
    NiftiIO sagIO, axIO, backIO;
    double p1[4], p2[4], p3[4];
    const cv::Mat sagInput = sagIO.load(tmp.path("sag.nii.gz").c_str(), p1, -1);
    const cv::Mat sagSvm = sagIO.load(tmp.path("sag_out_svm.nii.gz").c_str(), p1, -1);
    // The response volume has to lie on the sagittal grid of the input, even though scoring was
    // done on axial slices.
    EXPECT_TRUE(sagSvm.size == sagInput.size);
    ASSERT_EQ(
        nibabelRef({"reorient", tmp.path("sag_out_svm.nii.gz"), tmp.path("back.nii.gz"), "LPS"})
            .status,
        0);
    // Compared as bytes: the way into the axial frame and back may reorder voxels but not
    // interpolate them.
    EXPECT_TRUE(sameBytes(backIO.load(tmp.path("back.nii.gz").c_str(), p2, -1),
                          axIO.load(tmp.path("ax_out_svm.nii.gz").c_str(), p3, -1)));

    // Both pictures show the same axial frame.
    EXPECT_TRUE(sameBytes(cv::imread(tmp.path("sag.png")), cv::imread(tmp.path("ax.png"))));
}

TEST_F(DetectTool, QcPictureShowsTheCenterlineAtItsPoints)
{
    const CommandResult r = runProgram("zevra_detect", {"-qc=" + tmp.path("qc.png"), "NONE",
                                                        tmp.path("resp.nii.gz"), tmp.path("o")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // Read unchanged, without a conversion of channels or depth, so the check sees the pixels as
    // written.
    const cv::Mat pic = cv::imread(tmp.path("qc.png"), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(pic.empty());
    const std::vector<cv::Point> points = pointsOf(readCtrTxt(tmp.path("o_ctr.txt")));
    // The layout depends on the volume's size, the spacings and the points, so the same inputs
    // give the places in the picture where the program must have drawn.
    const QCPicture::Layout layout = QCPicture(response, ps, points).layout();
    EXPECT_EQ(pic.cols, QCPicture::width);
    EXPECT_EQ(pic.size(), layout.size);
    // The points are drawn refined.
    expectCenterlineDrawn(pic, layout, PointRefinement::refine(response, points), 9, 11);
}

TEST_F(DetectTrained, QcPictureShowsTheInputImage)
{
    const CommandResult r =
        runProgram("zevra_detect", {"-qc=" + tmp.path("qc.png"), tmp.path("model"),
                                    tmp.path("img.nii.gz"), tmp.path("o")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<cv::Point> points = pointsOf(readCtrTxt(tmp.path("o_ctr.txt")));
    // The 8-bit image the detector scored, with the side labels of its
    // header's orientation.
    NiftiIO nii;
    double psRead[4];
    nii.load(tmp.path("img.nii.gz").c_str(), psRead, -1);
    QCPicture expected(img, ps, points, Orientation::axisCodes(*nii.voxelToWorld()));
    // With the detector's confidence at the path's points, and the points
    // refined on its responses.
    double psSvm[4];
    const cv::Mat svm = NiftiIO().load(tmp.path("o_svm.hdr").c_str(), psSvm, -1);
    // Confidence and refined points have to be set before rendering, as the program's picture
    // contains both; the comparison with the file is byte for byte.
    expected.setConfidence(Confidence(svm, points));
    const std::vector<cv::Point2d> refined = PointRefinement::refine(svm, points);
    expected.setRefined(refined);
    const cv::Mat pic = cv::imread(tmp.path("qc.png"), cv::IMREAD_UNCHANGED);
    // With exact equality a change to the drawing passes as long as the program and the library
    // share it. The check after this one looks at the drawn line itself.
    EXPECT_TRUE(sameBytes(pic, expected.render()));
    expectCenterlineDrawn(pic, expected.layout(), refined, img.size[0], img.size[1]);
}

TEST(DetectRealCt, QcPictureAndWorldCsv)
{
    TempDir tmp;
    const std::string ct = sourceDir() + "/tests/data/ct_abdomen/ct.nii.gz";
    const CommandResult r =
        runProgram("zevra_detect", {"-qc=" + tmp.path("ct.png"), "-world", "-ctype=dp1",
                                    "-ext=.nii.gz", "NONE", ct, tmp.path("ct")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fileExists(tmp.path("ct_ctr.nii.gz")));
    EXPECT_EQ(readWorldCsv(tmp.path("ct_ctr.csv")).size(), 30u);
    const cv::Mat pic = cv::imread(tmp.path("ct.png"), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(pic.empty());
    // 122 x 101 x 30 voxels of 3 mm: 303 mm by 90 mm and 366 mm by 90 mm views.
    const std::vector<cv::Point> points = pointsOf(readCtrTxt(tmp.path("ct_ctr.txt")));
    NiftiIO nii;
    double ps[4];
    const cv::Mat volume = nii.load(ct.c_str(), ps, CV_32F, -1);
    const QCPicture::Layout layout = QCPicture(volume, ps, points).layout();
    EXPECT_EQ(pic.size(), layout.size);
    // Width and height are each divided by the view's size in millimetres, giving the pixels per
    // millimetre along both axes. They must agree, or the picture would be stretched: for the
    // sagittal view that is 101 * 3 = 303 mm by 30 * 3 = 90 mm.
    EXPECT_NEAR(layout.sagittal.width / 303.0, layout.sagittal.height / 90.0, 0.02);
    EXPECT_NEAR(layout.coronal.width / 366.0, layout.coronal.height / 90.0, 0.02);
    expectCenterlineDrawn(pic, layout, PointRefinement::refine(volume, points), 101, 122);
}

// The directory for the picture does not exist, so the failure comes from the last kind of output,
// when the others are ready.
TEST_F(DetectTool, QcPictureThatCannotBeWritten)
{
    const std::string qc = tmp.path("missing/qc.png");
    const CommandResult r =
        runProgram("zevra_detect", {"-qc=" + qc, "NONE", tmp.path("resp.nii.gz"), tmp.path("o")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error: cannot create file " + qc + "\n"), std::string::npos) << r.out;
    // All or nothing: the outputs written before the picture are not kept.
    for (const char* suffix : {"_ctr.txt", "_ctr.hdr", "_ctr.img"})
        EXPECT_FALSE(fileExists(tmp.path(std::string("o") + suffix))) << suffix;
}

TEST_F(DetectTrained, ProgressOnlyOnATerminal)
{
    // A small lambda lets the path follow the discs, so no low-confidence
    // warning is due.
    const std::string command = quote(binDir() + "/zevra_detect") + " -ctype=astar -lambda=0.01 " +
                                quote(tmp.path("model")) + " " + quote(tmp.path("img.nii.gz")) +
                                " " + quote(tmp.path("o"));
    // Redirected to files, as here: the specified output and nothing else.
    const CommandResult piped = run(command);
    ASSERT_EQ(piped.status, 0) << piped.out << piped.err;
    EXPECT_EQ(piped.err, "");
    // The progress line is rewritten with carriage returns, so a log file without one holds no
    // trace of it.
    EXPECT_EQ(piped.out.find('\r'), std::string::npos);
    if (!fileExists("/usr/bin/script"))
        GTEST_SKIP() << "script(1) is needed to run the program on a terminal";
    // On a terminal (script gives it one): one line per stage, rewritten.
    const CommandResult tty = run("/usr/bin/script -qec " + quote(command) + " /dev/null");
    // The option -e makes script return the program's own status; without it a failed run could go
    // unnoticed here.
    EXPECT_EQ(tty.status, 0) << tty.out << tty.err;
    // On the terminal both of the program's streams arrive in tty.out. The volume has 5 slices, so
    // "5/5" shows that the count reached the end in both stages.
    EXPECT_NE(tty.out.find("scoring slice 5/5\r"), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("centerline astar, slice 5/5\r"), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("detection real   time in sec : "), std::string::npos);
}

TEST_F(DetectTool, UnreadableVolumeGivesExactlyOneMessage)
{
    // A file that exists but has no volume header must give the same message as one that is
    // missing. The temporary stream closes the file at the end of the statement.
    std::ofstream(tmp.path("junk.nii")) << "not a volume";
    for (const std::string& name : {tmp.path("missing.nii"), tmp.path("junk.nii")}) {
        const CommandResult r = runProgram("zevra_detect", {"NONE", name, tmp.path("o")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error, could not read header info for " + name + ".\n");
    }
}

// ---- Segmentation models (-seg) ----

namespace {

// The tool's output without its trace lines.
std::string withoutTraces(const std::string& out)
{
    // Removes the text from "dbg : " up to and including the line's end, so what is left can be
    // matched as a whole against the timing reports or an error message.
    return std::regex_replace(out, std::regex("dbg : [^\n]*\n"), "");
}

// Mind the order: sizes are given columns first, spacings rows first. (2, 160, 120, 3, 0.8, 0.6)
// therefore means 160 columns of 0.6 mm and 120 rows of 0.8 mm.
Phantom::Options phantomOptions(std::uint64_t seed, int cols, int rows, int slices, double psrow,
                                double pscol)
{
    Phantom::Options o;
    o.seed = seed;
    o.cols = cols;
    o.rows = rows;
    o.slices = slices;
    o.psrow = psrow;
    o.pscol = pscol;
    return o;
}

} // namespace

// A segmentation model trained by zevra_train_svm on one phantom at 1 x 1 mm;
// another phantom at 0.8 x 0.6 mm to segment, with its true centreline as the
// centre volume.
class DetectSeg : public testing::Test {
protected:
    // Runs once for a test suite and not once per test, because training is the slow part.
    // DetectSegFailure is a suite of its own and builds the data again. The tests share these
    // files and must only read them; each writes to a directory of its own.
    static void SetUpTestSuite()
    {
        data = std::make_unique<TempDir>();
        const Phantom train(phantomOptions(1, 96, 96, 5, 1, 1));
        train.save(train.image(), path("train.nii.gz"));
        train.save(train.cordMask(), path("train_mask.nii.gz"));
        const CommandResult r = runProgram(
            "zevra_train_svm", {"-app=seg", "-trainsize=12", "-incr=2", "-segker1=POS:GAUSSIAN:6",
                                "-segker2=HOG1:GAUSSIAN:2", path("seg"), path("train.nii.gz"),
                                path("train_mask.nii.gz")});
        // Fatal: without a trained model the files derived from it below would be meaningless.
        ASSERT_EQ(r.status, 0) << r.out << r.err;

        // Another seed, size and spacing than in training, so the model has to cope with unseen
        // data and resample it to its own 1 mm pixels.
        const Phantom test(phantomOptions(2, 160, 120, 3, 0.8, 0.6));
        test.save(test.image(), path("img.nii.gz"));
        mask = test.cordMask();
        centres = test.cordCenters();
        // Rows first, matching the phantom's 120 rows and 160 columns.
        cv::Mat ctr = volume({120, 160, 3}, CV_8U);
        ctr.setTo(0);
        Mat3D c(ctr);
        // One voxel per slice, the true centre rounded to the nearest pixel. The point has x =
        // column, so y goes first in at().
        for (int z = 0; z < 3; ++z)
            c.getslice(z, 0).at<uchar>(cvRound(centres[z].y), cvRound(centres[z].x)) = 1;
        test.save(ctr, path("ctr.nii.gz"));

        // Broken models and centre volumes.
        std::string model = readFile(path("seg.yml"));
        const std::string gauss = "HOGSegKerKer_1: GAUSSIAN";
        // replace() changes `model` in place, so the text has to be read again before the next
        // variant is made. If the key were not found, the position would be past the end and
        // replace() would throw, so an unchanged model cannot be written by mistake.
        std::ofstream(path("foo.yml"))
            << model.replace(model.find(gauss), gauss.size(), "HOGSegKerKer_1: FOO");
        // A model without segmentation settings or weights, for the case of giving -seg a model of
        // the other kind.
        HOGCompute linear;
        linear.save(path("linear"));
        // A good volume on the training grid, 96 x 96 x 5, where the image is 160 x 120 x 3.
        train.save(train.cordMask(), path("other_size.nii.gz"));
        std::ofstream(path("empty.yml")).flush();
        std::ofstream(path("loop.yml")) << "%YAML:1.\n---r:]\n77e-";
        // A polynomial position kernel of tiny scale: scores overflow.
        model = readFile(path("seg.yml"));
        // Two neighbouring lines replaced as one: the kernel's type and its scale have to change
        // together for the scores to leave the range of finite numbers.
        const std::string posKernel = "HOGSegKerKer_0: GAUSSIAN\nHOGSegKerSig_0: 6.";
        std::ofstream(path("overflow.yml")) << model.replace(
            model.find(posKernel), posKernel.size(), "HOGSegKerKer_0: POLY\nHOGSegKerSig_0: 1e-20");
        // Same size and geometry as the good centre volume but all zeros, so it passes the size
        // check and fails for marking nothing.
        test.save(cv::Mat::zeros(3, ctr.size, CV_8U), path("no_centre.nii.gz"));
        // A directory with a model's name: it exists, so a test for existence alone would accept
        // it, yet it cannot be read as a file.
        std::filesystem::create_directory(path("folder.yml"));
    }

    // Releases the directory when the suite ends, not at program exit, and leaves the pointer
    // empty for a later suite to fill.
    static void TearDownTestSuite() { data.reset(); }

    static std::string path(const std::string& name) { return data->path(name); }

    // Static because SetUpTestSuite() is static and the data is shared by the tests of a suite.
    // DetectSegFailure uses the same three objects, filled anew.
    static std::unique_ptr<TempDir> data;
    static cv::Mat mask;
    static std::vector<cv::Point2d> centres;
};

std::unique_ptr<TempDir> DetectSeg::data;
cv::Mat DetectSeg::mask;
std::vector<cv::Point2d> DetectSeg::centres;

TEST_F(DetectSeg, ScoresTheSquareAroundEachCentreAndSeparatesTheCord)
{
    TempDir out;
    const CommandResult r = runProgram("zevra_detect", {"-seg=" + path("ctr.nii.gz"), path("seg"),
                                                        path("img.nii.gz"), out.path("s")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // Besides the trace lines of the model and the kernels, the two reports.
    EXPECT_TRUE(std::regex_match(withoutTraces(r.out), twoTimingReports)) << r.out;

    double psOut[4];
    const cv::Mat svm = NiftiIO().load(out.path("s_svm.hdr").c_str(), psOut, -1);
    ASSERT_EQ(svm.type(), CV_32FC1);
    ASSERT_TRUE(svm.dims == 3 && svm.size == mask.size);
    // Compared at float precision, since the header stores spacings as floats and 0.8 has no exact
    // value in either type.
    EXPECT_FLOAT_EQ(psOut[0], 0.8);
    EXPECT_FLOAT_EQ(psOut[1], 0.6);
    const Mat3D s(svm), m(mask);
    for (int z = 0; z < 3; ++z) {
        const cv::Mat sz = s.getslice(z, 0), mz = m.getslice(z, 0);
        // The square (31 x 31 mm at the model's 1 mm) lies around the cord;
        // everything else stays -1000.
        const cv::Rect scored = cv::boundingRect(sz != -1000.f);
        EXPECT_NEAR(scored.x + scored.width / 2.0, centres[z].x, 2.0) << "slice " << z;
        EXPECT_NEAR(scored.y + scored.height / 2.0, centres[z].y, 2.0) << "slice " << z;
        // The box is measured in pixels and converted with each axis' own spacing: 31 mm are about
        // 52 columns of 0.6 mm and 39 rows of 0.8 mm. The allowance of 2 mm covers whole pixels at
        // both edges.
        EXPECT_NEAR(scored.width * 0.6, 31, 2) << "slice " << z;
        EXPECT_NEAR(scored.height * 0.8, 31, 2) << "slice " << z;
        // No voxel inside the box may still hold the filler, so the scored area is a full
        // rectangle without gaps.
        EXPECT_EQ(cv::countNonZero(sz(scored) == -1000.f), 0);
        // Positive on the cord, negative around it, on most voxels.
        const cv::Mat inner = sz(scored) > 0, truth = mz(scored) != 0;
        const double agree = cv::countNonZero(inner == truth) / static_cast<double>(scored.area());
        // The share of scored voxels whose sign agrees with the true mask. Voxels outside the
        // square are not counted, as they would agree without the model having done anything.
        EXPECT_GT(agree, 0.9) << "slice " << z;
        EXPECT_GT(cv::mean(sz, mz != 0)[0], 0) << "slice " << z;
    }
    // The centerline stage runs on the segmentation scores.
    EXPECT_EQ(readCtrTxt(out.path("s_ctr.txt")).size(), 3u);
    EXPECT_TRUE(fileExists(out.path("s_ctr.hdr")));
}

class DetectSegFailure : public DetectSeg, public testing::WithParamInterface<FailureCase> {};

TEST_P(DetectSegFailure, MessageStatusAndNoOutput)
{
    const FailureCase& c = GetParam();
    TempDir out;
    // The cases leave out the output root. It is added here, in a directory that starts empty, so
    // that the last check can ask for a failed run to leave no file at all.
    std::vector<std::string> args = c.args;
    args.push_back(out.path("o"));
    const CommandResult r = runProgramIn(data->dir(), "zevra_detect", args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // The message ends what the program printed.
    const std::string printed = withoutTraces(r.out),
                      expected = replaceAll(c.out, '@', data->dir());
    // Must hold before the next line: the sizes are unsigned, and a shorter output would make the
    // start position wrap to a huge number.
    ASSERT_GE(printed.size(), expected.size()) << r.out;
    EXPECT_EQ(printed.substr(printed.size() - expected.size()), expected) << r.out;
    EXPECT_NE(r.err.find(replaceAll(c.err, '@', data->dir())), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(out.dir())) << "a failed run wrote a file";
}

// Sizes in the first message are columns x rows x slices. Each kind of model is also tried in the
// other mode: a linear one with -seg, a segmentation one without. In ScoresOverflow the 6360
// voxels over 3 slices make 2120 per slice, about 1018 square millimetres at 0.6 x 0.8 mm, which
// is close to the scored square of 31 x 31 mm.
INSTANTIATE_TEST_SUITE_P(
    Table, DetectSegFailure,
    testing::Values(
        FailureCase{"CentreVolumeOfOtherSize",
                    {"-seg=@/other_size.nii.gz", "@/seg", "@/img.nii.gz"},
                    1,
                    "Error: centre volume @/other_size.nii.gz (96 x 96 x 5) and image "
                    "@/img.nii.gz (160 x 120 x 3) differ in size\n",
                    ""},
        FailureCase{"UnreadableCentreVolume",
                    {"-seg=@/none.nii", "@/seg", "@/img.nii.gz"},
                    1,
                    "",
                    "could not read header info for @/none.nii"},
        FailureCase{"CentreVolumeMarkingNothing",
                    {"-seg=@/no_centre.nii.gz", "@/seg", "@/img.nii.gz"},
                    1,
                    "Error: centre volume @/no_centre.nii.gz marks no voxel, so no slice can be "
                    "scored\n",
                    ""},
        FailureCase{"SegWithoutVolume",
                    {"-seg", "@/seg", "@/img.nii.gz"},
                    1,
                    "Error: option -seg needs a centre volume: -seg=VOLUME\n",
                    ""},
        FailureCase{"SegWithNone",
                    {"-seg=@/ctr.nii.gz", "NONE", "@/img.nii.gz"},
                    1,
                    "Error: -seg needs a segmentation model, not NONE\n",
                    ""},
        FailureCase{"LinearModel",
                    {"-seg=@/ctr.nii.gz", "@/linear", "@/img.nii.gz"},
                    1,
                    "Error: classifier file @/linear.yml is not a valid segmentation model: no "
                    "segmentation kernel\n",
                    ""},
        FailureCase{"UnknownKernel",
                    {"-seg=@/ctr.nii.gz", "@/foo", "@/img.nii.gz"},
                    1,
                    "Error: classifier file @/foo.yml is not a valid segmentation model: unknown "
                    "kernel FOO\n",
                    ""},
        FailureCase{"SegmentationModelWithoutSeg",
                    {"@/seg", "@/img.nii.gz"},
                    1,
                    "Error: classifier file @/seg.yml holds no trained detector\n",
                    ""},
        // OpenCV's assertion on an empty file would say only "buf".
        FailureCase{"EmptyModelFile",
                    {"-seg=@/ctr.nii.gz", "@/empty", "@/img.nii.gz"},
                    1,
                    "Error: classifier file @/empty.yml is not a valid segmentation model: the "
                    "file holds no YAML document\n",
                    ""},
        // OpenCV's YAML reader looped forever on this file.
        FailureCase{"LoopingYaml",
                    {"-seg=@/ctr.nii.gz", "@/loop", "@/img.nii.gz"},
                    1,
                    "Error: classifier file @/loop.yml is not a valid segmentation model: line 2: "
                    "a model file is a map of keys\n",
                    ""},
        FailureCase{"ScoresOverflow",
                    {"-seg=@/ctr.nii.gz", "@/overflow", "@/img.nii.gz"},
                    1,
                    "Error: the model scores 6360 voxels with a value that is not a finite number "
                    "(its values are too large)\n",
                    ""},
        FailureCase{"ModelIsAFolder",
                    {"-seg=@/ctr.nii.gz", "@/folder", "@/img.nii.gz"},
                    1,
                    "Error: classifier file @/folder.yml cannot be read\n",
                    ""},
        FailureCase{"DetectorModelIsAFolder",
                    {"@/folder", "@/img.nii.gz"},
                    1,
                    "Error: classifier file @/folder.yml cannot be read\n",
                    ""}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// ---- Confidence: the share of slices whose point has a positive response ----

namespace {

// Returns the text after the key up to a comma or the line's end; a string value keeps its quotes.
// The quotes in the pattern keep "slices" from matching "positive_slices". A missing key gives
// "(missing)", which fails a comparison and makes std::stod throw.
std::string jsonValue(const std::string& json, const std::string& key)
{
    const std::regex field("\"" + key + "\": ([^,\\n]+)");
    std::smatch m;
    return std::regex_search(json, m, field) ? m[1].str() : std::string("(missing)");
}

} // namespace

// The bundled MR model on a neck phantom it was not trained on: every slice
// positive, no warning. The same model on the real abdominal CT, a kind of
// scan it never saw: the path never reaches a positive response, so one
// warning line on standard error, status 0 and the usual outputs.
TEST(DetectConfidence, WarnsOnTheWrongKindOfScanOnly)
{
    TempDir tmp;
    ASSERT_EQ(runProgram("zevra_phantom", {"-seed=77", "-size=96x96x16", "-ps=1.25",
                                           tmp.path("neck.nii.gz"), tmp.path("mask.nii.gz")})
                  .status,
              0);
    const std::string model = sourceDir() + "/models/mr";
    const std::string ct = sourceDir() + "/tests/data/ct_abdomen/ct.nii.gz";
    // An image with its output root, the number of slices, and how many of them should have a
    // positive response at the path's point.
    struct Run {
        std::string image, root;
        int slices, positive;
    };
    for (const Run& run : {Run{tmp.path("neck.nii.gz"), "neck", 16, 16}, Run{ct, "ct", 30, 0}}) {
        const std::string root = tmp.path(run.root);
        const CommandResult r =
            runProgram("zevra_detect", {"-ctype=dpdt", "-axial", "-world", "-qc=" + root + ".png",
                                        model, run.image, root});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // Low means that fewer than half of the slices are positive; the comparison avoids a
        // division. 16 of 16 gives 32 < 16, false, and 0 of 30 gives 0 < 30, true.
        const bool low = run.positive * 2 < run.slices;
        char share[64];
        // Builds the figure as the warning prints it, "0 of 30 slices (0.0%)" for the CT.
        std::snprintf(share, sizeof share, "%d of %d slices (%.1f%%)", run.positive, run.slices,
                      100.0 * run.positive / run.slices);
        EXPECT_EQ(r.err, low ? "Warning: the centerline has a positive response on only " +
                                   std::string(share) +
                                   ": the model may not suit this image; look at the result "
                                   "with -qc=FILE.png\n"
                             : std::string())
            << run.root;
        for (const char* suffix : {"_ctr.txt", "_ctr.csv", "_ctr.hdr", "_svm.hdr", ".png"})
            EXPECT_TRUE(fileExists(root + suffix)) << root + suffix;
        // The response at the points, as the CSV lists them, gives the figure.
        const std::vector<CsvRow> rows = readWorldCsv(root + "_ctr.csv");
        ASSERT_EQ(static_cast<int>(rows.size()), run.slices);
        // Strictly above 0, so a response of exactly 0 does not count as positive. Recounting from
        // the CSV ties the figure in the JSON file to the listed points.
        const int positive = static_cast<int>(std::count_if(
            rows.begin(), rows.end(), [](const CsvRow& row) { return row.response > 0; }));
        EXPECT_EQ(positive, run.positive) << run.root;
        const std::string json = readFile(root + "_ctr.json");
        EXPECT_EQ(jsonValue(json, "slices"), std::to_string(run.slices));
        EXPECT_EQ(jsonValue(json, "positive_slices"), std::to_string(run.positive));
        EXPECT_NEAR(std::stod(jsonValue(json, "confidence")),
                    static_cast<double>(run.positive) / run.slices, 1e-4);
        EXPECT_EQ(jsonValue(json, "low_confidence"), low ? "true" : "false");
    }
}

// The bundled MR model names a refining model: each point of the path moves
// to the pixel within the radius where the two models' responses add up
// highest. Checked against the response volumes each model writes alone
// (the refining one scored on whole slices, the run only around the points)
// and the path of the MR model without its refining keys.
TEST(DetectRefine, PointsGoWhereTheTwoResponsesAddUpHighest)
{
    TempDir tmp;
    ASSERT_EQ(runProgram("zevra_phantom", {"-seed=78", "-contrast=t1", "-size=96x90x12", "-ps=0.8",
                                           tmp.path("neck.nii.gz"), tmp.path("mask.nii.gz")})
                  .status,
              0);
    // Stored in the axial frame, so that the file's rows and columns are
    // those the models work in.
    ASSERT_EQ(
        nibabelRef({"reorient", tmp.path("neck.nii.gz"), tmp.path("ax.nii.gz"), "LPS"}).status, 0);
    const std::string models = sourceDir() + "/models/";
    HOGCompute bundled;
    bundled.load(models + "mr");
    // The test rests on the bundled model naming this refining model, so it stops here if the
    // models have changed.
    ASSERT_EQ(bundled.refineModel, "fine");
    const std::string text = readFile(models + "mr.yml");
    // Cuts the file from the refine key to its end, which leaves the same detector without
    // refinement. This relies on the refining keys being the last ones in the file.
    const size_t keys = text.find("refine: fine\n");
    ASSERT_NE(keys, std::string::npos);
    std::ofstream(tmp.path("coarse.yml")) << text.substr(0, keys);
    // Three runs on one image: with refinement, the same model without it, and the refining model
    // alone. The last two supply the response volumes from which the result of the first is worked
    // out.
    for (const auto& [model, root] :
         {std::pair(models + "mr", "refined"), std::pair(tmp.path("coarse"), "coarse"),
          std::pair(models + "fine", "fine")}) {
        const CommandResult r =
            runProgram("zevra_detect", {"-ctype=dpdt", "-world", "-ext=.nii", model,
                                        tmp.path("ax.nii.gz"), tmp.path(root)});
        ASSERT_EQ(r.status, 0) << root << r.out << r.err;
    }
    NiftiIO nii;
    double ps[4];
    const Mat3D coarse(nii.load(tmp.path("coarse_svm.nii").c_str(), ps, CV_32F, -1));
    const Mat3D fine(nii.load(tmp.path("fine_svm.nii").c_str(), ps, CV_32F, -1));
    // The response volume stays the MR model's own.
    EXPECT_TRUE(sameBytes(coarse, nii.load(tmp.path("refined_svm.nii").c_str(), ps, CV_32F, -1)));
    const std::vector<cv::Point> path = pointsOf(readCtrTxt(tmp.path("coarse_ctr.txt")));
    const std::vector<cv::Point> found = pointsOf(readCtrTxt(tmp.path("refined_ctr.txt")));
    const std::vector<CsvRow> rows = readWorldCsv(tmp.path("refined_ctr.csv"));
    const Mat3D label(nii.load(tmp.path("refined_ctr.nii").c_str(), ps, CV_8U, -1));
    ASSERT_EQ(found.size(), path.size());
    ASSERT_EQ(rows.size(), path.size());
    const double r2 = bundled.refineRadius * bundled.refineRadius;
    int moved = 0;
    // Searches each slice by brute force for the highest sum within the radius around the
    // unrefined point, and compares the result with the point the program chose.
    for (int z = 0; z < coarse.getnslice(); ++z) {
        const cv::Mat c = coarse.getslice(z, 0), f = fine.getslice(z, 0);
        // Adds in double, so two sums that differ slightly are not made equal by rounding to
        // float.
        const auto sum = [&](cv::Point q) {
            return static_cast<double>(c.at<float>(q)) + f.at<float>(q);
        };
        cv::Point best = path[z];
        for (int y = 0; y < c.rows; ++y)
            for (int x = 0; x < c.cols; ++x) {
                // Distances are in millimetres: rows use ps[0], columns ps[1]. The tiny factor in
                // the next condition keeps a pixel lying exactly on the radius from being lost to
                // rounding. With the strict comparison of sums a tie leaves the path's own point,
                // or the first pixel found in row order.
                const double dy = (y - path[z].y) * ps[0], dx = (x - path[z].x) * ps[1];
                if (dy * dy + dx * dx <= r2 * (1 + 1e-12) && sum({x, y}) > sum(best))
                    best = {x, y};
            }
        EXPECT_EQ(found[z], best) << "slice " << z;
        moved += found[z] != path[z];
        EXPECT_EQ(cv::countNonZero(label.getslice(z, 0)), 1);
        EXPECT_EQ(label.getslice(z, 0).at<uchar>(found[z]), 1);
        // The CSV lists the MR model's response at the point, and a refined
        // point within half a pixel of it.
        EXPECT_NEAR(rows[z].response, c.at<float>(found[z]), 1e-6);
        EXPECT_LE(std::abs(rows[z].refined.x - found[z].x), 0.5);
        EXPECT_LE(std::abs(rows[z].refined.y - found[z].y), 0.5);
    }
    // The case shows something: the finer model moved points.
    EXPECT_GT(moved, 0);
}

// A ready response volume has a scale of its own: the figure is written but
// never flagged.
TEST_F(DetectTool, ReadyResponseIsNeverFlagged)
{
    // The peaks lie between 4.5 and 5.75, so after subtracting 10 the highest response is -4.25
    // and no slice can be positive. With a model, such a result would count as low confidence.
    const cv::Mat negative = response - 10.0;
    NiftiIO().save(negative, tmp.path("neg.nii.gz").c_str(), ps, -1);
    const CommandResult r =
        runProgram("zevra_detect", {"-world", "NONE", tmp.path("neg.nii.gz"), tmp.path("o")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::string json = readFile(tmp.path("o_ctr.json"));
    EXPECT_EQ(jsonValue(json, "positive_slices"), "0");
    EXPECT_EQ(jsonValue(json, "low_confidence"), "false");
}

namespace {

// zevra_detect run with the environment variable ZEVRA_SCORING set to `mode`.
CommandResult detectWithScoring(const std::string& mode, const std::vector<std::string>& args)
{
    // The assignment in front of the command sets the variable for that one process; the test's
    // own environment stays as it is. An empty mode sets the variable to an empty string instead
    // of leaving it out.
    std::string cmd = "ZEVRA_SCORING=" + quote(mode) + " " + quote(binDir() + "/zevra_detect");
    for (const std::string& a : args)
        cmd += " " + quote(a);
    return run(cmd);
}

} // namespace

TEST(DetectScoringMode, OpenCVReferenceFindsTheSameCenterline)
{
    // A phantom neck scored with the bundled model by the engine (the
    // variable unset or empty) and by OpenCV's detector: the same points, and
    // responses equal up to float rounding.
    TempDir tmp;
    Phantom::Options o;
    o.rows = 72;
    o.cols = 80;
    o.slices = 8;
    o.seed = 3;
    const Phantom phantom(o);
    phantom.save(phantom.image(), tmp.path("neck.nii.gz"));
    const std::string model = sourceDir() + "/models/default";
    std::vector<cv::Mat> responses;
    std::vector<std::vector<CtrLine>> centerlines;
    // Index 0 of both lists is the built-in engine and index 1 the reference. The mode is part of
    // the output root, so the two runs do not overwrite each other.
    for (const std::string mode : {"", "opencv"}) {
        const std::string out = tmp.path("out" + mode);
        const CommandResult r = detectWithScoring(
            mode, {"-ctype=dpdt", "-ext=.nii", model, tmp.path("neck.nii.gz"), out});
        ASSERT_EQ(r.status, 0) << mode << r.out << r.err;
        NiftiIO nii;
        double ps[4];
        responses.push_back(nii.load((out + "_svm.nii").c_str(), ps, CV_32F, -1));
        centerlines.push_back(readCtrTxt(out + "_ctr.txt"));
    }
    ASSERT_EQ(centerlines[0].size(), 8u);
    ASSERT_EQ(centerlines[1].size(), 8u);
    for (size_t z = 0; z < 8; ++z) {
        EXPECT_EQ(centerlines[0][z].row, centerlines[1][z].row) << z;
        EXPECT_EQ(centerlines[0][z].col, centerlines[1][z].col) << z;
    }
    const cv::Mat a(1, static_cast<int>(responses[0].total()), CV_32F, responses[0].data);
    const cv::Mat b(1, static_cast<int>(responses[1].total()), CV_32F, responses[1].data);
    // The tolerance is per voxel and grows with the reference's size: 0.0001 near 0, about 0.1 at
    // a response of -1000. A fixed bound would be too strict for large values or too loose for
    // small ones.
    cv::Mat tolerance = 1e-4 * (1 + cv::abs(b));
    EXPECT_EQ(cv::countNonZero(cv::abs(a - b) > tolerance), 0);
    double lo, hi;
    cv::minMaxLoc(b, &lo, &hi);
    // Two constant volumes would agree as well, so the comparison counts only if the responses
    // spread over more than 1.
    EXPECT_GT(hi - lo, 1.0) << "the responses should vary";
}

TEST(DetectScoringMode, UnknownModeIsAnErrorBeforeAnyOutput)
{
    TempDir tmp;
    Phantom::Options o;
    o.rows = o.cols = 40;
    o.slices = 3;
    const Phantom phantom(o);
    phantom.save(phantom.image(), tmp.path("neck.nii.gz"));
    const CommandResult r = detectWithScoring(
        "dense", {sourceDir() + "/models/default", tmp.path("neck.nii.gz"), tmp.path("o")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error: ZEVRA_SCORING must be opencv or unset, got dense\n"),
              std::string::npos)
        << r.out;
    // Counted over both streams together, so the message may appear only once and not on each of
    // them.
    EXPECT_EQ(countOccurrences(r.out + r.err, "Error"), 1) << r.out << r.err;
    EXPECT_FALSE(fileExists(tmp.path("o_svm.hdr")));
    EXPECT_FALSE(fileExists(tmp.path("o_ctr.txt")));
}

// Runs whose scoring would need more than the limits allow are refused before
// scoring, with one line, and leave the outputs of an earlier run as they were.
TEST(DetectResources, RefusedBeforeScoringWithEarlierOutputsKept)
{
    TempDir tmp;
    ASSERT_EQ(runProgram("zevra_phantom", {"-seed=78", "-size=64x64x6", tmp.path("neck.nii.gz"),
                                           tmp.path("mask.nii.gz")})
                  .status,
              0);
    const std::string model = sourceDir() + "/models/default";
    const std::string root = tmp.path("neck");
    // A normal run under the usual limits: it provides the outputs that the refused runs must
    // leave alone.
    ASSERT_EQ(runProgram("zevra_detect", {model, tmp.path("neck.nii.gz"), root}).status, 0);
    const std::string before = readFile(root + "_ctr.txt");
    // The names in the directory after the good run. The refused runs ask for a CSV file and a
    // picture in addition, so a partial output would appear as a new name.
    const std::vector<std::string> written = namesIn(tmp.dir());
    struct Limit {
        const char *name, *value, *message;
    };
    for (const Limit& limit :
         {Limit{"ZEVRA_MAX_WORK", "1000", "Error: scoring this image takes about "},
          Limit{"ZEVRA_MAX_MEMORY_MB", "0.01", "Error: this run needs about "}}) {
        // Lives for one pass of the loop and sets the variable for the child process. The first
        // limit is gone before the second is tried, so each message comes from its own limit.
        const ScopedEnv env(limit.name, limit.value);
        const CommandResult r =
            runProgram("zevra_detect", {"-ctype=dpdt", "-world", "-qc=" + root + ".png", model,
                                        tmp.path("neck.nii.gz"), root});
        EXPECT_EQ(r.status, 1) << limit.name;
        // The message must stand at the very start of the output: no timing report comes before
        // it, so scoring had not been run.
        EXPECT_EQ(r.out.rfind(limit.message, 0), 0u) << r.out;
        EXPECT_NE(r.out.find(std::string("(") + limit.name + " raises the limit)\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_EQ(namesIn(tmp.dir()), written);
        EXPECT_EQ(readFile(root + "_ctr.txt"), before);
    }
}
