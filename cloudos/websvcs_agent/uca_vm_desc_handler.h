// "Describe a VM" for the user interface: params "uuid" (the platform
// entry, as for the host list), "vm_id" and "user_id"; the result is the
// VM with its disks:
//   {"instance_id", "name", "state", "host_id", "host_name", "user_id",
//    "os_type", "disks": [{"id", "name", "target", "path", "size"}]}
// where a disk's "size" is in bytes (0 when the platform does not describe
// the disk).
#ifndef CLOUDOS_WEBSVCS_AGENT_UCA_VM_DESC_HANDLER_H
#define CLOUDOS_WEBSVCS_AGENT_UCA_VM_DESC_HANDLER_H

#include "framework/jsonrpc/json_rpc_handler.h"

namespace cloudos {

class UCA_VM_Desc_Handler : public JSON_RPC_Thread_Handler {
 protected:
  int handle_object_i(const std::shared_ptr<JSON_RPC_Channel>& channel,
                      const std::shared_ptr<JSON_RPC_Object>& object) override;
};

}  // namespace cloudos

#endif
