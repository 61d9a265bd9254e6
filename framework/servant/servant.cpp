/*
 * Builds the command line and environment that start a servant process, and keeps process-wide
 * default program, module and config paths. command() resolves those defaults, checks the program
 * and fills Child_Process::Options. The three defaults are shared by all threads and touched only
 * under g_mutex.
 */
#include "framework/servant/servant.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <ace/Log_Msg.h>

const char* const Servant::STARTER = "starter";

namespace {

std::mutex g_mutex;
std::string g_program;
std::string g_module;
std::string g_config;

std::string executable_dir() {
  char buf[4096];
  // readlink does not terminate the text, so its length is used; a failure gives an empty
  // directory.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string path(buf, static_cast<size_t>(n));
  std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool is_file(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

const char* Process_Options::getenv(const std::string& name) const {
  auto it = env_.find(name);
  if (it != env_.end()) return it->second.c_str();
  return std::getenv(name.c_str());
}

bool prepend_process_options_env(Process_Options& options, const char* name,
                                 const std::string& dir) {
  // The directory must be absolute and free of ':', since ':' separates list entries.
  if (name == nullptr || *name == '\0' || dir.empty() || dir[0] != '/' ||
      dir.find(':') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  const char* old = options.getenv(name);
  std::string value = dir;
  // An existing value follows the new directory: PATH /usr/bin with dir /opt/a/bin becomes
  // /opt/a/bin:/usr/bin.
  if (old != nullptr && *old != '\0') value += std::string(":") + old;
  options.setenv(name, value);
  return true;
}

Servant::Servant() { reset(STARTER, nullptr, nullptr, nullptr, "servant"); }

void Servant::reset(const char* program, const char* conf_file, const char* module,
                    const char* work_dir, const std::string& name) {
  program_ = program != nullptr ? program : STARTER;
  conf_file_ = conf_file != nullptr ? conf_file : "";
  module_ = module != nullptr ? module : "";
  work_dir_ = work_dir != nullptr ? work_dir : "";
  name_ = name;
  flags_ = 0;
  options_.clear();
  log_.reset();
}

bool Servant::command(Child_Process::Options& out) const {
  std::string program = program_;
  // STARTER is compared by text, so a program given as that word also picks the default.
  if (program == STARTER) program = default_program();
  if (!is_file(program) || ::access(program.c_str(), X_OK) != 0) {
    ACE_ERROR((LM_ERROR, "Servant %s: program '%s' is not an executable file.\n", name_.c_str(),
               program.c_str()));
    return false;
  }
  // Reached only when the program checks out, so a failure leaves out untouched.
  out = Child_Process::Options();
  out.program = program;
  out.args = {"--name", name_};
  std::string module = module_.empty() ? default_module() : module_;
  if (!module.empty()) {
    out.args.push_back("--module");
    out.args.push_back(module);
  }
  std::string config = default_config();
  if (!config.empty()) {
    out.args.push_back("--config");
    out.args.push_back(config);
  }
  // A conf file that is not an existing regular file is left out without a message.
  if (is_file(conf_file_)) {
    out.args.push_back("--svc-conf");
    out.args.push_back(conf_file_);
  }
  if (!work_dir_.empty()) {
    out.args.push_back("--work-dir");
    out.args.push_back(work_dir_);
  }
  out.env = options_.env();
  // Set after the options' environment, so it replaces any value given there.
  out.env["CLOUDOS_PARENT_PID"] = std::to_string(::getpid());
  // Without the flag the servant gets its own group, so signals to it reach its children.
  out.new_process_group = (flags_ & FLAG_SAME_PROCESS_GROUP) == 0;
  return true;
}

void Servant::default_program(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_program = path;
}

std::string Servant::default_program() {
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (!g_program.empty()) return g_program;
  }
  // Without a set path: the environment variable, then a name beside the running executable, else
  // the bare name.
  const char* env = std::getenv("CLOUDOS_SERVANT_PROGRAM");
  if (env != nullptr && *env != '\0') return env;
  std::string dir = executable_dir();
  return dir.empty() ? std::string("cloudos-servant") : dir + "/cloudos-servant";
}

void Servant::default_module(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_module = path;
}

std::string Servant::default_module() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_module;
}

void Servant::default_config(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_config = path;
}

std::string Servant::default_config() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_config;
}
