#include "OutputFile.h"

#include "OutputSet.h"

#include <unistd.h>

#include <atomic>

namespace zevra {

namespace {

// Temporary names differ between processes and between the files of one
// process, even two that are bound for the same path.
std::string temporaryName(const std::string& path)
{
    static std::atomic<unsigned> counter{0};
    return path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

} // namespace

OutputFile::OutputFile(const std::string& path) : path_(path), temp_(temporaryName(path)) {}

OutputFile::~OutputFile()
{
    if (fp_)
        std::fclose(fp_);
    if (!committed_)
        std::remove(temp_.c_str());
}

std::FILE* OutputFile::open()
{
    if (!fp_)
        fp_ = std::fopen(temp_.c_str(), "w");
    return fp_;
}

bool OutputFile::close()
{
    if (fp_) {
        failed_ = std::ferror(fp_) || failed_;
        failed_ = std::fclose(fp_) != 0 || failed_;
        fp_ = nullptr;
    }
    return !failed_;
}

bool OutputFile::commit()
{
    committed_ = close() && std::rename(temp_.c_str(), path_.c_str()) == 0;
    return committed_;
}

void writeTextFile(const std::string& path, const std::function<void(std::FILE*)>& write)
{
    OutputSet outputs;
    outputs.writeText(path, write);
    outputs.commit();
}

} // namespace zevra
