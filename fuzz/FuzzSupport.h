// Shared by the libFuzzer harnesses: one-line errors as exceptions, and
// scratch files for readers that take a file name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace zevra::fuzz {

// A one-line error of the library (zevra::fail), which in the harnesses
// throws instead of ending the process.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `name` inside a directory of this process's own, created on first use.
std::string scratchPath(const std::string& name);

// Writes `size` bytes to `path` (replacing the file).
void writeFile(const std::string& path, const uint8_t* data, size_t size);

// Writes `size` bytes to `path` compressed with gzip.
void writeGzipFile(const std::string& path, const uint8_t* data, size_t size);

} // namespace zevra::fuzz
