// Checks shared by the programs' command lines, on top of cv::CommandLineParser.
#pragma once

#include <opencv2/core/utility.hpp>

#include <optional>
#include <string>
#include <vector>

namespace zevra {

// The name of the first option on the command line ("-name", "--name" or
// either with "=value") that the key table `keys` does not declare, or an
// empty string when every option is known. Key tables use the syntax of
// cv::CommandLineParser: "{name alias|default|help}" groups.
std::string unknownOption(int argc, const char* const argv[], const std::string& keys);

// An Error "unknown option -name" when the command line has an option that
// the key table does not declare.
void refuseUnknownOptions(int argc, const char* const argv[], const std::string& keys);

// The version of zevra the programs were built from, e.g. "1.0.0".
const char* version();

// With -h or --help (a key table that declares "help h"), prints the usage;
// with --version (a key table that declares "version"), prints "PROGRAM
// VERSION" (PROGRAM: the file name of `argv0`). True when either was printed:
// the program then ends with status 0.
bool printHelpOnRequest(const cv::CommandLineParser& cmd, const char* argv0);

// The parser of a program whose key table declares "help h" and "version":
// none when -h/--help or --version was given and answered (the program ends
// with status 0 whatever else is on the command line); an Error for an
// unknown option.
std::optional<cv::CommandLineParser> parseCommandLine(int argc, const char* const argv[],
                                                      const std::string& keys,
                                                      const std::string& about);

// The arguments that are not options, in order: those the parser assigns to
// its positional keys, and any extra ones it would silently drop.
std::vector<std::string> positionalArguments(int argc, const char* const argv[]);

// An Error "Error: unexpected argument A (expected EXPECTED)" when there are more than `count`
// positional arguments, which the parser would silently drop.
void refuseExtraArguments(int argc, const char* const argv[], size_t count,
                          const std::string& expected);

// True when option `name` is given bare ("-name" or "--name", no "="), which
// the parser reads as the value "true".
bool givenWithoutValue(int argc, const char* const argv[], const std::string& name);

// True when option `name` is given at all: bare or with "=value", after "-"
// or "--".
bool givenOption(int argc, const char* const argv[], const std::string& name);

// An Error "Error: option -name needs a WHAT: -name=EXAMPLE" when option `name`, which takes a
// value, is given bare: the parser would read it as the value "true".
void refuseBareOption(int argc, const char* const argv[], const std::string& name,
                      const std::string& what, const std::string& example);

// `text` as a finite number when the whole of it is one (leading white
// space aside, as strtod reads it), else none: "0,5", "1e999", "nan" and ""
// are not numbers.
std::optional<double> parseNumber(const std::string& text);
// `text` as a whole number within int when the whole of it is one, else none.
std::optional<int> parseWholeNumber(const std::string& text);

// The value of option `name` (given or its default) as a number: an Error
// "Error: -NAME=TEXT is not a number" unless parseNumber takes all of it.
// With `asFloat` the number must also be finite as a float.
double numberOption(const cv::CommandLineParser& cmd, const std::string& name,
                    bool asFloat = false);
// The same for a whole number: "Error: -NAME=TEXT is not a whole number".
int wholeNumberOption(const cv::CommandLineParser& cmd, const std::string& name);

// The value of flag option `name`: true when given bare or as "=true", false
// when absent or "=false"; any other value is an Error "Error: option -name
// takes no value".
bool flagOption(const cv::CommandLineParser& cmd, const std::string& name);

} // namespace zevra
