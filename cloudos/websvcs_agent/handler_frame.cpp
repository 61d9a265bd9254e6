/*
 * Implements the steps shared by the management handlers: checking the request, building a
 * response without throwing, reading string params and opening a pinged UCA client. Each failure
 * path sends its own error and reports the send's result through rc, so a handler that receives
 * null returns rc directly.
 */
#include "cloudos/websvcs_agent/handler_frame.h"

#include <cerrno>
#include <new>

#include <ace/Log_Msg.h>

#include "cloudos/uca/uca_restful_client.h"
#include "cloudos/uca_entry.h"
#include "cloudos/websvcs_agent/catalog_lookups.h"

namespace cloudos {

const std::string* string_param(const json::Value& params, const char* name) {
  auto it = params.find(name);
  if (it == params.end() || !it->is_string()) return nullptr;
  // The pointer refers into params, so it is valid only while params lives and is unchanged.
  return &it->get_ref<const std::string&>();
}

std::shared_ptr<JSON_RPC_Request> open_request(JSON_RPC_Channel& channel,
                                               const std::shared_ptr<JSON_RPC_Object>& object,
                                               int& rc) {
  std::shared_ptr<JSON_RPC_Request> request = JSON_RPC_Request::from(object);
  if (!request) {
    ACE_ERROR((LM_EMERGENCY, "Unexpected error in %N:%l, obj is not JSON-RPC request!\n"));
    rc = -1;
    return nullptr;
  }
  if (!request->params().is_object()) {
    rc = channel.send_error(request->id(), JSON_RPC_INVALID_PARAMS,
                            "Invalid params: params type must be object.");
    return nullptr;
  }
  rc = 0;
  return request;
}

std::unique_ptr<JSON_RPC_Response> new_response(const JSON_RPC_Request& request) {
  JSON_RPC_Response* response = nullptr;
  try {
    response = new (std::nothrow) JSON_RPC_Response(request);
  } catch (const std::bad_alloc&) {
    response = nullptr;  // the id's copy may throw
  }
  // ENOMEM is set on both failure paths, allocation and construction.
  if (response == nullptr) errno = ENOMEM;
  return std::unique_ptr<JSON_RPC_Response>(response);
}

int send_out_of_memory(JSON_RPC_Channel& channel, const JSON_RPC_Request& request) {
  return channel.send_error(request.id(), JSON_RPC_INTERNAL_ERROR, "Internal error, out of memory.");
}

std::unique_ptr<UCA_RESTful_Client> open_uca_client(JSON_RPC_Channel& channel, const json::Value& id,
                                                    const std::string& uuid, int& rc) {
  UCA_Entry entry;
  if (!load_uca_entry(uuid, entry)) {
    rc = channel.send_error(id, JSON_RPC_INTERNAL_ERROR, "Failed to load uca entry.");
    return nullptr;
  }
  // The client gets a copy of the entry; constructing it sends nothing.
  std::unique_ptr<UCA_RESTful_Client> client(new UCA_RESTful_Client(entry));
  // The bool conversion pings the server, so a request goes out here, and a silent server fails at
  // this point rather than later in the handler.
  if (!*client) {
    rc = channel.send_error(id, JSON_RPC_INTERNAL_ERROR, "Failed to load uca client.");
    return nullptr;
  }
  return client;
}

}  // namespace cloudos
