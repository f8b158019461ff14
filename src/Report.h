// Messages shared by the library and the programs: the one error type the
// library throws, and the diagnostics (trace lines, progress, warnings) that
// go through one settable sink.
#pragma once

#include <cstdio>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zevra {

// A user error: a one-line message that names the bad value or file. The
// programs print text() on stream() and end with status 1; an embedding
// program or the Python module gets what() as its message.
class Error : public std::runtime_error {
public:
    enum class Stream { Out, Err };

    Error(Stream stream, std::string text);

    // The exact bytes the programs print, line breaks included.
    const std::string& text() const { return text_; }
    Stream stream() const { return stream_; }
    // Flushes standard output (so the message follows what was printed
    // before it), then writes text() on its stream.
    void print() const;

private:
    Stream stream_;
    std::string text_;
};

// Throws an Error whose text is the printf-style message and whose stream is
// `stream` (stdout or stderr).
[[noreturn]] void fail(std::FILE* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Runs a program's `body`; an Error it throws is printed and gives status 1.
// OpenCV's own exceptions are left to end the program.
int runProgram(int argc, char** argv, int (*body)(int, char**));

// Where diagnostics go. Every text ends with its newline, except progress.
enum class Channel {
    Trace,   // debugging lines "dbg : ..."; by default on standard output
    Info,    // progress lines of a run; by default on standard output
    Warning, // a result to look at; by default on standard error
    // The state of a long stage, e.g. "scoring slice 12/60", shown by default
    // as one line rewritten in place on standard error when that is a
    // terminal; an empty text ends the stage and clears the line.
    Progress,
};

using DiagnosticSink = std::function<void(Channel, const std::string&)>;

// Replaces the sink and returns the one it replaces; an empty function
// restores the default, which writes every text to its stream and flushes
// it. Calls to the sink are serialised.
DiagnosticSink setDiagnosticSink(DiagnosticSink sink);
// A sink that drops everything.
DiagnosticSink silentSink();
// Hands `text` to the sink.
void diagnostic(Channel channel, const std::string& text);

// Prints "dbg : <file> : <function>  <line>" followed by each value after one
// blank (booleans as 1 or 0), then a newline, on the trace channel. The line
// is handed over in one piece so that lines traced from parallel loops do not
// interleave.
template <typename... Values>
void traceLine(const char* file, const char* function, int line, const Values&... values)
{
    std::ostringstream os;
    os << std::noboolalpha << "dbg : " << file << " : " << function << "  " << line;
    ((os << ' ' << values), ...);
    os << '\n';
    diagnostic(Channel::Trace, os.str());
}

// Collects a text with operator<< and hands it to the sink when it goes:
// `Say(Channel::Info) << "winSize: " << size << "\n";`
class Say {
public:
    explicit Say(Channel channel) : channel_(channel) {}
    ~Say() { diagnostic(channel_, os_.str()); }
    Say(const Say&) = delete;
    Say& operator=(const Say&) = delete;

    template <typename T> Say& operator<<(const T& value)
    {
        os_ << value;
        return *this;
    }
    std::ostream& stream() { return os_; }

private:
    Channel channel_;
    std::ostringstream os_;
};

// The place a trace line comes from; called with the line's values.
struct TraceSite {
    const char* file;
    const char* function;
    int line;
    template <typename... Values> void operator()(const Values&... values) const
    {
        traceLine(file, function, line, values...);
    }
};

} // namespace zevra

// The values become the arguments of a call, so an empty list needs no
// __VA_OPT__ (C++20) and no compiler extension.
#define ZEVRA_TRACE(...) ::zevra::TraceSite{__FILE__, __func__, __LINE__}(__VA_ARGS__)
