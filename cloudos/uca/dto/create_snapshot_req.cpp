/*
 * Builds the JSON body for a snapshot-create request, wrapping the disk properties in a resource
 * entry keyed by the instance id.
 */
#include "cloudos/uca/dto/create_snapshot_req.h"

#include "framework/log/check.h"

namespace cloudos {

bool Create_Snapshot_Req::operator>>(json::Value& out) const {
  CHECK_NOT_EMPTY_RETURN(instance_id, false);
  json::Object properties{{"DiskId", disk_id},
                          {"InstanceName", instance_name},
                          {"Description", description},
                          {"Location", "storage"}};
  json::Object resource{{"ResourceType", "UNICLOUD::ECS::Snapshot"}, {"Properties", properties}};
  // The top-level key is instance_id itself, so "i-1" gives {"i-1": {"ResourceType": ...,
  // "Properties": {...}}}.
  out = json::Object{{instance_id, resource}};
  return true;
}

}  // namespace cloudos
