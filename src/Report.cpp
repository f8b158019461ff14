#include "Report.h"

#include <cstdarg>
#include <cstdlib>

namespace zevra {

void fail(std::FILE* stream, const char* format, ...)
{
    std::cout.flush();
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    std::fflush(stream);
    std::exit(1);
}

} // namespace zevra
