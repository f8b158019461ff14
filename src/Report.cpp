/*
 * Carries failures and diagnostics along two separate paths. fail() formats a message and throws
 * it, and runProgram() catches it around the program's body and turns it into an exit status.
 * diagnostic() and setDiagnosticSink() share one sink and one mutex, so a swap waits for a running
 * call.
 */
#include "Report.h"

#include "Progress.h"

#include <cstdarg>
#include <iostream>
#include <mutex>
#include <vector>

namespace zevra {

namespace {

// The message's own words: the text without the line breaks around it.
std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of('\n');
    // Empty text, or text of line breaks alone, gives an empty what().
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of('\n');
    return text.substr(first, last - first + 1);
}

std::FILE* fileOf(Error::Stream stream)
{
    return stream == Error::Stream::Err ? stderr : stdout;
}

// The default sink: today's bytes on today's streams.
void writeToStreams(Channel channel, const std::string& text)
{
    switch (channel) {
    case Channel::Trace:
    case Channel::Info:
        std::cout << text << std::flush;
        break;
    case Channel::Warning:
        std::cout.flush();
        std::cerr << text << std::flush;
        break;
    case Channel::Progress: {
        static ProgressLine line(ProgressLine::terminal(), std::string());
        if (text.empty())
            line.clear();
        else
            line.show(text);
        break;
    }
    }
}

// A function-local static is built on first use, so diagnostics also work during static
// initialisation.
std::mutex& sinkMutex()
{
    static std::mutex m;
    return m;
}

DiagnosticSink& currentSink()
{
    static DiagnosticSink sink = writeToStreams;
    return sink;
}

} // namespace

// The base is initialised first, so trimmed() reads `text` before it is moved from.
Error::Error(Stream stream, std::string text)
    : std::runtime_error(trimmed(text)), stream_(stream), text_(std::move(text))
{
}

void Error::print() const
{
    std::cout.flush();
    std::fflush(stdout);
    std::FILE* out = fileOf(stream_);
    std::fputs(text_.c_str(), out);
    std::fflush(out);
}

void fail(std::FILE* stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The measuring pass uses up `args`, so the writing pass needs its own copy.
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // One extra byte holds the terminator: "bad 12" gives n = 6 and 7 bytes. An empty or failed
    // format leaves an empty message.
    std::vector<char> buf(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    if (n > 0)
        std::vsnprintf(buf.data(), buf.size(), format, again);
    va_end(again);
    throw Error(stream == stderr ? Error::Stream::Err : Error::Stream::Out, buf.data());
}

int runProgram(int argc, char** argv, int (*body)(int, char**))
{
    try {
        return body(argc, argv);
    } catch (const Error& e) {
        e.print();
        return 1;
    }
}

DiagnosticSink setDiagnosticSink(DiagnosticSink sink)
{
    const std::lock_guard<std::mutex> lock(sinkMutex());
    DiagnosticSink previous = std::move(currentSink());
    currentSink() = sink ? std::move(sink) : DiagnosticSink(writeToStreams);
    return previous;
}

DiagnosticSink silentSink()
{
    return [](Channel, const std::string&) {};
}

void diagnostic(Channel channel, const std::string& text)
{
    const std::lock_guard<std::mutex> lock(sinkMutex());
    // Runs with the mutex held, which is not recursive: a sink must not call diagnostic() or
    // setDiagnosticSink() itself.
    currentSink()(channel, text);
}

} // namespace zevra
