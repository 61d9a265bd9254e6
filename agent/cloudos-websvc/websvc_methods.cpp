/*
 * Loads a shared module and builds, from the factory symbols it exports, the handler object for
 * each JSON-RPC method in a fixed table, keyed by method name for find(). Each factory returns an
 * object and fills in the destroyer that must free it; both are kept in made_ so release_i() can
 * finish and destroy them in reverse order before closing the module. The instance handler is not
 * itself a JSON-RPC handler, so it is wrapped in Instances_Method, which answers
 * "cloudos.instances". load() replaces whatever an earlier load made, and the destructor releases
 * everything.
 */
#include "agent/cloudos-websvc/websvc_methods.h"

#include <dlfcn.h>

#include <mutex>

#include <ace/Log_Msg.h>

namespace {

// A factory takes the address of a Destroyer, fills it with the function that frees the object,
// and returns the object.
typedef void (*Destroyer)(void*);
typedef void* (*Factory)(Destroyer*);

struct Handler_Export {
  const char* method;
  const char* factory;
};

// Each row pairs a served method name with the exported factory symbol that makes its handler.
const Handler_Export HANDLER_EXPORTS[] = {
    {"cloudos.onestor.login", "_make_JSON_RPC_CloudOS_OneStor_Login_Handler"},
    {"cloudos.uca.ping", "_make_JSON_RPC_CloudOS_UCA_Ping_Handler"},
    {"cloudos.uca.list", "_make_JSON_RPC_CloudOS_List_Handler"},
    {"cloudos.uca.storage", "_make_JSON_RPC_CloudOS_UCA_Stor_Desc_Handler"},
    {"cloudos.uca.vm", "_make_JSON_RPC_CloudOS_UCA_VM_Desc_Handler"},
};
const char* const INSTANCES_METHOD = "cloudos.instances";
const char* const INSTANCES_FACTORY = "_make_CloudOS_Instance_Handler";

// "cloudos.instances": the instances the module's instance handler
// announces, each with its state: [{"type", "name", "uuid", "options",
// "state"}]. Params are not read. The instance handler is called under a
// lock of its own: the agent's contract does not ask it to be reentrant.
class Instances_Method : public JSON_RPC_Thread_Handler {
 public:
  explicit Instances_Method(Instance_Handler& handler) : handler_(handler) {}

 protected:
  // Answers only request objects (anything else gives -1); rows are built under the lock, and the
  // response is sent after it is released.
  int handle_object_i(const std::shared_ptr<JSON_RPC_Channel>& channel,
                      const std::shared_ptr<JSON_RPC_Object>& object) override {
    std::shared_ptr<JSON_RPC_Request> request = JSON_RPC_Request::from(object);
    if (!request) return -1;
    json::Array rows;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      Instance_Map instances;
      if (handler_.probe_instances(instances) != 0) {
        return channel->send_error(request->id(), JSON_RPC_INTERNAL_ERROR, "Failed to probe instances.");
      }
      for (const auto& kv : instances) {
        if (!kv.second) continue;
        std::string state;
        // A state that cannot be read is reported as an empty string, not as an error.
        if (handler_.get_state(kv.first.c_str(), state) != 0) state.clear();
        rows.push_back(json::Object{{"type", kv.second->type},
                                    {"name", kv.second->name},
                                    {"uuid", kv.second->uuid},
                                    {"options", kv.second->options},
                                    {"state", state}});
      }
    }
    JSON_RPC_Response response(*request);
    response.result() = std::move(rows);
    return channel->send(response);
  }

 private:
  Instance_Handler& handler_;
  std::mutex mutex_;
};

}  // namespace

Websvc_Methods::~Websvc_Methods() { release_i(); }

bool Websvc_Methods::load(const std::string& path) {
  // RTLD_NOW makes unresolved symbols fail here rather than at the first call.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to load module %s: %s\n", path.c_str(), ::dlerror()));
    return false;
  }
  // The old module is released only once the new one has opened, so a failed open leaves the
  // methods already loaded in service.
  release_i();
  library_ = library;
  return load([library](const char* symbol) { return ::dlsym(library, symbol); });
}

bool Websvc_Methods::load(const Resolver& resolve) {
  for (const Handler_Export& e : HANDLER_EXPORTS) {
    Made made;
    if (!make_i(resolve, e.factory, made)) return false;
    // The factories of this table are relied on to return JSON_RPC_Handler objects.
    auto* handler = static_cast<JSON_RPC_Handler*>(made.object);
    if (handler->init(0, nullptr) != 0) {
      ACE_ERROR((LM_ERROR, "The handler of %s failed to initialize.\n", e.method));
      made.destroy(made.object);
      return false;
    }
    made_.push_back(made);
    handlers_[e.method] = handler;
  }
  Made made;
  if (!make_i(resolve, INSTANCES_FACTORY, made)) return false;
  // Recorded in made_ before init so that release_i() finishes and destroys it even when init
  // fails.
  instance_handler_ = static_cast<Instance_Handler*>(made.object);
  made_.push_back(made);
  if (instance_handler_->init(0, nullptr) != 0) {
    ACE_ERROR((LM_ERROR, "The instance handler failed to initialize.\n"));
    return false;
  }
  instances_method_.reset(new Instances_Method(*instance_handler_));
  handlers_[INSTANCES_METHOD] = instances_method_.get();
  return true;
}

bool Websvc_Methods::make_i(const Resolver& resolve, const char* factory, Made& made) {
  auto make = reinterpret_cast<Factory>(resolve(factory));
  if (make == nullptr) {
    ACE_ERROR((LM_ERROR, "The module has no %s.\n", factory));
    return false;
  }
  // The factory writes its destroyer through the pointer; both results must be non-null to count
  // as made.
  made.object = make(&made.destroy);
  if (made.object == nullptr || made.destroy == nullptr) {
    ACE_ERROR((LM_ERROR, "The module's %s made nothing.\n", factory));
    if (made.object != nullptr && made.destroy != nullptr) made.destroy(made.object);
    return false;
  }
  return true;
}

JSON_RPC_Handler* Websvc_Methods::find(const std::string& method) const {
  auto it = handlers_.find(method);
  return it == handlers_.end() ? nullptr : it->second;
}

std::vector<std::string> Websvc_Methods::names() const {
  std::vector<std::string> out;
  for (const auto& kv : handlers_) out.push_back(kv.first);
  return out;
}

void Websvc_Methods::release_i() {
  handlers_.clear();
  instances_method_.reset();
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    // Identified by pointer because fini() must be called through its own type; every other entry
    // is a JSON_RPC_Handler.
    if (it->object == instance_handler_) {
      instance_handler_->fini();
    } else {
      static_cast<JSON_RPC_Handler*>(it->object)->fini();
    }
    it->destroy(it->object);
  }
  made_.clear();
  instance_handler_ = nullptr;
  // Closed last, because the destroyers called above live in the module.
  if (library_ != nullptr) ::dlclose(library_);
  library_ = nullptr;
}
