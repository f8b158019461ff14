/*
 * Gathers labelled samples slice by slice, trains a kernel SVM on them and scores the voxels
 * around a slice's centre point with it. addImage2D fills parallel stores tied together by idxMix;
 * train turns them into one float matrix and keeps sv, yalpha and b. applysvm2D builds rows of the
 * same layout for a new slice and sums their kernel values against sv. Kernels must be added
 * before the first image is collected, because they decide what is stored. read fills the members
 * train would and checks them, so scoring needs one of the two first.
 */
#include "HOGSeg.h"

#include "ModelFile.h"
#include "Report.h"

#include <algorithm>
#include <cmath>

namespace zevra {

namespace {

// The SVM receives the kernel through a shared pointer that must not delete
// it: the kernel lives on the stack of train().
void doNotDelete(cv::ml::SVM::Kernel*) {}

// Position of a feature's block in the sample matrix: POS, HOG2, HOG1.
int blockRank(HOGSeg::FeatType ft)
{
    // The enum values cannot serve as ranks: HOG1 is 1 and HOG2 is 2, yet the HOG2 block comes
    // before the HOG1 block.
    switch (ft) {
    case HOGSeg::POS:
        return 0;
    case HOGSeg::HOG2:
        return 1;
    default:
        return 2;
    }
}

bool knownFeature(int ft)
{
    return ft == HOGSeg::POS || ft == HOGSeg::HOG1 || ft == HOGSeg::HOG2;
}

// Fills the block of `fullMat` from column `offset` with the rows of `data`
// (count values viewed as nsamples rows) that the records select, or with the
// selected indices themselves when `data` is empty.
template <typename T>
void fillBlock(const T* data, size_t count, int nsamples, cv::Mat& fullMat, int offset,
               const std::vector<HOGSeg::IdxMix>& mix, int mixidx)
{
    CV_Assert(fullMat.type() == CV_32FC1);
    CV_Assert(mix.size() <= static_cast<size_t>(fullMat.rows));
    CV_Assert(offset >= 0 && mixidx >= 0 && mixidx < 3);
    // With no data the block is a single column of record numbers. A float holds whole numbers
    // exactly up to 16777216, so a row number below that survives the conversion.
    if (count == 0) {
        CV_Assert(offset < fullMat.cols);
        for (size_t i = 0; i < mix.size(); ++i)
            fullMat.at<float>(static_cast<int>(i), offset) = static_cast<float>(mix[i].idx[mixidx]);
        return;
    }
    // The row width is derived, not passed: 5 points arrive as 10 ints, and with nsamples 5 each
    // row is 2 wide. A store out of step with the sample count fails here unless its size still
    // divides evenly.
    CV_Assert(nsamples > 0 && count % nsamples == 0);
    const size_t width = count / nsamples;
    CV_Assert(offset + width <= static_cast<size_t>(fullMat.cols));
    for (size_t i = 0; i < mix.size(); ++i) {
        const int row = mix[i].idx[mixidx];
        CV_Assert(row >= 0 && row < nsamples);
        const T* src = data + row * width;
        float* dst = fullMat.ptr<float>(static_cast<int>(i)) + offset;
        for (size_t k = 0; k < width; ++k)
            dst[k] = static_cast<float>(src[k]);
    }
}

std::string key(const char* name, size_t i)
{
    // key("HOGSegKerSig", 1) gives "HOGSegKerSig_1". Both write and read build their names here,
    // which keeps them in agreement.
    return cv::format("%s_%d", name, static_cast<int>(i));
}

} // namespace

HOGSeg::HOGSeg()
{
    // HOG1 samples: every grid position around the centre, labelled by the mask.
    addImgOpt.posOnly = false;
    addImgOpt.posIsCenter = false;
    addImgOpt.trainSize = cv::Size(-1, -1);
    // The context descriptor: one window per slice, centred on the centre point.
    hog2.addImgOpt.posOnly = true;
    hog2.addImgOpt.posIsCenter = true;
    hog2.addImgOpt.trainSize = cv::Size(-1, -1);
    hog2.addImgOpt.centerShiftMax = 0;
    hog2.addImgOpt.centerShiftIncr = 1;
}

HOGSeg::~HOGSeg() = default;

// ---- Configuration ----

void HOGSeg::addKernel(FeatType ft, MultipleKernel::KernelType k, double sigma, int deg)
{
    // Only the number of kernels is checked here. The caller keeps the feature order, which
    // kernelProblem can test beforehand. The flags steer collection, so a POS kernel added after
    // some images would leave trainPos shorter than the sample store.
    kersData.push_back(KerData{ft, k, sigma, deg});
    useHog1 = useHog1 || ft == HOG1;
    useHog2 = useHog2 || ft == HOG2;
    usePos = usePos || ft == POS;
    CV_Assert(kersData.size() <= 3);
}

void HOGSeg::setTrainSize(cv::Size s)
{
    // This limits the base collection only; hog2 has its own options and keeps its single window
    // per slice.
    addImgOpt.trainSize = s;
}

const char* HOGSeg::featName(FeatType ft)
{
    switch (ft) {
    case POS:
        return "POS";
    case HOG1:
        return "HOG1";
    case HOG2:
        return "HOG2";
    }
    return "UNKNOWN";
}

std::string HOGSeg::kernelProblem(const std::vector<KerData>& list, const KerData& k)
{
    if (list.size() >= 3)
        return "more than three kernels";
    if (!knownFeature(k.ft))
        return cv::format("unknown feature code %d", static_cast<int>(k.ft));
    const std::string kname = MultipleKernel::ker2str(k.kt);
    if (kname == "UNKNOWN")
        return cv::format("unknown kernel type %d", static_cast<int>(k.kt));
    // Every member but the linear one divides by sigma.
    if (k.kt != MultipleKernel::LIN && !(std::isfinite(k.sigma) && k.sigma > 0))
        return cv::format("sigma of a %s kernel must be positive, got %g", kname.c_str(), k.sigma);
    // Equal ranks pass the order test, so a repeated feature needs its own test first. For a list
    // of POS and HOG1, a new HOG2 is refused because HOG1 has rank 2 and HOG2 rank 1.
    for (const KerData& before : list) {
        if (before.ft == k.ft)
            return cv::format("feature %s is given twice", featName(k.ft));
        if (blockRank(before.ft) > blockRank(k.ft))
            return cv::format("features must come in the order POS, HOG2, HOG1 (%s after %s)",
                              featName(k.ft), featName(before.ft));
    }
    return std::string();
}

std::string HOGSeg::kernelListProblem(const std::vector<KerData>& list)
{
    if (list.empty())
        return "no segmentation kernel";
    // Each kernel is judged against those before it, so the number in the message counts from 0: a
    // fourth kernel is reported as "kernel 3".
    std::vector<KerData> before;
    for (const KerData& k : list) {
        const std::string problem = kernelProblem(before, k);
        if (!problem.empty())
            return cv::format("kernel %d: %s", static_cast<int>(before.size()), problem.c_str());
        before.push_back(k);
    }
    if (list.size() == 1 && list[0].ft == HOG2)
        return "a HOG2 kernel alone cannot classify voxels: add a POS or HOG1 kernel";
    return std::string();
}

// ---- Collection ----

void HOGSeg::addImage2D(const cv::Mat& img, const cv::Mat& mask, const cv::Point& c, int inc,
                        VecPoint& tlcorners)
{
    // Both counts are taken before the base class appends. f0 becomes the store index of this
    // slice's first sample, and firstCorner skips corners the caller already had in the list.
    const int f0 = getNfeatures();
    const size_t firstCorner = tlcorners.size();
    HOGCompute::addImage2D(img, mask, c, inc, tlcorners);
    const int h2before = hog2.getNfeatures();
    if (useHog2) {
        VecPoint scratch;
        hog2.addImage2D(img, mask, c, 1, scratch);
    }
    // Read after hog2 has collected, so it names the newest context row. Without a HOG2 kernel the
    // value is stored but not used for the sample matrix.
    const int h2row = hog2.getNfeatures() - 1;
    const int added = static_cast<int>(tlcorners.size() - firstCorner);
    if (usePos) {
        // Corner plus half window is the window centre. With c = (50, 40), half = (12, 12) and
        // corner (41, 30), the stored position is (3, 2), the same offset applysvm2D computes for
        // a voxel.
        const cv::Point half = halfWindow();
        for (int j = 0; j < added; ++j)
            trainPos.push_back(tlcorners[firstCorner + j] + half - c);
    }
    if (useHog1 || usePos) {
        // Relies on the base class adding one corner per sample, in store order. With f0 = 120 and
        // four context rows, the slice's third window gets the record {122, 122, 3}.
        for (int j = 0; j < added; ++j)
            idxMix.push_back(IdxMix{{f0 + j, f0 + j, h2row}});
    } else if (hog2.getNfeatures() > h2before) {
        // Only a context kernel: one record per slice that has a centre.
        idxMix.push_back(IdxMix{{0, 0, h2row}});
    }
}

// ---- Sample matrix and kernel ----

int HOGSeg::featWidth(FeatType ft) const
{
    switch (ft) {
    case POS:
        return 2;
    case HOG1:
        return static_cast<int>(hog.getDescriptorSize());
    case HOG2:
        return 1;
    }
    CV_Error(cv::Error::StsBadArg, cv::format("unknown feature code %d", static_cast<int>(ft)));
}

int HOGSeg::initMKernel(MultipleKernel& mkernel, const cv::Mat& vh2) const
{
    // Members take their columns in the order they are added, while createSamplesMatrix places its
    // blocks in a fixed order. The two agree only if kersData runs POS, HOG2, HOG1. With a
    // 36-value HOG1 descriptor, dimfeat is 2 + 1 + 36 = 39 and HOG1 starts at column 3.
    mkernel.clear();
    int dimfeat = 0;
    for (const KerData& k : kersData) {
        const int width = featWidth(k.ft);
        dimfeat += width;
        // A context member compares row H2 of dataHog2 with row H2 of vh2; the
        // others compare their blocks directly.
        if (k.ft == HOG2)
            mkernel.addKernel(k.kt, width, k.sigma, k.deg, dataHog2, vh2);
        else
            mkernel.addKernel(k.kt, width, k.sigma, k.deg, cv::Mat(), cv::Mat());
        ZEVRA_TRACE(dimfeat);
    }
    ZEVRA_TRACE(dimfeat);
    return dimfeat;
}

cv::Mat HOGSeg::createSamplesMatrix(int ns, int dimfeat, const VecPoint& dataP,
                                    const std::vector<float>& dataH1, const std::vector<float>&,
                                    const std::vector<IdxMix>& mix) const
{
    int width[3] = {0, 0, 0};
    for (const KerData& k : kersData)
        width[k.ft] = featWidth(k.ft);
    cv::Mat fullMat = cv::Mat::zeros(ns, dimfeat, CV_32FC1);
    int offset = 0;
    if (usePos) {
        completeSamplesMatrix(dataP, ns, fullMat, offset, mix, IdxMix::P);
        offset += width[POS];
    }
    if (useHog2) {
        // The empty vector is deliberate: it makes fillBlock write the row number, which the
        // context member later uses to look up the descriptor.
        completeSamplesMatrix(std::vector<float>(), ns, fullMat, offset, mix, IdxMix::H2);
        offset += width[HOG2];
    }
    if (useHog1)
        completeSamplesMatrix(dataH1, ns, fullMat, offset, mix, IdxMix::H1);
    return fullMat;
}

void HOGSeg::completeSamplesMatrix(const VecPoint& feature, int nsamples, cv::Mat& fullMat,
                                   int offset, const std::vector<IdxMix>& mix, int mixidx) const
{
    // A point is two consecutive ints, x then y.
    fillBlock(reinterpret_cast<const int*>(feature.data()), 2 * feature.size(), nsamples, fullMat,
              offset, mix, mixidx);
}

void HOGSeg::completeSamplesMatrix(const std::vector<float>& feature, int nsamples,
                                   cv::Mat& fullMat, int offset, const std::vector<IdxMix>& mix,
                                   int mixidx) const
{
    fillBlock(feature.data(), feature.size(), nsamples, fullMat, offset, mix, mixidx);
}

// ---- Training ----

void HOGSeg::train()
{
    CV_Assert(!kersData.empty());
    const int ns = getNfeatures();
    const cv::Mat labels(ns, 1, CV_32SC1, class_label.data());
    const int n2 = hog2.getNfeatures();
    // This is a view of hog2's store, not a copy. The store must stay unchanged while the trained
    // model is scored or written; after collecting more images, train again.
    dataHog2 = n2 == 0 ? cv::Mat() : cv::Mat(hog2.feature_vect, false).reshape(1, n2);

    // During training both arguments of a context member index dataHog2.
    MultipleKernel mkernel;
    const int dimfeat = initMKernel(mkernel, dataHog2);
    svm->setCustomKernel(cv::Ptr<cv::ml::SVM::Kernel>(&mkernel, doNotDelete));
    // Every label needs exactly one index record, otherwise rows and labels would not match.
    CV_Assert(ns == static_cast<int>(idxMix.size()));
    const cv::Mat fullSamples =
        createSamplesMatrix(ns, dimfeat, trainPos, feature_vect, hog2.feature_vect, idxMix);
    svm->train(fullSamples, cv::ml::ROW_SAMPLE, labels);

    cv::Mat alpha, svidx;
    // b takes OpenCV's offset unchanged. If b is 0.3 and sum(alpha K) is -1.2, OpenCV's decision
    // value is -1.5 and the score here is 0.3 + 1.2 = 1.5.
    b = svm->getDecisionFunction(0, alpha, svidx);
    CV_Assert(alpha.depth() == CV_64F && svidx.depth() == CV_32S);
    const cv::Mat allSv = svm->getSupportVectors();
    const int nsv = static_cast<int>(alpha.total());
    CV_Assert(static_cast<int>(svidx.total()) == nsv && allSv.cols == dimfeat);
    // OpenCV's decision value sum(alpha K) - b is positive for the smaller
    // label (-1) whatever the order of the samples; negating the coefficients
    // makes b + sum(yalpha K) positive for the positives (+1).
    sv.create(nsv, dimfeat, CV_32FC1);
    yalpha.create(1, nsv, CV_32FC1);
    for (int i = 0; i < nsv; ++i) {
        // svidx maps coefficient i to its row in OpenCV's list, so copying through it pairs row i
        // of sv with yalpha(i). sv already has the right size and type, so copyTo writes into it
        // in place.
        allSv.row(svidx.at<int>(i)).copyTo(sv.row(i));
        yalpha.at<float>(i) = static_cast<float>(-alpha.at<double>(i));
    }
}

// ---- Scoring ----

void HOGSeg::applysvm2D(const cv::Mat& img, cv::Mat& svmout, std::vector<double>&,
                        VecPoint& tlcorners, const cv::Point& ctrPt) const
{
    CV_Assert(svmout.type() == CV_32FC1 && svmout.size() == img.size());
    svmout.setTo(noScore);
    if (ctrPt.x < 0)
        return;
    const cv::Point half = halfWindow();
    // Both ends are inclusive. With a half size of 15 and the centre at (10, 50) in a 200 x 200
    // slice, x runs 0 to 25 and y 35 to 65, giving 806 voxels instead of 961. Only the voxels are
    // clamped; their windows may still reach past the border.
    const int y0 = std::max(ctrPt.y - segPatchSize05.height, 0);
    const int y1 = std::min(ctrPt.y + segPatchSize05.height, img.rows - 1);
    const int x0 = std::max(ctrPt.x - segPatchSize05.width, 0);
    const int x1 = std::min(ctrPt.x + segPatchSize05.width, img.cols - 1);
    VecPoint relPos;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            // tlcorners and relPos are matched by index, so the caller must pass tlcorners empty.
            tlcorners.emplace_back(x - half.x, y - half.y);
            relPos.emplace_back(x - ctrPt.x, y - ctrPt.y);
        }
    if (tlcorners.empty())
        return;
    const int nsamples = useHog1 || usePos ? static_cast<int>(tlcorners.size()) : 1;
    std::vector<IdxMix> mix(nsamples);
    // The context index is 0 for all samples because vecHog2 holds one descriptor. A support
    // vector with 7 in that column is compared as row 7 of dataHog2 against row 0 of vecHog2.
    for (int i = 0; i < nsamples; ++i)
        mix[i] = IdxMix{{i, i, 0}};
    // Descriptors as training computed them, so that windows reaching past the
    // slice border are described the same way in both.
    const std::vector<float> features =
        useHog1 ? collectionDescriptors(img, tlcorners) : std::vector<float>();
    const std::vector<float> hog2features =
        useHog2 ? hog2.collectionDescriptors(img, {ctrPt - hog2.halfWindow()})
                : std::vector<float>();
    // The slice's context descriptor as one column: row 0 of it, read as
    // wide as a row of dataHog2, is the whole descriptor.
    const cv::Mat vecHog2(hog2features, false);

