// Uses the installed library as any other program would: loads the bundled
// model, finds a centerline, and gets a bad file name back as an exception.
#include <zevra/CommandLine.h>
#include <zevra/Detection.h>
#include <zevra/Mat3D.h>
#include <zevra/Report.h>

#include <cstdio>

int main()
{
    zevra::setDiagnosticSink(zevra::silentSink());
    zevra::HOGDetect model;
    zevra::Detection::loadModel(model, std::string(ZEVRA_MODELS) + "/default");
    std::printf("version %s, model window %d x %d\n", zevra::version(), model.hog.winSize.width,
                model.hog.winSize.height);

    const int sizes[] = {8, 10, 4};
    cv::Mat response(3, sizes, CV_32F, cv::Scalar(0));
    zevra::Mat3D slices(response);
    for (int z = 0; z < 4; ++z)
        slices.getslice(z, 0).at<float>(3, 2 + z) = 10;
    zevra::CenterlineOptions o;
    o.ctype = "dp1";
    const double ps[3] = {1, 1, 1};
    const zevra::CenterlineResult r = zevra::Detection::centerline(response, ps, o);
    for (const cv::Point& p : r.ctrList)
        std::printf("(%d, %d) ", p.x, p.y);
    std::printf("\n");

    try {
        zevra::Detection::loadModel(model, "/nonexistent/model");
    } catch (const zevra::Error& e) {
        std::printf("caught: %s\n", e.what());
        return 0;
    }
    return 1;
}
