// cloudosctl: an operator's tool to talk to the platforms the agent uses,
// one subcommand per operation, JSON out.
#include <cstdio>
#include <iostream>

#include <ace/Log_Record.h>

#include "agent/cloudosctl/command.h"
#include "framework/log/log.h"

namespace cloudosctl {

std::map<std::string, Group>& groups() {
  static std::map<std::string, Group> table;
  return table;
}

Error_Lines::Error_Lines() { log_hub::add_sink(this); }

Error_Lines::~Error_Lines() { log_hub::remove_sink(this); }

void Error_Lines::log(ACE_Log_Record& record) {
  if (record.type() < LM_ERROR) return;
  std::string line = record.msg_data();
  std::lock_guard<std::mutex> guard(mutex_);
  if (!text_.empty()) text_ += " / ";
  text_ += line.substr(0, line.find('\n'));
}

std::string Error_Lines::text(const std::string& fallback) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return text_.empty() ? fallback : text_;
}

int print_result(const json::Value& result) {
  std::cout << json::dump(result, true) << std::endl;
  return 0;
}

int fail(const std::string& message) {
  std::cerr << "cloudosctl: " << message << std::endl;
  return 1;
}

}  // namespace cloudosctl

namespace {
void usage(std::FILE* out) {
  std::fprintf(out, "usage: cloudosctl [--verbose] <group> <operation> [options]\n\ngroups:\n");
  for (const auto& g : cloudosctl::groups()) {
    std::fprintf(out, "  %-10s %s\n", g.first.c_str(), g.second.summary.c_str());
  }
  std::fprintf(out, "\n'cloudosctl <group> --help' lists a group's operations.\n");
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool verbose = false;
  if (!args.empty() && (args[0] == "--verbose" || args[0] == "-v")) {
    verbose = true;
    args.erase(args.begin());
  }
  // Log lines explain failures; without --verbose only errors are shown.
  if (!verbose) ACE_LOG_MSG->priority_mask(LM_ERROR | LM_CRITICAL | LM_ALERT | LM_EMERGENCY, ACE_Log_Msg::PROCESS);
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    usage(args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  auto it = cloudosctl::groups().find(args[0]);
  if (it == cloudosctl::groups().end()) {
    std::fprintf(stderr, "cloudosctl: unknown group '%s'\n", args[0].c_str());
    usage(stderr);
    return 2;
  }
  args.erase(args.begin());
  return it->second.run(args);
}
