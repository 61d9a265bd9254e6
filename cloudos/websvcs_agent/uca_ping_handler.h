// "Ping a UCA server" for the user interface: the params are the UCA entry
// (its JSON form, UCA_Entry::load); the result is true when the server
// answers the ping, false when it cannot be reached or fails.
#ifndef CLOUDOS_WEBSVCS_AGENT_UCA_PING_HANDLER_H
#define CLOUDOS_WEBSVCS_AGENT_UCA_PING_HANDLER_H

#include "framework/jsonrpc/json_rpc_handler.h"

namespace cloudos {

class UCA_Ping_Handler : public JSON_RPC_Thread_Handler {
 protected:
  int handle_object_i(const std::shared_ptr<JSON_RPC_Channel>& channel,
                      const std::shared_ptr<JSON_RPC_Object>& object) override;
};

}  // namespace cloudos

#endif
