// Building blocks shared by the phantom's body models: random streams, outlines
// with partial-volume painting, tissue signals per contrast, receive bias and
// texture, and noise. Lengths are in mm in the slice plane (u towards the
// patient's left, v towards posterior) and along z (superior).
#pragma once

#include "Phantom.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace zevra::phantomkit {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;

// Independent random streams drawn from one seed: the neck's anatomy, each
// vertebral level (so a level does not depend on how many slices are drawn)
// and the noise of each slice (so slices can be made in any order, on any
// thread). The trunk, the signals of tissues found only there, the bowel,
// the contrast-specific effects and the CT values have streams of their own,
// so adding them changed none of the numbers drawn before.
enum Stream : std::uint32_t {
    AnatomyStream = 1,
    LevelStream = 2,
    NoiseStream = 3,
    TrunkStream = 4,
    TrunkLevelStream = 5,
    SignalStream = 6,
    BowelStream = 7,
    ContrastStream = 8,
    HounsfieldStream = 9,
    RandomStream = 10,
};

// Uniform and normal deviates computed from the raw engine output, so the
// numbers do not depend on the standard library's distribution classes.
class Random {
public:
    Random(std::uint64_t seed, Stream stream, std::int64_t index)
    {
        const auto word = [](std::uint64_t x, int shift) {
            return static_cast<std::uint32_t>(x >> shift);
        };
        const std::uint64_t i = static_cast<std::uint64_t>(index);
        std::seed_seq seq{word(seed, 0), word(seed, 32), static_cast<std::uint32_t>(stream),
                          word(i, 0), word(i, 32)};
        engine.seed(seq);
    }

    double uniform() { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }

    // Two independent standard normal deviates (Box-Muller), the real and
    // imaginary parts of one complex noise sample.
    std::pair<double, double> normalPair()
    {
        const double r = std::sqrt(-2.0 * std::log(1.0 - uniform()));
        const double t = 2.0 * kPi * uniform();
        return {r * std::cos(t), r * std::sin(t)};
    }

private:
    std::mt19937_64 engine;
};

// A slow variation along the cord axis: amplitude * sin(2 pi z / wavelength +
// phase), z in mm.
struct Wave {
    double amplitude = 0, wavelength = 1, phase = 0;

    double at(double z) const { return amplitude * std::sin(2 * kPi * z / wavelength + phase); }
    double slope(double z) const
    {
        return amplitude * 2 * kPi / wavelength * std::cos(2 * kPi * z / wavelength + phase);
    }
};

inline Wave randomWave(Random& r, double ampLo, double ampHi, double waveLo, double waveHi)
{
    Wave w;
    w.amplitude = r.uniform(ampLo, ampHi);
    w.wavelength = r.uniform(waveLo, waveHi);
    w.phase = r.uniform(0, 2 * kPi);
    return w;
}

// Tissue classes. The neck draws the signals of the first kNeckTissues from its
// anatomy stream; the others, found only in the trunk, come from SignalStream.
enum Tissue {
    Air,
    Fat,
    Muscle,
    Marrow,
    Cortex,
    PosteriorBone,
    DiscAnnulus,
    DiscNucleus,
    Ligament,
    Csf,
    Cord,
    Artery,
    Vein,
    Oesophagus,
    Mucosa,
    Thyroid,
    AirwayWall,
    Lung,
    Liver,
    Spleen,
    Kidney,
    RenalMedulla,
    Heart,
    BowelFluid,
    BowelContent,
    BowelWall,
    NerveRoot,
    Cartilage,
    Calcification, // this and the tissues below are drawn on CT only
    TableShell,
    TableFoam,
    Skin,
    kTissues
};
constexpr int kNeckTissues = AirwayWall + 1;

// Typical signal of a tissue in an MR contrast, on a 0..~1000 scale.
double tissueSignal(Tissue tissue, Phantom::Contrast contrast);

// The phase of contrast medium a CT shows: the one asked for, or one picked
// by the seed.
Phantom::CtPhase ctPhaseOf(const Phantom::Options& options);

// Every tissue's CT value for the seed and phase, in Hounsfield units, each
// drawn within the range patients show.
void drawHounsfield(const Phantom::Options& options, double value[kTissues]);

