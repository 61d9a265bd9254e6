// cloudos-servant: loads the module, builds its cloudos.execute handler
// from the export _make_JSON_RPC_CloudOS_Execute_Handler, answers the one
// JSON-RPC request read from stdin with one line on stdout, and logs on
// stderr (tagged lines the job side reads back). Exit status: 0 answered
// (the answer says whether the task succeeded), 1 no answer could be
// given, 2 usage error, 5 no usable agent configuration. See
// docs/job-definition.md.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Record.h>
#include <boost/program_options.hpp>

#include "framework/agent/agent_config.h"
#include "framework/agent/path_conf.h"
#include "framework/agent/program_info.h"
#include "framework/json/json.h"
#include "framework/jsonrpc/json_rpc.h"
#include "framework/jsonrpc/json_rpc_channel.h"
#include "framework/jsonrpc/json_rpc_handler.h"
#include "framework/log/log.h"
#include "framework/servant/servant_log.h"
#include "framework/servant/termination.h"

namespace po = boost::program_options;

namespace {

const char* const METHOD = "cloudos.execute";
const char* const FACTORY = "_make_JSON_RPC_CloudOS_Execute_Handler";
const char* const DEFAULT_MODULE = "/opt/lumetra/quorvel3/$COMPONENT/lib64/libcloudos.so";

// Dies with the job process: a servant never outlives the job that
// started it.
bool follow_parent() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const char* parent = std::getenv("CLOUDOS_PARENT_PID");
  if (parent != nullptr && std::atol(parent) != static_cast<long>(::getppid())) {
    ACE_ERROR((LM_ERROR, "Servant: the job process %s has gone.\n", parent));
    return false;
  }
  return true;
}

// The module to load: --module, else the servant configuration's "module",
// else CLOUDOS_MODULE, else the installed module.
std::string module_path(const std::string& option, const std::string& svc_conf) {
  if (!option.empty()) return option;
  if (!svc_conf.empty()) {
    std::ifstream in(svc_conf.c_str());
    std::stringstream text;
    text << in.rdbuf();
    json::Value conf;
    if (in && json::load(text.str(), conf) && conf.is_object() && conf.contains("module") &&
        conf["module"].is_string()) {
      return conf["module"].get<std::string>();
    }
  }
  const char* env = std::getenv("CLOUDOS_MODULE");
  if (env != nullptr && *env != '\0') return env;
  return Path_Conf::map(DEFAULT_MODULE);
}

// The first error this process logs (its first line): the cause of a
// failed task, as far as the servant can tell.
class First_Error : public ACE_Log_Msg_Callback {
 public:
  First_Error() { log_hub::add_sink(this); }
  ~First_Error() override { log_hub::remove_sink(this); }
  void log(ACE_Log_Record& record) override {
    if (record.type() < LM_ERROR) return;
    std::string line = record.msg_data();
    line = line.substr(0, line.find('\n'));
    std::lock_guard<std::mutex> guard(mutex_);
    if (text_.empty()) text_ = line.substr(0, MAX_LENGTH);
  }
  std::string text() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return text_;
  }

 private:
  static const std::size_t MAX_LENGTH = 1000;
  mutable std::mutex mutex_;
  std::string text_;
};

// The reply channel: a failed result (code 1) that names no "error" gets
// the first error logged, so the job can say why the VM failed.
class Reply_Channel : public JSON_RPC_Stream_Channel {
 public:
  Reply_Channel(int fd, const First_Error& first) : JSON_RPC_Stream_Channel(fd), first_(first) {}
  int send(const JSON_RPC_Object& object) override {
    if (!object.is_response()) return JSON_RPC_Stream_Channel::send(object);
    const json::Value& result = static_cast<const JSON_RPC_Response&>(object).result();
    auto code = result.is_object() ? result.find("code") : result.end();
    if (!result.is_object() || code == result.end() || !code->is_number_integer() || code->get<int>() != 1 ||
        result.contains("error") || first_.text().empty()) {
      return JSON_RPC_Stream_Channel::send(object);
    }
    JSON_RPC_Response told(static_cast<const JSON_RPC_Response&>(object));
    told.result()["error"] = first_.text();
    return JSON_RPC_Stream_Channel::send(told);
  }

 private:
  const First_Error& first_;
};

po::options_description options(std::string& config_path, std::string& module_option, std::string& name,
                                std::string& svc_conf, std::string& work_dir) {
  po::options_description desc("usage: cloudos-servant [options] < REQUEST");
  desc.add_options()("help,h", "this help")
      ("version", "print the version and exit")
      ("config", po::value(&config_path), "agent configuration (default: $CLOUDOS_AGENT_CONFIG)")
      ("module", po::value(&module_option), "the module to load")
      ("name", po::value(&name), "the servant's name, for its log")
      ("svc-conf", po::value(&svc_conf), "servant configuration file (JSON; may name \"module\")")
      ("work-dir", po::value(&work_dir), "working directory");
  return desc;
}

const char* const EXIT_CODES_TEXT =
    "exit status:\n"
    "  0  the request was answered (the answer says whether the task succeeded)\n"
    "  1  no answer could be given (one line on stderr says why)\n"
    "  2  usage error (the usage follows on stderr)\n"
    "  5  the agent configuration is missing, unreadable or not valid\n";

