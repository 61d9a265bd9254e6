/*
 * Drives a OneStor management session over a JSON REST transport. reset() stores the address and
 * credentials, sets up the transport with the agent's TLS settings, and logs in; the result
 * becomes logged_in_. The cluster queries check logged_in_ before sending anything and rely on the
 * session cookie that the login left in the transport. Cluster ids go through cluster_segment
 * before they enter a URL path. Failure paths log the reply through reply_text rather than the raw
 * body.
 */
#include "cloudos/onestor/onestor_restful_client.h"

#include <ace/Log_Msg.h>

#include "framework/agent/agent_tls.h"
#include "framework/log/check.h"
#include "framework/util/plain_name.h"
#include "framework/util/secrets.h"

namespace cloudos {

namespace {

// A reply for a log line: its JSON, secrets masked and cut short; never
// the raw body, which may hold a keyring.
std::string reply_text(const CGI_Response& response, const json::Value& reply) {
  const std::string& body = response.body();
  std::size_t first = body.find_first_not_of(" \t\r\n");
  // A body that is only whitespace or starts with "null" counts as empty. For example, a body of "
  // \n" gives first == npos, so a null reply is not reported as "not JSON".
  bool empty_or_null = first == std::string::npos || body.compare(first, 4, "null") == 0;
  if (reply.is_null() && !empty_or_null) {
    return "not JSON, " + std::to_string(body.size()) + " bytes";
  }
  return log_json(reply);
}

// The cluster id as one path segment: it can neither leave it nor add a
// query. False (logged) for an id that is not a plain name.
bool cluster_segment(const std::string& cluster_id, std::string& segment) {
  if (url_path_segment(cluster_id, segment)) return true;
  ACE_ERROR((LM_ERROR, "Refused OneStor cluster id '%s': not a plain name.\n", cluster_id.c_str()));
  return false;
}

}  // namespace

OneStor_RESTful_Client::OneStor_RESTful_Client() : restful_client_(true) {}

OneStor_RESTful_Client::OneStor_RESTful_Client(const std::string& host, u_short port, bool ssl,
                                               const std::string& username,
                                               const secure_string& password)
    : OneStor_RESTful_Client() {
  reset(host, port, ssl, username, password);
}

OneStor_RESTful_Client::~OneStor_RESTful_Client() {
  if (logged_in_) {
    logout();
    logged_in_ = false;
  }
}

bool OneStor_RESTful_Client::reset(const std::string& host, u_short port, bool ssl,
                                   const std::string& username, const secure_string& password) {
  port_ = port;
  host_ = host;
  username_ = username;
  password_ = password;
  restful_client_.reset(host, port, ssl);
  apply_agent_tls(restful_client_);
  restful_client_.streaming(false);
  // Every reset overwrites logged_in_, so a failed rebind leaves the client unusable even when an
  // earlier login had succeeded.
  logged_in_ = login();
  return logged_in_;
}

bool OneStor_RESTful_Client::login() {
  Login_Result result;
  return login(result) && result.message.empty() && result.errorcode.empty();
}

bool OneStor_RESTful_Client::login(Login_Result& result) {
  json::Value body = json::Object{{"username", username_}, {"password", password_.str()}};
  HTTP_Request request("POST", "/api/v1/auth/login");
  CGI_Response response;
  json::Value reply;
  // The cookie jar is cleared before the post, so a rebind to another host never sends the
  // previous session's cookie with the new credentials.
  restful_client_.clear_cookie();
  bool ok = restful_client_.post(request, &body, response, &reply);
  // The password is wiped from the request body right after the post, on both the success and the
  // failure path.
  wipe_member(body, "password");
  // On success the reply must also load as an object; a success without one returns false and logs
  // nothing.
  if (ok) return reply.is_object() && result.load(reply);
  // The server's error body is kept when it loads; otherwise the fixed message and code fill the
  // result.
  if (!(reply.is_object() && result.load(reply))) {
    result.message = "Failed to login into OneStor server.";
    result.errorcode = "UNKNOWN_ERROR";
  }
  ACE_ERROR((LM_ERROR, "Failed to login into OneStor server: response (%s), response status (%d).\n",
             reply_text(response, reply).c_str(), response.status()));
  return false;
}

bool OneStor_RESTful_Client::logout() { return false; }

bool OneStor_RESTful_Client::cluster_version(const std::string& cluster_id, std::string& version) {
  CHECK_TRUE_RETURN(logged_in_, false);
  std::string segment;
  // The id is checked before the request path is built, so a refused id sends nothing.
  if (!cluster_segment(cluster_id, segment)) return false;
  HTTP_Request request("GET", "/api/v3/onestor/" + segment + "/plat/version");
  CGI_Response response;
  json::Value reply;
  if (!restful_client_.get(request, response, &reply)) {
    ACE_ERROR((LM_ERROR, "Failed to get cluster version: response (%s), response status (%d).\n",
               reply_text(response, reply).c_str(), response.status()));
    return false;
  }
  try {
    // A reply without /data/version throws here and is reported as false.
    json::extract_ptr(reply, "/data/version", version);
    return true;
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to get cluster version: %s\n", e.what()));
    return false;
  }
}

bool OneStor_RESTful_Client::cluster_config(const std::string& cluster_id, Cluster_Config& config) {
  CHECK_TRUE_RETURN(logged_in_, false);
  std::string segment;
  if (!cluster_segment(cluster_id, segment)) return false;
  HTTP_Request request("GET", "/api/v3/onestor/" + segment + "/plat/clusterconfig");
  CGI_Response response;
  json::Value reply;
  if (!restful_client_.get(request, response, &reply)) {
    ACE_ERROR((LM_ERROR, "Failed to get cluster config: response (%s), response status (%d).\n",
               reply_text(response, reply).c_str(), response.status()));
    return false;
  }
  // Parsing the reply is left to Cluster_Config's operator<<, and its result is returned as is.
  return config << reply;
}

OneStor_RESTful_Client::operator bool() const {
  return static_cast<bool>(restful_client_) && logged_in_;
}

}  // namespace cloudos
