#include "PhantomDrawing.h"

#include <opencv2/imgproc.hpp>

#include <limits>

namespace zevra::phantomkit {

namespace {

// Columns: T1, T2, T2 with fat suppression, T2*-weighted gradient echo,
// single-shot T2, proton density, STIR, post-contrast T1. The first two
// columns of the neck's tissues are the generator's original values. The
// last three are the looks the training recipes never draw: proton density
// shows little contrast but fluid and fat bright; STIR nulls fat (and fatty
// marrow) and shows fluid brightest; post-contrast T1 is a T1 whose vessels,
// mucosa, thyroid, liver, spleen and kidneys enhance.
const double kSignal[kTissues][8] = {
    {0, 0, 0, 0, 0, 0, 0, 0},                  // air: no signal
    {900, 620, 70, 450, 600, 800, 50, 880},    // fat: short T1, bright on T2 unless suppressed
    {380, 230, 200, 220, 170, 500, 150, 430},  // muscle: dark on T2
    {620, 380, 110, 160, 420, 760, 80, 640},   // fatty marrow: suppressed with fat, dark on T2*
    {60, 50, 40, 30, 40, 60, 30, 60},          // cortical bone: no mobile protons
    {280, 110, 80, 70, 100, 260, 60, 300},     // posterior elements: mostly cortex, a little marrow
    {280, 280, 260, 300, 230, 450, 200, 330},  // disc annulus: fibrous
    {320, 780, 800, 620, 800, 700, 720, 360},  // disc nucleus: water-rich, darker than marrow on T1
    {160, 110, 110, 100, 90, 220, 80, 200},    // ligaments
    {140, 920, 950, 880, 1000, 760, 960, 140}, // CSF: long T1 and T2
    {520, 470, 460, 430, 380, 640, 420, 520},  // cord: brighter than CSF on T1, darker on the T2s
    {720, 40, 40, 650, 30, 120, 60, 950}, // arteries: inflow-bright on T1 and T2*, flow void on T2
    {640, 160, 150, 500, 120, 260, 220, 900}, // veins: slower flow
    {420, 320, 300, 260, 280, 520, 260, 520}, // oesophageal wall
    {420, 560, 560, 450, 600, 600, 460, 650}, // oesophageal mucosa
    {470, 520, 540, 300, 500, 620, 470, 760}, // thyroid
    {300, 180, 170, 160, 160, 360, 160, 380}, // tracheal cartilage and wall
    {25, 20, 20, 5, 15, 30, 15, 25},          // lung: air with a little tissue
    {560, 260, 260, 120, 230, 600, 260, 780}, // liver: short T2, iron darkens T2*
    {420, 480, 500, 280, 460, 660, 560, 750}, // spleen
    {450, 520, 560, 350, 540, 660, 620, 900}, // renal cortex
    {350, 650, 700, 400, 700, 720, 760, 700}, // renal medulla
    {360, 130, 130, 500, 80, 220, 130, 850},  // heart: blood pool and myocardium, moving
    {150, 880, 900, 700, 980, 820, 960, 150}, // fluid in stomach and bowel
    {400, 350, 300, 250, 330, 520, 320, 420}, // bowel content
    {400, 300, 280, 260, 260, 520, 290, 650}, // bowel and stomach wall
    {480, 420, 420, 400, 360, 620, 440, 560}, // nerve roots
    {320, 300, 290, 250, 260, 500, 260, 380}, // costal cartilage
    {30, 20, 20, 10, 20, 40, 20, 30},         // calcified plaque: no mobile protons
    {0, 0, 0, 0, 0, 0, 0, 0},                 // table shell and foam, skin: not drawn on MR
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0},
};

// CT values in Hounsfield units, the lowest and highest seen across patients:
// without contrast medium, in the arterial phase, and in the portal venous
// phase. The cord is barely denser than CSF: on CT the canal is what shows.
struct HuRange {
    double lo, hi;
};
const HuRange kHounsfield[kTissues][3] = {
    {{-1005, -995}, {-1005, -995}, {-1005, -995}}, // air
    {{-120, -80}, {-120, -80}, {-115, -75}},       // fat
    {{40, 60}, {45, 65}, {50, 70}},                // muscle
    {{150, 350}, {150, 350}, {160, 360}},          // cancellous bone of the vertebral bodies
    {{900, 1400}, {900, 1400}, {900, 1400}},       // cortical bone
    {{250, 450}, {250, 450}, {250, 450}},          // cancellous bone of the posterior elements
    {{80, 100}, {80, 100}, {85, 105}},             // disc annulus
    {{70, 90}, {70, 90}, {70, 90}},                // disc nucleus
    {{50, 80}, {55, 85}, {60, 90}},                // ligaments
    {{0, 14}, {0, 14}, {0, 14}},                   // CSF
    {{30, 40}, {32, 42}, {33, 43}},                // cord
    {{35, 50}, {180, 320}, {130, 180}},            // arteries
    {{35, 50}, {50, 90}, {120, 170}},              // veins
    {{35, 50}, {45, 65}, {60, 80}},                // oesophageal wall
    {{40, 55}, {70, 110}, {70, 100}},              // oesophageal mucosa
    {{80, 120}, {150, 220}, {130, 180}},           // thyroid: iodine-rich
    {{60, 110}, {60, 110}, {70, 120}},             // tracheal cartilage and wall
    {{-880, -820}, {-880, -820}, {-870, -810}},    // lung
    {{55, 65}, {70, 85}, {100, 130}},              // liver
    {{42, 50}, {90, 140}, {110, 130}},             // spleen
    {{30, 40}, {150, 220}, {150, 200}},            // renal cortex
    {{30, 40}, {60, 90}, {140, 190}},              // renal medulla
    {{40, 50}, {180, 300}, {120, 170}},            // heart: blood pool and myocardium
    {{0, 20}, {0, 20}, {0, 20}},                   // fluid in stomach and bowel
    {{-60, 30}, {-60, 30}, {-60, 30}},             // bowel content: faeces with gas
    {{35, 50}, {60, 90}, {60, 90}},                // bowel and stomach wall
    {{30, 40}, {32, 42}, {33, 43}},                // nerve roots
    {{80, 120}, {80, 120}, {80, 120}},             // costal cartilage
    {{400, 900}, {400, 900}, {400, 900}},          // calcified plaque
    {{200, 500}, {200, 500}, {200, 500}},          // table: carbon-fibre shell
    {{-930, -850}, {-930, -850}, {-930, -850}},    // table: foam core
    {{20, 60}, {20, 60}, {25, 65}},                // skin
};

// Oral contrast medium in the bowel, in some patients.
const HuRange kOralContrast = {150, 400};
constexpr double kOralContrastShare = 0.3;

} // namespace

