// zevra_train_svm as a user runs it: exit status, messages, the model file,
// and the model read back by zevra_detect.
#include "Mat3D.h"
#include "NiftiIO.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>

using namespace zevra;
using namespace zevra::test;

namespace {

// The expected counts further down rest on these sizes: six slices give 6 positives in a detect
// run, and 6 x 121 = 726 samples in a segmentation run.
const int rows = 64, cols = 64, slices = 6;
// Spacing in the order row, column, slice. saveAxial relies on this order when it puts ps[1] on
// the column axis and ps[0] on the row axis. The in-plane spacing is 1, so at a training pixel
// size of 1 the image keeps its grid.
const double ps[4] = {1, 1, 3, 1};

// A cv::Mat member copies as a header, so copies of a Phantom share voxels with the original.
struct Phantom {
    cv::Mat image, mask;
    std::vector<cv::Point> centres; // of the cord, per slice
};

// A cord in `slices` axial slices: a bright ellipse (the mask) in a dark ring
// on a blurred noisy background, its centre drifting from slice to slice.
// With `decoy`, a look-alike outside the mask in every slice.
Phantom cordVolume(uint64 seed, cv::Point start, bool decoy)
{
    // Voxels are written through the Mat3D objects below and p is returned without copying
    // anything back, so the function depends on Mat3D giving views of these two matrices.
    Phantom p{volume({rows, cols, slices}, CV_16S), volume({rows, cols, slices}, CV_8U), {}};
    Mat3D vi(p.image), vm(p.mask);
    // The generator is seeded per call, so the same arguments give the same voxels. TrainAxial
    // uses this to build volumes 1 and 2 a second time instead of keeping them.
    cv::RNG rng(seed);
    for (int z = 0; z < slices; ++z) {
        cv::Mat s(rows, cols, CV_32F);
        rng.fill(s, cv::RNG::UNIFORM, 200, 400);
        cv::GaussianBlur(s, s, cv::Size(3, 3), 0);
        // The column moves by one per slice and the row by one every second slice: from a start of
        // (30, 28), slice 5 has its centre at (35, 30). A detector that returned the same point
        // for each slice would drift away from the centres.
        const cv::Point c = start + cv::Point(z, z / 2);
        p.centres.push_back(c);
        // The decoy sits at column 12, row 50. Its ring reaches up to row 42, while the ring of
        // the cord that starts at (34, 24) ends at row 34, so the two shapes never overlap and the
        // decoy stays clear of the mask.
        for (const cv::Point& at : decoy ? std::vector<cv::Point>{c, {12, 50}} : std::vector{c}) {
            // The dark ellipse is filled, not hollow, so it has to be drawn before the bright one;
            // in the other order it would wipe out the cord. Both are drawn after the blur, which
            // keeps their edges sharp.
            cv::ellipse(s, at, cv::Size(10, 8), 0, 0, 360, cv::Scalar(100), cv::FILLED);
            cv::ellipse(s, at, cv::Size(5, 4), 0, 0, 360, cv::Scalar(900), cv::FILLED);
        }
        // The slice already has the size of s and the type CV_16S, so convertTo writes into its
        // memory. With another type it would allocate a new buffer and the volume would stay
        // unfilled.
        s.convertTo(vi.getslice(z, 0), CV_16S);
        cv::Mat m = vm.getslice(z, 0);
        // The slice is cleared first because the ellipse sets just the pixels it covers.
        m.setTo(0);
        // Same centre and axes as the bright ellipse, so mask and cord cover the same pixels. The
        // decoy is deliberately not drawn here, which makes it a source of false positives.
        cv::ellipse(m, c, cv::Size(5, 4), 0, 0, 360, cv::Scalar(1), cv::FILLED);
    }
    return p;
}

// 2 in the cord, 1 in a band of 3 pixels around it, 0 elsewhere: the box of
// the non-zero voxels keeps the cord's centre.
cv::Mat classes012(const cv::Mat& cord)
{
    // Works slice by slice, so the band grows within the slice and not into its neighbours.
    cv::Mat labels = volume({rows, cols, slices}, CV_8U);
    Mat3D vl(labels);
    const Mat3D vc(cord);
    for (int z = 0; z < slices; ++z) {
        cv::Mat l = vl.getslice(z, 0);
        // A 7 x 7 square reaches 3 pixels to each side of its centre, so this sets 1 in the cord
        // and in the band. The box of the non-zero pixels grows by 3 on each side and its middle
        // does not move.
        cv::dilate(vc.getslice(z, 0), l, cv::Mat::ones(7, 7, CV_8U));
        // Adding the 0/1 cord mask raises the cord from 1 to 2 and leaves the band at 1. It must
        // follow the dilation, which overwrites the whole slice.
        l += vc.getslice(z, 0);
    }
    return labels;
}

// Each call uses a new NiftiIO, so header fields set for one volume, as saveAxial does, cannot
// carry over to another.
void save(const cv::Mat& v, const std::string& path)
{
    NiftiIO().save(v, path.c_str(), ps, -1);
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a program under test opens it. An existing file is replaced.
void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa". The text looked for must not be empty, since an empty one matches at each position.
int countOccurrences(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// Leaves what a user sees without the trace output, so the rest can be compared literally. rfind
// with position 0 tests for the prefix at the start of the line alone, so a "dbg : " later in a
// line does not drop it. A last line without a line end gains one.
std::string withoutTraceLines(const std::string& text)
{
    std::istringstream in(text);
    std::string kept;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("dbg : ", 0) != 0)
            kept += line + "\n";
    return kept;
}

} // namespace

// Sets pixdim[i] of the NIfTI-1 header of the file `path`.
void patchPixdim(const std::string& path, int i, float value)
{
    // Opening for both reading and writing keeps the existing contents; an output-only stream
    // would truncate the volume. The header must be uncompressed, which is why the patched files
    // are named .nii and not .nii.gz.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // The pixdim array starts at byte 76 of a NIfTI-1 header and holds 4-byte floats, so i = 1
    // (columns) is at byte 80 and i = 2 (rows) at byte 84.
    f.seekp(76 + 4 * i);
    // The bytes go out in the host's order, so this fits a header that was written in the same
    // byte order.
    f.write(reinterpret_cast<const char*>(&value), sizeof value);
}

// The volumes and list files every test reads, written once.
class TrainTool : public testing::Test {
protected:
    // GoogleTest calls this before the first test of each suite that uses the fixture or inherits
    // it, so the derived suites get a data directory of their own. Tests should only read these
    // files, because they are shared by the whole suite.
    static void SetUpTestSuite()
    {
        // Has to come first: path() dereferences data.
        data = std::make_unique<TempDir>();
        const Phantom train = cordVolume(1, {30, 28}, false);
        save(train.image, path("img.nii.gz"));
        save(train.mask, path("mask.nii.gz"));
        trainCentres = train.centres;
        // A different seed and start from the training volume, so a detection run cannot succeed
        // by having learnt the noise or the position. No mask is saved, as the centres are enough
        // to judge the result.
        const Phantom test = cordVolume(2, {26, 33}, false);
        save(test.image, path("test.nii.gz"));
        testCentres = test.centres;
        const Phantom decoy = cordVolume(3, {34, 24}, true);
        save(decoy.image, path("decoy.nii.gz"));
        save(decoy.mask, path("decoy_mask.nii.gz"));

        save(classes012(train.mask), path("mask012.nii.gz"));

        // One buffer serves two files, so each save must come before the next setTo. The empty
        // mask yields no positive, the full one no negative.
        cv::Mat mask = volume({rows, cols, slices}, CV_8U);
        mask.setTo(0);
        save(mask, path("empty_mask.nii.gz"));
        mask.setTo(1);
        save(mask, path("full_mask.nii.gz"));
        // Each mask differs from the 64 x 64 x 6 image in one dimension: 60 columns in one, 5
        // slices in the other. The size check therefore has to look at the slice count as well as
        // at the slice size.
        cv::Mat narrow = volume({rows, cols - 4, slices}, CV_8U),
                thin = volume({rows, cols, 5}, CV_8U);
        narrow.setTo(1);
        thin.setTo(1);
        save(narrow, path("narrow_mask.nii.gz"));
        save(thin, path("thin_mask.nii.gz"));
        // The writer stores the spacings as given: patch the column spacing
        // (pixdim[1] of the NIfTI-1 header) and the row spacing (pixdim[2]).
        save(train.image, path("neg.nii"));
        // A file of its own for each bad spacing, so that the unpatched image stays usable for the
        // other tests.
        patchPixdim(path("neg.nii"), 1, -1.f);
        save(train.image, path("nan.nii"));
        // NaN compares false with every number, so a test of the form "spacing <= 0" would let it
        // through. The value needs a case beside the negative one.
        patchPixdim(path("nan.nii"), 1, std::numeric_limits<float>::quiet_NaN());
        // Too fine and too coarse for the coarsest and finest training
        // pixel sizes.
        for (const auto& [name, spacing] : {std::pair<const char*, float>{"fine.nii", 0.1f},
                                            std::pair<const char*, float>{"coarse.nii", 1000.f}}) {
            // Paired with extreme training pixel sizes: 64 pixels of 0.1 mm are 6.4 mm, about a
            // third of one 20 mm pixel, while 64 pixels of 1000 mm resampled to 0.05 mm would need
            // 1,280,000 pixels a side.
            save(train.image, path(name));
            patchPixdim(path(name), 1, spacing);
            patchPixdim(path(name), 2, spacing);
        }

        // The last name without a line end, blank lines and blanks around.
        writeText(path("images.txt"), path("img.nii.gz") + "\n\n  " + path("decoy.nii.gz"));
        // Names are paired by position, so the masks stand in the same order as the images above.
        writeText(path("masks.txt"), path("mask.nii.gz") + "\n" + path("decoy_mask.nii.gz") + "\n");
        // One name against the two in images.txt, for the check that both lists have the same
        // length.
        writeText(path("masks1.txt"), path("mask.nii.gz") + "\n");
        // Has content but no name: blank lines are skipped, and a list with nothing else must be
        // reported as empty.
        writeText(path("empty.txt"), "\n  \n");
        // A path that exists but is not a file, so a test for mere existence would not be enough
        // to reject it.
        std::filesystem::create_directory(path("listdir"));
    }

