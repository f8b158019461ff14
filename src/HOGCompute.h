// Root of the classifier classes: HOG descriptor settings, the pixel size a
// model is trained at, and the store of training samples.
//
// Every slice is resampled to the training pixel size before descriptors are
// computed, and results are resampled back to the slice's own grid. Pixel
// sizes are pairs (row spacing, column spacing), in the unit of the file
// header.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include <string>
#include <vector>

namespace zevra {

class HOGCompute {
public:
    typedef std::vector<cv::Point> VecPoint;

    // Options of training-sample collection.
    struct AddImgOpt {
        bool posOnly = false;
        bool posIsCenter = true;
        cv::Size trainSize = cv::Size(-1, -1);
        int centerShiftMax = 0;
        int centerShiftIncr = 1;
        bool seg012 = false;
        // Centre mode: the positive on the mask's centre of mass (rounded to
        // the nearest pixel) instead of the centre of its bounding box.
        bool posAtMass = false;
        // Centre mode: negatives this many per slice around the positive,
        // inside the mask's bounding box (see nearNegatives()).
        int nearNeg = 0;
        // Hard negatives: at least this many millimetres from the mask, and
        // none on a slice whose mask is empty (0: anywhere outside the mask).
        double fpMargin = 0;
        // Centre mode: negatives also on windows centred on the slice's
        // outermost rows and columns (every `inc` pixels, rotated copies
        // aside), and hard negatives searched up to and on the border, their
        // windows read past it as scoring reads them (mirrored), so that
        // windows made half of mirrored pixels learn they are not the cord.
        bool borderNeg = false;
    };

    // Rotated copies of each training slice.
    struct AddRot {
        int size = 0;
        int nbRot = 0;
        double ampl = 360;
    };

    // A point with a value; sorting ascending puts the largest values first.
    struct PointVal {
        cv::Point p;
        float v = 0.f;
        bool operator<(const PointVal& other) const { return v > other.v; }
    };

    HOGCompute();
    virtual ~HOGCompute();

    // Adds the training samples of one image/mask volume pair (time point 0 of
    // every slice): each slice is resampled to the training pixel size and,
    // with rotated copies asked for (setAddRot), cut into that many rotated
    // patches around the mask centre; addImage2D chooses the windows of each.
    // `inc` is the sampling step in pixels of the resampled slice, `inps` the
    // volume's pixel size. The mask must have img's rows and columns and at
    // least its slice count. Prints the store's size in five lines.
    virtual void addImage(const cv::Mat& img, const cv::Mat& mask, int inc, const double* inps);

    // Writes the model file root + ".yml" through the virtual write(), then,
    // for a model trained in the axial frame, the key "frame" with the value
    // "axial", and for a model with a refining model its two keys; the file
    // appears complete or not at all. Returns the file
    // name; throws cv::Exception when the file cannot be written.
    virtual std::string save(const std::string& root) const;
    // The HOG part of the model file: "HOG" (descriptor settings and, once
    // trained, the detector vector), then "ps0" and "ps1".
    virtual void write(cv::FileStorage& file) const;
    // Reads the model file root + ".yml" through the virtual read() and its
    // "frame" key (absent: the file's own order) and refining-model keys
    // (absent: none); returns the file name. A
    // file that cannot be opened leaves the settings as they were and the
    // training pixel size at 0. A file that is larger than a model file may
    // be, is no well-formed YAML of the shape OpenCV writes, holds a value
    // outside the limits below, a frame other than "axial" or refining-model
    // keys that refineProblem() refuses (or one without the other) is refused with
    // a cv::Exception (StsParseError) whose message names the fault.
    virtual std::string load(const std::string& root);
    // Reads a model from the text of a model file, as load() does.
    void loadText(const std::string& text);
    // A "HOG" map replaces every descriptor setting and the detector vector
    // (empty when the map holds none); without one the settings stay as they
    // were. A missing "ps0" or "ps1" reads as 0. Settings outside the limits
    // below, a detector vector whose length does not fit them or that holds
    // a value that is not finite or larger than maxWeight, and a training
    // pixel size outside its limits are refused with a cv::Exception
    // (StsParseError).
    virtual void read(cv::FileStorage& fs);
    // Reads the descriptor settings (and the detector vector, if any) of the
    // map `node` into `out`, refusing them as read() does.
    static void readDescriptor(const cv::FileNode& node, cv::HOGDescriptor& out);

