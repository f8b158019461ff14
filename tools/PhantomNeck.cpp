#include "PhantomNeck.h"

namespace zevra::phantomkit {

namespace {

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

    Nonuniformity bias;
    CtTable table;       // CT only
    bool random = false; // Contrast::Random, and what it draws
    RandomLook look;
};

// A few percent per tissue and seed, so no intensity is a give-away. The
// tissues of the trunk are drawn from their own stream. The neck's jitters
// are drawn for CT too, so the anatomy drawn after them is the same.
void drawSignals(Random& r, const Phantom::Options& o, PhantomAnatomy& a)
{
    double jitter[kNeckTissues];
    for (double& j : jitter)
        j = r.uniform(0.93, 1.07);
    if (o.contrast == Phantom::Contrast::CT) {
        drawHounsfield(o, a.signal);
        return;
    }
    if (o.contrast == Phantom::Contrast::Random) {
        drawRandomSignals(o, a.signal);
        return;
    }
    for (int t = 0; t < kNeckTissues; ++t)
        a.signal[t] = tissueSignal(Tissue(t), o.contrast) * jitter[t];
    Random trunk(a.seed, SignalStream, 0);
    for (int t = kNeckTissues; t < kTissues; ++t)
        a.signal[t] = tissueSignal(Tissue(t), o.contrast) * trunk.uniform(0.93, 1.07);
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
    a.bias.biasU = r.uniform(-0.08, 0.08);
    a.bias.biasV = r.uniform(0.05, 0.25); // posterior coil elements: brighter at the back
    a.bias.biasQ = r.uniform(-0.2, 0.05);
    a.bias.biasZ = r.uniform(-0.08, 0.08);
    drawTexture(r, 0.012, a.bias);
}

// The sizes Contrast::Random moves: the body (never much narrower, so the
// muscles placed from the spine stay inside it), the fat, the vertebrae, the
// canal and cord (the cord keeps its CSF around it), the vessels and airway.
void randomiseSizes(PhantomAnatomy& a)
{
    const RandomLook& l = a.look;
    a.bodyA *= std::max(l.bodyU, 0.95);
    a.bodyB *= std::max(l.bodyV, 0.95);
    a.fat *= l.fat;
    a.vbA *= l.vertebra;
    a.vbB *= l.vertebra;
    a.cordA *= l.cord;
    a.cordB *= l.cord;
    a.canalA = std::max(a.canalA * l.canal, a.cordA + 2.2);
    a.canalB = std::max(a.canalB * l.canal, a.cordB + 2.0);
    const double grown = 1 + a.cordEnlargement.amplitude;
    const double narrowed = 1 - a.canalK3;
    a.cordShiftMax = {std::max(0.0, a.canalA * narrowed - a.cordA * grown - 1.2),
                      std::max(0.0, a.canalB * narrowed - a.cordB * grown - 1.2)};
    a.sternoA *= l.organs;
    a.sternoB *= l.organs;
    for (int side = 0; side < 2; ++side) {
        a.carotidR[side] *= l.organs;
        a.jugularA[side] *= l.organs;
        a.jugularB[side] *= l.organs;
    }
    a.airwayA *= l.organs;
    a.airwayB *= l.organs;
}

// Every parameter is drawn in a fixed order whatever the options, so T1 and
// T2 phantoms of one seed show the same anatomy.
PhantomAnatomy drawAnatomy(const Phantom::Options& o)
{
    Random r(o.seed, AnatomyStream, 0);
    PhantomAnatomy a;
    a.seed = o.seed;
    drawSignals(r, o, a);
    drawPath(r, a);
    drawBody(r, a);
    drawNeck(r, a);
    drawSpine(r, a);
    drawCanalAndCord(r, a);
    drawNonuniformity(r, a);
    if (o.contrast == Phantom::Contrast::Random) {
        a.random = true;
        a.look = drawRandomLook(o);
        randomiseSizes(a);
    }
    return a;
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
          cover(spineCover(anatomy, z, o.psslice)), ct(o.contrast == Phantom::Contrast::CT),
          shell(ct ? kCtCortex : 1.2)
    {
        const double size = cover.vertebra.scale * vertebraSize(z);
        vbA = a.vbA * size;
        vbB = a.vbB * size;
        vbCentre = f.at(f.spine, 0, -(a.canalB + vbB - 1));
    }

    void add(const Shape& shape, Tissue tissue, double opacity = 1, double gain = 1)
    {
        addTissue(layers, shape, tissue, a.signal, opacity, gain, ct, shell,
                  a.random ? a.look.texture : nullptr);
    }

    const PhantomAnatomy& a;
    const Frame f;
    const double z;
    const SpineCover cover;
    const bool ct;
    const double shell; // thickness of the cortex, mm
    double vbA, vbB;    // this vertebra's body, mm
    cv::Point2d vbCentre;
    cv::Point2d airway; // set by addAirway
    double airwayA = 0, airwayB = 0;
    std::vector<Layer> layers;
};

Shape bodyOutline(const PhantomAnatomy& a, const Frame& f, double z)
{
    const double width = a.bodyWidth.at(z);
    const double bodyA = a.bodyA * (1 + width + a.neckWidening * std::tanh(-z / 120));
    const double bodyB = a.bodyB * (1 + 0.5 * width);
    return Shape(f.body, bodyA, bodyB, f.roll, a.bodyP, a.bodyK1, a.bodyK3);
}

void addBody(SliceScene& s)
{
    const PhantomAnatomy& a = s.a;
    const Shape body = bodyOutline(a, s.f, s.z);
    if (s.ct) // the skin, a little denser than the fat beneath it
        s.add(body, Skin);
    s.add(s.ct ? body.grown(-kCtSkin) : body, Fat);
    // The fat layer is half as thick again at the back of the neck.
    s.add(Shape(s.f.at(s.f.body, 0, -0.25 * a.fat), body.a - a.fat, body.b - 1.25 * a.fat, s.f.roll,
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
    s.add(Shape(s.vbCentre, s.vbA - s.shell, s.vbB - s.shell, f.roll, p), Marrow, 1,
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
    if (a.random)
        addRandomStructures(s.layers, o, a.look, a.signal, bodyOutline(a, s.f, z), s.f.spine,
                            a.canalA + 4, z);
    addPosteriorElements(s);
    addVertebralBody(s);
    const Shape canal = canalShape(a, s.f);
    if (s.ct) // the arch's inner cortex
        s.add(canal.grown(s.shell), Cortex, s.cover.arch);
    s.add(canal, Csf);
    s.add(cordShape(a, s.f, z, o.curvature), Cord);
    return std::move(s.layers);
}

// Signal without bias, texture or noise, as doubles, drawn over `empty`.
cv::Mat renderSignal(const PhantomAnatomy& a, const Phantom::Options& o, const Grid& g, double z,
                     const cv::Mat& empty)
{
    CV_Assert(empty.rows == g.rows && empty.cols == g.cols);
    cv::Mat slice = empty.clone();
    const Grain grain(o.seed, g, z, o.psslice, a.random);
    for (const Layer& layer : sliceLayers(a, o, z))
        paint(slice, layer, g, &grain);
    return slice;
}

// The anatomy and, on CT, the table under it.
PhantomAnatomy drawPatient(const Phantom::Options& o)
{
    PhantomAnatomy a = drawAnatomy(o);
    if (o.contrast == Phantom::Contrast::CT)
        a.table =
            ctTableFor(o, [&](double z) { return bodyOutline(a, frameAt(a, z, o.curvature), z); });
    return a;
}

class NeckModel : public BodyModel {
public:
    explicit NeckModel(const Phantom::Options& options)
        : opt(options), a(drawPatient(options)),
          empty(emptySlice(gridOf(options), a.signal,
                           options.contrast == Phantom::Contrast::CT ? &a.table : nullptr))
    {
    }

    // The neck is drawn at the slab's centre; the slab thickness (the
    // options' slice spacing) only sets how much of the discs and arches it
    // holds.
    cv::Mat signal(const Grid& g, double z, double) const override
    {
        return renderSignal(a, opt, g, z, empty);
    }

    bool cord(double z, Shape& outline) const override
    {
        outline = cordShape(a, frameAt(a, z, opt.curvature), z, opt.curvature);
        return true;
    }

    cv::Point2d canalCentre(double z) const override
    {
        return cordShape(a, frameAt(a, z, opt.curvature), z, opt.curvature).c;
    }

    double signalOf(Tissue tissue) const override { return a.signal[tissue]; }
    const Nonuniformity& nonuniformity() const override { return a.bias; }
    std::string vertebraAt(double) const override { return ""; }

private:
    const Phantom::Options opt;
    const PhantomAnatomy a;
    const cv::Mat empty;
};

} // namespace

std::unique_ptr<BodyModel> makeNeckModel(const Phantom::Options& options)
{
    return std::make_unique<NeckModel>(options);
}

} // namespace zevra::phantomkit
