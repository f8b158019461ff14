#include "TrainingSession.h"

#include "CommandLine.h"
#include "Mat3D.h"
#include "Orientation.h"
#include "OutputFile.h"
#include "Report.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

namespace zevra {

namespace {

const char* const separator = " ------------------------------------ ";

void requirePositive(const char* name, double value)
{
    if (!(std::isfinite(value) && value > 0))
        fail(stdout, "Error: %s is %g and must be positive\n", name, value);
}

// The three fields of an option value "a:b:c" (option `name`); any other
// number of colons is an Error.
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

// Field `token` of option `name`'s value `value` as a number (a whole one
// with `whole`); anything else is an Error naming the option.
double fieldNumber(const char* name, const std::string& value, const std::string& token,
                   bool whole)
{
    if (whole) {
        if (const std::optional<int> x = parseWholeNumber(token))
            return *x;
        fail(stdout, "Error: -%s=%s: %s is not a whole number\n", name, value.c_str(),
             token.c_str());
    }
    if (const std::optional<double> x = parseNumber(token))
        return *x;
    fail(stdout, "Error: -%s=%s: %s is not a number\n", name, value.c_str(), token.c_str());
}

void parseAddRot(HOGSVM& hogsvm, const std::string& addrot)
{
    const std::array<std::string, 3> token = threeFields("addrot", addrot);
    const int nr = static_cast<int>(fieldNumber("addRot", addrot, token[0], true));
    const double ampl = fieldNumber("addRot", addrot, token[1], false);
    const int size = static_cast<int>(fieldNumber("addRot", addrot, token[2], true));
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
    const MultipleKernel::KernelType kt = MultipleKernel::str2ker(ker.c_str());
    if (kt == MultipleKernel::UNKNOWN)
        fail(stdout, "unknown segmentation kernel: %s\n", ker.c_str());
    const HOGSeg::FeatType feats[] = {HOGSeg::HOG1, HOGSeg::HOG2, HOGSeg::POS};
    const HOGSeg::FeatType* ft =
        std::find_if(std::begin(feats), std::end(feats),
                     [&](HOGSeg::FeatType f) { return feat == HOGSeg::featName(f); });
    if (ft == std::end(feats))
        fail(stdout, "unknown feature type: %s\n", feat.c_str());
    const double sigma = fieldNumber("segker", segker, token[2], false);
    // The polynomial degree is always 2.
    const HOGSeg::KerData k{*ft, kt, sigma, 2};
    const std::string problem = HOGSeg::kernelProblem(hogseg.kersData, k);
    if (!problem.empty())
        fail(stdout, "Error: segker %s: %s\n", segker.c_str(), problem.c_str());
    hogseg.addKernel(k.ft, k.kt, k.sigma, k.deg);
}

// `volume`, just read by `nii` from `file` with pixel size `ps`, reordered by
// its own header into the axial frame (pixel sizes follow the axes).
cv::Mat toAxialFrame(const NiftiIO& nii, const cv::Mat& volume, double* ps, const std::string& file)
{
    const Orientation frame(Orientation::axisCodes(Orientation::required(nii, file, "-axial")));
    double aps[4];
    frame.axialPixelSize(ps, aps);
    std::copy(aps, aps + 4, ps);
    return frame.toAxial(volume);
}

void printTrainSeparator(const HOGSVM& hogsvm)
{
    Say(Channel::Info) << separator << "train " << hogsvm.getNfeatures() << "\n";
}

// Training needs both labels.
void requireBothLabels(const HOGSVM& hogsvm)
{
    const int npos = hogsvm.getNPosfeatures(), n = hogsvm.getNfeatures();
    if (npos == 0 || npos == n) {
        std::ostringstream os;
        os << "ERROR : need at least 1 positive and 1 negative \n"
           << "  nb of positive : " << npos << "\n"
           << "  nb of negative : " << n - npos << "\n";
        throw Error(Error::Stream::Out, os.str());
    }
}

} // namespace

TrainingSession::TrainingSession(const TrainingOptions& options) : opt(options)
{
    if (opt.app != "detect" && opt.app != "seg" && opt.app != "seg012")
        fail(stdout, "Error: app is %s and must be seg, seg012 or detect\n", opt.app.c_str());
    // Every call below goes through the base class, so that the classifier
    // chosen by app decides what runs.
    seg = opt.app != "detect";
    hogsvm = seg ? static_cast<HOGSVM*>(&hogseg) : &hogdetect;
    parseAddRot(*hogsvm, opt.addRot);
    if (seg)
        configureSeg();
    configureHOG();
    requirePositive("svmC", opt.svmC);
    if (opt.incr < 1)
        fail(stdout, "Error: incr is %d and must be at least 1\n", opt.incr);
    const double pstrain[2] = {opt.ps0, opt.ps1};
    if (const std::string problem = HOGCompute::trainingPixelSizeProblem(pstrain); !problem.empty())
        fail(stdout, "Error: %s\n", problem.c_str());
    if (opt.lboost < 0)
        fail(stdout, "Error: lboost is %d and must be 0 or more\n", opt.lboost);
    if (!(opt.fpmargin >= 0 && opt.fpmargin <= TrainingOptions::maxFpMargin))
        fail(stdout, "Error: fpmargin is %g and must be 0 to %g mm\n", opt.fpmargin,
             TrainingOptions::maxFpMargin);
    hogsvm->addImgOpt.fpMargin = opt.fpmargin;
    hogsvm->setPixelSize(pstrain);
    hogsvm->axialFrame = opt.axial;
    configurePositives();
}

// Where the detector's positive goes in each slice, and the negatives near
// it. The segmentation classifier samples a grid labelled by the mask
// instead.
void TrainingSession::configurePositives()
{
    if (opt.poscentre != "box" && opt.poscentre != "mass")
        fail(stdout, "Error: poscentre is %s and must be box or mass\n", opt.poscentre.c_str());
    if (opt.nearneg < 0 || opt.nearneg > TrainingOptions::maxNearNegatives)
        fail(stdout, "Error: nearneg is %d and must be 0 to %d\n", opt.nearneg,
             TrainingOptions::maxNearNegatives);
    if (seg && (opt.poscentre != "box" || opt.nearneg != 0))
        fail(stdout, "Error: -poscentre and -nearneg apply to -app=detect only\n");
    if (opt.solver != "opencv" && opt.solver != "dcd")
        fail(stdout, "Error: solver is %s and must be opencv or dcd\n", opt.solver.c_str());
    if (seg && (opt.borderneg || opt.solver != "opencv"))
        fail(stdout, "Error: -borderneg and -solver apply to -app=detect only\n");
    hogdetect.addImgOpt.posAtMass = opt.poscentre == "mass";
    hogdetect.addImgOpt.nearNeg = opt.nearneg;
    hogdetect.addImgOpt.borderNeg = opt.borderneg;
    hogdetect.solver = opt.solver == "dcd" ? HOGSVM::Solver::dcd : HOGSVM::Solver::opencv;
    if (!(opt.refinemm > 0 && opt.refinemm <= HOGCompute::maxRefineRadius))
        fail(stdout, "Error: refinemm is %g and must be above 0 and at most %g mm\n", opt.refinemm,
             HOGCompute::maxRefineRadius);
    if (opt.refine.empty())
        return;
    if (seg)
        fail(stdout, "Error: -refine applies to -app=detect only\n");
    if (const std::string problem = HOGCompute::refineProblem(opt.refine, opt.refinemm);
        !problem.empty())
        fail(stdout, "Error: %s\n", problem.c_str());
    hogdetect.refineModel = opt.refine;
    hogdetect.refineRadius = opt.refinemm;
}

// The segmentation classifier's own settings: the half size of the training
// region around each slice's centre, the three-class mask, the kernels.
void TrainingSession::configureSeg()
{
    hogseg.setTrainSize(cv::Size(opt.trainsize, opt.trainsize));
    hogseg.setSeg012(opt.app == "seg012");
    parseSegKer(hogseg, opt.segker[0]);
    for (size_t i = 1; i < opt.segker.size(); ++i)
        if (!opt.segker[i].empty())
            parseSegKer(hogseg, opt.segker[i]);
    const std::string problem = HOGSeg::kernelListProblem(hogseg.kersData);
    if (!problem.empty())
        fail(stdout, "Error: %s\n", problem.c_str());
}

// Checks that OpenCV can build a descriptor from the settings and installs them.
void TrainingSession::configureHOG()
{
    const int nb = opt.hognbin, cs = opt.hogcs, bs = opt.hogbs, bstr = opt.hogbstr, ws = opt.hogws;
    const bool sg = opt.hogsg;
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
    Say(Channel::Info) << "winSize: " << hogsvm->initHOG(nb, bs, cs, bstr, ws, sg) << "\n";
    if (const std::string problem = HOGCompute::descriptorProblem(hogsvm->hog); !problem.empty())
        fail(stdout, "Error: %s\n", problem.c_str());
}

std::vector<std::string> TrainingSession::readFileList(const std::string& listfile)
{
    Say(Channel::Info) << "read " << listfile << "\n";
    std::ifstream in(listfile);
    if (!in || std::filesystem::is_directory(listfile))
        fail(stdout, "Error: list file %s cannot be read\n", listfile.c_str());
    std::vector<std::string> names;
    for (std::string name; in >> name;) {
        names.push_back(name);
        Say(Channel::Info) << name << "\n";
    }
    if (in.bad())
        fail(stdout, "Error: list file %s cannot be read\n", listfile.c_str());
    if (names.empty())
        fail(stdout, "Error: list file %s holds no file name\n", listfile.c_str());
    Say(Channel::Info) << "the size of the image list " << names.size() << "\n";
    return names;
}

// The model is only written at the very end: a place that cannot take it is
// reported before any work is done. Permissions alone do not tell (root
// ignores them), so a file is created there and removed again.
void TrainingSession::checkModelWritable(const std::string& modelfile)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    OutputFile probe(modelfile);
    if (fs::is_directory(modelfile, ec) || !probe.open())
        fail(stdout, "Error: cannot write model file %s\n", modelfile.c_str());
}

