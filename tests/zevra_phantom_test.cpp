// zevra_phantom as a user runs it: exit status, messages and output files.
#include "Mat3D.h"
#include "NiftiIO.h"
#include "Phantom.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

using namespace zevra;
using namespace zevra::test;

namespace {

// Every argument with "@" replaced by the temporary directory.
CommandResult runPhantom(const TempDir& tmp, std::vector<std::string> args)
{
    // The program is started through one command string, so its path and each argument pass
    // through quote separately. That keeps an argument with spaces or shell characters in one
    // piece, and the status, output and error text come back together from run.
    std::string cmd = quote(binDir() + "/zevra_phantom");
    for (std::string& a : args) {
        // The search begins again at the front after each replacement, so an argument may hold
        // several "@" signs. It also means the loop ends only if the directory's own path has no
        // "@". With a directory /tmp/x, "-labels012=@/l.nii" becomes "-labels012=/tmp/x/l.nii".
        // The vector was taken by value, so the caller's list keeps its "@" signs.
        for (size_t p; (p = a.find('@')) != std::string::npos;)
            a.replace(p, 1, tmp.dir());
        cmd += " " + quote(a);
    }
    return run(cmd);
}

// Lists the names directly inside dir, without their path. Subdirectories are listed like files
// but not entered, which is why the failure tests see their "dir.nii" here.
std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // directory_iterator promises no order, and the callers compare with a fixed list, so the
    // names are sorted first. Expected lists must therefore be written in sorted order too.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// The files hold exactly what the library makes for the options given.
TEST(PhantomTool, WritesWhatTheOptionsAsk)
{
    // Rows, columns and all three spacings get different values here, so that two swapped numbers
    // show up in the message or in the voxels. "-size" counts columns first: 64x48x6 is 64
    // columns, 48 rows and 6 slices.
    TempDir tmp;
    const CommandResult r = runPhantom(
        tmp, {"-seed=3", "-contrast=t1", "-size=64x48x6", "-psrow=2", "-pscol=2.5", "-slice=4",
              "-curvature=0.5", "-noise=0.1", "-labels012=@/l.nii", "@/img.nii", "@/mask.nii.gz"});
    // The checks below need the files, so a failed run ends the test here and prints what the
    // program said.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // The message is compared whole. Voxel sizes follow the order of the counts, columns first, so
    // -pscol=2.5, -psrow=2 and -slice=4 read "2.5 x 2 x 4".
    EXPECT_EQ(r.out, "wrote t1 phantom " + tmp.path("img.nii") + ", cord mask " +
                         tmp.path("mask.nii.gz") + ", labels " + tmp.path("l.nii") +
                         ": 64 x 48 x 6 voxels of 2.5 x 2 x 4 mm, seed 3\n");

    // The same options are set by hand on the library and its volumes serve as the expected
    // result. Fields not set here keep the library's defaults, so the program has to agree with
    // those as well.
    Phantom::Options o;
    o.seed = 3;
    o.contrast = Phantom::Contrast::T1;
    o.cols = 64;
    o.rows = 48;
    o.slices = 6;
    o.psrow = 2;
    o.pscol = 2.5;
    o.psslice = 4;
    o.curvature = 0.5;
    o.noise = 0.1;
    const Phantom p(o);
    NiftiIO nii;
    // load requires this array, but no expectation reads it; the spacings are checked through the
    // message above and through nibabel in NibelReadsGeometry.
    double ps[4];
    EXPECT_TRUE(sameBytes(nii.load(tmp.path("img.nii").c_str(), ps, -1), p.image()));
    EXPECT_TRUE(sameBytes(nii.load(tmp.path("mask.nii.gz").c_str(), ps, -1), p.cordMask()));
    EXPECT_TRUE(sameBytes(nii.load(tmp.path("l.nii").c_str(), ps, -1), p.labels012()));
    // An exact listing, so the program may leave no temporary or extra file beside its three
    // outputs.
    EXPECT_EQ(filesIn(tmp.dir()), (std::vector<std::string>{"img.nii", "l.nii", "mask.nii.gz"}));
}

// Three runs into one directory: a and m without options, b and n with seed 1, c and o with seed
// 2. The first two pairs must match, which shows both that seed 1 is the default and that a seed
// gives a repeatable result.
TEST(PhantomTool, DefaultsAndSeeds)
{
    TempDir tmp;
    const CommandResult r = runPhantom(tmp, {"@/a.nii", "@/m.nii"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The text before the colon holds the temporary paths, so only the tail is searched for. The
    // newline straight after the seed shows that the default neck volume adds no note on
    // vertebrae, phase or storage order.
    EXPECT_NE(r.out.find(": 160 x 160 x 60 voxels of 1 x 1 x 3 mm, seed 1\n"), std::string::npos)
        << r.out;
    ASSERT_EQ(runPhantom(tmp, {"-seed=1", "@/b.nii", "@/n.nii"}).status, 0);
    ASSERT_EQ(runPhantom(tmp, {"-seed=2", "@/c.nii", "@/o.nii"}).status, 0);
    // Whole files are compared, headers included, so anything that differs between two runs, such
    // as a time stamp or the output's own name, would break this.
    EXPECT_EQ(readFile(tmp.path("a.nii")), readFile(tmp.path("b.nii")));
    EXPECT_EQ(readFile(tmp.path("m.nii")), readFile(tmp.path("n.nii")));
    // Only the image is required to change with the seed; no expectation is placed on the mask
    // o.nii.
    EXPECT_NE(readFile(tmp.path("a.nii")), readFile(tmp.path("c.nii")));

    NiftiIO nii;
    double ps[4];
    const cv::Mat image = nii.load(tmp.path("a.nii").c_str(), ps, -1);
    EXPECT_EQ(image.type(), CV_16SC1);
    // size[2] below exists only when the matrix has three dimensions, so a wrong count has to stop
    // the test first. The slices are the last index.
    ASSERT_EQ(image.dims, 3);
    EXPECT_EQ(image.size[2], 60);
    // The braces matter: with round brackets, Phantom t2(Phantom::Options()) would be read as the
    // declaration of a function instead of an object.
    const Phantom t2{Phantom::Options()};
    EXPECT_TRUE(sameBytes(image, t2.image())) << "defaults: t2, noise 0.05, curvature 1";
}

// The header as a second reader, nibabel, sees it: shape, types, zooms and
// the RAS affine diag(-dx, -dy, dz) centred on the volume.
TEST(PhantomTool, NibabelReadsGeometry)
{
    // -ps sets both in-plane spacings and -pscol then replaces the one between columns, giving 3 x
    // 2 x 2.5 mm. The mask goes out as a .hdr and .img pair, so both a compressed single file and
    // a split pair are read back.
    TempDir tmp;
    ASSERT_EQ(runPhantom(tmp, {"-size=40x30x5", "-ps=2", "-pscol=3", "-slice=2.5", "@/i.nii.gz",
                               "@/m.hdr"})
                  .status,
              0);
    // Prints one line for each file named on the command line. Rounding to four places hides the
    // small error of single-precision header fields, so the matrices can be compared as text.
    const std::string script =
        "import nibabel as nib, sys\n"
        "for f in sys.argv[1:]:\n"
        "    img = nib.load(f)\n"
        "    h = img.header\n"
        "    print(img.shape, img.get_data_dtype(), h.get_zooms(), int(h['qform_code']),\n"
        "          int(h['sform_code']), img.affine.round(4).tolist(), "
        "img.get_qform().round(4).tolist())\n";
    const CommandResult r = run(quote(python()) + " -c " + quote(script) + " " +
                                quote(tmp.path("i.nii.gz")) + " " + quote(tmp.path("m.hdr")));
    ASSERT_EQ(r.status, 0) << r.err;
    // Each offset places the middle of the volume at the origin, counted between voxel centres: 3
    // * (40 - 1) / 2 = 58.5, 2 * (30 - 1) / 2 = 29 and -2.5 * (5 - 1) / 2 = -5. Changing -size or
    // a spacing above changes these numbers.
    const std::string affine = "[[-3.0, 0.0, 0.0, 58.5], [0.0, -2.0, 0.0, 29.0], "
                               "[0.0, 0.0, 2.5, -5.0], [0.0, 0.0, 0.0, 1.0]]";
    // The matrix is expected twice because the script prints the affine nibabel chose and then the
    // one from the qform; the two descriptions in the header must agree. The "1 1" are the codes
    // of qform and sform.
    const std::string geometry = "(3.0, 2.0, 2.5) 1 1 " + affine + " " + affine + "\n";
    // The lines come in the order of the script's arguments: the image as int16, then the mask as
    // uint8, with the same geometry.
    EXPECT_EQ(r.out, "(40, 30, 5) int16 " + geometry + "(40, 30, 5) uint8 " + geometry);
}

// -randomise draws what is not given and keeps what is; the files of a
// volume stored in another order, reoriented by nibabel into the axial
// order, are the axial files voxel for voxel with the same affine.
TEST(PhantomTool, RandomisedAndReorderedVolumes)
{
    // Both runs below must keep the same seed and options apart from -orient and the file names.
    // Otherwise the random draws could differ, and the voxel comparison would no longer be about
    // storage order alone.
    TempDir tmp;
    const CommandResult r =
        runPhantom(tmp, {"-randomise", "-seed=12", "-region=lumbar", "-ps=3", "-size=60x50x10",
                         "-orient=LPS", "@/axial.nii", "@/axial_mask.nii"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // rfind with position 0 can match only at the very start, so this asks whether the output
    // begins with the text. "random" stands where the message otherwise names the contrast.
    EXPECT_EQ(r.out.rfind("wrote random lumbar phantom " + tmp.path("axial.nii"), 0), 0u) << r.out;
    // The slice thickness was not given and is drawn at random, so the pattern stops before it;
    // the size and -ps were given and have to survive -randomise.
    EXPECT_NE(r.out.find(": 60 x 50 x 10 voxels of 3 x 3 x "), std::string::npos) << r.out;
    // LPS is already the axial order, so the message must not mention a storage order. The SAL run
    // below must.
    EXPECT_EQ(r.out.find("stored"), std::string::npos) << r.out;
    const CommandResult s =
        runPhantom(tmp, {"-randomise", "-seed=12", "-region=lumbar", "-ps=3", "-size=60x50x10",
                         "-orient=SAL", "@/sagittal.nii.gz", "@/sagittal_mask.nii.gz"});
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    EXPECT_NE(s.out.find(", stored SAL\n"), std::string::npos) << s.out;
    // The first argument is the axial file a, the second the reordered file b. The script names
    // the axes of b, then works out the flips and swaps that take b to the orientation of a. These
    // move voxels without interpolating, so the data can be compared exactly; only the affine gets
    // a small tolerance.
    const std::string script =
        "import nibabel as nib, numpy as np, sys\n"
        "a, b = nib.load(sys.argv[1]), nib.load(sys.argv[2])\n"
        "print(''.join(nib.aff2axcodes(b.affine)))\n"
        "t = nib.orientations.ornt_transform(nib.orientations.io_orientation(b.affine),\n"
        "                                    nib.orientations.io_orientation(a.affine))\n"
        "r = b.as_reoriented(t)\n"
        "print(r.shape == a.shape, np.array_equal(np.asanyarray(r.dataobj), "
        "np.asanyarray(a.dataobj)), np.allclose(r.affine, a.affine, atol=1e-3))\n";
    // The suffix picks the image pair first and the mask pair second, and the trace adds it to any
    // failure message. A script that fails on the images ends the test before the masks are tried.
    for (const char* pair : {"", "_mask"}) {
        SCOPED_TRACE(pair);
        const CommandResult n = run(quote(python()) + " -c " + quote(script) + " " +
                                    quote(tmp.path(std::string("axial") + pair + ".nii")) + " " +
                                    quote(tmp.path(std::string("sagittal") + pair + ".nii.gz")));
        ASSERT_EQ(n.status, 0) << n.err;
        EXPECT_EQ(n.out, "SAL\nTrue True True\n");
    }
}

// A trunk region: the files hold what the library makes, and the message
// names the region and the vertebrae the volume covers.
TEST(PhantomTool, WritesTrunkRegions)
{
    // The contrast is given in capitals but reported as "t2fs", so its case must not matter on the
    // command line.
    TempDir tmp;
    const CommandResult r =
        runPhantom(tmp, {"-region=lumbar", "-contrast=T2FS", "-level=L1", "-size=100x80x40",
                         "-ps=4", "-slice=4", "@/img.nii", "@/mask.nii"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Noise is left at the library's own default, so the program has to choose that same value for
    // this contrast.
    Phantom::Options o;
    o.region = Phantom::Region::Lumbar;
    o.contrast = Phantom::Contrast::T2FS;
    o.level = Phantom::vertebraIndex("L1");
    o.cols = 100;
    o.rows = 80;
    o.slices = 40;
    // One spacing of 4 mm in all directions, from -ps=4 for rows and columns and -slice=4 for the
    // slices.
    o.psrow = o.pscol = o.psslice = 4;
    const Phantom p(o);
    const int first = p.firstSliceWithCord();
    // The volume has to start below the end of the cord and reach it further up. Only then does
    // "cord from slice" in the expected message name a boundary inside the 40 slices; a change of
    // level, size or spacing has to keep this true.
    ASSERT_GT(first, 0);
    ASSERT_LT(first, 40);
    EXPECT_EQ(r.out, "wrote t2fs lumbar phantom " + tmp.path("img.nii") + ", cord mask " +
                         tmp.path("mask.nii") + ": 100 x 80 x 40 voxels of 4 x 4 x 4 mm, seed 1, " +
                         "vertebrae " + p.vertebraAt(0) + " (slice 0) to " + p.vertebraAt(39) +
                         " (slice 39), cord from slice " + std::to_string(first) + "\n");
    NiftiIO nii;
    double ps[4];
    EXPECT_TRUE(sameBytes(nii.load(tmp.path("img.nii").c_str(), ps, -1), p.image()));
    EXPECT_TRUE(sameBytes(nii.load(tmp.path("mask.nii").c_str(), ps, -1), p.cordMask()));
}

// Trunk regions default to a 400 x 320 mm field; single-shot images to more noise.
TEST(PhantomTool, TrunkDefaults)
{
    // Neither -size nor -ps is given, so the program derives them from the region: 320 columns and
    // 256 rows of 1.25 mm make the 400 x 320 mm field.
    TempDir tmp;
    const CommandResult r =
        runPhantom(tmp, {"-region=thoracic", "-contrast=ssfse", "-slice=20", "@/a.nii", "@/m.nii"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("wrote ssfse thoracic phantom "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": 320 x 256 x 60 voxels of 1.25 x 1.25 x 20 mm, seed 1, vertebrae "),
              std::string::npos)
        << r.out;
    Phantom::Options o;
    o.region = Phantom::Region::Thoracic;
    o.contrast = Phantom::Contrast::SSFSE;
    // Field and noise are written out because the program picks them from the region and contrast,
    // while a plain Options holds the neck's values and a noise of 0.05.
    o.cols = 320;
    o.rows = 256;
    o.psrow = o.pscol = 1.25;
    o.psslice = 20;
    o.noise = 0.1;
    NiftiIO nii;
    double ps[4];
    EXPECT_TRUE(sameBytes(nii.load(tmp.path("a.nii").c_str(), ps, -1), Phantom(o).image()));
}

// A CT: the message names its phase, the files hold what the library makes,
// and a second reader, nibabel, sees int16 Hounsfield units that need no
// scaling, the padding outside the circular field and air inside it.
TEST(PhantomTool, WritesCtInHounsfieldUnits)
{
    // -slice is left out, so the expected 4 x 4 x 3 mm also checks that the thickness stays 3 mm
    // for a CT of the trunk.
    TempDir tmp;
    const CommandResult r =
        runPhantom(tmp, {"-contrast=CT", "-ctphase=arterial", "-ctpad=-3024", "-region=lumbar",
                         "-level=T12", "-size=100x80x10", "-ps=4", "@/ct.nii.gz", "@/m.nii"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("wrote ct lumbar phantom "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": 100 x 80 x 10 voxels of 4 x 4 x 3 mm, seed 1, arterial phase, "
                         "vertebrae "),
              std::string::npos)
        << r.out;
    Phantom::Options o;
    o.contrast = Phantom::Contrast::CT;
    o.ctPhase = Phantom::CtPhase::Arterial;
    o.ctPad = -3024;
    o.region = Phantom::Region::Lumbar;
    o.level = Phantom::vertebraIndex("T12");
    o.cols = 100;
    o.rows = 80;
    o.slices = 10;
    o.psrow = o.pscol = 4;
    // Taken from the library so that this test follows it; CtDefaults pins the number itself to
    // 0.02.
    o.noise = Phantom::defaultNoise(Phantom::Contrast::CT);
    NiftiIO nii;
    double ps[4];
    EXPECT_TRUE(sameBytes(nii.load(tmp.path("ct.nii.gz").c_str(), ps, -1), Phantom(o).image()));

    // Corner (0, 0) lies outside the 400 mm circle, (50, 5) inside it in air.
    const std::string script =
        "import nibabel as nib, numpy as np, sys\n"
        "img = nib.load(sys.argv[1])\n"
        "d = img.get_fdata()\n"
        "print(img.get_data_dtype(), img.dataobj.slope, img.dataobj.inter, int(d.min()),\n"
        "      int(d[0, 0, 0]), bool(-1100 < d[50, 5, 0] < -900), bool(d.max() > 500),\n"
        "      int(img.header['cal_min']))\n";
    // The grid's centre is at (49.5, 39.5) and the circle's radius is 200 mm. The corner is 198 mm
    // and 158 mm away along the two axes, about 253 mm in all, so it is padding. Voxel (50, 5) is
    // 2 mm and 138 mm away, so it is inside, near -1000 for air.
    const CommandResult py =
        run(quote(python()) + " -c " + quote(script) + " " + quote(tmp.path("ct.nii.gz")));
    ASSERT_EQ(py.status, 0) << py.err;
    // A slope of 1 and an intercept of 0 mean the stored integers are the Hounsfield units. The
    // padding is both the smallest value in the volume and the header's cal_min, and some voxel
    // has to exceed 500.
    EXPECT_EQ(py.out, "int16 1.0 0.0 -3024 -3024 True True -3024\n");
}

// With the defaults a CT's noise is the CT's own, its phase the seed's.
TEST(PhantomTool, CtDefaults)
{
    // No -region is given, so the neck is used and the expected message ends after the phase,
    // without vertebrae.
    TempDir tmp;
    const CommandResult r =
        runPhantom(tmp, {"-contrast=ct", "-size=64x64x4", "-ps=2.5", "@/a.nii", "@/m.nii"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Phantom::Options o;
    o.contrast = Phantom::Contrast::CT;
    o.cols = o.rows = 64;
    o.slices = 4;
    o.psrow = o.pscol = 2.5;
    // Written as a number, not taken from defaultNoise, so a change of the CT's default noise
    // fails here. It also differs from the 0.05 that a plain Options carries.
    o.noise = 0.02;
    const Phantom p(o);
    // The phase follows from the seed, so the test asks the library which one it drew instead of
    // fixing it. An unenhanced scan is reported by that word alone; the others are followed by "
    // phase", as in "arterial phase".
    EXPECT_EQ(r.out, "wrote ct phantom " + tmp.path("a.nii") + ", cord mask " + tmp.path("m.nii") +
                         ": 64 x 64 x 4 voxels of 2.5 x 2.5 x 3 mm, seed 1, " +
                         (p.ctPhase() == Phantom::CtPhase::Unenhanced
                              ? std::string("unenhanced")
                              : std::string(Phantom::ctPhaseName(p.ctPhase())) + " phase") +
                         "\n");
    NiftiIO nii;
    double ps[4];
    EXPECT_TRUE(sameBytes(nii.load(tmp.path("a.nii").c_str(), ps, -1), p.image()));
}

// Help needs no output names and goes to standard output. Finding "labels012" shows that the
// options are described, not just the usage line.
TEST(PhantomTool, HelpExitsZero)
{
    TempDir tmp;
    for (const char* flag : {"-h", "--help"}) {
        const CommandResult r = runPhantom(tmp, {flag});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_NE(r.out.find("Usage: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("labels012"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(filesIn(tmp.dir()).empty());
}

struct BadRun {
    // Becomes the last part of the test's name, so googletest needs it to be unique in the table
    // and made of letters, digits or underscores.
    const char* name;
    std::vector<std::string> args; // "@" stands for the temporary directory
    const char* message;           // the whole of standard output
};

// Empty on purpose: it only ties the parameter type to the tests, and each run makes its own
// directory in the test body.
class PhantomToolFailure : public testing::TestWithParam<BadRun> {};

// One line on standard output, status 1, and nothing written.
TEST_P(PhantomToolFailure, OneLineAndNothingWritten)
{
    TempDir tmp;
    // Needed by the OutputIsDirectory row, which names it as its mask. In the other rows it is
    // simply the one entry that has to remain.
    std::filesystem::create_directory(tmp.path("dir.nii"));
    const CommandResult r = runPhantom(tmp, GetParam().args);
    std::string expected = GetParam().message;
    // Messages repeat paths as the user typed them, so the same replacement gives the exact text;
    // "@/./i.nii" keeps its "./".
    for (size_t p; (p = expected.find('@')) != std::string::npos;)
        expected.replace(p, 1, tmp.dir());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    // Also covers failures found late: when the mask cannot be written in OutputIsDirectory, the
    // valid image i.nii must not be left behind.
    EXPECT_EQ(filesIn(tmp.dir()), std::vector<std::string>{"dir.nii"});
}

// Several rows sit just past a limit. SeedTooLarge is 2^64, one more than the largest seed.
// TooManyVoxels keeps each size within 2048, but 2048 * 2048 * 17 = 71303168 exceeds 67108864,
// which 16 slices would exactly reach. CtPadAboveAir and CtPadBeyondInt16 miss their range by one
// at either end. SameFileTwice spells one path in two ways, and PairHalves names the two halves of
// one .hdr and .img pair, so both clash although the names differ.
INSTANTIATE_TEST_SUITE_P(
    Table, PhantomToolFailure,
    testing::Values(
        BadRun{"UnknownOption", {"-sed=2", "@/i.nii", "@/m.nii"}, "unknown option -sed\n"},
        BadRun{"SeedNotANumber",
               {"-seed=abc", "@/i.nii", "@/m.nii"},
               "Error: -seed=abc must be a whole number from 0 to 18446744073709551615\n"},
        BadRun{"NegativeSeed",
               {"-seed=-1", "@/i.nii", "@/m.nii"},
               "Error: -seed=-1 must be a whole number from 0 to 18446744073709551615\n"},
        BadRun{"SeedTooLarge",
               {"-seed=18446744073709551616", "@/i.nii", "@/m.nii"},
               "Error: -seed=18446744073709551616 must be a whole number from 0 to "
               "18446744073709551615\n"},
        BadRun{"EmptyValue",
               {"-seed=", "@/i.nii", "@/m.nii"},
               "Error: option -seed needs a value, as in -seed=...\n"},
        BadRun{"NoValue",
               {"-noise", "@/i.nii", "@/m.nii"},
               "Error: option -noise needs a value, as in -noise=...\n"},
        BadRun{"UnknownContrast",
               {"-contrast=flair", "@/i.nii", "@/m.nii"},
               "Error: -contrast=flair must be t1, t2, t2fs, t2star, ssfse, ct, pd, stir, t1c or "
               "random\n"},
        BadRun{"UnknownOrder",
               {"-orient=LPR", "@/i.nii", "@/m.nii"},
               "Error: -orient=LPR must be three letters, one of L or R, A or P and S or I each, "
               "as in LPS\n"},
        BadRun{"ArmsOnTheNeck",
               {"-arms", "@/i.nii", "@/m.nii"},
               "Error: -arms needs -region=thoracic, lumbar or spine\n"},
        BadRun{"RandomiseTakesNoValue",
               {"-randomise=3", "@/i.nii", "@/m.nii"},
               "Error: option -randomise takes no value\n"},
        BadRun{"CtPhaseUnknown",
               {"-contrast=ct", "-ctphase=portal", "@/i.nii", "@/m.nii"},
               "Error: -ctphase=portal must be unenhanced, arterial or venous\n"},
        BadRun{"CtPhaseWithMr",
               {"-ctphase=venous", "@/i.nii", "@/m.nii"},
               "Error: -ctphase=venous needs -contrast=ct\n"},
        BadRun{"CtPadWithMr",
               {"-contrast=t1", "-ctpad=-2048", "@/i.nii", "@/m.nii"},
               "Error: -ctpad=-2048 needs -contrast=ct\n"},
        BadRun{"CtPadAboveAir",
               {"-contrast=ct", "-ctpad=-999", "@/i.nii", "@/m.nii"},
               "Error: -ctpad=-999 must be a whole number from -32768 to -1000\n"},
        BadRun{"CtPadBeyondInt16",
               {"-contrast=ct", "-ctpad=-32769", "@/i.nii", "@/m.nii"},
               "Error: -ctpad=-32769 must be a whole number from -32768 to -1000\n"},
        BadRun{"CtPadFraction",
               {"-contrast=ct", "-ctpad=-2048.5", "@/i.nii", "@/m.nii"},
               "Error: -ctpad=-2048.5 must be a whole number from -32768 to -1000\n"},
        BadRun{"CtPadText",
               {"-contrast=ct", "-ctpad=air", "@/i.nii", "@/m.nii"},
               "Error: -ctpad=air must be a whole number from -32768 to -1000\n"},
        BadRun{"CtPadHuge",
               {"-contrast=ct", "-ctpad=-99999999999999999999", "@/i.nii", "@/m.nii"},
               "Error: -ctpad=-99999999999999999999 must be a whole number from -32768 to -1000\n"},
        BadRun{"CtPadEmpty",
               {"-contrast=ct", "-ctpad=", "@/i.nii", "@/m.nii"},
               "Error: option -ctpad needs a value, as in -ctpad=...\n"},
        BadRun{"CtNoiseTooLarge",
               {"-contrast=ct", "-noise=2", "@/i.nii", "@/m.nii"},
               "Error: -noise=2 must be at least 0 and at most 1\n"},
        BadRun{"UnknownRegion",
               {"-region=chest", "@/i.nii", "@/m.nii"},
               "Error: -region=chest must be neck, thoracic, lumbar or spine\n"},
        BadRun{"EmptyRegion",
               {"-region=", "@/i.nii", "@/m.nii"},
               "Error: option -region needs a value, as in -region=...\n"},
        BadRun{"UnknownLevel",
               {"-region=spine", "-level=T13", "@/i.nii", "@/m.nii"},
               "Error: -level=T13 must name a vertebra from C1 to S5, as in T8\n"},
        BadRun{"BareLevel",
               {"-region=spine", "-level", "@/i.nii", "@/m.nii"},
               "Error: option -level needs a value, as in -level=...\n"},
        BadRun{"LevelInTheNeck",
               {"-level=T8", "@/i.nii", "@/m.nii"},
               "Error: -level=T8 needs -region=thoracic, lumbar or spine\n"},
        BadRun{"TrunkCordOutsideImage",
               {"-region=thoracic", "-size=8x8x4", "@/i.nii", "@/m.nii"},
               "Error: the cord leaves the image in slice 0; enlarge -size or the pixel size, or "
               "lower -curvature\n"},
        BadRun{"SizeTwoNumbers",
               {"-size=160x160", "@/i.nii", "@/m.nii"},
               "Error: -size=160x160 must be COLUMNSxROWSxSLICES, as in 160x160x60\n"},
        BadRun{"SizeTrailing",
               {"-size=16x16x6x", "@/i.nii", "@/m.nii"},
               "Error: -size=16x16x6x must be COLUMNSxROWSxSLICES, as in 160x160x60\n"},
        BadRun{"SizeNegative",
               {"-size=-16x16x6", "@/i.nii", "@/m.nii"},
               "Error: -size=-16x16x6 must be COLUMNSxROWSxSLICES, as in 160x160x60\n"},
        BadRun{"SizeZero",
               {"-size=0x160x60", "@/i.nii", "@/m.nii"},
               "Error: -size=0x160x60: each size must be from 1 to 2048\n"},
        BadRun{"SizeTooLong",
               {"-size=160x160x2049", "@/i.nii", "@/m.nii"},
               "Error: -size=160x160x2049: each size must be from 1 to 2048\n"},
        BadRun{"TooManyVoxels",
               {"-size=2048x2048x17", "@/i.nii", "@/m.nii"},
               "Error: -size=2048x2048x17 has more than 67108864 voxels\n"},
        BadRun{"PixelSizeZero",
               {"-ps=0", "@/i.nii", "@/m.nii"},
               "Error: -ps=0 must be more than 0 and at most 4\n"},
        BadRun{
            "PixelSizeText", {"-ps=1mm", "@/i.nii", "@/m.nii"}, "Error: -ps=1mm is not a number\n"},
        BadRun{"RowSpacingTooLarge",
               {"-psrow=5", "@/i.nii", "@/m.nii"},
               "Error: -psrow=5 must be more than 0 and at most 4\n"},
        BadRun{"ColumnSpacingNegative",
               {"-pscol=-1", "@/i.nii", "@/m.nii"},
               "Error: -pscol=-1 must be more than 0 and at most 4\n"},
        BadRun{"SliceZero",
               {"-slice=0", "@/i.nii", "@/m.nii"},
               "Error: -slice=0 must be more than 0 and at most 20\n"},
        BadRun{"CurvatureNegative",
               {"-curvature=-0.5", "@/i.nii", "@/m.nii"},
               "Error: -curvature=-0.5 must be at least 0 and at most 5\n"},
        BadRun{"NoiseNegative",
               {"-noise=-0.1", "@/i.nii", "@/m.nii"},
               "Error: -noise=-0.1 must be at least 0 and at most 1\n"},
        BadRun{"NoiseNotFinite",
               {"-noise=nan", "@/i.nii", "@/m.nii"},
               "Error: -noise=nan is not a number\n"},
        BadRun{"MissingMask",
               {"@/i.nii"},
               "Error: give an output image and an output mask: zevra_phantom [options] IMAGE "
               "MASK (-h for help)\n"},
        BadRun{"ExtraArgument",
               {"@/i.nii", "@/m.nii", "@/x.nii"},
               "Error: give an output image and an output mask: zevra_phantom [options] IMAGE "
               "MASK (-h for help)\n"},
        BadRun{"UnknownExtension",
               {"@/i.png", "@/m.nii"},
               "Error: output file @/i.png must end in .nii, .nii.gz, .hdr or .img\n"},
        BadRun{"SameFileTwice",
               {"@/i.nii", "@/./i.nii"},
               "Error: two outputs would be written to @/./i.nii\n"},
        BadRun{"PairHalves",
               {"@/i.hdr", "@/i.img"},
               "Error: two outputs would be written to @/i.hdr\n"},
        BadRun{"LabelsOverImage",
               {"-labels012=@/i.nii", "@/i.nii", "@/m.nii"},
               "Error: two outputs would be written to @/i.nii\n"},
        BadRun{"MissingDirectory",
               {"@/no/i.nii", "@/m.nii"},
               "Error: cannot write output file @/no/i.nii\n"},
        BadRun{"OutputIsDirectory",
               {"@/i.nii", "@/dir.nii"},
               "Error: cannot write output file @/dir.nii\n"},
        BadRun{"CordOutsideImage",
               {"-size=12x12x4", "@/i.nii", "@/m.nii"},
               "Error: the cord leaves the image in slice 0; enlarge -size or the pixel size, or "
               "lower -curvature\n"}),
    [](const testing::TestParamInfo<BadRun>& info) { return info.param.name; });

// The failing runs name the same outputs as the good one, so opening or clearing a file before all
// checks have passed would show. One fails on its number of arguments, the other on an image of 4
// x 4 x 4 voxels, smaller than the 12x12x4 that the table rejects because the cord does not fit.
TEST(PhantomTool, FailedRunKeepsEarlierFiles)
{
    TempDir tmp;
    ASSERT_EQ(runPhantom(tmp, {"-size=48x48x4", "-ps=3", "@/i.nii", "@/m.nii"}).status, 0);
    // Both files are read before the failing runs, as the contents to compare with afterwards.
    const std::string image = readFile(tmp.path("i.nii")), mask = readFile(tmp.path("m.nii"));
    EXPECT_EQ(
        runPhantom(tmp, {"-size=48x48x4", "-ps=3", "@/i.nii", "@/m.nii", "@/extra.nii"}).status, 1);
    EXPECT_EQ(runPhantom(tmp, {"-size=4x4x4", "@/i.nii", "@/m.nii"}).status, 1);
    EXPECT_EQ(readFile(tmp.path("i.nii")), image);
    EXPECT_EQ(readFile(tmp.path("m.nii")), mask);
    // Neither extra.nii nor any partly written file may have appeared.
    EXPECT_EQ(filesIn(tmp.dir()), (std::vector<std::string>{"i.nii", "m.nii"}));
}
