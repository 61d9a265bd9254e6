// What a simulated platform route sees of one request, what it answers, and
// the record of a received request kept in the simulator's log.
#ifndef SIM_CORE_SIM_TYPES_H
#define SIM_CORE_SIM_TYPES_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "framework/json/json.h"

namespace sim {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A received request: query pairs decoded and in the order sent; header
// names as sent (looked up case-insensitively).
struct Sim_Request {
  std::uint64_t seq = 0;
  std::string method;
  std::string path;
  std::string query;  // raw query text, as sent
  Pairs params;       // decoded query pairs, in order
  Pairs headers;
  std::string body;
  int status = 0;  // status answered

  const std::string* param(const std::string& name) const;
  const std::string* header(const std::string& name) const;
  // {"seq","method","path","query","params":[[n,v],...],"headers":{...},
  //  "body","json" (the body parsed, when it is JSON),"status"}
  json::Value to_json() const;
};

// One call handed to a route: the request, the route's regex captures and
// the port the simulator listens on.
struct Sim_Call {
  const Sim_Request& request;
  std::vector<std::string> captures;  // [1..n] of the route pattern
  int server_port = 0;

  const std::string* param(const std::string& name) const { return request.param(name); }
  const std::string* header(const std::string& name) const { return request.header(name); }
};

// A route's answer: JSON (the usual case) or text, with extra header fields.
struct Sim_Reply {
  int status = 200;
  json::Value body;
  bool text = false;         // send text_body instead of body, as text/plain
  std::string text_body;
  Pairs headers;

  static Sim_Reply json_reply(int status, json::Value body) {
    Sim_Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
};

// A fault injected into one route. Applied to the next `times` requests
// whose method (any when empty) and path match, after the first `skip` of
// them have passed untouched; `times` < 0 applies until
// cleared. The request waits `delay_ms`; then, when `status` is not 0, it is
// answered with status and `body` (JSON text when it parses, else plain
// text) instead of the route; with `status` 0 the route answers after the
// delay.
struct Sim_Fault {
  std::string method;
  std::string path;
  int status = 0;
  std::string body;
  int delay_ms = 0;
  int times = 1;
  int skip = 0;  // matching requests let through before the fault applies

  // From {"method","path","status","body","delay_ms","times","skip"}; "path" is
  // required; "body" may be any JSON value (sent as its text) or a string.
  static bool from_json(const json::Value& v, Sim_Fault& out, std::string& error);
  json::Value to_json() const;
};

}  // namespace sim

#endif
