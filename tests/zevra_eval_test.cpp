// zevra_eval as a user runs it: exit status, messages and the CSV file.
#include "Mat3D.h"
#include "NiftiIO.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

using namespace zevra;
using namespace zevra::test;

namespace {

// The stream is a temporary, so the file is flushed and closed by the end of the statement and a
// program started next sees the whole text. The length comes from the string, so an embedded NUL
// byte is written like any other character.
void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// Bare names of the direct entries of the directory, subdirectories included but not entered. The
// set makes two snapshots comparable whatever order the iterator returns. Only names are kept, so
// a file whose contents changed looks the same in both.
std::set<std::string> filesIn(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Sizes are rows, columns, slices and, for a series, time points. The explicit fill means that a
// voxel counts as background unless a test marks it.
cv::Mat zeros(std::initializer_list<int> sizes)
{
    cv::Mat v = volume(sizes, CV_8U);
    v.setTo(0);
    return v;
}

// Both ranges are half-open, as in OpenCV: rows {3, 6} mark rows 3, 4 and 5. The write goes
// through the slice returned by getslice, so that slice has to share its memory with v.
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
    // Slice 2 of the mask is left unmarked on purpose: it is the slice without reference. The
    // three detection files written below describe the same four points, which lets tests compare
    // the program's output across input formats.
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
        // cv::Point takes (x, y), that is (column, row), so each pair is the reverse of the text
        // list: row 4, column 3 there is {3, 4} here.
        save(labels({{3, 4}, {4, 6}, {0, 0}, {6, 5}}), "det_ctr.nii.gz");
        // The same points as a -world CSV: the reference's header maps
        // voxel (column i, row j, slice k) to (2 i, 0.5 j, 3 k) mm.
        writeText(tmp.path("det_ctr.csv"), std::string(kWorldHeader) + "\n" +
                                               "0,4,3,6.000,2.000,0.000,0.9\n"
                                               "1,6,4,8.000,3.000,3.000,0.8\n"
                                               "2,0,0,0.000,0.000,6.000,0.1\n"
                                               "3,5,6,12.000,2.500,9.000,0.7\n");
    }

    // The failure cases build their files from this header as well, so a changed column name has
    // to be changed in the program, here and in the expected messages together.
    static constexpr const char* kWorldHeader = "slice,row,column,x_mm,y_mm,z_mm,response";
    // The plain header followed by five refined columns. The row and column at zero-based fields 7
    // and 8 are fractional voxel positions, unlike the integers in fields 1 and 2.
    static constexpr const char* kRefinedHeader =
        "slice,row,column,x_mm,y_mm,z_mm,response,row_refined,column_refined,x_refined_mm,"
        "y_refined_mm,z_refined_mm";

    // A label volume of the reference's sizes, 1 at each (column, row).
    static cv::Mat labels(const std::vector<cv::Point>& points)
    {
        // The number of points sets the number of slices, so a volume that must match the
        // four-slice reference needs four points, even for a slice that is to be empty later.
        cv::Mat v = zeros({8, 10, static_cast<int>(points.size())});
        for (size_t z = 0; z < points.size(); ++z)
            markBlock(v, static_cast<int>(z), {points[z].y, points[z].y + 1},
                      {points[z].x, points[z].x + 1});
        // Each slice now holds exactly one voxel of value 1. A point {0, 0} marks the corner
        // voxel; it does not mean "no point".
        return v;
    }

    // Writes with the fixture's spacings and a default NiftiIO, whose orientation fields are left
    // alone. The world CSV tests rely on the header saved here to turn millimetres back into
    // voxels.
    void save(const cv::Mat& v, const std::string& name) const
    {
        NiftiIO().save(v, tmp.path(name).c_str(), kPs, -1);
    }

    // Hands over the test's own directory, the one that "@" in the arguments stands for, so tests
    // can name files without knowing where they lie.
    CommandResult eval(const std::vector<std::string>& args) const
    {
        return runProgramIn(tmp.dir(), "zevra_eval", args);
    }

