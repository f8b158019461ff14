#include "PhantomTrunk.h"

#include <array>
#include <initializer_list>

namespace zevra::phantomkit {

namespace {

// Vertebrae C1 (0) to S5 (28).
constexpr int kVertebrae = 29;
constexpr int T1 = 7, L1 = 19;

// Mean height of each vertebra with the disc above it, mm, and the mean half
// thickness of that disc (none within the fused sacrum).
const double kHeight[kVertebrae] = {16, 18, 17, 17, 17, 17, 18, 20, 21, 21, 22, 22, 23, 23, 24,
                                    25, 26, 27, 28, 33, 35, 36, 37, 36, 32, 26, 22, 18, 15};
const double kDiscHalf[kVertebrae] = {0,   2.5, 2.5, 2.5, 2.5, 2.5, 2.5, 2, 2,   2,
                                      2,   2,   2,   2.5, 2.5, 2.5, 3,   3, 3.5, 4,
                                      4.5, 5,   5,   5.5, 5,   0,   0,   0, 0};

constexpr int kRibs = 12;
// How far each rib descends from its head to its front end, mm, and how far
// round the chest it reaches (pi: the sternum).
const double kRibDrop[kRibs] = {35, 50, 65, 75, 80, 85, 85, 80, 70, 60, 30, 20};
const double kRibReach[kRibs] = {0.96, 0.96, 0.96, 0.96, 0.96, 0.96,
                                 0.96, 0.85, 0.85, 0.85, 0.6,  0.45};

constexpr int kBowelLoops = 16;
constexpr int kRootLevels = 9; // nerve roots of L1 to S4, each side
constexpr int kLungVessels = 6;
constexpr int kMaxPlaques = 12;
constexpr int kCtLungVessels = 30; // a side, besides the few every contrast shows

// A value that varies piecewise linearly with the level coordinate q, held
// constant beyond the first and last anchor.
double along(std::initializer_list<std::pair<double, double>> anchors, double q)
{
    auto prev = *anchors.begin();
    if (q <= prev.first)
        return prev.second;
    for (const auto& next : anchors) {
        if (q <= next.first)
            return prev.second +
                   (next.second - prev.second) * (q - prev.first) / (next.first - prev.first);
        prev = next;
    }
    return prev.second;
}

// 0 below q0, 1 above q1, a smooth step between.
double ramp(double q, double q0, double q1)
{
    const double t = std::clamp((q - q0) / (q1 - q0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

// A bump of height 1 at `centre`, falling to 0 at `halfWidth` from it.
double bump(double q, double centre, double halfWidth)
{
    const double t = (q - centre) / halfWidth;
    return std::abs(t) >= 1 ? 0 : 0.5 * (1 + std::cos(kPi * t));
}

// An organ's cross-section along its length: 0 at both ends, 1 in between.
double profile(double q, double top, double bottom, double sharpness = 0.5)
{
    if (q <= top || q >= bottom)
        return 0;
    return std::pow(std::sin(kPi * (q - top) / (bottom - top)), sharpness);
}

struct Vertebra {
    double top = 0;    // distance of the disc above it from the top of C1, mm
    double height = 0; // to the next disc
    double discHalf = 0, scale = 1, marrowGain = 1;
    bool oesophagealAir = false; // air in the oesophagus at this level
};

// A calcified plaque in the aortic wall: from s0 to s1 along the spine, over
// `arc` rad either side of `angle` (0 towards the patient's left, pi/2 towards
// posterior), `thickness` mm thick.
struct Plaque {
    double s0, s1, angle, arc, thickness;
};

// A vessel of the lung: its place in fractions of the lung's semi-axes,
// moving along the spine, and its radius, mm.
struct LungVessel {
    double x, y, radius;
    Wave wanderX, wanderY;
};

struct BowelLoop {
    double q0, q1, x, y, radius;
    Tissue content;
    bool gas;
    Wave wanderX, wanderY;
};

// The random anatomy of one seed. Distances along the spine, s, run from the
// top of C1 downwards; the level coordinate q is the vertebra's index plus
// the fraction of its height (q = 7.5: middle of T1).
struct TrunkAnatomy {
    std::uint64_t seed = 0;
    double signal[kTissues];
    Nonuniformity bias;
    std::array<Vertebra, kVertebrae + 1> vertebra;
    double sAtCentre = 0; // s at the volume's centre

    // Build: semi-axes of the outline at the neck, thorax, abdomen and pelvis,
    // the shoulders' extra width, subcutaneous fat and the abdominal wall.
    double habitus, neckA, neckB, thoraxA, thoraxB, abdomenA, abdomenB, pelvisA, pelvisB;
    double shoulder, fat, wall, bodyP, bodyK1;
    double backNeck, backThorax, backLumbar; // canal centre to the back muscles' surface
    Wave bodyWidth;

    // Path of the canal: lordosis of neck and loins, thoracic kyphosis (mm,
    // positive posterior), a lateral deviation, roll and drift of the body.
    double lordosisNeck, kyphosis, kyphosisApex, lordosisLumbar, lordosisApex;
    Wave lateral, roll, driftU, driftV;
    double roll0;
    cv::Point2d spine0, placement;

    double vbScale, canalScale, ringThickness, spinousWidth;

    double cordScale, cordAngle, conusTip, taper;
    cv::Point2d cordShift;
    Wave cordShiftU, cordShiftV;
    double rootLateral[2][kRootLevels], rootDepth[2][kRootLevels], rootRadius[2][kRootLevels];
    Wave rootWander;

    double tracheaR, tracheaU, carina, oesophagusDepth;
    double archQ, aortaR, abdominalAortaR, bifurcation, ivcA, ivcB;
    double heartTop, heartBottom, heartA, heartB, heartU, heartAngle;
    double apex, domeRight, domeLeft, recess;
    cv::Point2d lungVessel[2][kLungVessels];
    double liverBottom, liverScale, spleenTop, spleenBottom, stomachBottom;
    bool stomachGas;
    double kidneyTop[2], kidneyLength, kidneyA, kidneyB, kidneyAngle, kidneyOut, kidneyBack;
    double ribDrop, iliacCrest;
    BowelLoop bowel[kBowelLoops];
    // CT only.
    int plaques = 0;
    Plaque plaque[kMaxPlaques];
    LungVessel ctVessel[2][kCtLungVessels];
    CtTable table;
    bool random = false; // Contrast::Random, and what it draws
    RandomLook look;
};

double sAtLevel(const TrunkAnatomy& a, double q)
{
    const int n = std::clamp(static_cast<int>(std::floor(q)), 0, kVertebrae - 1);
    return a.vertebra[n].top + (q - n) * a.vertebra[n].height;
}

double levelAtS(const TrunkAnatomy& a, double s)
{
    int n = 0;
    while (n + 1 < kVertebrae && a.vertebra[n + 1].top <= s)
        ++n;
    return n + (s - a.vertebra[n].top) / a.vertebra[n].height;
}

void drawVertebrae(TrunkAnatomy& a, double heightScale)
{
    double top = 0;
    for (int n = 0; n < kVertebrae; ++n) {
        Random r(a.seed, TrunkLevelStream, n);
        Vertebra& v = a.vertebra[n];
        v.top = top;
        v.height = kHeight[n] * heightScale * r.uniform(0.95, 1.05);
        v.discHalf = kDiscHalf[n] * r.uniform(0.8, 1.2);
        v.scale = r.uniform(0.96, 1.04);
        v.marrowGain = r.uniform(0.92, 1.08);
        v.oesophagealAir = r.uniform() < 0.35;
        top += v.height;
    }
    a.vertebra[kVertebrae].top = top;
    a.vertebra[kVertebrae].height = 15;
}

void drawBuild(Random& r, TrunkAnatomy& a)
{
    a.habitus = r.uniform(0, 1);
    const double h = a.habitus;
    a.neckA = r.uniform(55, 68);
    a.neckB = r.uniform(50, 60);
    a.thoraxA = r.uniform(128, 150) + 15 * h;
    a.thoraxB = r.uniform(92, 108) + 12 * h;
    a.abdomenA = a.thoraxA * r.uniform(0.95, 1.05) + 10 * h;
    a.abdomenB = a.thoraxB * r.uniform(0.9, 1.0) + 25 * h;
    a.pelvisA = a.thoraxA * r.uniform(1.0, 1.12);
    a.pelvisB = a.thoraxB * r.uniform(0.92, 1.02) + 5 * h;
    a.shoulder = r.uniform(10, 30);
    a.fat = 5 + 30 * std::pow(h, 1.5) + r.uniform(-2, 2);
    a.wall = r.uniform(9, 14);
    a.bodyP = r.uniform(2.1, 2.6);
    a.bodyK1 = r.uniform(0.0, 0.06);
    a.backNeck = r.uniform(38, 46);
    a.backThorax = r.uniform(36, 46);
    a.backLumbar = r.uniform(50, 64);
    a.bodyWidth = randomWave(r, 0.01, 0.03, 150, 300);
}

void drawPath(Random& r, TrunkAnatomy& a)
{
    a.lordosisNeck = r.uniform(4, 12);
    a.kyphosis = r.uniform(8, 25);
    a.kyphosisApex = r.uniform(11.5, 14.5);
    a.lordosisLumbar = r.uniform(8, 22);
    a.lordosisApex = r.uniform(20.5, 22.5);
    a.lateral = randomWave(r, 0, 6, 300, 600);
    a.roll0 = r.uniform(-4, 4) * kDegree;
    a.roll = randomWave(r, 0, 1.5 * kDegree, 200, 400);
    a.driftU = randomWave(r, 1, 4, 150, 300);
    a.driftV = randomWave(r, 1, 3, 150, 300);
    a.placement = {r.uniform(-18, 18), r.uniform(-14, 14)};
}

void drawSpine(Random& r, TrunkAnatomy& a)
{
    a.vbScale = r.uniform(0.9, 1.1);
    a.canalScale = r.uniform(0.9, 1.1);
    a.ringThickness = r.uniform(3.5, 5);
    a.spinousWidth = r.uniform(3, 4.5);
}

// The conus ends between the middle of T12 and the top of L2, L1 on average.
void drawCord(Random& r, TrunkAnatomy& a)
{
    a.cordScale = r.uniform(0.9, 1.1);
    a.cordAngle = r.uniform(-5, 5) * kDegree;
    a.conusTip = sAtLevel(a, r.uniform(18.5, 20.3));
    a.taper = r.uniform(12, 22);
    a.cordShift = {r.uniform(-0.3, 0.3), r.uniform(-0.3, 0.3)};
    a.cordShiftU = randomWave(r, 0.1, 0.25, 80, 200);
    a.cordShiftV = randomWave(r, 0.1, 0.25, 80, 200);
    for (int side = 0; side < 2; ++side)
        for (int k = 0; k < kRootLevels; ++k) {
            a.rootLateral[side][k] = 0.72 - 0.55 * k / (kRootLevels - 1) + r.uniform(-0.08, 0.08);
            a.rootDepth[side][k] = -0.1 + 0.7 * k / (kRootLevels - 1) + r.uniform(-0.1, 0.1);
            a.rootRadius[side][k] = r.uniform(0.8, 1.3);
        }
    a.rootWander = randomWave(r, 0.03, 0.08, 40, 90);
}

void drawChest(Random& r, TrunkAnatomy& a)
{
    a.tracheaR = r.uniform(7.5, 10);
    a.tracheaU = r.uniform(-3, 3);
    a.carina = r.uniform(10.3, 11.5);
    a.oesophagusDepth = r.uniform(12, 16);
    a.archQ = r.uniform(9.3, 10.3);
    a.aortaR = r.uniform(10, 13.5);
    a.abdominalAortaR = r.uniform(8, 10.5);
    a.bifurcation = r.uniform(22.4, 23.4);
    a.ivcA = r.uniform(9, 13);
    a.ivcB = r.uniform(6, 9);
    a.heartTop = r.uniform(11.2, 12.2);
    a.heartBottom = a.heartTop + r.uniform(3.8, 4.8);
    a.heartA = r.uniform(0.4, 0.5);
    a.heartB = r.uniform(0.5, 0.62);
    a.heartU = r.uniform(0.1, 0.22);
    a.heartAngle = r.uniform(-35, -15) * kDegree;
    a.apex = r.uniform(6.2, 7.0);
    a.domeRight = r.uniform(15.0, 16.2);
    a.domeLeft = a.domeRight + r.uniform(0.3, 0.8);
    a.recess = r.uniform(18.0, 19.0);
    for (auto& side : a.lungVessel)
        for (cv::Point2d& v : side)
            v = {r.uniform(-0.7, 0.7), r.uniform(-0.7, 0.7)};
    a.ribDrop = r.uniform(0.85, 1.15);
}

void drawAbdomen(Random& r, TrunkAnatomy& a)
{
    a.liverBottom = r.uniform(20.5, 22.5);
    a.liverScale = r.uniform(0.85, 1.1);
    a.spleenTop = a.domeLeft + r.uniform(0.3, 1.0);
    a.spleenBottom = r.uniform(18.8, 19.8);
    a.stomachBottom = r.uniform(19.5, 20.8);
    a.stomachGas = r.uniform() < 0.7;
    a.kidneyTop[1] = r.uniform(17.6, 18.6); // left
    a.kidneyTop[0] = a.kidneyTop[1] + r.uniform(0.2, 0.8);
    a.kidneyLength = r.uniform(2.8, 3.5);
    a.kidneyA = r.uniform(24, 30);
    a.kidneyB = r.uniform(18, 23);
    a.kidneyAngle = r.uniform(25, 45) * kDegree;
    a.kidneyOut = r.uniform(38, 50);
    a.kidneyBack = r.uniform(12, 22);
    a.iliacCrest = r.uniform(22.6, 23.5);
}

// Loops of small bowel and the colon, as tubes along z that wander a little;
// fluid, gas, faeces or collapsed.
void drawBowel(TrunkAnatomy& a)
{
    Random r(a.seed, BowelStream, 0);
    for (int i = 0; i < kBowelLoops; ++i) {
        BowelLoop& b = a.bowel[i];
        const double pick = r.uniform();
        b.content = pick < 0.45 ? BowelFluid : pick < 0.75 ? BowelContent : BowelWall;
        b.gas = r.uniform() < 0.3;
        b.wanderX = randomWave(r, 0.03, 0.12, 40, 120);
        b.wanderY = randomWave(r, 0.03, 0.12, 40, 120);
        if (i < 3) { // ascending, descending and transverse colon
            const double side = i == 0 ? -1 : 1;
            b.q0 = i == 2 ? r.uniform(19.5, 20.5) : r.uniform(19.3, 20.5);
            b.q1 = i == 2 ? b.q0 + r.uniform(1.0, 1.8) : r.uniform(24.5, 26);
            b.x = i == 2 ? r.uniform(-0.2, 0.2) : side * r.uniform(0.68, 0.8);
            b.y = i == 2 ? r.uniform(-0.75, -0.55) : r.uniform(-0.1, 0.25);
            b.radius = r.uniform(13, 22);
            b.gas = r.uniform() < 0.6;
        } else {
            b.q0 = r.uniform(19.8, 27);
            b.q1 = b.q0 + r.uniform(0.6, 2.5);
            b.x = r.uniform(-0.6, 0.6);
            b.y = r.uniform(-0.85, 0.2);
            b.radius = r.uniform(8, 15);
        }
    }
}

void drawNonuniformity(Random& r, Nonuniformity& n)
{
    n.biasU = r.uniform(-0.08, 0.08);
    n.biasV = r.uniform(0.1, 0.35); // posterior spine coil: brighter at the back
    n.biasQ = r.uniform(-0.25, 0.0);
    n.biasZ = r.uniform(-0.05, 0.05);
    drawTexture(r, 0.015, n);
}

// Some patients' aortas hold calcified plaques, more of them lower down.
void drawPlaques(const Phantom::Options& o, TrunkAnatomy& a)
{
    Random r(o.seed, HounsfieldStream, 3);
    a.plaques = r.uniform() < 0.4 ? 1 + static_cast<int>(r.uniform() * kMaxPlaques) : 0;
    for (int i = 0; i < a.plaques; ++i) {
        Plaque& p = a.plaque[i];
        const double q = a.archQ + 0.5 + (a.bifurcation - a.archQ - 0.5) * std::sqrt(r.uniform());
        p.s0 = sAtLevel(a, q);
        p.s1 = p.s0 + r.uniform(3, 15);
        p.angle = r.uniform(0, 2 * kPi);
        p.arc = r.uniform(0.15, 0.8);
        p.thickness = r.uniform(0.8, 2);
    }
}

// CT resolves many more of the lungs' vessels than MR: thicker towards the
// hilum, thinner towards the chest wall (x = -1 is medial, 1 lateral).
void drawLungVessels(const Phantom::Options& o, TrunkAnatomy& a)
{
    Random r(o.seed, HounsfieldStream, 5);
    for (auto& side : a.ctVessel)
        for (LungVessel& v : side) {
            v.x = r.uniform(-0.8, 0.8);
            v.y = r.uniform(-0.75, 0.75);
            const double lateral = 0.5 * (v.x + 1);
            v.radius = 0.5 + 2.5 * (1 - lateral) * (1 - lateral) * r.uniform(0.5, 1);
            v.wanderX = randomWave(r, 0.02, 0.1, 30, 100);
            v.wanderY = randomWave(r, 0.02, 0.1, 30, 100);
        }
}

// The level at the volume's centre: the one asked for, or the region's
// usual level moved by up to a couple of vertebrae with the seed.
double centreLevel(Random& r, const Phantom::Options& o)
{
    const double shift = r.uniform(-1, 1);
    if (o.level >= 0)
        return o.level + 0.5;
    switch (o.region) {
    case Phantom::Region::Thoracic:
        return 13.5 + 2 * shift; // T7
    case Phantom::Region::Lumbar:
        return 20.5 + 1.2 * shift; // L2
    default:
        return 17.5 + 1.5 * shift; // T11
    }
}

// The sizes Contrast::Random moves: the build, the fat, the vertebrae, the
// canal and cord, the organs and great vessels.
void randomiseSizes(TrunkAnatomy& a)
{
    const RandomLook& l = a.look;
    for (double* u : {&a.neckA, &a.thoraxA, &a.abdomenA, &a.pelvisA})
        *u *= l.bodyU;
    for (double* v : {&a.neckB, &a.thoraxB, &a.abdomenB, &a.pelvisB})
        *v *= l.bodyV;
    a.fat *= l.fat;
    a.vbScale *= l.vertebra;
    a.canalScale *= l.canal;
    a.cordScale *= l.cord;
    for (double* organ : {&a.liverScale, &a.kidneyA, &a.kidneyB, &a.aortaR, &a.abdominalAortaR,
                          &a.ivcA, &a.ivcB, &a.heartA, &a.heartB, &a.tracheaR})
        *organ *= l.organs;
}

TrunkAnatomy drawAnatomy(const Phantom::Options& o)
{
    Random r(o.seed, TrunkStream, 0);
    TrunkAnatomy a;
    a.seed = o.seed;
    if (o.contrast == Phantom::Contrast::CT) {
        drawHounsfield(o, a.signal);
    } else if (o.contrast == Phantom::Contrast::Random) {
        drawRandomSignals(o, a.signal);
    } else {
        Random signals(o.seed, SignalStream, 1);
        for (int t = 0; t < kTissues; ++t)
            a.signal[t] = tissueSignal(Tissue(t), o.contrast) * signals.uniform(0.92, 1.08);
    }
    drawVertebrae(a, r.uniform(0.9, 1.1));
    a.sAtCentre = sAtLevel(a, centreLevel(r, o));
    drawBuild(r, a);
    drawPath(r, a);
    drawSpine(r, a);
    drawCord(r, a);
    drawChest(r, a);
    drawAbdomen(r, a);
    drawNonuniformity(r, a.bias);
    drawBowel(a);
    if (o.contrast == Phantom::Contrast::CT) {
        drawPlaques(o, a);
        drawLungVessels(o, a);
    }
    if (o.contrast == Phantom::Contrast::Random) {
        a.random = true;
        a.look = drawRandomLook(o);
        randomiseSizes(a);
    } else if (o.arms) {
        a.look.arms = true;
        const RandomLook drawn = drawRandomLook(o);
        a.look.armA = drawn.armA;
        a.look.armB = drawn.armB;
        a.look.armGap = drawn.armGap;
        a.look.armShift = drawn.armShift;
        a.look.humerus = drawn.humerus;
    }
    return a;
}

// Where the anatomy sits at one z. Offsets "in the anatomical frame" are
// rotated by the patient's roll: x towards the left, y towards posterior.
struct Frame {
    double s, q, roll;
    cv::Point2d canal, body, tilt;
    double bodyA, bodyB, fatFront, fatBack;

    cv::Point2d at(cv::Point2d origin, double x, double y) const
    {
        const double c = std::cos(roll), sn = std::sin(roll);
        return origin + cv::Point2d(c * x - sn * y, sn * x + c * y);
    }
};

// The sagittal curve, mm towards posterior: lordosis in the neck and the
// loins, kyphosis in the thorax.
double sagittalCurve(const TrunkAnatomy& a, double q)
{
    return -a.lordosisNeck * bump(q, 4, 3) + a.kyphosis * bump(q, a.kyphosisApex, 5.5) -
           a.lordosisLumbar * bump(q, a.lordosisApex, 3);
}

cv::Point2d curveAt(const TrunkAnatomy& a, double s, double curvature)
{
    return curvature * cv::Point2d(a.lateral.at(s), sagittalCurve(a, levelAtS(a, s)));
}

double backDepth(const TrunkAnatomy& a, double q)
{
    return along({{5, a.backNeck},
                  {8.5, a.backThorax},
                  {16, a.backThorax},
                  {19.5, a.backLumbar},
                  {24, a.backLumbar},
                  {27, 0.8 * a.backLumbar}},
                 q);
}

// The body outline's semi-axes: neck, shoulders, chest, abdomen, pelvis.
cv::Point2d bodySize(const TrunkAnatomy& a, double q)
{
    const double width = along({{5, a.neckA},
                                {6.3, 1.3 * a.neckA},
                                {8, a.thoraxA + a.shoulder},
                                {10, a.thoraxA + 0.4 * a.shoulder},
                                {13, a.thoraxA},
                                {20, a.abdomenA},
                                {25, a.pelvisA}},
                               q);
    const double depth = along({{5, a.neckB},
                                {6.3, 1.2 * a.neckB},
                                {8.5, 0.85 * a.thoraxB},
                                {12, a.thoraxB},
                                {20, a.abdomenB},
                                {25, a.pelvisB}},
                               q);
    return {width, depth};
}

// The canal centre relative to the body centre in the anatomical frame, for
// a given curve: the back flattens on the table, so the back muscles are
// thinner where the spine bows backwards.
Frame frameAt(const TrunkAnatomy& a, double z, double curvature)
{
    Frame f;
    f.s = a.sAtCentre - z;
    f.q = levelAtS(a, f.s);
    f.roll = a.roll0 + a.roll.at(f.s);
    const cv::Point2d size = bodySize(a, f.q) * (1 + a.bodyWidth.at(f.s));
    f.bodyA = size.x;
    f.bodyB = size.y;
    const double fat = a.fat * along({{5, 0.5}, {8, 0.8}, {14, 1}, {20, 1.3}, {26, 1.1}}, f.q);
    f.fatFront = fat;
    f.fatBack = 0.7 * fat;
    const cv::Point2d curve = curveAt(a, f.s, curvature);
    f.canal = a.spine0 + curve;
    const cv::Point2d ahead = curveAt(a, f.s - 1, curvature),
                      behind = curveAt(a, f.s + 1, curvature);
    f.tilt = 0.5 * (ahead - behind);
    const double back = std::max(backDepth(a, f.q) - 0.7 * curve.y, 28.0);
    const double centreToCanal = f.bodyB - f.fatBack - back;
    f.body = f.at(f.canal, 0, -centreToCanal) + cv::Point2d(a.driftU.at(f.s), a.driftV.at(f.s));
    return f;
}

// Places the patient: the body centre at the random placement at the
// volume's centre, then moved so the canal lies well inside the field of view.
void placePatient(TrunkAnatomy& a, const Phantom::Options& o)
{
    a.spine0 = {0, 0};
    const Frame f = frameAt(a, 0, o.curvature);
    a.spine0 = a.placement - f.body;
    const double half[2] = {0.5 * o.cols * o.pscol, 0.5 * o.rows * o.psrow};
    double* canal[2] = {&a.spine0.x, &a.spine0.y};
    const double at[2] = {f.canal.x + a.spine0.x, f.canal.y + a.spine0.y};
    for (int i = 0; i < 2; ++i) {
        const double limit = half[i] - std::min(45.0, 0.45 * half[i]);
        *canal[i] += std::clamp(at[i], -limit, limit) - at[i];
    }
}

// How much of the slab the discs, arches, spinous processes and rib heads
// fill, and the vertebra at its centre.
struct SpineCover {
    double disc = 0, arch = 0, spinous = 0, ribHead = 0;
    int vertebra = 0;
};

SpineCover spineCover(const TrunkAnatomy& a, double s, double ds)
{
    SpineCover cover;
    const double s0 = s - 0.5 * ds, s1 = s + 0.5 * ds;
    while (cover.vertebra + 1 < kVertebrae && a.vertebra[cover.vertebra + 1].top <= s)
        ++cover.vertebra;
    const int first = std::max(0, cover.vertebra - 2),
              last = std::min(kVertebrae - 1, cover.vertebra + 2);
    for (int n = first; n <= last; ++n) {
        const Vertebra& v = a.vertebra[n];
        const double h = v.height;
        cover.disc += overlap(s0, s1, v.top - v.discHalf, v.top + v.discHalf) / ds;
        cover.arch += overlap(s0, s1, v.top + 0.15 * h, v.top + 0.7 * h) / ds;
        // Thoracic spinous processes slope down over the vertebra below.
        const double reach = n >= T1 && n < L1 ? 1.2 : 0.8;
        cover.spinous += overlap(s0, s1, v.top + 0.3 * h, v.top + reach * h) / ds;
        if (n >= T1 && n < L1)
            cover.ribHead += overlap(s0, s1, v.top - 5, v.top + 7) / ds;
    }
    cover.disc = std::min(cover.disc, 1.0);
    cover.arch = std::min(cover.arch, 1.0);
    cover.spinous = std::min(cover.spinous, 1.0);
    cover.ribHead = std::min(cover.ribHead, 1.0);
    return cover;
}

cv::Point2d vertebralBodySize(const TrunkAnatomy& a, double q)
{
    const double w = along({{2, 8},
                            {6, 10},
                            {7, 12},
                            {12, 14.5},
                            {18, 19},
                            {19, 20},
                            {21, 23},
                            {23, 25},
                            {24, 25},
                            {25, 20},
                            {28, 8}},
                           q);
    const double d = along({{2, 7.5},
                            {6, 8},
                            {7, 9},
                            {12, 12.5},
                            {18, 15},
                            {19, 15.5},
                            {21, 17},
                            {23, 17.5},
                            {24, 16},
                            {28, 6}},
                           q);
    return a.vbScale * cv::Point2d(w, d);
}

cv::Point2d canalSize(const TrunkAnatomy& a, double q)
{
    const double w = along(
        {{2, 12}, {6, 11.5}, {8, 8.5}, {17, 8.5}, {19, 10.5}, {23, 12}, {24, 12}, {26, 9}, {28, 6}},
        q);
    const double d = along(
        {{2, 8}, {6, 7.5}, {8, 8}, {17, 8.5}, {19, 8.5}, {23, 8.5}, {24, 7}, {26, 5}, {28, 3}}, q);
    return a.canalScale * cv::Point2d(w, d);
}

// The cord's semi-axes before the conus taper: cervical and lumbar
// enlargements, a slender thoracic cord.
cv::Point2d cordSize(const TrunkAnatomy& a, double q)
{
    const double w = along({{0, 6},
                            {3, 6.2},
                            {4.5, 6.6},
                            {6.5, 5.8},
                            {8, 4.8},
                            {10, 4.2},
                            {15, 4.2},
                            {17, 4.7},
                            {18, 4.9}},
                           q);
    const double d = along({{0, 4.2},
                            {3, 4.1},
                            {4.5, 4.1},
                            {6.5, 3.9},
                            {8, 3.5},
                            {10, 3.2},
                            {15, 3.2},
                            {17, 3.8},
                            {18, 4.0}},
                           q);
    return a.cordScale * cv::Point2d(w, d);
}

// The dural sac inside the canal: epidural fat around it, most behind it
// in the lumbar spine; it closes at S2.
struct Sac {
    cv::Point2d centre;
    double a = 0, b = 0;
};

Sac sacAt(const TrunkAnatomy& a, const Frame& f)
{
    const cv::Point2d canal = canalSize(a, f.q);
    const double lateral = along({{6, 1}, {10, 1.5}, {18, 2}, {21, 2.5}}, f.q);
    const double posterior = along({{6, 1}, {10, 1.8}, {18, 2.5}, {21, 3.5}}, f.q);
    const double closing = 1 - ramp(f.q, 24.8, 25.6);
    Sac sac;
    sac.a = std::max(0.0, (canal.x - lateral) * closing) * stretch(f.tilt.x);
    sac.b = std::max(0.0, (canal.y - 0.5 * (1 + posterior)) * closing) * stretch(f.tilt.y);
    sac.centre = f.at(f.canal, 0, -0.5 * (posterior - 1));
    return sac;
}

// The cord: a shift within the sac that varies with the level (forward in the
// neck and loins, back in the thorax) and the seed; tapering over the conus.
bool cordOutline(const TrunkAnatomy& a, const Frame& f, double curvature, Shape& outline)
{
    if (f.s >= a.conusTip)
        return false;
    const double taper = std::sqrt(std::clamp((a.conusTip - f.s) / a.taper, 0.0, 1.0));
    const cv::Point2d size = cordSize(a, std::min(f.q, 18.0)) * std::max(taper, 0.15);
    const Sac sac = sacAt(a, f);
    const double ca = size.x * stretch(f.tilt.x), cb = size.y * stretch(f.tilt.y);
    const cv::Point2d room(std::max(0.0, sac.a - ca - 1.2), std::max(0.0, sac.b - cb - 1.2));
    const double bias = along({{4, -0.35}, {8, 0}, {10, 0.35}, {15, 0.35}, {18, -0.15}}, f.q);
    const cv::Point2d shift(a.cordShift.x + curvature * a.cordShiftU.at(f.s),
                            bias + a.cordShift.y + curvature * a.cordShiftV.at(f.s));
    const double x = std::clamp(shift.x, -1.0, 1.0) * room.x;
    const double y = std::clamp(shift.y, -1.0, 1.0) * room.y;
    outline = Shape(f.at(sac.centre, x, y), ca, cb, f.roll + a.cordAngle);
    return true;
}

// Everything needed to draw one slab, and the layers drawn so far.
struct Scene {
    Scene(const TrunkAnatomy& anatomy, const Phantom::Options& o, double z, double dz)
        : a(anatomy), f(frameAt(anatomy, z, o.curvature)), curvature(o.curvature),
          cover(spineCover(anatomy, f.s, dz)), ds(dz), ct(o.contrast == Phantom::Contrast::CT),
          shell(ct ? kCtCortex : 1.3)
    {
        const Vertebra& v = a.vertebra[cover.vertebra];
        const cv::Point2d vb = vertebralBodySize(a, f.q) * v.scale;
        vbA = vb.x * stretch(f.tilt.x);
        vbB = vb.y * stretch(f.tilt.y);
        const cv::Point2d canal = canalSize(a, f.q);
        canalA = canal.x * stretch(f.tilt.x);
        canalB = canal.y * stretch(f.tilt.y);
        vbCentre = f.at(f.canal, 0, -(canalB + vbB - 1));
        // The cavity: from behind the front wall to just behind the canal,
        // where the lungs and kidneys reach beside the spine.
        chest = ramp(f.q, a.apex - 0.3, a.apex + 0.7);
        const double front = -(f.bodyB - f.fatBack - backOf()) - f.bodyB + f.fatFront + a.wall;
        const double rear = 6;
        cavityA = std::max(0.0, f.bodyA - f.fatFront - a.wall);
        cavityB = std::max(0.0, 0.5 * (rear - front));
        cavity = f.at(f.canal, 0, 0.5 * (rear + front));
    }

    double backOf() const
    {
        return std::max(backDepth(a, f.q) - 0.7 * curveAt(a, f.s, curvature).y, 28.0);
    }

    // A point of the cavity in fractions of its semi-axes.
    cv::Point2d in(double x, double y) const { return f.at(cavity, x * cavityA, y * cavityB); }

    void add(const Shape& shape, Tissue tissue, double opacity = 1, double gain = 1)
    {
        if (shape.a > 0.05 && shape.b > 0.05 && opacity > 0)
            addTissue(layers, shape, tissue, a.signal, opacity, gain, ct, shell,
                      a.random ? a.look.texture : nullptr);
    }
    void ellipse(cv::Point2d c, double sa, double sb, double angle, Tissue tissue,
                 double opacity = 1)
    {
        add(Shape(c, sa, sb, f.roll + angle), tissue, opacity);
    }
    void circle(cv::Point2d c, double r, Tissue tissue) { ellipse(c, r, r, 0, tissue); }
    // A muscle wrapped in a thin fat plane, which is what makes it visible.
    void muscle(cv::Point2d c, double sa, double sb, double angle)
    {
        ellipse(c, sa + 1.2, sb + 1.2, angle, Fat);
        ellipse(c, sa, sb, angle, Muscle);
    }
    // Cortex around marrow.
    void bone(cv::Point2d c, double sa, double sb, double angle, double opacity = 1)
    {
        if (sa > 0.05 && sb > 0.05 && opacity > 0)
            addShelledBone(layers, Shape(c, sa, sb, f.roll + angle), a.signal[Cortex],
                           a.signal[Marrow], shell, opacity,
                           ct         ? kCtGrain * a.signal[Marrow]
                           : a.random ? a.look.texture[Marrow]
                                      : 0);
    }

    const TrunkAnatomy& a;
    const Frame f;
    const double curvature;
    const SpineCover cover;
    const double ds; // the slab's thickness, mm
    const bool ct;
    const double shell; // thickness of the cortex, mm
    double vbA, vbB, canalA, canalB, cavityA, cavityB, chest;
    cv::Point2d vbCentre, cavity;
    std::vector<Layer> layers;
};

Shape bodyOutline(const TrunkAnatomy& a, const Frame& f)
{
    return Shape(f.body, f.bodyA, f.bodyB, f.roll, a.bodyP, a.bodyK1);
}

void addBody(Scene& s)
{
    const Frame& f = s.f;
    const double p = s.a.bodyP, k1 = s.a.bodyK1;
    const Shape body = bodyOutline(s.a, f);
    if (s.ct) // the skin, a little denser than the fat beneath it
        s.add(body, Skin);
    s.add(s.ct ? body.grown(-kCtSkin) : body, Fat);
    const double inner = f.bodyB - 0.5 * (f.fatFront + f.fatBack);
    s.add(Shape(f.at(f.body, 0, 0.5 * (f.fatFront - f.fatBack)), f.bodyA - f.fatFront, inner,
                f.roll, p, k1),
          Muscle);
    if (s.chest > 0)
        s.add(Shape(s.cavity, s.cavityA * s.chest, s.cavityB, f.roll, p), Fat);
}

double lungSemiWidth(const Scene& s, int side, double& centre)
{
    const double med = along({{7, 14}, {10, 18}, {12, 24}, {14, 30}, {17, 30}}, s.f.q);
    const double heart = profile(s.f.q, s.a.heartTop - 0.5, s.a.heartBottom + 0.5, 0.5);
    const double m = med * (side > 0 ? 1 + 0.35 * heart : 1 - 0.2 * heart);
    const double half = std::max(0.0, 0.5 * (s.cavityA - m));
    centre = side * (m + half);
    return half;
}

// Lungs from the apex to the posterior recesses; below the domes of the
// diaphragm the abdomen fills them from the middle outwards, leaving a
// crescent behind and beside the liver and spleen.
// The arms beside the body (Contrast::Random): skin fat around muscle around
// the humerus.
void addArms(Scene& s)
{
    const Frame& f = s.f;
    const RandomLook& l = s.a.look;
    const double fat = std::min(0.25 * l.armA, 3 + 0.3 * s.a.fat);
    for (int side : {-1, 1}) {
        const cv::Point2d c = f.at(f.body, side * (f.bodyA + l.armGap + l.armA), l.armShift);
        s.ellipse(c, l.armA, l.armB, 0, Fat);
        s.ellipse(c, l.armA - fat, l.armB - fat, 0, Muscle);
        s.bone(f.at(c, -side * 0.2 * l.armA, 0), l.humerus, l.humerus, 0);
    }
}

void addLungs(Scene& s)
{
    const TrunkAnatomy& a = s.a;
    const double q = s.f.q;
    if (q < a.apex || q > a.recess + 0.2)
        return;
    const double grow = ramp(q, a.apex, a.apex + 1.8);
    for (int side : {-1, 1}) {
        double u = 0;
        const double half = (lungSemiWidth(s, side, u) + 2) * std::sqrt(grow);
        const double depth = s.cavityB * (0.35 + 0.65 * std::sqrt(grow));
        const cv::Point2d centre = s.f.at(s.cavity, u, s.cavityB - depth);
        s.add(Shape(centre, half, depth, s.f.roll, 2.6), Lung);
        for (const cv::Point2d& v : a.lungVessel[side > 0])
            s.ellipse(s.f.at(centre, v.x * half, v.y * depth), 1.5 + 1.5 * (1 - std::abs(v.x)), 1.5,
                      0, Vein);
        if (s.ct)
            for (const LungVessel& v : a.ctVessel[side > 0]) {
                const double x = v.x + v.wanderX.at(s.f.s), y = v.y + v.wanderY.at(s.f.s);
                if (std::pow(std::abs(x), 2.6) + std::pow(std::abs(y), 2.6) < 0.8)
                    s.circle(s.f.at(centre, side * x * half, y * depth), v.radius, Vein);
            }
        const double dome = side < 0 ? a.domeRight : a.domeLeft;
        const double fill = std::sqrt(std::clamp((q - dome) / (a.recess - dome), 0.0, 1.0));
        if (q > dome)
            s.add(Shape(s.f.at(centre, 0, -0.15 * depth), 1.15 * half * fill, 1.15 * depth * fill,
                        s.f.roll),
                  Fat);
    }
}

// Hollow viscera: wall, content and, lying in front in a supine patient, gas.
void addViscus(Scene& s, cv::Point2d c, double sa, double sb, double angle, Tissue content,
               bool gas)
{
    s.ellipse(c, sa, sb, angle, BowelWall);
    if (content == BowelWall)
        return; // collapsed
    s.ellipse(c, sa - 2, sb - 2, angle, content);
    if (gas)
        s.ellipse(s.f.at(c, 0, -0.45 * sb), 0.75 * (sa - 2), 0.45 * (sb - 2), angle, Air);
}

void addBowel(Scene& s)
{
    const double q = s.f.q;
    for (const BowelLoop& b : s.a.bowel) {
        const double size = profile(q, b.q0 - 0.3, b.q1 + 0.3, 0.3);
        if (size <= 0)
            continue;
        const cv::Point2d c = s.in(b.x + b.wanderX.at(s.f.s), b.y + b.wanderY.at(s.f.s));
        const double r = b.radius * size;
        addViscus(s, c, r, 0.85 * r, 0, b.content, b.gas);
    }
    const double bladder = ramp(q, 26.8, 28.2);
    if (bladder > 0)
        addViscus(s, s.in(0, -0.45), 0.4 * s.cavityA * bladder, 0.35 * s.cavityB * bladder, 0,
                  BowelFluid, false);
}

void addUpperAbdomen(Scene& s)
{
    const TrunkAnatomy& a = s.a;
    const double q = s.f.q;
    // Liver: grows under the right dome, narrows to its lower tip.
    if (q > a.domeRight && q < a.liverBottom) {
        const double top = std::sqrt(std::clamp((q - a.domeRight) / 1.5, 0.0, 1.0));
        const double tip = std::clamp((a.liverBottom - q) / 1.8, 0.0, 1.0);
        const double k = a.liverScale * top * (0.35 + 0.65 * tip);
        s.add(Shape(s.in(-0.38, -0.02), 0.58 * s.cavityA * k, 0.8 * s.cavityB * k, s.f.roll - 0.2),
              Liver);
        const double leftLobe = profile(q, a.domeRight, a.domeRight + 3, 0.5);
        s.add(Shape(s.in(0.1, -0.55), 0.42 * s.cavityA * leftLobe, 0.28 * s.cavityB * leftLobe,
                    s.f.roll),
              Liver);
    }
    const double stomach = profile(q, a.domeLeft, a.stomachBottom, 0.6);
    if (stomach > 0)
        addViscus(s, s.in(0.4, -0.35), 0.3 * s.cavityA * stomach, 0.38 * s.cavityB * stomach, 0.3,
                  BowelFluid, a.stomachGas);
    const double spleen = profile(q, a.spleenTop, a.spleenBottom, 0.5);
    s.ellipse(s.in(0.72, 0.45), 0.22 * s.cavityA * spleen, 0.32 * s.cavityB * spleen, -0.5, Spleen);
}

void addKidneys(Scene& s)
{
    const TrunkAnatomy& a = s.a;
    for (int side : {-1, 1}) {
        const double top = a.kidneyTop[side > 0];
        const double k = profile(s.f.q, top, top + a.kidneyLength, 0.6);
        if (k <= 0)
            continue;
        const cv::Point2d c = s.f.at(s.vbCentre, side * (s.vbA + a.kidneyOut), a.kidneyBack);
        const double angle = side * a.kidneyAngle;
        s.ellipse(c, a.kidneyA * k + 7, a.kidneyB * k + 7, angle, Fat);
        s.ellipse(c, a.kidneyA * k, a.kidneyB * k, angle, Kidney);
        s.ellipse(c, 0.62 * a.kidneyA * k, 0.55 * a.kidneyB * k, angle, RenalMedulla);
        const double hilum =
            profile(s.f.q, top + 0.25 * a.kidneyLength, top + 0.75 * a.kidneyLength, 0.5);
        const cv::Point2d sinus = s.f.at(c, -side * 0.45 * a.kidneyA * std::cos(a.kidneyAngle),
                                         -0.45 * a.kidneyA * std::sin(a.kidneyAngle));
        s.ellipse(sinus, 0.35 * a.kidneyA * hilum, 0.3 * a.kidneyB * hilum, angle, Fat);
    }
}

cv::Point2d trachea(const Scene& s)
{
    return s.f.at(s.vbCentre, s.a.tracheaU, -(s.vbB + s.a.oesophagusDepth + s.a.tracheaR + 2));
}

cv::Point2d descendingAorta(const Scene& s)
{
    const double abdominal = ramp(s.f.q, 16, 19.5);
    const double r = along({{12, s.a.aortaR}, {20, s.a.abdominalAortaR}}, s.f.q);
    const double x = (1 - abdominal) * (0.7 * s.vbA + 0.5 * r + 3) + abdominal * (0.5 * r + 4);
    const double y = (1 - abdominal) * (-0.55 * s.vbB) + abdominal * (-(s.vbB + r + 2));
    return s.f.at(s.vbCentre, x, y);
}

void addHeartAndVessels(Scene& s)
{
    const TrunkAnatomy& a = s.a;
    const double q = s.f.q;
    const double heart = profile(q, a.heartTop, a.heartBottom, 0.5);
    if (heart > 0) {
        const cv::Point2d c = s.in(a.heartU, -0.3);
        const double ha = a.heartA * s.cavityA * heart, hb = a.heartB * s.cavityB * heart;
        s.ellipse(c, ha + 3, hb + 3, a.heartAngle, Fat);
        s.ellipse(c, ha, hb, a.heartAngle, Heart);
    }
    const cv::Point2d ascending = s.in(-0.06, -0.4);
    if (q > a.archQ + 0.3 && q < a.heartTop + 0.8)
        s.circle(ascending, a.aortaR + 2.5, Artery);
    if (q > a.archQ + 0.8 && q < a.heartTop + 0.4)
        s.circle(s.in(0.14, -0.45), 0.9 * a.aortaR + 1, Artery); // pulmonary trunk
    if (s.chest > 0 && q < a.heartTop + 0.6)
        s.circle(s.in(-0.22, -0.32), 8.5 * s.chest, Vein); // superior vena cava
    const double arch = bump(q, a.archQ, 0.6);
    if (arch > 0) {
        const cv::Point2d descending = descendingAorta(s);
        for (double t : {0.0, 0.33, 0.67, 1.0})
            s.circle(ascending + t * (descending - ascending), a.aortaR * std::sqrt(arch), Artery);
    }
}

// Each plaque as short pieces along the wall, as much of the slab as it fills.
void addPlaques(Scene& s, cv::Point2d centre, double radius)
{
    for (int i = 0; i < s.a.plaques; ++i) {
        const Plaque& p = s.a.plaque[i];
        const double cover = overlap(s.f.s - 0.5 * s.ds, s.f.s + 0.5 * s.ds, p.s0, p.s1) / s.ds;
        if (cover <= 0)
            continue;
        const int pieces = static_cast<int>(std::ceil(2 * p.arc * radius / 3));
        const double step = 2 * p.arc / pieces;
        for (int j = 0; j < pieces; ++j) {
            const double angle = p.angle - p.arc + (j + 0.5) * step;
            const cv::Point2d at =
                s.f.at(centre, radius * std::cos(angle), radius * std::sin(angle));
            s.ellipse(at, 0.55 * step * radius, 0.5 * p.thickness, angle + 0.5 * kPi, Calcification,
                      cover);
        }
    }
}

void addGreatVessels(Scene& s)
{
    const TrunkAnatomy& a = s.a;
    const double q = s.f.q;
    const double radius = along({{12, a.aortaR}, {20, a.abdominalAortaR}}, q);
    if (q > a.archQ && q < a.bifurcation) {
        const cv::Point2d c = descendingAorta(s);
        s.circle(c, radius, Artery);
        addPlaques(s, c, radius);
    }
    if (q >= a.bifurcation && q < 26.5) {
        const double spread = 6 + 30 * ramp(q, a.bifurcation, a.bifurcation + 2);
        const cv::Point2d c = descendingAorta(s);
        for (int side : {-1, 1})
            s.circle(s.f.at(c, side * spread, 0), 6.5, Artery);
    }
    if (q > a.heartBottom - 0.6 && q < 24)
        s.ellipse(s.f.at(s.vbCentre, -(0.45 * s.vbA + a.ivcA + 3), -(s.vbB + 0.7 * a.ivcB)), a.ivcA,
                  a.ivcB, 0.2, Vein);
    if (q < a.archQ) { // carotid arteries and jugular veins beside the trachea
        const cv::Point2d t = trachea(s);
        for (int side : {-1, 1}) {
            s.circle(s.f.at(t, side * (a.tracheaR + 10), 2), 4.2, Artery);
            s.ellipse(s.f.at(t, side * (a.tracheaR + 21), 0), 6.5, 4.5, 0, Vein);
        }
    }
}

// Trachea down to the carina, then the main bronchi; the oesophagus behind it,
// moving left in the lower chest towards the stomach, at some levels with air.
void addAirwayAndOesophagus(Scene& s)
{
    const TrunkAnatomy& a = s.a;
    const double q = s.f.q;
    const cv::Point2d t = trachea(s);
    const double r = a.tracheaR;
    if (q < 6.5 && q > 4.5) {
        const double thyroid = profile(q, 4.5, 6.5, 0.5);
        for (int side : {-1, 1})
            s.ellipse(s.f.at(t, side * (r + 6), 1), 6 * thyroid, 10 * thyroid, side * 0.3, Thyroid);
    }
    if (q < a.carina) {
        s.circle(t, r + 2, AirwayWall);
        s.circle(t, r, Air);
    } else if (q < a.carina + 1.3) {
        const double apart = 0.8 * r + 22 * (q - a.carina);
        for (int side : {-1, 1}) {
            const cv::Point2d b = s.f.at(t, side * apart, 3);
            s.circle(b, 0.7 * r + 1.8, AirwayWall);
            s.circle(b, 0.7 * r, Air);
        }
    }
    if (q > 18.8)
        return;
    const double left = along({{12, 2}, {16, 10}, {18.8, 32}}, q);
    const double front = along({{16, 0}, {18.8, 20}}, q);
    const cv::Point2d c = s.f.at(s.vbCentre, left, -(s.vbB + 0.5 * a.oesophagusDepth + front));
    const double size = 1 - ramp(q, 18.2, 18.8);
    s.ellipse(c, 8.5 * size, 6 * size, 0, Oesophagus);
    s.ellipse(c, 3.5 * size, 1.3 * size, 0, Mucosa);
    if (a.vertebra[s.cover.vertebra].oesophagealAir)
        s.circle(c, 2.8 * size, Air);
}

// Psoas and quadratus lumborum beside the lumbar spine, the back muscles
// behind it, the muscles of the neck and the scapulae with their muscles.
void addMuscles(Scene& s)
{
    const TrunkAnatomy& a = s.a;
    const Frame& f = s.f;
    const double q = f.q;
    const double lamina = s.canalB + a.ringThickness;
    const double depth = std::max(8.0, 0.5 * (s.backOf() - lamina) - 1);
    const double width = along({{5, 14}, {9, 20}, {16, 22}, {20, 28}, {24, 30}, {27, 22}}, q);
    const double psoas =
        along({{18.5, 0}, {19, 5}, {20, 9}, {22, 16}, {24, 21}, {26, 22}, {27, 18}}, q);
    const double ql = profile(q, 18.8, 23.2, 0.5);
    const double scapula = profile(q, 7.3, 13.8, 0.6);
    for (int side : {-1, 1}) {
        s.muscle(f.at(f.canal, side * (a.spinousWidth + width + 1), lamina + depth), width, depth,
                 side * 0.1);
        s.muscle(f.at(f.canal, side * (a.spinousWidth + 7), lamina + 5), 6.5, 6, 0);
        if (psoas > 0)
            s.muscle(f.at(s.vbCentre, side * (s.vbA + 0.8 * psoas), -0.1 * s.vbB), psoas,
                     0.85 * psoas, 0);
        if (ql > 0)
            s.muscle(f.at(f.canal, side * (s.canalA + 45 + 10 * a.habitus), -4), 17 * ql, 9 * ql,
                     -side * 0.35);
        if (q < 7) { // sternocleidomastoid
            const double k = 1 - ramp(q, 6, 7);
            s.muscle(f.at(f.body, side * 0.62 * f.bodyA, -0.35 * f.bodyB), 13 * k, 6 * k,
                     side * 0.7);
        }
        if (scapula > 0) {
            const cv::Point2d c = f.at(f.canal, side * 0.5 * f.bodyA, 4);
            s.muscle(c, 38 * scapula, 9, -side * 0.35);
            s.bone(c, 32 * scapula, 3.5, -side * 0.35);
        }
    }
}

// A rib as the slab meets it: its head at the top of its vertebra, then round
// the cavity (theta 0 behind, pi in front), descending as it goes forward.
void addRib(Scene& s, int n, int side, double z0, double z1)
{
    const TrunkAnatomy& a = s.a;
    const double headS = a.vertebra[T1 + n].top + 0.1 * a.vertebra[T1 + n].height;
    const double zHead = a.sAtCentre - headS;
    const double drop = kRibDrop[n] * a.ribDrop;
    const double ra = s.cavityA + 3, rb = s.cavityB + 3;
    const double start = std::asin(std::min(1.0, (s.canalA + 24) / ra));
    const double reach = kRibReach[n] * kPi;
    if (reach <= start)
        return;
    const double halfHeight = 5.5;
    // Angles at which the rib's centre line lies at z0 + halfHeight and z1 - halfHeight.
    const auto angleAt = [&](double z) {
        const double t = std::clamp((zHead - z) / drop, 0.0, 1.0);
        return start + (kPi - start) * std::pow(t, 1 / 1.3);
    };
    const double from = angleAt(z1 + halfHeight), to = std::min(angleAt(z0 - halfHeight), reach);
    if (zHead < z0 - halfHeight || from >= reach || to <= from)
        return;
    const auto point = [&](double theta) {
        return s.f.at(s.cavity, side * ra * std::sin(theta), rb * std::cos(theta));
    };
    const double length = cv::norm(point(to) - point(from));
    const int pieces = std::max(1, static_cast<int>(std::ceil(length / 18)));
    for (int i = 0; i < pieces; ++i) {
        const double t0 = from + (to - from) * i / pieces,
                     t1 = from + (to - from) * (i + 1) / pieces;
        const cv::Point2d p0 = point(t0), p1 = point(t1), d = p1 - p0;
        const double angle = std::atan2(d.y, d.x) - s.f.roll;
        const double half = 0.5 * cv::norm(d) + 3.5;
        if (0.5 * (t0 + t1) > 0.8 * kPi)
            s.ellipse(0.5 * (p0 + p1), half, 3.5, angle, Cartilage);
        else
            s.bone(0.5 * (p0 + p1), half, 3.5, angle);
    }
}

void addRibsAndPelvis(Scene& s, double z, double dz)
{
    const TrunkAnatomy& a = s.a;
    const Frame& f = s.f;
    const double q = f.q;
    if (s.chest > 0 && q < 23)
        for (int n = 0; n < kRibs; ++n)
            for (int side : {-1, 1})
                addRib(s, n, side, z - 0.5 * dz, z + 0.5 * dz);
    const double sternum = profile(q, 7.8, 15.8, 0.2);
    if (sternum > 0)
        s.bone(s.in(0, -1.0 - 5 / std::max(s.cavityB, 1.0)), (q < 9.5 ? 22 : 13) * sternum, 5.5, 0);
    const double ilium = ramp(q, a.iliacCrest, a.iliacCrest + 1.5);
    if (ilium > 0)
        for (int side : {-1, 1}) {
            const cv::Point2d c = f.at(f.canal, side * (60 + 15 * ilium), -22 - 8 * ilium);
            s.muscle(f.at(c, side * 18, 26), 30 * ilium, 20 * ilium, -side * 0.5);
            s.bone(c, 44 * ilium, 6.5, -side * 0.72);
        }
    const double ala = profile(q, 23.9, 26.2, 0.5);
    if (ala > 0)
        for (int side : {-1, 1})
            s.bone(f.at(s.vbCentre, side * (s.vbA + 16 * ala), 4), 20 * ala, 13 * ala, 0);
}

// The roots of the cauda equina: from the lumbar enlargement down, each
// leaves the sac at its own level, so fewer remain lower down.
void addNerveRoots(Scene& s, const Sac& sac)
{
    const TrunkAnatomy& a = s.a;
    if (sac.a <= 0 || s.f.s < a.conusTip - 70)
        return;
    for (int side = 0; side < 2; ++side)
        for (int k = 0; k < kRootLevels; ++k) {
            const Vertebra& exit = a.vertebra[L1 + k];
            if (s.f.s > exit.top + 0.3 * exit.height)
                continue;
            const double x =
                (side ? 1 : -1) * (a.rootLateral[side][k] + a.rootWander.at(s.f.s + 9 * k));
            const double y = a.rootDepth[side][k] + a.rootWander.at(s.f.s - 7 * k);
            const double r = a.rootRadius[side][k];
            s.circle(s.f.at(sac.centre, x * (sac.a - r), y * (sac.b - r)), r, NerveRoot);
        }
    if (s.f.s > a.conusTip) // filum terminale
        s.circle(s.f.at(sac.centre, 0, 0.2 * sac.b), 0.6, NerveRoot);
}

// Pedicles, laminae, transverse and spinous processes and the rib heads; the
// vertebral body with its disc; the canal with epidural fat, the sac, the
// nerve roots and the cord.
void addSpine(Scene& s)
{
    const TrunkAnatomy& a = s.a;
    const Frame& f = s.f;
    const double q = f.q;
    const double arch = s.cover.arch;
    const double ring = a.ringThickness;
    const Shape rim(f.at(f.canal, 0, 0.5 * ring), s.canalA + ring, s.canalB + ring, f.roll, 2, 0,
                    q > 19 ? 0.06 : 0);
    s.add(rim, Ligament);
    s.add(rim, PosteriorBone, arch);
    const bool thoracic = q >= T1 && q < L1, lumbar = q >= L1;
    for (int side : {-1, 1}) {
        s.ellipse(f.at(f.canal, side * (s.canalA + 3), -0.3 * s.canalB), 4.5, 6, 0, PosteriorBone,
                  arch);
        if (thoracic)
            s.bone(f.at(f.canal, side * (s.canalA + 15), 5), 11, 5, side * 0.35, arch);
        else if (lumbar)
            s.bone(f.at(f.canal, side * (s.canalA + 26), -2), 20, 4, side * 0.1, arch);
        else
            s.bone(f.at(s.vbCentre, side * (s.vbA + 5), 1.5), 6.5, 3, side * 0.25, arch);
        if (thoracic)
            s.bone(f.at(s.vbCentre, side * (s.vbA + 8), 0.5 * s.vbB), 10, 4.5, -side * 0.6,
                   s.cover.ribHead);
        if (q < T1 - 0.5) { // vertebral arteries in the transverse foramina
            s.circle(f.at(s.vbCentre, side * (s.vbA + 4.5), 1.5), 2, Artery);
        }
    }
    const double spinous = lumbar ? 28 : thoracic ? 24 : 15;
    const double width = lumbar ? a.spinousWidth + 1.5 : a.spinousWidth;
    s.add(
        Shape(f.at(f.canal, 0, s.canalB + ring + 0.5 * spinous - 1), width, 0.5 * spinous, f.roll),
        PosteriorBone, s.cover.spinous);
    const Vertebra& v = a.vertebra[s.cover.vertebra];
    const double p = lumbar ? 2.6 : 2.3;
    s.add(Shape(s.vbCentre, s.vbA, s.vbB, f.roll, p), Cortex);
    s.add(Shape(s.vbCentre, s.vbA - s.shell, s.vbB - s.shell, f.roll, p), Marrow, 1, v.marrowGain);
    s.add(Shape(s.vbCentre, s.vbA + 0.8, s.vbB + 0.8, f.roll, p), DiscAnnulus, s.cover.disc);
    s.add(Shape(f.at(s.vbCentre, 0, 1), 0.55 * s.vbA, 0.5 * s.vbB, f.roll), DiscNucleus,
          s.cover.disc);
    const Shape canal(f.canal, s.canalA, s.canalB, f.roll, 2, 0, lumbar ? 0.08 : 0);
    if (s.ct) // the arch's inner cortex
        s.add(canal.grown(s.shell), Cortex, arch);
    s.add(canal, Fat);
    const Sac sac = sacAt(a, f);
    s.add(Shape(sac.centre, sac.a, sac.b, f.roll), Csf);
    addNerveRoots(s, sac);
    Shape cord(f.canal, 1, 1, 0);
    if (cordOutline(a, f, s.curvature, cord))
        s.add(cord, Cord);
}

std::vector<Layer> slabLayers(const TrunkAnatomy& a, const Phantom::Options& o, double z, double dz)
{
    Scene s(a, o, z, dz);
    addBody(s);
    if (a.look.arms)
        addArms(s);
    addLungs(s);
    if (s.f.q > a.domeRight - 0.5) {
        addBowel(s);
        addUpperAbdomen(s);
        addKidneys(s);
    }
    addHeartAndVessels(s);
    addMuscles(s);
    addRibsAndPelvis(s, z, dz);
    addGreatVessels(s);
    addAirwayAndOesophagus(s);
    if (a.random)
        addRandomStructures(s.layers, o, a.look, a.signal, bodyOutline(a, s.f), s.f.canal,
                            s.canalA + 8, z);
    addSpine(s);
    return std::move(s.layers);
}

class TrunkModel : public BodyModel {
public:
    explicit TrunkModel(const Phantom::Options& options) : opt(options), a(drawAnatomy(options))
    {
        placePatient(a, opt);
        const bool ct = opt.contrast == Phantom::Contrast::CT;
        if (ct)
            a.table = ctTableFor(
                opt, [&](double z) { return bodyOutline(a, frameAt(a, z, opt.curvature)); });
        empty = emptySlice(gridOf(opt), a.signal, ct ? &a.table : nullptr);
    }

    // Thick slabs are drawn as the mean of thinner ones, so every structure
    // that changes along z, not only the discs and arches, shows partial volume.
    cv::Mat signal(const Grid& g, double z, double dz) const override
    {
        const int parts = std::clamp(static_cast<int>(std::ceil(dz / 1.6)), 1, 6);
        CV_Assert(empty.rows == g.rows && empty.cols == g.cols);
        cv::Mat sum(g.rows, g.cols, CV_64F, cv::Scalar(0)), slice;
        for (int i = 0; i < parts; ++i) {
            const double zi = z + ((i + 0.5) / parts - 0.5) * dz;
            empty.copyTo(slice);
            const Grain grain(opt.seed, g, zi, dz / parts, a.random);
            for (const Layer& layer : slabLayers(a, opt, zi, dz / parts))
                paint(slice, layer, g, &grain);
            sum += slice;
        }
        return sum / parts;
    }

    bool cord(double z, Shape& outline) const override
    {
        return cordOutline(a, frameAt(a, z, opt.curvature), opt.curvature, outline);
    }

    cv::Point2d canalCentre(double z) const override
    {
        const Frame f = frameAt(a, z, opt.curvature);
        Shape outline(f.canal, 1, 1, 0);
        return cordOutline(a, f, opt.curvature, outline) ? outline.c : sacAt(a, f).centre;
    }

    double signalOf(Tissue tissue) const override { return a.signal[tissue]; }
    const Nonuniformity& nonuniformity() const override { return a.bias; }

    std::string vertebraAt(double z) const override
    {
        const double q = levelAtS(a, a.sAtCentre - z);
        return Phantom::vertebraName(
            std::clamp(static_cast<int>(std::floor(q)), 0, kVertebrae - 1));
    }

private:
    const Phantom::Options opt;
    TrunkAnatomy a;
    cv::Mat empty; // air and, on CT, the table
};

} // namespace

std::unique_ptr<BodyModel> makeTrunkModel(const Phantom::Options& options)
{
    return std::make_unique<TrunkModel>(options);
}

} // namespace zevra::phantomkit
