// Small helpers for file names.
#pragma once

#include <string>

namespace zevra {

// True when `name` ends with `tail` (a name equal to `tail` counts).
inline bool endsWith(const std::string& name, const std::string& tail)
{
    return name.size() >= tail.size() &&
           name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace zevra
