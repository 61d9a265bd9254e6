/*
 * Turns catalog documents read from the backup daemon into the rows the console shows, sums such
 * rows, and reports a pool's size. vm_sets queries the "cloudos"/"catalogs" view and maps each
 * object document through set_row. totals reads only numbers that set_row wrote. pool asks the
 * daemon for the pool's record and measures a directory pool with statvfs. Missing or mistyped
 * members become 0 or "" rather than errors; only a failed daemon call throws Console_Error.
 */
#include "agent/cloudos-websvc/console_catalog.h"

#include <sys/statvfs.h>

#include "agent/cloudos-websvc/console_jobs.h"
#include "framework/agent/agent_config.h"
#include "framework/catalog/pool_info.h"
#include "framework/catalog/restful_catalog_operator.h"
#include "framework/http/json_restful_client.h"
#include "framework/jsonrpc/json_rpc.h"
#include "framework/upstream/upstream_json_restful_client.h"

namespace console_catalog {

namespace {

// Reads a member as a non-negative whole count. A missing or non-numeric member and a negative
// integer give 0, and a fraction is cut, so -5 gives 0 and 2.7 gives 2.
std::uint64_t number(const json::Value& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) return it->get<std::int64_t>() < 0 ? 0 : it->get<std::uint64_t>();
  double d = it->get<double>();
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

// The bytes the set takes where it was written: its first storage.
std::uint64_t stored_bytes(const json::Value& doc) {
  auto it = doc.find("storages");
  // Storages after the first are ignored. No storages, or a first one that is not an object, gives
  // 0.
  if (it == doc.end() || !it->is_array() || it->empty() || !(*it)[0].is_object()) return 0;
  return number((*it)[0], "size");
}

}  // namespace

json::Value set_row(const json::Value& doc) {
  json::Array disks;
  if (doc.contains("vm_disks") && doc["vm_disks"].is_array()) {
    for (const json::Value& d : doc["vm_disks"]) {
      // A disk as the platform described it: {"Detail": {"DiskName", ...}}.
      const json::Value& detail = d.is_object() && d.contains("Detail") ? d["Detail"] : d;
      // A disk without the "Detail" wrapper is read as the detail itself, and a disk with no
      // string DiskName is left out of the list.
      if (detail.is_object() && detail.contains("DiskName") && detail["DiskName"].is_string()) {
        disks.push_back(detail["DiskName"]);
      }
    }
  }
  json::Object row{{"disks", std::move(disks)}};
  for (const char* key : {"set_uuid", "backup_type", "incarnation", "pool_uuid", "snapshot_id"}) {
    // Every row carries each key, so a missing or mistyped string member becomes "" here and a
    // number becomes 0 below.
    row[key] = doc.contains(key) && doc[key].is_string() ? doc[key] : json::Value("");
  }
  for (const char* key : {"start_time", "end_time", "source_size", "set_size"}) {
    row[key] = doc.contains(key) && doc[key].is_number() ? doc[key] : json::Value(0);
  }
  row["stored_size"] = stored_bytes(doc);
  return row;
}

json::Array vm_sets(const std::string& resource, const std::string& host_id, const std::string& vm_id,
                    unsigned limit) {
  std::shared_ptr<const Agent_Config> config = Agent_Config::current();
  RESTful_Catalog_Operator catalog(config->backupd.host, config->backupd.port, config->backupd.ssl,
                                   config->access_key.str(), CATALOG_TIMEOUT_SECONDS, 0);
  json::Object query{{"resource_uuid", resource}, {"host_id", host_id}, {"vm_id", vm_id}};
  // The limit goes to the view as a string; a limit of 0 puts no limit in the query.
  if (limit > 0) query["limit"] = std::to_string(limit);
  json::Value docs;
  if (!catalog || !catalog.get_view("cloudos", "catalogs", query, docs)) {
    throw Console_Error(JSON_RPC_INTERNAL_ERROR, "Failed to read the catalog from backupd.");
  }
  json::Array rows;
  for (const json::Value& doc : docs) {
    if (doc.is_object()) rows.push_back(set_row(doc));
  }
  return rows;
}

json::Value totals(const json::Array& rows) {
  std::uint64_t stored = 0, read = 0, source = 0;
  for (const json::Value& row : rows) {
    stored += number(row, "stored_size");
    read += number(row, "set_size");
    source += number(row, "source_size");
  }
  // For the ratio, 10 GiB read into sets over 4 GiB stored gives 2.5, and no stored bytes gives 0
  // instead of a division by zero.
  json::Object out{{"sets", rows.size()},
                   {"stored_bytes", stored},
                   {"read_bytes", read},
                   {"source_bytes", source},
                   {"ratio", stored == 0 ? 0.0 : static_cast<double>(read) / static_cast<double>(stored)},
                   {"last_backup", 0},
                   {"last_set_uuid", ""},
                   {"last_type", ""}};
  if (!rows.empty()) {
    // The rows are taken as newest first, so the front row gives the last backup. Its start time
    // stands in when its end time is 0.
    const json::Value& newest = rows.front();
    out["last_backup"] = number(newest, "end_time") != 0 ? number(newest, "end_time") : number(newest, "start_time");
    out["last_set_uuid"] = newest.value("set_uuid", "");
    out["last_type"] = newest.value("backup_type", "");
  }
  return out;
}

json::Value pool(const std::string& pool_uuid) {
  std::shared_ptr<const Agent_Config> config = Agent_Config::current();
  JSON_RESTful_Client client;
  client.set_timeouts(10000, CATALOG_TIMEOUT_SECONDS * 1000L);
  Pool_Info info;
  if (!Upstream_JSON_RESTful_Client::setup(client, config->backupd.host, config->backupd.port, config->backupd.ssl,
                                           config->access_key.str()) ||
      !get_pool_info(client, pool_uuid, info)) {
    throw Console_Error(JSON_RPC_INTERNAL_ERROR, "Failed to read pool " + pool_uuid + " from backupd.");
  }
  std::string::size_type colon = info.url.find("://");
  // kind is the URL's scheme, or "" when the URL has none.
  std::string kind = colon == std::string::npos ? std::string() : info.url.substr(0, colon);
  json::Value size, free;
  if (kind == "file") {
    // Only the path of the URL: "file:///dir" (no host part).
    std::string dir = info.url.substr(colon + 3);
    struct statvfs st;
    if (!dir.empty() && dir[0] == '/' && ::statvfs(dir.c_str(), &st) == 0) {
      // Both sizes are blocks times fragment size, so 1000 blocks of 4096 bytes give 4096000. Free
      // counts the blocks available to unprivileged users (f_bavail). Any other kind, or a failed
      // statvfs, leaves both sizes null.
      size = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
      free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    }
  }
  return json::Object{{"uuid", info.uuid}, {"name", info.name.empty() ? info.uuid : info.name},
                      {"kind", kind},      {"size_bytes", size},
                      {"free_bytes", free}};
}

}  // namespace console_catalog