    // Destroys the TempDir at the end of the suite. The next suite builds a new one, so no suite
    // sees files left by another.
    static void TearDownTestSuite() { data.reset(); }

    // Usable between set-up and tear-down only, as it needs data to be set. The name need not
    // exist yet, so it serves for writing files as well as for naming ones meant to be absent.
    static std::string path(const std::string& name) { return data->path(name); }

    // Expects the "row column score" lines of a centerline list to lie within
    // 2 pixels of the test volume's cord centres, each with a positive score.
    static void expectOnTestCentres(const std::string& ctrText)
    {
        // Extraction skips white space, so the text is read as a stream of triples, one per slice
        // in slice order. Text after the last expected triple is not looked at.
        std::istringstream lines(ctrText);
        for (size_t z = 0; z < testCentres.size(); ++z) {
            int row = -1, col = -1;
            double score = 0;
            // A missing line would leave the numbers of this slice meaningless, so the loop stops
            // here. The assertion returns from this helper alone; the calling test goes on and is
            // still marked as failed.
            ASSERT_TRUE(lines >> row >> col >> score) << "slice " << z;
            // The file gives the row first, so it is compared with y, and the column with x. For
            // slice 3 the centre is (29, 34), which accepts rows 32 to 36 and columns 27 to 31.
            EXPECT_LE(std::abs(row - testCentres[z].y), 2) << "slice " << z;
            EXPECT_LE(std::abs(col - testCentres[z].x), 2) << "slice " << z;
            EXPECT_GT(score, 0) << "slice " << z;
        }
    }