    // The kernel is local: its caches make it unfit for sharing between slices.
    MultipleKernel mkernel;
    // vecHog2 shares the memory of hog2features, which therefore has to outlive every use of
    // mkernel.
    const int dimfeat = initMKernel(mkernel, vecHog2);
    const cv::Mat fullSamples =
        createSamplesMatrix(nsamples, dimfeat, relPos, features, hog2features, mix);
    CV_Assert(yalpha.type() == CV_32FC1 && sv.type() == CV_32FC1 && svmout.type() == CV_32FC1);
    // calc receives a bare pointer and steps through sv in strides of dimfeat floats, so the rows
    // must be packed without gaps and have exactly that width.
    CV_Assert(sv.cols == dimfeat && sv.isContinuous() && yalpha.total() == size_t(sv.rows));
    const int nsv = sv.rows;
    const float* coef = yalpha.ptr<float>();
    std::vector<float> ker(nsv);
    for (int s = 0; s < nsamples; ++s) {
        mkernel.calc(nsv, dimfeat, sv.ptr<float>(), fullSamples.ptr<float>(s), ker.data());
        // For b = 0.3, kernel values 0.5 and 0.8 and coefficients 2 and -1, the score is 0.3 + 1.0
        // - 0.8 = 0.5.
        double score = b;
        for (int j = 0; j < nsv; ++j)
            score += static_cast<double>(ker[j] * coef[j]);
        svmout.at<float>(tlcorners[s].y + half.y, tlcorners[s].x + half.x) =
            static_cast<float>(score);
    }
}

