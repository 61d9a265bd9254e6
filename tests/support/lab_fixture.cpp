/*
 * Brings up at most one lab per test process and reads it. Lab::get runs scripts/lab up in a fresh
 * temporary directory, reads the lab.json it leaves there into the Lab's members, installs the
 * agent configuration and connects to the Ceph cluster. The lab is kept in g_lab for later
 * callers, and a first failure is remembered and returned without a retry. Two atexit handlers
 * tear it down: release_lab drops the Ceph connection, and lab_down runs scripts/lab down and
 * removes the directory. release_lab is registered after lab_down, so it runs first.
 */
#include "support/lab_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "framework/agent/agent_config.h"
#include "framework/servant/child_process.h"

namespace {

// The directory that lab_down must take down. It stays empty when no lab was made and is cleared
// once it has been removed.
std::string g_dir;
// The same environment goes to both `up` and `down`, so both name the same lab.
std::map<std::string, std::string> g_env;
std::unique_ptr<Lab> g_lab;

// The lab's Ceph connection must end before the Ceph libraries' own
// globals do: its threads read them. Registered once the libraries are
// loaded, so that it runs first at exit.
void release_lab() { g_lab.reset(); }

void lab_down() {
  if (g_dir.empty()) return;
  Lab::run(std::string(CLOUDOS_SOURCE_DIR) + "/scripts/lab", {"down", g_dir}, nullptr, g_env);
  std::string cmd_dir = g_dir;
  // g_dir is cleared before the removal, so a second call does nothing.
  g_dir.clear();
  Lab::run("/bin/rm", {"-rf", "--", cmd_dir});
}

}  // namespace

// A null `out` merges stderr into the discarded lines. A spawn failure gives -1, a normal exit its
// code, and a signal 128 plus the signal number; SIGKILL (9) gives 137.
int Lab::run(const std::string& program, const std::vector<std::string>& args,
             std::vector<std::string>* out, const std::map<std::string, std::string>& env) {
  Child_Process child;
  Child_Process::Options options;
  options.program = program;
  options.args = args;
  options.env = env;
  options.merge_stderr = out == nullptr;
  if (!child.spawn(options)) return -1;
  std::vector<std::string> lines;
  child.communicate("", [&](const std::string& line) { lines.push_back(line); }, nullptr);
  if (out != nullptr) *out = lines;
  int status = child.status();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

Lab* Lab::get(std::string& why) {
  static std::mutex mutex;
  static std::string failure;
  std::lock_guard<std::mutex> lock(mutex);
  if (g_lab) return g_lab.get();
  // A first failed start is not retried. Every later caller gets the same message.
  if (!failure.empty()) {
    why = failure;
    return nullptr;
  }
  const char* conf = std::getenv("CLOUDOS_TEST_CEPH_CONF");
  if (conf == nullptr || *conf == '\0') {
    why = "CLOUDOS_TEST_CEPH_CONF is not set";
    return nullptr;
  }
  std::unique_ptr<Lab> made(new Lab);
  // up_i and read_i write their reason into the static `failure`, so it is kept for later calls.
  if (!made->up_i(failure) || !made->read_i(failure)) {
    why = failure;
    return nullptr;
  }
  g_lab = std::move(made);  // read_i connected: the Ceph libraries are loaded
  std::atexit(release_lab);
  return g_lab.get();
}

// lab_down is registered before `up` runs, so a lab that only half started is still taken down at
// exit.
bool Lab::up_i(std::string& why) {
  char pattern[] = "/tmp/cloudos-lab-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    why = "cannot make a temporary directory";
    return false;
  }
  dir = pattern;
  g_dir = dir;
  // The name includes the process id, so labs of test processes running at the same time get
  // different names.
  g_env = {{"CLOUDOS_LAB_CEPH_CONF", std::getenv("CLOUDOS_TEST_CEPH_CONF")},
           {"CLOUDOS_LAB_NAME", "t" + std::to_string(::getpid())}};
  std::atexit(lab_down);
  std::vector<std::string> out;
  int rc = run(std::string(CLOUDOS_SOURCE_DIR) + "/scripts/lab", {"up", dir}, &out, g_env);
  if (rc != 0) {
    why = "scripts/lab up failed (" + std::to_string(rc) + "):";
    for (const std::string& line : out) why += "\n" + line;
    return false;
  }
  return true;
}

// Any unreadable file, parse error or missing member throws and becomes the returned message. The
// access key comes from the agent configuration that lab.json names.
bool Lab::read_i(std::string& why) {
  try {
    std::ifstream in(dir + "/lab.json");
    std::stringstream text;
    text << in.rdbuf();
    desc = json::Value::parse(text.str());
    agent_config = desc.at("agent").at("config").get<std::string>();
    host_uuid = desc.at("agent").at("host_uuid").get<std::string>();
    agent_uuid = desc.at("agent").at("agent_uuid").get<std::string>();
    ceph_conf = desc.at("ceph").at("conf").get<std::string>();
    pool_uuid = desc.at("pool").at("uuid").get<std::string>();
    pool_url = desc.at("pool").at("url").get<std::string>();
    pool_dir = desc.at("pool").at("dir").get<std::string>();
    source_id = desc.at("source").at("id").get<std::string>();
    backupd_host = desc.at("backupd").at("host").get<std::string>();
    backupd_port = desc.at("backupd").at("port").get<int>();
    sim_port = desc.at("sim").at("port").get<int>();
    cloudos_job = desc.at("programs").at("cloudos_job").get<std::string>();
    cloudosctl = desc.at("programs").at("cloudosctl").get<std::string>();
    module = desc.at("programs").at("module").get<std::string>();
    for (const json::Value& v : desc.at("vms")) {
      Lab_VM vm{v.at("id"), v.at("name"), v.at("user_id"), v.at("host_id"), v.at("host_name"), {}};
      for (const json::Value& d : v.at("disks")) {
        vm.disks.push_back({d.at("id"), d.at("name"), d.at("image"), d.at("size").get<std::uint64_t>()});
      }
      vms.push_back(vm);
    }
    std::ifstream config_in(agent_config);
    std::stringstream config_text;
    config_text << config_in.rdbuf();
    access_key = json::Value::parse(config_text.str()).at("access_key").get<std::string>();
  } catch (const std::exception& e) {
    why = "cannot read " + dir + "/lab.json: " + e.what();
    return false;
  }
  // The agent configuration is installed only after every member has been read.
  if (!Agent_Config::init(agent_config)) {
    why = "cannot load the lab's agent configuration " + agent_config;
    return false;
  }
  if (!ceph_config_.load(ceph_conf, "admin")) {
    why = "cannot load " + ceph_conf;
    return false;
  }
  ceph_.reset(new ceph::Ceph_Client("admin", ceph_config_));
  if (!ceph_->connect()) {
    why = "cannot connect to the lab's cluster";
    return false;
  }
  return true;
}

// A linear search by id; an unknown id throws std::out_of_range.
const Lab_VM& Lab::vm(const std::string& id) const {
  for (const Lab_VM& v : vms) {
    if (v.id == id) return v;
  }
  throw std::out_of_range("no lab VM " + id);
}
