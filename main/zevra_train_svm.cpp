// zevra_train_svm: learns a model from pairs of image and mask volumes and
// writes it as OUTROOT.yml. In its "detect" mode it trains the linear HOG
// detector that zevra_detect applies: windows centred on the mask are the
// positives, windows away from it the negatives, optionally with rotated
// copies of every slice and with rounds of hard negatives found by the
// detector itself.

#include "CommandLine.h"
#include "HOGDetect.h"
#include "HOGSeg.h"
#include "Mat3D.h"
#include "NiftiIO.h"
#include "Report.h"

#include <opencv2/core/utility.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace zevra;

namespace {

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
    "{fpthresh  | 0       | threshold value for false positive detection}"
    "{lboost    | 0       | number of \"boost\" iteration: test classif and add false positive}"
    "{ps0       | 1       | pixelsize of training patch in dim 0}"
    "{ps1       | 1       | pixelsize of training patch in dim 1}"
    "{@outroot  |         | output root name}"
    "{@image    |         | input image file or listfile}"
    "{@mask     |         | input mask file or listfile}"
    "{segker1   |         | for seg, seg012: first kernel, feature:kernel:sigma}"
    "{segker2   |         | for seg, seg012: optional second kernel, feature:kernel:sigma}"
    "{segker3   |         | for seg, seg012: optional third kernel, feature:kernel:sigma}"
    "{help h    |         | print this help}";

const char* const about =
    "\nzevra_train_svm\n"
    "    train a SVM with HOG features from an image or an image set.\n"
    "Written by the zevra developers.\n"
    "If you use this program in your research, please cite the corresponding paper(s).\n\n";

const char* const separator = " ------------------------------------ ";

// The value of option `name`; a value that does not parse ends the run.
template <typename T> T option(const cv::CommandLineParser& cmd, const char* name)
{
    const T value = cmd.get<T>(name);
    if (!cmd.check()) {
        cmd.printErrors();
        std::exit(1);
    }
    return value;
}

void requirePositive(const char* name, double value)
{
    if (!(std::isfinite(value) && value > 0))
        fail(stdout, "Error: %s is %g and must be positive\n", name, value);
}

// The three fields of an option value "a:b:c" (option `name`); any other
// number of colons ends the run.
std::array<std::string, 3> threeFields(const char* name, const std::string& value)
{
    if (std::count(value.begin(), value.end(), ':') != 2)
        fail(stdout, "ill formed %s : %s. Must have 2 \":\"\n", name, value.c_str());
    std::istringstream fields(value);
    std::array<std::string, 3> token;
    for (std::string& t : token)
        std::getline(fields, t, ':');
    return token;
}

// Stream extraction: leading digits are taken, a token without any gives 0.
template <typename T> T leadingNumber(const std::string& token)
{
    T value = 0;
    std::istringstream(token) >> value;
    return value;
}

void parseAddRot(HOGSVM& hogsvm, const std::string& addrot)
{
    const std::array<std::string, 3> token = threeFields("addrot", addrot);
    const int nr = leadingNumber<int>(token[0]);
    const double ampl = leadingNumber<double>(token[1]);
    const int size = leadingNumber<int>(token[2]);
    if (nr > 0 && size <= 0)
        fail(stdout, "Error: addRot size is %d and must be positive for %d rotated copies\n", size,
             nr);
    hogsvm.setAddRot(nr, ampl, size);
}

// "feature:kernel:sigma": checked (the kernel name before the feature, then
// sigma and the place of the feature in the list) and added to `hogseg`.
void parseSegKer(HOGSeg& hogseg, const std::string& segker)
{
    const std::array<std::string, 3> token = threeFields("segker", segker);
    const std::string &feat = token[0], &ker = token[1];
    const double sigma = leadingNumber<double>(token[2]);
    const MultipleKernel::KernelType kt = MultipleKernel::str2ker(ker.c_str());
    if (kt == MultipleKernel::UNKNOWN)
        fail(stdout, "unknown segmentation kernel: %s\n", ker.c_str());
    const HOGSeg::FeatType feats[] = {HOGSeg::HOG1, HOGSeg::HOG2, HOGSeg::POS};
    const HOGSeg::FeatType* ft =
        std::find_if(std::begin(feats), std::end(feats),
                     [&](HOGSeg::FeatType f) { return feat == HOGSeg::featName(f); });
    if (ft == std::end(feats))
        fail(stdout, "unknown feature type: %s\n", feat.c_str());
    // The polynomial degree is always 2.
    const HOGSeg::KerData k{*ft, kt, sigma, 2};
    const std::string problem = HOGSeg::kernelProblem(hogseg.kersData, k);
    if (!problem.empty())
        fail(stdout, "Error: segker %s: %s\n", segker.c_str(), problem.c_str());
    hogseg.addKernel(k.ft, k.kt, k.sigma, k.deg);
}

// The segmentation classifier's own settings: the half size of the training
// region around each slice's centre, the three-class mask, the kernels.
void configureSeg(const cv::CommandLineParser& cmd, HOGSeg& hogseg, bool seg012)
{
    const int ts = option<int>(cmd, "trainsize");
    hogseg.setTrainSize(cv::Size(ts, ts));
    hogseg.setSeg012(seg012);
    parseSegKer(hogseg, option<std::string>(cmd, "segker1"));
    for (const char* name : {"segker2", "segker3"}) {
        const std::string segker = option<std::string>(cmd, name);
        if (!segker.empty())
            parseSegKer(hogseg, segker);
    }
    const std::string problem = HOGSeg::kernelListProblem(hogseg.kersData);
    if (!problem.empty())
        fail(stdout, "Error: %s\n", problem.c_str());
}

// Reads the descriptor settings, checks that OpenCV can build a descriptor
// from them and installs them.
void configureHOG(const cv::CommandLineParser& cmd, HOGSVM& hogsvm)
{
    const int nb = option<int>(cmd, "hognbin");
    const int cs = option<int>(cmd, "hogcs");
    const int bs = option<int>(cmd, "hogbs");
    const int bstr = option<int>(cmd, "hogbstr");
    const int ws = option<int>(cmd, "hogws");
    const bool sg = flagOption(cmd, "hogsg");
    ZEVRA_TRACE(nb, cs, bs, bstr, ws, sg);
    requirePositive("hognbin", nb);
    requirePositive("hogcs", cs);
    requirePositive("hogbs", bs);
    requirePositive("hogbstr", bstr);
    requirePositive("hogws", ws);
    if (bs % cs != 0)
        fail(stdout, "Error:  we must have hogcs divide hogbs : bs = ks cs \n");
    if ((ws - bs) % bstr != 0)
        fail(stdout, "Error:  we must have bstr divide ws-bs : ws=bs+beta*bstr \n");
    if (ws < bs)
        fail(stdout, "Error: hogws is %d and must be at least hogbs (%d)\n", ws, bs);
    std::cout << "winSize: " << hogsvm.initHOG(nb, bs, cs, bstr, ws, sg) << std::endl;
    if (const std::string problem = HOGCompute::descriptorProblem(hogsvm.hog); !problem.empty())
        fail(stdout, "Error: %s\n", problem.c_str());
}

void readfilelist(std::vector<std::string>& filelist, const std::string& inputfile)
{
    std::cout << "read " << inputfile << std::endl;
    std::ifstream in(inputfile);
    if (!in || std::filesystem::is_directory(inputfile))
        fail(stdout, "Error: list file %s cannot be read\n", inputfile.c_str());
    const size_t before = filelist.size();
    for (std::string name; in >> name;) {
        filelist.push_back(name);
        std::cout << name << "\n";
    }
    if (in.bad())
        fail(stdout, "Error: list file %s cannot be read\n", inputfile.c_str());
    if (filelist.size() == before)
        fail(stdout, "Error: list file %s holds no file name\n", inputfile.c_str());
    std::cout << "the size of the image list " << filelist.size() << std::endl;
}

// The model is only written at the very end: a place that cannot take it is
// reported before any work is done.
void checkModelFileWritable(const std::string& modelfile)
{
    namespace fs = std::filesystem;
    fs::path dir = fs::path(modelfile).parent_path();
    if (dir.empty())
        dir = ".";
    std::error_code ec;
    if (!fs::is_directory(dir, ec) || access(dir.c_str(), W_OK) != 0 ||
        fs::is_directory(modelfile, ec))
        fail(stdout, "Error: cannot write model file %s\n", modelfile.c_str());
}

struct TrainingPair {
    cv::Mat image, mask;
    double psImg[4] = {1, 1, 1, 1};
    double psMask[4] = {1, 1, 1, 1};
};

// Collection reads the mask slice of each image slice and resamples every
// slice to the training pixel size: the pair must agree in size and the image
// slices must be resampled to at least one pixel and to a size that fits.
void checkPair(const HOGSVM& hogsvm, const TrainingPair& pair, const std::string& imgfile,
               const std::string& maskfile)
{
    const Mat3D image(pair.image), mask(pair.mask);
    const cv::Size slice = image.getslice(0, 0).size();
    if (slice != mask.getslice(0, 0).size() || image.getnslice() != mask.getnslice())
        fail(stdout, "Error: image %s (%s) and mask %s (%s) differ in size\n", imgfile.c_str(),
             sizeText(pair.image).c_str(), maskfile.c_str(), sizeText(pair.mask).c_str());
    const std::string problem = hogsvm.rescaleProblem(slice, pair.psImg);
    if (!problem.empty())
        fail(stdout, "Error: image %s %s\n", imgfile.c_str(), problem.c_str());
}

// The image rescaled linearly to 8-bit 0..255, the mask converted to 8-bit
// without rescaling.
TrainingPair loadPair(NiftiIO& nii, NiftiIO& niiMask, const HOGSVM& hogsvm,
                      const std::string& imgfile, const std::string& maskfile)
{
    TrainingPair pair;
    pair.image = nii.load(imgfile.c_str(), pair.psImg, CV_8U, 0, 255, -1);
    pair.mask = niiMask.load(maskfile.c_str(), pair.psMask, CV_8U, -1);
    checkPair(hogsvm, pair, imgfile, maskfile);
    return pair;
}

// Training needs both labels.
void requireBothLabels(const HOGSVM& hogsvm)
{
    const int npos = hogsvm.getNPosfeatures(), n = hogsvm.getNfeatures();
    if (npos == 0 || npos == n) {
        std::cout << "ERROR : need at least 1 positive and 1 negative \n"
                  << "  nb of positive : " << npos << "\n"
                  << "  nb of negative : " << n - npos << std::endl;
        std::exit(1);
    }
}

// Sets C and the class weights, then trains. With `useweight`, weightpos is
// the share of positives, so each class trains with C times the share of the
// other class: the rarer class (usually the positives) weighs more, which is
// what balancing unbalanced data needs. Otherwise both train with C / 2.
void trainWith(HOGSVM& hogsvm, float C, bool useweight)
{
    const double nf = hogsvm.getNfeatures();
    const float weightpos =
        useweight ? static_cast<float>(hogsvm.getNPosfeatures() / nf) : 0.5f;
    hogsvm.initSVMParams(C, weightpos);
    // Nine digits give back the exact float.
    std::cout << std::setprecision(9) << "svm C: " << C << "  weightpos: " << weightpos
              << std::setprecision(6) << std::endl;
    hogsvm.train();
}

void printTrainSeparator(const HOGSVM& hogsvm)
{
    std::cout << separator << "train " << hogsvm.getNfeatures() << std::endl;
}

} // namespace

