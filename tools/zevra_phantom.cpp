// zevra_phantom: writes a synthetic axial MR- or CT-like volume of the neck or
// the trunk and its spinal-cord mask, the same files for the same options and
// seed.

#include "CommandLine.h"
#include "FileName.h"
#include "NiftiIO.h"
#include "OutputFile.h"
#include "Phantom.h"
#include "Report.h"

#include <opencv2/core/utility.hpp>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace zevra;

namespace {

// An empty default marks an option whose absence matters: parseOptions tests for the empty text
// and then picks a value by region or contrast, or leaves the field of Options alone. Defaults
// written here go through the same checks as typed values.
const char* const keys =
    "{help h usage ? |            | print this help}"
    "{version        |            | print the version}"
    "{@image         |            | output image volume (.nii, .nii.gz, .hdr or .img)}"
    "{@mask          |            | output cord mask volume (same choice of formats)}"
    "{seed           | 1          | random seed (whole number): anatomy and noise}"
    "{contrast       | t2         | t1, t2, t2fs, t2star, ssfse, ct, pd, stir, t1c (post-contrast "
    "T1) or random (every tissue's intensity, texture and size drawn from the seed)}"
    "{region         | neck       | neck, thoracic, lumbar or spine}"
    "{level          |            | trunk regions: vertebra at the volume's centre, C1 to S5}"
    "{size           |            | columns x rows x slices (neck 160x160x60, thoracic and "
    "lumbar 320x256x60, spine 320x256x200)}"
    "{ps             |            | in-plane pixel size in mm (neck 1, trunk 1.25)}"
    "{psrow          |            | row (anterior-posterior) spacing in mm, overrides -ps}"
    "{pscol          |            | column (right-left) spacing in mm, overrides -ps}"
    "{slice          | 3          | slice spacing and thickness in mm}"
    "{curvature      | 1          | 0 straight cord, 1 typical curves, up to 5}"
    "{noise          |            | noise sigma, 0 to 1: MR as a fraction of the cord signal "
    "(0.05, ssfse 0.1); ct as a fraction of 1000 HU at a 1 mm^3 voxel (0.02)}"
    "{ctphase        |            | ct: contrast medium, unenhanced, arterial or venous (by "
    "seed)}"
    "{ctpad          |            | ct: value outside the circular field of view, -32768 to "
    "-1000 (none: air)}"
    "{orient         | LPS        | storage order: where file axes i, j, k point, as LPS "
    "(axial) or ASL (sagittal)}"
    "{arms           | false      | trunk regions: draw the arms beside the body}"
    "{randomise      | false      | draw every option not given from the seed: region, size, "
    "pixel size, slice, curvature, noise, orient; contrast random}"
    "{labels012      |            | also write a mask of 2 in the cord, 1 within 8 mm, 0 "
    "elsewhere}";

const char* const about = "write a synthetic MR- or CT-like neck or trunk volume and its "
                          "spinal-cord mask.\n"
                          "Written by the zevra developers.\n\n";

const char* const usage = "zevra_phantom [options] IMAGE MASK";

// Largest volume accepted: 2048 voxels a side and 64 Mi voxels in all.
const int kMaxSide = 2048;
// 1 << 26 is 67108864. The side limit alone would let through 2048 x 2048 x 2048, or 2^33 voxels;
// with both limits, 2048 x 2048 x 16 is the most at full width and height.
const long long kMaxVoxels = 1LL << 26;

// The option's value, or a one-line error when it was given without one
// ("-name" or "-name=").
std::string value(const cv::CommandLineParser& cmd, int argc, char** argv, const char* name)
{
    // Looks at the raw arguments because the parser reports a bare option as "true", which can't
    // be told from a typed value afterwards.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Dropping one final '=' makes "-ps=" look like "-ps", so a single comparison catches both
        // forms; "-ps=1" keeps its value and doesn't match.
        if (!arg.empty() && arg.back() == '=')
            arg.pop_back();
        if (arg == std::string("-") + name || arg == std::string("--") + name)
            fail(stdout, "Error: option -%s needs a value, as in -%s=...\n", name, name);
    }
    return cmd.get<std::string>(name);
}

