// JSON-RPC 2.0 messages: request, response and error, with their JSON forms.
// A message is shared (std::shared_ptr) between whoever reads it; it is not
// changed after it is built, except by the one thread filling a response.
#ifndef FRAMEWORK_JSONRPC_JSON_RPC_H
#define FRAMEWORK_JSONRPC_JSON_RPC_H

#include <memory>
#include <string>

#include "framework/json/json.h"

// The codes of JSON-RPC 2.0.
enum JSON_RPC_Code {
  JSON_RPC_PARSE_ERROR = -32700,
  JSON_RPC_INVALID_REQUEST = -32600,
  JSON_RPC_METHOD_NOT_FOUND = -32601,
  JSON_RPC_INVALID_PARAMS = -32602,
  JSON_RPC_INTERNAL_ERROR = -32603,
};

class JSON_RPC_Request;
class JSON_RPC_Response;
class JSON_RPC_Error;

class JSON_RPC_Object {
 public:
  enum Kind { REQUEST, RESPONSE, ERROR };

  virtual ~JSON_RPC_Object() = default;
  virtual Kind kind() const = 0;
  bool is_request() const { return kind() == REQUEST; }
  bool is_response() const { return kind() == RESPONSE; }
  bool is_error() const { return kind() == ERROR; }

  // The id (number, string or null).
  const json::Value& id() const { return id_; }
  void id(const json::Value& value) { id_ = value; }

  // The message's JSON form, "jsonrpc": "2.0" included.
  virtual json::Value dump() const = 0;

  // Reads a JSON-RPC 2.0 message. Null, with `error` set when given, when
  // the value is not one.
  static std::shared_ptr<JSON_RPC_Object> parse(const json::Value& value,
                                                std::string* error = nullptr);

 protected:
  json::Value id_;
};

class JSON_RPC_Request : public JSON_RPC_Object {
 public:
  JSON_RPC_Request() = default;
  JSON_RPC_Request(const std::string& method, const json::Value& params, const json::Value& id);
  Kind kind() const override { return REQUEST; }
  json::Value dump() const override;

  const std::string& method() const { return method_; }
  // The params as sent (null when absent).
  const json::Value& params() const { return params_; }

  // The object as a request, or null.
  static std::shared_ptr<JSON_RPC_Request> from(const std::shared_ptr<JSON_RPC_Object>& object);

 private:
  std::string method_;
  json::Value params_;
};

class JSON_RPC_Response : public JSON_RPC_Object {
 public:
  JSON_RPC_Response() = default;
  // The response to `request` (its id), with a null result to fill.
  explicit JSON_RPC_Response(const JSON_RPC_Request& request) { id_ = request.id(); }
  Kind kind() const override { return RESPONSE; }
  json::Value dump() const override;

  json::Value& result() { return result_; }
  const json::Value& result() const { return result_; }

  static std::shared_ptr<JSON_RPC_Response> from(const std::shared_ptr<JSON_RPC_Object>& object);

 private:
  json::Value result_;
};

class JSON_RPC_Error : public JSON_RPC_Object {
 public:
  JSON_RPC_Error() = default;
  // An empty message becomes the code's default text.
  JSON_RPC_Error(const json::Value& id, int code, const std::string& message,
                 const json::Value& data = json::Value());
  Kind kind() const override { return ERROR; }
  json::Value dump() const override;

  int code() const { return code_; }
  const std::string& message() const { return message_; }
  const json::Value& data() const { return data_; }

  // "Parse error", "Invalid Request", "Method not found", "Invalid params",
  // "Internal error"; "Server error" for any other code.
  static const char* default_message(int code);

  static std::shared_ptr<JSON_RPC_Error> from(const std::shared_ptr<JSON_RPC_Object>& object);

 private:
  int code_ = JSON_RPC_INTERNAL_ERROR;
  std::string message_;
  json::Value data_;
};

#endif
