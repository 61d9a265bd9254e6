// "Browse a registered platform" for the user interface: params "uuid"
// (the platform entry in the backup daemon's catalog: found by the agent
// host's uuid or the entry's own), "view" ("Zone", "Cluster",
// "HostSystem", "VirtualMachine" with "host_id", "StorageServer" with
// "version" = "true" for OneStor versions) and an optional "query"
// substring filter for hosts and VMs. The result is {"rows", "total"}.
#ifndef CLOUDOS_WEBSVCS_AGENT_UCA_HOST_LIST_HANDLER_H
#define CLOUDOS_WEBSVCS_AGENT_UCA_HOST_LIST_HANDLER_H

#include "framework/jsonrpc/json_rpc_handler.h"

namespace cloudos {

class UCA_Host_List_Handler : public JSON_RPC_Thread_Handler {
 protected:
  int handle_object_i(const std::shared_ptr<JSON_RPC_Channel>& channel,
                      const std::shared_ptr<JSON_RPC_Object>& object) override;
};

}  // namespace cloudos

#endif
