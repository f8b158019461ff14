#include "Phantom.h"

#include "Mat3D.h"
#include "NiftiIO.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

namespace zevra {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;

// Independent random streams drawn from one seed: the anatomy, each vertebral
// level (so a level does not depend on how many slices are drawn) and the noise
// of each slice (so slices can be made in any order, on any thread).
enum Stream : std::uint32_t { AnatomyStream = 1, LevelStream = 2, NoiseStream = 3 };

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

Wave randomWave(Random& r, double ampLo, double ampHi, double waveLo, double waveHi)
{
    Wave w;
    w.amplitude = r.uniform(ampLo, ampHi);
    w.wavelength = r.uniform(waveLo, waveHi);
    w.phase = r.uniform(0, 2 * kPi);
    return w;
}

// Tissue classes and their signal (T1-like, T2-like), on a 0..~1000 scale.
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
    kTissues
};

const double kSignal[kTissues][2] = {
    {0, 0},     // air: no signal in either contrast
    {900, 620}, // fat: short T1, bright on both
    {380, 230}, // muscle: dark on T2
    {620, 380}, // fatty bone marrow
    {60, 50},   // cortical bone: no mobile protons
    {280, 110}, // posterior elements: mostly cortex, a little marrow
    {280, 280}, // disc annulus: fibrous
    {320, 780}, // disc nucleus: water-rich, darker than marrow on T1
    {160, 110}, // ligaments
    {140, 920}, // CSF: long T1 and T2
    {520, 470}, // cord: brighter than CSF on T1, darker on T2
    {720, 40},  // arteries: inflow-bright on T1, flow void on T2
    {640, 160}, // veins: slower flow
    {420, 320}, // oesophageal wall
    {420, 560}, // oesophageal mucosa
    {470, 520}, // thyroid
    {300, 180}, // tracheal cartilage and wall
};

constexpr int kTextureWaves = 6;

// One plane wave of the fine tissue texture: relative amplitude, wave vector
// in rad/mm, phase.
struct TextureWave {
    double amplitude, ku, kv, kz, phase;
};

} // namespace

// The random anatomy of one seed, in mm (u towards the patient's left, v
// towards posterior, z superior; 0 at the volume centre). "Anatomical frame"
// offsets are given before the in-plane roll of the patient is applied.
struct PhantomAnatomy {
    std::uint64_t seed = 0;
    double signal[kTissues];

    // Canal centre path: spine0 plus bends scaled by the curvature option.
    cv::Point2d spine0;
    Wave sagittal; // anterior-posterior bend, see sagittalBend()
    Wave lateral;  // right-left deviation
    double roll0;  // in-plane rotation of the patient, rad
    Wave roll;
    Wave driftU, driftV;     // motion of the body outline independent of the spine
    cv::Point2d spineInBody; // canal centre relative to the body centre

    // Body outline (superellipse) and subcutaneous fat.
    double bodyA, bodyB, bodyP, bodyK1, bodyK3, fat;
    Wave bodyWidth;
    double neckWidening; // the neck widens towards the shoulders

    double sternoU, sternoV, sternoA, sternoB, sternoAngle;
    double backScale; // size of the back muscles
    cv::Point2d backShift;
    double carotidU, carotidV, carotidR[2];
    double jugularGap, jugularA[2], jugularB[2];
    Wave jugularCalibre; // relative change of the veins' size along z
    double airwayU, airwayDepth, airwayA, airwayB, larynxZ;
    double oesophagusU, thyroidZ;

    // Vertebral levels repeat every levelPeriod mm with a disc at each.
    double levelPeriod, levelPhase;
    double vbA, vbB, vbP;
    double ringThickness, spinousLength, spinousWidth;
    double vertebralArteryR[2];

    double canalA, canalB, canalK3;
    double cordA, cordB, cordAngle;
    Wave cordEnlargement;
    cv::Point2d cordShift, cordShiftMax;
    Wave cordShiftU, cordShiftV;

    // Receive bias: exp of a quadratic in u, v (per 100 mm) and a z slope.
    double biasU, biasV, biasQ, biasZ;
    TextureWave texture[kTextureWaves];
};

