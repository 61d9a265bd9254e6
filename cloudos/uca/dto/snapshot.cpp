/*
 * Loads a Snapshot from a snapshot-describe reply in two phases. Scalar fields are read by pointer
 * under "Detail" inside one try block, where the "Locals" array and the optional "Storage" object
 * are only captured. The nested Local and Storage records are then parsed outside the block, and
 * each logs its own failure.
 */
#include "cloudos/uca/dto/snapshot.h"

#include <exception>

#include <ace/Log_Msg.h>

#include "cloudos/uca/dto/json_read.h"

namespace cloudos {

using json::extract_ptr;

// Only "ServerId" is required; each optional field stays unset when it is absent or has another
// type.
bool Snapshot::Storage::operator<<(const json::Value& value) {
  try {
    extract_ptr(value, "/ServerId", server_id);
    dto::extract_ptr_opt(value, "/RealSnapshotId", real_snapshot_id);
    dto::extract_ptr_opt(value, "/Lun", lun);
    dto::extract_ptr_opt(value, "/ExpireAt", expire_at);
    dto::extract_ptr_opt(value, "/Wwn", wwn);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load Snapshot::Storage from JSON: %s\n", e.what()));
    return false;
  }
  return true;
}

bool Snapshot::Local::operator<<(const json::Value& value) {
  try {
    extract_ptr(value, "/Size", size);
    extract_ptr(value, "/FileName", file_name);
    extract_ptr(value, "/HostId", host_id);
    extract_ptr(value, "/Path", path);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load Snapshot::Local from JSON: %s\n", e.what()));
    return false;
  }
  return true;
}

bool Snapshot::operator<<(const json::Value& reply) {
  json::Array local_values;
  boost::optional<json::Value> storage_value;
  try {
    json::Value detail;
    json::extract(json::as_object(reply), "Detail", detail);
    extract_ptr(detail, "/SnapshotId", snapshot_id);
    extract_ptr(detail, "/SnapshotName", snapshot_name);
    extract_ptr(detail, "/Status", status);
    extract_ptr(detail, "/SourceDiskId", source_disk_id);
    extract_ptr(detail, "/SourceDiskName", source_disk_name);
    extract_ptr(detail, "/SourceDiskInstanceCode", source_disk_instance_code);
    extract_ptr(detail, "/SourceDiskSize", source_disk_size);
    extract_ptr(detail, "/Size", size);
    extract_ptr(detail, "/Description", description);
    extract_ptr(detail, "/UserId", user_id);
    extract_ptr(detail, "/ZoneId", zone_id);
    extract_ptr(detail, "/RegionId", region_id);
    extract_ptr(detail, "/CreatedAt", created_at);
    // Passed false, so a snapshot without local copies still loads.
    extract_ptr(detail, "/Locals", local_values, false);
    // An absent "Storage" leaves storage_value empty, so storage is not touched below.
    dto::extract_ptr_opt(detail, "/Storage", storage_value);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load Snapshot from JSON: %s\n", e.what()));
    return false;
  }
  for (const json::Value& v : local_values) {
    Local local;
    // The first bad element stops the load; elements already appended stay in locals.
    if (!(local << v)) return false;
    locals.push_back(std::move(local));
  }
  if (storage_value) {
    Storage s;
    if (!(s << *storage_value)) return false;
    // Assigned only after a full parse, so a failing Storage never replaces an earlier value.
    storage = std::move(s);
  }
  return true;
}

}  // namespace cloudos
