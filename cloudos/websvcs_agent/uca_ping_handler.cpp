/*
 * Builds a UCA client from the whole params read as an entry and answers with its ping result, so
 * an unreachable server is an ordinary false result, not an error.
 */
#include "cloudos/websvcs_agent/uca_ping_handler.h"

#include "cloudos/uca/uca_restful_client.h"
#include "cloudos/uca_entry.h"
#include "cloudos/websvcs_agent/handler_frame.h"

namespace cloudos {

int UCA_Ping_Handler::handle_object_i(const std::shared_ptr<JSON_RPC_Channel>& channel,
                                      const std::shared_ptr<JSON_RPC_Object>& object) {
  int rc = 0;
  std::shared_ptr<JSON_RPC_Request> request = open_request(*channel, object, rc);
  if (!request) return rc;
  UCA_Entry entry;
  // Any member the entry rejects fails the request before a connection is tried.
  if (!entry.load(request->params())) {
    return channel->send_error(request->id(), JSON_RPC_INVALID_PARAMS, "Failed to load uca entry from json.");
  }
  UCA_RESTful_Client client(entry);
  std::unique_ptr<JSON_RPC_Response> response = new_response(*request);
  if (!response) return send_out_of_memory(*channel, *request);
  response->result() = client.ping();
  return channel->send(*response);
}

}  // namespace cloudos
