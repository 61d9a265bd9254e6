// A request to snapshot one disk of an instance, marshalled into the body of
// the UCA "operation/create" call. `user_id` travels as the X-User-Id header,
// not in the body.
#ifndef CLOUDOS_UCA_DTO_CREATE_SNAPSHOT_REQ_H
#define CLOUDOS_UCA_DTO_CREATE_SNAPSHOT_REQ_H

#include <string>

#include "framework/json/json.h"

namespace cloudos {

struct Create_Snapshot_Req {
  std::string instance_id;
  std::string instance_name;
  std::string user_id;
  std::string description;
  std::string disk_id;

  // Sets `out` to the request body; false (check failure, `out` untouched)
  // when `instance_id` is empty.
  bool operator>>(json::Value& out) const;
};

}  // namespace cloudos

#endif