// Collection reads the mask slice of each image slice and resamples every
// slice to the training pixel size: the pair must agree in size and the image
// slices must be resampled to at least one pixel and to a size that fits.
void TrainingSession::checkPair(const TrainingPair& pair, const std::string& imgfile,
                                const std::string& maskfile) const
{
    const Mat3D image(pair.image), mask(pair.mask);
    const cv::Size slice = image.getslice(0, 0).size();
    if (slice != mask.getslice(0, 0).size() || image.getnslice() != mask.getnslice())
        fail(stdout, "Error: image %s (%s) and mask %s (%s) differ in size\n", imgfile.c_str(),
             sizeText(pair.image).c_str(), maskfile.c_str(), sizeText(pair.mask).c_str());
    const std::string problem = hogsvm->rescaleProblem(slice, pair.psImg);
    if (!problem.empty())
        fail(stdout, "Error: image %s %s\n", imgfile.c_str(), problem.c_str());
}

// The image rescaled linearly to 8-bit 0..255, the mask converted to 8-bit
// without rescaling; with `axial`, each reordered by its own header into the
// axial frame.
TrainingPair TrainingSession::loadPair(const std::string& imgfile, const std::string& maskfile)
{
    TrainingPair pair;
    pair.image = nii.load(imgfile.c_str(), pair.psImg, CV_8U, 0, 255, -1);
    pair.mask = niiMask.load(maskfile.c_str(), pair.psMask, CV_8U, -1);
    if (opt.axial) {
        pair.image = toAxialFrame(nii, pair.image, pair.psImg, imgfile);
        pair.mask = toAxialFrame(niiMask, pair.mask, pair.psMask, maskfile);
    }
    checkPair(pair, imgfile, maskfile);
    return pair;
}

