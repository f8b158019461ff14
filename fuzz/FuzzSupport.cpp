// The library's zevra::fail ends the process, which a fuzzer would report as
// a crash: linked before the library, this definition throws instead, and the
// library's own (src/Report.cpp) is never pulled in.
#include "FuzzSupport.h"

#include "Report.h"

#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zevra {

void fail(std::FILE*, const char* format, ...)
{
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    throw fuzz::Failure(message);
}

namespace fuzz {

std::string scratchPath(const std::string& name)
{
    static const std::string dir = [] {
        std::string templ = (std::filesystem::temp_directory_path() / "zevra-fuzz-XXXXXX").string();
        if (!mkdtemp(templ.data()))
            std::abort();
        return templ;
    }();
    return dir + "/" + name;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void writeGzipFile(const std::string& path, const uint8_t* data, size_t size)
{
    gzFile gz = gzopen(path.c_str(), "wb");
    if (!gz)
        std::abort();
    if (size > 0)
        gzwrite(gz, data, static_cast<unsigned>(size));
    gzclose(gz);
}

cv::Mat patternImage(int rows, int cols)
{
    cv::Mat img(rows, cols, CV_8UC1);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            img.at<uchar>(y, x) = static_cast<uchar>((x * 37 + y * 11) % 256);
    return img;
}

} // namespace fuzz
} // namespace zevra