// Contrast::Random: every tissue's intensity on a 0..1000 scale, drawn for
// the seed. Half the seeds give each tissue a value of its own, uniform over
// the scale, in any order; the others take one of the MR looks or CT (mapped
// onto the scale) and move every tissue by a random factor and offset, some
// of them inverted. Air is dark in most seeds. The proton-density, STIR and
// post-contrast T1 looks are never the starting point, so they stay unseen.
void drawRandomSignals(const Phantom::Options& options, double value[kTissues]);

// What Contrast::Random draws for the seed beyond the intensities, from a
// stream of its own, so no other contrast of the seed changes.
struct RandomLook {
    // Deviation of each tissue's texture, in signal units.
    double texture[kTissues] = {};
    // Factors on the sizes the anatomy drew: the body's width and depth, the
    // vertebrae, the canal, the cord (never wider than its canal allows), the
    // organs and vessels, the subcutaneous fat.
    double bodyU = 1, bodyV = 1, vertebra = 1, canal = 1, cord = 1, organs = 1, fat = 1;
    // Small structures of random intensity scattered in the body, per 100 mm
    // along z, 1.5 to 7 mm across.
    int blobs = 0;
    // Trunk: the arms beside the body, `armGap` mm from it and `armShift` mm
    // behind its centre: semi-axes of each arm's section and the radius of
    // its bone, mm.
    bool arms = false;
    double armA = 0, armB = 0, armGap = 0, armShift = 0, humerus = 0;
    // Gaussian blur of the acquisition, in pixels; signal loss next to air
    // (as on gradient echoes); factors on the bias field and the fine
    // texture of the whole image.
    double blur = 0, susceptibility = 0, biasGain = 1, textureGain = 1;
    // A border of constant value: none, a band along each side (fractions of
    // the side: left, right, top, bottom) or everything outside a centred
    // circle as wide as the band leaves.
    enum class Padding { None, Band, Circle } padding = Padding::None;
    double band[4] = {};
    double padValue = 0;
};
RandomLook drawRandomLook(const Phantom::Options& options);

constexpr int kTextureWaves = 6;

// One plane wave of the fine tissue texture: relative amplitude, wave vector
// in rad/mm, phase.
struct TextureWave {
    double amplitude, ku, kv, kz, phase;
};

// Receive bias, exp of a quadratic in u, v (per 100 mm) and a z slope, and
// the texture.
struct Nonuniformity {
    double biasU, biasV, biasQ, biasZ;
    TextureWave texture[kTextureWaves];
};

// Texture waves of 4 to 16 mm in random directions, each of relative
// amplitude `amplitude`.
void drawTexture(Random& r, double amplitude, Nonuniformity& n);

// A closed outline in the slice plane, in mm: a superellipse of exponent
// p >= 2 (2: ellipse) with semi-axes a along the rotated column axis and b along the
// rotated row axis, deformed by a first harmonic k1 (egg shape, wider towards
// +row) and a third harmonic k3 (rounded triangle, apex towards +row).
struct Shape {
    Shape(cv::Point2d centre, double a, double b, double angle, double p = 2, double k1 = 0,
          double k3 = 0)
        : c(centre), a(a), b(b), angle(angle), cosA(std::cos(angle)), sinA(std::sin(angle)), p(p),
          k1(k1), k3(k3), normFloor(std::pow(2.0, 1 / p - 0.5))
    {
    }

    // Negative inside, 0 on the outline, positive outside; near the outline
    // about the distance divided by the local radius.
    double level(double u, double v) const
    {
        const double x = u - c.x, y = v - c.y;
        const double xn = (cosA * x + sinA * y) / a, yn = (-sinA * x + cosA * y) / b;
        const double r = std::sqrt(xn * xn + yn * yn);
        const double q =
            p == 2 ? r : std::pow(std::pow(std::abs(xn), p) + std::pow(std::abs(yn), p), 1 / p);
        if (k1 == 0 && k3 == 0)
            return q - 1;
        const double s = r > 0 ? yn / r : 0; // sine of the polar angle
        return q / (1 + k1 * s - k3 * s * (3 - 4 * s * s)) - 1;
    }

    // -1 when (u, v) is inside by more than `band` level units, +1 when outside
    // by more, 0 when it may be near the outline. Cheap: for p >= 2 the
    // superellipse norm lies between 2^(1/p - 1/2) and 1 times the ellipse norm.
    int side(double u, double v, double band) const
    {
        const double x = u - c.x, y = v - c.y;
        const double xn = (cosA * x + sinA * y) / a, yn = (-sinA * x + cosA * y) / b;
        const double r = std::sqrt(xn * xn + yn * yn);
        const double spread = std::abs(k1) + std::abs(k3);
        if (r <= (1 - spread) * (1 - band))
            return -1;
        if (r * normFloor >= (1 + spread) * (1 + band))
            return 1;
        return 0;
    }

