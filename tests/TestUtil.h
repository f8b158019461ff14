// Helpers shared by the tests: temporary directories, running the programs,
// building volumes.
#pragma once

#include "QCPicture.h"

#include <opencv2/core.hpp>

#include <unistd.h>

#include <cstdio>

#include <initializer_list>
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
std::string readFile(const std::string& path);

// Runs tests/nibabel_ref.py, the second NIfTI reader, with these arguments.
CommandResult nibabelRef(std::initializer_list<std::string> args);

// Expects the quality-control picture `picture`, laid out as `layout`, to show
// every point of `ctrList` (one per slice of `rows` x `cols` pixels) in the
// point colour in both long views, and a point at the centre of every
// thumbnail. Positions are worked out here from the views' rectangles.
void expectCenterlineDrawn(const cv::Mat& picture, const zevra::QCPicture::Layout& layout,
                           const std::vector<cv::Point>& ctrList, int rows, int cols);

// True when both matrices hold the same number of bytes with the same contents.
bool sameBytes(const cv::Mat& a, const cv::Mat& b);

// A volume of the given sizes (rows, columns[, slices[, times]]) laid out as
// the volume reader makes it; contents uninitialised.
cv::Mat volume(std::initializer_list<int> sizes, int type);

} // namespace zevra::test

// EXPECT_EXIT with status 1 for a statement that reports its one-line error
// on standard output: a death test only sees standard error, so the child
// sends its standard output there.
#define EXPECT_EXIT_WITH_STDOUT(statement, regex)                                                  \
    EXPECT_EXIT(                                                                                   \
        {                                                                                          \
            std::fflush(stdout);                                                                   \
            dup2(STDERR_FILENO, STDOUT_FILENO);                                                    \
            statement;                                                                             \
        },                                                                                         \
        testing::ExitedWithCode(1), regex)