int main(int argc, char** argv)
{
    cv::CommandLineParser cmd(argc, argv, keys);
    cmd.about(about);
    printHelpOnRequest(cmd);
    if (cmd.get<std::string>("@mask").empty()) {
        cmd.printMessage();
        return 1;
    }
    refuseUnknownOptions(argc, argv, keys);
    refuseExtraArguments(argc, argv, 3, "OUTROOT IMAGE MASK");

    const std::string app = option<std::string>(cmd, "app");
    if (app != "detect" && app != "seg" && app != "seg012")
        fail(stdout, "Error: app is %s and must be seg, seg012 or detect\n", app.c_str());

    HOGSeg hogseg;
    HOGDetect detector;
    // Every call below goes through the base class, so that the classifier
    // chosen by app decides what runs.
    const bool seg = app != "detect";
    HOGSVM& hogsvm = seg ? static_cast<HOGSVM&>(hogseg) : detector;
    parseAddRot(hogsvm, option<std::string>(cmd, "addRot"));
    if (seg)
        configureSeg(cmd, hogseg, app == "seg012");

    configureHOG(cmd, hogsvm);
    const float svmC = option<float>(cmd, "svmC");
    const int incr = option<int>(cmd, "incr");
    const float fpthresh = option<float>(cmd, "fpthresh");
    const bool useweight = flagOption(cmd, "useweight");
    const double pstrain[2] = {option<double>(cmd, "ps0"), option<double>(cmd, "ps1")};
    const int lboost = option<int>(cmd, "lboost");
    requirePositive("svmC", svmC);
    if (incr < 1)
        fail(stdout, "Error: incr is %d and must be at least 1\n", incr);
    if (const std::string problem = HOGCompute::trainingPixelSizeProblem(pstrain); !problem.empty())
        fail(stdout, "Error: %s\n", problem.c_str());
    if (lboost < 0)
        fail(stdout, "Error: lboost is %d and must be 0 or more\n", lboost);
    hogsvm.setPixelSize(pstrain);

    const std::string outroot = cmd.get<std::string>("@outroot");
    const std::string imgfile = cmd.get<std::string>("@image");
    const std::string maskfile = cmd.get<std::string>("@mask");
    std::cout << "args:\n" << outroot << "\n" << imgfile << "\n" << maskfile << std::endl;
    if (outroot.empty())
        fail(stdout, "Error: the output root name is empty\n");
    checkModelFileWritable(outroot + ".yml");

    std::vector<std::string> imglist, masklist;
    if (flagOption(cmd, "list")) {
        readfilelist(imglist, imgfile);
        readfilelist(masklist, maskfile);
        if (imglist.size() != masklist.size())
            fail(stdout, "Error: image list %s holds %zu names and mask list %s holds %zu\n",
                 imgfile.c_str(), imglist.size(), maskfile.c_str(), masklist.size());
    } else {
        imglist.push_back(imgfile);
        masklist.push_back(maskfile);
    }

    NiftiIO nii, niiMask;
    std::cout << separator << "add images descriptor " << std::endl;
    for (size_t i = 0; i < masklist.size(); ++i) {
        std::cout << " ---- " << imglist[i] << "\t\t" << masklist[i] << std::endl;
        const TrainingPair pair = loadPair(nii, niiMask, hogsvm, imglist[i], masklist[i]);
        hogsvm.addImage(pair.image, pair.mask, incr, pair.psImg);
    }

    const double nf0 = hogsvm.getNfeatures();
    printTrainSeparator(hogsvm);
    requireBothLabels(hogsvm);
    trainWith(hogsvm, svmC, useweight);

    // Hard negatives: score every training image with the detector just
    // trained, add its false positives, train again with C grown in
    // proportion to the number of samples.
    // The segmentation classifier scores nothing without centre points, so
    // its rounds find no false positive and train again on the same samples.
    for (int round = 0; round < lboost; ++round) {
        std::cout << separator << "lboost: add false positive " << std::endl;
        const int before = hogsvm.getNfeatures();
        for (size_t i = 0; i < masklist.size(); ++i) {
            const TrainingPair pair = loadPair(nii, niiMask, hogsvm, imglist[i], masklist[i]);
            cv::Mat svmout;
            hogsvm.applysvm(pair.image, svmout, pair.psImg, nullptr);
            hogsvm.addFalsePositive(svmout, pair.image, pair.mask, pair.psImg, fpthresh, true);
        }
        printTrainSeparator(hogsvm);
        const int nf = hogsvm.getNfeatures();
        // Hard negatives carry no position or context descriptor.
        if (seg && nf != before)
            fail(stdout, "Error: the segmentation classifier cannot train on the %d hard "
                         "negatives found above fpthresh %g\n",
                 nf - before, fpthresh);
        trainWith(hogsvm, static_cast<float>(static_cast<double>(nf * svmC) / nf0), useweight);
    }

    try {
        hogsvm.save(outroot);
    } catch (const cv::Exception& e) {
        fail(stdout, "Error: %s\n", e.err.c_str());
    }
    ZEVRA_TRACE(outroot);
    return 0;
}
