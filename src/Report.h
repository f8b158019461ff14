// Messages shared by the library and the programs: debugging trace lines and
// the one-line error that ends a run.
#pragma once

#include <cstdio>
#include <iostream>
#include <sstream>

namespace zevra {

// Prints "dbg : <file> : <function>  <line>" followed by each value after one
// blank (booleans as 1 or 0), then a newline, and flushes standard output.
// The line is written in one piece so that lines traced from parallel loops
// do not interleave.
template <typename... Values>
void traceLine(const char* file, const char* function, int line, const Values&... values)
{
    std::ostringstream os;
    os << std::noboolalpha << "dbg : " << file << " : " << function << "  " << line;
    ((os << ' ' << values), ...);
    os << '\n';
    std::cout << os.str() << std::flush;
}

// Prints a printf-style message on `stream` and ends the program with status 1.
// Standard output is flushed first so the message follows what was printed.
[[noreturn]] void fail(std::FILE* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

} // namespace zevra

#define ZEVRA_TRACE(...) ::zevra::traceLine(__FILE__, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