// ---- Model file ----

void HOGSeg::write(cv::FileStorage& fs) const
{
    HOGCompute::write(fs);
    hog2.hog.write(fs, "HOG2");
    fs << "HOGSegNKernel" << static_cast<int>(kersData.size());
    for (size_t i = 0; i < kersData.size(); ++i) {
        // The feature is saved as its number and the kernel type as its name, so changing the
        // FeatType values would change the meaning of existing model files.
        const KerData& k = kersData[i];
        fs << key("HOGSegKerFeat", i) << static_cast<int>(k.ft);
        fs << key("HOGSegKerKer", i) << MultipleKernel::ker2str(k.kt);
        fs << key("HOGSegKerSig", i) << k.sigma;
        fs << key("HOGSegKerDeg", i) << k.deg;
    }
    // The support vectors hold only row numbers for the context feature, so the descriptors
    // themselves have to be saved too.
    if (useHog2)
        fs << "dataHog2" << dataHog2;
    fs << "HOGSegb" << b;
    fs << "HOGSegyalpha" << yalpha;
    fs << "HOGSegsv" << sv;
}

void HOGSeg::read(cv::FileStorage& fs)
{
    HOGCompute::read(fs);
    const cv::FileNode root = fs.root();
    cv::FileNode node = fs["HOG2"];
    if (node.isMap())
        readDescriptor(node, hog2.hog);
    // The flags are rebuilt from the kernels in the file, so nothing from an earlier configuration
    // carries over.
    useHog1 = useHog2 = usePos = false;
    const int n =
        ModelFile::has(root, "HOGSegNKernel") ? ModelFile::intValue(root, "HOGSegNKernel") : 0;
    kersData.clear();
    // Three kernels at most: the sample matrix has three blocks.
    if (n < 0 || n > 3)
        ModelFile::refuse(cv::format("%d kernels, at most 3 are possible", n));
    for (int i = 0; i < n; ++i) {
        const std::string feat = key("HOGSegKerFeat", i), kern = key("HOGSegKerKer", i),
                          sig = key("HOGSegKerSig", i), deg = key("HOGSegKerDeg", i);
        // Missing keys read as 0 (or an empty name), as the file was written.
        const int ft =
            ModelFile::has(root, feat.c_str()) ? ModelFile::intValue(root, feat.c_str()) : 0;
        // The code is checked before it becomes a FeatType, which cannot hold
        // other values.
        if (!knownFeature(ft))
            ModelFile::refuse(cv::format("kernel %d: unknown feature code %d", i, ft));
        const std::string name =
            ModelFile::has(root, kern.c_str()) ? ModelFile::stringValue(root, kern.c_str()) : "";
        const double sigma =
            ModelFile::has(root, sig.c_str()) ? ModelFile::realValue(root, sig.c_str()) : 0;
        const int d =
            ModelFile::has(root, deg.c_str()) ? ModelFile::intValue(root, deg.c_str()) : 0;
        useHog1 = useHog1 || ft == HOG1;
        useHog2 = useHog2 || ft == HOG2;
        usePos = usePos || ft == POS;
        const MultipleKernel::KernelType kt = MultipleKernel::str2ker(name.c_str());
        if (kt == MultipleKernel::UNKNOWN) {
            ZEVRA_TRACE(" Unknown kernel " + name);
            ModelFile::refuse("unknown kernel " + name);
        }
        kersData.push_back(KerData{static_cast<FeatType>(ft), kt, sigma, d});
    }
    dataHog2 = useHog2 && ModelFile::has(root, "dataHog2")
                   ? ModelFile::matrixValue(root, "dataHog2")
                   : cv::Mat();
    b = ModelFile::has(root, "HOGSegb") ? ModelFile::realValue(root, "HOGSegb") : 0;
    yalpha = ModelFile::has(root, "HOGSegyalpha") ? ModelFile::matrixValue(root, "HOGSegyalpha")
                                                  : cv::Mat();
    sv = ModelFile::has(root, "HOGSegsv") ? ModelFile::matrixValue(root, "HOGSegsv") : cv::Mat();
    ZEVRA_TRACE(usePos);
    ZEVRA_TRACE(useHog1);
    ZEVRA_TRACE(useHog2);
    // The kernel list is judged first because scoringProblem derives its column counts from it. A
    // file without a kernel count is refused here as having no kernel. The members are already
    // overwritten by then, so after a refusal the object needs a new read or training before it
    // scores.
    std::string problem = kernelListProblem(kersData);
    if (problem.empty())
        problem = scoringProblem();
    if (!problem.empty())
        ModelFile::refuse(problem);
}

