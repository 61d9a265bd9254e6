// What every program says the same way: --help on stdout with its exit
// codes, --version, a usage error on stderr with exit 2, and a missing
// configuration as exit 5 with its error printed once.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <vector>

#include "framework/agent/program_info.h"
#include "framework/servant/child_process.h"

namespace {

struct Outcome {
  int status = -1;
  std::vector<std::string> out;
  std::vector<std::string> err;
  // A child ended by a signal has no exit status, so this gives -1, which matches none of the
  // expected codes 0, 2 or 5 and fails the check instead of reading a meaningless value.
  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  // Substring match over every captured line; an empty vector gives false, so a program that
  // printed nothing fails every has() check.
  static bool has(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Runs one program to completion with empty stdin, collecting each string passed to the stdout and
// stderr callbacks into out and err, then keeps the wait status that exit_code() decodes.
Outcome run(const std::string& program, const std::vector<std::string>& args) {
  Child_Process::Options options;
  options.program = program;
  options.args = args;
  options.env = {{"CLOUDOS_AGENT_CONFIG", ""}};
  Child_Process child;
  Outcome o;
  // EXPECT rather than ASSERT, so a program that fails to spawn is reported by name while the
  // loops go on to the others.
  EXPECT_TRUE(child.spawn(options)) << program;
  child.communicate("", [&o](const std::string& l) { o.out.push_back(l); },
                    [&o](const std::string& l) { o.err.push_back(l); });
  o.status = child.status();
  return o;
}

struct Program {
  const char* name;
  std::string path;
  std::vector<std::string> prefix;  // a cloudosctl group
};

const std::vector<Program>& programs() {
  static const std::vector<Program> all = {
      {"cloudos-job", CLOUDOS_JOB_PATH, {}},        {"cloudos-servant", CLOUDOS_SERVANT_PATH, {}},
      {"cloudos-websvc", CLOUDOS_WEBSVC_PATH, {}},  {"backupd", BACKUPD_PATH, {}},
      {"cloudosctl", CLOUDOSCTL_PATH, {}},          {"cloudos-sim", CLOUDOS_SIM_PATH, {}},
  };
  return all;
}

TEST(Programs, HelpAndVersionGoToStdoutAndUsageErrorsToStderrWithTwo) {
  for (const Program& p : programs()) {
    Outcome help = run(p.path, {"--help"});
    EXPECT_EQ(0, help.exit_code()) << p.name;
    EXPECT_TRUE(Outcome::has(help.out, "usage")) << p.name;
    EXPECT_TRUE(Outcome::has(help.out, "exit status:")) << p.name << ": --help names no exit codes";
    // The exact layout of an exit-status entry: two spaces, the code, two spaces, its meaning;
    // code 5 is checked only for its number, not its wording.
    EXPECT_TRUE(Outcome::has(help.out, "  2  usage error")) << p.name;
    EXPECT_TRUE(Outcome::has(help.out, "  5  ")) << p.name;
    // gtest evaluates the streamed message only when the check fails, so front() runs only when
    // err holds a line to show.
    EXPECT_TRUE(help.err.empty()) << p.name << ": " << help.err.front();

    Outcome version = run(p.path, {"--version"});
    EXPECT_EQ(0, version.exit_code()) << p.name;
    // stdout must hold exactly one line: the program's name, a space and the shared version
    // string.
    EXPECT_EQ(std::vector<std::string>{std::string(p.name) + " " + program_info::version()}, version.out) << p.name;

    Outcome bad = run(p.path, {"--no-such-option"});
    EXPECT_EQ(2, bad.exit_code()) << p.name;
    // As with --help, front() runs only when the check fails, that is when out is not empty.
    EXPECT_TRUE(bad.out.empty()) << p.name << ": " << bad.out.front();
    EXPECT_TRUE(Outcome::has(bad.err, "usage")) << p.name << ": a usage error shows the usage";
  }
}

// Every cloudosctl group takes its operation first: --help lists the
// operations on stdout; no operation or an unknown one is a usage error.
TEST(Programs, CloudosctlGroupsTakeTheirOperationFirst) {
  // A group given alone, with no operation, must be a usage error, while the group's --help
  // succeeds and names the group in its usage line.
  for (const char* group : {"uca", "onestor", "backupd", "pool", "ceph", "websvc", "sets"}) {
    Outcome help = run(CLOUDOSCTL_PATH, {group, "--help"});
    EXPECT_EQ(0, help.exit_code()) << group;
    EXPECT_TRUE(Outcome::has(help.out, std::string("usage: cloudosctl ") + group)) << group;
    EXPECT_TRUE(help.err.empty()) << group;
    Outcome none = run(CLOUDOSCTL_PATH, {group});
    EXPECT_EQ(2, none.exit_code()) << group;
    EXPECT_TRUE(none.out.empty()) << group;
    EXPECT_TRUE(Outcome::has(none.err, "usage")) << group;
  }
  // With the options after the operation, the help shown is that operation's own usage, including
  // its --host option.
  Outcome onestor = run(CLOUDOSCTL_PATH, {"onestor", "version", "--help"});
  EXPECT_TRUE(Outcome::has(onestor.out, "usage: cloudosctl onestor version --host H")) << "operation first";
  Outcome methods = run(CLOUDOSCTL_PATH, {"websvc", "--help"});
  for (const char* method : {"cloudos.onestor.login", "cloudos.uca.ping", "cloudos.uca.list", "cloudos.uca.storage",
                             "cloudos.uca.vm", "cloudos.instances", "cloudos.console.info", "cloudos.sets.list",
                             "cloudos.jobs.start", "cloudos.jobs.list", "cloudos.jobs.status", "cloudos.jobs.cancel"}) {
    // The two leading spaces and the trailing space match a whole listed name, so a longer name
    // that merely begins with cloudos.jobs.list would not count.
    EXPECT_TRUE(Outcome::has(methods.out, std::string("  ") + method + " ")) << method;
  }
}

// A configuration that is not there: exit 5, and its error once.
TEST(Programs, AMissingConfigurationExitsFiveWithOneLine) {
  // Every row points into this directory, so the later check that the error line contains it shows
  // the error names the missing path.
  const std::string missing = "/nonexistent/agent.json";
  struct Row {
    const char* what;
    std::string program;
    std::vector<std::string> args;
  } rows[] = {
      {"cloudos-job", CLOUDOS_JOB_PATH, {"--config", missing, "/nonexistent/def.json"}},
      {"cloudos-servant", CLOUDOS_SERVANT_PATH, {"--config", missing}},
      {"cloudos-websvc", CLOUDOS_WEBSVC_PATH, {"--config", missing}},
      {"backupd", BACKUPD_PATH, {"--config", missing, "--db", "/nonexistent/db"}},
      {"cloudosctl backupd", CLOUDOSCTL_PATH, {"backupd", "--config", missing, "host"}},
      {"cloudosctl websvc", CLOUDOSCTL_PATH, {"websvc", "--config", missing, "cloudos.instances"}},
      {"cloudosctl sets", CLOUDOSCTL_PATH,
       {"sets", "list", "--config", missing, "--resource-uuid", "r", "--host-id", "h", "--vm-id", "v"}},
      {"cloudosctl pool export", CLOUDOSCTL_PATH,
       {"pool", "export", "--config", missing, "--resource-uuid", "r", "--host-id", "h", "--vm-id", "v", "--set-uuid",
        "s", "--disk", "d", "/nonexistent/out"}},
      {"cloudos-sim", CLOUDOS_SIM_PATH, {"--state", "/nonexistent/state.json"}},
  };
  // cloudos-sim is given a missing --state file where the others get a missing --config.
  for (const Row& row : rows) {
    Outcome o = run(row.program, row.args);
    EXPECT_EQ(5, o.exit_code()) << row.what;
    // ASSERT ends the test before o.err[0] is read when stderr does not hold exactly one line,
    // which also catches an error printed twice.
    ASSERT_EQ(1u, o.err.size()) << row.what << ": " << (o.err.empty() ? "" : o.err.back());
    EXPECT_NE(std::string::npos, o.err[0].find("/nonexistent/")) << row.what << ": " << o.err[0];
    EXPECT_TRUE(o.out.empty()) << row.what;
  }
}

}  // namespace
