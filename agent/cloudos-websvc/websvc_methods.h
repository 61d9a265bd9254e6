// The JSON-RPC methods the web service serves, each backed by an object the
// module exports: the four management handlers and the instance handler's
// announcement.
//
//   cloudos.onestor.login   _make_JSON_RPC_CloudOS_OneStor_Login_Handler
//   cloudos.uca.ping        _make_JSON_RPC_CloudOS_UCA_Ping_Handler
//   cloudos.uca.list        _make_JSON_RPC_CloudOS_List_Handler
//   cloudos.uca.storage     _make_JSON_RPC_CloudOS_UCA_Stor_Desc_Handler
//   cloudos.uca.vm          _make_JSON_RPC_CloudOS_UCA_VM_Desc_Handler
//   cloudos.instances       _make_CloudOS_Instance_Handler
//
// One handler object per method serves every request; the module's
// handlers keep no state between requests, so any number of threads may
// call them at once. The object owns what it made (and the loaded module)
// and destroys it with the module's destroyers.
#ifndef AGENT_CLOUDOS_WEBSVC_WEBSVC_METHODS_H
#define AGENT_CLOUDOS_WEBSVC_WEBSVC_METHODS_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/instance/instance_handler.h"
#include "framework/jsonrpc/json_rpc_handler.h"

class Websvc_Methods {
 public:
  // Finds an exported factory by its symbol name; null when missing.
  using Resolver = std::function<void*(const char* symbol)>;

  Websvc_Methods() = default;
  ~Websvc_Methods();
  Websvc_Methods(const Websvc_Methods&) = delete;
  Websvc_Methods& operator=(const Websvc_Methods&) = delete;

  // Loads the module at `path` (dlopen) and makes every method's object
  // from its exports. False (logged) when the module or an export is
  // missing, or an object cannot be made or fails to initialize.
  bool load(const std::string& path);
  // The same with exports found by `resolve` (the module already linked
  // in, for tests).
  bool load(const Resolver& resolve);

  // Serves `method` with `handler`, which the caller keeps alive for as
  // long as this object serves it.
  void add(const std::string& method, JSON_RPC_Handler* handler) { handlers_[method] = handler; }

  // The handler of `method`, or null for a method not served.
  JSON_RPC_Handler* find(const std::string& method) const;
  // The methods served, sorted.
  std::vector<std::string> names() const;

 private:
  struct Made {
    void* object = nullptr;
    void (*destroy)(void*) = nullptr;
  };

  bool make_i(const Resolver& resolve, const char* factory, Made& made);
  void release_i();

  void* library_ = nullptr;
  std::vector<Made> made_;  // destroyed in reverse order
  std::map<std::string, JSON_RPC_Handler*> handlers_;
  Instance_Handler* instance_handler_ = nullptr;
  std::unique_ptr<JSON_RPC_Handler> instances_method_;
};

#endif
