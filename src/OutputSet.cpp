/*
 * Collects finished temporary files in one list and renames them one by one in commit().
 * writeText() and adopt() both go through add(), which keeps one file per path. Ownership moves
 * along with each unique_ptr, and a file destroyed before its own commit deletes its temporary.
 */
#include "OutputSet.h"

#include "Report.h"

#include <algorithm>
#include <filesystem>

namespace zevra {

OutputSet::OutputSet() = default;

OutputSet::~OutputSet() = default;

bool OutputSet::add(std::unique_ptr<OutputFile> file)
{
    // With an error code, a path that doesn't exist yet gives false instead of an exception.
    std::error_code ec;
    if (std::filesystem::is_directory(file->path(), ec))
        return false;
    // Erasing an earlier entry also deletes its temporary file; the new one has its own temporary
    // name.
    files_.erase(std::remove_if(files_.begin(), files_.end(),
                                [&](const std::unique_ptr<OutputFile>& f) {
                                    return f->path() == file->path();
                                }),
                 files_.end());
    files_.push_back(std::move(file));
    return true;
}

void OutputSet::adopt(OutputSet&& other)
{
    std::vector<std::unique_ptr<OutputFile>> files = std::move(other.files_);
    other.files_.clear();
    for (std::unique_ptr<OutputFile>& f : files) {
        // Copied first, because add() takes the file and may destroy it.
        const std::string path = f->path();
        if (!add(std::move(f)))
            fail(stdout, "Error: cannot write file %s\n", path.c_str());
    }
}

void OutputSet::writeText(const std::string& path, const std::function<void(std::FILE*)>& write)
{
    auto file = std::make_unique<OutputFile>(path);
    std::FILE* fp = file->open();
    if (!fp)
        fail(stdout, "Error: cannot create file %s\n", path.c_str());
    write(fp);
    // Closing comes first, so that buffered data is flushed and its errors are seen before the
    // file joins the set.
    if (!file->close() || !add(std::move(file)))
        fail(stdout, "Error: cannot write file %s\n", path.c_str());
}

void OutputSet::commit()
{
    // The list becomes local, so the set is empty afterwards whatever happens; renames done before
    // a failure aren't undone.
    std::vector<std::unique_ptr<OutputFile>> files = std::move(files_);
    files_.clear();
    for (const std::unique_ptr<OutputFile>& f : files)
        if (!f->commit())
            fail(stdout, "Error: cannot write file %s\n", f->path().c_str());
}

std::vector<std::string> OutputSet::paths() const
{
    std::vector<std::string> p;
    for (const std::unique_ptr<OutputFile>& f : files_)
        p.push_back(f->path());
    return p;
}

} // namespace zevra