TrainingPair TrainingSession::pairOf(const cv::Mat& image, const cv::Mat& mask, const double* psImg,
                                     const double* psMask, const std::string& imgname,
                                     const std::string& maskname) const
{
    TrainingPair pair;
    pair.image = NiftiIO::rescaled(image, CV_8U, 0, 255);
    mask.convertTo(pair.mask, CV_8U);
    std::copy(psImg, psImg + 4, pair.psImg);
    std::copy(psMask, psMask + 4, pair.psMask);
    checkPair(pair, imgname, maskname);
    return pair;
}

float TrainingSession::roundC(float svmC, int nf, double nf0)
{
    return static_cast<float>(static_cast<double>(nf * svmC) / nf0);
}

float TrainingSession::weightPos(int npos, int n, bool useweight)
{
    return useweight ? static_cast<float>(npos / static_cast<double>(n)) : 0.5f;
}

// Sets C and the class weights, then trains. With `useweight`, weightpos is
// the share of positives, so each class trains with C times the share of the
// other class: the rarer class (usually the positives) weighs more, which is
// what balancing unbalanced data needs. Otherwise both train with C / 2.
void TrainingSession::trainWith(float C)
{
    const float weightpos =
        weightPos(hogsvm->getNPosfeatures(), hogsvm->getNfeatures(), opt.useweight);
    hogsvm->initSVMParams(C, weightpos);
    // Nine digits give back the exact float.
    Say(Channel::Info) << std::setprecision(9) << "svm C: " << C << "  weightpos: " << weightpos
                       << "\n";
    hogsvm->train();
}

