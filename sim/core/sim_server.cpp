/*
 * Runs the simulator's HTTP server. The constructor loads the state through each platform and
 * collects their routes, and start() binds a loopback port and serves on a thread of its own. Each
 * non-admin request goes through dispatch_i, which records it in the bounded log, takes a matching
 * injected fault, and then answers with the fault or hands the request to the first route whose
 * method and regex match. The log, faults, sequence counter and state document share mutex_, and
 * route handlers run while holding it.
 */
#include "sim/core/sim_server.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include <ace/Log_Msg.h>
#include <httplib.h>

#include "framework/http/http_request.h"
#include "framework/http/http_server.h"

namespace sim {

namespace {

// Header fields httplib adds to a request itself; not sent by the client.
bool added_by_server(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// Splits the raw query on '&' and each item at its first '='. An item without '=' gets an empty
// value, empty items such as the middle of "a=1&&b=2" are skipped, and duplicate names are kept in
// order.
Pairs parse_query(const std::string& query) {
  Pairs out;
  std::string::size_type start = 0;
  // After a trailing '&', start equals the size and yields one empty item, which is skipped; an
  // empty query yields no pairs.
  while (start <= query.size() && !query.empty()) {
    std::string::size_type end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string item = query.substr(start, end - start);
    if (!item.empty()) {
      std::string::size_type eq = item.find('=');
      std::string name = item.substr(0, eq);
      std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
      out.emplace_back(HTTP_Request::url_decode(name, true), HTTP_Request::url_decode(value, true));
    }
    start = end + 1;
  }
  return out;
}

// Accepts "localhost", "::1" and any address text beginning with "127."; start() refuses every
// other host.
bool loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.compare(0, 4, "127.") == 0;
}

// Copies a reply into httplib's response: the status, the extra headers, then either text_body as
// text/plain or the JSON body serialized as application/json.
void send_i(const Sim_Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& h : reply.headers) res.set_header(h.first.c_str(), h.second);
  if (reply.text) {
    res.set_content(reply.text_body, "text/plain");
  } else {
    res.set_content(json::dump(reply.body), "application/json");
  }
}

json::Value admin_error(const std::string& message) { return {{"error", message}}; }

}  // namespace

// Delegates to the two-argument constructor with the full platform list.
Sim_Server::Sim_Server(json::Value state) : Sim_Server(std::move(state), make_platforms()) {}

Sim_Server::Sim_Server(json::Value state, std::vector<std::unique_ptr<Sim_Platform>> platforms)
    : platforms_(std::move(platforms)) {
  // The state is loaded before it is moved, so the platforms' defaults are written into it. On
  // failure state_ keeps its default value and error_ holds the reason that start() logs.
  state_ok_ = load_state_i(state, error_);
  if (state_ok_) state_ = std::move(state);
  // Routes are registered even when the state failed to load; start() then refuses to serve until
  // set_state succeeds.
  for (auto& p : platforms_) p->register_routes(*this);
}

Sim_Server::~Sim_Server() { stop(); }