    // Spacing of rows, columns and slices in mm, then the fourth dimension. Rows and columns
    // differ so that mixing them up shows: the 2-row offset in slice 1 is 1 mm, but would be 4 mm
    // with the column spacing.
    static constexpr double kPs[4] = {0.5, 2.0, 3.0, 1.0};
    // The percentage and the distances cover the three compared slices only: 2 of 3 inside is
    // 66.7%. The p95 of 1.028 and the maximum of 1.031 both print as 1.03, so this text alone
    // cannot tell them apart.
    static constexpr const char* kSummary =
        "slices 3 (skipped 1 without reference, 0 without detection)  inside 66.7%  "
        "mean 0.68 mm  median 1.00 mm  p95 1.03 mm  max 1.03 mm\n";
    // Slices count from 0 and positions are given as row, then column. The skipped slice still
    // gets its line, with its detected point but no distance.
    static constexpr const char* kSliceLines =
        "slice 0  detected 4.00 3.00  reference 4.00 3.00  distance 0.00 mm  inside\n"
        "slice 1  detected 6.00 4.00  reference 4.00 4.00  distance 1.00 mm  outside\n"
        "slice 2  detected 0.00 0.00  reference none  skipped, no reference\n"
        "slice 3  detected 5.00 6.00  reference 5.50 5.50  distance 1.03 mm  inside\n";
    // GoogleTest builds a new fixture object for each test, so each one starts with its own
    // directory and files left by one test cannot reach another.
    TempDir tmp;
};

} // namespace

TEST_F(EvalTool, PrintsSummaryOfTextList)
{
    const CommandResult r = eval({"@/det_ctr.txt", "@/ref.nii.gz"});
    // A fatal check, with both streams in the message: after a failed run the comparisons below
    // would only add noise, while the program's own error text explains the cause.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, kSummary);
    // Standard error has to stay empty on success, so a stray warning from the program fails this
    // test too.
    EXPECT_EQ(r.err, "");
}

