/*
 * Turns one HTTP body holding a JSON-RPC call or batch into the reply text, running each call
 * through its registered handler. dispatch() bounds nesting, parses, splits batches and restores
 * ids. call_i() validates a call, checks the caller's role against
 * Websvc_Accounts::required_role(), and runs the handler with a Keep_Channel that captures its
 * answer. It then passes the outcome to audit_i(). While a handler runs, the caller sits in a
 * thread-local that handlers read through current_caller().
 */
#include "agent/cloudos-websvc/websvc_dispatcher.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <ace/Log_Msg.h>

#include "framework/json/json.h"
#include "framework/jsonrpc/json_rpc_channel.h"
#include "framework/util/strings.h"

namespace {

// Keeps the first message a handler sends.
class Keep_Channel : public JSON_RPC_Channel {
 public:
  // Only the first message is kept, but every send is counted, so call_i() can tell whether a
  // handler sent anything at all. A send always reports success.
  int send(const JSON_RPC_Object& object) override {
    json::Value message = object.dump();
    std::lock_guard<std::mutex> guard(mutex_);
    if (kept_.is_null()) kept_ = std::move(message);
    count_sent_i();
    return 0;
  }
  // Moves the kept answer out. call_i() calls it once, after the handler returns.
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
  // Only string or number ids are echoed. Anything else gives null, the id JSON-RPC uses when a
  // request's id cannot be determined.
  if (it == message.end() || !(it->is_string() || it->is_number())) return json::Value();
  return *it;
}

// The text of each numeric "id" that does not survive as a 64-bit
// integer (a real, or an integer past 64 bits), by the index of its call
// (0 for a single call): the parser hands such numbers over with their text.
class Id_Texts : public nlohmann::json_sax<json::Value> {
 public:
  // Keyed by call index: 0 for a single call, otherwise the call's position in the batch.
  std::map<std::size_t, std::string> texts;

  bool null() override { return value_i(nullptr); }
  bool boolean(bool) override { return value_i(nullptr); }
  bool number_integer(number_integer_t) override { return value_i(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value_i(nullptr); }
  bool number_float(number_float_t, const string_t& text) override { return value_i(&text); }
  bool string(string_t&) override { return value_i(nullptr); }
  bool binary(binary_t&) override { return value_i(nullptr); }
  bool start_object(std::size_t) override { return open_i(true); }
  bool end_object() override { return close_i(); }
  bool start_array(std::size_t) override { return open_i(false); }
  bool end_array() override { return close_i(); }
  bool key(string_t& name) override {
    // Only an "id" key placed directly in a call object arms the capture. An "id" nested deeper,
    // such as inside params, is ignored.
    id_next_ = call_level_i() && name == "id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // True inside the object of a call: the top level, or an element of a
  // top-level array.
  bool call_level_i() const {
    // open_ is the stack of open containers: [object] is a single call, and [array, object] is a
    // call inside a batch.
    return (open_.size() == 1 && open_[0]) || (open_.size() == 2 && !open_[0] && open_[1]);
  }
  void element_i() {
    // Counts each value that starts directly in the top-level array, objects included, since
    // open_i() calls this before pushing. In the batch [{...}, {"id": 1.5}], the second object
    // makes elements_ 2, so its id text goes under index 1.
    if (open_.size() == 1 && !open_[0]) ++elements_;
  }
  bool value_i(const string_t* text) {
    // Only floats come with text. Every value, captured or not, clears id_next_ so a later value
    // is never taken for the id.
    if (id_next_ && text != nullptr) texts[elements_ == 0 ? 0 : elements_ - 1] = *text;
    id_next_ = false;
    element_i();
    return true;
  }
  bool open_i(bool object) {
    id_next_ = false;
    element_i();
    open_.push_back(object);
    return true;
  }
  bool close_i() {
    open_.pop_back();
    return true;
  }

  std::vector<bool> open_;  // true: an object
  std::size_t elements_ = 0;  // elements of a top-level array seen
  bool id_next_ = false;
};

// Looks through the parsed value first, so the second, event-driven parse runs only for bodies
// that have such an id.
bool has_real_id(const json::Value& value) {
  if (value.is_array()) {
    for (const json::Value& call : value) {
      if (has_real_id(call)) return true;
    }
    return false;
  }
  return value.is_object() && value.contains("id") && value["id"].is_number_float();
}

// Puts back the sent text of the ids in `texts` into the reply text of
// `answers` (one answer, or one per call in `calls` order): each such id
// goes out as a marker string no request can know, which is then replaced.
std::string with_id_texts(json::Value answers, const std::vector<std::size_t>& calls,
                          const std::map<std::size_t, std::string>& texts) {
  // Each marker is serialized with json::dump before it is used as a search key. That way it
  // matches the escaped form the control character takes in the reply.
  const std::string marker = "\x01" + uuid_string() + "-";
  std::map<std::string, std::string> replace;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto text = texts.find(calls[i]);
    json::Value& answer = answers.is_array() ? answers[i] : answers;
    // `calls` maps answer i back to its call: with calls {0, 2}, answers[1] looks up texts[2]. An
    // answer whose id is not a float, such as an error with a null id, is left alone.
    if (text == texts.end() || !answer.is_object() || !answer.contains("id") || !answer["id"].is_number_float()) {
      continue;
    }
    std::string id = marker + std::to_string(i);
    answer["id"] = id;
    replace[json::dump(json::Value(id))] = text->second;
  }
  std::string reply = json::dump(answers);
  // The raw text goes in without quotes, so the number reappears exactly as sent rather than
  // re-printed from a double, where 1.10 would come back as 1.1.
  for (const auto& kv : replace) {
    std::string::size_type at = reply.find(kv.first);
    if (at != std::string::npos) reply.replace(at, kv.first.size(), kv.second);
  }
  return reply;
}

// The caller of the call this thread is running, or null outside a dispatch.
thread_local const Websvc_Accounts::Caller* tls_caller = nullptr;

// Names the caller on this thread for as long as it lives.
class Caller_Scope {
 public:
  // Saves the previous value and restores it on destruction, so a dispatch nested on the same
  // thread gets its outer caller back.
  explicit Caller_Scope(const Websvc_Accounts::Caller* caller) : saved_(tls_caller) { tls_caller = caller; }
  ~Caller_Scope() { tls_caller = saved_; }

