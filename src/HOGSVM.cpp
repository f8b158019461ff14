#include "HOGSVM.h"

namespace zevra {

HOGSVM::HOGSVM() : svm(cv::ml::SVM::create())
{
    svm->setType(cv::ml::SVM::C_SVC);
    svm->setKernel(cv::ml::SVM::LINEAR);
    svm->setTermCriteria(cv::TermCriteria(cv::TermCriteria::COUNT, 10000, 1e-6));
    addImgOpt.posOnly = false;
    addImgOpt.posIsCenter = true;
    addImgOpt.trainSize = cv::Size(-1, -1);
}

HOGSVM::~HOGSVM() = default;

} // namespace zevra
