// zevra_detect as a user runs it: exit status, messages and output files.
#include "Mat3D.h"
#include "NiftiIO.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>

using namespace zevra;
using namespace zevra::test;

namespace {

struct CtrLine {
    int row, col;
    double value;
};

std::vector<CtrLine> readCtrTxt(const std::string& path)
{
    std::vector<CtrLine> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        CtrLine l{};
        EXPECT_EQ(std::sscanf(line.c_str(), "%d %d %lf", &l.row, &l.col, &l.value), 3) << line;
        lines.push_back(l);
    }
    return lines;
}

int countOccurrences(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

class DetectTool : public testing::Test {
protected:
    // A float response volume of 9 rows, 11 columns and 6 slices with a
    // distinct maximum per slice, saved with a recognisable geometry.
    void SetUp() override
    {
        response = volume({9, 11, 6}, CV_32F);
        cv::randu(cv::Mat(1, static_cast<int>(response.total()), CV_32F, response.data), -3.f, 3.f);
        Mat3D v(response);
        for (int z = 0; z < 6; ++z)
            v.getslice(z, 0).at<float>(2 + z % 5, 3 + z) = 4.5f + 0.25f * z;
        NiftiIO nii;
        nii.qform_code = 1;
        nii.sform_code = 2;
        nii.stdmat.m[0][3] = -30.5f;
        nii.stdmat.m[1][1] = 0.8f;
        nii.min = -3;
        nii.max = 3;
        nii.save(response, tmp.path("resp.nii.gz").c_str(), ps, -1);
    }

    TempDir tmp;
    cv::Mat response;
    const double ps[4] = {0.8, 0.6, 2.5, 1};
};

} // namespace

TEST_F(DetectTool, NoneRunsCenterlineOnResponseVolume)
{
    const CommandResult r = runProgram("zevra_detect", {"NONE", tmp.path("resp.nii.gz"), tmp.path("out")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // One timing report (the centerline stage), nothing else.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("detection real   time in sec : [0-9.e+-]+\n"
                                                   "detection user   time in sec : [0-9.e+-]+\n"
                                                   "detection system time in sec : [0-9.e+-]+\n")))
        << r.out;
    EXPECT_FALSE(fileExists(tmp.path("out_svm.hdr")));
    EXPECT_TRUE(fileExists(tmp.path("out_ctr.img")));

    // One line per slice, "%4d  %4d  %f": row, column, slice maximum.
    const std::string text = readFile(tmp.path("out_ctr.txt"));
    const Mat3D v(response);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%4d  %4d  %f\n", 2, 3, 4.5);
    EXPECT_EQ(text.substr(0, std::string(expected).size()), expected);
    const std::vector<CtrLine> lines = readCtrTxt(tmp.path("out_ctr.txt"));
    ASSERT_EQ(lines.size(), 6u);
    for (int z = 0; z < 6; ++z) {
        double vmax;
        cv::minMaxLoc(v.getslice(z, 0), nullptr, &vmax);
        EXPECT_EQ(lines[z].row, 2 + z % 5);
        EXPECT_EQ(lines[z].col, 3 + z);
        EXPECT_NEAR(lines[z].value, vmax, 1e-6);
    }

    // The label volume carries the input's geometry.
    NiftiIO in, out;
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
    for (int z = 0; z < 6; ++z) {
        EXPECT_EQ(cv::countNonZero(l.getslice(z, 0)), 1);
        EXPECT_EQ(l.getslice(z, 0).at<uchar>(lines[z].row, lines[z].col), 1);
    }
}