std::string HOGSeg::scoringProblem() const
{
    if (sv.empty() || yalpha.empty())
        return "no trained classifier (HOGSegsv, HOGSegyalpha)";
    if (sv.type() != CV_32FC1 || yalpha.type() != CV_32FC1)
        return "HOGSegsv and HOGSegyalpha must be 32-bit float matrices";
    if (yalpha.rows != 1 || yalpha.cols != sv.rows)
        return cv::format("HOGSegyalpha has %d x %d values for %d support vectors", yalpha.rows,
                          yalpha.cols, sv.rows);
    // Summing the widths in kernel order finds the context column: after a POS block it is column
    // 2, without one column 0.
    int dimfeat = 0, h2col = -1;
    for (const KerData& k : kersData) {
        if (k.ft == HOG2)
            h2col = dimfeat;
        dimfeat += featWidth(k.ft);
    }
    if (sv.cols != dimfeat)
        return cv::format("HOGSegsv has %d columns, the kernels need %d", sv.cols, dimfeat);
    if (h2col < 0)
        return std::string();
    // Settings that describe no window throw here rather than while scoring.
    const int d2 = static_cast<int>(hog2.hog.getDescriptorSize());
    if (dataHog2.empty())
        return std::string();
    if (dataHog2.type() != CV_32FC1 || dataHog2.cols != d2)
        return cv::format("dataHog2 must hold 32-bit float descriptors of %d values", d2);
    // The context column of a support vector selects a row of dataHog2.
    for (int i = 0; i < sv.rows; ++i) {
        const float row = sv.at<float>(i, h2col);
        // The test is negated so that NaN, which fails every comparison, is refused as well. With
        // 4 rows, 0 to 3 pass, while -1, 2.5 and 4 do not.
        if (!(row >= 0 && row < dataHog2.rows && row == std::floor(row)))
            return cv::format("support vector %d names row %g of dataHog2, which has %d rows", i,
                              row, dataHog2.rows);
    }
    return std::string();
}

} // namespace zevra
