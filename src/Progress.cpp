#include "Progress.h"

#include "Report.h"

#include <unistd.h>

#include <algorithm>

namespace zevra {

ProgressLine::ProgressLine(std::FILE* out, std::string what) : out_(out), what_(std::move(what)) {}

ProgressLine::~ProgressLine()
{
    clear();
}

void ProgressLine::clear()
{
    if (out_ && width_ > 0) {
        std::fprintf(out_, "%*s\r", width_, "");
        std::fflush(out_);
    }
    width_ = 0;
    shown_.clear();
}

void ProgressLine::update(int done, int total)
{
    show(text(what_, done, total));
}

void ProgressLine::show(const std::string& line)
{
    if (!out_ || line == shown_)
        return;
    // A shorter text is padded so nothing of the previous one remains. The
    // cursor goes back to the start of the line, so a line printed meanwhile
    // on standard output (a trace line) overwrites the progress text instead
    // of being appended to it.
    const int length = static_cast<int>(line.size());
    std::fprintf(out_, "%s%*s\r", line.c_str(), std::max(0, width_ - length), "");
    std::fflush(out_);
    shown_ = line;
    width_ = std::max(width_, length);
}

ProgressFn ProgressLine::callback()
{
    return [this](int done, int total) { update(done, total); };
}

std::string ProgressLine::text(const std::string& what, int done, int total)
{
    return what + " " + std::to_string(done) + "/" + std::to_string(total);
}

std::FILE* ProgressLine::terminal()
{
    return isatty(STDERR_FILENO) ? stderr : nullptr;
}

ProgressStage::ProgressStage(std::string what) : what_(std::move(what)) {}

ProgressStage::~ProgressStage()
{
    diagnostic(Channel::Progress, std::string());
}

ProgressFn ProgressStage::callback() const
{
    return [this](int done, int total) {
        diagnostic(Channel::Progress, ProgressLine::text(what_, done, total));
    };
}

} // namespace zevra