int serve(const std::string& config_path, const std::string& module_option, const std::string& name,
          const std::string& svc_conf, const std::string& work_dir, int argc, char** argv) {
  // Only the answer goes to stdout: everything else written there by
  // mistake lands on stderr. The answer's descriptor is close-on-exec, so
  // no program the servant starts holds the job's pipe open.
  int reply_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  ::dup2(2, 1);
  servant_log::install_stderr_writer();
  if (reply_fd < 0 || !follow_parent()) return 1;
  // Asked to end, the servant cancels its work: a restore rolls its disks
  // back rather than leaving them half written.
  if (!install_termination_as_cancel()) {
    ACE_ERROR((LM_ERROR, "Servant: cannot install its signal handlers.\n"));
    return 1;
  }

  if (!work_dir.empty() && ::chdir(work_dir.c_str()) != 0) {
    ACE_ERROR((LM_ERROR, "Servant %s: cannot enter %s: %m\n", name.c_str(), work_dir.c_str()));
    return 1;
  }
  const char* env_config = std::getenv("CLOUDOS_AGENT_CONFIG");
  if ((!config_path.empty() || (env_config != nullptr && *env_config != '\0')) &&
      !Agent_Config::init(config_path)) {
    return program_info::EXIT_CONFIG;
  }

  First_Error first_error;
  auto channel = std::make_shared<Reply_Channel>(reply_fd, first_error);
  std::string line;
  std::getline(std::cin, line);
  json::Value value;
  if (!json::load(line, value)) {
    ACE_ERROR((LM_ERROR, "Servant %s: the request is not JSON.\n", name.c_str()));
    channel->send_error(json::Value(), JSON_RPC_PARSE_ERROR);
    return 1;
  }
  std::string why;
  std::shared_ptr<JSON_RPC_Request> request =
      JSON_RPC_Request::from(JSON_RPC_Object::parse(value, &why));
  if (!request) {
    ACE_ERROR((LM_ERROR, "Servant %s: not a JSON-RPC request: %s.\n", name.c_str(),
               why.empty() ? "not a request" : why.c_str()));
    json::Value id = value.is_object() && value.contains("id") ? value["id"] : json::Value();
    channel->send_error(id.is_string() || id.is_number() ? id : json::Value(),
                        JSON_RPC_INVALID_REQUEST);
    return 1;
  }
  if (request->method() != METHOD) {
    ACE_ERROR((LM_ERROR, "Servant %s: unknown method '%s'.\n", name.c_str(),
               request->method().c_str()));
    channel->send_error(request->id(), JSON_RPC_METHOD_NOT_FOUND);
    return 1;
  }

  std::string module = module_path(module_option, svc_conf);
  void* library = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::string message = "Failed to load module " + module + ": " + ::dlerror();
    ACE_ERROR((LM_ERROR, "%s\n", message.c_str()));
    channel->send_error(request->id(), JSON_RPC_INTERNAL_ERROR, message);
    return 1;
  }
  auto factory = reinterpret_cast<JSON_RPC_Handler_Factory>(::dlsym(library, FACTORY));
  if (factory == nullptr) {
    std::string message = "Module " + module + " has no " + FACTORY + ".";
    ACE_ERROR((LM_ERROR, "%s\n", message.c_str()));
    channel->send_error(request->id(), JSON_RPC_INTERNAL_ERROR, message);
    return 1;
  }
  JSON_RPC_Handler_Destroyer destroy = nullptr;
  JSON_RPC_Handler* handler = factory(&destroy);
  if (handler == nullptr || destroy == nullptr) {
    std::string message = "Module " + module + " made no cloudos.execute handler.";
    ACE_ERROR((LM_ERROR, "%s\n", message.c_str()));
    channel->send_error(request->id(), JSON_RPC_INTERNAL_ERROR, message);
    if (handler != nullptr && destroy != nullptr) destroy(handler);
    return 1;
  }
  if (handler->init(argc, argv) != 0) {
    ACE_ERROR((LM_ERROR, "Servant %s: the handler failed to initialize.\n", name.c_str()));
    channel->send_error(request->id(), JSON_RPC_INTERNAL_ERROR, "The handler failed to initialize.");
    destroy(handler);
    return 1;
  }
  ACE_DEBUG((LM_DEBUG, "Servant %s: handling %s with %s.\n", name.c_str(), METHOD, module.c_str()));
  handler->handle_object(std::weak_ptr<JSON_RPC_Channel>(channel), request);
  if (channel->sent() == 0) {
    ACE_ERROR((LM_ERROR, "Servant %s: the handler sent no answer.\n", name.c_str()));
    channel->send_error(request->id(), JSON_RPC_INTERNAL_ERROR, "The handler sent no answer.");
  }
  handler->fini();
  destroy(handler);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path, module_option, name = "servant", svc_conf, work_dir;
  po::options_description desc = options(config_path, module_option, name, svc_conf, work_dir);
  po::variables_map vm;
  std::string usage_error;
  try {
    po::store(po::parse_command_line(argc, argv, desc), vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    usage_error = e.what();
  }
  // --help and --version answer on stdout, before stdout becomes the reply's.
  if (usage_error.empty() && vm.count("help")) {
    std::cout << desc << "\n" << EXIT_CODES_TEXT << std::endl;
    return 0;
  }
  if (usage_error.empty() && vm.count("version")) {
    std::cout << program_info::version_line("cloudos-servant") << std::endl;
    return 0;
  }
  if (!usage_error.empty()) {
    std::cerr << "cloudos-servant: " << usage_error << "\n" << desc << "\n" << EXIT_CODES_TEXT << std::endl;
    return program_info::EXIT_USAGE;
  }
  return serve(config_path, module_option, name, svc_conf, work_dir, argc, argv);
}
