#include "Phantom.h"

#include "Mat3D.h"
#include "NiftiIO.h"
#include "PhantomNeck.h"
#include "PhantomTrunk.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace zevra {

using namespace phantomkit;

// What the contrast adds to the body model's signal: the receive field (far
// stronger for single-shot imaging), the darkening of tissue near air on
// gradient echoes, the blur of a long echo train along the phase-encoding
// direction; for CT, the dose and the reconstruction kernel.
struct phantomkit::Look {
    Nonuniformity bias;
    double susceptibility = 0; // fraction of the signal lost next to air
    double blur = 0;           // Gaussian sigma along the phase encoding, mm
    bool phaseAlongRows = true;
    double dose = 1;   // CT: noise deviation relative to the usual dose's
    double kernel = 0; // CT: Gaussian sigma of the kernel's blur of the noise, mm
};

namespace {

Look lookOf(const Phantom::Options& o, const BodyModel& model)
{
    Look look;
    look.bias = model.nonuniformity();
    Random r(o.seed, ContrastStream, static_cast<int>(o.contrast));
    if (o.contrast == Phantom::Contrast::T2Star)
        look.susceptibility = r.uniform(0.45, 0.7);
    if (o.contrast == Phantom::Contrast::CT) {
        look.dose = r.uniform(0.8, 1.3);
        look.kernel = r.uniform(0.3, 0.6);
    }
    if (o.contrast == Phantom::Contrast::SSFSE) {
        const double gain = r.uniform(2.5, 4);
        look.bias.biasU *= gain;
        look.bias.biasV *= gain;
        look.bias.biasQ = r.uniform(-0.9, -0.3);
        look.bias.biasZ *= gain;
        look.blur = r.uniform(0.6, 1.2);
        look.phaseAlongRows = r.uniform() < 0.5;
    }
    return look;
}

std::unique_ptr<BodyModel> modelOf(const Phantom::Options& o)
{
    if (o.region == Phantom::Region::Neck)
        return makeNeckModel(o);
    return makeTrunkModel(o);
}

double sliceZ(const Phantom::Options& o, int k)
{
    return (k - 0.5 * (o.slices - 1)) * o.psslice;
}

cv::Mat newVolume(const Phantom::Options& o, int type)
{
    const int sizes[] = {o.rows, o.cols, o.slices};
    return cv::Mat(3, sizes, type, cv::Scalar(0));
}

// Half extents along u and v of an unmodulated ellipse.
cv::Point2d ellipseExtent(const Shape& s)
{
    return {std::hypot(s.a * s.cosA, s.b * s.sinA), std::hypot(s.a * s.sinA, s.b * s.cosA)};
}

// Gradient echoes lose signal where air next to tissue spoils the field: the
// signal drops by up to `strength` within a few mm of air (and of the lungs).
void darkenNearAir(cv::Mat& signal, const Grid& g, double airLevel, double strength)
{
    cv::Mat air = signal < airLevel, nearAir;
    air.convertTo(air, CV_64F, 1.0 / 255);
    const double sigma = 4.0; // mm
    cv::GaussianBlur(air, nearAir, cv::Size(), sigma / g.dc, sigma / g.dr, cv::BORDER_REPLICATE);
    signal = signal.mul(1 - strength * nearAir);
}

// The echo train's T2 decay blurs a single-shot image along the phase encoding.
void blurAlongPhase(cv::Mat& signal, const Grid& g, const Look& look)
{
    const double sx = look.phaseAlongRows ? 0.01 : look.blur / g.dc;
    const double sy = look.phaseAlongRows ? look.blur / g.dr : 0.01;
    cv::GaussianBlur(signal, signal, cv::Size(), sx, sy, cv::BORDER_REPLICATE);
}

// Labels by voxel centre: `cordLabel` inside the cord outline and, when
// `margin` > 0, 1 inside the outline grown by `margin` mm.
cv::Mat labelVolume(const BodyModel& model, const Phantom::Options& o, uchar cordLabel,
                    double margin)
{
    cv::Mat volume = newVolume(o, CV_8U);
    Mat3D v(volume);
    const Grid g = gridOf(o);
    for (int k = 0; k < o.slices; ++k) {
        Shape cord(cv::Point2d(), 1, 1, 0);
        if (!model.cord(sliceZ(o, k), cord))
            continue;
        const Shape around(cord.c, cord.a + margin, cord.b + margin, cord.angle);
        cv::Mat slice = v.getslice(k, 0);
        const cv::Rect box = voxelsNear(g, cord.c, around.outerRadius() + g.dc + g.dr);
        for (int row = box.y; row < box.y + box.height; ++row)
            for (int col = box.x; col < box.x + box.width; ++col) {
                const double u = g.u(col), vv = g.v(row);
                if (cord.level(u, vv) <= 0)
                    slice.at<uchar>(row, col) = cordLabel;
                else if (margin > 0 && around.level(u, vv) <= 0)
                    slice.at<uchar>(row, col) = 1;
            }
    }
    return volume;
}

const char* const kVertebraSeries = "CTLS";
const int kSeriesStart[] = {0, 7, 19, 24, 29};

} // namespace

