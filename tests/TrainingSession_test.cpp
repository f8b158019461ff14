/*
 * Checks how a training session sets its numbers, refuses bad settings and builds its samples. The
 * pure formulas are compared with hand-worked values, and a table of faulty options is fed to the
 * constructor, which must throw the matching Error. The tests that train draw a small phantom,
 * hand it over through a callback that returns an image and mask pair, and then read the detector
 * or the sample count. Sessions in one test share the options and the diagnostic capture, so the
 * capture must be alive before the first session starts.
 */
#include "TrainingSession.h"

#include "Phantom.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>

using namespace zevra;
using namespace zevra::test;

// C of a round: svmC times the samples now over the samples after
// collection, the product rounded to float first.
TEST(TrainingSession, RoundCGrowsWithTheSamples)
{
    // 1000 x 1500 / 1000 = 1500: half as many samples again raise C by half.
    EXPECT_EQ(TrainingSession::roundC(1000.f, 1500, 1000.0), 1500.f);
    EXPECT_EQ(TrainingSession::roundC(1.f, 3, 2.0), 1.5f);
    EXPECT_EQ(TrainingSession::roundC(1000.f, 1000, 1000.0), 1000.f) << "no new sample";
    // 16777217 is no float: the product rounds to 16777216 before the
    // division, which a product in double would not.
    EXPECT_EQ(TrainingSession::roundC(1.f, 16777217, 16777217.0), std::nextafter(1.f, 0.f));
}

// The weight is the first count over the second when the flag is set, so 10 and 40 give 0.25. With
// the flag off the same counts give an even 0.5. The last case expects the quotient 1/3 rounded
// once, from double to float.
TEST(TrainingSession, WeightOfTheNegativesIsThePositivesShare)
{
    EXPECT_EQ(TrainingSession::weightPos(10, 40, true), 0.25f);
    EXPECT_EQ(TrainingSession::weightPos(10, 40, false), 0.5f);
    EXPECT_EQ(TrainingSession::weightPos(1, 3, true), static_cast<float>(1.0 / 3.0));
}

namespace {

// One row of the settings table: `set` spoils options that are otherwise at their defaults, and
// `message` is the whole text of the Error, final newline included. A row with two faults fixes
// which check comes first, since only the earlier one may be reported.
struct SettingsCase {
    const char* name;
    std::function<void(TrainingOptions&)> set;
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SettingsCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const SettingsCase& c, std::ostream* os)
{
    *os << c.name;
}

class TrainingSettings : public testing::TestWithParam<SettingsCase> {};

} // namespace

TEST_P(TrainingSettings, CheckedInOrderBeforeAnyFile)
{
    TrainingOptions o;
    // Neither path exists, so a constructor that read the volumes before checking the settings
    // could not report the expected message.
    o.image = o.mask = "/nonexistent.nii";
    GetParam().set(o);
    const CapturedDiagnostics captured;
    const std::optional<Error> e = caughtError([&] { TrainingSession{o}; });
    // Stops the test here, because the next lines dereference the optional.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), GetParam().message);
    EXPECT_EQ(e->stream(), Error::Stream::Out);
}

