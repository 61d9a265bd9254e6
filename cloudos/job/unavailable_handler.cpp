/*
 * Answers each request with a logged JSON-RPC internal error that names the handler, and returns
 * the send's result.
 */
#include "cloudos/job/unavailable_handler.h"

#include <ace/Log_Msg.h>

namespace cloudos {

int Unavailable_Handler::handle_object_i(const std::shared_ptr<JSON_RPC_Channel>& channel,
                                         const std::shared_ptr<JSON_RPC_Object>& object) {
  std::string message = handler_ + " is not available yet.";
  ACE_ERROR((LM_ERROR, "%s\n", message.c_str()));
  // A null object is answered with a null id.
  return channel->send_error(object ? object->id() : json::Value(), JSON_RPC_INTERNAL_ERROR, message);
}

}  // namespace cloudos
