// Root of the classifier classes: HOG descriptor settings, the pixel size a
// model is trained at, and the store of training samples.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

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

    AddImgOpt addImgOpt;
    AddRot addRot;
    std::vector<float> feature_vect; // descriptors of all samples, one after the other
    std::vector<int> class_label; // +1 or -1 per sample
    int nbPos = 0;
    cv::HOGDescriptor hog;
    double pstrain[2] = {0.0, 0.0}; // training pixel size: row spacing, column spacing

    // Appends to `vpv` the interior pixels of the one-channel float image `img`
    // that are at least `thresh` and not smaller than `ngtthresh` or more of
    // their 8 neighbours; returns the largest interior value (-FLT_MAX when the
    // image has fewer than 3 rows or columns). Border pixels are never taken.
    float localMaxima2D(const cv::Mat& img, std::vector<PointVal>& vpv, float thresh,
                        int ngtthresh) const;
};

} // namespace zevra