    // Static because the suite set-up is static and GoogleTest makes a new fixture object for each
    // test; ordinary members would be lost between tests.
    static std::unique_ptr<TempDir> data;
    static std::vector<cv::Point> trainCentres, testCentres;
};

// Static members that are not inline need one definition outside the class. Derived fixtures use
// these same objects and not copies.
std::unique_ptr<TempDir> TrainTool::data;
std::vector<cv::Point> TrainTool::trainCentres, TrainTool::testCentres;

// ---- Failures: one message, status 1, no model file ----

struct TrainFailureCase {
    // Becomes the last part of the test's name, so it has to be a plain identifier and unique
    // within its instantiation.
    const char* name;
    std::vector<std::string> args; // "@" stands for the data directory
    const char* out;               // the end of standard output ("@" expanded)
    const char* err;               // a part of standard error; empty: nothing on standard error
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages. It must stay in the namespace of TrainFailureCase; otherwise the value would be shown
// as raw bytes.
void PrintTo(const TrainFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

// Joins the shared volumes of TrainTool with one parameter per test, so a new failure needs a
// table entry and no new code.
class TrainFailure : public TrainTool, public testing::WithParamInterface<TrainFailureCase> {};

// "@" stands for the data directory, "%" for an empty directory of the case's
// own that takes the outputs, so that nothing written can go unnoticed.
TEST_P(TrainFailure, OneMessageStatus1AndNoModel)
{
    const TrainFailureCase& c = GetParam();
    TempDir out;
    // Applied to the expected messages as well as to the arguments, because the tool quotes the
    // paths it was given.
    auto place = [&](const std::string& s) {
        return replaceAll(replaceAll(s, '@', data->dir()), '%', out.dir());
    };
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(place(a));
    // Runs inside the empty directory, so a file written under a relative name, such as one built
    // from the empty output root, would also land where the last check looks.
    const CommandResult r = runProgramIn(out.dir(), "zevra_train_svm", args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string expected = place(c.out);
    // Guards the subtraction below. With output shorter than the expected text the unsigned
    // difference would wrap round and substr would throw instead of showing the output.
    ASSERT_GE(r.out.size(), expected.size()) << r.out;
    // Compares the end and not the whole output, since the tool may print progress before it
    // fails. An empty expected text matches any output; cases whose message goes to standard error
    // use it.
    EXPECT_EQ(r.out.substr(r.out.size() - expected.size()), expected) << r.out;
    // Tests the first character, so an empty string demands that standard error is completely
    // empty, while any other text just has to occur in it.
    if (*c.err)
        EXPECT_NE(r.err.find(place(c.err)), std::string::npos) << r.err;
    else
        EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::filesystem::is_empty(out.dir())) << "a failed run wrote a file";
}

// Puts the options before a complete and valid set of positional arguments, so that the option
// under test is the one thing wrong. The vector is taken by value because it is extended here.
std::vector<std::string> pairArgs(std::vector<std::string> options)
{
    options.insert(options.end(), {"%/o", "@/img.nii.gz", "@/mask.nii.gz"});
    return options;
}

// Command-line errors, with cases that fix which check wins. Too few positional arguments print
// the usage even beside bad options, and a bad app is reported before a bad addRot. The number
// cases cover each limit: 1e39 is above the largest float (about 3.4e38), 1e999 above the largest
// double (about 1.8e308), and 99999999999 above the largest 32-bit int (2147483647). The final
// lambda supplies the test names.
INSTANTIATE_TEST_SUITE_P(
    Options, TrainFailure,
    testing::Values(
        TrainFailureCase{"MissingMaskPrintsUsage",
                         {"%/o", "@/img.nii.gz"},
                         "\t\tinput mask file or listfile\n",
                         ""},
        TrainFailureCase{"UsageWhateverElseIsWrong",
                         {"-app=bad", "-hogcs=0", "-nosuch", "%/o"},
                         "\t\tinput mask file or listfile\n",
                         ""},
        TrainFailureCase{"UnknownOption", pairArgs({"-hogcz=4"}), "unknown option -hogcz\n", ""},
        TrainFailureCase{"ExtraArgument",
                         {"%/o", "@/img.nii.gz", "@/mask.nii.gz", "more"},
                         "Error: unexpected argument more (expected OUTROOT IMAGE MASK)\n",
                         ""},
        TrainFailureCase{"BadNumber", pairArgs({"-hogcs=abc"}),
                         "Error: -hogcs=abc is not a whole number\n", ""},
        // A value is a number only when all of it is: no reading up to the
        // first bad character, nothing infinite or undefined.
        TrainFailureCase{"DecimalComma", pairArgs({"-ps0=1,5"}),
                         "Error: -ps0=1,5 is not a number\n", ""},
        TrainFailureCase{"ExponentForAWholeNumber", pairArgs({"-incr=1e1"}),
                         "Error: -incr=1e1 is not a whole number\n", ""},
        TrainFailureCase{"NotANumber", pairArgs({"-svmC=nan"}),
                         "Error: -svmC=nan is not a number\n", ""},
        TrainFailureCase{"BeyondAFloat", pairArgs({"-svmC=1e39"}),
                         "Error: -svmC=1e39 is not a number\n", ""},
        TrainFailureCase{"Overflow", pairArgs({"-fpmargin=1e999"}),
                         "Error: -fpmargin=1e999 is not a number\n", ""},
        TrainFailureCase{"WholeNumberBeyondInt", pairArgs({"-lboost=99999999999"}),
                         "Error: -lboost=99999999999 is not a whole number\n", ""},
        TrainFailureCase{"RotationFieldPartlyANumber", pairArgs({"-addRot=4:30x:48"}),
                         "Error: -addRot=4:30x:48: 30x is not a number\n", ""},
        TrainFailureCase{"RotationCountNotWhole", pairArgs({"-addRot=2.5:30:48"}),
                         "Error: -addRot=2.5:30:48: 2.5 is not a whole number\n", ""},
        TrainFailureCase{"UnknownApp", pairArgs({"-app=SEG"}),
                         "Error: app is SEG and must be seg, seg012 or detect\n", ""},
        TrainFailureCase{"RefiningModelNamedByAPath", pairArgs({"-refine=../fine"}),
                         "Error: the refining model must be a file name of letters, digits, '_', "
                         "'-' and '.' (not starting with '.', at most 64 characters), got "
                         "'../fine'\n",
                         ""},
        TrainFailureCase{"RefiningRadiusZero", pairArgs({"-refine=fine", "-refinemm=0"}),
                         "Error: refinemm is 0 and must be above 0 and at most 20 mm\n", ""},
        TrainFailureCase{"RefiningSegmentation",
                         pairArgs({"-app=seg", "-segker1=POS:GAUSSIAN:6", "-refine=fine"}),
                         "Error: -refine applies to -app=detect only\n", ""},
        TrainFailureCase{"AppBeforeAddRot", pairArgs({"-app=x", "-addRot=1"}),
                         "Error: app is x and must be seg, seg012 or detect\n", ""},
        TrainFailureCase{"AddRotTwoFields", pairArgs({"-addRot=8:30"}),
                         "ill formed addrot : 8:30. Must have 2 \":\"\n", ""},
        TrainFailureCase{"AddRotFourFields", pairArgs({"-addRot=8:30:64:2"}),
                         "ill formed addrot : 8:30:64:2. Must have 2 \":\"\n", ""},
        TrainFailureCase{"AddRotCopiesWithoutSize", pairArgs({"-addRot=8:30:0"}),
                         "Error: addRot size is 0 and must be positive for 8 rotated copies\n", ""},
        TrainFailureCase{"AddRotCopiesNegativeSize", pairArgs({"-addRot=2:30:-5"}),
                         "Error: addRot size is -5 and must be positive for 2 rotated copies\n",
                         ""},
        TrainFailureCase{"AddRotBeforeSeg", pairArgs({"-app=seg", "-addRot=1:2"}),
                         "ill formed addrot : 1:2. Must have 2 \":\"\n", ""}),
    [](const testing::TestParamInfo<TrainFailureCase>& info) { return info.param.name; });

// The kernel options of seg and seg012, checked in this order: the colons,
// the kernel name, the feature, sigma, the feature's place in the list; then
// the list as a whole; all before the descriptor settings.
INSTANTIATE_TEST_SUITE_P(
    SegKernels, TrainFailure,
    testing::Values(
        TrainFailureCase{"NoKernel", pairArgs({"-app=seg"}),
                         "ill formed segker : . Must have 2 \":\"\n", ""},
        TrainFailureCase{"TwoFields", pairArgs({"-app=seg012", "-segker1=POS:GAUSSIAN"}),
                         "ill formed segker : POS:GAUSSIAN. Must have 2 \":\"\n", ""},
        TrainFailureCase{"KernelBeforeFeature", pairArgs({"-app=seg", "-segker1=pos:Gaussian:2"}),
                         "unknown segmentation kernel: Gaussian\n", ""},
        TrainFailureCase{"PaddedLinearName", pairArgs({"-app=seg", "-segker1=POS:LIN :2"}),
                         "unknown segmentation kernel: LIN \n", ""},
        TrainFailureCase{"UnknownFeature", pairArgs({"-app=seg", "-segker1=pos:GAUSSIAN:2"}),
                         "unknown feature type: pos\n", ""},
        TrainFailureCase{"ZeroSigma", pairArgs({"-app=seg", "-segker1=POS:GAUSSIAN:0"}),
                         "Error: segker POS:GAUSSIAN:0: sigma of a GAUSSIAN kernel must be "
                         "positive, got 0\n",
                         ""},
        TrainFailureCase{"NegativeSigma",
                         pairArgs({"-app=seg", "-segker1=POS:LIN:0", "-segker2=HOG1:WENDLAND:-2"}),
                         "Error: segker HOG1:WENDLAND:-2: sigma of a WENDLAND kernel must be "
                         "positive, got -2\n",
                         ""},
        TrainFailureCase{"SigmaNotANumber", pairArgs({"-app=seg", "-segker1=HOG1:POLY:x"}),
                         "Error: -segker=HOG1:POLY:x: x is not a number\n", ""},
        TrainFailureCase{"SigmaPartlyANumber", pairArgs({"-app=seg", "-segker1=HOG1:POLY:2x"}),
                         "Error: -segker=HOG1:POLY:2x: 2x is not a number\n", ""},
        TrainFailureCase{
            "WrongOrder",
            pairArgs({"-app=seg", "-segker1=HOG1:GAUSSIAN:2", "-segker2=POS:GAUSSIAN:3"}),
            "Error: segker POS:GAUSSIAN:3: features must come in the order POS, "
            "HOG2, HOG1 (POS after HOG1)\n",
            ""},
        TrainFailureCase{"FeatureTwice",
                         pairArgs({"-app=seg", "-segker1=POS:GAUSSIAN:2",
                                   "-segker2=HOG1:GAUSSIAN:3", "-segker3=HOG1:LIN:0"}),
                         "Error: segker HOG1:LIN:0: feature HOG1 is given twice\n", ""},
        TrainFailureCase{"Hog2Alone", pairArgs({"-app=seg", "-segker1=HOG2:GAUSSIAN:2"}),
                         "Error: a HOG2 kernel alone cannot classify voxels: add a POS or HOG1 "
                         "kernel\n",
                         ""},
        TrainFailureCase{"ThirdIllFormed",
                         pairArgs({"-app=seg", "-segker1=POS:GAUSSIAN:2", "-segker3=HOG1"}),
                         "ill formed segker : HOG1. Must have 2 \":\"\n", ""},
        TrainFailureCase{"KernelsBeforeDescriptorSettings",
                         pairArgs({"-app=seg", "-hogcs=3", "-segker1=POS:GAUSSIAN"}),
                         "ill formed segker : POS:GAUSSIAN. Must have 2 \":\"\n", ""},
        TrainFailureCase{"KernelsNotReadForDetect", pairArgs({"-segker1=x", "-hogcs=3"}),
                         "Error:  we must have hogcs divide hogbs : bs = ks cs \n", ""}),
    [](const testing::TestParamInfo<TrainFailureCase>& info) { return info.param.name; });

// Values that parse but do not fit together or are out of range. Several are chosen to pass the
// other checks: with window 4, block 8, stride 4 and cell 4 all the divisions work out, so just
// the size comparison can fail; likewise 4096 - 16 = 4080 is a multiple of the stride 8, which
// leaves the window limit. A window of 33 fails because 33 - 8 = 25 is not a multiple of 8.
// SettingsBeforeAnyVolume names files that do not exist, so its message shows that settings are
// checked before anything is loaded.
INSTANTIATE_TEST_SUITE_P(
    Settings, TrainFailure,
    testing::Values(TrainFailureCase{"CellDoesNotDivideBlock", pairArgs({"-hogbs=8", "-hogcs=3"}),
                                     "Error:  we must have hogcs divide hogbs : bs = ks cs \n", ""},
                    TrainFailureCase{"StrideDoesNotDivideWindowMinusBlock", pairArgs({"-hogws=33"}),
                                     "Error:  we must have bstr divide ws-bs : ws=bs+beta*bstr \n",
                                     ""},
                    TrainFailureCase{"ZeroCellSize", pairArgs({"-hogcs=0"}),
                                     "Error: hogcs is 0 and must be positive\n", ""},
                    TrainFailureCase{"NegativeBlockStride", pairArgs({"-hogbstr=-8"}),
                                     "Error: hogbstr is -8 and must be positive\n", ""},
                    TrainFailureCase{"ZeroBins", pairArgs({"-hognbin=0"}),
                                     "Error: hognbin is 0 and must be positive\n", ""},
                    TrainFailureCase{"ZeroBlock", pairArgs({"-hogbs=0"}),
                                     "Error: hogbs is 0 and must be positive\n", ""},
                    TrainFailureCase{"ZeroWindow", pairArgs({"-hogws=0"}),
                                     "Error: hogws is 0 and must be positive\n", ""},
                    TrainFailureCase{"WindowSmallerThanBlock",
                                     pairArgs({"-hogws=4", "-hogbs=8", "-hogbstr=4", "-hogcs=4"}),
                                     "Error: hogws is 4 and must be at least hogbs (8)\n", ""},
                    TrainFailureCase{"SettingsBeforeAnyVolume",
                                     {"-hogcs=3", "%/o", "@/none.nii", "@/none.nii"},
                                     "Error:  we must have hogcs divide hogbs : bs = ks cs \n",
                                     ""},
                    TrainFailureCase{"ZeroSvmC", pairArgs({"-svmC=0"}),
                                     "Error: svmC is 0 and must be positive\n", ""},
                    TrainFailureCase{"ZeroIncr", pairArgs({"-incr=0"}),
                                     "Error: incr is 0 and must be at least 1\n", ""},
                    TrainFailureCase{"ZeroPs0", pairArgs({"-ps0=0"}),
                                     "Error: ps0 is 0 and must be from 0.05 to 20\n", ""},
                    TrainFailureCase{"NegativePs1", pairArgs({"-ps1=-0.5"}),
                                     "Error: ps1 is -0.5 and must be from 0.05 to 20\n", ""},
                    // Beyond what a model may hold, which detection would refuse.
                    TrainFailureCase{"TinyPs0", pairArgs({"-ps0=0.01"}),
                                     "Error: ps0 is 0.01 and must be from 0.05 to 20\n", ""},
                    TrainFailureCase{"HugePs1", pairArgs({"-ps1=100"}),
                                     "Error: ps1 is 100 and must be from 0.05 to 20\n", ""},
                    TrainFailureCase{"HugeWindow",
                                     pairArgs({"-hogws=4096", "-hogbs=16", "-hogbstr=8"}),
                                     "Error: the window (4096 x 4096) must be 1 to 512 pixels a "
                                     "side\n",
                                     ""},
                    TrainFailureCase{"TooManyBins", pairArgs({"-hognbin=400"}),
                                     "Error: the bin count (400) must be 1 to 360\n", ""},
                    TrainFailureCase{"NegativeLboost", pairArgs({"-lboost=-1"}),
                                     "Error: lboost is -1 and must be 0 or more\n", ""},
                    TrainFailureCase{"FpmarginOutOfRange", pairArgs({"-fpmargin=-2"}),
                                     "Error: fpmargin is -2 and must be 0 to 200 mm\n", ""},
                    // Flags are given bare, =true or =false: "yes" is not
                    // read as false.
                    TrainFailureCase{"FlagWithValue", pairArgs({"-useweight=True"}),
                                     "Error: option -useweight takes no value\n", ""},
                    TrainFailureCase{"SignedGradientFlagWithValue", pairArgs({"-hogsg=1"}),
                                     "Error: option -hogsg takes no value\n", ""},
                    TrainFailureCase{"ListFlagWithValue", pairArgs({"-list=yes"}),
                                     "Error: option -list takes no value\n", ""},
                    TrainFailureCase{"EmptyOutputRoot",
                                     {"", "@/img.nii.gz", "@/mask.nii.gz"},
                                     "Error: the output root name is empty\n",
                                     ""},
                    TrainFailureCase{"ModelDirectoryMissing",
                                     {"%/no/o", "@/img.nii.gz", "@/mask.nii.gz"},
                                     "Error: cannot write model file %/no/o.yml\n",
                                     ""}),
    [](const testing::TestParamInfo<TrainFailureCase>& info) { return info.param.name; });

// Arguments that are well formed but point to unusable data. Sizes are printed as columns x rows x
// slices, so the narrow mask appears as 60 x 64 x 6, whereas pixel sizes are printed row first, so
// the patched column spacing comes second in "1 x -1". The two unreadable volumes are reported on
// standard error and leave standard output unchecked. In NoNegative the mask's box fills each
// slice, which leaves its six centres as the only samples.
INSTANTIATE_TEST_SUITE_P(
    Inputs, TrainFailure,
    testing::Values(
        TrainFailureCase{"UnreadableImage",
                         {"%/o", "@/none.nii", "@/mask.nii.gz"},
                         "",
                         "could not read header info for @/none.nii"},
        TrainFailureCase{"UnreadableMask",
                         {"%/o", "@/img.nii.gz", "@/none.nii"},
                         "",
                         "could not read header info for @/none.nii"},
        TrainFailureCase{"MaskOfOtherSize",
                         {"%/o", "@/img.nii.gz", "@/narrow_mask.nii.gz"},
                         "Error: image @/img.nii.gz (64 x 64 x 6) and mask @/narrow_mask.nii.gz "
                         "(60 x 64 x 6) differ in size\n",
                         ""},
        TrainFailureCase{"MaskWithFewerSlices",
                         {"%/o", "@/img.nii.gz", "@/thin_mask.nii.gz"},
                         "Error: image @/img.nii.gz (64 x 64 x 6) and mask @/thin_mask.nii.gz "
                         "(64 x 64 x 5) differ in size\n",
                         ""},
        TrainFailureCase{"NegativeImagePixelSize",
                         {"%/o", "@/neg.nii", "@/mask.nii.gz"},
                         "Error: image @/neg.nii has a pixel size that is not positive (1 x -1)\n",
                         ""},
        TrainFailureCase{"NaNImagePixelSize",
                         {"%/o", "@/nan.nii", "@/mask.nii.gz"},
                         "Error: image @/nan.nii has a pixel size that is not positive (1 x nan)\n",
                         ""},
        TrainFailureCase{"ImageVanishesAtTrainingPixelSize",
                         {"-ps0=20", "-ps1=20", "%/o", "@/fine.nii", "@/mask.nii.gz"},
                         "Error: image @/fine.nii is too small for the training pixel size (20 x "
                         "20)\n",
                         ""},
        TrainFailureCase{
            "ImageTooLargeAtTrainingPixelSize",
            {"-ps0=0.05", "-ps1=0.05", "%/o", "@/coarse.nii", "@/mask.nii.gz"},
            "Error: image @/coarse.nii is too large for the training pixel size (0.05 x "
            "0.05)\n",
            ""},
        TrainFailureCase{"NoPositive",
                         {"%/o", "@/img.nii.gz", "@/empty_mask.nii.gz"},
                         " ------------------------------------ train 0\n"
                         "ERROR : need at least 1 positive and 1 negative \n"
                         "  nb of positive : 0\n"
                         "  nb of negative : 0\n",
                         ""},
        TrainFailureCase{"NoNegative",
                         {"%/o", "@/img.nii.gz", "@/full_mask.nii.gz"},
                         " ------------------------------------ train 6\n"
                         "ERROR : need at least 1 positive and 1 negative \n"
                         "  nb of positive : 6\n"
                         "  nb of negative : 0\n",
                         ""},
        TrainFailureCase{"ListsOfDifferentLengths",
                         {"-list=true", "%/o", "@/images.txt", "@/masks1.txt"},
                         "the size of the image list 1\n"
                         "Error: image list @/images.txt holds 2 names and mask list @/masks1.txt "
                         "holds 1\n",
                         ""},
        TrainFailureCase{"UnreadableListFile",
                         {"-list=true", "%/o", "@/none.txt", "@/masks.txt"},
                         "read @/none.txt\nError: list file @/none.txt cannot be read\n",
                         ""},
        TrainFailureCase{"ListFileIsADirectory",
                         {"-list=true", "%/o", "@/images.txt", "@/listdir"},
                         "read @/listdir\nError: list file @/listdir cannot be read\n",
                         ""},
        TrainFailureCase{"EmptyListFile",
                         {"-list=true", "%/o", "@/empty.txt", "@/masks.txt"},
                         "read @/empty.txt\nError: list file @/empty.txt holds no file name\n",
                         ""}),
    [](const testing::TestParamInfo<TrainFailureCase>& info) { return info.param.name; });

// ---- Runs that train ----

namespace {

// What follows `prefix` on every line that starts with it.
std::vector<std::string> valuesAfter(const std::string& text, const std::string& prefix)
{
    // The values keep the order of the output, so an index into the result is the number of the
    // training or round. The prefix has to stand at the start of the line, and the line end is not
    // part of the value.
    std::vector<std::string> values;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            values.push_back(line.substr(prefix.size()));
    return values;
}

// The C and weightpos of every training.
std::vector<std::pair<float, float>> svmSettings(const std::string& out)
{
    std::vector<std::pair<float, float>> settings;
    for (const std::string& v : valuesAfter(out, "svm C: ")) {
        float c = 0, w = 0;
        // EXPECT is used because ASSERT cannot appear in a function that returns a value. A line
        // that does not parse still adds a pair, so the list keeps one entry per training and the
        // indices stay aligned with trainCounts.
        EXPECT_EQ(std::sscanf(v.c_str(), "%f  weightpos: %f", &c, &w), 2) << v;
        settings.emplace_back(c, w);
    }
    return settings;
}

// One entry per training: the first run, then one for each hard negative round. A value that is
// not a number makes stoi throw, which GoogleTest reports as a failure.
std::vector<int> trainCounts(const std::string& out)
{
    std::vector<int> counts;
    for (const std::string& v : valuesAfter(out, " ------------------------------------ train "))
        counts.push_back(std::stoi(v));
    return counts;
}

// Negatives of centre mode on the grid 0, inc, ... of one slice: grid points
// outside the mask's bounding box closed by one row and column.
int gridNegatives(const cv::Mat& maskSlice, int inc)
{
    // Recomputes the tool's expected sample count from the mask, so the test need not hard-code
    // it. The slice must contain at least one mask voxel, or there is no box to exclude.
    std::vector<cv::Point> on;
    cv::findNonZero(maskSlice, on);
    const cv::Rect box = cv::boundingRect(on);
    int n = 0;
    for (int y = 0; y < maskSlice.rows; y += inc)
        for (int x = 0; x < maskSlice.cols; x += inc)
            n += !(x >= box.x && x <= box.br().x && y >= box.y && y <= box.br().y);
    return n;
}

// Compared as a prefix of the output, so the leading empty line and the indentation are part of
// what is tested.
const std::string about = "\nzevra_train_svm\n"
                          "    train a SVM with HOG features from an image or an image set.\n";

} // namespace

TEST_F(TrainTool, UsageStartsWithTheAboutText)
{
    // With no arguments the usage counts as an error, hence status 1. The same text requested
    // through -h or --help gives status 0 in the next test.
    const CommandResult r = runProgram("zevra_train_svm", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(0, about.size()), about) << r.out;
    EXPECT_NE(r.out.find("Usage: zevra_train_svm [params] outroot image mask"), std::string::npos);
}

TEST_F(TrainTool, HelpPrintsUsageWithStatus0AndReadsNoFile)
{
    // The second set mixes --help with an unknown option, a superfluous argument and files that do
    // not exist. Status 0 and an empty standard error show that help is dealt with before any of
    // them.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"},
          {"--help", "-nosuch", "o", "in.nii", "mask.nii", "more"}}) {
        // Relative names are resolved in the data directory, which contains no in.nii and no
        // mask.nii, so an attempt to read them would fail visibly.
        const CommandResult r = runProgramIn(data->dir(), "zevra_train_svm", args);
        EXPECT_EQ(r.status, 0) << args[0] << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.substr(0, about.size()), about) << r.out;
        EXPECT_NE(r.out.find("\n\t-h, --help"), std::string::npos) << r.out;
    }
}

