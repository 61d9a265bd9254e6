// cloudosctl: an operator's tool to talk to the platforms the agent uses,
// one subcommand per operation, JSON out.
#include <cstdio>
#include <iostream>

#include <ace/Log_Record.h>

#include "agent/cloudosctl/command.h"
#include "framework/agent/agent_config.h"
#include "framework/agent/program_info.h"
#include "framework/log/log.h"

namespace cloudosctl {

// A function-local static is built on its first call, so it exists whenever it is first reached,
// even from another object's initialisation. Being a std::map, it keeps groups sorted by name, and
// usage() lists them in that order.
std::map<std::string, Group>& groups() {
  static std::map<std::string, Group> table;
  return table;
}

// Registers itself as a log sink for exactly its own lifetime, so lines are gathered only while
// the object is in scope.
Error_Lines::Error_Lines() { log_hub::add_sink(this); }

Error_Lines::~Error_Lines() { log_hub::remove_sink(this); }

void Error_Lines::log(ACE_Log_Record& record) {
  // ACE's priority values grow with severity, so this drops every record below LM_ERROR.
  if (record.type() < LM_ERROR) return;
  std::string line = record.msg_data();
  std::lock_guard<std::mutex> guard(mutex_);
  // Messages are joined on one line and each is cut at its first newline: "bad key" followed by a
  // second line, then "no pools", give "bad key / no pools".
  if (!text_.empty()) text_ += " / ";
  text_ += line.substr(0, line.find('\n'));
}

std::string Error_Lines::text(const std::string& fallback) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return text_.empty() ? fallback : text_;
}

// Always returns 0, so a command can end with return print_result(...).
int print_result(const json::Value& result) {
  std::cout << json::dump(result, true) << std::endl;
  return 0;
}

int fail(const std::string& message) {
  std::cerr << "cloudosctl: " << message << std::endl;
  return 1;
}

int load_agent_config(const std::string& path) {
  // The loader's error is caught here and printed once, as one line.
  Error_Lines errors;
  // This is switched off only around the load and back on whatever its outcome; the text gathered
  // by errors is then printed below as one line.
  log_hub::set_stderr(false);
  bool loaded = Agent_Config::init(path);
  log_hub::set_stderr(true);
  if (loaded) return 0;
  std::cerr << "cloudosctl: " << errors.text("no agent configuration") << std::endl;
  return program_info::EXIT_CONFIG;
}

int group_help(const std::string& text) {
  // A newline is added only when the text does not already end in one; group_usage_error does the
  // same.
  std::cout << text << (text.empty() || text.back() == '\n' ? "" : "\n") << std::flush;
  return 0;
}

int group_usage_error(const std::string& group, const std::string& error, const std::string& text) {
  std::cerr << "cloudosctl " << group << ": " << error << "\n" << text << (text.empty() || text.back() == '\n' ? "" : "\n")
            << std::flush;
  return program_info::EXIT_USAGE;
}

}  // namespace cloudosctl

namespace {
void usage(std::FILE* out) {
  std::fprintf(out, "usage: cloudosctl [--verbose] <group> <operation> [options]\n"
                    "       cloudosctl --version\n\ngroups:\n");
  for (const auto& g : cloudosctl::groups()) {
    std::fprintf(out, "  %-10s %s\n", g.first.c_str(), g.second.summary.c_str());
  }
  std::fprintf(out, "\n'cloudosctl <group> --help' lists a group's operations.\n\n%s",
               program_info::exit_codes().c_str());
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool verbose = false;
  // --verbose is recognised only as the first argument, before the group.
  if (!args.empty() && (args[0] == "--verbose" || args[0] == "-v")) {
    verbose = true;
    args.erase(args.begin());
  }
  // Log lines explain failures; without --verbose only errors are shown.
  if (!verbose) ACE_LOG_MSG->priority_mask(LM_ERROR | LM_CRITICAL | LM_ALERT | LM_EMERGENCY, ACE_Log_Msg::PROCESS);
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    // No arguments is a usage error, with usage on stderr and status 2; an explicit help request
    // prints to stdout and succeeds.
    usage(args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "--version") {
    std::printf("%s\n", program_info::version_line("cloudosctl").c_str());
    return 0;
  }
  auto it = cloudosctl::groups().find(args[0]);
  if (it == cloudosctl::groups().end()) {
    std::fprintf(stderr, "cloudosctl: unknown group '%s'\n", args[0].c_str());
    usage(stderr);
    return 2;
  }
  // The group sees only the arguments that follow its name.
  args.erase(args.begin());
  return it->second.run(args);
}
