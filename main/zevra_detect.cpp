// zevra_detect: finds the spinal-cord centerline of an image volume, one point
// per axial slice, from a trained HOG detector or from a ready response volume
// (model name NONE).

#include "CommandLine.h"
#include "HOGDetect.h"
#include "Mat3D.h"
#include "NiftiIO.h"
#include "OutputFile.h"
#include "Report.h"

#include <opencv2/core/utility.hpp>

#include <sys/times.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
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
    "{winZ   | 0        | for mmdist, wmmdist, half-width of the window of neighbouring slices}";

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
    OutputFile file(path);
    std::FILE* fp = file.open();
    if (!fp)
        fail(stdout, "Error: cannot create file %s\n", path.c_str());
    const Mat3D response(svmout);
    for (size_t i = 0; i < ctrList.size(); ++i) {
        const cv::Point& p = ctrList[i];
        std::fprintf(fp, "%4d  %4d  %f\n", p.y, p.x,
                     response.getslice(static_cast<int>(i), 0).at<float>(p.y, p.x));
    }
    if (!file.commit())
        fail(stdout, "Error: cannot write file %s\n", path.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    cv::CommandLineParser cmd(argc, argv, keys);
    cmd.about(about);
    rejectUnknownOption(argc, argv, keys);

    const int niter = cmd.get<int>("niter");
    const int kbest = cmd.get<int>("kbest");
    const int winZ = cmd.get<int>("winZ");
    const std::string ctype = cmd.get<std::string>("ctype");
    const double lambda = cmd.get<double>("lambda");
    const std::string otime = cmd.get<std::string>("otime");
    const bool svgdt = cmd.get<bool>("svgdt");
    if (!cmd.check()) {
        cmd.printErrors();
        return 1;
    }
    if (!knownCtype(ctype))
        fail(stdout, "unknown value for ctype %s\n", ctype.c_str());

    const std::string inroot = cmd.get<std::string>("@1");
    const std::string imgfile = cmd.get<std::string>("@2");
    const std::string outroot = cmd.get<std::string>("@3");
    if (outroot.empty()) {
        cmd.printMessage();
        return 1;
    }

    NiftiIO nii;
    double ps[4] = {1, 1, 1, 1};
    const bool ready = inroot == "NONE";
    const cv::Mat input_image = ready ? nii.load(imgfile.c_str(), ps, CV_32F, -1)
                                      : nii.load(imgfile.c_str(), ps, CV_8U, 0, 255, -1);
    if (!ready) {
        const std::string modelfile = inroot + ".yml";
        if (!std::ifstream(modelfile))
            fail(stdout, "Error: classifier file %s cannot be read\n", modelfile.c_str());
    }

    HOGDetect hogdetect;
    cv::Mat svmout;
    if (ready) {
        svmout = input_image;
    } else {
        fail(stdout, "Error: scoring with a trained model is not available yet\n");
    }
    (void)otime;

    HOGCompute::VecPoint ctrList;
    cv::Mat centerline;
    const StageClock clock;
    if (ctype == "maxslice") {
        hogdetect.centerline_maxslice(svmout, centerline, ctrList);
    } else {
        (void)niter;
        (void)kbest;
        (void)winZ;
        (void)lambda;
        (void)svgdt;
        fail(stdout, "Error: centerline method %s is not available yet\n", ctype.c_str());
    }
    clock.report(stdout);

    nii.save(centerline, (outroot + "_ctr.hdr").c_str(), ps, -1);
    CV_Assert(svmout.depth() == CV_32F);
    writeCenterlineText(outroot + "_ctr.txt", svmout, ctrList);
    return 0;
}
