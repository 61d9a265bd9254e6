// Lookups in the backup daemon's catalog shared by the management handlers,
// the executors and the servant workers: the CloudOS platform entry of an
// agent host, one storage server's row with its password opened with the
// agent's private key, and the OneStor version of each storage server of a
// list. Each logs its own failures.
#ifndef CLOUDOS_WEBSVCS_AGENT_CATALOG_LOOKUPS_H
#define CLOUDOS_WEBSVCS_AGENT_CATALOG_LOOKUPS_H

#include <string>

#include "cloudos/uca_entry.h"
#include "framework/http/json_restful_client.h"
#include "framework/json/json.h"

namespace cloudos {

// The platform entry registered for `host_uuid` (the first row), through
// the calling thread's daemon client. False when the call fails (logged) or
// there is no entry (silent).
bool load_uca_entry(const std::string& host_uuid, UCA_Entry& entry);

// The row of storage server `stor_uuid` with "password", when it has one,
// decrypted. False when the call fails (logged), there is no row (silent),
// or the password does not open with the agent's key (logged).
bool query_stor_server(const std::string& stor_uuid, const std::string& host_uuid,
                       const std::string& agent_uuid, json::Value& row,
                       JSON_RESTful_Client& upstream);

// Adds "/extended_attrs/storage_version" to each OneStor row of
// `stores` ({"rows": [...]}) whose version could be read; rows that fail
// are left without it. False only when `stores` has no "rows" array.
bool fetch_storages_version(const std::string& host_uuid, const std::string& agent_uuid,
                            json::Value& stores);

}  // namespace cloudos

#endif
