/*
 * Supplies the version string and the --help text of exit codes that all programs share.
 * CLOUDOS_VERSION comes from the build, and is "0.0.0" when the build does not define it.
 */
#include "framework/agent/program_info.h"

#ifndef CLOUDOS_VERSION
#define CLOUDOS_VERSION "0.0.0"
#endif

namespace program_info {

const char* version() { return CLOUDOS_VERSION; }

std::string version_line(const std::string& program) { return program + " " + version(); }

std::string exit_codes(const std::string& specific) {
  // A program's own lines go between codes 2 and 5.
  return "exit status:\n"
         "  0  done\n"
         "  1  failed (one line on stderr says why)\n"
         "  2  usage error (the usage follows on stderr)\n" +
         specific +
         "  5  the agent configuration is missing, unreadable or not valid\n";
}

}  // namespace program_info