    // Limits of the descriptor settings a model holds and training uses:
    // window sides up to maxWindowSide pixels, blocks, strides and cells no
    // larger than the window, up to maxBins orientation bins, descriptors of
    // up to maxDescriptorSize values.
    static constexpr int maxWindowSide = 512;
    static constexpr int maxBins = 360;
    static constexpr size_t maxDescriptorSize = size_t(1) << 20;
    // Training pixel sizes a model holds and training uses.
    static constexpr double minTrainingPixelSize = 0.05;
    static constexpr double maxTrainingPixelSize = 20;
    // Largest magnitude of a detector weight or of the bias. Descriptor
    // values are at most 1 in magnitude, so no score can overflow.
    static constexpr double maxWeight = 1e20;
    // Why `hog` cannot describe windows within the limits above, or an empty
    // string: a size out of range, a cell that does not divide the block, a
    // block stride that does not divide window - block, too many values.
    static std::string descriptorProblem(const cv::HOGDescriptor& hog);
    // Why (ps[0], ps[1]) cannot be a training pixel size, or an empty string.
    static std::string trainingPixelSizeProblem(const double* ps);

    // Hard-negative mining: every voxel of the CV_32F response volume `img`
    // outside the CV_8U `mask` (farther than addImgOpt.fpMargin from it)
    // whose response is above `Thresh` (and, with `locMax`, above all 8
    // neighbours) becomes a negative window of the image volume `inImg`. The
    // three volumes share their slice size; `inps` is their pixel size.
    virtual void addFalsePositive(const cv::Mat& img, const cv::Mat& inImg, const cv::Mat& mask,
                                  const double* inps, float Thresh, bool locMax);
    // Samples of one slice already on the training grid. `mask` is CV_8UC1,
    // `center` its centre or (-1, -1) (then nothing is added); the chosen
    // window corners are appended to `tlcorners`. Centre mode: positives on
    // the centre, negatives on an `inc` grid outside the mask's bounding box.
    // Grid mode: every `inc` grid position whose window fits in the slice,
    // labelled by the mask.
    virtual void addImage2D(const cv::Mat& img, const cv::Mat& mask, const cv::Point& center,
                            int inc, VecPoint& tlcorners);

    // The descriptors of the windows of `img` whose top-left corners are
    // `corners`, one after the other, as sample collection computes them: a
    // window may reach three quarters of its size past the border (mirrored
    // pixels); one reaching further gets zeros.
    std::vector<float> collectionDescriptors(const cv::Mat& img, const VecPoint& corners) const;
    // addFalsePositive for one slice already on the training grid: `img`
    // CV_32FC1, `mask` CV_8UC1, `inImg` the image slice, all of one size.
    void addFalsePositive2D(const cv::Mat& img, const cv::Mat& inImg, const cv::Mat& mask,
                            float Thresh, bool locMax);
    // Where hard negatives may not lie on a slice on the training grid: the
    // non-zero pixels of `mask` grown by addImgOpt.fpMargin millimetres (an
    // ellipse in pixels); with a margin and an empty mask, the whole slice.
    cv::Mat hardNegativeExclusion(const cv::Mat& mask) const;
    // Cuts `out` (allocated with its size beforehand) out of `img`, rotated by
    // `theta` degrees and scaled by `scale` about (x, y): the patch centre
    // lands on (x, y); pixels beyond the border repeat the border.
    void getPatch(const cv::Mat& img, int x, int y, double theta, double scale, cv::Mat& out) const;
    // `_nrot` rotated copies of `_size` x `_size` pixels per slice, at angles
    // spread over `_ampl` degrees centred on 0.
    void setAddRot(int _nrot, double _ampl, int _size);

    // Window ws x ws, blocks of bs x bs pixels moved by bstr, cells of cs x cs,
    // nb orientation bins; the other descriptor settings keep OpenCV's
    // defaults. Returns the window size.
    cv::Size initHOG(int nb, int bs, int cs, int bstr, int ws, bool signedGrad);
    // Half the window size (integer halves): from a window's top-left corner
    // to the pixel it is centred on.
    cv::Point halfWindow() const;
    void setPixelSize(const double* ps);
    void setSeg012(bool on);
    int getNfeatures() const;
    int getNPosfeatures() const;

