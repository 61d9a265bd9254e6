// The CloudOS rows of the backup daemon's catalog: the platform entries
// registered for an agent host and the storage servers of its platforms.
// Each returns the daemon's reply object ({"rows": [...]}).
#ifndef FRAMEWORK_CATALOG_CLOUDOS_CATALOG_H
#define FRAMEWORK_CATALOG_CLOUDOS_CATALOG_H

#include <string>

#include "framework/http/json_restful_client.h"
#include "framework/json/json.h"

// GET /d2/r/cloudos/host?uuid=<host_uuid>. False (logged by the client).
bool fetch_cloudos_hosts(JSON_RESTful_Client& upstream, const std::string& host_uuid,
                         json::Value& reply);

// GET /d2/r/cloudos/storage with "uuid" (when `stor_uuid` is not empty),
// "host_uuid", "agent_uuid" and "with_password", in that order.
bool fetch_cloudos_storages(JSON_RESTful_Client& upstream, const std::string& stor_uuid,
                            const std::string& host_uuid, const std::string& agent_uuid,
                            bool with_password, json::Value& reply);

#endif
