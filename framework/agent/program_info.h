// What every program of the system says the same way: its version, the
// exit status of a missing or unreadable agent configuration, and the exit
// codes its --help lists. Usage goes to stdout on --help (exit 0) and to
// stderr on a usage error (exit 2).
#ifndef FRAMEWORK_AGENT_PROGRAM_INFO_H
#define FRAMEWORK_AGENT_PROGRAM_INFO_H

#include <string>

namespace program_info {

const int EXIT_OK = 0;
const int EXIT_FAILED = 1;
const int EXIT_USAGE = 2;
// The agent configuration is missing, unreadable or not valid; its one
// error line was logged where it was loaded.
const int EXIT_CONFIG = 5;

// The system's version, "1.0.0".
const char* version();
// "<program> <version>": what --version prints on stdout.
std::string version_line(const std::string& program);

// The --help lines of the exit codes every program shares, after its own
// `specific` lines ("  3  canceled\n" ...), under the heading "exit status:".
std::string exit_codes(const std::string& specific = std::string());

}  // namespace program_info

#endif
