// Linear HOG detector: a sample store plus a linear support vector machine
// whose weights become the descriptor's detector vector.
#pragma once

#include "HOGCompute.h"

#include <opencv2/ml.hpp>

namespace zevra {

class HOGSVM : public HOGCompute {
public:
    HOGSVM();
    ~HOGSVM() override;

    cv::Ptr<cv::ml::SVM> svm;
};

} // namespace zevra
