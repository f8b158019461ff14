// zevra_detect: finds the spinal-cord centerline of an image volume, one point
// per axial slice, from a trained HOG detector or from a ready response volume
// (model name NONE).

#include "CommandLine.h"
#include "FileName.h"
#include "HOGDetect.h"
#include "HOGSeg.h"
#include "Mat3D.h"
#include "NiftiIO.h"
#include "Orientation.h"
#include "OutputFile.h"
#include "Progress.h"
#include "QCPicture.h"
#include "Report.h"

#include <opencv2/core/utility.hpp>

#include <sys/times.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

using namespace zevra;

namespace {

const char* const keys =
    "{@1     |          | input zevra hogsvm rootname}"
    "{@2     |          | input image}"
    "{@3     |          | output rootname}"
    "{otime  |          | output file for detection time (default stdout)}"
    "{ctype  | maxslice | centerline detection (maxslice, mmdist, wmmdist, dp1, dpdt)}"
    "{lambda | 1        | for dp1, dpdt, smoothness penalization coefficient}"
    "{svgdt  | false    | for dpdt, save dt image}"
    "{niter  | 0        | for mmdist, wmmdist, number of refinement iterations}"
    "{kbest  | 0        | for mmdist, wmmdist, number of local maxima kept per slice}"
    "{winZ   | 0        | for mmdist, wmmdist, half-width of the window of neighbouring slices}"
    "{qc     |          | write a quality-control picture of the centerline (FILE.png)}"
    "{world  | false    | write the centerline in world coordinates, mm, to outroot_ctr.csv}"
    "{axial  | false    | reorder the volume by its header orientation so slices are axial}"
    "{ext    | .hdr     | suffix of the output volumes: .hdr, .nii or .nii.gz}"
    "{seg    |          | segmentation model: centre volume (e.g. the _ctr.hdr of a detection run)}"
    "{help h |          | print this help}";

const char* const about =
    "localize the spinal cord centerline.\n"
    "Written by the zevra developers.\n"
    "If you use this program in your research, please cite the corresponding paper.\n\n";

// Process times of one stage, reported as real, user and system seconds.
class StageClock {
public:
    StageClock() : ticks(static_cast<double>(sysconf(_SC_CLK_TCK)))
    {
        rtimestart = static_cast<double>(times(&tstart)) / ticks;
    }