namespace {

void drawSignals(Random& r, Phantom::Contrast contrast, PhantomAnatomy& a)
{
    const int column = contrast == Phantom::Contrast::T1 ? 0 : 1;
    // A few percent per tissue and seed, so no intensity is a give-away.
    for (int t = 0; t < kTissues; ++t)
        a.signal[t] = kSignal[t][column] * r.uniform(0.93, 1.07);
}

void drawPath(Random& r, PhantomAnatomy& a)
{
    a.spine0 = {r.uniform(-3, 3), r.uniform(3, 7)};
    // Lordosis (apex anterior, as in most necks) in four seeds out of five,
    // kyphosis otherwise, with the apex anywhere within 60 mm of the centre:
    // amplitude * (1 -+ cos(2 pi (z - apex) / wavelength)) as a shifted sine.
    const double bend = r.uniform(3, 7), wavelength = r.uniform(250, 350);
    const double apex = r.uniform(-60, 60), sign = r.uniform() < 0.8 ? 1 : -1;
    a.sagittal = {sign * bend, wavelength, -2 * kPi * apex / wavelength - kPi / 2};
    a.lateral = randomWave(r, 1, 3, 150, 300);
    a.roll0 = r.uniform(-5, 5) * kDegree;
    a.roll = randomWave(r, 0, 1.5 * kDegree, 150, 300);
    a.driftU = randomWave(r, 0.5, 2, 100, 200);
    a.driftV = randomWave(r, 0.5, 2, 100, 200);
    a.spineInBody = {r.uniform(-1.5, 1.5), r.uniform(6, 10)};
}

void drawBody(Random& r, PhantomAnatomy& a)
{
    a.bodyA = r.uniform(60, 72);
    a.bodyB = r.uniform(52, 60);
    a.bodyP = r.uniform(2.1, 2.5);
    a.bodyK1 = r.uniform(0, 0.06);
    a.bodyK3 = r.uniform(-0.03, 0.03);
    a.fat = r.uniform(4, 8);
    a.bodyWidth = randomWave(r, 0.02, 0.05, 120, 240);
    a.neckWidening = r.uniform(0.03, 0.1);
}

void drawNeck(Random& r, PhantomAnatomy& a)
{
    a.sternoU = r.uniform(34, 42);
    a.sternoV = r.uniform(-26, -16);
    a.sternoA = r.uniform(14, 17);
    a.sternoB = r.uniform(5.5, 7);
    a.sternoAngle = r.uniform(35, 50) * kDegree;
    a.backScale = r.uniform(0.9, 1.15);
    a.backShift = {r.uniform(-1.5, 1.5), r.uniform(-2, 2)};
    a.carotidU = r.uniform(18, 23);
    a.carotidV = r.uniform(-22, -14);
    a.jugularGap = r.uniform(6, 9);
    for (int side = 0; side < 2; ++side) {
        a.carotidR[side] = r.uniform(3, 4);
        a.jugularA[side] = r.uniform(4, 7);
        a.jugularB[side] = r.uniform(3, 5.5);
    }
    a.jugularCalibre = randomWave(r, 0.05, 0.15, 40, 90);
    a.airwayU = r.uniform(-2, 2);
    a.airwayDepth = r.uniform(0.6, 0.68);
    a.airwayA = r.uniform(8, 10);
    a.airwayB = r.uniform(6, 8);
    a.larynxZ = r.uniform(-10, 40);
    a.oesophagusU = r.uniform(2, 5);
    a.thyroidZ = r.uniform(-70, -30);
}

void drawSpine(Random& r, PhantomAnatomy& a)
{
    a.levelPeriod = r.uniform(16, 21);
    a.levelPhase = r.uniform(0, a.levelPeriod);
    a.vbA = r.uniform(8.5, 11);
    a.vbB = r.uniform(7, 8.5);
    a.vbP = r.uniform(2.4, 3.2);
    a.ringThickness = r.uniform(3, 4.5);
    a.spinousLength = r.uniform(12, 18);
    a.spinousWidth = r.uniform(2.5, 3.5);
    for (double& radius : a.vertebralArteryR)
        radius = r.uniform(1.5, 2.3);
}

// The cord sits inside the canal with at least 1.2 mm of CSF around it, off
// centre by a small, slowly varying shift.
void drawCanalAndCord(Random& r, PhantomAnatomy& a)
{
    a.cordA = r.uniform(5.2, 6.2);
    a.cordB = r.uniform(3.6, 4.3);
    a.cordAngle = r.uniform(-5, 5) * kDegree;
    a.cordEnlargement = randomWave(r, 0.02, 0.05, 90, 160);
    a.canalA = std::max(r.uniform(7.2, 9), a.cordA + 2.2);
    a.canalB = std::max(r.uniform(6, 7.5), a.cordB + 2.0);
    a.canalK3 = r.uniform(0, 0.06);
    const double grown = 1 + a.cordEnlargement.amplitude;
    const double narrowed = 1 - a.canalK3;
    a.cordShiftMax = {std::max(0.0, a.canalA * narrowed - a.cordA * grown - 1.2),
                      std::max(0.0, a.canalB * narrowed - a.cordB * grown - 1.2)};
    a.cordShift = {r.uniform(-0.6, 0.6), r.uniform(-1.0, 0.3)};
    a.cordShiftU = randomWave(r, 0.2, 0.6, 60, 140);
    a.cordShiftV = randomWave(r, 0.2, 0.6, 60, 140);
}

void drawNonuniformity(Random& r, PhantomAnatomy& a)
{
    a.biasU = r.uniform(-0.08, 0.08);
    a.biasV = r.uniform(0.05, 0.25); // posterior coil elements: brighter at the back
    a.biasQ = r.uniform(-0.2, 0.05);
    a.biasZ = r.uniform(-0.08, 0.08);
    for (TextureWave& w : a.texture) {
        const double k = 2 * kPi / r.uniform(4, 16);
        const double azimuth = r.uniform(0, 2 * kPi), elevation = r.uniform(-0.4, 0.4);
        w = {0.012, k * std::cos(elevation) * std::cos(azimuth),
             k * std::cos(elevation) * std::sin(azimuth), k * std::sin(elevation),
             r.uniform(0, 2 * kPi)};
    }
}

// Every parameter is drawn in a fixed order whatever the options, so T1 and
// T2 phantoms of one seed show the same anatomy.
PhantomAnatomy drawAnatomy(std::uint64_t seed, Phantom::Contrast contrast)
{
    Random r(seed, AnatomyStream, 0);
    PhantomAnatomy a;
    a.seed = seed;
    drawSignals(r, contrast, a);
    drawPath(r, a);
    drawBody(r, a);
    drawNeck(r, a);
    drawSpine(r, a);
    drawCanalAndCord(r, a);
    drawNonuniformity(r, a);
    return a;
}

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

// Voxels whose centre lies within `reach` mm of c, clipped to the slice.
cv::Rect voxelsNear(const Grid& g, cv::Point2d c, double reach)
{
    const int c0 = std::max(0, static_cast<int>(std::floor(g.col(c.x - reach))));
    const int c1 = std::min(g.cols - 1, static_cast<int>(std::ceil(g.col(c.x + reach))));
    const int r0 = std::max(0, static_cast<int>(std::floor(g.row(c.y - reach))));
    const int r1 = std::min(g.rows - 1, static_cast<int>(std::ceil(g.row(c.y + reach))));
    return c1 < c0 || r1 < r0 ? cv::Rect() : cv::Rect(c0, r0, c1 - c0 + 1, r1 - r0 + 1);
}

// Fraction of the voxel at (u, v) that the shape covers. Across the outline
// this is a linear ramp as wide as the voxel's footprint along the outline's
// normal, which is the exact cover of a rectangle by a straight edge while
// the edge crosses it away from the corners. `band`: how far from the outline
// in level units a voxel can still be partly covered.
double coverage(const Shape& s, double u, double v, const Grid& g, double band)
{
    if (s.p != 2) {
        const int side = s.side(u, v, band);
        if (side != 0)
            return side < 0 ? 1 : 0;
    }
    const double f = s.level(u, v);
    if (f <= -band)
        return 1;
    if (f >= band)
        return 0;
    const double h = 0.02 * std::min(g.dc, g.dr);
    const double gu = (s.level(u + h, v) - s.level(u - h, v)) / (2 * h);
    const double gv = (s.level(u, v + h) - s.level(u, v - h)) / (2 * h);
    const double norm = std::sqrt(gu * gu + gv * gv);
    if (norm == 0)
        return f < 0 ? 1 : 0;
    const double distance = f / norm; // mm, negative inside
    const double footprint = (std::abs(gu) * g.dc + std::abs(gv) * g.dr) / norm;
    return std::clamp(0.5 - distance / footprint, 0.0, 1.0);
}

void paint(cv::Mat& slice, const Layer& layer, const Grid& g)
{
    if (layer.opacity <= 0)
        return;
    const Shape& s = layer.shape;
    const cv::Rect box = voxelsNear(g, s.c, s.outerRadius() + g.dc + g.dr);
    const double band = (g.dc + g.dr) / std::max(s.innerRadius(), 1e-3);
    for (int row = box.y; row < box.y + box.height; ++row) {
        double* p = slice.ptr<double>(row);
        for (int col = box.x; col < box.x + box.width; ++col) {
            const double cover = layer.opacity * coverage(s, g.u(col), g.v(row), g, band);
            p[col] += cover * (layer.signal - p[col]);
        }
    }
}

// Where the anatomy sits in one slice: canal centre, body centre, the
// patient's in-plane roll and the tilt of the spine (mm per mm along z).
struct Frame {
    cv::Point2d spine, body, tilt;
    double roll;