void TrainingSession::train(size_t count, const PairLoader& load)
{
    Say(Channel::Info) << separator << "add images descriptor \n";
    for (size_t i = 0; i < count; ++i) {
        const TrainingPair pair = load(i, true);
        hogsvm->addImage(pair.image, pair.mask, opt.incr, pair.psImg);
    }

    const double nf0 = hogsvm->getNfeatures();
    printTrainSeparator(*hogsvm);
    requireBothLabels(*hogsvm);
    trainWith(opt.svmC);

    // Hard negatives: score every training image with the detector just
    // trained, add its false positives, train again with C grown in
    // proportion to the number of samples.
    // The segmentation classifier scores nothing without centre points, so
    // its rounds find no false positive and train again on the same samples.
    for (int round = 0; round < opt.lboost; ++round) {
        Say(Channel::Info) << separator << "lboost: add false positive \n";
        const int before = hogsvm->getNfeatures();
        for (size_t i = 0; i < count; ++i) {
            const TrainingPair pair = load(i, false);
            cv::Mat svmout;
            hogsvm->applysvm(pair.image, svmout, pair.psImg, nullptr);
            hogsvm->addFalsePositive(svmout, pair.image, pair.mask, pair.psImg, opt.fpthresh, true);
        }
        printTrainSeparator(*hogsvm);
        const int nf = hogsvm->getNfeatures();
        // Hard negatives carry no position or context descriptor.
        if (seg && nf != before)
            fail(stdout,
                 "Error: the segmentation classifier cannot train on the %d hard negatives "
                 "found above fpthresh %g\n",
                 nf - before, opt.fpthresh);
        trainWith(roundC(opt.svmC, nf, nf0));
    }
}

void TrainingSession::run()
{
    Say(Channel::Info) << "args:\n" << opt.outroot << "\n" << opt.image << "\n" << opt.mask << "\n";
    if (opt.outroot.empty())
        fail(stdout, "Error: the output root name is empty\n");
    checkModelWritable(opt.outroot + ".yml");

    std::vector<std::string> imglist, masklist;
    if (opt.list) {
        imglist = readFileList(opt.image);
        masklist = readFileList(opt.mask);
        if (imglist.size() != masklist.size())
            fail(stdout, "Error: image list %s holds %zu names and mask list %s holds %zu\n",
                 opt.image.c_str(), imglist.size(), opt.mask.c_str(), masklist.size());
    } else {
        imglist.push_back(opt.image);
        masklist.push_back(opt.mask);
    }

    train(masklist.size(), [&](size_t i, bool collecting) {
        if (collecting)
            Say(Channel::Info) << " ---- " << imglist[i] << "\t\t" << masklist[i] << "\n";
        return loadPair(imglist[i], masklist[i]);
    });

    try {
        hogsvm->save(opt.outroot);
    } catch (const cv::Exception& e) {
        fail(stdout, "Error: %s\n", e.err.c_str());
    }
}

} // namespace zevra
