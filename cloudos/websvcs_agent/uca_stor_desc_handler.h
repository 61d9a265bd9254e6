// "Describe a storage server" for the user interface: params are the UCA
// entry plus "storage_uuid"; the result is the UCA describe reply of that
// storage server as received.
#ifndef CLOUDOS_WEBSVCS_AGENT_UCA_STOR_DESC_HANDLER_H
#define CLOUDOS_WEBSVCS_AGENT_UCA_STOR_DESC_HANDLER_H

#include "framework/jsonrpc/json_rpc_handler.h"

namespace cloudos {

class UCA_Stor_Desc_Handler : public JSON_RPC_Thread_Handler {
 protected:
  int handle_object_i(const std::shared_ptr<JSON_RPC_Channel>& channel,
                      const std::shared_ptr<JSON_RPC_Object>& object) override;
};

}  // namespace cloudos

#endif
