// A handler of JSON-RPC requests, as the module exports them. The transport
// (a servant's stdin/stdout, the web service) calls handle_object once per
// request with the channel to answer on.
#ifndef FRAMEWORK_JSONRPC_JSON_RPC_HANDLER_H
#define FRAMEWORK_JSONRPC_JSON_RPC_HANDLER_H

#include <memory>

#include "framework/jsonrpc/json_rpc.h"
#include "framework/jsonrpc/json_rpc_channel.h"

class JSON_RPC_Handler {
 public:
  virtual ~JSON_RPC_Handler() = default;
  // Called once before the first request and once after the last; 0 on
  // success.
  virtual int init(int argc, char** argv) { return 0; }
  virtual int fini() { return 0; }
  // Handles one message; returns what the final send on the channel
  // returned, or -1 when nothing could be sent.
  virtual int handle_object(const std::weak_ptr<JSON_RPC_Channel>& channel,
                            const std::shared_ptr<JSON_RPC_Object>& object) = 0;
};

// A handler that runs each request on the transport's thread with the
// channel held for the whole request.
class JSON_RPC_Thread_Handler : public JSON_RPC_Handler {
 public:
  // Locks the channel (a requester that has gone is logged, -1) and runs
  // handle_object_i.
  int handle_object(const std::weak_ptr<JSON_RPC_Channel>& channel,
                    const std::shared_ptr<JSON_RPC_Object>& object) override;

 protected:
  virtual int handle_object_i(const std::shared_ptr<JSON_RPC_Channel>& channel,
                              const std::shared_ptr<JSON_RPC_Object>& object) = 0;
};

// The export that makes a handler, and the one that destroys it.
typedef void (*JSON_RPC_Handler_Destroyer)(void*);
typedef JSON_RPC_Handler* (*JSON_RPC_Handler_Factory)(JSON_RPC_Handler_Destroyer*);

#endif
