#include "framework/catalog/restful_catalog_operator.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <ace/Log_Msg.h>

#include "framework/catalog/upstream_json_restful_client.h"

RESTful_Catalog_Operator::RESTful_Catalog_Operator(const std::string& host, int port, bool ssl,
                                                   const std::string& access_key,
                                                   int timeout_seconds, int retry_seconds)
    : client_(true), retry_seconds_(retry_seconds) {
  ready_ = Upstream_JSON_RESTful_Client::setup(client_, host, port, ssl, access_key);
  if (timeout_seconds > 0) client_.set_timeouts(0, timeout_seconds * 1000L);
}

bool RESTful_Catalog_Operator::get_view(const std::string& type, const std::string& view,
                                        const json::Object& query, json::Value& rows) {
  if (!ready_) return false;
  HTTP_Request request("GET", "/d2/r/catalog/" + HTTP_Request::url_encode(type) + "/" +
                                  HTTP_Request::url_encode(view));
  for (const auto& kv : query) {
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
  if (!reply.is_object() || !reply.contains("rows") || !reply["rows"].is_array()) {
    ACE_ERROR((LM_ERROR, "Failed to query catalog view %s: no rows in %s\n", view.c_str(),
               JSON_Dump(reply).c_str()));
    return false;
  }
  rows = std::move(reply["rows"]);
  return true;
}

bool RESTful_Catalog_Operator::commit(const json::Value& document, bool /*wait*/) {
  if (!ready_) return false;
  HTTP_Request request("POST", "/d2/r/catalog/cloudos");
  CGI_Response response;
  json::Value reply;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(retry_seconds_, 0));
  bool retried = false;
  for (;;) {
    if (client_.send(request, &document, &response, &reply)) return true;
    // A set uuid is new for every run: a conflict after a lost reply means
    // the earlier attempt was recorded.
    if (response.status() == 409 && retried) return true;
    bool transient = response.status() == 0 || response.status() >= 500;
    if (!transient || std::chrono::steady_clock::now() >= deadline) break;
    retried = true;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ACE_ERROR((LM_ERROR, "Failed to commit backup set: status %d, %s\n", response.status(),
             JSON_Dump(reply).c_str()));
  return false;
}
