// zevra_eval: accuracy of a detected spinal-cord centerline against a cord
// mask or a reference centerline, in millimetres, slice by slice.

#include "CenterlineEval.h"
#include "CommandLine.h"
#include "OutputFile.h"
#include "Report.h"

#include <opencv2/core/utility.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace zevra;

namespace {

// The two @ entries only feed the help text here: run takes the file names from
// positionalArguments, while v and csv are looked up in the parser by these names.
const char* const keys =
    "{help h     |       | print this help}"
    "{version    |       | print the version}"
    "{v          | false | print one line per slice}"
    "{csv        |       | write the per-slice table to this CSV file}"
    "{@DETECTED  |       | detected centerline: a _ctr.txt file, a -world _ctr.csv file or a "
    "label volume}"
    "{@REFERENCE |       | reference: a cord mask or a centerline label volume}";

const char* const about =
    "compare a detected spinal-cord centerline with a reference, slice by slice.\n"
    "Distances are in-plane, in mm, with the reference's pixel size.\n"
    "Written by the zevra developers.\n";

} // namespace

// Reads the options, evaluates the detection against the reference, then writes the CSV, the
// optional slice lines and the summary, in that order.
int run(int argc, char** argv)
{
    // An empty result means there is nothing left to do, and the program ends with success.
    const std::optional<cv::CommandLineParser> parsed = parseCommandLine(argc, argv, keys, about);
    if (!parsed)
        return 0;
    const cv::CommandLineParser& cmd = *parsed;
    // A bare call prints the help too, but returns 1 so that a script sees it as a failure.
    if (argc == 1) {
        cmd.printMessage();
        return 1;
    }
    const std::vector<std::string> args = positionalArguments(argc, argv);
    if (args.size() != 2)
        fail(stdout, "Error: expected 2 arguments, DETECTED and REFERENCE, got %zu (see -h)\n",
             args.size());
    const bool verbose = flagOption(cmd, "v");
    const std::string csv = cmd.get<std::string>("csv");
    // OpenCV's parser stores "true" for an option given without a value, which would otherwise
    // pass as a file name.
    refuseBareOption(argc, argv, "csv", "file name", "FILE");

    try {
        const CenterlineEval eval(args[1]);
        const CenterlineEval::Result result = eval.evaluate(args[0]);
        const CenterlineEval::Summary& s = result.summary;
        // Tested before any output, so a run without a single comparable slice leaves no CSV
        // behind.
        if (s.compared == 0)
            fail(stdout,
                 "Error: no slice to compare (%d without reference, %d without detection)\n",
                 s.noReference, s.noDetection);
        if (!csv.empty())
            writeTextFile(csv, [&](std::FILE* fp) { CenterlineEval::writeCsv(fp, result.slices); });
        if (verbose)
            for (const CenterlineEval::SliceResult& r : result.slices)
                std::printf("%s\n", CenterlineEval::sliceLine(r).c_str());
        std::printf("%s\n", CenterlineEval::summaryLine(s).c_str());
    } catch (const CenterlineEval::InputError& e) {
        // Other exception types pass through to the caller of run.
        fail(stdout, "Error: %s\n", e.what());
    }
    return 0;
}

int main(int argc, char** argv)
{
    return runProgram(argc, argv, run);
}