 private:
  const Websvc_Accounts::Caller* saved_;
};

}  // namespace

// Null when no call is running on this thread, or when dispatch() was given no caller.
const Websvc_Accounts::Caller* Websvc_Dispatcher::current_caller() { return tls_caller; }

// Returns false when there is nothing to send back, that is when every call was a notification.
// Parse errors and bad batches always get a reply.
bool Websvc_Dispatcher::dispatch(const std::string& body, std::string& reply,
                                 const Websvc_Accounts::Caller* caller) const {
  json::Value value;
  // Depth is checked on the raw text before parsing, so a deeply nested body is refused without
  // being built.
  if (json::nested_deeper_than(body, static_cast<int>(MAX_DEPTH))) {
    reply = json::dump(error(json::Value(), JSON_RPC_PARSE_ERROR,
                             "Parse error: nested deeper than " + std::to_string(MAX_DEPTH) + " levels"));
    return true;
  }
  if (!json::load(body, value)) {
    reply = json::dump(error(json::Value(), JSON_RPC_PARSE_ERROR));
    return true;
  }
  Id_Texts ids;
  if (has_real_id(value)) json::Value::sax_parse(body, &ids);
  if (!value.is_array()) {
    json::Value answer = call_i(value, caller);
    if (answer.is_null()) return false;
    reply = ids.texts.empty() ? json::dump(answer) : with_id_texts(std::move(answer), {0}, ids.texts);
    return true;
  }
  // An empty or oversized batch gets one error with a null id, not one error per call.
  if (value.empty() || value.size() > MAX_BATCH) {
    std::string why = value.empty() ? "Invalid Request: empty batch"
                                    : "Invalid Request: a batch holds at most " + std::to_string(MAX_BATCH) + " calls";
    reply = json::dump(error(json::Value(), JSON_RPC_INVALID_REQUEST, why));
    return true;
  }
  // Null answers from notifications are skipped, and `calls` records which call each remaining
  // answer came from.
  json::Value answers = json::Value::array();
  std::vector<std::size_t> calls;  // the call of each answer
  for (std::size_t i = 0; i < value.size(); ++i) {
    json::Value answer = call_i(value[i], caller);
    if (answer.is_null()) continue;
    answers.push_back(std::move(answer));
    calls.push_back(i);
  }
  if (answers.empty()) return false;
  reply = ids.texts.empty() ? json::dump(answers) : with_id_texts(std::move(answers), calls, ids.texts);
  return true;
}

// Only methods that changes() reports are recorded, whatever the outcome. A FORBIDDEN error code
// marks the record "denied", and any other error marks it "error". Without a caller, the user is
// recorded as empty.
void Websvc_Dispatcher::audit_i(const Websvc_Accounts::Caller* caller, const JSON_RPC_Request& request,
                                const json::Value& answer) const {
  if (audit_ == nullptr || !Websvc_Accounts::changes(request.method())) return;
  std::string outcome = "ok", message;
  if (answer.is_object() && answer.contains("error") && answer["error"].is_object()) {
    const json::Value& e = answer["error"];
    outcome = e.value("code", 0) == FORBIDDEN ? "denied" : "error";
    message = e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : "";
  }
  audit_->record(caller != nullptr ? caller->user : std::string(), request.method(), request.params(), outcome,
                 message);
}

// Each call gives its JSON answer, or null when nothing is to be sent.
json::Value Websvc_Dispatcher::call_i(const json::Value& message, const Websvc_Accounts::Caller* caller) const {
  std::string why;
  std::shared_ptr<JSON_RPC_Request> request = JSON_RPC_Request::from(JSON_RPC_Object::parse(message, &why));
  if (!request) {
    if (why.empty()) why = "a JSON-RPC call must be a request";
    return error(id_of(message), JSON_RPC_INVALID_REQUEST, "Invalid Request: " + why);
  }
  // A call without an "id" member is a notification. It is still run and audited; only its answer
  // is dropped.
  const bool notification = !message.contains("id");
  JSON_RPC_Handler* handler = methods_.find(request->method());
  if (handler == nullptr) {
    if (notification) return json::Value();
    return error(request->id(), JSON_RPC_METHOD_NOT_FOUND, "Method not found: " + request->method());
  }
  // A null caller skips the role check. Roles compare by enum value, so an operator (2) passes a
  // viewer (1) method but not an admin (3) one.
  if (caller != nullptr) {
    Websvc_Accounts::Role needed = Websvc_Accounts::required_role(request->method());
    if (caller->role < needed) {
      json::Value refused = error(request->id(), FORBIDDEN,
                                  "Forbidden: " + request->method() + " needs the " +
                                      Websvc_Accounts::role_name(needed) + " role; " + caller->user + " is " +
                                      Websvc_Accounts::role_name(caller->role) + ".");
      audit_i(caller, *request, refused);
      return notification ? json::Value() : refused;
    }
  }
  // The scope lasts until call_i() returns, so it covers the handler and the audit record.
  Caller_Scope scope(caller);
  auto channel = std::make_shared<Keep_Channel>();
  json::Value answer;
  try {
    // The handler answers by sending on the channel. An exception is logged and leaves the answer
    // null.
    handler->handle_object(std::weak_ptr<JSON_RPC_Channel>(channel), request);
    answer = channel->take();
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "The handler of %s failed: %s\n", log_text(request->method()).c_str(),
               log_text(e.what()).c_str()));
  } catch (...) {
    ACE_ERROR((LM_ERROR, "The handler of %s failed.\n", log_text(request->method()).c_str()));
  }
  // A handler that threw or sent nothing yields an internal error. The "sent no answer" line is
  // logged only when nothing at all was sent.
  if (answer.is_null()) {
    if (channel->sent() == 0) {
      ACE_ERROR((LM_ERROR, "The handler of %s sent no answer.\n", log_text(request->method()).c_str()));
    }
    answer = error(request->id(), JSON_RPC_INTERNAL_ERROR, "The handler sent no answer.");
  }
  audit_i(caller, *request, answer);
  if (notification) return json::Value();
  return answer;
}
