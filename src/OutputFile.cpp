#include "OutputFile.h"

#include "Report.h"

#include <unistd.h>

namespace zevra {

OutputFile::OutputFile(const std::string& path)
    : path_(path), temp_(path + ".tmp" + std::to_string(::getpid()))
{
}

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

bool OutputFile::commit()
{
    bool ok = true;
    if (fp_) {
        ok = !std::ferror(fp_);
        ok = std::fclose(fp_) == 0 && ok;
        fp_ = nullptr;
    }
    committed_ = ok && std::rename(temp_.c_str(), path_.c_str()) == 0;
    return committed_;
}

void writeTextFile(const std::string& path, const std::function<void(std::FILE*)>& write)
{
    const char* failure = nullptr;
    {
        // Closed and its temporary removed before the program may end: exit()
        // runs no destructors.
        OutputFile file(path);
        if (std::FILE* fp = file.open()) {
            write(fp);
            if (!file.commit())
                failure = "write";
        } else {
            failure = "create";
        }
    }
    if (failure)
        fail(stdout, "Error: cannot %s file %s\n", failure, path.c_str());
}

} // namespace zevra