    // `origin` plus an offset given in the anatomical frame.
    cv::Point2d at(cv::Point2d origin, double x, double y) const
    {
        const double c = std::cos(roll), s = std::sin(roll);
        return origin + cv::Point2d(c * x - s * y, s * x + c * y);
    }
};

// Posterior displacement of the canal by the sagittal bend: never negative,
// so the canal never lies anterior of spine0.
double sagittalBend(const PhantomAnatomy& a, double z)
{
    return std::abs(a.sagittal.amplitude) + a.sagittal.at(z);
}

// The spine follows the curve fully; the body outline follows three quarters
// of it and drifts on its own, as the neck bends around the spine.
Frame frameAt(const PhantomAnatomy& a, double z, double curvature)
{
    Frame f;
    f.roll = a.roll0 + a.roll.at(z);
    const cv::Point2d curve(a.lateral.at(z), sagittalBend(a, z));
    f.spine = a.spine0 + curvature * curve;
    f.tilt = curvature * cv::Point2d(a.lateral.slope(z), a.sagittal.slope(z));
    const cv::Point2d drift(a.driftU.at(z), a.driftV.at(z));
    f.body = f.at(f.spine, -a.spineInBody.x, -a.spineInBody.y) - 0.25 * curvature * curve + drift;
    return f;
}

// A tube crossing the slice obliquely has its section lengthened along the tilt.
double stretch(double tilt)
{
    return std::sqrt(1 + tilt * tilt);
}

Shape canalShape(const PhantomAnatomy& a, const Frame& f)
{
    return Shape(f.spine, a.canalA * stretch(f.tilt.x), a.canalB * stretch(f.tilt.y), f.roll, 2, 0,
                 a.canalK3);
}

// With curvature 0 the shift is constant, so the cord path is a straight line.
Shape cordShape(const PhantomAnatomy& a, const Frame& f, double z, double curvature)
{
    const cv::Point2d varying(a.cordShiftU.at(z), a.cordShiftV.at(z));
    const cv::Point2d shift = a.cordShift + curvature * varying;
    const double c = std::cos(a.roll0), s = std::sin(a.roll0);
    const double x = std::clamp(shift.x, -a.cordShiftMax.x, a.cordShiftMax.x);
    const double y = std::clamp(shift.y, -a.cordShiftMax.y, a.cordShiftMax.y);
    const double grow = 1 + a.cordEnlargement.at(z);
    return Shape(f.spine + cv::Point2d(c * x - s * y, s * x + c * y),
                 a.cordA * grow * stretch(f.tilt.x), a.cordB * grow * stretch(f.tilt.y),
                 f.roll + a.cordAngle);
}

// One vertebral level: the disc below a vertebra and that vertebra's build.
struct Level {
    double zDisc, discHalf, scale, marrowGain;
};

Level levelAt(const PhantomAnatomy& a, std::int64_t n)
{
    Random r(a.seed, LevelStream, n);
    Level l;
    l.zDisc = a.levelPhase + (static_cast<double>(n) + r.uniform(-0.08, 0.08)) * a.levelPeriod;
    l.discHalf = r.uniform(1.5, 3);
    l.scale = r.uniform(0.94, 1.06);
    l.marrowGain = r.uniform(0.92, 1.08);
    return l;
}

double overlap(double a0, double a1, double b0, double b1)
{
    return std::max(0.0, std::min(a1, b1) - std::max(a0, b0));
}

// How much of the slab [z - dz/2, z + dz/2] the discs, the posterior arches
// and the spinous processes fill, and the vertebra at the slab's centre.
// Vertebra m lies between discs m and m + 1; its arch and spinous process
// span fixed fractions of that height.
struct SpineCover {
    double disc = 0, arch = 0, spinous = 0;
    Level vertebra;
};

SpineCover spineCover(const PhantomAnatomy& a, double z, double dz)
{
    const auto n0 = static_cast<std::int64_t>(std::floor((z - a.levelPhase) / a.levelPeriod));
    Level levels[5];
    for (int i = 0; i < 5; ++i)
        levels[i] = levelAt(a, n0 - 2 + i);
    const double z0 = z - 0.5 * dz, z1 = z + 0.5 * dz;
    SpineCover cover;
    cover.vertebra = levels[0];
    for (const Level& l : levels) {
        cover.disc += overlap(z0, z1, l.zDisc - l.discHalf, l.zDisc + l.discHalf) / dz;
        if (l.zDisc <= z)
            cover.vertebra = l;
    }
    for (int i = 0; i + 1 < 5; ++i) {
        const double bottom = levels[i].zDisc, height = levels[i + 1].zDisc - bottom;
        cover.arch += overlap(z0, z1, bottom + 0.2 * height, bottom + 0.75 * height) / dz;
        cover.spinous += overlap(z0, z1, bottom - 0.05 * height, bottom + 0.55 * height) / dz;
    }
    cover.disc = std::min(cover.disc, 1.0);
    cover.arch = std::min(cover.arch, 1.0);
    cover.spinous = std::min(cover.spinous, 1.0);
    return cover;
}

// Vertebrae are a little larger lower in the neck.
double vertebraSize(double z)
{
    return std::clamp(1 - 0.0015 * z, 0.85, 1.15);
}

// Everything needed to draw one slice, and the layers drawn so far.
struct SliceScene {
    SliceScene(const PhantomAnatomy& anatomy, const Phantom::Options& o, double z)
        : a(anatomy), f(frameAt(anatomy, z, o.curvature)), z(z),
          cover(spineCover(anatomy, z, o.psslice))
    {
        const double size = cover.vertebra.scale * vertebraSize(z);
        vbA = a.vbA * size;
        vbB = a.vbB * size;
        vbCentre = f.at(f.spine, 0, -(a.canalB + vbB - 1));
    }