double tissueSignal(Tissue tissue, Phantom::Contrast contrast)
{
    CV_Assert(contrast != Phantom::Contrast::CT && contrast != Phantom::Contrast::Random);
    const int c = static_cast<int>(contrast);
    return kSignal[tissue][c < static_cast<int>(Phantom::Contrast::CT) ? c : c - 1];
}

// The pick is drawn whatever the options ask, so the values that follow in
// the stream do not depend on them.
Phantom::CtPhase ctPhaseOf(const Phantom::Options& o)
{
    Random r(o.seed, HounsfieldStream, 0);
    const double pick = r.uniform();
    if (o.ctPhase != Phantom::CtPhase::Seed)
        return o.ctPhase;
    return pick < 0.35  ? Phantom::CtPhase::Unenhanced
           : pick < 0.6 ? Phantom::CtPhase::Arterial
                        : Phantom::CtPhase::Venous;
}

void drawHounsfield(const Phantom::Options& o, double value[kTissues])
{
    const int phase = static_cast<int>(ctPhaseOf(o)) - 1;
    Random r(o.seed, HounsfieldStream, 1);
    for (int t = 0; t < kTissues; ++t) {
        const HuRange& range = kHounsfield[t][phase];
        value[t] = r.uniform(range.lo, range.hi);
    }
    if (r.uniform() < kOralContrastShare)
        value[BowelFluid] = r.uniform(kOralContrast.lo, kOralContrast.hi);
}

void drawTexture(Random& r, double amplitude, Nonuniformity& n)
{
    for (TextureWave& w : n.texture) {
        const double k = 2 * kPi / r.uniform(4, 16);
        const double azimuth = r.uniform(0, 2 * kPi), elevation = r.uniform(-0.4, 0.4);
        w = {amplitude, k * std::cos(elevation) * std::cos(azimuth),
             k * std::cos(elevation) * std::sin(azimuth), k * std::sin(elevation),
             r.uniform(0, 2 * kPi)};
    }
}

