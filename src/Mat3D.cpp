/*
 * Computes the sizes and byte strides that locate a slice in a volume's buffer, and builds 2-D
 * views from them. The constructor fills both tables once, and getslice and sizeText rely on them.
 */
#include "Mat3D.h"

#include "VolumeAllocator.h"

namespace zevra {

Mat3D::Mat3D(const cv::Mat& img) : cv::Mat(img)
{
    // OpenCV sets rows and cols to -1 from three dimensions on, so the sizes come from size[].
    if (img.dims >= 3) {
        si[0] = img.size[0];
        si[1] = img.size[1];
        si[2] = img.size[2];
        si[3] = img.dims >= 4 ? img.size[3] : 1;
        st[0] = img.elemSize();
        st[1] = 0;
        st[2] = st[0] * si[0] * si[1];
        // A 3-D volume has one time point, so t must be 0 there.
        st[3] = img.dims >= 4 ? st[2] * si[2] : st[2];
    } else {
        si[0] = img.cols;
        si[1] = img.rows;
        si[2] = 1;
        si[3] = 1;
        st[0] = img.elemSize();
        st[1] = 0;
        st[2] = st[0] * img.rows * img.cols;
        st[3] = st[2];
    }
}

cv::Mat Mat3D::newVolume(int rows, int cols, int slices, int times, int type)
{
    const int sizes[] = {rows, cols, slices, times};
    // One slice with 5 time points still gets 4 dimensions, keeping time in the fourth.
    return VolumeAllocator::create(times >= 2 ? 4 : slices >= 2 ? 3 : 2, sizes, type);
}

cv::Mat Mat3D::getslice(int z, int t)
{
    if (dims < 3)
        return *this;
    // The view does not own the data; step = one row of si[1] elements, so it
    // is continuous.
    return cv::Mat(si[0], si[1], type(), data + z * st[2] + t * st[3]);
}

const cv::Mat Mat3D::getslice(int z, int t) const
{
    return const_cast<Mat3D*>(this)->getslice(z, t);
}

std::string sizeText(const cv::Mat& volume)
{
    const Mat3D v(volume);
    // Taking the size from a slice gives columns first for 2-D images and volumes alike, unlike
    // si.
    const cv::Size s = v.getslice(0, 0).size();
    std::string text = std::to_string(s.width) + " x " + std::to_string(s.height) + " x " +
                       std::to_string(v.getnslice());
    if (v.getntime() > 1)
        text += " x " + std::to_string(v.getntime());
    return text;
}

} // namespace zevra