    void add(const Shape& shape, Tissue tissue, double opacity = 1, double gain = 1)
    {
        layers.push_back({shape, a.signal[tissue] * gain, opacity});
    }

    const PhantomAnatomy& a;
    const Frame f;
    const double z;
    const SpineCover cover;
    double vbA, vbB; // this vertebra's body, mm
    cv::Point2d vbCentre;
    cv::Point2d airway; // set by addAirway
    double airwayA = 0, airwayB = 0;
    std::vector<Layer> layers;
};

void addBody(SliceScene& s)
{
    const PhantomAnatomy& a = s.a;
    const double width = a.bodyWidth.at(s.z);
    const double bodyA = a.bodyA * (1 + width + a.neckWidening * std::tanh(-s.z / 120));
    const double bodyB = a.bodyB * (1 + 0.5 * width);
    s.add(Shape(s.f.body, bodyA, bodyB, s.f.roll, a.bodyP, a.bodyK1, a.bodyK3), Fat);
    // The fat layer is half as thick again at the back of the neck.
    s.add(Shape(s.f.at(s.f.body, 0, -0.25 * a.fat), bodyA - a.fat, bodyB - 1.25 * a.fat, s.f.roll,
                a.bodyP, a.bodyK1, a.bodyK3),
          Muscle);
}

// A muscle wrapped in a thin fat plane, which is what makes it visible.
void addMuscle(SliceScene& s, cv::Point2d c, double ma, double mb, double angle, double gain)
{
    s.add(Shape(c, ma + 1.1, mb + 1.1, angle), Fat);
    s.add(Shape(c, ma, mb, angle), Muscle, 1, gain);
}

// The neck muscles, each side: sternocleidomastoid in front; at the back,
// layered from the laminae outwards, multifidus, semispinalis capitis,
// splenius capitis and levator scapulae, with the fat of the posterior
// triangle lateral to them. Offsets from the canal centre, mm.
void addMuscles(SliceScene& s)
{
    const PhantomAnatomy& a = s.a;
    const Frame& f = s.f;
    const double k = a.backScale, lamina = a.canalB + a.ringThickness, w = a.spinousWidth;
    const cv::Point2d back = f.at(f.spine, a.backShift.x, a.backShift.y);
    for (int side : {-1, 1}) {
        const auto muscle = [&](double x, double y, double ma, double mb, double degrees,
                                double gain) {
            addMuscle(s, f.at(back, side * x, y), ma * k, mb * k, f.roll + side * degrees * kDegree,
                      gain);
        };
        addMuscle(s, f.at(f.body, side * a.sternoU, a.sternoV), a.sternoA, a.sternoB,
                  f.roll + side * a.sternoAngle, 1.04);
        s.add(Shape(f.at(back, side * (a.canalA + 30) * k, 12), 5 * k, 7 * k, f.roll), Fat);
        muscle(a.canalA + 22, 2, 6, 9, -20, 1.02);
        muscle(w + 20, lamina + 14, 7, 12, 35, 0.97);
        muscle(w + 8, lamina + 16, 7.5, 6, -5, 1.0);
        muscle(w + 5.5, lamina + 6, 5, 7, 15, 0.95);
    }
}

void addVessels(SliceScene& s)
{
    const PhantomAnatomy& a = s.a;
    const Frame& f = s.f;
    const double calibre = 1 + a.jugularCalibre.at(s.z);
    for (int side : {-1, 1}) {
        const int i = side < 0 ? 0 : 1;
        const cv::Point2d carotid = f.at(f.body, side * a.carotidU, a.carotidV);
        const cv::Point2d jugular =
            f.at(f.body, side * (a.carotidU + a.jugularGap), a.carotidV - 2);
        const double ja = a.jugularA[i] * calibre, jb = a.jugularB[i] * calibre;
        // Carotid sheath fat around both vessels.
        s.add(Shape(carotid, a.carotidR[i] + 1.5, a.carotidR[i] + 1.5, 0), Fat);
        s.add(Shape(jugular, ja + 1.5, jb + 1.5, f.roll), Fat);
        s.add(Shape(carotid, a.carotidR[i], a.carotidR[i], 0), Artery);
        s.add(Shape(jugular, ja, jb, f.roll), Vein);
    }
}

// Above the larynx the airway (pharynx) is wider and flatter than the trachea;
// the thyroid lobes flank the trachea in the lower neck only.
void addAirway(SliceScene& s)
{
    const PhantomAnatomy& a = s.a;
    const Frame& f = s.f;
    const double upper = 0.5 * (1 + std::tanh((s.z - a.larynxZ) / 25));
    s.airwayA = a.airwayA * (1 + 0.35 * upper);
    s.airwayB = a.airwayB * (1 - 0.3 * upper);
    s.airway = f.at(f.body, a.airwayU, -a.airwayDepth * a.bodyB);
    const double thyroid = 0.5 * (1 - std::tanh((s.z - a.thyroidZ) / 10));
    for (int side : {-1, 1})
        s.add(Shape(f.at(s.airway, side * (s.airwayA + 5), 1), 5.5, 9, f.roll + side * 0.3),
              Thyroid, thyroid);
    // The membranous back wall of the trachea is flatter than the front.
    s.add(Shape(s.airway, s.airwayA + 1.8, s.airwayB + 1.8, f.roll, 2, -0.08), AirwayWall);
    s.add(Shape(s.airway, s.airwayA, s.airwayB, f.roll, 2, -0.08), Air);
}

// The oesophagus fills the gap between the airway and the vertebral body.
void addOesophagus(SliceScene& s)
{
    const Frame& f = s.f;
    const cv::Point2d front = f.at(s.airway, 0, s.airwayB + 1.8);
    const cv::Point2d back = f.at(s.vbCentre, 0, -s.vbB);
    const cv::Point2d axis = f.at(cv::Point2d(0, 0), 0, 1);
    const double gap = (back - front).dot(axis);
    const cv::Point2d centre = f.at(0.5 * (front + back), s.a.oesophagusU, 0);
    s.add(Shape(centre, 7.5, std::clamp(0.5 * gap - 0.5, 2.5, 5.0), f.roll), Oesophagus);
    s.add(Shape(centre, 4, 1, f.roll), Mucosa);
}

// Pedicles, laminae, lateral masses, transverse and spinous processes: bone
// where the slab meets the arch, ligament (ligamentum flavum, nuchal
// ligament) elsewhere.
void addPosteriorElements(SliceScene& s)
{
    const PhantomAnatomy& a = s.a;
    const Frame& f = s.f;
    const double arch = s.cover.arch;
    const Shape ring(f.at(f.spine, 0, 0.5 * a.ringThickness), a.canalA + a.ringThickness,
                     a.canalB + a.ringThickness, f.roll);
    s.add(ring, Ligament);
    s.add(ring, PosteriorBone, arch);
    for (int side : {-1, 1}) {
        s.add(Shape(f.at(f.spine, side * (a.canalA + 3.5), 1), 4.5, 5.5, f.roll), PosteriorBone,
              arch);
        s.add(Shape(f.at(s.vbCentre, side * (s.vbA + 5), 1.5), 6.5, 3, f.roll + side * 0.25),
              PosteriorBone, arch);
    }
    const double tip = a.canalB + a.ringThickness + a.spinousLength - 1.5;
    s.add(Shape(f.at(f.spine, 0, tip - 0.5 * a.spinousLength), a.spinousWidth,
                0.5 * a.spinousLength, f.roll),
          PosteriorBone, s.cover.spinous);
    const double nuchal = std::max(2.0, a.bodyB - 1.5 * a.fat - a.spineInBody.y - tip - 4);
    s.add(Shape(f.at(f.spine, 0, tip + 0.5 * nuchal), 1, 0.5 * nuchal, f.roll), Ligament);
}

// Cortical shell and marrow, replaced by the disc (fibrous annulus, watery
// nucleus) in the part of the slab the disc fills.
void addVertebralBody(SliceScene& s)
{
    const PhantomAnatomy& a = s.a;
    const Frame& f = s.f;
    const double p = a.vbP, disc = s.cover.disc;
    s.add(Shape(s.vbCentre, s.vbA, s.vbB, f.roll, p), Cortex);
    s.add(Shape(s.vbCentre, s.vbA - 1.2, s.vbB - 1.2, f.roll, p), Marrow, 1,
          s.cover.vertebra.marrowGain);
    s.add(Shape(s.vbCentre, s.vbA + 0.6, s.vbB + 0.6, f.roll, p), DiscAnnulus, disc);
    s.add(Shape(f.at(s.vbCentre, 0, 1), 0.55 * s.vbA, 0.5 * s.vbB, f.roll), DiscNucleus, disc);
    for (int side : {-1, 1}) {
        const double r = a.vertebralArteryR[side < 0 ? 0 : 1];
        s.add(Shape(f.at(s.vbCentre, side * (s.vbA + 4.5), 1.5), r, r, 0), Artery);
    }
}

std::vector<Layer> sliceLayers(const PhantomAnatomy& a, const Phantom::Options& o, double z)
{
    SliceScene s(a, o, z);
    addBody(s);
    addMuscles(s);
    addVessels(s);
    addAirway(s);
    addOesophagus(s);
    addPosteriorElements(s);
    addVertebralBody(s);
    s.add(canalShape(a, s.f), Csf);
    s.add(cordShape(a, s.f, z, o.curvature), Cord);
    return std::move(s.layers);
}

// Signal without bias, texture or noise, as doubles.
cv::Mat renderSignal(const PhantomAnatomy& a, const Phantom::Options& o, const Grid& g, double z)
{
    cv::Mat slice(g.rows, g.cols, CV_64F, cv::Scalar(a.signal[Air]));
    for (const Layer& layer : sliceLayers(a, o, z))
        paint(slice, layer, g);
    return slice;
}

// Smooth receive bias times fine tissue texture, both separable in u and v so
// each costs a few products per voxel: cos(ku u + B) = cos(ku u) cos B - sin(ku u) sin B.
class Modulation {
public:
    Modulation(const PhantomAnatomy& a, const Grid& g, double z)
        : colGain(g.cols), rowGain(g.rows), colCos(kTextureWaves * g.cols),
          colSin(kTextureWaves * g.cols), rowCos(kTextureWaves * g.rows),
          rowSin(kTextureWaves * g.rows)
    {
        const double zGain = biasAlong(z, a.biasZ, 0);
        for (int c = 0; c < g.cols; ++c)
            colGain[c] = zGain * biasAlong(g.u(c), a.biasU, a.biasQ);
        for (int r = 0; r < g.rows; ++r)
            rowGain[r] = biasAlong(g.v(r), a.biasV, a.biasQ);
        for (int w = 0; w < kTextureWaves; ++w) {
            const TextureWave& t = a.texture[w];
            for (int c = 0; c < g.cols; ++c) {
                colCos[w * g.cols + c] = t.amplitude * std::cos(t.ku * g.u(c));
                colSin[w * g.cols + c] = t.amplitude * std::sin(t.ku * g.u(c));
            }
            for (int r = 0; r < g.rows; ++r) {
                rowCos[w * g.rows + r] = std::cos(t.kv * g.v(r) + t.kz * z + t.phase);
                rowSin[w * g.rows + r] = std::sin(t.kv * g.v(r) + t.kz * z + t.phase);
            }
        }
    }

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

// Magnitude of the complex signal plus complex Gaussian noise: Rician.
void finishSlice(const cv::Mat& signal, cv::Mat& out, const Modulation& m, const Grid& g,
                 double sigma, Random& noise)
{
    for (int row = 0; row < g.rows; ++row) {
        const double* in = signal.ptr<double>(row);
        short* o = out.ptr<short>(row);
        for (int col = 0; col < g.cols; ++col) {
            double value = in[col] * m.at(row, col, g);
            if (sigma > 0) {
                const auto [re, im] = noise.normalPair();
                const double real = value + sigma * re, imaginary = sigma * im;
                value = std::sqrt(real * real + imaginary * imaginary);
            }
            o[col] = cv::saturate_cast<short>(value);
        }
    }
}

Grid gridOf(const Phantom::Options& o)
{
    return Grid{o.rows, o.cols, o.psrow, o.pscol};
}

double sliceZ(const Phantom::Options& o, int k)
{
    return (k - 0.5 * (o.slices - 1)) * o.psslice;
}

// The cord outline in slice k.
Shape cordInSlice(const PhantomAnatomy& a, const Phantom::Options& o, int k)
{
    const double z = sliceZ(o, k);
    return cordShape(a, frameAt(a, z, o.curvature), z, o.curvature);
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

// Labels by voxel centre: `cordLabel` inside the cord outline and, when
// `margin` > 0, 1 inside the outline grown by `margin` mm.
cv::Mat labelVolume(const PhantomAnatomy& a, const Phantom::Options& o, uchar cordLabel,
                    double margin)
{
    cv::Mat volume = newVolume(o, CV_8U);
    Mat3D v(volume);
    const Grid g = gridOf(o);
    for (int k = 0; k < o.slices; ++k) {
        const Shape cord = cordInSlice(a, o, k);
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

} // namespace

Phantom::Phantom(const Options& options)
    : opt(options),
      anatomy(std::make_unique<PhantomAnatomy>(drawAnatomy(options.seed, options.contrast)))
{
    CV_Assert(opt.rows > 0 && opt.cols > 0 && opt.slices > 0);
    CV_Assert(opt.psrow > 0 && opt.pscol > 0 && opt.psslice > 0);
    CV_Assert(opt.curvature >= 0 && opt.noise >= 0);
}

Phantom::~Phantom() = default;

cv::Mat Phantom::image() const
{
    cv::Mat volume = newVolume(opt, CV_16S);
    Mat3D v(volume);
    const Grid g = gridOf(opt);
    const double sigma = noiseSigma();
#pragma omp parallel for schedule(dynamic)
    for (int k = 0; k < opt.slices; ++k) {
        const double z = sliceZ(opt, k);
        const cv::Mat signal = renderSignal(*anatomy, opt, g, z);
        Random noise(opt.seed, NoiseStream, k);
        cv::Mat out = v.getslice(k, 0);
        finishSlice(signal, out, Modulation(*anatomy, g, z), g, sigma, noise);
    }
    return volume;
}

cv::Mat Phantom::cordMask() const
{
    return labelVolume(*anatomy, opt, 1, 0);
}

cv::Mat Phantom::labels012() const
{
    return labelVolume(*anatomy, opt, 2, 8);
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
        const cv::Point2d c = cordInSlice(*anatomy, opt, k).c;
        centers.emplace_back(g.col(c.x), g.row(c.y));
    }
    return centers;
}

double Phantom::noiseSigma() const
{
    return opt.noise * anatomy->signal[Cord];
}

int Phantom::sliceWithCordOutside() const
{
    const Grid g = gridOf(opt);
    for (int k = 0; k < opt.slices; ++k) {
        const Shape cord = cordInSlice(*anatomy, opt, k);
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
