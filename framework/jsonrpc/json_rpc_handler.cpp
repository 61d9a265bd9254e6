/*
 * Holds the channel strongly for the whole request, so handle_object_i sends on a live channel; a
 * requester already gone is logged and gets -1.
 */
#include "framework/jsonrpc/json_rpc_handler.h"

#include <ace/Log_Msg.h>

int JSON_RPC_Thread_Handler::handle_object(const std::weak_ptr<JSON_RPC_Channel>& channel,
                                           const std::shared_ptr<JSON_RPC_Object>& object) {
  std::shared_ptr<JSON_RPC_Channel> strong = channel.lock();
  if (!strong) {
    ACE_ERROR((LM_ERROR, "Abort handling JSON-RPC request, requester has gone.\n"));
    return -1;
  }
  return handle_object_i(strong, object);
}
