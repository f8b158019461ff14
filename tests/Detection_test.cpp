/*
 * Runs whole detections in a temporary directory and checks what they leave there: the set of
 * output files, their bytes, the error text and the diagnostics. The fixture writes a phantom
 * image and a ready response volume. A test takes its options from ready() or fills in its own,
 * runs Detection, and compares the outcome with the same stage called directly or with a snapshot
 * of the directory. Exact lists of names are compared, so a stray temporary file fails a test just
 * as a missing output does.
 */
#include "Detection.h"

#include "Mat3D.h"
#include "NiftiIO.h"
#include "OutputFile.h"
#include "Phantom.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>

using namespace zevra;
using namespace zevra::test;

namespace {

// A small phantom neck on disk, and a ready response volume of 5 slices with
// a clear maximum per slice, both with an orientation.
class DetectionRun : public testing::Test {
protected:
    void SetUp() override
    {
        Phantom::Options po;
        po.cols = po.rows = 72;
        po.slices = 5;
        po.curvature = 0.3;
        const Phantom phantom(po);
        phantom.save(phantom.image(), tmp.path("neck.nii.gz"));
        response = volume({9, 11, 5}, CV_32F);
        // A one-row header over the volume's own memory, 9 * 11 * 5 = 495 values, so randu fills
        // the volume in place. The values stay below 3, which makes the 5 planted in each slice
        // its single maximum.
        cv::randu(cv::Mat(1, static_cast<int>(response.total()), CV_32F, response.data), -3.f, 3.f);
        Mat3D v(response);
        // The peak moves one row and one column per slice, from (2, 3) to (6, 7), which stays
        // inside the 9 x 11 slice. getslice gives a header on the volume's memory, so the
        // assignment reaches the response that is saved below.
        for (int z = 0; z < 5; ++z)
            v.getslice(z, 0).at<float>(2 + z, 3 + z) = 5.f;
        NiftiIO nii;
        nii.save(response, tmp.path("resp.nii").c_str(), ps, -1);
    }

    // Options for a run that takes resp.nii as its scores; outputs go into the test's directory
    // under `outroot`.
    DetectionOptions ready(const std::string& outroot) const
    {
        DetectionOptions o;
        o.model = Detection::noModel;
        o.image = tmp.path("resp.nii");
        o.outroot = tmp.path(outroot);
        return o;
    }

    TempDir tmp;
    cv::Mat response;
    const double ps[4] = {0.8, 0.6, 2.5, 1};
};

} // namespace

TEST_F(DetectionRun, WritesEveryOutputAndKeepsItsResults)
{
    DetectionOptions o = ready("o");
    o.world = true;
    o.qc = tmp.path("o_qc.png");
    o.ext = ".nii";
    o.centerline.ctype = "dpdt";
    o.centerline.keepCost = true;
    Detection d(o);
    const CapturedDiagnostics captured;
    d.run();
    EXPECT_EQ(namesIn(tmp.dir()),
              (std::vector<std::string>{"neck.nii.gz", "o_ctr.csv", "o_ctr.json", "o_ctr.nii",
                                        "o_ctr.txt", "o_dt.nii", "o_qc.png", "resp.nii"}));
    // The centerline's time goes to the sink; nothing is said about scoring.
    EXPECT_TRUE(std::regex_match(captured.text(Channel::Info),
                                 std::regex("detection real   time in sec : [0-9.e-]+\n"
                                            "detection user   time in sec : [0-9.e-]+\n"
                                            "detection system time in sec : [0-9.e-]+\n")))
        << captured.text(Channel::Info);
    // dpdt reports no slices; the stage still ends.
    EXPECT_EQ(captured.text(Channel::Progress), "\n");
    EXPECT_EQ(captured.text(Channel::Warning), "");

    // The reference works on the volume in memory, while the run read it back from resp.nii, so
    // equal lists need the file to keep both the values and the pixel size. The sink was read
    // before this point because the direct call goes through the same stage once more.
    const CenterlineResult direct = Detection::centerline(response, ps, o.centerline);
    EXPECT_EQ(d.result().ctrList, direct.ctrList);
    EXPECT_TRUE(sameBytes(d.response(), response));
    EXPECT_EQ(d.confidence().slices(), 5);
    EXPECT_FALSE(d.judged()) << "a ready response volume has its own scale";
}

