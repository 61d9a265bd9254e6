/*
 * Reads and writes JSON-RPC 2.0 messages. parse() checks the version and id, then chooses the kind
 * by which member is present, in the order method, error, result, and builds the matching
 * subclass. The from() helpers turn a shared base pointer back into a subclass after checking
 * kind(). Each dump() rebuilds the wire object with "jsonrpc": "2.0" and the id.
 */
#include "framework/jsonrpc/json_rpc.h"

#include <stdexcept>

namespace {

bool valid_id(const json::Value& id) { return id.is_null() || id.is_string() || id.is_number(); }

}  // namespace

std::shared_ptr<JSON_RPC_Object> JSON_RPC_Object::parse(const json::Value& value,
                                                        std::string* error) {
  auto fail = [error](const char* why) {
    if (error != nullptr) *error = why;
    return std::shared_ptr<JSON_RPC_Object>();
  };
  if (!value.is_object()) return fail("a JSON-RPC message must be an object");
  const json::Object& obj = value.get_ref<const json::Object&>();
  auto version = obj.find("jsonrpc");
  // The value must equal the string "2.0"; the number 2.0 or any other text fails.
  if (version == obj.end() || version->second != "2.0") return fail("member 'jsonrpc' must be \"2.0\"");
  // An absent id stays null, the same as an explicit null.
  json::Value id;
  auto id_it = obj.find("id");
  if (id_it != obj.end()) {
    if (!valid_id(id_it->second)) return fail("member 'id' must be a number, a string or null");
    id = id_it->second;
  }
  auto method = obj.find("method");
  // A method takes precedence over error and result, so a message holding several of them is read
  // as a request.
  if (method != obj.end()) {
    if (!method->second.is_string()) return fail("member 'method' must be a string");
    json::Value params;
    auto p = obj.find("params");
    // Absent params stay null, and dump() then leaves them out.
    if (p != obj.end()) params = p->second;
    return std::make_shared<JSON_RPC_Request>(method->second.get<std::string>(), params, id);
  }
  auto err = obj.find("error");
  if (err != obj.end()) {
    if (!err->second.is_object()) return fail("member 'error' must be an object");
    const json::Object& e = err->second.get_ref<const json::Object&>();
    int code = 0;
    std::string message;
    json::Value data;
    try {
      // extract() throws when code is missing or does not fit an int, or when message is missing
      // or not a string; both cases map to one error text.
      json::extract(e, "code", code);
      json::extract(e, "message", message);
    } catch (const std::exception& ex) {
      return fail("member 'error' must hold an integer 'code' and a string 'message'");
    }
    auto d = e.find("data");
    if (d != e.end()) data = d->second;
    // The constructor replaces an empty message with the code's default text.
    auto out = std::make_shared<JSON_RPC_Error>(id, code, message, data);
    return out;
  }
  auto result = obj.find("result");
  // The member is found even when its value is null, so {"jsonrpc":"2.0","result":null,"id":1} is
  // a response.
  if (result != obj.end()) {
    auto out = std::make_shared<JSON_RPC_Response>();
    out->id(id);
    out->result() = result->second;
    return out;
  }
  return fail("a JSON-RPC message needs 'method', 'result' or 'error'");
}

JSON_RPC_Request::JSON_RPC_Request(const std::string& method, const json::Value& params,
                                   const json::Value& id)
    : method_(method), params_(params) {
  id_ = id;
}

json::Value JSON_RPC_Request::dump() const {
  // The id is written even when it is null.
  json::Object out{{"jsonrpc", "2.0"}, {"method", method_}, {"id", id_}};
  if (!params_.is_null()) out["params"] = params_;
  return out;
}

std::shared_ptr<JSON_RPC_Request> JSON_RPC_Request::from(
    const std::shared_ptr<JSON_RPC_Object>& object) {
  if (!object || !object->is_request()) return nullptr;
  // The kind check ensures the object is a JSON_RPC_Request, which is what the static cast relies
  // on.
  return std::static_pointer_cast<JSON_RPC_Request>(object);
}

json::Value JSON_RPC_Response::dump() const {
  return json::Object{{"jsonrpc", "2.0"}, {"result", result_}, {"id", id_}};
}

std::shared_ptr<JSON_RPC_Response> JSON_RPC_Response::from(
    const std::shared_ptr<JSON_RPC_Object>& object) {
  if (!object || !object->is_response()) return nullptr;
  return std::static_pointer_cast<JSON_RPC_Response>(object);
}

JSON_RPC_Error::JSON_RPC_Error(const json::Value& id, int code, const std::string& message,
                               const json::Value& data)
    : code_(code), message_(message.empty() ? default_message(code) : message), data_(data) {
  id_ = id;
}

json::Value JSON_RPC_Error::dump() const {
  return json::Object{{"jsonrpc", "2.0"},
                      {"error", json::Object{{"code", code_}, {"message", message_}, {"data", data_}}},
                      {"id", id_}};
}

const char* JSON_RPC_Error::default_message(int code) {
  switch (code) {
    case JSON_RPC_PARSE_ERROR: return "Parse error";
    case JSON_RPC_INVALID_REQUEST: return "Invalid Request";
    case JSON_RPC_METHOD_NOT_FOUND: return "Method not found";
    case JSON_RPC_INVALID_PARAMS: return "Invalid params";
    case JSON_RPC_INTERNAL_ERROR: return "Internal error";
    // Codes outside the five listed, such as -32000, get "Server error".
    default: return "Server error";
  }
}

std::shared_ptr<JSON_RPC_Error> JSON_RPC_Error::from(const std::shared_ptr<JSON_RPC_Object>& object) {
  if (!object || !object->is_error()) return nullptr;
  return std::static_pointer_cast<JSON_RPC_Error>(object);
}