void addShelledBone(std::vector<Layer>& layers, const Shape& s, double cortex, double cancellous,
                    double shell, double opacity, double grain)
{
    layers.push_back({s, cortex, opacity});
    if (s.a > shell + 0.3 && s.b > shell + 0.3)
        layers.push_back({s.grown(-shell), cancellous, opacity, grain});
}

void addTissue(std::vector<Layer>& layers, const Shape& s, Tissue tissue,
               const double value[kTissues], double opacity, double gain, bool ct, double shell,
               const double* texture)
{
    const double v = value[tissue] * gain;
    if (ct && tissue == PosteriorBone)
        addShelledBone(layers, s, value[Cortex], v, shell, opacity, kCtGrain * v);
    else
        layers.push_back({s, v, opacity,
                          texture                  ? texture[tissue]
                          : ct && tissue == Marrow ? kCtGrain * v
                                                   : 0});
}

void drawRandomSignals(const Phantom::Options& o, double value[kTissues])
{
    Random r(o.seed, RandomStream, 0);
    if (r.uniform() < 0.5) {
        for (int t = 0; t < kTissues; ++t)
            value[t] = r.uniform(0, 1000);
    } else {
        const int looks = static_cast<int>(Phantom::Contrast::CT) + 1;
        const auto base = static_cast<Phantom::Contrast>(
            std::min(looks - 1, static_cast<int>(r.uniform(0, looks))));
        double known[kTissues];
        if (base == Phantom::Contrast::CT) {
            Phantom::Options ct = o;
            ct.contrast = Phantom::Contrast::CT;
            drawHounsfield(ct, known);
            for (double& k : known)
                k = (k - Phantom::kCtLowest) * 1000.0 / (Phantom::kCtHighest - Phantom::kCtLowest);
        } else {
            for (int t = 0; t < kTissues; ++t)
                known[t] = tissueSignal(Tissue(t), base);
        }
        const double spread = r.uniform(0.1, 0.6);
        for (int t = 0; t < kTissues; ++t)
            value[t] = std::clamp(
                known[t] * std::exp(r.uniform(-spread, spread)) + r.uniform(-60, 60), 0.0, 1000.0);
        if (r.uniform() < 0.25)
            for (int t = 0; t < kTissues; ++t)
                value[t] = 1000 - value[t];
    }
    if (r.uniform() < 0.85) {
        value[Air] = r.uniform(0, 40);
        value[Lung] = value[Air] + r.uniform(0, 60);
    }
}

RandomLook drawRandomLook(const Phantom::Options& o)
{
    Random r(o.seed, RandomStream, 1);
    RandomLook l;
    const double textured = r.uniform(0, 120);
    for (double& t : l.texture)
        t = r.uniform(0, textured);
    l.bodyU = r.uniform(0.85, 1.2);
    l.bodyV = r.uniform(0.85, 1.2);
    l.vertebra = r.uniform(0.85, 1.2);
    l.canal = r.uniform(0.88, 1.15);
    l.cord = l.canal * r.uniform(0.9, 1.03);
    l.organs = r.uniform(0.8, 1.2);
    l.fat = r.uniform(0.5, 2);
    l.blobs = static_cast<int>(r.uniform(0, 40));
    l.arms = r.uniform() < 0.5;
    l.armA = r.uniform(35, 50);
    l.armB = r.uniform(40, 58);
    l.armGap = r.uniform(3, 40);
    l.armShift = r.uniform(-25, 15);
    l.humerus = r.uniform(9, 13);
    l.blur = r.uniform(0, 0.7);
    l.susceptibility = r.uniform() < 0.3 ? r.uniform(0.2, 0.6) : 0;
    l.biasGain = r.uniform(0, 4);
    l.textureGain = r.uniform(0, 4);
    const double pad = r.uniform();
    l.padding = pad < 0.2   ? RandomLook::Padding::Band
                : pad < 0.4 ? RandomLook::Padding::Circle
                            : RandomLook::Padding::None;
    for (double& b : l.band)
        b = r.uniform() < 0.5 ? 0 : r.uniform(0, 0.2);
    l.padValue = r.uniform() < 0.7 ? 0 : r.uniform(0, 1000);
    return l;
}

