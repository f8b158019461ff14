#include "Detection.h"

#include "FileName.h"
#include "Mat3D.h"
#include "NiftiIO.h"
#include "OutputSet.h"
#include "PointRefinement.h"
#include "Progress.h"
#include "QCPicture.h"
#include "Report.h"
#include "ResourceGuard.h"

#include <sys/times.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>

namespace zevra {

namespace {

// Process times of one stage, reported as real, user and system seconds.
class StageClock {
public:
    StageClock() : ticks(static_cast<double>(sysconf(_SC_CLK_TCK)))
    {
        rtimestart = static_cast<double>(times(&tstart)) / ticks;
    }

    std::string report() const
    {
        struct tms tend;
        const double rtime = static_cast<double>(times(&tend)) / ticks - rtimestart;
        const double utime = static_cast<double>(tend.tms_utime - tstart.tms_utime) / ticks;
        const double stime = static_cast<double>(tend.tms_stime - tstart.tms_stime) / ticks;
        return cv::format("detection real   time in sec : %g\n"
                          "detection user   time in sec : %g\n"
                          "detection system time in sec : %g\n",
                          rtime, utime, stime);
    }

private:
    struct tms tstart;
    double ticks;
    double rtimestart;
};

// Runs `stage` with its progress on the diagnostic sink: "<what> done/total".
template <typename Stage> void withProgress(HOGSVM& det, const std::string& what, Stage stage)
{
    const ProgressStage progress(what);
    det.progress = progress.callback();
    try {
        stage();
    } catch (...) {
        det.progress = nullptr;
        throw;
    }
    det.progress = nullptr;
}

// Writes one "row  column  response" line per slice.
void writeCenterlineText(std::FILE* fp, const cv::Mat& svmout, const HOGCompute::VecPoint& ctrList)
{
    const Mat3D response(svmout);
    for (size_t i = 0; i < ctrList.size(); ++i) {
        const cv::Point& p = ctrList[i];
        std::fprintf(fp, "%4d  %4d  %f\n", p.y, p.x,
                     response.getslice(static_cast<int>(i), 0).at<float>(p.y, p.x));
    }
}

// A header line, then one row per slice: "slice,row,column,x_mm,y_mm,z_mm,
// response" of the point's voxel, x, y, z being the world position of its
// centre in the input file, then the refined point, "row_refined,
// column_refined" in the same frame as row and column and its world position.
void writeWorldCsv(std::FILE* fp, const cv::Mat& svmout, const CenterlineResult& found,
                   const Orientation& frame, const cv::Mat& fileVolume, const mat44& toWorld)
{
    const Mat3D response(svmout);
    std::fprintf(fp, "slice,row,column,x_mm,y_mm,z_mm,response,row_refined,column_refined,"
                     "x_refined_mm,y_refined_mm,z_refined_mm\n");
    for (int z = 0; z < static_cast<int>(found.ctrList.size()); ++z) {
        const cv::Point& p = found.ctrList[z];
        const cv::Point2d& r = found.refined[z];
        const cv::Point3d w =
            Orientation::world(toWorld, frame.fileVoxel({p.x, p.y, z}, fileVolume));
        const cv::Point3d wr = Orientation::worldPosition(
            toWorld, frame.filePosition(cv::Point3d(r.x, r.y, z), fileVolume));
        std::fprintf(fp, "%d,%d,%d,%.3f,%.3f,%.3f,%f,%.3f,%.3f,%.3f,%.3f,%.3f\n", z, p.y, p.x, w.x,
                     w.y, w.z, response.getslice(z, 0).at<float>(p.y, p.x), r.y, r.x, wr.x, wr.y,
                     wr.z);
    }
}

// The run's confidence figure as a small JSON object.
void writeConfidenceJson(std::FILE* fp, const Confidence& c, bool judged)
{
    std::fprintf(fp,
                 "{\n  \"slices\": %d,\n  \"positive_slices\": %d,\n"
                 "  \"confidence\": %.4f,\n  \"low_confidence\": %s\n}\n",
                 c.slices(), c.positiveSlices(), c.share(), judged && c.low() ? "true" : "false");
}

// The model file must be there to be read; a directory opens as a stream on
// Linux.
void checkModelReadable(const std::string& modelfile)
{
    if (!std::ifstream(modelfile) || std::filesystem::is_directory(modelfile))
        fail(stdout, "Error: classifier file %s cannot be read\n", modelfile.c_str());
}

// The centre volume of -seg: a volume of the image's sizes whose non-zero
// voxels mark the centre of each slice. It has its own reader so that the
// outputs keep the image's geometry.
cv::Mat readCentreVolume(const std::string& segfile, const cv::Mat& image,
                         const std::string& imgfile)
{
    NiftiIO reader;
    double ps[4];
    const cv::Mat centres = reader.load(segfile.c_str(), ps, CV_32F, -1);
    if (centres.dims != image.dims || centres.size != image.size)
        fail(stdout, "Error: centre volume %s (%s) and image %s (%s) differ in size\n",
             segfile.c_str(), sizeText(centres).c_str(), imgfile.c_str(), sizeText(image).c_str());
    const cv::Mat marked = centres != 0;
    // Slices without a centre keep -1000: with none at all (of time point 0,
    // the one scored) the response and the centerline would be meaningless.
    const Mat3D v(marked);
    bool any = false;
    for (int z = 0; z < v.getnslice() && !any; ++z)
        any = cv::countNonZero(v.getslice(z, 0)) > 0;
    if (!any)
        fail(stdout, "Error: centre volume %s marks no voxel, so no slice can be scored\n",
             segfile.c_str());
    return marked;
}

// Orientation codes of the frame the centerline is found in, for the picture's
// side labels; none when the volume has no orientation.
Orientation::AxisCodes frameCodes(const NiftiIO& nii, bool axial)
{
    if (axial)
        return Orientation::axialCodes();
    const mat44* toWorld = nii.voxelToWorld();
    return toWorld ? Orientation::axisCodes(*toWorld) : Orientation::AxisCodes{0, 0, 0};
}

// The picture is drawn to scale: a spacing of 0 (left in the header of a
// single-slice file) cannot be drawn.
void checkDrawable(const double* ps, const std::string& imgfile)
{
    for (int i = 0; i < 3; ++i)
        if (!(std::abs(ps[i]) > 0) || !std::isfinite(ps[i]))
            fail(stdout, "Error: image %s has a pixel size of %g, -qc cannot draw it to scale\n",
                 imgfile.c_str(), ps[i]);
}

} // namespace

void Detection::checkMethod(const CenterlineOptions& o)
{
    CenterlineMethod::named(o.ctype).checkOptions(o);
}

void Detection::checkExtension(const std::string& ext)
{
    if (ext != ".hdr" && ext != ".nii" && ext != ".nii.gz")
        fail(stdout, "Error: -ext must be .hdr, .nii or .nii.gz, got %s\n", ext.c_str());
}

void Detection::checkPictureName(const std::string& qc)
{
    if (!qc.empty() && !endsWith(qc, ".png"))
        fail(stdout, "Error: the -qc picture must be a .png file, got %s\n", qc.c_str());
}

void Detection::checkSegModel(const DetectionOptions& o)
{
    if (o.model == noModel && !o.seg.empty())
        fail(stdout, "Error: -seg needs a segmentation model, not NONE\n");
}

void Detection::checkOptions(const DetectionOptions& o)
{
    checkMethod(o.centerline);
    checkExtension(o.ext);
    checkPictureName(o.qc);
    checkSegModel(o);
}

cv::Mat Detection::detectorInput(const cv::Mat& volume)
{
    return NiftiIO::rescaled(volume, CV_8U, 0, 255);
}

namespace {

// One detector model file, without following the refining model it names.
void loadDetector(HOGDetect& det, const std::string& root)
{
    const std::string modelfile = root + ".yml";
    checkModelReadable(modelfile);
    try {
        det.load(root);
    } catch (const cv::Exception& e) {
        fail(stdout, "Error: classifier file %s is not a valid model: %s\n", modelfile.c_str(),
             e.err.c_str());
    }
    if (det.hog.svmDetector.empty())
        fail(stdout, "Error: classifier file %s holds no trained detector\n", modelfile.c_str());
    if (det.hog.getDescriptorSize() == 0 || !HOGCompute::validPixelSize(det.pstrain))
        fail(stdout, "Error: classifier file %s is not a valid model\n", modelfile.c_str());
}

} // namespace

void Detection::loadModel(HOGDetect& det, const std::string& root)
{
    loadDetector(det, root);
    const std::string modelfile = root + ".yml";
    det.refiner.reset();
    if (det.refineModel.empty())
        return;
    // The refining model lies next to this one; it refines nothing itself
    // and is applied in the same frame.
    const std::string dir = std::filesystem::path(root).parent_path().string();
    const std::string refinerRoot = (dir.empty() ? "" : dir + "/") + det.refineModel;
    auto refiner = std::make_shared<HOGDetect>();
    loadDetector(*refiner, refinerRoot);
    if (!refiner->refineModel.empty())
        fail(stdout,
             "Error: classifier file %s: its refining model %s.yml names a refining model "
             "itself\n",
             modelfile.c_str(), refinerRoot.c_str());
    if (refiner->axialFrame != det.axialFrame)
        fail(stdout,
             "Error: classifier file %s: its refining model %s.yml is not trained in the same "
             "frame\n",
             modelfile.c_str(), refinerRoot.c_str());
    det.refiner = std::move(refiner);
}

void Detection::refinePoints(const HOGDetect& det, const cv::Mat& image, const double* ps,
                             const cv::Mat& svmout, CenterlineResult& r)
{
    if (!det.refiner)
        return;
    const Mat3D img(image), response(svmout);
    const int nz = response.getnslice();
    CV_Assert(image.type() == CV_8UC1 && svmout.type() == CV_32FC1);
    CV_Assert(img.getnslice() == nz && static_cast<int>(r.ctrList.size()) == nz &&
              img.getslice(0, 0).size() == response.getslice(0, 0).size());
    checkScorable(*det.refiner, image, ps, "array");
    // The disk's half sides in pixels, at most the slice's.
    const cv::Size side = img.getslice(0, 0).size();
    const double radius = det.refineRadius;
    const double py = std::abs(ps[0]), px = std::abs(ps[1]);
    const int ry = static_cast<int>(std::min<double>(side.height, std::floor(radius / py))),
              rx = static_cast<int>(std::min<double>(side.width, std::floor(radius / px)));
    for (int z = 0; z < nz; ++z)
        if (!cv::Rect(cv::Point(), response.getslice(z, 0).size()).contains(r.ctrList[z]))
            fail(stdout, "Error: the point (%d, %d) of slice %d lies outside the slice\n",
                 r.ctrList[z].x, r.ctrList[z].y, z);
    r.refined.assign(nz, cv::Point2d());
    std::vector<std::exception_ptr> errors(nz);
#pragma omp parallel for schedule(dynamic)
    for (int z = 0; z < nz; ++z) {
        try {
            const cv::Mat slice = img.getslice(z, 0), resp = response.getslice(z, 0);
            const cv::Point p = r.ctrList[z];
            // The disk and one pixel more, for the sub-pixel step.
            const cv::Rect region = cv::Rect(p.x - rx - 1, p.y - ry - 1, 2 * rx + 3, 2 * ry + 3) &
                                    cv::Rect(cv::Point(), slice.size());
            cv::Mat& fine = HOGSVM::scratchScores(HOGSVM::Scratch::refined, slice.size());
            det.refiner->scoreRegion(slice, fine, ps, region);
            const auto sum = [&](cv::Point q) {
                return static_cast<double>(resp.at<float>(q)) + fine.at<float>(q);
            };
            cv::Point best = p;
            double bestSum = sum(p);
            for (int y = region.y; y < region.br().y; ++y)
                for (int x = region.x; x < region.br().x; ++x) {
                    const cv::Point q(x, y);
                    const double dy = (y - p.y) * py, dx = (x - p.x) * px;
                    if (dy * dy + dx * dx > radius * radius * (1 + 1e-12))
                        continue;
                    const double v = sum(q);
                    if (v > bestSum) {
                        best = q;
                        bestSum = v;
                    }
                }
            r.ctrList[z] = best;
            // Sub-pixel, on the sums.
            r.refined[z] = PointRefinement::refinedPoint(best, slice.size(), sum);
        } catch (...) {
            errors[z] = std::current_exception();
        }
    }
    for (const std::exception_ptr& e : errors)
        if (e)
            std::rethrow_exception(e);
    HOGDetect::drawCenterline(svmout, r.ctrList, r.centerImg);
}

// The model reader and the YAML parser name the fault in parse errors; an
// assertion inside OpenCV (an empty file) names only its own condition, which
// says nothing to a user.
void Detection::loadSegModel(HOGSeg& seg, const std::string& root)
{
    const std::string modelfile = root + ".yml";
    checkModelReadable(modelfile);
    try {
        seg.load(root);
    } catch (const cv::Exception& e) {
        const std::string why = e.code == cv::Error::StsParseError ? ": " + e.err : "";
        fail(stdout, "Error: classifier file %s is not a valid segmentation model%s\n",
             modelfile.c_str(), why.c_str());
    }
    if (!HOGCompute::validPixelSize(seg.pstrain))
        fail(stdout, "Error: classifier file %s is not a valid model\n", modelfile.c_str());
}

// Scoring resamples every slice to the model's training pixel size.
void Detection::checkScorable(const HOGSVM& model, const cv::Mat& image, const double* ps,
                              const std::string& name)
{
    const std::string problem = model.rescaleProblem(Mat3D(image).getslice(0, 0).size(), ps);
    if (!problem.empty())
        fail(stdout, "Error: image %s %s\n", name.c_str(), problem.c_str());
}

cv::Mat Detection::score(HOGSVM& model, const cv::Mat& image, const double* ps,
                         const std::string& name, const cv::Mat* centres)
{
    checkScorable(model, image, ps, name);
    cv::Mat svmout;
    withProgress(model, "scoring slice", [&] { model.applysvm(image, svmout, ps, centres); });
    return svmout;
}

CenterlineResult Detection::centerline(const cv::Mat& svmout, const double* ps,
                                       const CenterlineOptions& o)
{
    // The centerline routines use nothing of a model.
    HOGDetect det;
    CenterlineResult r;
    withProgress(det, "centerline " + o.ctype + ", slice",
                 [&] { r = CenterlineMethod::named(o.ctype).run(det, svmout, ps, o); });
    return r;
}

Detection::Detection(DetectionOptions options) : opt(std::move(options)) {}

bool Detection::judged() const
{
    return opt.model != noModel && opt.seg.empty();
}

void Detection::run()
{
    checkOptions(opt);
    OutputSet outputs;
    this->outputs = &outputs;
    try {
        readInputs();
        scoreImage();
        findCenterline();
        writeOutputs(outputs);
    } catch (...) {
        discardResponseFiles();
        this->outputs = nullptr;
        throw;
    }
    this->outputs = nullptr;
    outputs.commit();
    if (judged() && conf->low())
        diagnostic(Channel::Warning,
                   "Warning: the centerline has a positive response on only " + conf->shareText() +
                       ": the model may not suit this image; look at the result with "
                       "-qc=FILE.png\n");
    if (!found.warning.empty())
        diagnostic(Channel::Warning, found.warning);
}

// Reads the image and the model, and brings the image into the frame the
// centerline is found in.
void Detection::readInputs()
{
    const bool ready = opt.model == noModel;
    input = ready ? nii.load(opt.image.c_str(), ps, CV_32F, -1)
                  : nii.load(opt.image.c_str(), ps, CV_8U, 0, 255, -1);
    const std::string modelfile = opt.model + ".yml";
    if (!ready) {
        if (opt.seg.empty())
            loadModel(hogdetect, opt.model);
        else
            loadSegModel(hogseg, opt.model);
    }
    // A model trained in the axial frame is applied in it, as with -axial.
    const HOGSVM& model = opt.seg.empty() ? static_cast<const HOGSVM&>(hogdetect) : hogseg;
    axial = opt.axial || model.axialFrame;
    const std::string needer =
        opt.axial ? "-axial"
                  : (model.axialFrame ? "the model " + modelfile + ", trained in the axial frame,"
                                      : "-world");
    toWorld = opt.world || axial ? &Orientation::required(nii, opt.image, needer) : nullptr;
    // With reordering everything below works on the reordered volume and its
    // pixel size; volumes go back onto the input's grid when written.
    frame = axial ? Orientation(Orientation::axisCodes(*toWorld)) : Orientation();
    image = frame.toAxial(input);
    frame.axialPixelSize(ps, aps);
    const CenterlineMethod& method = CenterlineMethod::named(opt.centerline.ctype);
    method.checkSlices(Mat3D(image).getnslice(), opt.centerline);
    method.stepLimit(opt.centerline, aps, Mat3D(image).getslice(0, 0).size());
    // Checked before scoring, which takes longest.
    if (opt.centerline.ctype == "dpdt")
        HOGDetect::requireDpdtPixelSize(aps);
    if (!opt.qc.empty())
        checkDrawable(aps, opt.image);
}

void Detection::scoreImage()
{
    if (opt.model == noModel) {
        svmout = image;
        return;
    }
    const HOGSVM& model = opt.seg.empty() ? static_cast<const HOGSVM&>(hogdetect) : hogseg;
    checkScorable(model, image, aps, opt.image);
    if (opt.seg.empty() && hogdetect.refiner)
        checkScorable(*hogdetect.refiner, image, aps, opt.image);
    ResourceGuard::check(ResourceGuard::detection(model, input, image, aps,
                                                  CenterlineMethod::named(opt.centerline.ctype),
                                                  opt.centerline, opt.seg.empty()));
    const StageClock clock;
    if (opt.seg.empty()) {
        svmout = score(hogdetect, image, aps, opt.image);
    } else {
        const cv::Mat centres = frame.toAxial(readCentreVolume(opt.seg, input, opt.image));
        svmout = score(hogseg, image, aps, opt.image, &centres);
    }
    const std::string report = clock.report();
    if (opt.otime.empty())
        diagnostic(Channel::Info, report);
    else
        outputs->writeText(opt.otime, [&](std::FILE* fp) { std::fputs(report.c_str(), fp); });
    // Writing a large volume is mostly the system copying it into the file
    // cache, on one core: it goes on while the centerline is found, which
    // only reads the responses.
    responseFiles = std::async(std::launch::async, [this] {
        auto files = std::make_unique<OutputSet>();
        nii.save(frame.fromAxial(svmout), (opt.outroot + "_svm" + opt.ext).c_str(), ps, -1,
                 files.get());
        return files;
    });
}

void Detection::adoptResponseFiles()
{
    if (responseFiles.valid())
        outputs->adopt(std::move(*responseFiles.get()));
}

void Detection::discardResponseFiles()
{
    if (!responseFiles.valid())
        return;
    try {
        responseFiles.get(); // its temporary files go with it
    } catch (...) {
        // The run already fails with the first error.
    }
}

void Detection::findCenterline()
{
    const StageClock clock;
    found = centerline(svmout, aps, opt.centerline);
    if (judged())
        refinePoints(hogdetect, image, aps, svmout, found);
    adoptResponseFiles();
    if (opt.centerline.smooth)
        diagnostic(Channel::Info,
                   cv::format("smooth %g: lambda %g\n", *opt.centerline.smooth, found.lambda));
    if (!found.cost.empty())
        nii.save(frame.fromAxial(found.cost), (opt.outroot + "_dt" + opt.ext).c_str(), ps, -1,
                 outputs);
    diagnostic(Channel::Info, clock.report());
    CV_Assert(svmout.depth() == CV_32F);
    conf.emplace(svmout, found.ctrList);
}

void Detection::writeOutputs(OutputSet& out) const
{
    nii.save(frame.fromAxial(found.centerImg), (opt.outroot + "_ctr" + opt.ext).c_str(), ps, -1,
             &out);
    out.writeText(opt.outroot + "_ctr.txt",
                  [&](std::FILE* fp) { writeCenterlineText(fp, svmout, found.ctrList); });
    if (opt.world) {
        out.writeText(opt.outroot + "_ctr.csv", [&](std::FILE* fp) {
            writeWorldCsv(fp, svmout, found, frame, input, *toWorld);
        });
        out.writeText(opt.outroot + "_ctr.json",
                      [&](std::FILE* fp) { writeConfidenceJson(fp, *conf, judged()); });
    }
    if (!opt.qc.empty()) {
        QCPicture picture(image, aps, found.ctrList, frameCodes(nii, axial));
        picture.setRefined(found.refined);
        if (judged())
            picture.setConfidence(*conf);
        picture.write(out, opt.qc);
    }
}

} // namespace zevra
