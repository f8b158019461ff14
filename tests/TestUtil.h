// Helpers shared by the tests: temporary directories, running the programs,
// building volumes.
#pragma once

#include "QCPicture.h"
#include "Report.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zevra::test {

// Directory of the built programs, of the source tree, and the Python 3 that
// has nibabel.
std::string binDir();
std::string sourceDir();
std::string python();

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

struct CommandResult {
    int status = -1; // exit status, or -1 when the command did not exit normally
    std::string out;
    std::string err;
};

// Runs `command` through /bin/sh and captures its exit status and both streams.
CommandResult run(const std::string& command);

// Runs one of the built programs with the given arguments (each quoted).
CommandResult runProgram(const std::string& program, std::initializer_list<std::string> args);

// The same with arguments from a table, in which every "@" stands for `dir`.
CommandResult runProgramIn(const std::string& dir, const std::string& program,
                           const std::vector<std::string>& args);

// `s` with every `mark` replaced by `with`.
std::string replaceAll(std::string s, char mark, const std::string& with);

std::string quote(const std::string& s);
bool fileExists(const std::string& path);
// The names in `dir`, sorted: its files, and its folders too when asked.
std::vector<std::string> namesIn(const std::string& dir, bool withFolders = false);
std::string readFile(const std::string& path);
// `bytes` as this program writes compressed volumes: indexed gzip members.
std::string indexedGzip(const std::string& bytes);

// Runs tests/nibabel_ref.py, the second NIfTI reader, with these arguments.
CommandResult nibabelRef(std::initializer_list<std::string> args);

// Expects the quality-control picture `picture`, laid out as `layout`, to show
// every point of `positions` (one per slice of `rows` x `cols` pixels, x =
// column, y = row) in the point colour in both long views, and a point at the
// centre of every thumbnail. Positions are worked out here from the views'
// rectangles.
void expectCenterlineDrawn(const cv::Mat& picture, const zevra::QCPicture::Layout& layout,
                           const std::vector<cv::Point2d>& positions, int rows, int cols);
// The same for voxel centres.
void expectCenterlineDrawn(const cv::Mat& picture, const zevra::QCPicture::Layout& layout,
                           const std::vector<cv::Point>& ctrList, int rows, int cols);

// The Error that `f` throws, or none when it returns.
std::optional<zevra::Error> caughtError(const std::function<void()>& f);
// Expects `f` to throw an Error of exactly `text` on `stream`.
void expectError(const std::function<void()>& f, const std::string& text,
                 zevra::Error::Stream stream = zevra::Error::Stream::Out);

// Collects what the library hands to the diagnostic sink while it lives,
// channel by channel, then puts the default sink back.
class CapturedDiagnostics {
public:
    CapturedDiagnostics();
    ~CapturedDiagnostics();
    CapturedDiagnostics(const CapturedDiagnostics&) = delete;
    CapturedDiagnostics& operator=(const CapturedDiagnostics&) = delete;
    // Everything sent on `channel`, one text after the other; progress texts
    // each end with a newline added here.
    std::string text(zevra::Channel channel) const;

private:
    std::shared_ptr<std::map<zevra::Channel, std::string>> texts_;
};

// True when both matrices hold the same number of bytes with the same contents.
bool sameBytes(const cv::Mat& a, const cv::Mat& b);

// A volume of the given sizes (rows, columns[, slices[, times]]) laid out as
// the volume reader makes it; contents uninitialised.
cv::Mat volume(std::initializer_list<int> sizes, int type);

// The response volume of a phantom neck (rows x cols x slices at 1 mm, seed
// `seed`) scored with the bundled model, as the detection tool makes it.
cv::Mat phantomResponse(int rows, int cols, int slices, std::uint64_t seed);

// Sets an environment variable (unsets it for a null `value`) for the
// lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name;
    std::string saved;
    bool had = false;
};

} // namespace zevra::test