Phantom::Phantom(const Options& options) : opt(options)
{
    CV_Assert(opt.rows > 0 && opt.cols > 0 && opt.slices > 0);
    CV_Assert(opt.psrow > 0 && opt.pscol > 0 && opt.psslice > 0);
    CV_Assert(opt.curvature >= 0 && opt.noise >= 0);
    CV_Assert(opt.level >= -1 && opt.level < kSeriesStart[4]);
    CV_Assert(opt.level == -1 || opt.region != Region::Neck);
    const bool ct = opt.contrast == Contrast::CT;
    CV_Assert(ct || (opt.ctPhase == CtPhase::Seed && !opt.ctPad));
    CV_Assert(!opt.ctPad || (*opt.ctPad >= kCtPadLowest && *opt.ctPad <= kCtPadHighest));
    model = modelOf(opt);
    look = std::make_unique<Look>(lookOf(opt, *model));
}

Phantom::~Phantom() = default;

const char* Phantom::contrastName(Contrast contrast)
{
    static const char* const names[] = {"t1", "t2", "t2fs", "t2star", "ssfse", "ct"};
    return names[static_cast<int>(contrast)];
}

const char* Phantom::regionName(Region region)
{
    static const char* const names[] = {"neck", "thoracic", "lumbar", "spine"};
    return names[static_cast<int>(region)];
}

const char* Phantom::ctPhaseName(CtPhase phase)
{
    static const char* const names[] = {"seed", "unenhanced", "arterial", "venous"};
    return names[static_cast<int>(phase)];
}

int Phantom::vertebraIndex(const std::string& name)
{
    std::string upper = name;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (int s = 0; s < 4; ++s)
        for (int n = 1; n <= kSeriesStart[s + 1] - kSeriesStart[s]; ++n)
            if (upper == kVertebraSeries[s] + std::to_string(n))
                return kSeriesStart[s] + n - 1;
    return -1;
}

std::string Phantom::vertebraName(int index)
{
    CV_Assert(index >= 0 && index < kSeriesStart[4]);
    int s = 0;
    while (index >= kSeriesStart[s + 1])
        ++s;
    return kVertebraSeries[s] + std::to_string(index - kSeriesStart[s] + 1);
}

double Phantom::defaultNoise(Contrast contrast)
{
    return contrast == Contrast::CT ? 0.02 : contrast == Contrast::SSFSE ? 0.1 : 0.05;
}

cv::Mat Phantom::image() const
{
    cv::Mat volume = newVolume(opt, CV_16S);
    Mat3D v(volume);
    const Grid g = gridOf(opt);
    const double sigma = noiseSigma();
    const double airLevel = 0.1 * model->signalOf(Cord); // MR only
#pragma omp parallel for schedule(dynamic)
    for (int k = 0; k < opt.slices; ++k) {
        const double z = sliceZ(opt, k);
        cv::Mat signal = model->signal(g, z, opt.psslice);
        if (look->susceptibility > 0)
            darkenNearAir(signal, g, airLevel, look->susceptibility);
        if (look->blur > 0)
            blurAlongPhase(signal, g, *look);
        Random noise(opt.seed, NoiseStream, k);
        cv::Mat out = v.getslice(k, 0);
        if (opt.contrast == Contrast::CT)
            finishCtSlice(signal, out, g, {sigma, look->kernel}, opt.ctPad, noise);
        else
            finishSlice(signal, out, Modulation(look->bias, g, z), g, sigma, noise);
    }
    return volume;
}