// A number within [lo, hi] (within (lo, hi] when `open`), or a one-line error.
double number(const std::string& text, const char* name, double lo, double hi, bool open)
{
    const std::optional<double> parsed = parseNumber(text);
    if (!parsed)
        fail(stdout, "Error: -%s=%s is not a number\n", name, text.c_str());
    const double x = *parsed;
    // Only the lower end can be open; hi itself is accepted in both cases. With 0, 4 and open, as
    // for -ps, 0 is refused and 4 passes; with 0, 5 and not open, as for -curvature, 0 passes too.
    if (open ? x <= lo || x > hi : x < lo || x > hi)
        fail(stdout, "Error: -%s=%s must be %s %g and at most %g\n", name, text.c_str(),
             open ? "more than" : "at least", lo, hi);
    return x;
}

// Takes plain decimal digits over the full 64-bit range. The first character must be a digit
// because strtoull also accepts blanks and signs, and would turn "-1" into the largest value
// instead of failing.
std::uint64_t seedValue(const std::string& text)
{
    char* end = nullptr;
    // strtoull sets errno on overflow but doesn't clear it on success, so a value left by an
    // earlier call would look like an error.
    errno = 0;
    const unsigned long long x = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0)
        fail(stdout, "Error: -seed=%s must be a whole number from 0 to %llu\n", text.c_str(),
             static_cast<unsigned long long>(UINT64_MAX));
    return x;
}

// A name of the list, in lower or upper case, as an index into it.
int choice(const std::string& text, const char* option, const std::vector<std::string>& names)
{
    // Only the copy is lowered: the names passed in must be lower case to match, and the error
    // message still shows the text as typed.
    std::string lower = text;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (size_t i = 0; i < names.size(); ++i)
        if (lower == names[i])
            return static_cast<int>(i);
    std::string list;
    // Joins the names for the message: no separator before the first, " or " before the last, ", "
    // between the others, as in "unenhanced, arterial or venous".
    for (size_t i = 0; i < names.size(); ++i)
        list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    // The function has no return after this, so it relies on fail not returning.
    fail(stdout, "Error: -%s=%s must be %s\n", option, text.c_str(), list.c_str());
}

// The index becomes the enum value directly, so this list must keep the order of
// Phantom::Contrast. A contrast added in the middle of one has to go to the same place in the
// other.
Phantom::Contrast contrastValue(const std::string& text)
{
    return static_cast<Phantom::Contrast>(
        choice(text, "contrast",
               {"t1", "t2", "t2fs", "t2star", "ssfse", "ct", "pd", "stir", "t1c", "random"}));
}

// The names start at value 1, so "unenhanced" gives 1, "arterial" 2 and "venous" 3. Value 0 can't
// be chosen by name; without -ctphase this function isn't called and the field keeps its default.
Phantom::CtPhase ctPhaseValue(const std::string& text)
{
    return static_cast<Phantom::CtPhase>(
        1 + choice(text, "ctphase", {"unenhanced", "arterial", "venous"}));
}

// Unlike the seed, this value is negative, so a leading sign is left to strtol. Text with no
// digits, such as "-", leaves end at its start and fails the test on *end; overflow shows in
// errno.
int ctPadValue(const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    const long x = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || x < Phantom::kCtPadLowest ||
        x > Phantom::kCtPadHighest)
        fail(stdout, "Error: -ctpad=%s must be a whole number from %d to %d\n", text.c_str(),
             Phantom::kCtPadLowest, Phantom::kCtPadHighest);
    return static_cast<int>(x);
}

// The options that only a CT takes, or a one-line error for another contrast.
void parseCtOptions(const std::string& phase, const std::string& pad, Phantom::Options& opt)
{
    // Needs opt.contrast to be set already. Both options are tested against it before either value
    // is parsed, so a wrong contrast is reported ahead of a bad value. -contrast=random doesn't
    // count as CT, nor does the default t2 when -randomise is given.
    const bool ct = opt.contrast == Phantom::Contrast::CT;
    for (const auto& [name, text] : {std::pair{"ctphase", phase}, std::pair{"ctpad", pad}})
        if (!text.empty() && !ct)
            fail(stdout, "Error: -%s=%s needs -contrast=ct\n", name, text.c_str());
    if (!phase.empty())
        opt.ctPhase = ctPhaseValue(phase);
    if (!pad.empty())
        opt.ctPad = ctPadValue(pad);
}