bool Sim_Server::read_state_file(const std::string& path, json::Value& state,
                                 std::string& error) {
  // Stream and parser exceptions become an error string, so a bad file makes this return false
  // instead of throwing.
  try {
    std::ifstream in(path);
    if (!in) {
      error = "cannot open " + path;
      return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string why;
    if (!json::load(text.str(), state, why)) {
      error = path + " is not JSON: " + why;
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    error = "cannot read " + path + ": " + e.what();
    return false;
  }
}

bool Sim_Server::load_state_i(json::Value& state, std::string& error) {
  // The state is outside input: a platform loader that throws fails the
  // load, it does not end the process.
  try {
    // A null document is taken as an object with no sections, so each platform completes its own
    // defaults.
    if (state.is_null()) state = json::Object();
    if (!state.is_object()) {
      error = "the state is not a JSON object";
      return false;
    }
    for (auto& p : platforms_) {
      // operator[] creates an absent section, and the platform validates and fills it in place, so
      // the caller's document ends up holding the defaults.
      json::Value& section = state[p->name()];
      if (section.is_null()) section = json::Object();
      std::string why;
      // The first platform that refuses stops the load, and its name prefixes the reason, e.g.
      // "onestor: the onestor section must be an object".
      if (!p->load(section, why)) {
        error = std::string(p->name()) + ": " + why;
        return false;
      }
    }
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

void Sim_Server::route(const std::string& method, const std::string& pattern, Handler handler) {
  // The pattern is compiled once here, so an invalid regex throws std::regex_error to the caller.
  // route_i tries the routes in registration order.
  routes_.push_back(Route{method, std::regex(pattern), std::move(handler)});
}

int Sim_Server::start() { return start(Options()); }

int Sim_Server::start(const Options& options) {
  // A second start() while already serving returns the current port and ignores the new options.
  if (http_) return port_;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Raised to at least 1, so dispatch_i's trimming always keeps the newest request.
    max_logged_ = std::max<std::size_t>(1, options.max_logged_requests);
  }
  if (!state_ok_) {
    ACE_ERROR((LM_ERROR, "Invalid simulator state: %s\n", error_.c_str()));
    return -1;
  }
  if (!loopback(options.host)) {
    error_ = "the simulator listens on loopback addresses only, not " + options.host;
    ACE_ERROR((LM_ERROR, "%s\n", error_.c_str()));
    return -1;
  }
  // The simulator is bounded like every server we run (HTTP_Server); its
  // bodies (state, faults) may be larger than a daemon's.
  HTTP_Server::Limits limits;
  // 64 MiB.
  limits.max_body_bytes = 64u << 20;
  // Setting either file selects HTTPS; is_valid() below reports whether that server could be
  // built.
  if (!options.tls_cert_file.empty() || !options.tls_key_file.empty()) {
    http_.reset(new HTTP_Server(options.tls_cert_file, options.tls_key_file, limits));
  } else {
    http_.reset(new HTTP_Server(limits));
  }
  if (!http_->is_valid()) {
    error_ = "cannot set up the HTTPS server with the given certificate and key";
    ACE_ERROR((LM_ERROR, "%s\n", error_.c_str()));
    http_.reset();
    return -1;
  }
  http_->set_keep_alive_timeout(1);
  http_->set_tcp_nodelay(true);
  // The admin handlers are added before the ".*" catch-alls, so httplib matches /_sim paths to
  // them first and they bypass the log and the faults.
  register_admin_i();
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { dispatch_i(req, res); };
  http_->Get(".*", dispatch);
  http_->Post(".*", dispatch);
  http_->Put(".*", dispatch);
  http_->Delete(".*", dispatch);
  http_->Patch(".*", dispatch);

  // Port 0 asks for any free port, which bind_to_any_port returns; a fixed port is reported as
  // itself on success and as -1 on failure.
  port_ = options.port == 0 ? http_->bind_to_any_port(options.host)
                            : (http_->bind_to_port(options.host, options.port) ? options.port : -1);
  if (port_ <= 0) {
    error_ = "cannot listen on " + options.host + " port " + std::to_string(options.port);
    ACE_ERROR((LM_ERROR, "%s\n", error_.c_str()));
    http_.reset();
    port_ = -1;
    return -1;
  }
  // listen_after_bind blocks on the new thread; the wait below makes start() return only once the
  // server is running.
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void Sim_Server::stop() {
  if (!http_) return;
  // http_->stop() ends listen_after_bind so the join can finish, and http_ is released only after
  // the join because the thread still uses it.
  http_->stop();
  if (thread_.joinable()) thread_.join();
  http_.reset();
}

void Sim_Server::register_admin_i() {
  http_->Get("/_sim/requests", [this](const httplib::Request&, httplib::Response& res) {
    json::Value list = json::Array();
    for (const Sim_Request& r : requests()) list.push_back(r.to_json());
    send_i(Sim_Reply::json_reply(200, {{"requests", list}}), res);
  });
  auto reset = [this](const httplib::Request&, httplib::Response& res) {
    clear_requests();
    send_i(Sim_Reply::json_reply(200, json::Object()), res);
  };
  http_->Delete("/_sim/requests", reset);
  http_->Post("/_sim/requests/reset", reset);
  http_->Get("/_sim/faults", [this](const httplib::Request&, httplib::Response& res) {
    json::Value list = json::Array();
    for (const Sim_Fault& f : faults()) list.push_back(f.to_json());
    send_i(Sim_Reply::json_reply(200, {{"faults", list}}), res);
  });
  http_->Post("/_sim/faults", [this](const httplib::Request& req, httplib::Response& res) {
    json::Value body;
    Sim_Fault fault;
    std::string error = "the body is not JSON";
    // error starts as the JSON message, and from_json replaces it only when the body parsed, so
    // the short-circuit reports the right cause.
    if (!json::load(req.body, body) || !Sim_Fault::from_json(body, fault, error)) {
      send_i(Sim_Reply::json_reply(400, admin_error(error)), res);
      return;
    }
    inject_fault(fault);
    // Answers the number of faults now pending, including the one just added.
    send_i(Sim_Reply::json_reply(200, {{"faults", faults().size()}}), res);
  });
  http_->Delete("/_sim/faults", [this](const httplib::Request&, httplib::Response& res) {
    clear_faults();
    send_i(Sim_Reply::json_reply(200, json::Object()), res);
  });
  http_->Get("/_sim/state", [this](const httplib::Request&, httplib::Response& res) {
    send_i(Sim_Reply::json_reply(200, state()), res);
  });
  http_->Put("/_sim/state", [this](const httplib::Request& req, httplib::Response& res) {
    json::Value body;
    std::string error = "the body is not JSON";
    // As with faults, the preset message stands when the body is not JSON; otherwise set_state
    // supplies the platform's reason.
    if (!json::load(req.body, body) || !set_state(std::move(body), &error)) {
      send_i(Sim_Reply::json_reply(400, admin_error(error)), res);
      return;
    }
    send_i(Sim_Reply::json_reply(200, json::Object()), res);
  });
}

// Builds the logged record first. Then, in one critical section, it assigns the next sequence
// number, appends the record, trims the oldest entries and takes a matching fault, so sequence
// order and log order agree.
void Sim_Server::dispatch_i(const httplib::Request& req, httplib::Response& res) {
  Sim_Request request;
  request.method = req.method;
  request.path = req.path;
  std::string::size_type q = req.target.find('?');
  // req.path holds only the path, so the raw query is cut from the target after its '?'.
  if (q != std::string::npos) request.query = req.target.substr(q + 1);
  request.params = parse_query(request.query);
  for (const auto& h : req.headers) {
    if (!added_by_server(h.first)) request.headers.emplace_back(h.first, h.second);
  }
  request.body = req.body;

  Sim_Fault fault;
  bool faulted = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    request.seq = ++seq_;
    log_.push_back(request);
    while (log_.size() > max_logged_) log_.pop_front();
    faulted = take_fault_i(request.method, request.path, fault);
  }
  // The delay is slept outside the lock, so other requests and admin calls proceed meanwhile.
  if (faulted && fault.delay_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(fault.delay_ms));
  }
  Sim_Reply reply;
  if (faulted && fault.status != 0) {
    reply.status = fault.status;
    // A fault body that does not parse as JSON is sent verbatim as text/plain.
    if (!json::load(fault.body, reply.body)) {
      reply.text = true;
      reply.text_body = fault.body;
    }
  } else {
    // route_i takes mutex_ itself, so it is called here without the lock.
    reply = route_i(request);
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The answered status is written back by sequence number, scanning from the newest end. If
    // trimming has already dropped the entry, no status is recorded.
    for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
      if (it->seq == request.seq) {
        it->status = reply.status;
        break;
      }
    }
  }
  send_i(reply, res);
}

// Runs with mutex_ held and checks faults in insertion order. An empty method matches any method,
// while the path must be equal exactly. A match with skip left uses up one skip and the search
// goes on, so that request can still hit a later fault. With times 2 the fault applies twice and
// is then erased; a negative times never runs out. out is copied before the erase.
bool Sim_Server::take_fault_i(const std::string& method, const std::string& path, Sim_Fault& out) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if ((!it->method.empty() && it->method != method) || it->path != path) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    out = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return true;
  }
  return false;
}

