// Segmentation classifier: a kernel SVM that decides, for every voxel of a
// square around a slice's centre point, whether it belongs to the structure
// marked in the training masks.
//
// A sample combines up to three features, each compared by its own member of
// a product kernel (MultipleKernel):
// - POS: the voxel's position relative to the slice's centre point;
// - HOG1: the descriptor of the window centred on the voxel, with the
//   detector's own settings (`hog`);
// - HOG2: the context descriptor of the slice, one window centred on the
//   centre point with the settings of `hog2`. Samples carry it as a row index
//   into `dataHog2`, so a slice's samples share one stored descriptor.
#pragma once

#include "HOGSVM.h"
#include "MultipleKernel.h"

#include <string>
#include <vector>

namespace zevra {

class HOGSeg : public HOGSVM {
public:
    enum FeatType { POS = 0, HOG1 = 1, HOG2 = 2 };

    struct KerData {
        FeatType ft;
        MultipleKernel::KernelType kt;
        double sigma;
        int deg;
    };

    // The records of one sample: its row of trainPos (P), its sample of the
    // base store (H1) and its row of dataHog2 (H2).
    struct IdxMix {
        enum { P = 0, H1 = 1, H2 = 2 };
        int idx[3];
    };

    HOGSeg();
    ~HOGSeg() override;

    // After the HOG part: "HOG2", the kernel list, "dataHog2" (with a HOG2
    // kernel), "HOGSegb", "HOGSegyalpha", "HOGSegsv".
    void write(cv::FileStorage& fs) const override;
    // Reads what write() writes. A model that cannot score (see scoringProblem)
    // is refused with a cv::Exception naming the fault; an unknown kernel name
    // also prints a trace line first.
    void read(cv::FileStorage& fs) override;
    // Base collection (HOG1 windows labelled by the mask around `c`), plus the
    // slice's context descriptor, the relative positions and one index record
    // per sample.
    void addImage2D(const cv::Mat& img, const cv::Mat& mask, const cv::Point& c, int inc,
                    VecPoint& tlcorners) override;
    // Trains the kernel SVM on every collected sample and keeps its support
    // vectors `sv`, coefficients `yalpha` and offset `b`, signed so that the
    // score b + sum(yalpha K(sv, x)) is positive for the positives.
    void train() override;
    // Scores every voxel of the square of half size segPatchSize05 around
    // `ctrPt` (none when ctrPt.x < 0); the rest of `svmout` is -1000. Only
    // reads the object, so slices may be scored in parallel.
    void applysvm2D(const cv::Mat& img, cv::Mat& svmout, std::vector<double>& foundWeights,
                    VecPoint& tlcorners, const cv::Point& ctrPt) const override;

    // Appends a kernel (at most three, in the feature order POS, HOG2, HOG1).
    void addKernel(FeatType ft, MultipleKernel::KernelType k, double sigma, int deg);
    // Half size of the region around the centre point that gives HOG1 samples;
    // a negative component means no limit along that axis.
    void setTrainSize(cv::Size s);

    // Why `k` cannot follow the kernels of `list`, or an empty string: more
    // than three kernels, an unknown feature or kernel type, a sigma that is
    // not positive for a kernel that divides by it, a feature given twice or
    // out of the order POS, HOG2, HOG1 (the order of the sample matrix's
    // blocks, which the members must follow).
    static std::string kernelProblem(const std::vector<KerData>& list, const KerData& k);
    // Why `list` as a whole cannot train or score, or an empty string: the
    // problems above, no kernel at all, or a HOG2 kernel alone (its samples
    // would be one per slice while the labels are one per window).
    static std::string kernelListProblem(const std::vector<KerData>& list);
    static const char* featName(FeatType ft);

    // Fills `mkernel` with one member per kernel of kersData, a HOG2 member
    // comparing row H2 of dataHog2 with row H2 of `vh2`. Returns dimfeat, the
    // length of a sample vector.
    int initMKernel(MultipleKernel& mkernel, const cv::Mat& vh2) const;
    // The ns x dimfeat CV_32F sample matrix: blocks POS (2 columns), HOG2 (1,
    // the index itself), HOG1 (descriptor size), each when used, row i built
    // from the records mix[i].
    cv::Mat createSamplesMatrix(int ns, int dimfeat, const VecPoint& dataP,
                                const std::vector<float>& dataH1, const std::vector<float>& dataH2,
                                const std::vector<IdxMix>& mix) const;
    // Fills the block of `fullMat` from column `offset`: row i gets row
    // mix[i].idx[mixidx] of `feature` (viewed as nsamples rows), or the index
    // itself when `feature` is empty.
    void completeSamplesMatrix(const VecPoint& feature, int nsamples, cv::Mat& fullMat, int offset,
                               const std::vector<IdxMix>& mix, int mixidx) const;
    void completeSamplesMatrix(const std::vector<float>& feature, int nsamples, cv::Mat& fullMat,
                               int offset, const std::vector<IdxMix>& mix, int mixidx) const;

    std::vector<KerData> kersData;
    cv::Size segPatchSize05 = cv::Size(15, 15);
    cv::Mat sv;     // support vectors, one per row, CV_32F
    cv::Mat yalpha; // 1 x nsv coefficients, CV_32F
    double b = 0;
    VecPoint trainPos; // window centre of every sample relative to its slice's centre
    HOGCompute hog2;   // context descriptor settings and store
    cv::Mat dataHog2;  // context descriptors, one per row, CV_32F
    bool useHog1 = false, useHog2 = false, usePos = false;
    std::vector<IdxMix> idxMix;

private:
    int featWidth(FeatType ft) const;
    // Why the model just read cannot score, or an empty string.
    std::string scoringProblem() const;
};

} // namespace zevra