// The same cast as for the contrast: the list must follow the order of Phantom::Region.
Phantom::Region regionValue(const std::string& text)
{
    return static_cast<Phantom::Region>(
        choice(text, "region", {"neck", "thoracic", "lumbar", "spine"}));
}

// A negative index means the name isn't a vertebra. That is reported first, so a misspelt level
// with the neck region gives the spelling error; a valid level is then still refused for the neck.
int levelValue(const std::string& text, Phantom::Region region)
{
    const int index = Phantom::vertebraIndex(text);
    if (index < 0)
        fail(stdout, "Error: -level=%s must name a vertebra from C1 to S5, as in T8\n",
             text.c_str());
    if (region == Phantom::Region::Neck)
        fail(stdout, "Error: -level=%s needs -region=thoracic, lumbar or spine\n", text.c_str());
    return index;
}

void parseSize(const std::string& text, Phantom::Options& opt)
{
    int n[3];
    char tail;
    // The extra %c detects trailing text: "160x160x60" converts 3 items, "160x160x60mm" converts 4
    // and is refused. The character test shuts out the blanks and signs that %d would skip or
    // accept, as in "160x 160x60".
    if (std::sscanf(text.c_str(), "%dx%dx%d%c", &n[0], &n[1], &n[2], &tail) != 3 ||
        text.find_first_not_of("0123456789x") != std::string::npos)
        fail(stdout, "Error: -size=%s must be COLUMNSxROWSxSLICES, as in 160x160x60\n",
             text.c_str());
    for (int s : n)
        if (s < 1 || s > kMaxSide)
            fail(stdout, "Error: -size=%s: each size must be from 1 to %d\n", text.c_str(),
                 kMaxSide);
    // The cast makes the whole product 64-bit. After the side check it can reach 2^33, which
    // doesn't fit in a 32-bit int.
    if (static_cast<long long>(n[0]) * n[1] * n[2] > kMaxVoxels)
        fail(stdout, "Error: -size=%s has more than %lld voxels\n", text.c_str(), kMaxVoxels);
    opt.cols = n[0];
    opt.rows = n[1];
    opt.slices = n[2];
}

// -orient=CODES in capitals, or a one-line error.
std::string orientValue(const std::string& text)
{
    std::string upper = text;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An empty answer means the codes are usable; otherwise the answer is the end of the sentence
    // that starts with the option. Capitals are returned because run later compares the result
    // with "LPS".
    const std::string problem = Phantom::orientProblem(upper);
    if (!problem.empty())
        fail(stdout, "Error: -orient=%s %s\n", text.c_str(), problem.c_str());
    return upper;
}