    // The same outline moved outwards by d mm along both axes (inwards for d < 0).
    Shape grown(double d) const { return Shape(c, a + d, b + d, angle, p, k1, k3); }

    // Radii of circles about c that enclose, and are enclosed by, the outline.
    double outerRadius() const { return std::hypot(a, b) * (1 + std::abs(k1) + std::abs(k3)); }
    double innerRadius() const { return std::min(a, b) * (1 - std::abs(k1) - std::abs(k3)); }

    cv::Point2d c;
    double a, b, angle, cosA, sinA, p, k1, k3;
    double normFloor; // smallest ratio of superellipse to ellipse norm
};

// A tissue drawn over what lies below it; opacity < 1 for structures that
// fill only part of the slice thickness.
struct Layer {
    Shape shape;
    double signal;
    double opacity = 1;
    double grain = 0; // deviation of the trabecular texture, where it is drawn
};

// Positions of voxel centres in mm in the slice plane, 0 at the volume centre.
struct Grid {
    int rows, cols;
    double dr, dc; // row and column spacing, mm

    double u(int col) const { return (col - 0.5 * (cols - 1)) * dc; }
    double v(int row) const { return (row - 0.5 * (rows - 1)) * dr; }
    double col(double u) const { return u / dc + 0.5 * (cols - 1); }
    double row(double v) const { return v / dr + 0.5 * (rows - 1); }
};

// The trabecular texture of cancellous bone on CT, in units of its deviation:
// plane waves 1.5 to 5 mm long in random directions, each averaged over the
// voxel and the slab, so coarse voxels show less of it. Separable in u and v
// as Modulation is.
class Grain {
public:
    // `coarse`: the texture of Contrast::Random instead, waves 2 to 12 mm
    // long from a stream of its own.
    Grain(std::uint64_t seed, const Grid& g, double z, double dz, bool coarse = false);

    double at(int row, int col) const
    {
        double sum = 0;
        for (int w = 0; w < kWaves; ++w)
            sum += colCos[w * cols + col] * rowCos[w * rows + row] -
                   colSin[w * cols + col] * rowSin[w * rows + row];
        return sum;
    }

private:
    static constexpr int kWaves = 8;
    int rows, cols;
    std::vector<double> colCos, colSin, rowCos, rowSin;
};

// Thickness of the cortex drawn around marrow, mm: on CT a thin shell of
// dense bone, on MR a dark rim as wide as its chemical shift and blur make it.
constexpr double kCtCortex = 0.7;
// Thickness of the skin CT shows around the subcutaneous fat, mm.
constexpr double kCtSkin = 2.0;

// Bone as CT shows it: a cortical shell `shell` mm thick around cancellous
// bone, the latter left out where the bone is too thin to hold it.
void addShelledBone(std::vector<Layer>& layers, const Shape& s, double cortex, double cancellous,
                    double shell, double opacity, double grain = 0);

// The deviation of the trabecular texture of cancellous bone on CT, as a
// fraction of its density.
constexpr double kCtGrain = 0.15;

// Lays `tissue` of value value[tissue] * gain. On CT the posterior elements
// show their cortex (`shell` mm) around cancellous bone, and cancellous bone
// its trabecular texture; with `texture` (Contrast::Random), every tissue
// shows the texture of that deviation.
void addTissue(std::vector<Layer>& layers, const Shape& s, Tissue tissue,
               const double value[kTissues], double opacity, double gain, bool ct, double shell,
               const double* texture = nullptr);

// The grid of the options' slices.
Grid gridOf(const Phantom::Options& o);

// Voxels whose centre lies within `reach` mm of c, clipped to the slice.
cv::Rect voxelsNear(const Grid& g, cv::Point2d c, double reach);

// Fraction of the voxel at (u, v) that the shape covers; see PhantomDrawing.cpp.
double coverage(const Shape& s, double u, double v, const Grid& g, double band);

// Lays `layer` over `slice` (CV_64F), weighting by the voxels' coverage, with
// `grain` where the layer has a texture.
void paint(cv::Mat& slice, const Layer& layer, const Grid& g, const Grain* grain = nullptr);

