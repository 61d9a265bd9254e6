/*
 * Two GET wrappers on the daemon's CloudOS catalog: one lists the platform hosts of an agent host,
 * the other its storage servers. Each returns the client's result and leaves the reply in `reply`.
 */
#include "framework/catalog/cloudos_catalog.h"

bool fetch_cloudos_hosts(JSON_RESTful_Client& upstream, const std::string& host_uuid,
                         json::Value& reply) {
  HTTP_Request request("GET", "/d2/r/cloudos/host");
  request.append_query("uuid", host_uuid);
  return upstream.get(request, &reply);
}

bool fetch_cloudos_storages(JSON_RESTful_Client& upstream, const std::string& stor_uuid,
                            const std::string& host_uuid, const std::string& agent_uuid,
                            bool with_password, json::Value& reply) {
  HTTP_Request request("GET", "/d2/r/cloudos/storage");
  // An empty stor_uuid sends no "uuid" parameter at all.
  if (!stor_uuid.empty()) request.append_query("uuid", stor_uuid);
  request.append_query("host_uuid", host_uuid);
  request.append_query("agent_uuid", agent_uuid);
  // The flag goes as the literal text "true" or "false".
  request.append_query("with_password", with_password ? "true" : "false");
  return upstream.get(request, &reply);
}