TEST_F(EvalTool, VerbosePrintsOneLinePerSliceBeforeSummary)
{
    const CommandResult r = eval({"-v", "@/det_ctr.txt", "@/ref.nii.gz"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The whole output is compared, which fixes the order: all slice lines first, then the
    // summary, with nothing between or after them.
    EXPECT_EQ(r.out, std::string(kSliceLines) + kSummary);
}

// A label volume carries no response values and has another file name, so equal output also shows
// that neither of them gets into what is printed.
TEST_F(EvalTool, LabelVolumeGivesTheSameOutputAsTextList)
{
    const CommandResult text = eval({"-v", "@/det_ctr.txt", "@/ref.nii.gz"});
    const CommandResult labels = eval({"-v", "@/det_ctr.nii.gz", "@/ref.nii.gz"});
    // Only the label run's status is checked here. The text run has the same arguments as the
    // verbose test above, which pins its status and output.
    ASSERT_EQ(labels.status, 0) << labels.out << labels.err;
    EXPECT_EQ(labels.out, text.out);
}

TEST_F(EvalTool, CsvHoldsThePerSliceTable)
{
    const CommandResult r = eval({"-csv=@/table.csv", "@/det_ctr.txt", "@/ref.nii.gz"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Asking for the table must not change standard output: the summary is the same as without
    // -csv.
    EXPECT_EQ(r.out, kSummary);
    // The skipped slice leaves four fields empty, from reference_row to inside. An empty inside
    // field is thus distinct from 0, which means compared and found outside. Distances carry more
    // digits than the two decimals printed on the screen: 1.030776406 against 1.03.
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
    // The last {0, 0} is only a placeholder that gives the volume its fourth slice. With three
    // points the sizes would not match and the program would refuse the file.
    cv::Mat missing = labels({{3, 4}, {4, 6}, {0, 0}, {0, 0}});
    // Removes the placeholder voxel, which leaves slice 3 with a reference but no detection, the
    // reverse of slice 2.
    Mat3D(missing).getslice(3, 0).setTo(0);
    save(missing, "missing_ctr.nii.gz");
    const CommandResult r = eval({"-v", "-csv=@/t.csv", "@/missing_ctr.nii.gz", "@/ref.nii.gz"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Distances 0 and 1 remain, so the mean and median are 0.5 and p95 lies at position 0.95
    // between them, giving 0.95. One of two points is inside. The search covers only the last
    // slice line and the summary.
    EXPECT_NE(r.out.find("slice 3  detected none  reference 5.50 5.50  skipped, no detection\n"
                         "slices 2 (skipped 1 without reference, 1 without detection)  "
                         "inside 50.0%  mean 0.50 mm  median 0.50 mm  p95 0.95 mm  max 1.00 mm\n"),
              std::string::npos)
        << r.out;
    // The leading newline ties the match to the start of a row. Detected row and column are empty,
    // the reference centre is kept, and distance and inside are empty because nothing was
    // compared.
    EXPECT_NE(readFile(tmp.path("t.csv")).find("\n3,,,5.5,5.5,,,no detection\n"),
              std::string::npos);
}

// Slice 2 has a marked corner voxel in this reference, so it is compared instead of skipped: four
// slices count here, against three with the mask.
TEST_F(EvalTool, CenterlineLabelVolumeAsReference)
{
    // Against its own label volume every slice matches exactly.
    const CommandResult r = eval({"@/det_ctr.txt", "@/det_ctr.nii.gz"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "slices 4 (skipped 0 without reference, 0 without detection)  inside 100.0%  "
                     "mean 0.00 mm  median 0.00 mm  p95 0.00 mm  max 0.00 mm\n");
}

TEST_F(EvalTool, WorldCsvGivesTheSameOutputAsTextList)
{
    const CommandResult text = eval({"-v", "-csv=@/text.csv", "@/det_ctr.txt", "@/ref.nii.gz"});
    const CommandResult world = eval({"-v", "-csv=@/world.csv", "@/det_ctr.csv", "@/ref.nii.gz"});
    ASSERT_EQ(world.status, 0) << world.out << world.err;
    // Checked against the fixed text instead of the text run's output, so a fault common to both
    // input formats cannot hide here.
    EXPECT_EQ(world.out, std::string(kSliceLines) + kSummary);
    // The tables hold more digits than the screen, so equal files show that converting mm to
    // voxels brings back the same positions, for example x 12 mm to column 6 and y 2.5 mm to row
    // 5.
    EXPECT_EQ(readFile(tmp.path("world.csv")), readFile(tmp.path("text.csv")));
}

TEST_F(EvalTool, WorldCsvRefinedPointsAreUsed)
{
    // Refined (row, column): slice 0 (4.2, 3): 0.2 rows = 0.1 mm from (4, 3);
    // slice 3 (5.4, 5.6): hypot(0.1 * 0.5, 0.1 * 2) = 0.2062 mm from (5.5,
    // 5.5), in voxel (5, 6) of the mask. Sorted 0.1, 0.2062, 1: mean 0.435,
    // p95 at 1.9 = 0.2062 + 0.9 * 0.7938 = 0.921.
    writeText(tmp.path("refined_ctr.csv"), std::string(kRefinedHeader) + "\n" +
                                               "0,4,3,6,2,0,0.9,4.2,3,6,2.1,0\n"
                                               "1,6,4,8,3,3,0.8,6,4,8,3,3\n"
                                               "2,0,0,0,0,6,0.1,0,0,0,0,6\n"
                                               "3,5,6,12,2.5,9,0.7,5.4,5.6,11.2,2.7,9\n");
    const CommandResult r = eval({"-v", "-csv=@/t.csv", "@/refined_ctr.csv", "@/ref.nii.gz"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The whole-voxel columns of the same file would give 0.00 mm for slice 0 and 1.03 mm for
    // slice 3, so these lines can only come from the refined position. The median is the middle
    // distance, 0.2062, printed as 0.21.
    EXPECT_EQ(r.out, "slice 0  detected 4.20 3.00  reference 4.00 3.00  distance 0.10 mm  inside\n"
                     "slice 1  detected 6.00 4.00  reference 4.00 4.00  distance 1.00 mm  outside\n"
                     "slice 2  detected 0.00 0.00  reference none  skipped, no reference\n"
                     "slice 3  detected 5.40 5.60  reference 5.50 5.50  distance 0.21 mm  inside\n"
                     "slices 3 (skipped 1 without reference, 0 without detection)  inside 66.7%  "
                     "mean 0.44 mm  median 0.21 mm  p95 0.92 mm  max 1.00 mm\n");
}

TEST_F(EvalTool, HelpPrintsUsage)
{
    for (const char* option : {"-h", "--help"}) {
        const CommandResult r = eval({option});
        EXPECT_EQ(r.status, 0) << option;
        // With a start position of 0, rfind can match only at index 0, so this requires the output
        // to begin with the description.
        EXPECT_EQ(r.out.rfind("compare a detected spinal-cord centerline", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("Usage: zevra_eval [params] DETECTED REFERENCE"), std::string::npos);
        EXPECT_NE(r.out.find("-csv"), std::string::npos);
    }
}

// The usage text goes to standard output as it does for -h, but the status is 1, so a script that
// lost its arguments notices.
TEST_F(EvalTool, NoArgumentsPrintsUsageAndFails)
{
    const CommandResult r = eval({});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Usage: zevra_eval"), std::string::npos) << r.out;
}

// The missing input must stop the run before the named CSV is truncated or replaced. The failure
// table further down compares only file names, so it would not notice an existing file being
// overwritten.
TEST_F(EvalTool, FailedRunKeepsAnEarlierCsv)
{
    writeText(tmp.path("keep.csv"), "earlier\n");
    const CommandResult r = eval({"-csv=@/keep.csv", "@/missing.txt", "@/ref.nii.gz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(tmp.path("keep.csv")), "earlier\n");
}

namespace {

// One row of the failure table: a command line and what the program must say about it. The inputs
// named in args are created by EvalFailure::SetUp.
struct FailureCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores, as GoogleTest demands.
    const char* name;
    std::vector<std::string> args; // "@" stands for the temporary directory
    // May contain "@" as args does; the test replaces it with the directory before comparing,
    // because the real path differs from run to run.
    const char* out;               // the whole of standard output
    const char* err;               // expected on standard error (substring)
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailureCase. Without it a failing test would print the struct as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

// WithParamInterface only adds the parameter, whereas TestWithParam would bring in testing::Test a
// second time, next to the one inherited from EvalTool.
class EvalFailure : public EvalTool, public testing::WithParamInterface<FailureCase> {
protected:
    // Inputs of the failure cases, next to the good ones of EvalTool.
    void SetUp() override
    {
        // Has to run first: the code below reads back det_ctr.txt, det_ctr.csv and ref.nii.gz to
        // derive the faulty files from them.
        EvalTool::SetUp();
        const std::string good = readFile(tmp.path("det_ctr.txt"));
        writeText(tmp.path("letters.txt"), "4 3 0.9\nx 4 0.8\n0 0 0\n5 6 0\n");
        writeText(tmp.path("fraction.txt"), "4 3 0.9\n6 4.5 0.8\n0 0 0\n5 6 0\n");
        writeText(tmp.path("fields.txt"), "4 3 0.9 7\n6 4 0.8\n0 0 0\n5 6 0\n");
        writeText(tmp.path("response.txt"), "4 3 0.9\n6 4 0.8\n0 0 high\n5 6 0\n");
        writeText(tmp.path("blank.txt"), "4 3 0.9\n6 4 0.8\n\n5 6 0\n");
        writeText(tmp.path("short.txt"), "4 3 0.9\n6 4 0.8\n0 0 0\n");
        writeText(tmp.path("long.txt"), good + "5 6 0\n");
        // Row 8 is the first one past the end, as valid rows run from 0 to 7.
        writeText(tmp.path("below.txt"), "4 3 0.9\n8 4 0.8\n0 0 0\n5 6 0\n");
        // -1 is a well-formed integer, so this line passes the format check and must be caught by
        // the range check, which has a different message.
        writeText(tmp.path("left.txt"), "4 3 0.9\n6 4 0.8\n0 0 0\n5 -1 0\n");
        // Serves two cases: as a detection that exists but cannot be read, and as a -csv target
        // that cannot be written.
        std::filesystem::create_directory(tmp.path("dir.txt"));
        // Differs from the reference in rows only, and the next volume in slices only, so each
        // case exercises one dimension of the size check.
        save(zeros({9, 10, 4}), "rows9.nii.gz");
        save(zeros({8, 10, 3}), "slices3.nii.gz");
        // The right sizes but nothing marked: used as the reference, it passes the size checks and
        // leaves all four slices without one.
        save(zeros({8, 10, 4}), "empty.nii.gz");
        // Two time points. The table uses it once as detection and once as reference, since both
        // must be a single volume.
        save(zeros({8, 10, 4, 2}), "series.nii.gz");
        // A NUL byte inside a number, which C parsing would take for its end.
        const char nul[] = "4 3 0.9\n6 4\0x 0.8\n0 0 0\n5 6 0\n";
        // The explicit length keeps the text after the embedded NUL, where construction from a
        // bare pointer would stop. Subtracting 1 drops the terminator that the compiler adds to
        // the literal.
        writeText(tmp.path("nul.txt"), std::string(nul, sizeof nul - 1));
        // Reference spacings the header leaves at 0 or NaN.
        for (const auto& [name, value] :
             {std::pair<const char*, double>{"zero_ps.nii.gz", 0.0},
              std::pair<const char*, double>{"nan_ps.nii.gz", std::nan("")}}) {
            // Only the column spacing is replaced, so the messages show the good row spacing
            // beside the bad one, as in "0.5 x 0".
            const double ps[4] = {kPs[0], value, kPs[2], kPs[3]};
            NiftiIO().save(readVolume("ref.nii.gz"), tmp.path(name).c_str(), ps, -1);
        }
        NiftiIO unoriented;
        // Must be set before saving, as it goes into the header. The mask still has a marked
        // slice, so the missing orientation is what sets this reference apart, not a lack of
        // anything to compare.
        unoriented.qform_code = 0;
        cv::Mat mask = zeros({8, 10, 4});
        markBlock(mask, 0, {3, 6}, {2, 5});
        unoriented.save(mask, tmp.path("unoriented.nii.gz").c_str(), kPs, -1);
        const std::string header = std::string(kWorldHeader) + "\n";
        // The header string includes its newline, so the rest starts directly at the row of slice
        // 0. Keeping the header apart lets the replacements below change data only.
        const std::string rows = readFile(tmp.path("det_ctr.csv")).substr(header.size());
        // Fails already at the start of the header, while the next file begins correctly and then
        // has one column too many. The two cases expect different messages.
        writeText(tmp.path("other.csv"), "slice,row,col\n");
        writeText(tmp.path("extra_ctr.csv"), std::string(kWorldHeader) + ",extra\n" + rows);
        writeText(tmp.path("header_ctr.csv"), header);
        // The last "3,5" in the text begins the row of slice 3, so the cut keeps the rows of
        // slices 0 to 2 complete with their final newline.
        writeText(tmp.path("short_ctr.csv"), header + rows.substr(0, rows.rfind("3,5")));
        writeText(tmp.path("x_ctr.csv"), header + replaceAll(rows, '8', "x"));
        // C number parsing accepts "inf", so this needs a check of its own for finite values. The
        // file also has too few rows, but the bad line is what gets reported.
        writeText(tmp.path("inf_ctr.csv"), header + "0,4,3,6,2,0,0.9\n1,6,4,inf,3,3,0.8\n");
        writeText(tmp.path("fields_ctr.csv"), header + replaceAll(rows, '9', "9,1"));
        writeText(tmp.path("empty_ctr.csv"), header + "0,4,3,6,2,0,0.9\n1,6,4,8,,3,0.8\n");
        writeText(tmp.path("order_ctr.csv"), header + replaceAll(rows, '3', "2"));
        // With 3 mm slices, z = 7.5 mm is 2.5 slices, halfway between slices 2 and 3. The row is
        // well formed, so the file fails only when its points are placed on the slices.
        writeText(tmp.path("between_ctr.csv"),
                  header + rows.substr(0, rows.rfind("3,5")) + "3,5,6,12,2.5,7.5,0.7\n");
    }

    // The spacings that load returns are dropped, because the caller saves the volume again with
    // spacings of its own.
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
    // Taken after SetUp and before the run, so that only what the program itself creates or
    // removes can make a difference.
    const std::set<std::string> before = filesIn(tmp.dir());
    const CommandResult r = eval(c.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::string out = c.out;
    // Moving on by the length of the inserted path skips over it, so a directory name that itself
    // contains "@" is not expanded again and the loop ends.
    for (size_t p = 0; (p = out.find('@', p)) != std::string::npos; p += tmp.dir().size())
        out.replace(p, 1, tmp.dir());
    EXPECT_EQ(r.out, out);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Cases that pass -csv=@/o.csv depend on this check: a failed run must not leave that file
    // behind, not even an empty or partial one.
    EXPECT_EQ(filesIn(tmp.dir()), before);
}

// Nearly all cases break a single thing and keep the other arguments valid, so the exact message
// shows which check stopped the run. A new case needs its input file in SetUp and a name not used
// before.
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
        FailureCase{"CsvWithAnotherHeader",
                    {"-csv=@/o.csv", "@/other.csv", "@/ref.nii.gz"},
                    "Error: @/other.csv does not start with the header of a -world CSV "
                    "(\"slice,row,column,x_mm,y_mm,z_mm,response...\")\n",
                    ""},
        FailureCase{"CsvHeaderWithExtraColumn",
                    {"-csv=@/o.csv", "@/extra_ctr.csv", "@/ref.nii.gz"},
                    "Error: @/extra_ctr.csv line 1 is not the header "
                    "\"slice,row,column,x_mm,y_mm,z_mm,response\" with or without "
                    "\",row_refined,column_refined,x_refined_mm,y_refined_mm,z_refined_mm\"\n",
                    ""},
        FailureCase{"CsvHeaderOnly",
                    {"-csv=@/o.csv", "@/header_ctr.csv", "@/ref.nii.gz"},
                    "Error: @/header_ctr.csv has no row after its header\n",
                    ""},
        FailureCase{"CsvLettersInCoordinate",
                    {"-csv=@/o.csv", "@/x_ctr.csv", "@/ref.nii.gz"},
                    "Error: @/x_ctr.csv line 3 is not 7 comma-separated numbers for slice 1 "
                    "(finite coordinates)\n",
                    ""},
        FailureCase{"CsvInfiniteCoordinate",
                    {"-csv=@/o.csv", "@/inf_ctr.csv", "@/ref.nii.gz"},
                    "Error: @/inf_ctr.csv line 3 is not 7 comma-separated numbers for slice 1 "
                    "(finite coordinates)\n",
                    ""},
        FailureCase{"CsvEightFields",
                    {"-csv=@/o.csv", "@/fields_ctr.csv", "@/ref.nii.gz"},
                    "Error: @/fields_ctr.csv line 2 is not 7 comma-separated numbers for slice 0 "
                    "(finite coordinates)\n",
                    ""},
        FailureCase{"CsvEmptyField",
                    {"-csv=@/o.csv", "@/empty_ctr.csv", "@/ref.nii.gz"},
                    "Error: @/empty_ctr.csv line 3 is not 7 comma-separated numbers for slice 1 "
                    "(finite coordinates)\n",
                    ""},
        FailureCase{"CsvSliceOutOfOrder",
                    {"-csv=@/o.csv", "@/order_ctr.csv", "@/ref.nii.gz"},
                    "Error: @/order_ctr.csv line 5 is not 7 comma-separated numbers for slice 3 "
                    "(finite coordinates)\n",
                    ""},
        FailureCase{"CsvMissingSlice",
                    {"-csv=@/o.csv", "@/short_ctr.csv", "@/ref.nii.gz"},
                    "Error: the 3 points of @/short_ctr.csv do not lie one on each of the 4 slices "
                    "of the reference @/ref.nii.gz, as stored or in the axial frame\n",
                    ""},
        FailureCase{"CsvPointBetweenSlices",
                    {"-csv=@/o.csv", "@/between_ctr.csv", "@/ref.nii.gz"},
                    "Error: the 4 points of @/between_ctr.csv do not lie one on each of the 4 "
                    "slices of the reference @/ref.nii.gz, as stored or in the axial frame\n",
                    ""},
        FailureCase{"CsvAgainstReferenceWithoutOrientation",
                    {"-csv=@/o.csv", "@/det_ctr.csv", "@/unoriented.nii.gz"},
                    "Error: the reference @/unoriented.nii.gz has no orientation (qform and sform "
                    "codes are 0); the world coordinates of @/det_ctr.csv need one\n",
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

namespace {

// A -world CSV of a real detection on a phantom (anisotropic pixels), with
// and without its refined columns, against the phantom's cord mask stored in
// the orientation `GetParam()` (nibabel's axis letters; "LPS" is the
// phantom's own layout).
class EvalWorldCsv : public testing::TestWithParam<std::tuple<const char*, bool>> {
protected:
    // Runs once per test suite, as making the phantom and detecting on it need not be repeated for
    // each parameter. EvalWorldCsvPoints inherits it and so makes its own set of files when its
    // suite starts.
    static void SetUpTestSuite()
    {
        tmp_ = new TempDir;
        // The fixed seed keeps the phantom the same from run to run. Sizes and spacings differ
        // between all three axes, so a mixed-up axis would alter the figures. The 24 slices
        // reappear in the counts expected below.
        const CommandResult phantom = runProgram(
            "zevra_phantom", {"-seed=903", "-size=120x110x24", "-psrow=0.8", "-pscol=1.1",
                              "-slice=2.5", tmp_->path("neck.nii.gz"), tmp_->path("cord.nii.gz")});
        ASSERT_EQ(phantom.status, 0) << phantom.out << phantom.err;
        // The last argument is the stem of the output names: det_ctr.txt and det_ctr.csv are read
        // later.
        const CommandResult detect =
            runProgram("zevra_detect", {"-ctype=dpdt", "-world", sourceDir() + "/models/default",
                                        tmp_->path("neck.nii.gz"), tmp_->path("det")});
        ASSERT_EQ(detect.status, 0) << detect.out << detect.err;
        // The first seven columns: a CSV as written before refined points.
        std::istringstream in(readFile(tmp_->path("det_ctr.csv")));
        std::string voxels;
        // Goes over the header line as well, so the result is a complete CSV with the shorter
        // header.
        for (std::string line; std::getline(in, line);) {
            size_t cut = 0;
            // After seven rounds cut is just past the seventh comma, and cut - 1 leaves that comma
            // out: "0,4,3,6,2,0,0.9,4.2,3" becomes "0,4,3,6,2,0,0.9". A line with only six commas
            // stays whole, as npos + 1 wraps to 0 and 0 - 1 back to npos.
            for (int comma = 0; comma < 7; ++comma)
                cut = line.find(',', cut) + 1;
            voxels += line.substr(0, cut - 1) + "\n";
        }
        std::ofstream(tmp_->path("voxels_ctr.csv")) << voxels;
    }
    static void TearDownTestSuite() { delete tmp_; }

    // GetParam is itself static, which allows static helpers, but it has a value only while a
    // parameterised test runs, so SetUpTestSuite cannot call these.
    static bool refined() { return std::get<1>(GetParam()); }
    static std::string csv() { return tmp_->path(refined() ? "det_ctr.csv" : "voxels_ctr.csv"); }

    // A pointer instead of an object, so that the directory exists only from SetUpTestSuite to
    // TearDownTestSuite. Static because the suite functions have no fixture object.
    static TempDir* tmp_;
};

TempDir* EvalWorldCsv::tmp_ = nullptr;

} // namespace

TEST_P(EvalWorldCsv, ReferenceInAnyOrientationGivesTheAxialFrameFigures)
{
    const std::string codes = std::get<0>(GetParam());
    // The orientation is part of the name, which keeps the masks apart in the directory that the
    // whole suite shares.
    const std::string mask = tmp_->path("cord_" + codes + ".nii.gz");
    const CommandResult reoriented =
        nibabelRef({"reorient", tmp_->path("cord.nii.gz"), mask, codes});
    ASSERT_EQ(reoriented.status, 0) << reoriented.out << reoriented.err;

    // The baseline: the same CSV against the mask in the phantom's own layout. Only the storage of
    // the reference differs between the two runs.
    const CommandResult axial = runProgram("zevra_eval", {"-v", csv(), tmp_->path("cord.nii.gz")});
    const CommandResult r = runProgram("zevra_eval", {"-v", csv(), mask});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(axial.status, 0) << axial.out << axial.err;
    // A reference whose slices are not axial is evaluated in the axial
    // frame, the phantom's own: the very same lines. One stored axially but
    // flipped keeps its slices, rows and columns; the figures are the same.
    const std::string summary = r.out.substr(r.out.rfind("slices "));
    if (codes[2] == 'S' || codes[2] == 'I')
        EXPECT_EQ(summary, axial.out.substr(axial.out.rfind("slices ")));
    else
        EXPECT_EQ(r.out, axial.out);
    EXPECT_NE(summary.find("slices 24 (skipped 0 without reference, 0 without detection)"),
              std::string::npos)
        << summary;

    // nibabel's own reading of the CSV and the mask gives the same figures.
    const CommandResult ref = nibabelRef({"csvdist", csv(), mask});
    ASSERT_EQ(ref.status, 0) << ref.out << ref.err;
    // An independent reference: the script's output must appear verbatim in the summary, so its
    // wording and rounding have to follow those of zevra_eval.
    EXPECT_NE(summary.find(ref.out), std::string::npos) << summary << ref.out;
}

// Five layouts, each with and without refined columns, make ten tests. LPS and RAS take the axial
// branch of the test, the other three the branch that compares the whole output.
INSTANTIATE_TEST_SUITE_P(Orientations, EvalWorldCsv,
                         testing::Combine(testing::Values("LPS", "RAS", "ASR", "SLA", "PIL"),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<const char*, bool>>& info) {
                             // Gives names such as "ASRRefined". Letters alone satisfy
                             // GoogleTest's rule for names, and the suffix keeps the two variants
                             // of a layout apart.
                             return std::string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "Refined" : "Voxels");
                         });

namespace {

// The detected points zevra_eval takes from either CSV, on the phantom's own
// grid.
class EvalWorldCsvPoints : public EvalWorldCsv {};

} // namespace

TEST_P(EvalWorldCsvPoints, AreTheCsvOwnRowsAndColumns)
{
    const CommandResult r = runProgram(
        "zevra_eval", {"-v", "-csv=" + tmp_->path("table.csv"), csv(), tmp_->path("cord.nii.gz")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The shortened CSV holds whole voxels only, so the integer text list of the same detection
    // must give identical output, per-slice lines included.
    if (!refined()) {
        // The voxel columns name the same voxels as the text list.
        const CommandResult text =
            runProgram("zevra_eval", {"-v", tmp_->path("det_ctr.txt"), tmp_->path("cord.nii.gz")});
        EXPECT_EQ(r.out, text.out);
        return;
    }
    // Refined points: detected_row and detected_col of every slice are the
    // CSV's row_refined and column_refined (written with 3 decimals).
    std::istringstream detections(readFile(csv())), table(readFile(tmp_->path("table.csv")));
    std::string a, b;
    // Drops the header of each file, so that the loop starts with slice 0 in both.
    std::getline(detections, a);
    std::getline(table, b);
    int count = 0;
    // Advances both files together and stops at the shorter one. The count after the loop is what
    // catches missing rows.
    while (std::getline(detections, a) && std::getline(table, b)) {
        // All twelve fields of the detection row, but only slice, detected_row and detected_col of
        // the table. The later table fields can be empty and would not parse as numbers.
        double da[12], db[3];
        char comma = 0;
        std::istringstream fa(a), fb(b);
        // Each round reads a number and the comma behind it. After the twelfth number there is no
        // comma, so that read fails, but the value is already stored.
        for (double& v : da)
            fa >> v >> comma;
        for (double& v : db)
            fb >> v >> comma;
        EXPECT_EQ(da[0], db[0]);
        // Field 7 is row_refined and field 8 column_refined. Rounding to 3 decimals shifts a value
        // by up to 0.0005, so an exact comparison would fail; 0.002 leaves room for that and is
        // still far below one voxel.
        EXPECT_NEAR(db[1], da[7], 2e-3) << a << " / " << b;
        EXPECT_NEAR(db[2], da[8], 2e-3) << a << " / " << b;
        ++count;
    }
    // Without this an empty or cut-off file would pass, as the loop would simply compare fewer
    // rows.
    EXPECT_EQ(count, 24);
}

// Only LPS, because the CSV counts rows and columns on the phantom's own grid. The orientation
// stays in the parameter since the inherited fixture expects a tuple, and the test names leave it
// out.
INSTANTIATE_TEST_SUITE_P(PhantomGrid, EvalWorldCsvPoints,
                         testing::Combine(testing::Values("LPS"), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<const char*, bool>>& info) {
                             return std::get<1>(info.param) ? "Refined" : "Voxels";
                         });
