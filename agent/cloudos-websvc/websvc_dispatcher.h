// JSON-RPC 2.0 over one HTTP body: a single call or a batch, answered with
// the text of the reply (a response, an error, or an array of them).
//
// - Text that is not JSON, or nests deeper than MAX_DEPTH: -32700.
// - A call that is not a request object, and an empty batch or one of more
//   than MAX_BATCH calls: -32600.
// - A method not served: -32601.
// - A notification (no "id") runs but is never answered; a body of
//   notifications only has no reply at all.
//
// Each call runs the method's handler on the calling thread with a channel
// of its own that keeps the handler's answer; the calls of a batch run one
// after the other and their answers come in the order of the calls. A
// handler that answers nothing or throws is answered -32603 here. Any
// number of threads may dispatch at once.
//
// With a caller (the account the server found for the request's token),
// each call is first checked against the role its method needs
// (Websvc_Accounts::required_role): a caller without it is answered
// -32003 "Forbidden: ...". Each call that changes something, refused or
// not, goes to the audit log when there is one. While a handler runs,
// current_caller() names the caller on that thread.
//
// A numeric id is echoed as the very text it was sent as: one that is not
// a 64-bit integer (2^64 and more, a fraction, an exponent) would
// otherwise come back as the nearest double.
#ifndef AGENT_CLOUDOS_WEBSVC_WEBSVC_DISPATCHER_H
#define AGENT_CLOUDOS_WEBSVC_WEBSVC_DISPATCHER_H

#include <string>

#include "agent/cloudos-websvc/websvc_accounts.h"
#include "agent/cloudos-websvc/websvc_audit.h"
#include "agent/cloudos-websvc/websvc_methods.h"
#include "framework/json/json.h"

class Websvc_Dispatcher {
 public:
  static const unsigned MAX_DEPTH = 64;
  static const unsigned MAX_BATCH = 32;
  static const int FORBIDDEN = -32003;

  explicit Websvc_Dispatcher(const Websvc_Methods& methods) : methods_(methods) {}

  // The reply to `body`; false when there is none to send (notifications
  // only).
  bool dispatch(const std::string& body, std::string& reply) const { return dispatch(body, reply, nullptr); }
  // The same for `caller` (null: no role is checked).
  bool dispatch(const std::string& body, std::string& reply, const Websvc_Accounts::Caller* caller) const;

  // Records calls that change something in `audit` (which must outlive
  // the dispatcher).
  void set_audit(Websvc_Audit* audit) { audit_ = audit; }

  // The caller of the call running on this thread; null outside a call or
  // without one.
  static const Websvc_Accounts::Caller* current_caller();

 private:
  // The answer to one call; null for a notification.
  json::Value call_i(const json::Value& message, const Websvc_Accounts::Caller* caller) const;
  void audit_i(const Websvc_Accounts::Caller* caller, const JSON_RPC_Request& request, const json::Value& answer) const;

  const Websvc_Methods& methods_;
  Websvc_Audit* audit_ = nullptr;
};

#endif
