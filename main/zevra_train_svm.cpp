// zevra_train_svm: learns a model from pairs of image and mask volumes and
// writes it as OUTROOT.yml. In its "detect" mode it trains the linear HOG
// detector that zevra_detect applies: windows centred on the mask are the
// positives, windows away from it the negatives, optionally with rotated
// copies of every slice and with rounds of hard negatives found by the
// detector itself.

#include "CommandLine.h"
#include "Report.h"
#include "TrainingSession.h"

#include <opencv2/core/utility.hpp>

#include <string>

using namespace zevra;

namespace {

// Option table for cv::CommandLineParser. The defaults meet the two size rules: block 8 is 2 cells
// of 4, and window 32 is 8 + 3 * 8, so 4 block positions fit along each side. By
// cv::HOGDescriptor's count that gives 4 * 4 blocks of 2 * 2 cells with 9 bins, 576 features per
// window. A change to one size may need a change to the others to keep both rules.
const char* const keys =
    "{app       | detect  | detect / seg / seg012}"
    "{hognbin   | 9       | number of angular bins}"
    "{hogcs     | 4       | cell size}"
    "{hogbs     | 8       | block size ( we must have cs divide bs : bs = ks cs )}"
    "{hogbstr   | 8       | blockstride}"
    "{hogws     | 32      | window size ( we must have bstr divide ws-bs : ws=bs+beta*bstr )}"
    "{hogsg     | false   | use signed gradient}"
    "{addRot    | 0:360:0 | add rotated images            nrot:ampl:size}"
    "{svmC      | 1000    | svm C parameter}"
    "{trainsize | -1      | size of the region used for training (when app==seg)}"
    "{useweight | false   | use weight for unbalanced data}"
    "{incr      | 50      | increment step for sampling the training samples}"
    "{list      | false   | input are text file of list of input data}"
    "{axial     | false   | reorder images and masks by their headers so slices are axial}"
    "{fpthresh  | 0       | threshold value for false positive detection}"
    "{fpmargin  | 0       | least distance in mm of a false positive from the mask}"
    "{lboost    | 0       | number of \"boost\" iteration: test classif and add false positive}"
    "{ps0       | 1       | pixelsize of training patch in dim 0}"
    "{ps1       | 1       | pixelsize of training patch in dim 1}"
    "{poscentre | box     | positive on the mask's box centre (box) or centre of mass (mass)}"
    "{nearneg   | 0       | negatives per slice near the positive, inside the mask's box}"
    "{borderneg | false   | detect: negatives on the slices' borders, hard negatives up to them}"
    "{solver    | opencv  | detect: opencv, or dcd (dual coordinate descent: quicker on many "
    "samples)}"
    "{refine    |         | detect: refining model named in the model file (a root name in its "
    "directory)}"
    "{refinemm  | 2       | detect: radius in mm within which the refining model moves a point}"
    "{@outroot  |         | output root name}"
    "{@image    |         | input image file or listfile}"
    "{@mask     |         | input mask file or listfile}"
    "{segker1   |         | for seg, seg012: first kernel, feature:kernel:sigma}"
    "{segker2   |         | for seg, seg012: optional second kernel, feature:kernel:sigma}"
    "{segker3   |         | for seg, seg012: optional third kernel, feature:kernel:sigma}"
    "{help h    |         | print this help}"
    "{version   |         | print the version}";

const char* const about =
    "\nzevra_train_svm\n"
    "    train a SVM with HOG features from an image or an image set.\n"
    "Written by the zevra developers.\n"
    "If you use this program in your research, please cite the corresponding paper(s).\n\n";

// Turns the command line into TrainingOptions and lets a TrainingSession do the work. A help
// request ends with 0; a missing mask name or a parser error ends with 1 before a session exists.
int run(int argc, char** argv)
{
    cv::CommandLineParser cmd(argc, argv, keys);
    cmd.about(about);
    // A help request usually comes without the three names, so it must be answered before the mask
    // test below would end the program with 1.
    if (printHelpOnRequest(cmd, argv[0]))
        return 0;
    // The mask is the last positional name, so an empty one also reveals a missing output root or
    // image.
    if (cmd.get<std::string>("@mask").empty()) {
        cmd.printMessage();
        return 1;
    }
    // cv::CommandLineParser ignores a name absent from its table, so without this step a mistyped
    // option would train a model with the default value unnoticed.
    refuseUnknownOptions(argc, argv, keys);
    refuseExtraArguments(argc, argv, 3, "OUTROOT IMAGE MASK");

    TrainingOptions o;
    o.app = cmd.get<std::string>("app");
    // Passed on as the text nrot:ampl:size; it is not split into its numbers here.
    o.addRot = cmd.get<std::string>("addRot");
    // The segmentation classifier's own options are not read for the others.
    if (o.app == "seg" || o.app == "seg012")
        o.trainsize = wholeNumberOption(cmd, "trainsize");
    // The order of the kernels is kept, and one that was not given stays in its place as an empty
    // string.
    o.segker = {cmd.get<std::string>("segker1"), cmd.get<std::string>("segker2"),
                cmd.get<std::string>("segker3")};
    o.hognbin = wholeNumberOption(cmd, "hognbin");
    o.hogcs = wholeNumberOption(cmd, "hogcs");
    o.hogbs = wholeNumberOption(cmd, "hogbs");
    o.hogbstr = wholeNumberOption(cmd, "hogbstr");
    o.hogws = wholeNumberOption(cmd, "hogws");
    // The cast leaves single precision: a C of 0.1 is stored as about 0.100000001.
    o.svmC = static_cast<float>(numberOption(cmd, "svmC", true));
    o.incr = wholeNumberOption(cmd, "incr");
    o.fpthresh = static_cast<float>(numberOption(cmd, "fpthresh", true));
    o.fpmargin = numberOption(cmd, "fpmargin");
    o.ps0 = numberOption(cmd, "ps0");
    o.ps1 = numberOption(cmd, "ps1");
    o.lboost = wholeNumberOption(cmd, "lboost");
    o.poscentre = cmd.get<std::string>("poscentre");
    o.nearneg = wholeNumberOption(cmd, "nearneg");
    o.solver = cmd.get<std::string>("solver");
    o.refine = cmd.get<std::string>("refine");
    o.refinemm = numberOption(cmd, "refinemm");
    o.outroot = cmd.get<std::string>("@outroot");
    o.image = cmd.get<std::string>("@image");
    o.mask = cmd.get<std::string>("@mask");
    // Conversion errors the parser gathered during the reads above surface here, so a numeric
    // cmd.get added below this test would have its error missed.
    if (!cmd.check()) {
        cmd.printErrors();
        return 1;
    }
    o.hogsg = flagOption(cmd, "hogsg");
    o.useweight = flagOption(cmd, "useweight");
    o.axial = flagOption(cmd, "axial");
    // With this set, the image and mask names read above stand for text files that list the
    // volumes.
    o.list = flagOption(cmd, "list");
    o.borderneg = flagOption(cmd, "borderneg");

    TrainingSession(o).run();
    ZEVRA_TRACE(o.outroot);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return runProgram(argc, argv, run);
}
