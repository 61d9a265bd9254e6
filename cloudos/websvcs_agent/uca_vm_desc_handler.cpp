/*
 * Describes a VM on a registered platform. After checking the three string params it opens the
 * platform client, describes the VM, then describes each of its disks to learn their sizes, and
 * builds a flat JSON answer from the two. The response object is made only after all platform
 * calls are done.
 */
#include "cloudos/websvcs_agent/uca_vm_desc_handler.h"

#include <string>

#include "cloudos/uca/dto/disk.h"
#include "cloudos/uca/dto/vm.h"
#include "cloudos/uca/uca_restful_client.h"
#include "cloudos/websvcs_agent/handler_frame.h"

namespace cloudos {

int UCA_VM_Desc_Handler::handle_object_i(const std::shared_ptr<JSON_RPC_Channel>& channel,
                                         const std::shared_ptr<JSON_RPC_Object>& object) {
  int rc = 0;
  std::shared_ptr<JSON_RPC_Request> request = open_request(*channel, object, rc);
  if (!request) return rc;
  const json::Value& params = request->params();
  const json::Value& id = request->id();
  // Checked in this order; the first one missing or not a string is the one named in the error.
  const char* const names[] = {"uuid", "vm_id", "user_id"};
  const std::string* values[3];
  for (int i = 0; i < 3; ++i) {
    values[i] = string_param(params, names[i]);
    if (values[i] == nullptr) {
      return channel->send_error(id, JSON_RPC_INVALID_PARAMS,
                                 std::string("Invalid params: '") + names[i] + "' is expected as string in params.");
    }
  }
  std::unique_ptr<UCA_RESTful_Client> client = open_uca_client(*channel, id, *values[0], rc);
  if (!client) return rc;
  VM vm;
  if (!client->desc_vm(*values[1], *values[2], vm)) {
    return channel->send_error(id, JSON_RPC_INTERNAL_ERROR, "Failed to describe VM.");
  }
  json::Array disks;
  for (const VM_Disk& d : vm.disks) {
    Disk disk;
    std::uint64_t size = 0;
    // Makes one describe call per disk, using the user id from the VM reply rather than the
    // request. A failed call leaves the size at 0 instead of failing the request: a VM with two
    // disks where one cannot be described still answers with both, one of size 0.
    if (client->desc_disk(d.disk_id, vm.user_id, disk)) size = disk.size_in_bytes();
    disks.push_back(json::Object{{"id", d.disk_id},
                                 {"name", d.disk_name},
                                 {"target", d.disk_target},
                                 {"path", d.disk_path},
                                 {"size", size}});
  }
  std::unique_ptr<JSON_RPC_Response> response = new_response(*request);
  if (!response) return send_out_of_memory(*channel, *request);
  response->result() = json::Object{{"instance_id", vm.instance_id},
                                    {"name", vm.domain_name},
                                    {"state", vm.domain_state_str},
                                    {"host_id", vm.host_id.empty() ? vm.host.host_id : vm.host_id},
                                    {"host_name", vm.host.host_name},
                                    {"user_id", vm.user_id},
                                    {"os_type", vm.os_type},
                                    {"disks", std::move(disks)}};
  return channel->send(*response);
}

}  // namespace cloudos
