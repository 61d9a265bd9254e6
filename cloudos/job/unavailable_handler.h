// Stands in for an exported JSON-RPC handler whose work is not built yet:
// every request is answered with the error -32603 "<handler> is not
// available yet.", so a caller learns at once what is missing.
#ifndef CLOUDOS_JOB_UNAVAILABLE_HANDLER_H
#define CLOUDOS_JOB_UNAVAILABLE_HANDLER_H

#include <string>

#include "framework/jsonrpc/json_rpc_handler.h"

namespace cloudos {

class Unavailable_Handler : public JSON_RPC_Thread_Handler {
 public:
  explicit Unavailable_Handler(const std::string& handler) : handler_(handler) {}

 protected:
  int handle_object_i(const std::shared_ptr<JSON_RPC_Channel>& channel,
                      const std::shared_ptr<JSON_RPC_Object>& object) override;

 private:
  std::string handler_;
};

}  // namespace cloudos

#endif
