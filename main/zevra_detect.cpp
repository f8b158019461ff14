// zevra_detect: finds the spinal-cord centerline of an image volume, one point
// per axial slice, from a trained HOG detector or from a ready response volume
// (model name NONE).

#include "CommandLine.h"
#include "Detection.h"
#include "Report.h"

#include <opencv2/core/utility.hpp>

#include <optional>
#include <string>

using namespace zevra;

namespace {

// Option table in cv::CommandLineParser's form: name and aliases, default, help text. An empty
// default makes has() answer false until a value is given, which is how maxstep and smooth stay
// unset; lambda, with its default of 1, looks present even when it was not typed. Names beginning
// with @ are positional.
const char* const keys =
    "{@1     |          | input zevra hogsvm rootname}"
    "{@2     |          | input image}"
    "{@3     |          | output rootname}"
    "{otime  |          | output file for detection time (default stdout)}"
    "{ctype  | maxslice | centerline detection (maxslice, mmdist, wmmdist, dp1, dpdt)}"
    "{lambda | 1        | for dp1, dpdt, smoothness penalization coefficient}"
    "{smooth |          | for dp1, dpdt, astar: smoothness weight in units of the response "
    "scale, instead of lambda}"
    "{svgdt  | false    | for dpdt, save dt image}"
    "{maxstep |         | for dp1, astar: largest in-plane move between slices, mm (default 5 "
    "pixels)}"
    "{niter  | 0        | for mmdist, wmmdist, number of refinement iterations}"
    "{kbest  | 0        | for mmdist, wmmdist, number of local maxima kept per slice}"
    "{winZ   | 0        | for mmdist, wmmdist, half-width of the window of neighbouring slices}"
    "{qc     |          | write a quality-control picture of the centerline (FILE.png)}"
    "{world  | false    | write the centerline in world coordinates, mm, to outroot_ctr.csv}"
    "{axial  | false    | reorder the volume by its header orientation so slices are axial}"
    "{ext    | .hdr     | suffix of the output volumes: .hdr, .nii or .nii.gz}"
    "{seg    |          | segmentation model: centre volume (e.g. the _ctr.hdr of a detection run)}"
    "{help h |          | print this help}"
    "{version |         | print the version}";

const char* const about =
    "localize the spinal cord centerline.\n"
    "Written by the zevra developers.\n"
    "If you use this program in your research, please cite the corresponding paper.\n\n";

// Fills DetectionOptions step by step and hands them to Detection. It returns 0 after a finished
// run or when parsing leaves nothing to do, and 1 when the parser holds an error or the output
// name is missing.
int run(int argc, char** argv)
{
    const std::optional<cv::CommandLineParser> parsed = parseCommandLine(argc, argv, keys, about);
    if (!parsed)
        return 0;
    const cv::CommandLineParser& cmd = *parsed;

    DetectionOptions o;
    // m refers into o, so what is stored through it reaches Detection with the rest.
    CenterlineOptions& m = o.centerline;
    refuseBareOption(argc, argv, "maxstep", "length in mm", "MM");
    refuseBareOption(argc, argv, "smooth", "number", "S");
    m.niter = wholeNumberOption(cmd, "niter");
    m.kbest = wholeNumberOption(cmd, "kbest");
    m.winZ = wholeNumberOption(cmd, "winZ");
    m.ctype = cmd.get<std::string>("ctype");
    m.lambda = numberOption(cmd, "lambda");
    if (cmd.has("maxstep"))
        m.maxStep = numberOption(cmd, "maxstep");
    if (cmd.has("smooth"))
        m.smooth = numberOption(cmd, "smooth");
    o.otime = cmd.get<std::string>("otime");
    o.qc = cmd.get<std::string>("qc");
    o.ext = cmd.get<std::string>("ext");
    o.seg = cmd.get<std::string>("seg");
    // The table's default makes lambda 1 even when nobody typed it, so the arguments themselves
    // are searched for a clash with -smooth.
    if (m.smooth && givenOption(argc, argv, "lambda"))
        fail(stdout, "Error: give -lambda or -smooth, not both\n");
    // The parser records a failed conversion and goes on instead of throwing, so this test has to
    // follow the reads above.
    if (!cmd.check()) {
        cmd.printErrors();
        return 1;
    }
    m.keepCost = flagOption(cmd, "svgdt");
    o.world = flagOption(cmd, "world");
    o.axial = flagOption(cmd, "axial");
    Detection::checkMethod(m);
    Detection::checkExtension(o.ext);
    // The parser gives an option typed without a value the text true, which would otherwise pass
    // for a file name here.
    refuseBareOption(argc, argv, "qc", "file name", "FILE.png");
    refuseBareOption(argc, argv, "otime", "file name", "FILE");
    Detection::checkPictureName(o.qc);

    o.model = cmd.get<std::string>("@1");
    o.image = cmd.get<std::string>("@2");
    o.outroot = cmd.get<std::string>("@3");
    // The output name is the last positional one, so with just MODEL and IMAGE typed it is empty
    // and the usage is printed.
    if (o.outroot.empty()) {
        cmd.printMessage();
        return 1;
    }
    refuseExtraArguments(argc, argv, 3, "MODEL IMAGE OUTROOT");
    refuseBareOption(argc, argv, "seg", "centre volume", "VOLUME");

    Detection(o).run();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return runProgram(argc, argv, run);
}
