// Shared by the libFuzzer harnesses: scratch files for readers that take a
// file name, and model reading as the programs do it. A refused input ends in
// the library's one-line error, a zevra::Error, which the harnesses catch.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace zevra::fuzz {

// `name` inside a directory of this process's own, created on first use.
std::string scratchPath(const std::string& name);

// Writes `size` bytes to `path` (replacing the file).
void writeFile(const std::string& path, const uint8_t* data, size_t size);

// Writes `size` bytes to `path` compressed with gzip.
void writeGzipFile(const std::string& path, const uint8_t* data, size_t size);

// Reads a classifier from the bytes of a model file as the programs do
// (loadText); false when it is refused with the model error, a cv::Exception
// of code StsParseError. Any other exception escapes: that is a finding.
template <typename Model> bool readModel(Model& model, const uint8_t* data, size_t size)
{
    try {
        model.loadText(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const cv::Exception& e) {
        if (e.code != cv::Error::StsParseError)
            throw;
        return false;
    }
    return true;
}

// An 8-bit image of `rows` x `cols` pixels with a sloping pattern to score.
cv::Mat patternImage(int rows, int cols);

} // namespace zevra::fuzz
