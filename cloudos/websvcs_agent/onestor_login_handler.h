// "Check OneStor credentials" for the user interface: params "host",
// "ssl", "port", "username" and "password" (encrypted for the agent's key).
// The answer is {"message", "code"} of the OneStor login: both empty when
// the server accepted it, the server's texts (or fixed ones when it gave
// no readable answer) when it refused. A refusal is a result, not an error;
// errors answer bad params, a password that does not decrypt, and a
// password that is one the backup daemon stores for a storage server of
// this host sent to any address but the one registered for that server
// (-32602; nothing is sent), or when the stored ones cannot be read
// (-32603): a stored password is never replayed to another listener.
#ifndef CLOUDOS_WEBSVCS_AGENT_ONESTOR_LOGIN_HANDLER_H
#define CLOUDOS_WEBSVCS_AGENT_ONESTOR_LOGIN_HANDLER_H

#include "framework/jsonrpc/json_rpc_handler.h"

namespace cloudos {

class OneStor_Login_Handler : public JSON_RPC_Thread_Handler {
 protected:
  int handle_object_i(const std::shared_ptr<JSON_RPC_Channel>& channel,
                      const std::shared_ptr<JSON_RPC_Object>& object) override;
};

}  // namespace cloudos

#endif
