// cloudos-servant: loads the module, builds its cloudos.execute handler
// from the export _make_JSON_RPC_CloudOS_Execute_Handler, answers the one
// JSON-RPC request read from stdin with one line on stdout, and logs on
// stderr (tagged lines the job side reads back). See docs/job-definition.md.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <ace/Log_Msg.h>
#include <boost/program_options.hpp>

#include "framework/agent/agent_config.h"
#include "framework/agent/path_conf.h"
#include "framework/json/json.h"
#include "framework/jsonrpc/json_rpc.h"
#include "framework/jsonrpc/json_rpc_channel.h"
#include "framework/jsonrpc/json_rpc_handler.h"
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

}  // namespace

int main(int argc, char** argv) {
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

  std::string config_path, module_option, name = "servant", svc_conf, work_dir;
  po::options_description desc("usage: cloudos-servant [options] < REQUEST");
  desc.add_options()("help,h", "this help")
      ("config", po::value(&config_path), "agent configuration (default: $CLOUDOS_AGENT_CONFIG)")
      ("module", po::value(&module_option), "the module to load")
      ("name", po::value(&name), "the servant's name, for its log")
      ("svc-conf", po::value(&svc_conf), "servant configuration file (JSON; may name \"module\")")
      ("work-dir", po::value(&work_dir), "working directory");
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, desc), vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "cloudos-servant: %s\n", e.what()));
    return 2;
  }
  if (vm.count("help")) {
    std::cerr << desc << std::endl;
    return 0;
  }
  if (!work_dir.empty() && ::chdir(work_dir.c_str()) != 0) {
    ACE_ERROR((LM_ERROR, "Servant %s: cannot enter %s: %m\n", name.c_str(), work_dir.c_str()));
    return 1;
  }
  const char* env_config = std::getenv("CLOUDOS_AGENT_CONFIG");
  if ((!config_path.empty() || (env_config != nullptr && *env_config != '\0')) &&
      !Agent_Config::init(config_path)) {
    return 1;
  }

  auto channel = std::make_shared<JSON_RPC_Stream_Channel>(reply_fd);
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
