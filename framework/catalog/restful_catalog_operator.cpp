/*
 * Talks to the backup daemon's catalog through its own JSON client. get_view runs a named view
 * query and returns its rows; commit posts a backup set document. The constructor sets up the
 * client once. If setup fails, ready_ stays false and both calls return false without sending
 * anything. Both calls go through Upstream_JSON_RESTful_Client::call with the configured retry
 * time.
 */
#include "framework/catalog/restful_catalog_operator.h"

#include <ace/Log_Msg.h>

#include "framework/upstream/upstream_json_restful_client.h"

RESTful_Catalog_Operator::RESTful_Catalog_Operator(const std::string& host, int port, bool ssl,
                                                   const std::string& access_key,
                                                   int timeout_seconds, int retry_seconds)
    : client_(true), retry_seconds_(retry_seconds) {
  // The result of setup decides whether any request is ever sent.
  ready_ = Upstream_JSON_RESTful_Client::setup(client_, host, port, ssl, access_key);
  // Seconds become milliseconds (30 gives 30000); zero or less leaves the client's own timeout.
  if (timeout_seconds > 0) client_.set_timeouts(0, timeout_seconds * 1000L);
  // View replies can be large, so their size is capped.
  client_.set_max_reply_bytes(MAX_VIEW_REPLY_BYTES);
}

bool RESTful_Catalog_Operator::get_view(const std::string& type, const std::string& view,
                                        const json::Object& query, json::Value& rows) {
  if (!ready_) return false;
  // Type and view are URL-encoded, so each stays a single path segment whatever characters it
  // holds.
  HTTP_Request request("GET", "/d2/r/catalog/" + HTTP_Request::url_encode(type) + "/" +
                                  HTTP_Request::url_encode(view));
  for (const auto& kv : query) {
    // One value that is not a string stops the whole query before any request is sent.
    if (!kv.second.is_string()) {
      ACE_ERROR((LM_ERROR, "Failed to query catalog view %s: '%s' is not a string.\n",
                 view.c_str(), kv.first.c_str()));
      return false;
    }
    request.append_query(kv.first, kv.second.get<std::string>());
  }
  CGI_Response response;
  json::Value reply;
  if (!Upstream_JSON_RESTful_Client::call(client_, request, nullptr, response, reply,
                                          retry_seconds_)) {
    ACE_ERROR((LM_ERROR, "Failed to query catalog view %s: status %d, %s\n", view.c_str(),
               response.status(), JSON_Dump(reply).c_str()));
    return false;
  }
  // A call that succeeds but brings no "rows" array still fails, and `rows` is left unchanged.
  if (!reply.is_object() || !reply.contains("rows") || !reply["rows"].is_array()) {
    ACE_ERROR((LM_ERROR, "Failed to query catalog view %s: no rows in %s\n", view.c_str(),
               JSON_Dump(reply).c_str()));
    return false;
  }
  // Moving hands over the array without copying it.
  rows = std::move(reply["rows"]);
  return true;
}

// The wait flag is ignored: every commit waits for its call.
bool RESTful_Catalog_Operator::commit(const json::Value& document, bool /*wait*/) {
  if (!ready_) return false;
  HTTP_Request request("POST", "/d2/r/catalog/cloudos");
  CGI_Response response;
  json::Value reply;
  // backupd stores a set once: a retry of the same document (after a lost
  // reply) is answered 200, a different document under the same uuid 409.
  if (!Upstream_JSON_RESTful_Client::call(client_, request, &document, response, reply,
                                          retry_seconds_)) {
    ACE_ERROR((LM_ERROR, "Failed to commit backup set: status %d, %s\n", response.status(),
               JSON_Dump(reply).c_str()));
    return false;
  }
  // Other success statuses pass without a log line. The reply's set_uuid is optional, so the
  // message may name an empty uuid.
  if (response.status() == 200) {
    std::string set_uuid;
    json::extract_ptr(reply, "/set_uuid", set_uuid, false);
    ACE_DEBUG((LM_INFO, "Backup set %s was already committed with the same document.\n",
               set_uuid.c_str()));
  }
  return true;
}
