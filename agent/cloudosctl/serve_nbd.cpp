// cloudosctl sets serve-nbd: one disk of one backup set, served read-only
// over NBD by nbdkit with our plugin, which assembles the disk from the
// set's chain as reads come (agent/nbdkit-plugin/). This command resolves
// the chain and its pools from backupd, writes them as the plugin's plan
// (a private file, removed again at the end), starts nbdkit on a unix
// socket or a loopback port, prints where it serves once it accepts
// connections, and stays until it is stopped (SIGINT, SIGTERM) or nbdkit
// ends. nbdkit ends with it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <boost/program_options.hpp>

#include "agent/cloudosctl/command.h"
#include "agent/cloudosctl/sets_operations.h"
#include "agent/stored/chain_image.h"
#include "agent/stored/set_catalog.h"

namespace po = boost::program_options;

namespace cloudosctl {

namespace {

// default_plugin() looks for this name beside the running program.
const char* const PLUGIN_NAME = "nbdkit-cloudos-plugin.so";
const int READY_SECONDS = 30;

// The signal handler reads this, hence volatile sig_atomic_t; 0 means there is no child to forward
// to.
volatile sig_atomic_t child_pid = 0;

// Whatever signal arrives, nbdkit gets SIGTERM; this process keeps waiting for nbdkit to end and
// then cleans up.
void forward_signal(int sig) {
  if (child_pid > 0) ::kill(child_pid, SIGTERM);
  (void)sig;
}

// The plugin beside this program, unless named.
std::string default_plugin() {
  char self[PATH_MAX];
  // readlink does not add a terminating null, hence the one byte kept free; on failure the bare
  // name is returned.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return PLUGIN_NAME;
  self[n] = '\0';
  return (std::filesystem::path(self).parent_path() / PLUGIN_NAME).string();
}

// nbdkit writes its pid file once it listens.
bool serving(const std::string& pid_file) {
  std::error_code ec;
  // For a missing file, file_size returns a huge value with ec set, so ec must be checked too; an
  // empty file means nbdkit has not written its pid yet.
  return std::filesystem::file_size(pid_file, ec) > 0 && !ec;
}

}  // namespace

int sets_serve_nbd(const std::vector<std::string>& args) {
  std::string config, socket_path, plugin = default_plugin(), nbdkit = "nbdkit";
  stored::VM_Ref vm;
  std::string set_uuid, disk_id;
  int port = 10809;
  po::options_description desc;
  desc.add_options()("help,h", "show this help")
      ("config", po::value(&config), "agent configuration (default: $CLOUDOS_AGENT_CONFIG)")
      ("resource-uuid", po::value(&vm.resource_uuid)->required(), "the backup job's source (resource)")
      ("host-id", po::value(&vm.host_id)->required(), "the VM's compute host id")
      ("vm-id", po::value(&vm.vm_id)->required(), "the VM's id")
      ("set-uuid", po::value(&set_uuid)->required(), "the backup set")
      ("disk", po::value(&disk_id)->required(), "the disk id")
      ("socket", po::value(&socket_path), "serve on this unix socket (else on 127.0.0.1)")
      ("port", po::value(&port), "the loopback TCP port (default 10809)")
      ("plugin", po::value(&plugin), "the nbdkit plugin (default: nbdkit-cloudos-plugin.so beside cloudosctl)")
      ("nbdkit", po::value(&nbdkit), "the nbdkit program (default: nbdkit from PATH)");
  po::variables_map vmap;
  try {
    po::store(po::command_line_parser(args).options(desc).run(), vmap);
    if (vmap.count("help")) {
      std::ostringstream text;
      text << desc;
      return group_help("usage: cloudosctl sets serve-nbd [options]\n" + text.str());
    }
    po::notify(vmap);
    if (port < 1 || port > 65535) throw std::invalid_argument("--port must be within 1..65535");
    // sun_path also needs room for the terminating null, hence >=.
    if (socket_path.size() >= sizeof(sockaddr_un::sun_path)) throw std::invalid_argument("--socket path is too long");
  } catch (const std::exception& e) {
    std::ostringstream text;
    text << desc;
    return group_usage_error("sets serve-nbd", e.what(), text.str());
  }
  if (int rc = load_agent_config(config)) return rc;
  std::unique_ptr<stored::Set_Catalog> catalog = stored::Set_Catalog::from_agent_config();
  if (!catalog || !catalog->ready()) return fail("cannot set up the backupd client");
  Error_Lines errors;
  stored::Chain_Plan plan;
  std::string why;
  if (!stored::make_chain_plan(*catalog, vm, set_uuid, disk_id, plan, why)) return fail(why);

  // The plan names pools and their options: a private folder of its own.
  char dir_template[] = "/tmp/cloudosctl-nbd-XXXXXX";
  // mkdtemp replaces the XXXXXX in place and makes the folder accessible only to its owner.
  if (::mkdtemp(dir_template) == nullptr) return fail(std::string("cannot make a private folder: ") + std::strerror(errno));
  const std::string dir = dir_template, plan_path = dir + "/plan.json";
  // Removes the plan and nbdkit's pid file along with the folder; every exit after this point
  // calls it.
  auto cleanup = [&] { std::filesystem::remove_all(dir); };
  {
    int fd = ::open(plan_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::string text = json::dump(plan.dump());
    // A short write counts as a failure; the file is closed either way.
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    if (!ok) {
      cleanup();
      return fail("cannot write the plan " + plan_path);
    }
  }
  const std::string pid_file = dir + "/nbdkit.pid";
  // --foreground keeps nbdkit as the child that is waited on, --exit-with-parent ends it if this
  // process dies, and a non-empty pid file is the sign that it listens.
  std::vector<std::string> argv{nbdkit, "--foreground", "--exit-with-parent", "--readonly", "--pidfile", pid_file};
  if (!socket_path.empty()) {
    argv.insert(argv.end(), {"--unix", socket_path});
  } else {
    argv.insert(argv.end(), {"--ipaddr", "127.0.0.1", "--port", std::to_string(port)});
  }
  argv.insert(argv.end(), {plugin, "plan=" + plan_path});
  // Installed before fork; exec resets caught signals to their defaults, so nbdkit keeps its own
  // handling. Without SA_RESTART, the waitpid below returns EINTR when one of these signals
  // arrives.
  struct sigaction sa {};
  sa.sa_handler = forward_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    cleanup();
    return fail(std::string("cannot start nbdkit: ") + std::strerror(errno));
  }
  if (pid == 0) {
    std::vector<char*> cargv;
    // execvp needs mutable char*; the strings in argv outlive the call.
    for (std::string& a : argv) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    ::execvp(cargv[0], cargv.data());
    // Reached only if exec fails. _exit skips the destructors and exit handlers copied from the
    // parent, and 127 is the shell's status for a command that cannot run.
    std::cerr << "cloudosctl: cannot run " << nbdkit << ": " << std::strerror(errno) << std::endl;
    ::_exit(127);
  }
  // From here on, SIGINT and SIGTERM are passed on to nbdkit.
  child_pid = pid;
  int status = 0;
  bool ready = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(READY_SECONDS);
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    // With WNOHANG, waitpid returns pid only once nbdkit has ended, which ends the wait with its
    // status.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      child_pid = 0;
      cleanup();
      return fail("nbdkit ended before it served (" +
                  (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                     : "signal " + std::to_string(WTERMSIG(status))) +
                  "; its reason is above)");
    }
    ready = serving(pid_file);
    // Polls every 20 ms until the pid file has content or READY_SECONDS pass.
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On timeout, nbdkit is stopped and reaped before the folder is removed.
  if (!ready) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, &status, 0);
    cleanup();
    return fail("nbdkit did not serve within " + std::to_string(READY_SECONDS) + " s");
  }
  std::string uri = socket_path.empty() ? "nbd://127.0.0.1:" + std::to_string(port)
                                        : "nbd+unix:///?socket=" + socket_path;
  // Printed only once nbdkit serves, so whoever reads stdout can connect at once.
  print_result(json::Object{{"uri", uri},
                            {"set_uuid", set_uuid},
                            {"disk_id", disk_id},
                            {"size", plan.size},
                            {"layers", plan.layers.size()},
                            {"nbdkit_pid", static_cast<std::int64_t>(pid)}});
  // A forwarded signal interrupts waitpid with EINTR; the call is retried until nbdkit has
  // actually ended.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  child_pid = 0;
  cleanup();
  // Stopped by a signal we forwarded: a normal end.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return fail("nbdkit ended with exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return 0;
}

}  // namespace cloudosctl
