/*
 * Implements lookups and JSON forms for the request record and the fault. Query parameters are
 * matched by exact name and header names without regard to case. Fault JSON is checked field by
 * field before it replaces the caller's fault.
 */
#include "sim/core/sim_types.h"

#include <strings.h>

namespace sim {

namespace {

// Returns the first pair with the name, or null. Comparing lengths first lets strncasecmp over
// name.size() bytes cover the whole name.
const std::string* find_pair(const Pairs& pairs, const std::string& name, bool any_case) {
  for (const auto& p : pairs) {
    bool same = any_case ? (p.first.size() == name.size() &&
                            ::strncasecmp(p.first.data(), name.data(), name.size()) == 0)
                         : p.first == name;
    if (same) return &p.second;
  }
  return nullptr;
}

}  // namespace

const std::string* Sim_Request::param(const std::string& name) const {
  return find_pair(params, name, false);
}

const std::string* Sim_Request::header(const std::string& name) const {
  return find_pair(headers, name, true);
}

json::Value Sim_Request::to_json() const {
  json::Value pairs = json::Array();
  for (const auto& p : params) pairs.push_back(json::Array{p.first, p.second});
  json::Value fields = json::Object();
  // Header names become object keys, so a repeated header keeps only its last value.
  for (const auto& h : headers) fields[h.first] = h.second;
  json::Value out = {{"seq", seq},         {"method", method}, {"path", path},
                     {"query", query},     {"params", pairs},  {"headers", fields},
                     {"body", body},       {"status", status}};
  json::Value parsed;
  // The "json" key appears only when the body is non-empty and parses.
  if (!body.empty() && json::load(body, parsed)) out["json"] = parsed;
  return out;
}

bool Sim_Fault::from_json(const json::Value& v, Sim_Fault& out, std::string& error) {
  try {
    const json::Object& obj = json::as_object(v);
    // Fields are read into a local fault, so out changes only after every check has passed.
    Sim_Fault f;
    json::extract(obj, "path", f.path, true);
    json::extract(obj, "method", f.method, false);
    json::extract(obj, "status", f.status, false);
    json::extract(obj, "delay_ms", f.delay_ms, false);
    json::extract(obj, "times", f.times, false);
    json::extract(obj, "skip", f.skip, false);
    auto body = obj.find("body");
    // A string body is kept as its text, and any other value, e.g. {"a":1}, is stored serialized.
    if (body != obj.end()) f.body = body->second.is_string() ? body->second.get<std::string>()
                                                             : json::dump(body->second);
    if (f.path.empty() || f.path[0] != '/') throw std::domain_error("fault path must start with '/'");
    if (f.status != 0 && (f.status < 100 || f.status > 599))
      throw std::domain_error("fault status must be 0 or 100..599");
    if (f.delay_ms < 0 || f.delay_ms > 600000)
      throw std::domain_error("fault delay_ms must be 0..600000");
    // A negative times is accepted and means until cleared; only 0 is refused.
    if (f.times == 0) throw std::domain_error("fault times must not be 0");
    if (f.skip < 0) throw std::domain_error("fault skip must not be negative");
    out = f;
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

json::Value Sim_Fault::to_json() const {
  return {{"method", method}, {"path", path},         {"status", status},
          {"body", body},     {"delay_ms", delay_ms}, {"times", times}, {"skip", skip}};
}

}  // namespace sim