// The small structures of `look` that cross the slab at z: ellipses of
// random tissue values inside `body`, none within `clear` mm of `canal`.
void addRandomStructures(std::vector<Layer>& layers, const Phantom::Options& options,
                         const RandomLook& look, const double value[kTissues], const Shape& body,
                         cv::Point2d canal, double clear, double z);

// Length of the overlap of [a0, a1] and [b0, b1].
inline double overlap(double a0, double a1, double b0, double b1)
{
    return std::max(0.0, std::min(a1, b1) - std::max(a0, b0));
}

// A tube crossing the slice obliquely has its section lengthened along the tilt.
inline double stretch(double tilt)
{
    return std::sqrt(1 + tilt * tilt);
}

// Smooth receive bias times fine tissue texture, both separable in u and v so
// each costs a few products per voxel: cos(ku u + B) = cos(ku u) cos B - sin(ku u) sin B.
class Modulation {
public:
    Modulation(const Nonuniformity& n, const Grid& g, double z);

    double at(int row, int col, const Grid& g) const
    {
        double texture = 1;
        for (int w = 0; w < kTextureWaves; ++w)
            texture += colCos[w * g.cols + col] * rowCos[w * g.rows + row] -
                       colSin[w * g.cols + col] * rowSin[w * g.rows + row];
        return colGain[col] * rowGain[row] * texture;
    }

private:
    // exp(linear + quadratic) per 100 mm, kept within a factor e^1.5 so a
    // huge field of view cannot blow it up.
    static double biasAlong(double x, double linear, double quadratic)
    {
        const double t = x / 100;
        return std::exp(std::clamp(linear * t + quadratic * t * t, -1.5, 1.5));
    }

    std::vector<double> colGain, rowGain, colCos, colSin, rowCos, rowSin;
};

// Magnitude of the modulated signal plus complex Gaussian noise of deviation
// `sigma` (Rician), rounded into `out` (CV_16S).
void finishSlice(const cv::Mat& signal, cv::Mat& out, const Modulation& m, const Grid& g,
                 double sigma, Random& noise);

// CT noise: Gaussian of deviation `sigma` HU at the voxel, correlated over a
// Gaussian kernel of `kernel` mm (the reconstruction kernel's blur).
struct CtNoise {
    double sigma = 0, kernel = 0;
};

// Blurs the signal by the kernel, adds the noise, keeps the scanner's range
// of -1024 to 3071 HU and, when `pad` is set, writes it outside the circular
// field of view (centred, as wide as the field's larger side, as on a square
// reconstruction); rounded into `out` (CV_16S).
void finishCtSlice(const cv::Mat& signal, cv::Mat& out, const Grid& g, const CtNoise& n,
                   std::optional<int> pad, Random& noise);

// The topmost point of the outline, the one furthest towards +v, on the line
// through its centre.
double posteriorEdge(const Shape& s);

// The table a CT patient lies on: a shallow tray, straight along z, of thin
// carbon-fibre skins around a foam core, whose upper surface reaches
// v = top mm at its middle.
struct CtTable {
    double top = 0, halfWidth = 0, rise = 0, thickness = 0;
};

// The seed's table, a few mm behind the furthest point the body's outline
// reaches towards +v anywhere in the volume's slabs.
CtTable ctTableFor(const Phantom::Options& o, const std::function<Shape(double z)>& body);

// A slice before the body is drawn on it: air and, when `table` is given,
// the table, which is the same in every slab.
cv::Mat emptySlice(const Grid& g, const double value[kTissues], const CtTable* table);

// The anatomy of one body region for one seed, as the volume writer needs it.
class BodyModel {
public:
    virtual ~BodyModel() = default;
    // Signal without bias, texture or noise of the slab of thickness dz
    // centred at z, as doubles.
    virtual cv::Mat signal(const Grid& g, double z, double dz) const = 0;
    // The cord outline at z; false below the end of the cord.
    virtual bool cord(double z, Shape& outline) const = 0;
    // The centre of the spinal canal's contents at z: the cord's centre where
    // there is a cord.
    virtual cv::Point2d canalCentre(double z) const = 0;
    // Each tissue's signal for this seed and contrast.
    virtual double signalOf(Tissue tissue) const = 0;
    virtual const Nonuniformity& nonuniformity() const = 0;
    // The name of the vertebra at z, as "T7", or "" when the model does not
    // name its levels.
    virtual std::string vertebraAt(double z) const = 0;
};

} // namespace zevra::phantomkit
