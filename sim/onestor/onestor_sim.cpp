/*
 * Simulates a storage platform's login and two cluster queries over the "onestor" state section.
 * load() validates users and clusters and fills in defaults, so the handlers read fields without
 * further checks. login stores a new token mapped to the user name under "sessions" and returns it
 * as a cookie. The cluster routes look that cookie up and answer 401 without it. Replies wrap
 * results in {"data","message","errorcode"}, except login's 200 answers.
 */
#include "sim/onestor/onestor_sim.h"

#include <stdexcept>

#include "framework/util/strings.h"

namespace sim {

const char* const OneStor_Sim::SESSION_COOKIE = "onestor_session";

namespace {

// The handlers get the whole state, and this returns the section that load() has already created.
json::Value& section_of(json::Value& state) { return state["onestor"]; }

Sim_Reply answer(int status, json::Value data, const std::string& message = "",
                 const std::string& errorcode = "") {
  return Sim_Reply::json_reply(
      status, {{"data", std::move(data)}, {"message", message}, {"errorcode", errorcode}});
}

// The value of cookie `name` in the request's Cookie header, or "".
std::string cookie(const Sim_Call& call, const std::string& name) {
  const std::string* header = call.header("Cookie");
  if (header == nullptr) return std::string();
  std::string::size_type at = 0;
  while (at < header->size()) {
    std::string::size_type end = header->find(';', at);
    if (end == std::string::npos) end = header->size();
    std::string pair = header->substr(at, end - at);
    std::string::size_type first = pair.find_first_not_of(' ');
    if (first != std::string::npos) pair.erase(0, first);
    std::string::size_type eq = pair.find('=');
    if (eq != std::string::npos && pair.compare(0, eq, name) == 0) return pair.substr(eq + 1);
    at = end + 1;
  }
  return std::string();
}

// The user of the request's live session, or null after filling `reply`.
const json::Value* session_user(const Sim_Call& call, json::Value& section, Sim_Reply& reply) {
  // Sessions live in the state document, so PUT /_sim/state can create or drop them. An unknown
  // token gets the same 401 as a missing one.
  std::string token = cookie(call, OneStor_Sim::SESSION_COOKIE);
  json::Value& sessions = section["sessions"];
  if (token.empty() || !sessions.contains(token)) {
    reply = answer(401, nullptr, "Please log in first.", "NOT_LOGGED_IN");
    return nullptr;
  }
  // Points at the session's value, the user name stored by login.
  return &sessions[token];
}

const json::Value* find_cluster(json::Value& section, const std::string& id) {
  for (const json::Value& c : section["clusters"]) {
    if (c["id"] == id) return &c;
  }
  return nullptr;
}

Sim_Reply login(const Sim_Call& call, json::Value& state) {
  json::Value& section = section_of(state);
  json::Value body;
  std::string username, password;
  // Any body that is not an object with string username and password gets a 400.
  if (!json::load(call.request.body, body) || !body.is_object() ||
      !body["username"].is_string() || !body["password"].is_string()) {
    return answer(400, nullptr, "username and password are required.", "INVALID_PARAMETER");
  }
  username = body["username"];
  password = body["password"];
  // Users are searched in order by name, and the first user with that name decides. A wrong
  // password stops the search with the same 401 as an unknown name, so the reply does not tell the
  // two apart.
  for (const json::Value& user : section["users"]) {
    if (user["username"] != username) continue;
    if (user["password"] != password) break;
    // get<bool>() relies on load() having made "locked" a boolean.
    if (user["locked"].get<bool>()) {
      // A refusal in a 2xx reply, as the platform does for locked users.
      return Sim_Reply::json_reply(200, {{"message", "The user is locked."},
                                         {"errorcode", "USER_LOCKED"},
                                         {"user_type", user["user_type"]},
                                         {"password_expired_warn", false}});
    }
    // Each successful login adds one more session; earlier sessions of the same user are kept.
    std::string token = uuid_string();
    section["sessions"][token] = username;
    Sim_Reply reply = Sim_Reply::json_reply(200, {{"message", ""},
                                                  {"errorcode", ""},
                                                  {"user_type", user["user_type"]},
                                                  {"password_expired_warn", user["password_expired_warn"]}});
    // The cookie carries the token back, and session_user reads it from the Cookie header on later
    // calls.
    reply.headers.emplace_back("Set-Cookie", std::string(OneStor_Sim::SESSION_COOKIE) + "=" + token +
                                                 "; Path=/; HttpOnly");
    return reply;
  }
  return answer(401, nullptr, "The user name or password is wrong.", "USER_OR_PASSWORD_ERROR");
}

Sim_Reply version(const Sim_Call& call, json::Value& state) {
  json::Value& section = section_of(state);
  Sim_Reply reply;
  if (session_user(call, section, reply) == nullptr) return reply;
  // captures.at(1) is the cluster id taken from the route's ([^/]+) group.
  const json::Value* cluster = find_cluster(section, call.captures.at(1));
  if (cluster == nullptr) return answer(404, nullptr, "No such cluster.", "CLUSTER_NOT_FOUND");
  return answer(200, {{"version", (*cluster)["version"]}});
}

Sim_Reply cluster_config(const Sim_Call& call, json::Value& state) {
  json::Value& section = section_of(state);
  Sim_Reply reply;
  if (session_user(call, section, reply) == nullptr) return reply;
  const json::Value* cluster = find_cluster(section, call.captures.at(1));
  if (cluster == nullptr) return answer(404, nullptr, "No such cluster.", "CLUSTER_NOT_FOUND");
  return answer(200, {{"conf", (*cluster)["conf"]}, {"keyring", (*cluster)["keyring"]}});
}

// Throws instead of returning, so load()'s single catch turns the first bad entry into the error
// text.
void require_string(const json::Value& obj, const char* name, const char* what) {
  if (!obj.is_object() || !obj.contains(name) || !obj[name].is_string()) {
    throw std::domain_error(std::string("onestor ") + what + " needs a string '" + name + "'");
  }
}

}  // namespace

// Validates in place and fills defaults: user_type "admin", and false for locked and
// password_expired_warn. A "sessions" value that is not an object is replaced by an empty one; an
// existing object is kept across reloads.
bool OneStor_Sim::load(json::Value& section, std::string& error) {
  try {
    if (section.is_null()) section = json::Object();
    if (!section.is_object()) throw std::domain_error("the onestor section must be an object");
    // A missing list becomes an empty array, and a present one of another type fails the load.
    for (const char* list : {"users", "clusters"}) {
      if (!section.contains(list)) section[list] = json::Array();
      if (!section[list].is_array()) throw std::domain_error(std::string("onestor '") + list + "' must be an array");
    }
    for (json::Value& user : section["users"]) {
      require_string(user, "username", "user");
      require_string(user, "password", "user");
      if (!user.contains("user_type")) user["user_type"] = "admin";
      if (!user.contains("locked")) user["locked"] = false;
      if (!user.contains("password_expired_warn")) user["password_expired_warn"] = false;
      if (!user["locked"].is_boolean() || !user["password_expired_warn"].is_boolean()) {
        throw std::domain_error("onestor user flags 'locked' and 'password_expired_warn' are booleans");
      }
    }
    for (json::Value& cluster : section["clusters"]) {
      require_string(cluster, "id", "cluster");
      require_string(cluster, "version", "cluster");
      require_string(cluster, "conf", "cluster");
      require_string(cluster, "keyring", "cluster");
    }
    if (!section.contains("sessions") || !section["sessions"].is_object()) {
      section["sessions"] = json::Object();
    }
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

// Patterns must match the whole path, so a cluster id is exactly one path segment.
void OneStor_Sim::register_routes(Sim_Server& server) {
  server.route("POST", "/api/v1/auth/login", login);
  server.route("GET", "/api/v3/onestor/([^/]+)/plat/version", version);
  server.route("GET", "/api/v3/onestor/([^/]+)/plat/clusterconfig", cluster_config);
}

}  // namespace sim
