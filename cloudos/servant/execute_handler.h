// The servant's "cloudos.execute" handler: checks the request, loads the
// backup or restore parameters, runs one VM worker to its end on the
// calling thread and answers with the worker's result object. A failed
// backup or restore is an ordinary response whose result carries "code" 1
// and the alerts; JSON-RPC errors answer only malformed requests and a
// failed allocation.
#ifndef CLOUDOS_SERVANT_EXECUTE_HANDLER_H
#define CLOUDOS_SERVANT_EXECUTE_HANDLER_H

#include <memory>

#include "framework/jsonrpc/json_rpc_handler.h"

namespace cloudos {

class Execute_Handler : public JSON_RPC_Handler {
 public:
  ~Execute_Handler() override = default;

  // The final send's result, or -1 when nothing could be sent.
  int handle_object(const std::weak_ptr<JSON_RPC_Channel>& channel,
                    const std::shared_ptr<JSON_RPC_Object>& object) override;
};

}  // namespace cloudos

#endif