// Turns the command line into checked options. The order matters: the region must be known before
// the level, the size, the pixel size and the arms, and the contrast before the noise and the CT
// options.
Phantom::Options parseOptions(const cv::CommandLineParser& cmd, int argc, char** argv)
{
    // Reading through value refuses an option left without its value, which cmd.get alone wouldn't
    // do.
    const auto get = [&](const char* name) { return value(cmd, argc, argv, name); };
    Phantom::Options opt;
    opt.seed = seedValue(get("seed"));
    opt.contrast = contrastValue(get("contrast"));
    opt.region = regionValue(get("region"));
    if (!get("level").empty())
        opt.level = levelValue(get("level"), opt.region);
    // The trunk regions' fields of view hold the whole cross-section of the
    // trunk: 400 x 320 mm.
    const bool neck = opt.region == Phantom::Region::Neck;
    const std::string size = get("size"), ps = get("ps");
    // The defaults are text too, so they pass through the same parser and limits. At 1.25 mm the
    // trunk's 320 x 256 pixels give 400 x 320 mm; the neck's 160 pixels at 1 mm give 160 mm.
    parseSize(!size.empty()                          ? size
              : neck                                 ? "160x160x60"
              : opt.region == Phantom::Region::Spine ? "320x256x200"
                                                     : "320x256x60",
              opt);
    // Sets both spacings first, so that psrow and pscol can each replace one below: -ps=1
    // -psrow=0.5 gives rows 0.5 mm apart and columns 1 mm apart.
    opt.psrow = opt.pscol = number(ps.empty() ? (neck ? "1" : "1.25") : ps, "ps", 0, 4, true);
    if (!get("psrow").empty())
        opt.psrow = number(get("psrow"), "psrow", 0, 4, true);
    if (!get("pscol").empty())
        opt.pscol = number(get("pscol"), "pscol", 0, 4, true);
    opt.psslice = number(get("slice"), "slice", 0, 20, true);
    opt.curvature = number(get("curvature"), "curvature", 0, 5, false);
    const std::string noise = get("noise");
    // Empty text selects the default for the contrast, whereas -noise=0 is a value in its own
    // right and is kept as zero.
    opt.noise =
        noise.empty() ? Phantom::defaultNoise(opt.contrast) : number(noise, "noise", 0, 1, false);
    parseCtOptions(get("ctphase"), get("ctpad"), opt);
    opt.orient = orientValue(get("orient"));
    opt.arms = flagOption(cmd, "arms");
    if (opt.arms && opt.region == Phantom::Region::Neck)
        fail(stdout, "Error: -arms needs -region=thoracic, lumbar or spine\n");
    // Without -randomise the options stand as read, and the record of what was given isn't needed.
    if (!flagOption(cmd, "randomise"))
        return opt;
    // Notes which options were typed, since opt can't tell: -slice=3 and no -slice both leave 3
    // there. The arguments are searched instead of the values, so a typed default counts as given.
    Phantom::Given which;
    which.contrast = givenOption(argc, argv, "contrast");
    which.region = givenOption(argc, argv, "region");
    which.size = givenOption(argc, argv, "size");
    // One spacing is enough to count as given, so -psrow alone marks the pixel size as a whole.
    which.pixelSize =
        givenOption(argc, argv, "ps") || givenOption(argc, argv, "psrow") || givenOption(argc, argv, "pscol");
    which.slice = givenOption(argc, argv, "slice");
    which.curvature = givenOption(argc, argv, "curvature");
    which.noise = givenOption(argc, argv, "noise");
    which.orient = givenOption(argc, argv, "orient");
    return Phantom::randomOptions(opt, which);
}

// The files a volume name stands for: itself, or both halves of a pair. A name
// must say its format: one without a known extension is refused.
std::vector<std::string> filesOf(const std::string& name)
{
    // The name must be longer than its extension, so a bare ".nii" is refused. The extension only
    // decides whether the name is accepted; NiftiIO says which files it stands for.
    for (const char* ext : {".nii", ".nii.gz", ".hdr", ".img", ".hdr.gz", ".img.gz"})
        if (name.size() > std::string(ext).size() && endsWith(name, ext))
            return NiftiIO::filesWritten(name);
    fail(stdout, "Error: output file %s must end in .nii, .nii.gz, .hdr or .img\n", name.c_str());
}

// Checks, before anything is written, that no two outputs share a file and
// that each file can be created, so a run either writes all or nothing.
void checkOutputs(const std::vector<std::string>& names)
{
    // Collects the files of all outputs seen so far, not the names given: an image x.hdr and a
    // mask x.img are different names but halves of one pair, and would overwrite each other.
    std::vector<std::filesystem::path> seen;
    for (const std::string& name : names)
        for (const std::string& file : filesOf(name)) {
            // Compares resolved paths, so that links and ".." in the existing part of a path don't
            // hide a shared file; the weak form also accepts a file that doesn't exist yet.
            const std::filesystem::path path = std::filesystem::weakly_canonical(file);
            for (const std::filesystem::path& p : seen)
                if (p == path)
                    fail(stdout, "Error: two outputs would be written to %s\n", file.c_str());
            seen.push_back(path);
            // Opened as a test without writing to it; it goes out of scope before the next file is
            // tried. A directory is ruled out before open is called.
            OutputFile probe(file);
            if (std::filesystem::is_directory(file) || !probe.open())
                fail(stdout, "Error: cannot write output file %s\n", file.c_str());
        }
}