TEST_F(DetectTool, NoneReadsIntegersWithoutRescaling)
{
    cv::Mat ints = volume({3, 4, 2}, CV_16S);
    ints.setTo(-7);
    Mat3D v(ints);
    v.getslice(0, 0).at<short>(1, 2) = 1234;
    v.getslice(1, 0).at<short>(2, 3) = -5;
    NiftiIO nii;
    nii.save(ints, tmp.path("ints.nii").c_str(), ps, -1);
    const CommandResult r = runProgram("zevra_detect", {"-otime=" + tmp.path("t.txt"), "NONE",
                                                        tmp.path("ints.nii"), tmp.path("o")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(tmp.path("o_ctr.txt")), "   1     2  1234.000000\n   2     3  -5.000000\n");
    EXPECT_FALSE(fileExists(tmp.path("t.txt"))) << "otime is ignored without a model";
}

TEST_F(DetectTool, ReadsRealCt)
{
    const CommandResult r = runProgram(
        "zevra_detect", {"NONE", sourceDir() + "/tests/data/ct_abdomen/ct.nii.gz", tmp.path("ct")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readCtrTxt(tmp.path("ct_ctr.txt")).size(), 30u);
}

struct FailureCase {
    const char* name;
    std::vector<std::string> args; // "@" stands for the temporary directory
    int status;
    const char* out; // expected on standard output (substring)
    const char* err; // expected on standard error (substring)
};

// Printed by name (the struct's padding bytes are not worth showing).
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DetectFailure : public DetectTool, public testing::WithParamInterface<FailureCase> {};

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

INSTANTIATE_TEST_SUITE_P(
    Table, DetectFailure,
    testing::Values(
        FailureCase{"UnknownCtypeBeforeUsage", {"-ctype=DP1"}, 1, "unknown value for ctype DP1\n", ""},
        FailureCase{"CtypeIsCaseSensitive", {"-ctype=ASTAR", "NONE", "@/resp.nii.gz", "@/o"}, 1,
                    "unknown value for ctype ASTAR\n", ""},
        FailureCase{"MissingOutputRootPrintsUsage", {"NONE", "@/resp.nii.gz"}, 1,
                    "localize the spinal cord centerline.", ""},
        FailureCase{"NoArguments", {}, 1, "Usage: ", ""},
        FailureCase{"UnreadableVolume", {"NONE", "@/missing.nii", "@/o"}, 1, "",
                    "\nError, could not read header info for "},
        FailureCase{"MissingModelFile", {"@/nomodel", "@/resp.nii.gz", "@/o"}, 1,
                    "Error: classifier file ", ""},
        FailureCase{"EmptyModelRootIsNotNone", {"", "@/resp.nii.gz", "@/o"}, 1,
                    "Error: classifier file .yml cannot be read\n", ""},
        FailureCase{"VolumeIsReadBeforeModelCheck", {"@/nomodel", "@/missing.nii", "@/o"}, 1, "",
                    "could not read header info"},
        FailureCase{"BadNumber", {"-lambda=abc", "NONE", "@/resp.nii.gz", "@/o"}, 1, "lambda", ""},
        FailureCase{"MisspelledOption", {"-lamda=2", "NONE", "@/resp.nii.gz", "@/o"}, 1,
                    "unknown option -lamda\n", ""}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(DetectTool, UnwritableOutputsAreErrors)
{
    // The label volume cannot be written into a missing directory.
    CommandResult r = runProgram("zevra_detect", {"NONE", tmp.path("resp.nii.gz"), tmp.path("no/o")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("could not write header info for " + tmp.path("no/o_ctr.hdr")),
              std::string::npos)
        << r.err;

    // The text file's place is taken by a directory: a one-line error naming it.
    std::filesystem::create_directory(tmp.path("d_ctr.txt"));
    r = runProgram("zevra_detect", {"NONE", tmp.path("resp.nii.gz"), tmp.path("d")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error: cannot write file " + tmp.path("d_ctr.txt") + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path("d_ctr.txt")));
    for (const auto& entry : std::filesystem::directory_iterator(tmp.dir()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
            << "temporary file left behind: " << entry.path();
}

TEST_F(DetectTool, FailedRunKeepsEarlierOutputs)
{
    ASSERT_EQ(runProgram("zevra_detect", {"NONE", tmp.path("resp.nii.gz"), tmp.path("k")}).status, 0);
    const std::string before = readFile(tmp.path("k_ctr.txt"));
    // Same output root, unreadable input: earlier outputs stay as they were.
    EXPECT_EQ(runProgram("zevra_detect", {"NONE", tmp.path("gone.nii"), tmp.path("k")}).status, 1);
    EXPECT_EQ(readFile(tmp.path("k_ctr.txt")), before);
    EXPECT_EQ(countOccurrences(readFile(tmp.path("k_ctr.txt")), "\n"), 6);
}
