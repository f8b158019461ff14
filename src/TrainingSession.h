// Training a model from image and mask volumes: the settings checked and
// installed in a classifier (the linear detector, or the segmentation
// classifier of "seg" and "seg012"), sample collection, training, the rounds
// of hard negatives with C grown in proportion to the samples, and the model
// file written at the end.
#pragma once

#include "HOGDetect.h"
#include "HOGSeg.h"
#include "NiftiIO.h"

#include <opencv2/core.hpp>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace zevra {

struct TrainingOptions {
    std::string app = "detect";        // detect, seg or seg012
    std::string addRot = "0:360:0";    // rotated copies, nrot:ampl:size
    int trainsize = -1;                // seg, seg012: half size of the training region, -1 none
    std::array<std::string, 3> segker; // seg, seg012: feature:kernel:sigma; the
                                       // second and third may be empty
    int hognbin = 9, hogcs = 4, hogbs = 8, hogbstr = 8, hogws = 32;
    bool hogsg = false; // signed gradient
    float svmC = 1000;
    int incr = 50;           // sampling step in pixels of the resampled slice
    float fpthresh = 0;      // response above which a voxel outside the mask is a hard negative
    // Hard negatives at least this many millimetres from the mask, none on
    // slices with an empty mask (0: anywhere outside the mask).
    double fpmargin = 0;
    static constexpr double maxFpMargin = 200;
    bool useweight = false;  // weigh each class by the other class's share
    double ps0 = 1, ps1 = 1; // training pixel size: row, column spacing
    int lboost = 0;          // rounds of hard negatives
    bool axial = false;      // reorder the volumes by their headers so slices are axial
    // detect: where the positive of a slice goes, "box" (the centre of the
    // mask's bounding box) or "mass" (its centre of mass).
    std::string poscentre = "box";
    int nearneg = 0; // detect: negatives per slice near the positive, inside the mask's box
    // detect: negatives on the slices' borders and hard negatives up to them
    // (HOGCompute::AddImgOpt::borderNeg).
    bool borderneg = false;
    // detect: what trains the linear detector, "opencv" or "dcd" (dual
    // coordinate descent, see LinearSolver.h).
    std::string solver = "opencv";
    // The most near negatives per slice: more angles only repeat positions.
    static constexpr int maxNearNegatives = 64;
    // detect: a refining model to name in the model file (empty: none), and
    // the radius in mm within which it moves a point.
    std::string refine;
    double refinemm = 2;
    // For run(): the model is outroot + ".yml"; image and mask are volumes,
    // or with `list` text files of volume names.
    std::string outroot, image, mask;
    bool list = false;
};

// An image, rescaled to 8 bits 0..255, and its 8-bit mask, with their pixel
// sizes (row, column, slice spacing, time step).
struct TrainingPair {
    cv::Mat image, mask;
    double psImg[4] = {1, 1, 1, 1};
    double psMask[4] = {1, 1, 1, 1};
};

class TrainingSession {
public:
    // Checks the settings and installs them in the classifier `app` names, in
    // this order: app, addRot, the kernels (seg, seg012), the descriptor
    // settings (a trace line, then "winSize: [w x h]"), svmC, incr, the
    // pixel size, lboost, poscentre and nearneg. Each fault is an Error.
    explicit TrainingSession(const TrainingOptions& options);
    TrainingSession(const TrainingSession&) = delete;
    TrainingSession& operator=(const TrainingSession&) = delete;

    bool segmentation() const { return seg; }
    // The classifier being trained: a HOGDetect, or a HOGSeg for seg and seg012.
    HOGSVM& classifier() { return *hogsvm; }
    const HOGDetect& detector() const { return hogdetect; }

    // The tool's whole run: prints the arguments, checks that the model file
    // can be written, reads the list files, trains on the pairs and writes
    // the model file (only then).
    void run();

    // Reads a pair again for training (once for collection, `collecting`, and
    // once per round of hard negatives).
    using PairLoader = std::function<TrainingPair(size_t index, bool collecting)>;
    // Collects the samples of `count` pairs, trains, then runs the rounds of
    // hard negatives. Too few samples of a label is an Error.
    void train(size_t count, const PairLoader& load);

    // Reads the pair from files; with `axial` each volume is reordered by its
    // own header. A pair the classifier cannot train on is an Error.
    TrainingPair loadPair(const std::string& imgfile, const std::string& maskfile);
    // The pair from volumes in memory (any depth; the image is rescaled to
    // 0..255, the mask converted), checked like loadPair's.
    TrainingPair pairOf(const cv::Mat& image, const cv::Mat& mask, const double* psImg,
                        const double* psMask, const std::string& imgname,
                        const std::string& maskname) const;

    // C of a round of hard negatives: svmC grown in proportion to the
    // number of samples, nf of them now against nf0 after collection (the
    // product taken in float, the division in double).
    static float roundC(float svmC, int nf, double nf0);
    // The weight of the negatives' C: with `useweight` the share of
    // positives among the samples, otherwise 0.5.
    static float weightPos(int npos, int n, bool useweight);
    // An Error "Error: cannot write model file NAME" when no file can be
    // created where `modelfile` goes: the place is tried by creating (and
    // removing) a file there, which holds for every user, root included.
    static void checkModelWritable(const std::string& modelfile);
    // The white-space separated names of list file `listfile`, printed as
    // they are read; an unreadable or empty list is an Error.
    static std::vector<std::string> readFileList(const std::string& listfile);

private:
    void configureSeg();
    void configureHOG();
    void configurePositives();
    void checkPair(const TrainingPair& pair, const std::string& imgfile,
                   const std::string& maskfile) const;
    void trainWith(float C);

    TrainingOptions opt;
    bool seg;
    HOGSeg hogseg;
    HOGDetect hogdetect;
    HOGSVM* hogsvm;
    NiftiIO nii, niiMask;
};

} // namespace zevra