// The vertebrae at the first and last slices, and where the cord ends.
std::string coverage(const Phantom& phantom)
{
    const int slices = phantom.options().slices;
    // Equals the slice count when no slice has cord. With 60 slices, 60 gives ", no cord", 12
    // gives ", cord from slice 12", and 0 adds nothing because the cord is there from the first
    // slice.
    const int first = phantom.firstSliceWithCord();
    std::string text = ", vertebrae " + phantom.vertebraAt(0) + " (slice 0) to " +
                       phantom.vertebraAt(slices - 1) + " (slice " + std::to_string(slices - 1) +
                       ")";
    if (first == slices)
        return text + ", no cord";
    if (first > 0)
        return text + ", cord from slice " + std::to_string(first);
    return text;
}

// The CT's phase of contrast medium, as ", venous phase"; "" for MR.
std::string phaseOf(const Phantom& phantom)
{
    const Phantom::CtPhase phase = phantom.ctPhase();
    if (phase == Phantom::CtPhase::Seed)
        return "";
    return std::string(", ") + Phantom::ctPhaseName(phase) +
           (phase == Phantom::CtPhase::Unenhanced ? "" : " phase");
}

} // namespace

// Parses and checks everything first, then builds the phantom, and saves only once the cord is
// known to stay in the image. Errors in the options or output names therefore show up before the
// volume is built.
int run(int argc, char** argv)
{
    const std::optional<cv::CommandLineParser> parsed = parseCommandLine(argc, argv, keys, about);
    if (!parsed)
        return 0;
    const cv::CommandLineParser& cmd = *parsed;
    const Phantom::Options opt = parseOptions(cmd, argc, argv);
    const std::vector<std::string> files = positionalArguments(argc, argv);
    if (files.size() != 2)
        fail(stdout, "Error: give an output image and an output mask: %s (-h for help)\n", usage);
    // Optional, but read through value, so a bare -labels012 is an error instead of a file called
    // "true".
    const std::string labels = value(cmd, argc, argv, "labels012");
    std::vector<std::string> outputs = files;
    if (!labels.empty())
        outputs.push_back(labels);
    // Covers the labels file as well, so it can't share a file with the image or the mask.
    checkOutputs(outputs);

    const Phantom phantom(opt);
    // Negative when the cord stays inside in all slices; otherwise the slice to name in the error.
    // It must be tested before the first save, or a rejected phantom would leave files behind.
    const int outside = phantom.sliceWithCordOutside();
    if (outside >= 0)
        fail(stdout,
             "Error: the cord leaves the image in slice %d; enlarge -size or the pixel size, or "
             "lower -curvature\n",
             outside);
    phantom.save(phantom.image(), files[0]);
    phantom.save(phantom.cordMask(), files[1]);
    if (!labels.empty())
        phantom.save(phantom.labels012(), labels);

    const bool neck = opt.region == Phantom::Region::Neck;
    // The usual order goes unmentioned; any other is added to the message, as in ", stored ASL".
    const std::string stored = opt.orient == "LPS" ? "" : ", stored " + opt.orient;
    // For a neck the region name and the blank before it are both left out, and so is the
    // coverage. Sizes and spacings are printed in the same order, columns, rows, slices, so pscol
    // comes before psrow. The temporary strings behind c_str() live until the call ends.
    std::printf(
        "wrote %s%s%s phantom %s, cord mask %s%s%s: %d x %d x %d voxels of %g x %g x %g mm, "
        "seed %llu%s%s%s\n",
        Phantom::contrastName(opt.contrast), neck ? "" : " ",
        neck ? "" : Phantom::regionName(opt.region), files[0].c_str(), files[1].c_str(),
        labels.empty() ? "" : ", labels ", labels.c_str(), opt.cols, opt.rows, opt.slices,
        opt.pscol, opt.psrow, opt.psslice, static_cast<unsigned long long>(opt.seed),
        phaseOf(phantom).c_str(), neck ? "" : coverage(phantom).c_str(), stored.c_str());
    return 0;
}

// run is handed over as a function instead of being called here, so exceptions it doesn't catch
// reach runProgram first.
int main(int argc, char** argv)
{
    return runProgram(argc, argv, run);
}