// The first route whose method is equal and whose regex matches the whole path answers.
// captures[0] is the whole path and [1..] are the groups. The handler runs under mutex_, so it may
// change state_ while other requests and accessors wait.
Sim_Reply Sim_Server::route_i(Sim_Request& request) {
  for (const Route& r : routes_) {
    std::smatch m;
    if (r.method != request.method || !std::regex_match(request.path, m, r.pattern)) continue;
    Sim_Call call{request, {}, port_};
    for (size_t i = 0; i < m.size(); ++i) call.captures.push_back(m[i].str());
    std::lock_guard<std::mutex> guard(mutex_);
    return r.handler(call, state_);
  }
  // When no route matches, the answer is a 404 in the platforms' Status/Message/Detail shape.
  return Sim_Reply::json_reply(
      404, {{"Status", "Failed"},
            {"Message", "No such API: " + request.method + " " + request.path},
            {"Detail", nullptr}});
}

std::vector<Sim_Request> Sim_Server::requests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  // Returns a copy of the log, oldest first, so callers can read it without holding the lock.
  return std::vector<Sim_Request>(log_.begin(), log_.end());
}

void Sim_Server::clear_requests() {
  std::lock_guard<std::mutex> guard(mutex_);
  log_.clear();
}

void Sim_Server::inject_fault(const Sim_Fault& fault) {
  std::lock_guard<std::mutex> guard(mutex_);
  faults_.push_back(fault);
}

void Sim_Server::clear_faults() {
  std::lock_guard<std::mutex> guard(mutex_);
  faults_.clear();
}

std::vector<Sim_Fault> Sim_Server::faults() const {
  std::lock_guard<std::mutex> guard(mutex_);
  // The copies show the skip and times left at this moment.
  return faults_;
}

json::Value Sim_Server::state() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return state_;
}

// The new document is loaded and completed outside the lock and swapped in only on success, so a
// failed load leaves state_ unchanged. A successful call also sets state_ok_, so a server whose
// first state failed can then start.
bool Sim_Server::set_state(json::Value state, std::string* error) {
  std::string why;
  if (!load_state_i(state, why)) {
    if (error != nullptr) *error = why;
    return false;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  state_ = std::move(state);
  state_ok_ = true;
  return true;
}

}  // namespace sim
