// Accuracy end to end, the way a user works: zevra_phantom makes training and
// held-out volumes, zevra_train_svm trains in list mode, zevra_detect finds
// the centerline with dpdt, and the points are compared with the cord mask.
//
// The thresholds are met with a wide margin, not by a lucky seed: the
// phantom configuration below, run with 30 sets of seeds (these among them;
// 90 held-out volumes, 1800 slices), put every point inside the cord, with a
// mean distance of at most 1.8 mm per volume and no slice beyond 2.7 mm.
#include "CenterlineEval.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace zevra;
using namespace zevra::test;

namespace {

// zevra_phantom options; small volumes of 16 to 24 slices keep the tests fast.
using PhantomOptions = std::vector<std::string>;

const std::vector<PhantomOptions> trainingPhantoms = {
    {"-seed=3000", "-contrast=t2", "-size=120x120x20"},
    {"-seed=3001", "-contrast=t1", "-size=120x120x20"},
    {"-seed=3002", "-contrast=t2", "-size=150x150x16", "-ps=0.8", "-slice=4"},
    {"-seed=3003", "-contrast=t1", "-size=100x100x24", "-ps=1.2", "-slice=2.5"},
};

// Other seeds, sizes and pixel sizes (one anisotropic), a stronger curve.
const std::vector<PhantomOptions> heldOutPhantoms = {
    {"-seed=3050", "-contrast=t2", "-size=100x110x20", "-ps=1.1", "-slice=3.5"},
    {"-seed=3051", "-contrast=t1", "-size=170x170x20", "-ps=0.7", "-slice=3"},
    {"-seed=3052", "-contrast=t2", "-size=120x120x20", "-psrow=0.9", "-pscol=1.2",
     "-curvature=2"},
};

// The share of slices whose point must lie inside the cord, in percent, and
// the largest mean distance to the mask's centre, in mm.
const double minInsidePercent = 95;
const double maxMeanMm = 2.5;

// Writes phantom `name`.nii.gz and its mask `name`_mask.nii.gz into `dir`.
void makePhantom(const TempDir& dir, const std::string& name, const PhantomOptions& options)
{
    PhantomOptions args = options;
    args.push_back(dir.path(name + ".nii.gz"));
    args.push_back(dir.path(name + "_mask.nii.gz"));
    const CommandResult r = runProgramIn(dir.dir(), "zevra_phantom", args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// Runs zevra_detect with dpdt and compares its "_ctr.txt" with the mask.
CenterlineEval::Summary detectAndCompare(const std::string& model, const std::string& image,
                                         const std::string& mask, const std::string& outroot)
{
    const CommandResult r = runProgram("zevra_detect", {"-ctype=dpdt", model, image, outroot});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const CenterlineEval eval(mask);
    return eval.compare(eval.loadDetected(outroot + "_ctr.txt")).summary;
}

void expectAccurate(const CenterlineEval::Summary& s, double insidePercent, double meanMm)
{
    EXPECT_EQ(s.compared, s.slices);
    EXPECT_GE(s.insidePercent, insidePercent) << CenterlineEval::summaryLine(s);
    EXPECT_LE(s.mean, meanMm) << CenterlineEval::summaryLine(s);
}

// One model for all held-out phantoms, trained once.
class PhantomAccuracy : public testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite()
    {
        dir = new TempDir;
        std::ofstream images(dir->path("images.txt")), masks(dir->path("masks.txt"));
        for (size_t i = 0; i < trainingPhantoms.size(); ++i) {
            const std::string name = "train" + std::to_string(i);
            makePhantom(*dir, name, trainingPhantoms[i]);
            images << dir->path(name + ".nii.gz") << "\n";
            masks << dir->path(name + "_mask.nii.gz") << "\n";
        }
        images.close();
        masks.close();
        const CommandResult r =
            runProgramIn(dir->dir(), "zevra_train_svm",
                         {"-list=true", "@/model", "@/images.txt", "@/masks.txt"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    static TempDir* dir;
};

TempDir* PhantomAccuracy::dir = nullptr;

// Makes held-out phantom `index` in `dir` and checks the centerline that
// `model` finds in it.
void expectAccurateOnHeldOut(const std::string& model, const TempDir& dir, int index)
{
    const std::string name = "test" + std::to_string(index);
    makePhantom(dir, name, heldOutPhantoms[index]);
    expectAccurate(detectAndCompare(model, dir.path(name + ".nii.gz"),
                                    dir.path(name + "_mask.nii.gz"), dir.path(name)),
                   minInsidePercent, maxMeanMm);
}

TEST_P(PhantomAccuracy, DetectedPointInsideTheCordOnNearlyEverySlice)
{
    ASSERT_TRUE(fileExists(dir->path("model.yml")));
    expectAccurateOnHeldOut(dir->path("model"), *dir, GetParam());
}

INSTANTIATE_TEST_SUITE_P(HeldOut, PhantomAccuracy,
                         testing::Range(0, static_cast<int>(heldOutPhantoms.size())));

// The bundled model (trained on other seeds, models/default.train) on the
// same held-out phantoms: 60 volumes of this kind (120 x 120 x 20 voxels,
// both contrasts) gave every point inside and a mean of at most 1.2 mm.
class BundledModelAccuracy : public testing::TestWithParam<int> {};

TEST_P(BundledModelAccuracy, DetectedPointInsideTheCordOnNearlyEverySlice)
{
    TempDir dir;
    expectAccurateOnHeldOut(sourceDir() + "/models/default", dir, GetParam());
}

INSTANTIATE_TEST_SUITE_P(HeldOut, BundledModelAccuracy,
                         testing::Range(0, static_cast<int>(heldOutPhantoms.size())));

// Real anatomy: trained on the bundled CT and applied to it, every point is
// inside the cord (a mean of 1.3 mm on 3 mm voxels); the bounds only leave
// room for rounding differences between machines.
TEST(RealCtAccuracy, TrainedOnTheCtFindsItsCord)
{
    TempDir dir;
    const std::string ct = sourceDir() + "/tests/data/ct_abdomen/ct.nii.gz";
    const std::string mask = sourceDir() + "/tests/data/ct_abdomen/cord_mask.nii.gz";
    const CommandResult r = runProgram("zevra_train_svm", {dir.path("model"), ct, mask});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectAccurate(detectAndCompare(dir.path("model"), ct, mask, dir.path("ct")), 90, 3);
}

// ---- The bundled CT model, and the CT recipe on slices it did not see ----

const std::string realCt = sourceDir() + "/tests/data/ct_abdomen/ct.nii.gz";
const std::string realCtMask = sourceDir() + "/tests/data/ct_abdomen/cord_mask.nii.gz";

// A version of a CT and its mask made by tests/nibabel_ref.py: `command` with
// its arguments after the input and output names ("" keeps the file).
struct CtVariant {
    const char* name;
    const char* command;
    std::vector<std::string> args;
};

void PrintTo(const CtVariant& v, std::ostream* os)
{
    *os << v.name;
}

// Writes the variant of `image` and `mask` as dir/name.nii.gz and
// dir/name_mask.nii.gz.
void makeVariant(const TempDir& dir, const CtVariant& v, const std::string& image,
                 const std::string& mask)
{
    for (const auto& [in, out] :
         {std::pair{image, dir.path(std::string(v.name) + ".nii.gz")},
          std::pair{mask, dir.path(std::string(v.name) + "_mask.nii.gz")}}) {
        std::string command = quote(python()) + " " + quote(sourceDir() + "/tests/nibabel_ref.py") +
                              " " + v.command + " " + quote(in) + " " + quote(out);
        for (const std::string& a : v.args)
            command += " " + a;
        const CommandResult r = run(command);
        ASSERT_EQ(r.status, 0) << command << r.out << r.err;
    }
}

// A model that records the axial frame applies itself in it to a CT stored in
// any order (no -axial given): its points, in the axial frame, are compared
// with the mask reordered into that frame by nibabel.
// Unless `confident` is false, the run must not warn of low confidence.
CenterlineEval::Summary detectInAxialFrame(const std::string& model, const TempDir& dir,
                                           const std::string& name, bool confident = true)
{
    const std::string outroot = dir.path(name);
    const CommandResult r =
        runProgram("zevra_detect", {"-ctype=dpdt", model, dir.path(name + ".nii.gz"), outroot});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (confident) {
        EXPECT_EQ(r.err, "") << name << ": a low-confidence warning";
    }
    const std::string axialMask = dir.path(name + "_mask_axial.nii.gz");
    EXPECT_EQ(nibabelRef({"reorient", dir.path(name + "_mask.nii.gz"), axialMask, "LPS"}).status,
              0);
    const CenterlineEval eval(axialMask);
    return eval.compare(eval.loadDetected(outroot + "_ctr.txt")).summary;
}

// Stored as read, reordered as a sagittal (PIR) and a coronal (LIP)
// acquisition, resampled to 1.5 mm pixels, and to 2 mm pixels with 6 mm slices.
const std::vector<CtVariant> ctVariants = {
    {"stored", "reorient", {"RAS"}},
    {"sagittal", "reorient", {"PIR"}},
    {"coronal", "reorient", {"LIP"}},
    {"pixels_1_5mm", "resample", {"2", "2", "1"}},
    {"pixels_2mm_slices_6mm", "resample", {"1.5", "1.5", "0.5"}},
};

class BundledCtModel : public testing::TestWithParam<CtVariant> {};

// The real CT is part of the model's training: this checks the frame, the
// resampling and the confidence, not generalisation (see below for that).
TEST_P(BundledCtModel, FindsTheCordInTheRealCtStoredAndResampledAnyWay)
{
    TempDir dir;
    makeVariant(dir, GetParam(), realCt, realCtMask);
    expectAccurate(detectInAxialFrame(sourceDir() + "/models/ct", dir, GetParam().name), 95, 2.5);
}

INSTANTIATE_TEST_SUITE_P(Variants, BundledCtModel, testing::ValuesIn(ctVariants),
                         [](const testing::TestParamInfo<CtVariant>& info) {
                             return std::string(info.param.name);
                         });

// The bundled CT model on a CT-like phantom of the neck, a region the real CT
// does not show, at another seed than the recipe's.
TEST(BundledCtModelOnPhantoms, FindsTheCordInANeckCt)
{
    TempDir dir;
    makePhantom(dir, "neck",
                {"-seed=3100", "-contrast=ct", "-size=200x200x20", "-ps=0.8", "-slice=3"});
    expectAccurate(detectInAxialFrame(sourceDir() + "/models/ct", dir, "neck"), 95, 2.5);
}

// Simple cylinder phantoms drawn with numpy, not by zevra_phantom (a body
// outline, a round vertebral body in front of a canal holding an elliptic
// cord; CT in Hounsfield units with lungs and a ring of bone): images from
// another generator. The two CT volumes of 1.2 mm are ones on which a CT
// model of 8 mm cells put every point in the air beside the body. The CT
// model's points sit about 2.5 mm in front of the centre of these cords (10 by
// 8 mm), inside them. The responses there may all be negative, so the
// confidence warning is not checked.
struct Cylinder {
    const char* name;
    const char* kind;
    const char* ps;
    const char* slices;
    const char* spacing;
    const char* seed;
    const char* model;
    double maxMeanMm;
};

const std::vector<Cylinder> cylinders = {
    {"ct_0_8mm", "ct", "0.8", "20", "3", "1", "ct", 3.0},
    {"ct_1_2mm_a", "ct", "1.2", "20", "5", "2", "ct", 3.0},
    {"ct_1_2mm_b", "ct", "1.2", "20", "5", "3", "ct", 3.0},
    {"mr_t1_0_8mm", "t1", "0.8", "30", "3", "1", "default", 1.0},
    {"mr_t2_1_5mm", "t2", "1.5", "30", "3", "1", "default", 1.0},
    {"ct_0_8mm_default", "ct", "0.8", "20", "3", "1", "default", 3.0},
    {"ct_1_2mm_default", "ct", "1.2", "20", "5", "2", "default", 3.0},
};

void PrintTo(const Cylinder& c, std::ostream* os)
{
    *os << c.name;
}

class BundledModelsOnCylinders : public testing::TestWithParam<Cylinder> {};

TEST_P(BundledModelsOnCylinders, FindTheCordInPhantomsOfAnotherGenerator)
{
    const Cylinder& c = GetParam();
    TempDir dir;
    ASSERT_EQ(nibabelRef({"cylinder", c.kind, c.ps, c.slices, c.spacing, c.seed,
                          dir.path(std::string(c.name) + ".nii.gz"),
                          dir.path(std::string(c.name) + "_mask.nii.gz")})
                  .status,
              0);
    expectAccurate(detectInAxialFrame(sourceDir() + "/models/" + c.model, dir, c.name, false), 100,
                   c.maxMeanMm);
}

INSTANTIATE_TEST_SUITE_P(Cases, BundledModelsOnCylinders, testing::ValuesIn(cylinders),
                         [](const testing::TestParamInfo<Cylinder>& info) {
                             return std::string(info.param.name);
                         });

// ---- The default model on any scan ----

// Held-out volumes in looks no recipe draws (proton density, STIR,
// post-contrast T1, a T2 turned over so that fluid is dark and fat bright, a
// CT-like neck), stored axially and sagittally, and a trunk at 3 mm whose
// cross-section and arms fill the field of view: the default model, with no
// option, puts every point inside the cord and sees a positive response.
struct AnyScan {
    const char* name;
    PhantomOptions options;
    bool inverted;
};

void PrintTo(const AnyScan& c, std::ostream* os)
{
    *os << c.name;
}

const std::vector<AnyScan> anyScans = {
    {"pd_neck", {"-seed=3200", "-contrast=pd", "-size=160x160x16", "-ps=0.8", "-slice=4"}, false},
    {"stir_thorax",
     {"-seed=3201", "-contrast=stir", "-region=thoracic", "-size=220x180x12", "-ps=1.8",
      "-slice=5"},
     false},
    {"t1c_thorax_sagittal",
     {"-seed=3202", "-contrast=t1c", "-region=thoracic", "-size=300x240x12", "-ps=1.2", "-slice=4",
      "-orient=ASL"},
     false},
    {"t2_inverted", {"-seed=3203", "-contrast=t2", "-size=140x140x16", "-slice=4"}, true},
    {"ct_neck", {"-seed=3204", "-contrast=ct", "-size=180x180x16", "-ps=0.9", "-slice=3"}, false},
    {"pd_whole_trunk_3mm",
     {"-seed=3205", "-contrast=pd", "-region=thoracic", "-size=180x120x16", "-ps=3", "-slice=3",
      "-arms"},
     false},
};

class DefaultModelOnAnyScan : public testing::TestWithParam<AnyScan> {};

TEST_P(DefaultModelOnAnyScan, EveryPointInsideTheCord)
{
    const AnyScan& c = GetParam();
    TempDir dir;
    makePhantom(dir, c.name, c.options);
    if (c.inverted) {
        const std::string image = dir.path(std::string(c.name) + ".nii.gz");
        ASSERT_EQ(nibabelRef({"invert", image, image}).status, 0);
    }
    const CenterlineEval::Summary s =
        detectInAxialFrame(sourceDir() + "/models/default", dir, c.name);
    expectAccurate(s, 100, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DefaultModelOnAnyScan, testing::ValuesIn(anyScans),
                         [](const testing::TestParamInfo<AnyScan>& info) {
                             return std::string(info.param.name);
                         });

// A lumbar volume at 3 mm cropped around the spine, the body filling the
// field of view, in a randomised look: the MR model puts every point on the
// outermost row and column, with no positive response anywhere (the failure
// its users met on a real whole-body MR). The default model, trained with
// negatives on the slices' borders, keeps off them.
TEST(DefaultModelOnAnyScan, NoPointOnTheBorderOfAFilledField)
{
    TempDir dir;
    makePhantom(dir, "filled",
                {"-randomise", "-seed=5247", "-region=lumbar", "-ps=3", "-slice=3", "-orient=LPS"});
    const auto onBorder = [&](const std::string& model) {
        const CommandResult r = runProgram(
            "zevra_detect", {"-ctype=dpdt", model, dir.path("filled.nii.gz"), dir.path("out")});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // "row column response" per slice, in the axial frame: 66 x 43.
        std::ifstream text(dir.path("out_ctr.txt"));
        int slices = 0, border = 0;
        for (double row, col, response; text >> row >> col >> response; ++slices)
            border += col <= 0 || row <= 0 || col >= 65 || row >= 42;
        EXPECT_EQ(slices, 16);
        return border;
    };
    EXPECT_EQ(onBorder(sourceDir() + "/models/mr"), 16);
    EXPECT_EQ(onBorder(sourceDir() + "/models/default"), 0);
}

// The options of the CT recipe, trained on the real CT's slices 0 to 14 only
// (without the recipe's phantoms), find the cord of slices 15 to 29 as stored,
// as a sagittal acquisition and resampled to 1.5 mm pixels.
TEST(CtRecipeOnHeldOutSlices, FindsTheCordOfTheOtherHalf)
{
    std::ifstream recipe(sourceDir() + "/models/ct.train");
    std::vector<std::string> args;
    for (std::string line; std::getline(recipe, line);)
        if (line.rfind("options:", 0) == 0) {
            std::istringstream words(line.substr(8));
            for (std::string w; words >> w;)
                args.push_back(w);
        }
    ASSERT_FALSE(args.empty());
    TempDir dir;
    makeVariant(dir, {"train", "slices", {"0", "15"}}, realCt, realCtMask);
    makeVariant(dir, {"held", "slices", {"15", "30"}}, realCt, realCtMask);
    args.insert(args.end(),
                {dir.path("model"), dir.path("train.nii.gz"), dir.path("train_mask.nii.gz")});
    const CommandResult r = runProgramIn(dir.dir(), "zevra_train_svm", args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const CtVariant& v : {CtVariant{"held_stored", "reorient", {"RAS"}},
                               CtVariant{"held_sagittal", "reorient", {"PIR"}},
                               CtVariant{"held_1_5mm", "resample", {"2", "2", "1"}}}) {
        makeVariant(dir, v, dir.path("held.nii.gz"), dir.path("held_mask.nii.gz"));
        const CenterlineEval::Summary s = detectInAxialFrame(dir.path("model"), dir, v.name);
        EXPECT_EQ(s.compared, 15) << v.name;
        expectAccurate(s, 95, 3);
    }
}

} // namespace
