// zevra_train_svm: learns a detector or segmentation model from image and
// mask volumes.

#include <cstdio>

int main()
{
    std::printf("zevra_train_svm: training is not available yet\n");
    return 1;
}
