// One JSON-RPC method of the service itself, made from a function, and
// the checks of params the service's methods share.
#ifndef AGENT_CLOUDOS_WEBSVC_CONSOLE_METHOD_H
#define AGENT_CLOUDOS_WEBSVC_CONSOLE_METHOD_H

#include <functional>
#include <memory>
#include <string>

#include <ace/Log_Msg.h>

#include "agent/cloudos-websvc/console_jobs.h"
#include "framework/jsonrpc/json_rpc.h"
#include "framework/jsonrpc/json_rpc_handler.h"
#include "framework/util/strings.h"

namespace console_method {

using Call = std::function<json::Value(const json::Value& params)>;

// One method: its call gets the params (null when absent) and gives the
// result, or throws Console_Error for an error the caller may read.
class Console_Method : public JSON_RPC_Thread_Handler {
 public:
  Console_Method(const char* name, Call call) : name_(name), call_(std::move(call)) {}

 protected:
  int handle_object_i(const std::shared_ptr<JSON_RPC_Channel>& channel,
                      const std::shared_ptr<JSON_RPC_Object>& object) override {
    std::shared_ptr<JSON_RPC_Request> request = JSON_RPC_Request::from(object);
    if (!request) return -1;
    try {
      JSON_RPC_Response response(*request);
      response.result() = call_(request->params());
      return channel->send(response);
    } catch (const Console_Error& e) {
      return channel->send_error(request->id(), e.code(), e.what());
    } catch (const std::exception& e) {
      ACE_ERROR((LM_ERROR, "%s failed: %s\n", name_, log_text(e.what()).c_str()));
      return channel->send_error(request->id(), JSON_RPC_INTERNAL_ERROR, "Internal error.");
    }
  }

 private:
  const char* name_;
  Call call_;
};

[[noreturn]] inline void refuse(const std::string& message) {
  throw Console_Error(JSON_RPC_INVALID_PARAMS, "Invalid params: " + message);
}

inline const json::Value& object_params(const json::Value& params) {
  static const json::Value empty = json::Object();
  if (params.is_null()) return empty;
  if (!params.is_object()) refuse("params type must be object.");
  return params;
}

inline std::string string_param(const json::Value& params, const char* name) {
  auto it = params.find(name);
  if (it == params.end() || !it->is_string() || it->get_ref<const std::string&>().empty() ||
      it->get_ref<const std::string&>().size() > 128) {
    refuse(std::string("'") + name + "' is expected as string.");
  }
  return it->get<std::string>();
}


}  // namespace console_method

#endif
