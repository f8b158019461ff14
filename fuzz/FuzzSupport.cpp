/*
 * Puts fuzzer bytes on disk for readers that take a file name, raw or gzip-compressed, and makes a
 * fixed image to score. Both writers replace the file, so reusing a scratch name leaves nothing of
 * the previous input behind.
 */
#include "FuzzSupport.h"

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zevra::fuzz {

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
    // At row 2, column 7 the value is 7 * 37 + 2 * 11 = 281, which wraps to 25.
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            img.at<uchar>(y, x) = static_cast<uchar>((x * 37 + y * 11) % 256);
    return img;
}

} // namespace zevra::fuzz
