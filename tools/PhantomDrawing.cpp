#include "PhantomDrawing.h"

namespace zevra::phantomkit {

namespace {

// Columns: T1, T2, T2 with fat suppression, T2*-weighted gradient echo,
// single-shot T2. The first two columns of the neck's tissues are the
// generator's original values.
const double kSignal[kTissues][5] = {
    {0, 0, 0, 0, 0},            // air: no signal
    {900, 620, 70, 450, 600},   // fat: short T1, bright on T2 unless suppressed
    {380, 230, 200, 220, 170},  // muscle: dark on T2
    {620, 380, 110, 160, 420},  // fatty bone marrow: suppressed with the fat, dark on T2*
    {60, 50, 40, 30, 40},       // cortical bone: no mobile protons
    {280, 110, 80, 70, 100},    // posterior elements: mostly cortex, a little marrow
    {280, 280, 260, 300, 230},  // disc annulus: fibrous
    {320, 780, 800, 620, 800},  // disc nucleus: water-rich, darker than marrow on T1
    {160, 110, 110, 100, 90},   // ligaments
    {140, 920, 950, 880, 1000}, // CSF: long T1 and T2
    {520, 470, 460, 430, 380},  // cord: brighter than CSF on T1, darker on the T2s
    {720, 40, 40, 650, 30},     // arteries: inflow-bright on T1 and T2*, flow void on T2
    {640, 160, 150, 500, 120},  // veins: slower flow
    {420, 320, 300, 260, 280},  // oesophageal wall
    {420, 560, 560, 450, 600},  // oesophageal mucosa
    {470, 520, 540, 300, 500},  // thyroid
    {300, 180, 170, 160, 160},  // tracheal cartilage and wall
    {25, 20, 20, 5, 15},        // lung: air with a little tissue
    {560, 260, 260, 120, 230},  // liver: short T2, iron darkens T2*
    {420, 480, 500, 280, 460},  // spleen
    {450, 520, 560, 350, 540},  // renal cortex
    {350, 650, 700, 400, 700},  // renal medulla
    {360, 130, 130, 500, 80},   // heart: blood pool and myocardium, moving
    {150, 880, 900, 700, 980},  // fluid in stomach and bowel
    {400, 350, 300, 250, 330},  // bowel content
    {400, 300, 280, 260, 260},  // bowel and stomach wall
    {480, 420, 420, 400, 360},  // nerve roots
    {320, 300, 290, 250, 260},  // costal cartilage
};

} // namespace

double tissueSignal(Tissue tissue, Phantom::Contrast contrast)
{
    return kSignal[tissue][static_cast<int>(contrast)];
}

// Voxels whose centre lies within `reach` mm of c, clipped to the slice.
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

} // namespace zevra::phantomkit
