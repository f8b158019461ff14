#include "Phantom.h"

#include "Mat3D.h"
#include "NiftiIO.h"
#include "Orientation.h"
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
    double dose = 1;                  // CT: noise deviation relative to the usual dose's
    double kernel = 0;                // CT: Gaussian sigma of the kernel's blur of the noise, mm
    std::optional<RandomLook> random; // Contrast::Random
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
    if (o.contrast == Phantom::Contrast::Random) {
        look.random = drawRandomLook(o);
        const RandomLook& l = *look.random;
        // Air must be dark for the loss next to it to show.
        look.susceptibility = model.signalOf(Air) < 100 ? l.susceptibility : 0;
        look.bias.biasU *= l.biasGain;
        look.bias.biasV *= l.biasGain;
        look.bias.biasZ *= l.biasGain;
        for (TextureWave& w : look.bias.texture)
            w.amplitude *= l.textureGain;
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

// The acquisition's blur (Contrast::Random), `pixels` wide in each direction.
void blurInPlane(cv::Mat& signal, double pixels)
{
    if (pixels > 0.05)
        cv::GaussianBlur(signal, signal, cv::Size(), pixels, pixels, cv::BORDER_REPLICATE);
}

// A border of constant value over the finished slice (Contrast::Random): a
// band along each side, or everything outside a centred circle; kept clear
// of `keep` (the canal's reach over the volume, in voxels), so no cord is
// covered.
void padBorder(cv::Mat& out, const RandomLook& l, const cv::Rect& keep)
{
    if (l.padding == RandomLook::Padding::None)
        return;
    const int cols = out.cols, rows = out.rows;
    int left = static_cast<int>(l.band[0] * cols), right = static_cast<int>(l.band[1] * cols);
    int top = static_cast<int>(l.band[2] * rows), bottom = static_cast<int>(l.band[3] * rows);
    left = std::min(left, keep.x);
    right = std::min(right, cols - keep.br().x);
    top = std::min(top, keep.y);
    bottom = std::min(bottom, rows - keep.br().y);
    const short value = cv::saturate_cast<short>(l.padValue);
    if (l.padding == RandomLook::Padding::Band) {
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                if (c < left || c >= cols - right || r < top || r >= rows - bottom)
                    out.at<short>(r, c) = value;
        return;
    }
    // A circle as wide as the smaller side, grown to hold the canal's reach.
    const cv::Point2d centre(0.5 * (cols - 1), 0.5 * (rows - 1));
    double radius = 0.5 * std::min(cols, rows);
    for (const cv::Point2d corner :
         {cv::Point2d(keep.x, keep.y), cv::Point2d(keep.br().x, keep.y),
          cv::Point2d(keep.x, keep.br().y), cv::Point2d(keep.br().x, keep.br().y)})
        radius = std::max(radius, cv::norm(corner - centre));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            if (std::hypot(c - centre.x, r - centre.y) > radius)
                out.at<short>(r, c) = value;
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
    CV_Assert(orientProblem(opt.orient).empty());
    model = modelOf(opt);
    look = std::make_unique<Look>(lookOf(opt, *model));
}

Phantom::~Phantom() = default;

const char* Phantom::contrastName(Contrast contrast)
{
    static const char* const names[] = {"t1", "t2", "t2fs", "t2star", "ssfse",
                                        "ct", "pd", "stir", "t1c",    "random"};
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
    // MR only: what counts as air for the signal loss next to it.
    const double airLevel = look->random ? model->signalOf(Air) + 20 : 0.1 * model->signalOf(Cord);
    const cv::Rect keep = look->random ? canalReach() : cv::Rect();
#pragma omp parallel for schedule(dynamic)
    for (int k = 0; k < opt.slices; ++k) {
        const double z = sliceZ(opt, k);
        cv::Mat signal = model->signal(g, z, opt.psslice);
        if (look->susceptibility > 0)
            darkenNearAir(signal, g, airLevel, look->susceptibility);
        if (look->blur > 0)
            blurAlongPhase(signal, g, *look);
        if (look->random)
            blurInPlane(signal, look->random->blur);
        Random noise(opt.seed, NoiseStream, k);
        cv::Mat out = v.getslice(k, 0);
        if (opt.contrast == Contrast::CT)
            finishCtSlice(signal, out, g, {sigma, look->kernel}, opt.ctPad, noise);
        else
            finishSlice(signal, out, Modulation(look->bias, g, z), g, sigma, noise);
        if (look->random)
            padBorder(out, *look->random, keep);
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
    if (opt.contrast == Contrast::Random)
        return opt.noise * kRandomNoiseScale;
    return opt.noise * model->signalOf(Cord);
}

Phantom::CtPhase Phantom::ctPhase() const
{
    return opt.contrast == Contrast::CT ? ctPhaseOf(opt) : CtPhase::Seed;
}

cv::Rect Phantom::canalReach() const
{
    const Grid g = gridOf(opt);
    cv::Rect reach;
    for (int k = 0; k < opt.slices; ++k) {
        const cv::Point2d c = model->canalCentre(sliceZ(opt, k));
        const cv::Rect around(static_cast<int>(std::floor(g.col(c.x - kCanalReach))),
                              static_cast<int>(std::floor(g.row(c.y - kCanalReach))),
                              static_cast<int>(std::ceil(2 * kCanalReach / g.dc)) + 1,
                              static_cast<int>(std::ceil(2 * kCanalReach / g.dr)) + 1);
        reach = k == 0 ? around : reach | around;
    }
    return reach & cv::Rect(0, 0, opt.cols, opt.rows);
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

namespace {

// The NIfTI code of the direction a letter of Options::orient names.
int directionCode(char letter)
{
    switch (letter) {
    case 'R':
        return NIFTI_L2R;
    case 'L':
        return NIFTI_R2L;
    case 'A':
        return NIFTI_P2A;
    case 'P':
        return NIFTI_A2P;
    case 'S':
        return NIFTI_I2S;
    case 'I':
        return NIFTI_S2I;
    default:
        return 0;
    }
}

Orientation::AxisCodes axisCodesOf(const std::string& orient)
{
    return {directionCode(orient[0]), directionCode(orient[1]), directionCode(orient[2])};
}

} // namespace

std::string Phantom::orientProblem(const std::string& orient)
{
    if (orient.size() == 3 && Orientation::validCodes(axisCodesOf(orient)))
        return "";
    return "must be three letters, one of L or R, A or P and S or I each, as in LPS";
}

void Phantom::save(const cv::Mat& volume, const std::string& path) const
{
    NiftiIO nii;
    // File axis from[d] holds axial axis d, reversed when flip[d]: its
    // column of the matrix is +-column d of the axial one, and a reversed
    // axis starts at the other end.
    const Orientation frame(axisCodesOf(opt.orient));
    const mat44 axial = voxelToWorld();
    const double axialPs[3] = {opt.pscol, opt.psrow, opt.psslice};
    const int axialSize[3] = {opt.cols, opt.rows, opt.slices};
    mat44 file = axial;
    double filePs[3];
    for (int d = 0; d < 3; ++d) {
        const int e = frame.from[d];
        const float sign = frame.flip[d] ? -1.f : 1.f;
        for (int r = 0; r < 3; ++r) {
            file.m[r][e] = sign * axial.m[r][d];
            if (frame.flip[d])
                file.m[r][3] += axial.m[r][d] * static_cast<float>(axialSize[d] - 1);
        }
        filePs[e] = axialPs[d];
    }
    nii.rigidmat = nii.stdmat = file;
    nii.qform_code = nii.sform_code = 1;
    const cv::Mat stored = frame.fromAxial(volume);
    // The voxel order does not matter for the extrema: one flat row.
    const cv::Mat flat(1, static_cast<int>(stored.total()), stored.type(), stored.data);
    double lo = 0, hi = 0;
    cv::minMaxLoc(flat, &lo, &hi);
    nii.min = static_cast<float>(lo);
    nii.max = static_cast<float>(hi);
    // Row, column and slice spacing of the stored volume.
    double ps[4] = {filePs[1], filePs[0], filePs[2], 1};
    nii.save(stored, path.c_str(), ps, -1);
}

Phantom::Options Phantom::randomOptions(const Options& given, const Given& which)
{
    Random r(given.seed, RandomStream, 2);
    Options o = given;
    // Every number is drawn whatever is given, so each draw stays the same
    // when another option is fixed.
    const double region = r.uniform();
    const double ps = std::exp(r.uniform(std::log(0.5), std::log(4.0)));
    const double aniso = r.uniform() < 0.2 ? std::exp(r.uniform(-0.25, 0.25)) : 1;
    const double thickness = r.uniform(1, 8);
    const double width = r.uniform(), depth = r.uniform(0.55, 1.0);
    const int slices = 10 + static_cast<int>(r.uniform(0, 15));
    const double curvature = r.uniform(0, 2.5), noise = r.uniform(0.01, 0.15);
    const int order = static_cast<int>(r.uniform(0, 48));
    if (!which.contrast)
        o.contrast = Contrast::Random;
    if (!which.region)
        o.region = region < 0.3    ? Region::Neck
                   : region < 0.55 ? Region::Thoracic
                   : region < 0.8  ? Region::Lumbar
                                   : Region::Spine;
    if (!which.pixelSize) {
        o.pscol = ps;
        o.psrow = ps * aniso;
    }
    if (!which.slice)
        o.psslice = thickness;
    if (!which.size) {
        const bool neck = o.region == Region::Neck;
        const double fov = neck ? 100 + 160 * width : 120 + 440 * width;
        o.cols = std::clamp(static_cast<int>(std::lround(fov / o.pscol)), 16, 1024);
        o.rows = std::clamp(
            static_cast<int>(std::lround(fov * (neck ? std::max(depth, 0.8) : depth) / o.psrow)),
            16, 1024);
        o.slices = slices;
    }
    if (!which.curvature)
        o.curvature = curvature;
    if (!which.noise)
        o.noise = noise;
    if (!which.orient) {
        // A permutation of the three axes (6), then a direction for each (8).
        static const char* const perms[] = {"012", "021", "102", "120", "201", "210"};
        static const char letters[3][2] = {{'L', 'R'}, {'P', 'A'}, {'S', 'I'}};
        const char* p = perms[order / 8];
        o.orient.resize(3);
        for (int i = 0; i < 3; ++i) {
            const int axis = p[i] - '0';
            o.orient[i] = letters[axis][(order >> i) & 1];
        }
    }
    // A drawn field that would cut the cord grows until the cord fits.
    for (int grow = 0; !which.size && grow < 20 && Phantom(o).sliceWithCordOutside() >= 0; ++grow) {
        o.cols = std::min(1024, o.cols + std::max(2, o.cols / 10));
        o.rows = std::min(1024, o.rows + std::max(2, o.rows / 10));
    }
    return o;
}

} // namespace zevra