    // `img`, of pixel size `inps`, resampled to the training pixel size.
    const cv::Mat rescale(const cv::Mat& img, const double* inps, int interpolation) const;
    // The size rescale() gives an image of `size` pixels at pixel size `inps`.
    cv::Size rescaledSize(cv::Size size, const double* inps) const;
    // A pixel size (row, column spacing) that resampling can work with: both
    // spacings positive and finite.
    static bool validPixelSize(const double* ps);
    // Largest side of a slice resampled to the training grid, the largest a
    // volume file can hold: pixel sizes farther apart are a unit mismatch,
    // and such a slice would not fit in memory.
    static constexpr int maxRescaledSide = 32767;
    // Why slices of `slice` pixels at pixel size `inps` cannot be resampled to
    // the training grid, worded to follow "image NAME": "has a pixel size that
    // is not positive (r x c)", "is too small for the training pixel size
    // (r x c)" or "is too large for ..."; empty when they can.
    std::string rescaleProblem(cv::Size slice, const double* inps) const;
    // The pixel of rescale()'s result that holds the centre of pixel `p` of a
    // slice of pixel size `inps`; it may lie one past the last row or column.
    cv::Point rescalePoint(cv::Point p, const double* inps) const;
    // `img`, on the training grid, resampled to the size `out` already has and
    // written into `out`'s own buffer (which may be a slice of a volume).
    void invrescale(const cv::Mat& img, cv::Mat& out, int interpolation) const;
    // Centre of the bounding box of the non-zero pixels of the 8-bit mask
    // `img`, (-1, -1) when there is none. With `inps`, the centre is scaled by
    // the training pixel size over `inps`.
    cv::Point maskCenter(const cv::Mat& img, const double* inps) const;
    // Centre of mass of the non-zero pixels of the 8-bit mask `img`, rounded
    // to the nearest pixel (halves up), (-1, -1) when there is none.
    static cv::Point massCenter(const cv::Mat& img);
    // The centre collection puts the positive of a slice on: massCenter()
    // with addImgOpt.posAtMass, else maskCenter() (on the slice's own grid).
    cv::Point positiveCenter(const cv::Mat& mask) const;
    // Where the `n` negatives near the positive at `center` go in a mask
    // whose non-zero pixels have the bounding box `box`: evenly spaced
    // angles from the column axis, 360 / n degrees apart, on the ellipse
    // half-way from the centre to the box's sides (half-axes of a quarter
    // of the box's width and height, at least one pixel), rounded to whole
    // pixels; positions that round alike count once.
    static VecPoint nearNegatives(cv::Point center, const cv::Rect& box, int n);

    AddImgOpt addImgOpt;
    AddRot addRot;
    std::vector<float> feature_vect; // descriptors of all samples, one after the other
    std::vector<int> class_label; // +1 or -1 per sample
    int nbPos = 0;
    cv::HOGDescriptor hog;
    double pstrain[2] = {0.0, 0.0}; // training pixel size: row spacing, column spacing
    // Trained on volumes reordered into the axial frame (see Orientation.h),
    // so it must be applied in that frame whatever a file's storage order.
    bool axialFrame = false;
    static constexpr const char* frameKey = "frame";
    static constexpr const char* axialFrameName = "axial";
    // A finer model that moves each centerline point to the best place
    // within refineRadius mm (see Detection::refinePoints): the root name of
    // its model file, in the directory of this one (empty: none). Stored as
    // the keys "refine" and "refine_mm", after "frame".
    std::string refineModel;
    double refineRadius = 0;
    static constexpr const char* refineKey = "refine";
    static constexpr const char* refineRadiusKey = "refine_mm";
    static constexpr double maxRefineRadius = 20;
    // Why `name` and `radius` cannot name a refining model (empty when they
    // can): a plain file name of letters, digits, '_', '-' and '.', not
    // starting with '.', of at most 64 characters, and a radius above 0 and
    // at most maxRefineRadius mm.
    static std::string refineProblem(const std::string& name, double radius);

    // Appends to `vpv` the interior pixels of the one-channel float image `img`
    // that are at least `thresh` and not smaller than `ngtthresh` or more of
    // their 8 neighbours; returns the largest interior value (-FLT_MAX when the
    // image has fewer than 3 rows or columns). Border pixels are never taken.
    float localMaxima2D(const cv::Mat& img, std::vector<PointVal>& vpv, float thresh,
                        int ngtthresh) const;
};

} // namespace zevra
