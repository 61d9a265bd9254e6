#include "agent/cloudos-websvc/websvc_dispatcher.h"

#include <memory>
#include <mutex>
#include <vector>

#include <ace/Log_Msg.h>

#include "framework/json/json.h"
#include "framework/jsonrpc/json_rpc_channel.h"

namespace {

// Keeps the first message a handler sends.
class Keep_Channel : public JSON_RPC_Channel {
 public:
  int send(const JSON_RPC_Object& object) override {
    json::Value message = object.dump();
    std::lock_guard<std::mutex> guard(mutex_);
    if (kept_.is_null()) kept_ = std::move(message);
    count_sent_i();
    return 0;
  }
  json::Value take() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::move(kept_);
  }

 private:
  std::mutex mutex_;
  json::Value kept_;
};

json::Value error(const json::Value& id, int code, const std::string& message = std::string()) {
  return JSON_RPC_Error(id, code, message).dump();
}

// The id of a message that is not a valid request, when it has a usable one.
json::Value id_of(const json::Value& message) {
  if (!message.is_object()) return json::Value();
  auto it = message.find("id");
  if (it == message.end() || !(it->is_string() || it->is_number())) return json::Value();
  return *it;
}

}  // namespace

bool Websvc_Dispatcher::dispatch(const std::string& body, std::string& reply) const {
  json::Value value;
  if (json::nested_deeper_than(body, static_cast<int>(MAX_DEPTH))) {
    reply = json::dump(error(json::Value(), JSON_RPC_PARSE_ERROR,
                             "Parse error: nested deeper than " + std::to_string(MAX_DEPTH) + " levels"));
    return true;
  }
  if (!json::load(body, value)) {
    reply = json::dump(error(json::Value(), JSON_RPC_PARSE_ERROR));
    return true;
  }
  if (!value.is_array()) {
    json::Value answer = call_i(value);
    if (answer.is_null()) return false;
    reply = json::dump(answer);
    return true;
  }
  if (value.empty() || value.size() > MAX_BATCH) {
    std::string why = value.empty() ? "Invalid Request: empty batch"
                                    : "Invalid Request: a batch holds at most " + std::to_string(MAX_BATCH) + " calls";
    reply = json::dump(error(json::Value(), JSON_RPC_INVALID_REQUEST, why));
    return true;
  }
  json::Value answers = json::Value::array();
  for (const json::Value& message : value) {
    json::Value answer = call_i(message);
    if (!answer.is_null()) answers.push_back(std::move(answer));
  }
  if (answers.empty()) return false;
  reply = json::dump(answers);
  return true;
}

json::Value Websvc_Dispatcher::call_i(const json::Value& message) const {
  std::string why;
  std::shared_ptr<JSON_RPC_Request> request = JSON_RPC_Request::from(JSON_RPC_Object::parse(message, &why));
  if (!request) {
    if (why.empty()) why = "a JSON-RPC call must be a request";
    return error(id_of(message), JSON_RPC_INVALID_REQUEST, "Invalid Request: " + why);
  }
  const bool notification = !message.contains("id");
  JSON_RPC_Handler* handler = methods_.find(request->method());
  if (handler == nullptr) {
    if (notification) return json::Value();
    return error(request->id(), JSON_RPC_METHOD_NOT_FOUND, "Method not found: " + request->method());
  }
  auto channel = std::make_shared<Keep_Channel>();
  json::Value answer;
  try {
    handler->handle_object(std::weak_ptr<JSON_RPC_Channel>(channel), request);
    answer = channel->take();
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "The handler of %s failed: %s\n", request->method().c_str(), e.what()));
  } catch (...) {
    ACE_ERROR((LM_ERROR, "The handler of %s failed.\n", request->method().c_str()));
  }
  if (answer.is_null()) {
    if (channel->sent() == 0) {
      ACE_ERROR((LM_ERROR, "The handler of %s sent no answer.\n", request->method().c_str()));
    }
    answer = error(request->id(), JSON_RPC_INTERNAL_ERROR, "The handler sent no answer.");
  }
  if (notification) return json::Value();
  return answer;
}
