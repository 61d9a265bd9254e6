// The command table of cloudosctl. Each group (uca, onestor, backupd, ceph,
// pool) lives in its own cmd_<group>.cpp and registers itself with
// CLOUDOSCTL_GROUP. A group's run function gets the arguments after the
// group name and returns the exit status: 0 on success, 1 when the
// operation failed (after one line on stderr), 2 for a usage error (the
// usage on stderr; --help prints it on stdout with 0), 5 when the agent
// configuration is missing, unreadable or not valid (one line on stderr).
#ifndef AGENT_CLOUDOSCTL_COMMAND_H
#define AGENT_CLOUDOSCTL_COMMAND_H

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <ace/Log_Msg_Callback.h>

#include "framework/json/json.h"

namespace cloudosctl {

using Group_Run = std::function<int(const std::vector<std::string>& args)>;

struct Group {
  std::string summary;
  Group_Run run;
};

std::map<std::string, Group>& groups();

struct Group_Registrar {
  Group_Registrar(const std::string& name, const std::string& summary, Group_Run run) {
    groups()[name] = Group{summary, std::move(run)};
  }
};

// Gathers the first line of every error logged while it lives, so a failed
// operation can be reported on one line.
class Error_Lines : public ACE_Log_Msg_Callback {
 public:
  Error_Lines();
  ~Error_Lines() override;
  void log(ACE_Log_Record& record) override;
  // The gathered lines joined with " / ", or `fallback` when there are none.
  std::string text(const std::string& fallback) const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// Loads the agent configuration (`path`, else $CLOUDOS_AGENT_CONFIG): 0
// when it is installed, else 5 after one line on stderr saying why.
int load_agent_config(const std::string& path);

// The usage text of a group: `text` on stdout for --help (returns 0), or
// `error` and `text` on stderr for a usage error (returns 2).
int group_help(const std::string& text);
int group_usage_error(const std::string& group, const std::string& error, const std::string& text);

// Prints a result as JSON on stdout (pretty) and returns 0.
int print_result(const json::Value& result);
// Prints "cloudosctl: <message>" on stderr and returns 1.
int fail(const std::string& message);

}  // namespace cloudosctl

#define CLOUDOSCTL_GROUP(name, summary, fn) \
  static ::cloudosctl::Group_Registrar cloudosctl_group_##name(#name, summary, fn)

#endif
