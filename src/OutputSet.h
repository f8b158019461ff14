// The output files of one run, written under temporary names and moved into
// place together by commit() once the whole run has succeeded. A run that
// fails before (the set is destroyed without commit) leaves no new file and
// every earlier file as it was.
#pragma once

#include "OutputFile.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zevra {

class OutputSet {
public:
    OutputSet();
    ~OutputSet();
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;

    // Takes a complete temporary file over, to be moved into place by
    // commit(). A later file bound for the same path replaces the earlier one.
    // False (and the file is dropped) when the path is a directory, which
    // could not be replaced.
    bool add(std::unique_ptr<OutputFile> file);

    // Takes over every file of `other`, in its order, as add() would.
    void adopt(OutputSet&& other);

    // Writes the temporary file of a text (or any byte) output through
    // `write`; one that cannot be created or written is an Error ("Error:
    // cannot create file PATH", "Error: cannot write file PATH").
    void writeText(const std::string& path, const std::function<void(std::FILE*)>& write);

    // Moves every file into place, in the order they were added. A file that
    // cannot be moved is an Error ("Error: cannot write file PATH"); the
    // files not yet moved are removed.
    void commit();

    // The final paths, in the order they will be moved into place.
    std::vector<std::string> paths() const;

private:
    std::vector<std::unique_ptr<OutputFile>> files_;
};

} // namespace zevra