cv::Mat Phantom::cordMask() const
{
    return labelVolume(*model, opt, 1, 0);
}

cv::Mat Phantom::labels012() const
{
    return labelVolume(*model, opt, 2, 8);
}

void Phantom::pixelSize(double ps[4]) const
{
    ps[0] = opt.psrow;
    ps[1] = opt.pscol;
    ps[2] = opt.psslice;
    ps[3] = 1;
}

std::vector<cv::Point2d> Phantom::cordCenters() const
{
    const Grid g = gridOf(opt);
    std::vector<cv::Point2d> centers;
    for (int k = 0; k < opt.slices; ++k) {
        const cv::Point2d c = model->canalCentre(sliceZ(opt, k));
        centers.emplace_back(g.col(c.x), g.row(c.y));
    }
    return centers;
}

int Phantom::firstSliceWithCord() const
{
    Shape cord(cv::Point2d(), 1, 1, 0);
    int k = 0;
    while (k < opt.slices && !model->cord(sliceZ(opt, k), cord))
        ++k;
    return k;
}

std::string Phantom::vertebraAt(int slice) const
{
    CV_Assert(slice >= 0 && slice < opt.slices);
    return model->vertebraAt(sliceZ(opt, slice));
}

double Phantom::noiseSigma() const
{
    if (opt.contrast == Contrast::CT)
        return opt.noise * 1000 * look->dose / std::cbrt(opt.psrow * opt.pscol * opt.psslice);
    return opt.noise * model->signalOf(Cord);
}

Phantom::CtPhase Phantom::ctPhase() const
{
    return opt.contrast == Contrast::CT ? ctPhaseOf(opt) : CtPhase::Seed;
}

int Phantom::sliceWithCordOutside() const
{
    const Grid g = gridOf(opt);
    for (int k = 0; k < opt.slices; ++k) {
        Shape cord(cv::Point2d(), 1, 1, 0);
        if (!model->cord(sliceZ(opt, k), cord))
            continue;
        const cv::Point2d half = ellipseExtent(cord);
        if (cord.c.x - half.x < g.u(0) || cord.c.x + half.x > g.u(g.cols - 1) ||
            cord.c.y - half.y < g.v(0) || cord.c.y + half.y > g.v(g.rows - 1))
            return k;
    }
    return -1;
}

mat44 Phantom::voxelToWorld() const
{
    mat44 m;
    for (auto& row : m.m)
        for (float& x : row)
            x = 0;
    m.m[0][0] = static_cast<float>(-opt.pscol);
    m.m[1][1] = static_cast<float>(-opt.psrow);
    m.m[2][2] = static_cast<float>(opt.psslice);
    m.m[0][3] = static_cast<float>(0.5 * (opt.cols - 1) * opt.pscol);
    m.m[1][3] = static_cast<float>(0.5 * (opt.rows - 1) * opt.psrow);
    m.m[2][3] = static_cast<float>(-0.5 * (opt.slices - 1) * opt.psslice);
    m.m[3][3] = 1;
    return m;
}

void Phantom::save(const cv::Mat& volume, const std::string& path) const
{
    NiftiIO nii;
    nii.rigidmat = nii.stdmat = voxelToWorld();
    nii.qform_code = nii.sform_code = 1;
    // The voxel order does not matter for the extrema: one flat row.
    const cv::Mat flat(1, static_cast<int>(volume.total()), volume.type(), volume.data);
    double lo = 0, hi = 0;
    cv::minMaxLoc(flat, &lo, &hi);
    nii.min = static_cast<float>(lo);
    nii.max = static_cast<float>(hi);
    double ps[4];
    pixelSize(ps);
    nii.save(volume, path.c_str(), ps, -1);
}

} // namespace zevra
