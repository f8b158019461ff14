// Checks shared by the programs' command lines, on top of cv::CommandLineParser.
#pragma once

#include <string>

namespace zevra {

// The name of the first option on the command line ("-name", "--name" or
// either with "=value") that the key table `keys` does not declare, or an
// empty string when every option is known. Key tables use the syntax of
// cv::CommandLineParser: "{name alias|default|help}" groups.
std::string unknownOption(int argc, const char* const argv[], const std::string& keys);

// Ends the program with the line "unknown option <name>" on standard output
// and status 1 when the command line holds an option `keys` does not declare.
void rejectUnknownOption(int argc, const char* const argv[], const std::string& keys);

} // namespace zevra