INSTANTIATE_TEST_SUITE_P(
    Order, TrainingSettings,
    testing::Values(SettingsCase{"AppFirst",
                                 [](TrainingOptions& o) {
                                     o.app = "Seg";
                                     o.addRot = "1";
                                     o.hogcs = 0;
                                 },
                                 "Error: app is Seg and must be seg, seg012 or detect\n"},
                    SettingsCase{"AddRotBeforeKernels",
                                 [](TrainingOptions& o) {
                                     o.app = "seg";
                                     // One colon where two are needed.
                                     o.addRot = "1:2";
                                 },
                                 "ill formed addrot : 1:2. Must have 2 \":\"\n"},
                    SettingsCase{"KernelsBeforeDescriptor",
                                 [](TrainingOptions& o) {
                                     o.app = "seg012";
                                     o.segker = {"POS:GAUSS:1", "", ""};
                                     o.hogcs = 3;
                                 },
                                 "unknown segmentation kernel: GAUSS\n"},
                    SettingsCase{"DescriptorBeforeC",
                                 [](TrainingOptions& o) {
                                     o.hogbs = 8;
                                     // 3 does not divide 8, and svmC = 0 is wrong as well; the
                                     // descriptor's message must win.
                                     o.hogcs = 3;
                                     o.svmC = 0;
                                 },
                                 "Error:  we must have hogcs divide hogbs : bs = ks cs \n"},
                    SettingsCase{"NaNC", [](TrainingOptions& o) { o.svmC = std::nanf(""); },
                                 "Error: svmC is nan and must be positive\n"},
                    SettingsCase{"LboostLast",
                                 [](TrainingOptions& o) {
                                     // Both values are out of range, which pins the check of ps1
                                     // before that of lboost.
                                     o.ps1 = -1;
                                     o.lboost = -1;
                                 },
                                 "Error: ps1 is -1 and must be from 0.05 to 20\n"},
                    SettingsCase{"PoscentreAfterLboost",
                                 [](TrainingOptions& o) {
                                     o.lboost = -1;
                                     o.poscentre = "mean";
                                 },
                                 "Error: lboost is -1 and must be 0 or more\n"},
                    SettingsCase{"PoscentreBoxOrMass",
                                 [](TrainingOptions& o) { o.poscentre = "Mass"; },
                                 "Error: poscentre is Mass and must be box or mass\n"},
                    SettingsCase{"NearnegNotNegative", [](TrainingOptions& o) { o.nearneg = -2; },
                                 "Error: nearneg is -2 and must be 0 to 64\n"},
                    SettingsCase{"NearnegBounded", [](TrainingOptions& o) { o.nearneg = 65; },
                                 "Error: nearneg is 65 and must be 0 to 64\n"},
                    SettingsCase{"FpmarginNotNegative", [](TrainingOptions& o) { o.fpmargin = -1; },
                                 "Error: fpmargin is -1 and must be 0 to 200 mm\n"},
                    SettingsCase{"FpmarginBounded", [](TrainingOptions& o) { o.fpmargin = 250; },
                                 "Error: fpmargin is 250 and must be 0 to 200 mm\n"},
                    SettingsCase{"FpmarginANumber",
                                 [](TrainingOptions& o) {
                                     // A NaN compares false with every bound, so a check written
                                     // as "below 0 or above 200" would let it through.
                                     o.fpmargin = std::numeric_limits<double>::quiet_NaN();
                                 },
                                 "Error: fpmargin is nan and must be 0 to 200 mm\n"},
                    SettingsCase{"CentreOptionsForTheDetectorOnly",
                                 [](TrainingOptions& o) {
                                     o.app = "seg";
                                     // A known kernel gets the options past the kernel check, and
                                     // 4 is within nearneg's range, so the only rule left to break
                                     // is the one about the app.
                                     o.segker = {"POS:GAUSSIAN:6", "", ""};
                                     o.nearneg = 4;
                                 },
                                 "Error: -poscentre and -nearneg apply to -app=detect only\n"},
                    SettingsCase{"SolverNamed", [](TrainingOptions& o) { o.solver = "liblinear"; },
                                 "Error: solver is liblinear and must be opencv or dcd\n"},
                    SettingsCase{"SolverForTheDetectorOnly",
                                 [](TrainingOptions& o) {
                                     o.app = "seg";
                                     o.segker = {"POS:GAUSSIAN:6", "", ""};
                                     // A valid solver name, so the refusal comes from the app and
                                     // not from the name check.
                                     o.solver = "dcd";
                                 },
                                 "Error: -borderneg and -solver apply to -app=detect only\n"},
                    SettingsCase{"BorderNegativesForTheDetectorOnly",
                                 [](TrainingOptions& o) {
                                     o.app = "seg012";
                                     o.segker = {"POS:GAUSSIAN:6", "", ""};
                                     o.borderneg = true;
                                 },
                                 "Error: -borderneg and -solver apply to -app=detect only\n"}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

TEST(TrainingSession, ModelPlaceIsTriedByCreatingAFile)
{
    TempDir tmp;
    TrainingSession::checkModelWritable(tmp.path("m.yml"));
    // Has to come before d.yml is made, which would leave the directory non-empty.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.dir())) << "the trial file is removed";
    // A folder under the model's own name: the parent is writable, yet no file can be opened
    // there.
    std::filesystem::create_directory(tmp.path("d.yml"));
    // /proc takes no new file, whatever its permissions tell root.
    for (const std::string& place :
         {tmp.path("none/m.yml"), tmp.path("d.yml"), std::string("/proc/zevra-model.yml")}) {
        const std::optional<Error> e =
            caughtError([&] { TrainingSession::checkModelWritable(place); });
        ASSERT_TRUE(e) << place;
        EXPECT_EQ(e->text(), "Error: cannot write model file " + place + "\n");
    }
}

// Training from volumes in memory gives the model that training from their
// files gives, hard-negative rounds included.
TEST(TrainingSession, VolumesInMemoryTrainLikeTheirFiles)
{
    TempDir tmp;
    Phantom::Options po;
    po.cols = po.rows = 64;
    po.slices = 4;
    po.curvature = 0.5;
    const Phantom phantom(po);
    const cv::Mat image = phantom.image(), mask = phantom.cordMask();
    phantom.save(image, tmp.path("img.nii.gz"));
    phantom.save(mask, tmp.path("mask.nii.gz"));
    double ps[4];
    phantom.pixelSize(ps);

    TrainingOptions o;
    o.incr = 12;
    o.lboost = 1;
    // Below zero, so that locations with a mildly negative response count as false positives too
    // and the round has something to add.
    o.fpthresh = -0.5f;
    o.outroot = tmp.path("m");
    o.image = tmp.path("img.nii.gz");
    o.mask = tmp.path("mask.nii.gz");
    const CapturedDiagnostics captured;
    TrainingSession fromFiles(o);
    fromFiles.run();
    EXPECT_TRUE(fileExists(tmp.path("m.yml")));

    TrainingSession inMemory(o);
    // There is a single pair, so the callback ignores its arguments. The same `ps` serves image
    // and mask, which come from one phantom.
    inMemory.train(
        1, [&](size_t, bool) { return inMemory.pairOf(image, mask, ps, ps, "image", "mask"); });
    // Compared for exact equality, so training must be repeatable and the saved volumes must read
    // back without loss.
    EXPECT_EQ(inMemory.detector().hog.svmDetector, fromFiles.detector().hog.svmDetector);
    EXPECT_EQ(inMemory.classifier().getNfeatures(), fromFiles.classifier().getNfeatures());
    const std::string info = captured.text(Channel::Info);
    // Counts the rounds reported by both sessions together. Without this check the comparison
    // above could pass with no hard-negative round run at all.
    int rounds = 0;
    for (size_t p = info.find("lboost: add false positive"); p != std::string::npos;
         p = info.find("lboost: add false positive", p + 1))
        ++rounds;
    EXPECT_EQ(rounds, 2) << "one round in each session";

    // A pair that does not match is refused by name.
    const std::optional<Error> e = caughtError([&] {
        // 64 rows by 60 columns; the message puts columns first, hence "60 x 64 x 4".
        inMemory.pairOf(image, volume({64, 60, 4}, CV_8U), ps, ps, "i", "m");
    });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), "Error: image i (64 x 64 x 4) and mask m (60 x 64 x 4) differ in size\n");
}

