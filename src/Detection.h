// One detection run from files to files: reads the image (and the model),
// scores every voxel, finds the centerline with the chosen method and writes
// every output together. A run that fails writes nothing and leaves earlier
// outputs as they were.
//
// The steps it is made of (the checks, the detector input, model loading,
// scoring) are also offered one by one, for callers that hold volumes in
// memory.
#pragma once

#include "CenterlineMethod.h"
#include "Confidence.h"
#include "HOGDetect.h"
#include "HOGSeg.h"
#include "Orientation.h"

#include <opencv2/core.hpp>

#include <future>
#include <memory>
#include <optional>
#include <string>

namespace zevra {

class OutputSet;

struct DetectionOptions {
    std::string model;   // model root, the file being model + ".yml"; "NONE": the
                         // image is a response volume, only the centerline is found
    std::string image;   // the input volume
    std::string outroot; // outputs are outroot + a suffix
    CenterlineOptions centerline;
    std::string otime;        // file of the scoring time report; empty: standard output
    std::string qc;           // quality-control picture (.png); empty: none
    bool world = false;       // write outroot_ctr.csv and outroot_ctr.json
    bool axial = false;       // reorder the volume so that slices are axial
    std::string ext = ".hdr"; // suffix of every output volume
    std::string seg;          // segmentation model: its centre volume; empty: detector
};

class Detection {
public:
    static constexpr const char* noModel = "NONE";

    // The checks of the options that need no file, in the order the run
    // makes them; each is an Error naming the bad value.
    static void checkMethod(const CenterlineOptions& o);
    static void checkExtension(const std::string& ext);
    static void checkPictureName(const std::string& qc);
    static void checkSegModel(const DetectionOptions& o);
    static void checkOptions(const DetectionOptions& o);

    // An Error when the slices of `image` (pixel size `ps`, named `name`)
    // cannot be resampled to the model's training pixel size.
    static void checkScorable(const HOGSVM& model, const cv::Mat& image, const double* ps,
                              const std::string& name);
    // The detector's input: `volume` mapped linearly to 0..255 as 8 bits.
    static cv::Mat detectorInput(const cv::Mat& volume);
    // Loads model root + ".yml" into `det`; a file that cannot be read or is
    // no trained detector is an Error.
    static void loadModel(HOGDetect& det, const std::string& root);
    // The same for a segmentation model.
    static void loadSegModel(HOGSeg& seg, const std::string& root);
    // The response volume of the 8-bit `image` of pixel size `ps` (row,
    // column, slice spacing), around the centres marked in `centres` when
    // given, with the progress of the slices on the diagnostic sink (through
    // the model's progress member, so one model scores one image at a time).
    // An image the model cannot resample (named `name` in the Error) is
    // refused.
    static cv::Mat score(HOGSVM& model, const cv::Mat& image, const double* ps,
                         const std::string& name, const cv::Mat* centres = nullptr);
    // Moves the point of every slice of `r`, found on the response volume
    // `svmout` of `det` to the 8-bit `image` of pixel size `ps`, to the pixel
    // within det.refineRadius mm where the response plus the score of
    // det.refiner is highest; the point stays where it is unless a pixel
    // beats it, else the first best pixel in row-major order wins. The
    // refiner scores only the disk and one pixel more around the point (see
    // HOGSVM::scoreRegion). The label volume follows, and the sub-pixel
    // points are refined on the same sums. Nothing changes without a refiner.
    static void refinePoints(const HOGDetect& det, const cv::Mat& image, const double* ps,
                             const cv::Mat& svmout, CenterlineResult& r);
    // The centerline of the response volume `svmout` by the method of `o`,
    // with the progress of the slices on the diagnostic sink.
    static CenterlineResult centerline(const cv::Mat& svmout, const double* ps,
                                       const CenterlineOptions& o);

    explicit Detection(DetectionOptions options);

    // The whole run; progress lines and the time of each stage go to the
    // diagnostic sink (the scoring time to options.otime when given).
    void run();

    // Results of run(), in the frame the centerline was found in (the axial
    // frame with reordering, else the file's own).
    const cv::Mat& response() const { return svmout; }
    const CenterlineResult& result() const { return found; }
    const Confidence& confidence() const { return *conf; }
    // True when the responses are a detector's, whose scores have a fixed
    // meaning (above 0: like the cord), so a low confidence is flagged.
    bool judged() const;

private:
    void readInputs();
    void scoreImage();
    void findCenterline();
    void writeOutputs(OutputSet& outputs) const;
    // The response volume's files, written on a thread of their own while
    // the centerline is found, join the run's outputs (an Error of the write
    // is thrown here); discarded, they leave no file.
    void adoptResponseFiles();
    void discardResponseFiles();

    DetectionOptions opt;
    NiftiIO nii;
    double ps[4] = {1, 1, 1, 1};  // of the input file
    double aps[4] = {1, 1, 1, 1}; // of the volume in the detection frame
    cv::Mat input;                // as read
    cv::Mat image;                // in the detection frame
    const mat44* toWorld = nullptr;
    Orientation frame;
    bool axial = false;
    HOGDetect hogdetect;
    HOGSeg hogseg;
    cv::Mat svmout;
    CenterlineResult found;
    std::optional<Confidence> conf;
    std::string scoringTime;      // the report, when written to a file
    OutputSet* outputs = nullptr; // of the run in progress
    std::future<std::unique_ptr<OutputSet>> responseFiles;
};

} // namespace zevra
