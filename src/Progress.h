// Progress of long stages (volume scoring, centerline search) for a person
// watching a terminal: one line rewritten in place, such as
// "scoring slice 12/60", and cleared when the stage ends. Stages report
// through the diagnostic sink (Report.h), whose default shows the line only
// on a terminal, so logs, pipes and the programs' own outputs never see it.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace zevra {

// Told that `done` of `total` units of work (slices) are finished.
using ProgressFn = std::function<void(int done, int total)>;

// The line on a terminal.
class ProgressLine {
public:
    // Shows "<what> <done>/<total>" on `out`; a null `out` shows nothing.
    ProgressLine(std::FILE* out, std::string what);
    // Clears the line if anything was shown.
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void update(int done, int total);
    // update() as a ProgressFn; valid while this object lives.
    ProgressFn callback();
    // Shows `line` in place of the text shown before.
    void show(const std::string& line);
    // Blanks the line out, if anything is shown.
    void clear();

    static std::string text(const std::string& what, int done, int total);
    // Standard error when it is a terminal, otherwise null.
    static std::FILE* terminal();

private:
    std::FILE* out_;
    std::string what_;
    std::string shown_; // the last text written
    int width_ = 0; // characters written on the line, padding included
};

// One long stage as the diagnostic sink sees it: "<what> <done>/<total>" on
// the progress channel at every update, an empty text when the stage ends.
class ProgressStage {
public:
    explicit ProgressStage(std::string what);
    ~ProgressStage();
    ProgressStage(const ProgressStage&) = delete;
    ProgressStage& operator=(const ProgressStage&) = delete;

    // The updates as a ProgressFn; valid while this object lives.
    ProgressFn callback() const;

private:
    std::string what_;
};

} // namespace zevra