// Hard negatives kept away from the cord: the wider the margin, the fewer; a
// margin wider than the slice leaves the first training's samples alone.
TEST(TrainingSession, FpmarginKeepsHardNegativesAwayFromTheMask)
{
    Phantom::Options po;
    po.cols = po.rows = 64;
    po.slices = 4;
    const Phantom phantom(po);
    const cv::Mat image = phantom.image(), mask = phantom.cordMask();
    double ps[4];
    phantom.pixelSize(ps);
    const CapturedDiagnostics quiet;
    // Trains a new session in memory and returns its number of samples, so that calls differ only
    // in the number of rounds and the margin.
    auto samples = [&](int lboost, double fpmargin) {
        TrainingOptions o;
        o.incr = 12;
        o.lboost = lboost;
        o.fpthresh = -1000; // every local maximum
        o.fpmargin = fpmargin;
        TrainingSession s(o);
        s.train(1, [&](size_t, bool) { return s.pairOf(image, mask, ps, ps, "image", "mask"); });
        return s.classifier().getNfeatures();
    };
    // `first` has no round and is the baseline. 200 mm is the largest margin the settings accept.
    const int first = samples(0, 0), anywhere = samples(1, 0), beyond10mm = samples(1, 10),
              beyondSlice = samples(1, 200);
    EXPECT_GT(anywhere, beyond10mm);
    EXPECT_GT(beyond10mm, first);
    // Equality shows that the round found no location to add, and that such a round still ends
    // normally.
    EXPECT_EQ(beyondSlice, first);
}