// The most detailed check of a detect run: the complete visible output in order, then the trace
// lines, then the contents of the model file and the absence of other files.
TEST_F(TrainTool, DetectRunPrintsItsStepsAndWritesTheModel)
{
    TempDir out;
    const std::string root = out.path("m"), img = path("img.nii.gz"), mask = path("mask.nii.gz");
    const CommandResult r = runProgram("zevra_train_svm", {"-incr=10", root, img, mask});
    // An assertion, because the output and the model of a failed run would make the comparisons
    // below pointless.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    double psRead[4];
    const Mat3D masks(NiftiIO().load(mask.c_str(), psRead, -1));
    // Starts at the slice count because each slice contributes one positive, the cord's centre.
    // The loop then adds the negatives that remain on the grid of step 10.
    int n = slices;
    for (int z = 0; z < slices; ++z)
        n += gridNegatives(masks.getslice(z, 0), 10);
    // The descriptor length follows from the settings in the first trace line: a block of 8 with
    // cells of 4 has 4 cells of 9 bins, or 36 values, and a window of 32 with stride 8 has (32 -
    // 8) / 8 + 1 = 4 blocks a side, so 16 x 36 = 576. The feature total is that length times the
    // number of samples.
    std::ostringstream expected;
    expected << "winSize: [32 x 32]\nargs:\n"
             << root << "\n"
             << img << "\n"
             << mask << "\n"
             << " ------------------------------------ add images descriptor \n"
             << " ---- " << img << "\t\t" << mask << "\n"
             << "HOG descriptor size is: 576\n"
             << "number of points found: " << n << "\n"
             << "number of positives:    6\n"
             << "number of negatives:    " << n - 6 << "\n"
             << "number of features:     " << 576 * n << "\n"
             << " ------------------------------------ train " << n << "\n"
             << "svm C: 1000  weightpos: 0.5\n"
             << "alpha and svidx size[1 x 1] and [1 x 1]\n"
             << "w size[576 x 1]\n"
             << "rho ";
    // The trace lines contain numbers the test does not fix, so they are taken out here and
    // matched by pattern further down.
    const std::string printed = withoutTraceLines(r.out);
    EXPECT_EQ(printed.substr(0, expected.str().size()), expected.str()) << printed;
    // The value after "rho " depends on the solver, so only its form is checked. regex_match has
    // to consume the whole rest, so nothing may follow the number and its line end.
    EXPECT_TRUE(
        std::regex_match(printed.substr(expected.str().size()), std::regex("-?[0-9.e+-]+\n")))
        << printed;

    // Trace lines: the settings, one box per slice, the end.
    const std::vector<std::string> traces = valuesAfter(r.out, "dbg : ");
    // One line for the settings, six for the slices and one for the end make 8. Asserted, since
    // indices 0, 1 and 7 are used below.
    ASSERT_EQ(traces.size(), 8u) << r.out;
    // The digits before the settings may vary. The settings are bin count 9, cell 4, block 8,
    // stride 8, window 32 and unsigned gradients.
    EXPECT_TRUE(std::regex_match(traces[0], std::regex("src/TrainingSession.cpp : configureHOG  "
                                                       "[0-9]+ 9 4 8 8 32 0")))
        << traces[0];
    std::vector<cv::Point> on;
    cv::findNonZero(masks.getslice(0, 0), on);
    std::ostringstream box;
    box << cv::boundingRect(on);
    // A cv::Rect prints with brackets and parentheses, which are special in a regular expression,
    // so each is prefixed with a backslash before the text joins the pattern. Only the box of
    // slice 0 is compared.
    EXPECT_TRUE(std::regex_match(
        traces[1], std::regex("src/HOGCompute.cpp : addImage2D  [0-9]+ " +
                              std::regex_replace(box.str(), std::regex("[\\[\\]()]"), "\\$&"))))
        << traces[1] << " vs " << box.str();
    EXPECT_TRUE(
        std::regex_match(traces[7], std::regex("main/zevra_train_svm.cpp : run  [0-9]+ " + root)))
        << traces[7];

    // The model: HOG settings with a detector of D + 1 weights, pixel size.
    cv::FileStorage fs(root + ".yml", cv::FileStorage::READ);
    // The nodes read below mean nothing if the file did not open, so the test stops here.
    ASSERT_TRUE(fs.isOpened());
    std::vector<std::string> top;
    for (const cv::FileNode& node : fs.root())
        top.push_back(node.name());
    // Compares the complete list of keys in file order, so an extra entry such as a frame or a
    // refining model in a plain run would fail too.
    EXPECT_EQ(top, (std::vector<std::string>{"HOG", "ps0", "ps1"}));
    std::vector<float> detector;
    fs["HOG"]["SVMDetector"] >> detector;
    // One weight for each of the 576 descriptor values, and the constant term of the decision
    // function as the last element.
    EXPECT_EQ(detector.size(), 577u);
    EXPECT_EQ(static_cast<double>(fs["ps0"]), 1.0);
    EXPECT_EQ(static_cast<double>(fs["ps1"]), 1.0);
    // Counts the directory entries: the model has to be the one thing the run leaves behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.dir()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(TrainTool, HardNegativeRoundsGrowC)
{
    // Few negatives (grid step 50) and a look-alike outside the mask: the
    // first detector takes the look-alike, the rounds add it as negatives.
    TempDir out;
    const CommandResult r =
        runProgram("zevra_train_svm", {"-lboost=2", "-svmC=10", out.path("m"), path("decoy.nii.gz"),
                                       path("decoy_mask.nii.gz")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // One banner per round. With -lboost=2 there are three trainings in all, the first one and one
    // after each round, which is why the lists below have 3 entries.
    EXPECT_EQ(countOccurrences(r.out, " ------------------------------------ lboost: add false "
                                      "positive \n"),
              2);
    EXPECT_EQ(countOccurrences(r.out, " the final class_label size is "), 2);
    const std::vector<int> n = trainCounts(r.out);
    ASSERT_EQ(n.size(), 3u) << r.out;
    // Strictly more in the first round, as the look-alike must have been picked up. The second
    // round may find nothing new, so equality is allowed there.
    EXPECT_GT(n[1], n[0]) << "the first round found no false positive";
    EXPECT_GE(n[2], n[1]);
    const std::vector<std::pair<float, float>> svm = svmSettings(r.out);
    ASSERT_EQ(svm.size(), 3u);
    // C grows with the sample set: with 100 samples at first and 120 after a round, svmC = 10
    // would give 10 and then 12. The first training always gets svmC itself, as n[0] / n[0] is 1.
    for (int k = 0; k < 3; ++k) {
        // C = samples x svmC / first sample count (product in float).
        EXPECT_FLOAT_EQ(svm[k].first, static_cast<float>(n[k] * 10.f / static_cast<double>(n[0])))
            << "round " << k;
        // Without -useweight both classes keep equal weight however many negatives are added.
        EXPECT_EQ(svm[k].second, 0.5f) << "round " << k;
    }
    // The size reported at the end of the last round must be the number of samples the last
    // training used.
    EXPECT_EQ(valuesAfter(r.out, " the final class_label size is ")[1], std::to_string(n[2]));
    EXPECT_TRUE(fileExists(out.path("m.yml")));
}

// Covers both ways of setting the flag: given bare it turns the weighting on, with =false the
// weight goes back to the fixed 0.5.
TEST_F(TrainTool, UseweightWeighsEachClassByTheOtherClassShare)
{
    TempDir out;
    const std::vector<std::string> pair = {out.path("m"), path("decoy.nii.gz"),
                                           path("decoy_mask.nii.gz")};
    CommandResult r =
        runProgram("zevra_train_svm", {"-useweight", "-lboost=1", pair[0], pair[1], pair[2]});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<int> n = trainCounts(r.out);
    const std::vector<std::pair<float, float>> svm = svmSettings(r.out);
    // One round on top of the first training gives two entries. Both lengths are asserted before
    // the loop indexes them.
    ASSERT_EQ(n.size(), 2u);
    ASSERT_EQ(svm.size(), 2u);
    // weightpos is the positives' share (6 positives): the negatives (label
    // -1) train with C x weightpos, the rarer positives with C x (1 - weightpos).
    for (int k = 0; k < 2; ++k)
        EXPECT_FLOAT_EQ(svm[k].second, static_cast<float>(6.0 / n[k])) << "round " << k;
    // Only the word "true" sets a flag; "false" clears it.
    r = runProgram("zevra_train_svm", {"-useweight=false", pair[0], pair[1], pair[2]});
    // The second run has no -lboost, so it trains once with the default C of 1000, and the whole
    // line can be compared.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("svm C: 1000  weightpos: 0.5\n"), std::string::npos) << r.out;
}

TEST_F(TrainTool, ModelIsReadByDetectAndFindsTheCord)
{
    TempDir out;
    // A round trip through the two programs: the model written by the first is loaded by the
    // second under the same root name, without the .yml ending.
    CommandResult r = runProgram(
        "zevra_train_svm", {"-incr=10", out.path("m"), path("img.nii.gz"), path("mask.nii.gz")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Another volume: other noise, the cord elsewhere.
    r = runProgram("zevra_detect", {out.path("m"), path("test.nii.gz"), out.path("d")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Detection writes its centre list next to the root it was given, under d_ctr.txt. With a
    // tolerance of 2 pixels the background and the ring are too far off to pass.
    expectOnTestCentres(readFile(out.path("d_ctr.txt")));
}

// images.txt has a blank line, an indented name and no final line end, while the expected output
// shows the two bare names, so the test also covers how a list is cleaned up.
TEST_F(TrainTool, ListFilesPairImagesWithMasks)
{
    TempDir out;
    const CommandResult r = runProgram(
        "zevra_train_svm", {"-list=true", out.path("m"), path("images.txt"), path("masks.txt")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string lists = "read " + path("images.txt") + "\n" + path("img.nii.gz") + "\n" +
                              path("decoy.nii.gz") + "\nthe size of the image list 2\n" + "read " +
                              path("masks.txt") + "\n" + path("mask.nii.gz") + "\n" +
                              path("decoy_mask.nii.gz") + "\nthe size of the image list 2\n";
    // Searched as one string, which fixes the order: the whole image list is read and echoed
    // before the mask list.
    EXPECT_NE(r.out.find(lists), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" ---- " + path("img.nii.gz") + "\t\t" + path("mask.nii.gz") + "\n"),
              std::string::npos);
    EXPECT_NE(
        r.out.find(" ---- " + path("decoy.nii.gz") + "\t\t" + path("decoy_mask.nii.gz") + "\n"),
        std::string::npos);
    // The counter runs on over the pairs and does not start again: 6 after the first volume, 12
    // after the second.
    EXPECT_EQ(valuesAfter(r.out, "number of positives:    "),
              (std::vector<std::string>{"6", "12"}));
    EXPECT_TRUE(fileExists(out.path("m.yml")));
}

// Uses values that differ from the defaults and from each other, so a setting that was dropped or
// swapped on its way to the model would show. The window fits the other settings: 40 - 8 = 32 is a
// multiple of the stride 4.
TEST_F(TrainTool, RotatedCopiesAndDescriptorSettingsReachTheModel)
{
    TempDir out;
    const CommandResult r = runProgram(
        "zevra_train_svm", {"-addRot=4:40:48", "-hogsg", "-hogws=40", "-hogbstr=4", "-ps0=0.8",
                            "-ps1=1.25", out.path("m"), path("img.nii.gz"), path("mask.nii.gz")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("winSize: [40 x 40]\n"), std::string::npos);
    // One positive per slice and per rotated copy.
    EXPECT_EQ(valuesAfter(r.out, "number of positives:    "), std::vector<std::string>{"30"});
    cv::FileStorage fs(out.path("m.yml"), cv::FileStorage::READ);
    std::vector<int> win;
    fs["HOG"]["winSize"] >> win;
    EXPECT_EQ(win, (std::vector<int>{40, 40}));
    EXPECT_EQ(static_cast<int>(fs["HOG"]["signedGradient"]), 1);
    // Compared exactly and as doubles, so the value must not pass through a float on its way to
    // the file: 0.8 would come back as about 0.800000012.
    EXPECT_EQ(static_cast<double>(fs["ps0"]), 0.8);
    EXPECT_EQ(static_cast<double>(fs["ps1"]), 1.25);
}

TEST_F(TrainTool, FailedRunKeepsTheEarlierModel)
{
    TempDir out;
    ASSERT_EQ(
        runProgram("zevra_train_svm", {out.path("m"), path("img.nii.gz"), path("mask.nii.gz")})
            .status,
        0);
    // The whole file is kept and compared byte for byte, because a check that it exists would not
    // notice truncated or rewritten contents.
    const std::string before = readFile(out.path("m.yml"));
    // Same output root, but an empty mask, so the run fails after the volumes have been read. A
    // model file opened for writing before the samples were counted would already have lost its
    // contents.
    const CommandResult r = runProgram(
        "zevra_train_svm", {out.path("m"), path("img.nii.gz"), path("empty_mask.nii.gz")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(out.path("m.yml")), before);
}

// ---- Segmentation modes ----

namespace {

// Listed in the order the tool demands: POS, HOG2, HOG1. The three sigmas differ, so a mix-up
// between the kernels would be visible in the model.
const std::vector<std::string> segKernels = {"-segker1=POS:GAUSSIAN:6", "-segker2=HOG2:GAUSSIAN:4",
                                             "-segker3=HOG1:GAUSSIAN:2"};

// A segmentation run with POS, HOG2 and HOG1 kernels, samples within 10
// pixels of the centre at step 2.
CommandResult runSeg(const std::string& app, const std::string& root, const std::string& img,
                     const std::string& mask, const std::vector<std::string>& more = {})
{
    // The caller's extra options go after the common ones, and the three positional arguments come
    // last.
    std::vector<std::string> args = {"-app=" + app, "-trainsize=10", "-incr=2"};
    args.insert(args.end(), segKernels.begin(), segKernels.end());
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {root, img, mask});
    return runProgramIn("", "zevra_train_svm", args);
}

// The counts are running totals, so the last line holds the total for the run. A missing line
// gives -1, which fails the callers' comparisons without a crash on an empty list.
int lastCount(const std::string& out, const std::string& prefix)
{
    const std::vector<std::string> v = valuesAfter(out, prefix);
    return v.empty() ? -1 : std::stoi(v.back());
}

} // namespace

// Follows the sample count, the kernel layout and the saved model of one segmentation run; the
// numbers depend on the settings in runSeg.
TEST_F(TrainTool, SegWritesTheSegmentationModel)
{
    TempDir out;
    const CommandResult r = runSeg("seg", out.path("m"), path("img.nii.gz"), path("mask.nii.gz"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // A 21 x 21 region at step 2 (11 x 11 grid positions) in each of the 6 slices.
    EXPECT_EQ(lastCount(r.out, "number of points found: "), 6 * 121);
    // All samples of the region are used in the one training: 6 x 121 = 726.
    EXPECT_EQ(valuesAfter(r.out, " ------------------------------------ train "),
              std::vector<std::string>{"726"});
    EXPECT_NE(r.out.find("svm C: 1000  weightpos: 0.5\n"), std::string::npos);
    // The kernel's width after each member, then the total.
    std::vector<std::string> widths;
    // Each value starts with a number that is not checked, so the text up to the first space is
    // cut off and the width remains.
    for (const std::string& t : valuesAfter(r.out, "dbg : src/HOGSeg.cpp : initMKernel  "))
        widths.push_back(t.substr(t.find(' ') + 1));
    // POS adds 2 columns, HOG2 adds 1 and HOG1 adds 576, giving 2, 3 and 579; the last entry
    // repeats the total. HOG2 needs just one column per sample because its long descriptors are
    // stored once per slice in dataHog2.
    EXPECT_EQ(widths, (std::vector<std::string>{"2", "3", "579", "579"}));

    cv::FileStorage fs(out.path("m.yml"), cv::FileStorage::READ);
    std::vector<std::string> top;
    for (const cv::FileNode& node : fs.root())
        top.push_back(node.name());
    std::vector<std::string> expected = {"HOG", "ps0", "ps1", "HOG2", "HOGSegNKernel"};
    // The four keys of a kernel are written together, kernel by kernel, with the index at the end
    // of the name.
    for (int i = 0; i < 3; ++i)
        for (const char* k : {"HOGSegKerFeat_", "HOGSegKerKer_", "HOGSegKerSig_", "HOGSegKerDeg_"})
            expected.push_back(k + std::to_string(i));
    expected.insert(expected.end(), {"dataHog2", "HOGSegb", "HOGSegyalpha", "HOGSegsv"});
    EXPECT_EQ(top, expected);
    // Each of these four lines takes a different key, spread over the three kernels, so an index
    // that is off by one shows up in the sigma or the feature.
    EXPECT_EQ(static_cast<int>(fs["HOGSegKerFeat_1"]), 2);
    EXPECT_EQ(static_cast<std::string>(fs["HOGSegKerKer_2"]), "GAUSSIAN");
    EXPECT_EQ(static_cast<double>(fs["HOGSegKerSig_0"]), 6);
    EXPECT_EQ(static_cast<int>(fs["HOGSegKerDeg_2"]), 2);
    cv::Mat dataHog2, sv, yalpha;
    fs["dataHog2"] >> dataHog2;
    fs["HOGSegsv"] >> sv;
    fs["HOGSegyalpha"] >> yalpha;
    // cv::Size takes the width first: 3780 columns and 6 rows.
    EXPECT_EQ(dataHog2.size(), cv::Size(3780, 6)) << "one context descriptor per slice";
    // A support vector is a complete sample, so its length equals the total kernel width printed
    // in the trace.
    EXPECT_EQ(sv.cols, 579);
    EXPECT_GT(sv.rows, 0);
    // One row with one coefficient for each support vector. The number of support vectors is up to
    // the solver, so it is only required to be above zero.
    EXPECT_EQ(yalpha.size(), cv::Size(sv.rows, 1));
    EXPECT_TRUE(fs["HOG"]["SVMDetector"].empty()) << "no linear detector";
}

// Runs the two segmentation modes on the same image and compares their sample counts, since both
// use the same region around the same centre.
TEST_F(TrainTool, Seg012LabelsOneNegativeAndSkipsZero)
{
    TempDir out;
    const std::string img = path("img.nii.gz");
    const CommandResult seg = runSeg("seg", out.path("a"), img, path("mask.nii.gz"));
    const CommandResult seg012 = runSeg("seg012", out.path("b"), img, path("mask012.nii.gz"));
    ASSERT_EQ(seg.status, 0) << seg.out << seg.err;
    ASSERT_EQ(seg012.status, 0) << seg012.out << seg012.err;
    // Same centres: the same positives (the cord); negatives only in the band.
    const int pos = lastCount(seg.out, "number of positives:    ");
    EXPECT_GT(pos, 0);
    EXPECT_EQ(lastCount(seg012.out, "number of positives:    "), pos);
    const int neg = lastCount(seg012.out, "number of negatives:    ");
    EXPECT_GT(neg, 0);
    // The cord with its band spans at most 17 x 15 pixels of the 21 x 21 region, so the grid
    // points nearer the rim have label 0. The seg run uses them as negatives and seg012 leaves
    // them out.
    EXPECT_LT(neg, lastCount(seg.out, "number of negatives:    "));
    EXPECT_TRUE(fileExists(out.path("b.yml")));
}

TEST_F(TrainTool, SegHardNegativeRoundsFindNothingWithoutCentres)
{
    TempDir out;
    const CommandResult r = runSeg("seg", out.path("m"), path("img.nii.gz"), path("mask.nii.gz"),
                                   {"-lboost=1", "-fpthresh=-1000"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Two trainings for one round, both with 726 samples: even a threshold as low as -1000 adds
    // nothing in this mode.
    EXPECT_EQ(valuesAfter(r.out, " ------------------------------------ train "),
              (std::vector<std::string>{"726", "726"}));
    EXPECT_EQ(valuesAfter(r.out, " the final class_label size is "),
              std::vector<std::string>{"726"});
    // C is scaled by the growth of the sample set, and 726 / 726 is 1, so the same line appears
    // for both trainings.
    EXPECT_EQ(countOccurrences(r.out, "svm C: 1000  weightpos: 0.5\n"), 2);
    EXPECT_TRUE(fileExists(out.path("m.yml")));
}

// ---- Training in the axial frame ----

namespace {

// `v` saved with an orientation: the axial frame itself (columns right to
// left, rows anterior to posterior, slices inferior to superior).
void saveAxial(const cv::Mat& v, const std::string& path)
{
    NiftiIO nii;
    // In NIfTI a code of 0 marks a transform as absent, so both codes must be set or the matrices
    // below would not count.
    nii.qform_code = nii.sform_code = 1;
    // NIfTI world axes point right, anterior and superior. The minus signs make columns run from
    // right to left and rows from anterior to posterior, and the slices run upwards. The column
    // axis comes first in the matrix, so it takes ps[1].
    nii.rigidmat.m[0][0] = nii.stdmat.m[0][0] = -static_cast<float>(ps[1]);
    nii.rigidmat.m[1][1] = nii.stdmat.m[1][1] = -static_cast<float>(ps[0]);
    nii.rigidmat.m[2][2] = nii.stdmat.m[2][2] = static_cast<float>(ps[2]);
    nii.save(v, path.c_str(), ps, -1);
}

// The image, mask and test volumes in the axial frame and, reordered by
// nibabel, as a sagittal (PIR), a coronal (LIP) and a reversed axial (RAS)
// acquisition.
class TrainAxial : public TrainTool {
protected:
    static void SetUpTestSuite()
    {
        // Must run first, as it creates the data directory that path() needs. Hiding the base
        // function means it is not called by itself.
        TrainTool::SetUpTestSuite();
        // The same seeds and starts as in the base set-up give the same volumes again, so
        // testCentres also holds for the axial test volume.
        const Phantom train = cordVolume(1, {30, 28}, false);
        const Phantom test = cordVolume(2, {26, 33}, false);
        saveAxial(train.image, path("ax_img.nii.gz"));
        saveAxial(train.mask, path("ax_mask.nii.gz"));
        saveAxial(test.image, path("ax_test.nii.gz"));
        // Codes of 0 say that the file has no orientation. They are set explicitly so that the
        // case does not hang on the defaults of NiftiIO.
        NiftiIO none;
        none.qform_code = none.sform_code = 0;
        none.save(train.image, path("none_img.nii.gz").c_str(), ps, -1);
        none.save(test.image, path("none_test.nii.gz").c_str(), ps, -1);
        // The letters name the directions in which the three storage axes run: in PIR the first
        // axis runs to posterior, the second to inferior and the third to right. The anatomy stays
        // the same and just the storage order and header change.
        for (const char* codes : {"PIR", "LIP", "RAS"})
            for (const char* name : {"img", "mask", "test"})
                ASSERT_EQ(nibabelRef({"reorient", path(std::string("ax_") + name + ".nii.gz"),
                                      path(std::string(codes) + "_" + name + ".nii.gz"), codes})
                              .status,
                          0);
    }

    // Trains with -axial on the volumes of `stored` ("ax", "PIR", ...).
    static void train(const std::string& stored, const std::string& root)
    {
        // The grid step is the same for each storage order, so the models can be compared byte for
        // byte.
        const CommandResult r =
            runProgram("zevra_train_svm", {"-axial", "-incr=10", root, path(stored + "_img.nii.gz"),
                                           path(stored + "_mask.nii.gz")});
        // Ends this helper alone. A caller then goes on without a new model file and fails at its
        // own checks.
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
};

} // namespace

TEST_F(TrainAxial, SameModelFromAnyStorageOrder)
{
    TempDir out;
    // The volume stored in the axial frame already gives the reference that the reordered ones
    // must reproduce.
    train("ax", out.path("ax"));
    const std::string model = readFile(out.path("ax.yml"));
    // The key that records the frame comes after every other key.
    EXPECT_EQ(model.substr(model.size() - 13), "frame: axial\n");
    // Text equality is a strict test: the resampled voxels and the order of the samples must
    // agree, because a difference in either could change the last digits of the weights.
    for (const char* stored : {"PIR", "LIP", "RAS"}) {
        train(stored, out.path(stored));
        EXPECT_EQ(readFile(out.path(std::string(stored) + ".yml")), model) << stored;
    }
    // Without -axial the file order is learnt and no frame is recorded.
    ASSERT_EQ(runProgram("zevra_train_svm", {"-incr=10", out.path("plain"), path("ax_img.nii.gz"),
                                             path("ax_mask.nii.gz")})
                  .status,
              0);
    const std::string plain = readFile(out.path("plain.yml"));
    // The word must be missing from the whole file, so a program that reads the model applies it
    // in the storage order.
    EXPECT_EQ(plain.find("frame"), std::string::npos);
    // The ax volume needs no reordering, so training with and without -axial sees the same voxels,
    // and the models differ just by the 13 characters of "frame: axial" and its line end.
    EXPECT_EQ(plain, model.substr(0, model.size() - 13));
}

TEST_F(TrainAxial, RefiningModelIsNamedAfterTheFrame)
{
    TempDir out;
    train("ax", out.path("plain"));
    // No model called fine exists in the output directory, yet the run must succeed: training
    // records the name and the radius without opening the refining model.
    ASSERT_EQ(runProgram("zevra_train_svm",
                         {"-axial", "-incr=10", "-refine=fine", "-refinemm=1.5",
                          out.path("refining"), path("ax_img.nii.gz"), path("ax_mask.nii.gz")})
                  .status,
              0);
    // The same model, naming its refining model last.
    EXPECT_EQ(readFile(out.path("refining.yml")),
              readFile(out.path("plain.yml")) +
                  "refine: fine\nrefine_mm: 1.5000000000000000e+00\n");
}

TEST_F(TrainAxial, ModelAppliesItselfInTheAxialFrameToAnyAcquisition)
{
    TempDir out;
    // Trained on the sagittal files and applied below to all four storage orders, so the
    // acquisition used for training and the one used for detection are independent.
    train("PIR", out.path("m"));
    std::string axialRun;
    for (const char* stored : {"ax", "PIR", "LIP", "RAS"}) {
        // A root of its own for each order, so a leftover point list cannot stand in for one that
        // was not written.
        const std::string root = out.path(std::string("d_") + stored);
        // No -axial: the model asks for its frame itself.
        const CommandResult r =
            runProgram("zevra_detect",
                       {"-world", out.path("m"), path(std::string(stored) + "_test.nii.gz"), root});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "") << stored;
        // The points are read as text, so equality covers the scores as well as the positions.
        const std::string points = readFile(root + "_ctr.txt");
        // The first pass, the volume stored in the axial frame, becomes the reference for the
        // others. If all the lists were empty they would agree with each other, but the check
        // after the loop would then find no points.
        if (axialRun.empty())
            axialRun = points;
        // The same axial points whatever the storage order.
        EXPECT_EQ(points, axialRun) << stored;
    }
    // Agreement alone would not show that the points are right, so the common result is also held
    // against the known centres.
    expectOnTestCentres(axialRun);
}

// Checks the same refusal on both sides: training when -axial asks for the frame, and detection
// when the model does. The mask has an orientation, so the image is the cause of the first
// failure.
TEST_F(TrainAxial, VolumeWithoutOrientationIsRefused)
{
    TempDir out;
    // Stored without orientation (qform and sform codes 0).
    CommandResult r =
        runProgram("zevra_train_svm",
                   {"-axial", out.path("m"), path("none_img.nii.gz"), path("ax_mask.nii.gz")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error: image " + path("none_img.nii.gz") +
                         " has no orientation (qform and sform codes are 0), -axial needs one\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fileExists(out.path("m.yml")));

    // A regular axial model, written under the root that the refused run left without a file.
    train("ax", out.path("m"));
    r = runProgram("zevra_detect", {out.path("m"), path("none_test.nii.gz"), out.path("d")});
    EXPECT_EQ(r.status, 1);
    // Compares the complete output, so the message must be the only thing printed. It names the
    // model file because the need for an orientation comes from there and not from an option.
    EXPECT_EQ(r.out, "Error: image " + path("none_test.nii.gz") +
                         " has no orientation (qform and sform codes are 0), the model " +
                         out.path("m.yml") + ", trained in the axial frame, needs one\n");
    // Refused before any result is written.
    EXPECT_FALSE(fileExists(out.path("d_ctr.txt")));
}