void addRandomStructures(std::vector<Layer>& layers, const Phantom::Options& o,
                         const RandomLook& look, const double value[kTissues], const Shape& body,
                         cv::Point2d canal, double clear, double z)
{
    // Structures are ellipsoids drawn per 100 mm cell along z, so a slab
    // sees the same ones whichever slices are drawn.
    const double cell = 100;
    const auto first = static_cast<std::int64_t>(std::floor(z / cell)) - 1;
    for (std::int64_t n = first; n <= first + 2; ++n) {
        Random r(o.seed, RandomStream, 1000 + n);
        for (int i = 0; i < look.blobs; ++i) {
            const double radius = r.uniform(0.75, 3.5), zc = (n + r.uniform()) * cell;
            const double length = radius * r.uniform(1, 8);
            const double x = r.uniform(-0.9, 0.9), y = r.uniform(-0.9, 0.9);
            const double aspect = r.uniform(0.6, 1.6), angle = r.uniform(0, kPi);
            const double signal = r.uniform() < 0.5
                                      ? value[static_cast<int>(r.uniform(0, kTissues))]
                                      : r.uniform(0, 1000);
            const double t = (z - zc) / length;
            if (std::abs(t) >= 1 || x * x + y * y > 0.81)
                continue;
            const cv::Point2d c = body.c + cv::Point2d(x * body.a, y * body.b);
            if (std::hypot(c.x - canal.x, c.y - canal.y) < clear + radius)
                continue;
            const double r2 = radius * std::sqrt(1 - t * t);
            layers.push_back({Shape(c, r2 * aspect, r2 / aspect, angle), signal});
        }
    }
}

namespace {

// The mean of cos(k x) over an interval of width d centred on x = 0.
double boxAverage(double k, double d)
{
    const double x = 0.5 * k * d;
    return std::abs(x) < 1e-9 ? 1 : std::sin(x) / x;
}

} // namespace

Grain::Grain(std::uint64_t seed, const Grid& g, double z, double dz, bool coarse)
    : rows(g.rows), cols(g.cols), colCos(kWaves * g.cols), colSin(kWaves * g.cols),
      rowCos(kWaves * g.rows), rowSin(kWaves * g.rows)
{
    Random r(seed, coarse ? RandomStream : HounsfieldStream, 4);
    for (int w = 0; w < kWaves; ++w) {
        const double k = 2 * kPi / (coarse ? r.uniform(2, 12) : r.uniform(1.5, 5));
        const double azimuth = r.uniform(0, 2 * kPi), elevation = r.uniform(-1, 1);
        const double ku = k * std::cos(elevation) * std::cos(azimuth),
                     kv = k * std::cos(elevation) * std::sin(azimuth), kz = k * std::sin(elevation);
        const double phase = r.uniform(0, 2 * kPi);
        // Unit deviation for the sum of the waves before the voxel averages them.
        const double amplitude = std::sqrt(2.0 / kWaves) * boxAverage(ku, g.dc) *
                                 boxAverage(kv, g.dr) * boxAverage(kz, dz);
        for (int c = 0; c < g.cols; ++c) {
            colCos[w * g.cols + c] = amplitude * std::cos(ku * g.u(c));
            colSin[w * g.cols + c] = amplitude * std::sin(ku * g.u(c));
        }
        for (int row = 0; row < g.rows; ++row) {
            rowCos[w * g.rows + row] = std::cos(kv * g.v(row) + kz * z + phase);
            rowSin[w * g.rows + row] = std::sin(kv * g.v(row) + kz * z + phase);
        }
    }
}

Grid gridOf(const Phantom::Options& o)
{
    return Grid{o.rows, o.cols, o.psrow, o.pscol};
}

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

void paint(cv::Mat& slice, const Layer& layer, const Grid& g, const Grain* grain)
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
            const double value = grain && layer.grain != 0
                                     ? layer.signal + layer.grain * grain->at(row, col)
                                     : layer.signal;
            p[col] += cover * (value - p[col]);
        }
    }
}

Modulation::Modulation(const Nonuniformity& a, const Grid& g, double z)
    : colGain(g.cols), rowGain(g.rows), colCos(kTextureWaves * g.cols),
      colSin(kTextureWaves * g.cols), rowCos(kTextureWaves * g.rows), rowSin(kTextureWaves * g.rows)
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

