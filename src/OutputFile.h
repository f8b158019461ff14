// An output file written under a temporary name next to its final path and
// moved into place by commit(), so a file that already exists is only ever
// replaced by a complete one. Without commit() the temporary file is removed.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace zevra {

class OutputFile {
public:
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& path() const { return path_; }
    const std::string& tempPath() const { return temp_; }

    // Opens the temporary file as a C stdio stream (mode "w"); null on failure.
    std::FILE* open();
    // Closes the stream, if open; false when writing or closing failed.
    bool close();
    // Closes the stream (if open), then renames the temporary file to the
    // final path. False when writing, closing or renaming failed.
    bool commit();

private:
    std::string path_;
    std::string temp_;
    std::FILE* fp_ = nullptr;
    bool failed_ = false;
    bool committed_ = false;
};

// Writes a text file through `write` (given the open stream) and moves it
// into place; a file that cannot be created or written is an Error ("Error:
// cannot create file PATH" or "Error: cannot write file PATH", for standard
// output), and no temporary file is left behind.
void writeTextFile(const std::string& path, const std::function<void(std::FILE*)>& write);

} // namespace zevra
