// The outcome of a UCA asynchronous operation (snapshot create or release,
// power), loaded from the delivery-describe reply. The caller polls until
// `work_exec_state` is "completed".
#ifndef CLOUDOS_UCA_DTO_DELIVER_RESULT_H
#define CLOUDOS_UCA_DTO_DELIVER_RESULT_H

#include <string>

#include "framework/json/json.h"

namespace cloudos {

struct Deliver_Result {
  std::string master_resource_id;
  std::string zone_id;
  std::string device_id;
  std::string instance_id;
  std::string operator_id;
  std::string work_exec_state;
  std::string err_msg;
  std::string started_at;

  // Loads from the whole reply; false (logged) when a required member is
  // missing or mistyped. Fields read before the failure stay assigned.
  bool operator<<(const json::Value& reply);
  void clear();
};

}  // namespace cloudos

#endif