namespace {

// The reconstruction kernel's blur along columns (x) and rows (y): Gaussian,
// `mm` wide, out to three deviations.
std::pair<cv::Mat, cv::Mat> kernelOf(const Grid& g, double mm)
{
    const double sx = mm / g.dc, sy = mm / g.dr;
    const int kx = 2 * static_cast<int>(std::ceil(3 * sx)) + 1;
    const int ky = 2 * static_cast<int>(std::ceil(3 * sy)) + 1;
    return {cv::getGaussianKernel(kx, sx, CV_64F), cv::getGaussianKernel(ky, sy, CV_64F)};
}

// White Gaussian noise blurred by the reconstruction kernel and scaled so
// its deviation at the voxel is n.sigma: the blur of white noise of
// deviation 1 has deviation |kx| |ky|, the norms of the separable kernel.
cv::Mat correlatedNoise(const Grid& g, const CtNoise& n, Random& noise)
{
    cv::Mat field(g.rows, g.cols, CV_64F);
    double* p = field.ptr<double>(0);
    const size_t count = field.total();
    for (size_t i = 0; i < count; i += 2) {
        const auto [a, b] = noise.normalPair();
        p[i] = a;
        if (i + 1 < count)
            p[i + 1] = b;
    }
    const auto [gx, gy] = kernelOf(g, n.kernel);
    cv::sepFilter2D(field, field, CV_64F, gx, gy, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
    return field * (n.sigma / (cv::norm(gx) * cv::norm(gy)));
}

} // namespace

void finishCtSlice(const cv::Mat& signal, cv::Mat& out, const Grid& g, const CtNoise& n,
                   std::optional<int> pad, Random& noise)
{
    // The kernel blurs the anatomy as it blurs the noise.
    cv::Mat value;
    const auto [gx, gy] = kernelOf(g, n.kernel);
    cv::sepFilter2D(signal, value, CV_64F, gx, gy, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    if (n.sigma > 0)
        value += correlatedNoise(g, n, noise);
    const double radius = 0.5 * std::max(g.cols * g.dc, g.rows * g.dr);
    for (int row = 0; row < g.rows; ++row) {
        const double* in = value.ptr<double>(row);
        short* o = out.ptr<short>(row);
        for (int col = 0; col < g.cols; ++col) {
            const bool outside = std::hypot(g.u(col), g.v(row)) > radius;
            o[col] = pad && outside
                         ? cv::saturate_cast<short>(*pad)
                         : cv::saturate_cast<short>(std::clamp(in[col], double(Phantom::kCtLowest),
                                                               double(Phantom::kCtHighest)));
        }
    }
}

double posteriorEdge(const Shape& s)
{
    double inside = 0, outside = s.outerRadius();
    for (int i = 0; i < 50; ++i) {
        const double t = 0.5 * (inside + outside);
        (s.level(s.c.x, s.c.y + t) < 0 ? inside : outside) = t;
    }
    return s.c.y + inside;
}

CtTable ctTableFor(const Phantom::Options& o, const std::function<Shape(double z)>& body)
{
    // Every 5 mm over the volume's slabs, and at both ends.
    const double half = 0.5 * o.slices * o.psslice;
    const int steps = static_cast<int>(std::ceil(2 * half / 5));
    double back = -std::numeric_limits<double>::infinity();
    for (int i = 0; i <= steps; ++i)
        back = std::max(back, posteriorEdge(body(-half + 2 * half * i / steps)));
    Random r(o.seed, HounsfieldStream, 2);
    CtTable t;
    t.top = back + r.uniform(1, 6); // a thin pad, as dark as air
    t.halfWidth = r.uniform(215, 260);
    t.rise = r.uniform(100, 200);
    t.thickness = r.uniform(15, 45);
    return t;
}

// The tray is the part of a superellipse band below its widest line: what
// lies in front of that line is cleared by a circle so large that its edge
// is straight across the field.
cv::Mat emptySlice(const Grid& g, const double value[kTissues], const CtTable* table)
{
    cv::Mat slice(g.rows, g.cols, CV_64F, cv::Scalar(value[Air]));
    if (!table)
        return slice;
    const double skin = 2.5, far = 1e4;
    const Shape inner(cv::Point2d(0, table->top - table->rise), table->halfWidth, table->rise, 0,
                      4);
    const Shape outer = inner.grown(table->thickness);
    const Layer layers[] = {
        {outer, value[TableShell]},
        {outer.grown(-skin), value[TableFoam]},
        {inner.grown(skin), value[TableShell]},
        {inner, value[Air]},
        {Shape(cv::Point2d(0, inner.c.y - far), far, far, 0), value[Air]},
    };
    for (const Layer& layer : layers)
        paint(slice, layer, g);
    return slice;
}

} // namespace zevra::phantomkit