    void report(std::FILE* out) const
    {
        struct tms tend;
        const double rtime = static_cast<double>(times(&tend)) / ticks - rtimestart;
        const double utime = static_cast<double>(tend.tms_utime - tstart.tms_utime) / ticks;
        const double stime = static_cast<double>(tend.tms_stime - tstart.tms_stime) / ticks;
        std::fprintf(out, "detection real   time in sec : %g\n", rtime);
        std::fprintf(out, "detection user   time in sec : %g\n", utime);
        std::fprintf(out, "detection system time in sec : %g\n", stime);
        std::fflush(out);
    }

private:
    struct tms tstart;
    double ticks;
    double rtimestart;
};

bool knownCtype(const std::string& ctype)
{
    for (const char* c : {"maxslice", "mmdist", "wmmdist", "dp1", "astar", "dpdt"})
        if (ctype == c)
            return true;
    return false;
}

// Writes one "row  column  response" line per slice.
void writeCenterlineText(const std::string& path, const cv::Mat& svmout,
                         const HOGCompute::VecPoint& ctrList)
{
    const Mat3D response(svmout);
    writeTextFile(path, [&](std::FILE* fp) {
        for (size_t i = 0; i < ctrList.size(); ++i) {
            const cv::Point& p = ctrList[i];
            std::fprintf(fp, "%4d  %4d  %f\n", p.y, p.x,
                         response.getslice(static_cast<int>(i), 0).at<float>(p.y, p.x));
        }
    });
}

// Writes a header line, then one "slice,row,column,x_mm,y_mm,z_mm,response"
// row per slice; x, y, z are the world position of the point's voxel in the
// input file.
void writeWorldCsv(const std::string& path, const cv::Mat& svmout,
                   const HOGCompute::VecPoint& ctrList, const Orientation& frame,
                   const cv::Mat& fileVolume, const mat44& toWorld)
{
    const Mat3D response(svmout);
    writeTextFile(path, [&](std::FILE* fp) {
        std::fprintf(fp, "slice,row,column,x_mm,y_mm,z_mm,response\n");
        for (int z = 0; z < static_cast<int>(ctrList.size()); ++z) {
            const cv::Point& p = ctrList[z];
            const cv::Point3d w =
                Orientation::world(toWorld, frame.fileVoxel({p.x, p.y, z}, fileVolume));
            std::fprintf(fp, "%d,%d,%d,%.3f,%.3f,%.3f,%f\n", z, p.y, p.x, w.x, w.y, w.z,
                         response.getslice(z, 0).at<float>(p.y, p.x));
        }
    });
}

// Loads the model root + ".yml" into `det`; a file that is no trained detector
// model is a one-line error.
void loadModel(HOGDetect& det, const std::string& inroot)
{
    const std::string modelfile = inroot + ".yml";
    try {
        det.load(inroot);
    } catch (const cv::Exception& e) {
        fail(stdout, "Error: classifier file %s is not a valid model: %s\n", modelfile.c_str(),
             e.err.c_str());
    }
    if (det.hog.svmDetector.empty())
        fail(stdout, "Error: classifier file %s holds no trained detector\n", modelfile.c_str());
    if (det.hog.getDescriptorSize() == 0 || !HOGCompute::validPixelSize(det.pstrain))
        fail(stdout, "Error: classifier file %s is not a valid model\n", modelfile.c_str());
}

// Scoring resamples every slice to the model's training pixel size.
void checkScorable(const HOGSVM& det, const cv::Mat& image, const double* ps,
                   const std::string& imgfile)
{
    const std::string problem = det.rescaleProblem(Mat3D(image).getslice(0, 0).size(), ps);
    if (!problem.empty())
        fail(stdout, "Error: image %s %s\n", imgfile.c_str(), problem.c_str());
}

// Runs `stage` with a progress line "<what> done/total" on standard error
// when that is a terminal; the line is gone when the stage returns.
template <typename Stage> void withProgress(HOGSVM& det, const std::string& what, Stage stage)
{
    ProgressLine line(ProgressLine::terminal(), what);
    det.progress = line.callback();
    stage();
    det.progress = nullptr;
}

// Scores the image (around the centres of `centres` when given) and reports
// the time taken, in the file `otime` or, when it is empty, on standard output.
cv::Mat scoreImage(HOGSVM& det, const cv::Mat& image, const double* ps, const std::string& otime,
                   const cv::Mat* centres = nullptr)
{
    cv::Mat svmout;
    const StageClock clock;
    withProgress(det, "scoring slice", [&] { det.applysvm(image, svmout, ps, centres); });
    if (otime.empty())
        clock.report(stdout);
    else
        writeTextFile(otime, [&](std::FILE* fp) { clock.report(fp); });
    return svmout;
}

// Loads a segmentation model; a file that cannot score is a one-line error
// naming the fault. The model reader and the YAML parser name it in parse
// errors; an assertion inside OpenCV (an empty file) names only its own
// condition, which says nothing to a user.
void loadSegModel(HOGSeg& seg, const std::string& inroot)
{
    const std::string modelfile = inroot + ".yml";
    try {
        seg.load(inroot);
    } catch (const cv::Exception& e) {
        const std::string why = e.code == cv::Error::StsParseError ? ": " + e.err : "";
        fail(stdout, "Error: classifier file %s is not a valid segmentation model%s\n",
             modelfile.c_str(), why.c_str());
    }
    if (!HOGCompute::validPixelSize(seg.pstrain))
        fail(stdout, "Error: classifier file %s is not a valid model\n", modelfile.c_str());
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
             segfile.c_str(), sizeText(centres).c_str(), imgfile.c_str(),
             sizeText(image).c_str());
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

// -seg names a centre volume and needs a model to score with.
void checkSegOption(int argc, const char* const argv[], const std::string& segfile, bool ready)
{
    refuseBareOption(argc, argv, "seg", "centre volume", "VOLUME");
    if (ready && !segfile.empty())
        fail(stdout, "Error: -seg needs a segmentation model, not NONE\n");
}

// Segmentation with a segmentation model: every slice is scored in the square
// around its centre point (non-zero voxels of `centres`), -1000 elsewhere.
cv::Mat segmentImage(const std::string& inroot, const cv::Mat& image, const double* ps,
                     const std::string& imgfile, const cv::Mat& centres, const std::string& otime)
{
    HOGSeg hogseg;
    loadSegModel(hogseg, inroot);
    checkScorable(hogseg, image, ps, imgfile);
    return scoreImage(hogseg, image, ps, otime, &centres);
}

// Option values the chosen method cannot work with.
void checkMethodOptions(const std::string& ctype, double lambda, int kbest, int winZ)
{
    if (ctype == "dpdt" && !(lambda > 0))
        fail(stdout, "Error: ctype dpdt needs a positive lambda, got %g\n", lambda);
    if (ctype == "astar" && !(lambda >= 0))
        fail(stdout, "Error: ctype astar needs a lambda of 0 or more, got %g\n", lambda);
    if (ctype == "mmdist" || ctype == "wmmdist") {
        if (kbest < 0)
            fail(stdout, "Error: kbest must not be negative, got %d\n", kbest);
        if (winZ < 0)
            fail(stdout, "Error: winZ must not be negative, got %d\n", winZ);
    }
}

// Volume sizes the chosen method cannot work with.
void checkVolumeForMethod(const std::string& ctype, const cv::Mat& volume, int winZ)
{
    const int nz = Mat3D(volume).getnslice();
    if ((ctype == "dp1" || ctype == "dpdt" || ctype == "astar") && nz < 2)
        fail(stdout, "Error: ctype %s needs at least 2 slices, the volume has %d\n", ctype.c_str(),
             nz);
    // In 64 bits: 2 winZ + 2 overflows an int for the largest winZ.
    const long long needed = 2LL * winZ + 2;
    if ((ctype == "mmdist" || ctype == "wmmdist") && nz < needed)
        fail(stdout, "Error: ctype %s with winZ=%d needs at least %lld slices, the volume has %d\n",
             ctype.c_str(), winZ, needed, nz);
}

// The centerline method and its options.
struct Method {
    std::string ctype;
    double lambda;
    int niter, kbest, winZ;
    bool svgdt;
};

// Runs the method on the response volume; `saveDt` writes dpdt's cost volume
// when -svgdt asks for it.
template <typename SaveDt>
void extractCenterline(const HOGDetect& det, const Method& m, const cv::Mat& svmout,
                       const double* ps, cv::Mat& centerline, HOGCompute::VecPoint& ctrList,
                       SaveDt saveDt)
{
    if (m.ctype == "maxslice") {
        det.centerline_maxslice(svmout, centerline, ctrList);
    } else if (m.ctype == "mmdist" || m.ctype == "wmmdist") {
        det.centerline_mmdist(svmout, centerline, ctrList, m.kbest, m.winZ, m.niter,
                              m.ctype == "wmmdist");
    } else if (m.ctype == "dp1") {
        det.centerline_dp1(svmout, centerline, ctrList, m.lambda);
    } else if (m.ctype == "astar") {
        det.centerline_astar(svmout, centerline, ctrList, m.lambda);
    } else if (m.svgdt) {
        cv::Mat dt;
        det.centerline_dpdt(svmout, centerline, ctrList, m.lambda, ps, &dt);
        saveDt(dt);
    } else {
        det.centerline_dpdt(svmout, centerline, ctrList, m.lambda, ps, nullptr);
    }
}

// The options that add outputs or change the frame the volume is read in.
struct OutputOptions {
    std::string qc;     // quality-control picture, empty for none
    bool world = false; // write outroot_ctr.csv
    bool axial = false; // reorder the volume so that slices are axial
    std::string ext;    // suffix of every output volume
};

void checkOutputOptions(const OutputOptions& o, int argc, const char* const argv[])
{
    if (o.ext != ".hdr" && o.ext != ".nii" && o.ext != ".nii.gz")
        fail(stdout, "Error: -ext must be .hdr, .nii or .nii.gz, got %s\n", o.ext.c_str());
    refuseBareOption(argc, argv, "qc", "file name", "FILE.png");
    refuseBareOption(argc, argv, "otime", "file name", "FILE");
    if (!o.qc.empty() && !endsWith(o.qc, ".png"))
        fail(stdout, "Error: the -qc picture must be a .png file, got %s\n", o.qc.c_str());
}

// The voxel-to-world matrix that -world and -axial work from; a volume
// without a usable one is an error.
const mat44& requireOrientation(const NiftiIO& nii, const std::string& imgfile,
                                const OutputOptions& o)
{
    const char* option = o.axial ? "-axial" : "-world";
    const mat44* toWorld = nii.voxelToWorld();
    if (!toWorld)
        fail(stdout,
             "Error: image %s has no orientation (qform and sform codes are 0), %s needs one\n",
             imgfile.c_str(), option);
    if (!Orientation::validCodes(Orientation::axisCodes(*toWorld)))
        fail(stdout,
             "Error: image %s has an orientation matrix without axis directions, %s needs one\n",
             imgfile.c_str(), option);
    return *toWorld;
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

int main(int argc, char** argv)
{
    cv::CommandLineParser cmd = parseCommandLine(argc, argv, keys, about);

    Method method;
    method.niter = cmd.get<int>("niter");
    method.kbest = cmd.get<int>("kbest");
    method.winZ = cmd.get<int>("winZ");
    method.ctype = cmd.get<std::string>("ctype");
    method.lambda = cmd.get<double>("lambda");
    const std::string otime = cmd.get<std::string>("otime");
    OutputOptions outopt;
    outopt.qc = cmd.get<std::string>("qc");
    outopt.ext = cmd.get<std::string>("ext");
    const std::string segfile = cmd.get<std::string>("seg");
    if (!cmd.check()) {
        cmd.printErrors();
        return 1;
    }
    method.svgdt = flagOption(cmd, "svgdt");
    outopt.world = flagOption(cmd, "world");
    outopt.axial = flagOption(cmd, "axial");
    if (!knownCtype(method.ctype))
        fail(stdout, "unknown value for ctype %s\n", method.ctype.c_str());
    checkMethodOptions(method.ctype, method.lambda, method.kbest, method.winZ);
    checkOutputOptions(outopt, argc, argv);

    const std::string inroot = cmd.get<std::string>("@1");
    const std::string imgfile = cmd.get<std::string>("@2");
    const std::string outroot = cmd.get<std::string>("@3");
    if (outroot.empty()) {
        cmd.printMessage();
        return 1;
    }
    refuseExtraArguments(argc, argv, 3, "MODEL IMAGE OUTROOT");

    NiftiIO nii;
    double ps[4] = {1, 1, 1, 1};
    const bool ready = inroot == "NONE";
    checkSegOption(argc, argv, segfile, ready);
    const cv::Mat input_image = ready ? nii.load(imgfile.c_str(), ps, CV_32F, -1)
                                      : nii.load(imgfile.c_str(), ps, CV_8U, 0, 255, -1);
    if (!ready) {
        const std::string modelfile = inroot + ".yml";
        // A directory opens as a stream on Linux.
        if (!std::ifstream(modelfile) || std::filesystem::is_directory(modelfile))
            fail(stdout, "Error: classifier file %s cannot be read\n", modelfile.c_str());
    }
    const mat44* toWorld =
        outopt.world || outopt.axial ? &requireOrientation(nii, imgfile, outopt) : nullptr;
    // With -axial everything below works on the reordered volume and its
    // pixel size; volumes go back onto the input's grid when written.
    const Orientation frame =
        outopt.axial ? Orientation(Orientation::axisCodes(*toWorld)) : Orientation();
    const cv::Mat image = frame.toAxial(input_image);
    double aps[4];
    frame.axialPixelSize(ps, aps);
    checkVolumeForMethod(method.ctype, image, method.winZ);
    if (method.ctype == "dpdt")
        HOGDetect::requireDpdtPixelSize(aps);
    if (!outopt.qc.empty())
        checkDrawable(aps, imgfile);
    const auto save = [&](const cv::Mat& volume, const char* suffix) {
        nii.save(frame.fromAxial(volume), (outroot + suffix + outopt.ext).c_str(), ps, -1);
    };

    HOGDetect hogdetect;
    cv::Mat svmout;
    if (ready) {
        svmout = image;
    } else if (!segfile.empty()) {
        const cv::Mat centres = frame.toAxial(readCentreVolume(segfile, input_image, imgfile));
        svmout = segmentImage(inroot, image, aps, imgfile, centres, otime);
        save(svmout, "_svm");
    } else {
        loadModel(hogdetect, inroot);
        checkScorable(hogdetect, image, aps, imgfile);
        svmout = scoreImage(hogdetect, image, aps, otime);
        save(svmout, "_svm");
    }

    HOGCompute::VecPoint ctrList;
    cv::Mat centerline;
    const StageClock clock;
    withProgress(hogdetect, "centerline " + method.ctype + ", slice", [&] {
        extractCenterline(hogdetect, method, svmout, aps, centerline, ctrList,
                          [&](const cv::Mat& dt) { save(dt, "_dt"); });
    });
    clock.report(stdout);

    save(centerline, "_ctr");
    CV_Assert(svmout.depth() == CV_32F);
    writeCenterlineText(outroot + "_ctr.txt", svmout, ctrList);
    if (outopt.world)
        writeWorldCsv(outroot + "_ctr.csv", svmout, ctrList, frame, input_image, *toWorld);
    if (!outopt.qc.empty())
        QCPicture(image, aps, ctrList, frameCodes(nii, outopt.axial)).write(outopt.qc);
    return 0;
}