namespace {

// A run that fails after some outputs were written, and its message.
struct LateFailure {
    const char* name;
    // Called once the earlier run is on record. It may change the options and also put a folder in
    // the way of an output.
    std::function<void(DetectionOptions&, const TempDir&)> spoil;
    const char* message; // "@" stands for the directory
};

// Google Test finds this through argument-dependent lookup and prints the name instead of the
// object's bytes.
void PrintTo(const LateFailure& c, std::ostream* os)
{
    *os << c.name;
}

// Joins the file fixture with the parameter, so SetUp and tmp serve each case too.
class DetectionFailure : public DetectionRun, public testing::WithParamInterface<LateFailure> {};

} // namespace

TEST_P(DetectionFailure, LeavesNoNewOutputAndEarlierOnesUntouched)
{
    // A complete earlier run with the same output root.
    DetectionOptions o = ready("k");
    o.world = true;
    Detection(o).run();
    // A sorted map, so the names copied from it below come out in sorted order, which the
    // directory listing must share for the two vectors to be equal.
    std::map<std::string, std::string> before;
    for (const std::string& name : namesIn(tmp.dir()))
        before[name] = readFile(tmp.path(name));

    // The same run, this time asking for something more that cannot be done.
    GetParam().spoil(o, tmp);
    const std::optional<Error> e = caughtError([&] { Detection(o).run(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), replaceAll(GetParam().message, '@', tmp.dir()));
    // A folder made by spoil is not in the snapshot, so this equals `kept` only if namesIn leaves
    // folders out.
    const std::vector<std::string> names = namesIn(tmp.dir());
    std::vector<std::string> kept;
    for (const auto& [name, bytes] : before) {
        kept.push_back(name);
        EXPECT_EQ(readFile(tmp.path(name)), bytes) << name;
    }
    EXPECT_EQ(names, kept) << "new or temporary files left";
}

INSTANTIATE_TEST_SUITE_P(
    LastSteps, DetectionFailure,
    testing::Values(LateFailure{"PictureThatCannotBeCreated",
                                [](DetectionOptions& o, const TempDir& t) {
                                    // The folder "none" does not exist, so the picture cannot be
                                    // created at all. In the next case the path exists but is a
                                    // folder, and the message differs.
                                    o.qc = t.path("none/qc.png");
                                },
                                "Error: cannot create file @/none/qc.png\n"},
                    LateFailure{"PictureWhosePlaceIsAFolder",
                                [](DetectionOptions& o, const TempDir& t) {
                                    std::filesystem::create_directory(t.path("qc.png"));
                                    o.qc = t.path("qc.png");
                                },
                                "Error: cannot write file @/qc.png\n"},
                    LateFailure{"CostVolumeWhosePlaceIsAFolder",
                                [](DetectionOptions& o, const TempDir& t) {
                                    // dpdt with keepCost adds a _dt volume to the outputs. Without
                                    // a .nii extension it is a .hdr and .img pair, so a folder
                                    // named k_dt.hdr stands where the header has to go.
                                    o.centerline.ctype = "dpdt";
                                    o.centerline.lambda = 1;
                                    o.centerline.keepCost = true;
                                    std::filesystem::create_directory(t.path("k_dt.hdr"));
                                },
                                "Error writing @/k_dt.hdr.\n"}),
    [](const testing::TestParamInfo<LateFailure>& info) { return info.param.name; });

// The response volume is written while the centerline is found: its files
// join the run's outputs, a failed write fails the run, and a run that fails
// later leaves none of them.
TEST_F(DetectionRun, ResponseVolumeWrittenBesideTheCenterline)
{
    DetectionOptions o;
    o.model = sourceDir() + "/models/default";
    o.image = tmp.path("neck.nii.gz");
    o.outroot = tmp.path("n");
    o.centerline.ctype = "dpdt";
    const std::vector<std::string> inputs = namesIn(tmp.dir());

    // A folder with the name of one output file makes that single write fail, while the other
    // names stay free.
    std::filesystem::create_directory(tmp.path("n_svm.img"));
    std::optional<Error> e = caughtError([&] { Detection(o).run(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), "Error writing " + tmp.path("n_svm.img") + ".\n");
    // Removed before the listing, which then has to equal the inputs exactly.
    std::filesystem::remove(tmp.path("n_svm.img"));
    EXPECT_EQ(namesIn(tmp.dir()), inputs) << "new or temporary files left";

    // This time the scores can be written and it is the picture that fails, so the n_svm files
    // must not remain any more than the centerline's.
    o.qc = tmp.path("none/qc.png");
    e = caughtError([&] { Detection(o).run(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), "Error: cannot create file " + o.qc + "\n");
    EXPECT_EQ(namesIn(tmp.dir()), inputs) << "new or temporary files left";

    o.qc.clear();
    // The same options without the picture succeed, so the two failures left nothing behind that
    // stops a later run. world and keepCost are not set here, and the expected list has no csv,
    // json or _dt files.
    Detection d(o);
    d.run();
    std::vector<std::string> expected = inputs;
    for (const char* name : {"n_ctr.hdr", "n_ctr.img", "n_ctr.txt", "n_svm.hdr", "n_svm.img"})
        expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(tmp.dir()), expected);
    NiftiIO nii;
    double psOut[4];
    EXPECT_TRUE(sameBytes(nii.load(tmp.path("n_svm.hdr").c_str(), psOut, -1), d.response()));
}

TEST_F(DetectionRun, ScoresLikeTheDetectorAndReportsProgress)
{
    HOGDetect det;
    Detection::loadModel(det, sourceDir() + "/models/default");
    NiftiIO nii;
    double psImg[4];
    const cv::Mat raw = nii.load(tmp.path("neck.nii.gz").c_str(), psImg, -1);
    const cv::Mat image = Detection::detectorInput(raw);
    EXPECT_TRUE(
        sameBytes(image, nii.load(tmp.path("neck.nii.gz").c_str(), psImg, CV_8U, 0, 255, -1)));

    const CapturedDiagnostics captured;
    const cv::Mat scores = Detection::score(det, image, psImg, "neck");
    cv::Mat direct;
    det.applysvm(image, direct, psImg, nullptr);
    EXPECT_TRUE(sameBytes(scores, direct));
    EXPECT_EQ(captured.text(Channel::Progress).substr(0, 16), "scoring slice 1/");
    // The tail is the last slice's message of 17 characters, its line end, and the line end that
    // closes the stage. With fewer than 19 characters substr would throw, which fails the test as
    // well.
    EXPECT_EQ(captured.text(Channel::Progress).substr(captured.text(Channel::Progress).size() - 19),
              "scoring slice 5/5\n\n");
    EXPECT_FALSE(det.progress) << "the model keeps no callback of a finished stage";

    // Pixel sizes the model cannot resample to are refused by name.
    const double tiny[4] = {1e-4, 1e-4, 1, 1};
    const std::optional<Error> e = caughtError([&] { Detection::score(det, image, tiny, "neck"); });
    ASSERT_TRUE(e);
    char expected[128];
    // The numbers come from the loaded model, so the expected text follows when the default model
    // is trained at another pixel size.
    std::snprintf(expected, sizeof expected,
                  "Error: image neck is too small for the training pixel size (%g x %g)\n",
                  det.pstrain[0], det.pstrain[1]);
    EXPECT_EQ(e->text(), expected);
}

TEST_F(DetectionRun, ModelsThatCannotBeUsedAreErrors)
{
    HOGDetect det;
    std::optional<Error> e = caughtError([&] { Detection::loadModel(det, tmp.path("none")); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), "Error: classifier file " + tmp.path("none") + ".yml cannot be read\n");
    writeTextFile(tmp.path("bad.yml"), [](std::FILE* fp) { std::fputs("%YAML:1.0\n---\n", fp); });
    e = caughtError([&] { Detection::loadModel(det, tmp.path("bad")); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), "Error: classifier file " + tmp.path("bad") +
                             ".yml is not a valid model: line 3: a model file is a map of keys\n");
    writeTextFile(tmp.path("empty.yml"),
                  [](std::FILE* fp) { std::fputs("%YAML:1.0\n---\nps0: 1.\nps1: 1.\n", fp); });
    e = caughtError([&] { Detection::loadModel(det, tmp.path("empty")); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(),
              "Error: classifier file " + tmp.path("empty") + ".yml holds no trained detector\n");

    // A run checks its options before reading anything.
    DetectionOptions o = ready("o");
    // No such file exists. If the run opened its inputs first, the error would be about the file
    // and not about the option.
    o.seg = tmp.path("centres.nii");
    e = caughtError([&] { Detection(o).run(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), "Error: -seg needs a segmentation model, not NONE\n");
    EXPECT_EQ(namesIn(tmp.dir()),
              (std::vector<std::string>{"bad.yml", "empty.yml", "neck.nii.gz", "resp.nii"}));
}
