/*
 * Works on the command line twice: on the raw arguments, and on the values cv::CommandLineParser
 * hands back. parseCommandLine() builds the parser, answers help or version requests, and only
 * then compares the options with the names read from the key table. Checks for bare options and
 * extra positionals rescan argv, where the text as typed is still visible. The option readers
 * fetch values as strings and convert them here, so that partly numeric text is refused instead of
 * cut short.
 */
#include "CommandLine.h"

#include "Report.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>

namespace zevra {

namespace {

// The parser's rule: an argument of two or more characters that starts with
// a dash is an option.
bool isOption(const std::string& arg)
{
    // A lone "-" counts as positional, while "-5" counts as an option.
    return arg.size() >= 2 && arg[0] == '-';
}

// Option names (and aliases) declared by a key table; positional keys ("@x")
// are left out.
std::set<std::string> declaredNames(const std::string& keys)
{
    std::set<std::string> names;
    size_t pos = 0;
    while ((pos = keys.find('{', pos)) != std::string::npos) {
        // Names run from the brace to the first bar: "{help h|" gives "help" and "h".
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
        if (!isOption(arg))
            continue;
        const size_t start = arg[1] == '-' ? 2 : 1;
        // For "--ctype=dp1" start is 2 and "=" is at 7, so 5 characters give "ctype". Without "=",
        // find() returns npos and substr() runs to the end of the argument.
        const std::string name = arg.substr(start, arg.find('=') - start);
        if (!names.count(name))
            return arg.substr(0, arg.find('='));
    }
    return std::string();
}

void refuseUnknownOptions(int argc, const char* const argv[], const std::string& keys)
{
    const std::string unknown = unknownOption(argc, argv, keys);
    if (!unknown.empty())
        fail(stdout, "unknown option %s\n", unknown.c_str());
}

const char* version()
{
    return ZEVRA_VERSION;
}

bool printHelpOnRequest(const cv::CommandLineParser& cmd, const char* argv0)
{
    if (cmd.has("help")) {
        cmd.printMessage();
        return true;
    }
    if (cmd.has("version")) {
        // "/usr/bin/tool" prints as "tool"; a name without a slash is printed whole.
        const char* slash = std::strrchr(argv0, '/');
        std::printf("%s %s\n", slash ? slash + 1 : argv0, version());
        return true;
    }
    return false;
}

std::optional<cv::CommandLineParser> parseCommandLine(int argc, const char* const argv[],
                                                      const std::string& keys,
                                                      const std::string& about)
{
    cv::CommandLineParser cmd(argc, argv, keys);
    cmd.about(about);
    if (printHelpOnRequest(cmd, argv[0]))
        return std::nullopt;
    refuseUnknownOptions(argc, argv, keys);
    return cmd;
}

std::vector<std::string> positionalArguments(int argc, const char* const argv[])
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        if (!isOption(argv[i]))
            args.push_back(argv[i]);
    return args;
}

void refuseExtraArguments(int argc, const char* const argv[], size_t count,
                          const std::string& expected)
{
    const std::vector<std::string> args = positionalArguments(argc, argv);
    // Indices 0 to count - 1 are the expected arguments, so args[count] is the first extra one.
    if (args.size() > count)
        fail(stdout, "Error: unexpected argument %s (expected %s)\n", args[count].c_str(),
             expected.c_str());
}

bool givenWithoutValue(int argc, const char* const argv[], const std::string& name)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-" + name || arg == "--" + name)
            return true;
    }
    return false;
}

bool givenOption(int argc, const char* const argv[], const std::string& name)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        for (const char* dashes : {"-", "--"}) {
            const std::string option = dashes + name;
            // rfind() at position 0 is a prefix test. The "=" in it keeps "-lambda2=1" from
            // matching "lambda". Aliases are not looked up, so only the spelling passed in is
            // found.
            if (arg == option || arg.rfind(option + "=", 0) == 0)
                return true;
        }
    }
    return false;
}

void refuseBareOption(int argc, const char* const argv[], const std::string& name,
                      const std::string& what, const std::string& example)
{
    if (givenWithoutValue(argc, argv, name))
        fail(stdout, "Error: option -%s needs a %s: -%s=%s\n", name.c_str(), what.c_str(),
             name.c_str(), example.c_str());
}

std::optional<double> parseNumber(const std::string& text)
{
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so an old value would refuse a good
    // number.
    errno = 0;
    const double x = std::strtod(text.c_str(), &end);
    // "0,5" stops at the comma, which *end shows; "nan" and "inf" convert without an error and
    // need the isfinite test.
    if (text.empty() || end == text.c_str() || *end != '\0' || errno != 0 || !std::isfinite(x))
        return std::nullopt;
    return x;
}

std::optional<int> parseWholeNumber(const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    const long x = std::strtol(text.c_str(), &end, 10);
    // Where long has 64 bits, 3000000000 converts without an error and only the int limits refuse
    // it. Base 10 stops "0x10" at the x.
    if (text.empty() || end == text.c_str() || *end != '\0' || errno != 0 ||
        x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(x);
}

double numberOption(const cv::CommandLineParser& cmd, const std::string& name, bool asFloat)
{
    const std::string text = cmd.get<std::string>(name);
    const std::optional<double> x = parseNumber(text);
    // 1e39 is finite as a double but beyond the largest float, about 3.4e38. Reading *x below
    // relies on fail() not returning.
    if (!x || (asFloat && !std::isfinite(static_cast<float>(*x))))
        fail(stdout, "Error: -%s=%s is not a number\n", name.c_str(), text.c_str());
    return *x;
}

int wholeNumberOption(const cv::CommandLineParser& cmd, const std::string& name)
{
    const std::string text = cmd.get<std::string>(name);
    const std::optional<int> x = parseWholeNumber(text);
    if (!x)
        fail(stdout, "Error: -%s=%s is not a whole number\n", name.c_str(), text.c_str());
    return *x;
}

bool flagOption(const cv::CommandLineParser& cmd, const std::string& name)
{
    const std::string value = cmd.get<std::string>(name);
    // An absent flag yields its key table default, so that default has to be "true" or "false" as
    // well.
    if (value != "true" && value != "false")
        fail(stdout, "Error: option -%s takes no value\n", name.c_str());
    return value == "true";
}

} // namespace zevra
