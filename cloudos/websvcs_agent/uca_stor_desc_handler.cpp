/*
 * Describes one storage server. It checks "storage_uuid", loads the UCA entry from the same
 * params, asks the server through a client built on that entry, and sends back the raw reply it
 * kept.
 */
#include "cloudos/websvcs_agent/uca_stor_desc_handler.h"

#include <string>

#include "cloudos/uca/dto/stor_server.h"
#include "cloudos/uca/uca_restful_client.h"
#include "cloudos/uca_entry.h"
#include "cloudos/websvcs_agent/handler_frame.h"

namespace cloudos {

int UCA_Stor_Desc_Handler::handle_object_i(const std::shared_ptr<JSON_RPC_Channel>& channel,
                                           const std::shared_ptr<JSON_RPC_Object>& object) {
  int rc = 0;
  std::shared_ptr<JSON_RPC_Request> request = open_request(*channel, object, rc);
  if (!request) return rc;
  const json::Value& params = request->params();
  // Read directly rather than through the entry, and checked first, so a missing uuid is reported
  // before any entry error.
  auto storage_uuid = params.find("storage_uuid");
  if (storage_uuid == params.end() || !storage_uuid->is_string()) {
    return channel->send_error(request->id(), JSON_RPC_INVALID_PARAMS,
                               "Invalid params: 'storage_uuid' is expected as string in params.");
  }
  UCA_Entry entry;
  if (!entry.load(params)) {
    return channel->send_error(request->id(), JSON_RPC_INVALID_PARAMS, "Failed to load uca entry from json.");
  }
  UCA_RESTful_Client client(entry);
  std::unique_ptr<JSON_RPC_Response> response = new_response(*request);
  if (!response) return send_out_of_memory(*channel, *request);
  Stor_Server stor;
  // Any failure of the describe call, including an unreachable server, is answered with
  // JSON_RPC_INVALID_PARAMS.
  if (!client.desc_stor(storage_uuid->get_ref<const std::string&>(), stor)) {
    return channel->send_error(request->id(), JSON_RPC_INVALID_PARAMS, "Failed to describe storage server.");
  }
  response->result() = stor.raw;
  return channel->send(*response);
}

}  // namespace cloudos
