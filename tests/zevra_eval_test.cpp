// zevra_eval as a user runs it: exit status, messages and the CSV file.
#include "Mat3D.h"
#include "NiftiIO.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

using namespace zevra;
using namespace zevra::test;

namespace {

void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

std::set<std::string> filesIn(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

cv::Mat zeros(std::initializer_list<int> sizes)
{
    cv::Mat v = volume(sizes, CV_8U);
    v.setTo(0);
    return v;
}

void markBlock(cv::Mat& v, int z, cv::Range rows, cv::Range cols)
{
    Mat3D(v).getslice(z, 0)(rows, cols).setTo(1);
}

// Reference of 8 rows, 10 columns and 4 slices with 0.5 mm rows and 2 mm
// columns, and a detection whose distances are known by hand:
//   slice 0: mask rows 3-5, columns 2-4, centre (4, 3); detected (4, 3): 0 mm, inside
//   slice 1: one voxel (4, 4); detected (6, 4): 2 rows = 1 mm, outside
//   slice 2: empty; detected (0, 0): skipped
//   slice 3: rows 5-6, columns 5-6, centre (5.5, 5.5); detected (5, 6):
//            hypot(0.5 * 0.5, 0.5 * 2) = 1.030776406 mm, inside
// Sorted distances 0, 1, 1.0308: mean 0.677, median 1, p95 at position 1.9
// = 1 + 0.9 * 0.0308 = 1.028, max 1.031; inside 2 of 3.
class EvalTool : public testing::Test {
protected:
    void SetUp() override
    {
        cv::Mat mask = zeros({8, 10, 4});
        markBlock(mask, 0, {3, 6}, {2, 5});
        markBlock(mask, 1, {4, 5}, {4, 5});
        markBlock(mask, 3, {5, 7}, {5, 7});
        save(mask, "ref.nii.gz");
        writeText(tmp.path("det_ctr.txt"), "   4     3  0.900000\n"
                                           "   6     4  0.800000\n"
                                           "   0     0  0.100000\n"
                                           "   5     6  0.700000\n");
        save(labels({{3, 4}, {4, 6}, {0, 0}, {6, 5}}), "det_ctr.nii.gz");
    }

    // A label volume of the reference's sizes, 1 at each (column, row).
    static cv::Mat labels(const std::vector<cv::Point>& points)
    {
        cv::Mat v = zeros({8, 10, static_cast<int>(points.size())});
        for (size_t z = 0; z < points.size(); ++z)
            markBlock(v, static_cast<int>(z), {points[z].y, points[z].y + 1},
                      {points[z].x, points[z].x + 1});
        return v;
    }

    void save(const cv::Mat& v, const std::string& name) const
    {
        NiftiIO().save(v, tmp.path(name).c_str(), kPs, -1);
    }

    CommandResult eval(const std::vector<std::string>& args) const
    {
        return runProgramIn(tmp.dir(), "zevra_eval", args);
    }

    static constexpr double kPs[4] = {0.5, 2.0, 3.0, 1.0};
    static constexpr const char* kSummary =
        "slices 3 (skipped 1 without reference, 0 without detection)  inside 66.7%  "
        "mean 0.68 mm  median 1.00 mm  p95 1.03 mm  max 1.03 mm\n";
    static constexpr const char* kSliceLines =
        "slice 0  detected 4.00 3.00  reference 4.00 3.00  distance 0.00 mm  inside\n"
        "slice 1  detected 6.00 4.00  reference 4.00 4.00  distance 1.00 mm  outside\n"
        "slice 2  detected 0.00 0.00  reference none  skipped, no reference\n"
        "slice 3  detected 5.00 6.00  reference 5.50 5.50  distance 1.03 mm  inside\n";
    TempDir tmp;
};

} // namespace

TEST_F(EvalTool, PrintsSummaryOfTextList)
{
    const CommandResult r = eval({"@/det_ctr.txt", "@/ref.nii.gz"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, kSummary);
    EXPECT_EQ(r.err, "");
}

TEST_F(EvalTool, VerbosePrintsOneLinePerSliceBeforeSummary)
{
    const CommandResult r = eval({"-v", "@/det_ctr.txt", "@/ref.nii.gz"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, std::string(kSliceLines) + kSummary);
}

TEST_F(EvalTool, LabelVolumeGivesTheSameOutputAsTextList)
{
    const CommandResult text = eval({"-v", "@/det_ctr.txt", "@/ref.nii.gz"});
    const CommandResult labels = eval({"-v", "@/det_ctr.nii.gz", "@/ref.nii.gz"});
    ASSERT_EQ(labels.status, 0) << labels.out << labels.err;
    EXPECT_EQ(labels.out, text.out);
}

TEST_F(EvalTool, CsvHoldsThePerSliceTable)
{
    const CommandResult r = eval({"-csv=@/table.csv", "@/det_ctr.txt", "@/ref.nii.gz"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, kSummary);
    EXPECT_EQ(readFile(tmp.path("table.csv")),
              "slice,detected_row,detected_col,reference_row,reference_col,distance_mm,inside,"
              "status\n"
              "0,4,3,4,3,0,1,compared\n"
              "1,6,4,4,4,1,0,compared\n"
              "2,0,0,,,,,no reference\n"
              "3,5,6,5.5,5.5,1.030776406,1,compared\n");
}

TEST_F(EvalTool, EmptyLabelSliceIsCountedAsNoDetection)
{
    cv::Mat missing = labels({{3, 4}, {4, 6}, {0, 0}, {0, 0}});
    Mat3D(missing).getslice(3, 0).setTo(0);
    save(missing, "missing_ctr.nii.gz");
    const CommandResult r = eval({"-v", "-csv=@/t.csv", "@/missing_ctr.nii.gz", "@/ref.nii.gz"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("slice 3  detected none  reference 5.50 5.50  skipped, no detection\n"
                         "slices 2 (skipped 1 without reference, 1 without detection)  "
                         "inside 50.0%  mean 0.50 mm  median 0.50 mm  p95 0.95 mm  max 1.00 mm\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(readFile(tmp.path("t.csv")).find("\n3,,,5.5,5.5,,,no detection\n"),
              std::string::npos);
}

TEST_F(EvalTool, CenterlineLabelVolumeAsReference)
{
    // Against its own label volume every slice matches exactly.
    const CommandResult r = eval({"@/det_ctr.txt", "@/det_ctr.nii.gz"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "slices 4 (skipped 0 without reference, 0 without detection)  inside 100.0%  "
                     "mean 0.00 mm  median 0.00 mm  p95 0.00 mm  max 0.00 mm\n");
}

TEST_F(EvalTool, HelpPrintsUsage)
{
    for (const char* option : {"-h", "--help"}) {
        const CommandResult r = eval({option});
        EXPECT_EQ(r.status, 0) << option;
        EXPECT_EQ(r.out.rfind("compare a detected spinal-cord centerline", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("Usage: zevra_eval [params] DETECTED REFERENCE"), std::string::npos);
        EXPECT_NE(r.out.find("-csv"), std::string::npos);
    }
}

TEST_F(EvalTool, NoArgumentsPrintsUsageAndFails)
{
    const CommandResult r = eval({});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Usage: zevra_eval"), std::string::npos) << r.out;
}

TEST_F(EvalTool, FailedRunKeepsAnEarlierCsv)
{
    writeText(tmp.path("keep.csv"), "earlier\n");
    const CommandResult r = eval({"-csv=@/keep.csv", "@/missing.txt", "@/ref.nii.gz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(tmp.path("keep.csv")), "earlier\n");
}

namespace {

struct FailureCase {
    const char* name;
    std::vector<std::string> args; // "@" stands for the temporary directory
    const char* out;               // the whole of standard output
    const char* err;               // expected on standard error (substring)
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class EvalFailure : public EvalTool, public testing::WithParamInterface<FailureCase> {
protected:
    // Inputs of the failure cases, next to the good ones of EvalTool.
    void SetUp() override
    {
        EvalTool::SetUp();
        const std::string good = readFile(tmp.path("det_ctr.txt"));
        writeText(tmp.path("letters.txt"), "4 3 0.9\nx 4 0.8\n0 0 0\n5 6 0\n");
        writeText(tmp.path("fraction.txt"), "4 3 0.9\n6 4.5 0.8\n0 0 0\n5 6 0\n");
        writeText(tmp.path("fields.txt"), "4 3 0.9 7\n6 4 0.8\n0 0 0\n5 6 0\n");
        writeText(tmp.path("response.txt"), "4 3 0.9\n6 4 0.8\n0 0 high\n5 6 0\n");
        writeText(tmp.path("blank.txt"), "4 3 0.9\n6 4 0.8\n\n5 6 0\n");
        writeText(tmp.path("short.txt"), "4 3 0.9\n6 4 0.8\n0 0 0\n");
        writeText(tmp.path("long.txt"), good + "5 6 0\n");
        writeText(tmp.path("below.txt"), "4 3 0.9\n8 4 0.8\n0 0 0\n5 6 0\n");
        writeText(tmp.path("left.txt"), "4 3 0.9\n6 4 0.8\n0 0 0\n5 -1 0\n");
        std::filesystem::create_directory(tmp.path("dir.txt"));
        save(zeros({9, 10, 4}), "rows9.nii.gz");
        save(zeros({8, 10, 3}), "slices3.nii.gz");
        save(zeros({8, 10, 4}), "empty.nii.gz");
        save(zeros({8, 10, 4, 2}), "series.nii.gz");
        // A NUL byte inside a number, which C parsing would take for its end.
        const char nul[] = "4 3 0.9\n6 4\0x 0.8\n0 0 0\n5 6 0\n";
        writeText(tmp.path("nul.txt"), std::string(nul, sizeof nul - 1));
        // Reference spacings the header leaves at 0 or NaN.
        for (const auto& [name, value] :
             {std::pair<const char*, double>{"zero_ps.nii.gz", 0.0},
              std::pair<const char*, double>{"nan_ps.nii.gz", std::nan("")}}) {
            const double ps[4] = {kPs[0], value, kPs[2], kPs[3]};
            NiftiIO().save(readVolume("ref.nii.gz"), tmp.path(name).c_str(), ps, -1);
        }
    }

    cv::Mat readVolume(const std::string& name) const
    {
        double ps[4];
        return NiftiIO().load(tmp.path(name).c_str(), ps, -1);
    }
};

} // namespace

TEST_P(EvalFailure, OneLineStatusOneNothingWritten)
{
    const FailureCase& c = GetParam();
    const std::set<std::string> before = filesIn(tmp.dir());
    const CommandResult r = eval(c.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::string out = c.out;
    for (size_t p = 0; (p = out.find('@', p)) != std::string::npos; p += tmp.dir().size())
        out.replace(p, 1, tmp.dir());
    EXPECT_EQ(r.out, out);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(filesIn(tmp.dir()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EvalFailure,
    testing::Values(
        FailureCase{
            "UnknownOption", {"-x", "@/det_ctr.txt", "@/ref.nii.gz"}, "unknown option -x\n", ""},
        FailureCase{"OneArgument",
                    {"-csv=@/o.csv", "@/det_ctr.txt"},
                    "Error: expected 2 arguments, DETECTED and REFERENCE, got 1 (see -h)\n",
                    ""},
        FailureCase{"ThreeArguments",
                    {"@/det_ctr.txt", "@/ref.nii.gz", "@/ref.nii.gz"},
                    "Error: expected 2 arguments, DETECTED and REFERENCE, got 3 (see -h)\n",
                    ""},
        FailureCase{"CsvWithoutFileName",
                    {"-csv", "@/det_ctr.txt", "@/ref.nii.gz"},
                    "Error: option -csv needs a file name: -csv=FILE\n",
                    ""},
        FailureCase{"VerboseWithValue",
                    {"-v=yes", "@/det_ctr.txt", "@/ref.nii.gz"},
                    "Error: option -v takes no value\n",
                    ""},
        FailureCase{"MissingText",
                    {"-csv=@/o.csv", "@/missing.txt", "@/ref.nii.gz"},
                    "Error: cannot read file @/missing.txt\n",
                    ""},
        FailureCase{"TextIsDirectory",
                    {"-csv=@/o.csv", "@/dir.txt", "@/ref.nii.gz"},
                    "Error: cannot read file @/dir.txt\n",
                    ""},
        FailureCase{"LettersInLine",
                    {"-csv=@/o.csv", "@/letters.txt", "@/ref.nii.gz"},
                    "Error: @/letters.txt line 2 is not \"row column response\"\n",
                    ""},
        FailureCase{"FractionalColumn",
                    {"-csv=@/o.csv", "@/fraction.txt", "@/ref.nii.gz"},
                    "Error: @/fraction.txt line 2 is not \"row column response\"\n",
                    ""},
        FailureCase{"FourFields",
                    {"-csv=@/o.csv", "@/fields.txt", "@/ref.nii.gz"},
                    "Error: @/fields.txt line 1 is not \"row column response\"\n",
                    ""},
        FailureCase{"ResponseNotANumber",
                    {"-csv=@/o.csv", "@/response.txt", "@/ref.nii.gz"},
                    "Error: @/response.txt line 3 is not \"row column response\"\n",
                    ""},
        FailureCase{"NulByteInNumber",
                    {"-csv=@/o.csv", "@/nul.txt", "@/ref.nii.gz"},
                    "Error: @/nul.txt line 2 is not \"row column response\"\n",
                    ""},
        // Once silently read as 1 mm by the volume reader.
        FailureCase{
            "ZeroReferenceSpacing",
            {"-csv=@/o.csv", "@/det_ctr.txt", "@/zero_ps.nii.gz"},
            "Error: the reference @/zero_ps.nii.gz has pixel size 0.5 x 0 (rows x columns); "
            "expected non-zero finite spacings\n",
            ""},
        FailureCase{
            "NaNReferenceSpacing",
            {"-csv=@/o.csv", "@/det_ctr.txt", "@/nan_ps.nii.gz"},
            "Error: the reference @/nan_ps.nii.gz has pixel size 0.5 x nan (rows x columns); "
            "expected non-zero finite spacings\n",
            ""},
        FailureCase{"BlankLine",
                    {"-csv=@/o.csv", "@/blank.txt", "@/ref.nii.gz"},
                    "Error: @/blank.txt line 3 is not \"row column response\"\n",
                    ""},
        FailureCase{"TooFewLines",
                    {"-csv=@/o.csv", "@/short.txt", "@/ref.nii.gz"},
                    "Error: @/short.txt has 3 lines but the reference @/ref.nii.gz has 4 slices\n",
                    ""},
        FailureCase{"TooManyLines",
                    {"-csv=@/o.csv", "@/long.txt", "@/ref.nii.gz"},
                    "Error: @/long.txt has 5 lines but the reference @/ref.nii.gz has 4 slices\n",
                    ""},
        FailureCase{"RowBelowSlice",
                    {"-csv=@/o.csv", "@/below.txt", "@/ref.nii.gz"},
                    "Error: @/below.txt line 2: row 8, column 4 lies outside the reference slice "
                    "of 8 rows and 10 columns\n",
                    ""},
        FailureCase{"NegativeColumn",
                    {"-csv=@/o.csv", "@/left.txt", "@/ref.nii.gz"},
                    "Error: @/left.txt line 4: row 5, column -1 lies outside the reference slice "
                    "of 8 rows and 10 columns\n",
                    ""},
        FailureCase{"LabelVolumeRows",
                    {"-csv=@/o.csv", "@/rows9.nii.gz", "@/ref.nii.gz"},
                    "Error: @/rows9.nii.gz is 9 x 10 x 4 voxels but the reference @/ref.nii.gz is "
                    "8 x 10 x 4 (rows x columns x slices)\n",
                    ""},
        FailureCase{"LabelVolumeSlices",
                    {"-csv=@/o.csv", "@/slices3.nii.gz", "@/ref.nii.gz"},
                    "Error: @/slices3.nii.gz is 8 x 10 x 3 voxels but the reference @/ref.nii.gz "
                    "is 8 x 10 x 4 (rows x columns x slices)\n",
                    ""},
        FailureCase{"LabelVolumeIsTimeSeries",
                    {"-csv=@/o.csv", "@/series.nii.gz", "@/ref.nii.gz"},
                    "Error: @/series.nii.gz has 2 time points; expected a single 3-D volume\n",
                    ""},
        FailureCase{"ReferenceIsTimeSeries",
                    {"-csv=@/o.csv", "@/det_ctr.txt", "@/series.nii.gz"},
                    "Error: @/series.nii.gz has 2 time points; expected a single 3-D volume\n",
                    ""},
        FailureCase{"UnreadableReference",
                    {"-csv=@/o.csv", "@/det_ctr.txt", "@/none.nii.gz"},
                    "",
                    "Error, could not read header info for "},
        FailureCase{"UnreadableLabelVolume",
                    {"-csv=@/o.csv", "@/none.nii.gz", "@/ref.nii.gz"},
                    "",
                    "Error, could not read header info for "},
        FailureCase{"NothingToCompare",
                    {"-csv=@/o.csv", "@/det_ctr.txt", "@/empty.nii.gz"},
                    "Error: no slice to compare (4 without reference, 0 without detection)\n",
                    ""},
        FailureCase{"CsvIsDirectory",
                    {"-csv=@/dir.txt", "@/det_ctr.txt", "@/ref.nii.gz"},
                    "Error: cannot write file @/dir.txt\n",
                    ""},
        FailureCase{"CsvInMissingDirectory",
                    {"-csv=@/no/o.csv", "@/det_ctr.txt", "@/ref.nii.gz"},
                    "Error: cannot create file @/no/o.csv\n",
                    ""}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });
