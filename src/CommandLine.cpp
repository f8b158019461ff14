#include "CommandLine.h"

#include "Report.h"

#include <set>
#include <sstream>

namespace zevra {

namespace {

// Option names (and aliases) declared by a key table; positional keys ("@x")
// are left out.
std::set<std::string> declaredNames(const std::string& keys)
{
    std::set<std::string> names;
    size_t pos = 0;
    while ((pos = keys.find('{', pos)) != std::string::npos) {
        const size_t bar = keys.find('|', pos);
        if (bar == std::string::npos)
            break;
        std::istringstream words(keys.substr(pos + 1, bar - pos - 1));
        for (std::string w; words >> w;)
            if (w[0] != '@')
                names.insert(w);
        pos = bar;
    }
    return names;
}

} // namespace

std::string unknownOption(int argc, const char* const argv[], const std::string& keys)
{
    const std::set<std::string> names = declaredNames(keys);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.size() < 2 || arg[0] != '-')
            continue;
        const size_t start = arg[1] == '-' ? 2 : 1;
        const std::string name = arg.substr(start, arg.find('=') - start);
        if (!names.count(name))
            return arg.substr(0, arg.find('='));
    }
    return std::string();
}

void rejectUnknownOption(int argc, const char* const argv[], const std::string& keys)
{
    const std::string unknown = unknownOption(argc, argv, keys);
    if (!unknown.empty())
        fail(stdout, "unknown option %s\n", unknown.c_str());
}

} // namespace zevra
