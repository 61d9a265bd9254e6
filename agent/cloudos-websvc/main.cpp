// cloudos-websvc: the web service of the agent. Loads the module through
// its exports, as the agent does, and serves its management handlers and
// its instance announcement as JSON-RPC 2.0 over HTTP(S), behind the
// bearer token of the agent configuration's "websvc" section. Exit
// status: 0 stopped by a signal, 1 failed, 2 usage error, 5 no usable
// agent configuration. See docs/websvc.md.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <boost/program_options.hpp>

#include "agent/cloudos-websvc/admin_methods.h"
#include "agent/cloudos-websvc/console_jobs.h"
#include "agent/cloudos-websvc/console_methods.h"
#include "agent/cloudos-websvc/stored_tasks.h"
#include "agent/cloudos-websvc/websvc_dispatcher.h"
#include "agent/cloudos-websvc/websvc_methods.h"
#include "agent/cloudos-websvc/websvc_metrics.h"
#include "agent/cloudos-websvc/websvc_server.h"
#include "framework/agent/agent_config.h"
#include "framework/agent/path_conf.h"
#include "framework/agent/program_info.h"

namespace po = boost::program_options;

namespace {

const char* const DEFAULT_MODULE = "/opt/lumetra/quorvel3/$COMPONENT/lib64/libcloudos.so";
// What the service keeps of its own: accounts, the audit log, schedules.
const char* const STATE_DIR = "/var/opt/lumetra/quorvel3/$COMPONENT/websvc";

// Makes `path` and its parents (mode 0700 for the ones it makes).
bool make_dirs(const std::string& path) {
  std::string made;
  std::string::size_type start = 0;
  while (start < path.size()) {
    std::string::size_type end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      made += "/" + path.substr(start, end - start);
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    start = end + 1;
  }
  return true;
}

// The directory of this program, with its trailing '/'; empty when unknown.
std::string program_dir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string self(buf, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/') + 1);
}

std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// The module when none is named: $CLOUDOS_MODULE, else libcloudos.so next
// to this program (a build tree puts both in bin/), else the installed one.
std::string default_module_path() {
  const char* env = std::getenv("CLOUDOS_MODULE");
  if (env != nullptr && *env != '\0') return env;
  std::string dir = program_dir();
  if (!dir.empty()) {
    std::string beside = dir + "libcloudos.so";
    struct stat st;
    if (::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return beside;
  }
  return Path_Conf::map(DEFAULT_MODULE);
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path, module_path, host;
  int port = -1;
  po::options_description desc("usage: cloudos-websvc [--config AGENT.json] [options]");
  desc.add_options()("help,h", "this help")
      ("version", "print the version and exit")
      ("config", po::value(&config_path), "agent configuration (default: $CLOUDOS_AGENT_CONFIG)")
      ("module", po::value(&module_path),
       "the module to load (default: $CLOUDOS_MODULE, else libcloudos.so next to cloudos-websvc, else the installed one)")
      ("host", po::value(&host), "address to listen on (default: the configuration's websvc.host)")
      ("port", po::value(&port), "port (default: the configuration's websvc.port; 0: any free port)");
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, desc), vm);
    if (vm.count("help")) {
      std::cout << desc << "\n" << program_info::exit_codes() << "See docs/websvc.md." << std::endl;
      return 0;
    }
    if (vm.count("version")) {
      std::cout << program_info::version_line("cloudos-websvc") << std::endl;
      return 0;
    }
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << "cloudos-websvc: " << e.what() << "\n" << desc << "\n" << program_info::exit_codes() << std::flush;
    return program_info::EXIT_USAGE;
  }
  if (port > 65535) {
    std::cerr << "cloudos-websvc: --port must be within 0..65535\n" << desc << "\n" << program_info::exit_codes()
              << std::flush;
    return program_info::EXIT_USAGE;
  }
  // Its one error line is logged by the loader.
  if (!Agent_Config::init(config_path)) return program_info::EXIT_CONFIG;
  Agent_Config::Websvc options = Agent_Config::current()->websvc;
  if (!host.empty()) options.host = host;
  if (port >= 0) options.port = static_cast<std::uint16_t>(port);
  // The console's files: share/cloudos/www beside bin/, in a build tree
  // and when installed alike.
  if (options.www_dir.empty() && !program_dir().empty()) options.www_dir = program_dir() + "../share/cloudos/www";

  const std::string state_dir = Path_Conf::map(STATE_DIR);
  if (!make_dirs(state_dir)) {
    std::cerr << "cloudos-websvc: cannot make its state directory " << state_dir << std::endl;
    return 1;
  }
  Websvc_Accounts accounts(state_dir + "/accounts.json", options.token.str());
  if (!accounts.open()) return 1;
  Websvc_Audit audit(state_dir + "/audit.log");
  audit.open();

  // The address first (token, certificate, port), then the module.
  Websvc_Methods methods;
  Websvc_Dispatcher dispatcher(methods);
  dispatcher.set_audit(&audit);
  Websvc_Server server(dispatcher, options, &accounts);
  if (!server.bind()) return 1;
  if (module_path.empty()) module_path = default_module_path();
  if (!methods.load(module_path)) return 1;

  Console_Jobs::Settings job_settings;
  job_settings.template_file = options.jobs.template_file;
  job_settings.dir = options.jobs.dir;
  job_settings.program = options.jobs.program.empty() ? program_dir() + "cloudos-job" : options.jobs.program;
  job_settings.max_running = options.jobs.max_running;
  job_settings.keep_jobs = options.jobs.keep;
  job_settings.keep_days = options.jobs.keep_days;
  const char* config_env = std::getenv("CLOUDOS_AGENT_CONFIG");
  job_settings.config_path = absolute(!config_path.empty() ? config_path : config_env != nullptr ? config_env : "");
  job_settings.module_path = absolute(module_path);
  Console_Jobs jobs(job_settings);
  if (!jobs.open()) return 1;
  Console_Schedules schedules(jobs, state_dir + "/schedules.json");
  if (jobs.enabled() && !schedules.open()) return 1;
  Console_Methods console(jobs);
  if (jobs.enabled()) console.set_schedules(&schedules);
  console.install(methods);
  Admin_Methods admin(accounts, audit);
  admin.install(methods);
  Websvc_Metrics metrics(jobs);
  server.set_metrics([&metrics] { return metrics.text(); });
  Stored_Tasks stored_tasks(program_dir() + "cloudosctl", job_settings.config_path, jobs.resource());
  stored_tasks.install(methods);

  // A client that goes away mid-reply must not end the service.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  if (!server.start()) return 1;
  std::string shown = options.host.find(':') == std::string::npos ? options.host : "[" + options.host + "]";
  std::printf("cloudos-websvc listening on %s://%s:%d\n", server.tls() ? "https" : "http", shown.c_str(),
              server.port());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server.stop();
  schedules.stop();
  // Running console jobs are canceled and waited for: none outlives the service.
  jobs.stop();
  stored_tasks.stop();
  return 0;
}
