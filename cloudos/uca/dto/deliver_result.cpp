/*
 * Fills a Deliver_Result from a delivery-describe reply by reading JSON pointer paths under
 * "/Detail". clear() resets it before the next poll.
 */
#include "cloudos/uca/dto/deliver_result.h"

#include <exception>

#include <ace/Log_Msg.h>

namespace cloudos {

bool Deliver_Result::operator<<(const json::Value& reply) {
  try {
    json::extract_ptr(reply, "/Detail/Workflow/MasterResourceId", master_resource_id);
    json::extract_ptr(reply, "/Detail/Workflow/ZoneId", zone_id);
    json::extract_ptr(reply, "/Detail/Workflow/DeviceId", device_id);
    // The instance id comes from the first element of "Resources", not from the workflow object.
    json::extract_ptr(reply, "/Detail/Resources/0/InstanceId", instance_id);
    json::extract_ptr(reply, "/Detail/Workflow/Operator", operator_id);
    json::extract_ptr(reply, "/Detail/Workflow/WorkExecState", work_exec_state);
    // Only this member is passed false, so a reply without "ErrMsg" still loads.
    json::extract_ptr(reply, "/Detail/Workflow/ErrMsg", err_msg, false);
    json::extract_ptr(reply, "/Detail/Workflow/StartedAt", started_at);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to parse deliver result from JSON: %s\n", e.what()));
    return false;
  }
  return true;
}

void Deliver_Result::clear() {
  master_resource_id.clear();
  zone_id.clear();
  device_id.clear();
  instance_id.clear();
  operator_id.clear();
  work_exec_state.clear();
  err_msg.clear();
  started_at.clear();
}

}  // namespace cloudos
