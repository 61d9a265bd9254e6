/*
 * Answers a request to browse a platform. It reads "uuid" and "view", opens the platform's client
 * through open_uca_client, and lets list_view pick the listing that matches "view". list_view
 * writes straight into the response's result, so the response is made before it runs. The response
 * is sent only when the returned View_Error carries no message; otherwise an error is sent in its
 * place.
 */
#include "cloudos/websvcs_agent/uca_host_list_handler.h"

#include <string>

#include "cloudos/uca/uca_restful_client.h"
#include "cloudos/websvcs_agent/catalog_lookups.h"
#include "cloudos/websvcs_agent/handler_frame.h"
#include "framework/identity/host_manager.h"

namespace cloudos {

namespace {

// Why a view could not be listed; no message when it was.
struct View_Error {
  // Zero, with a null message, on success; the caller tests the message, not the code.
  int code;
  const char* message;
};

// Lists `view` of the platform into `result`, in the order of the checks
// of the view table.
View_Error list_view(UCA_RESTful_Client& client, const json::Value& params, const std::string& uuid,
                     const std::string& view, const std::string* query, json::Value& result) {
  // Views are compared exactly, case included, so "zone" falls through to the last branch as an
  // unknown view.
  if (view == "Zone") {
    if (!client.list_zone(result)) return {JSON_RPC_INTERNAL_ERROR, "Failed to list zone."};
  } else if (view == "Cluster") {
    if (!client.list_cluster(result)) return {JSON_RPC_INTERNAL_ERROR, "Failed to list cluster."};
  } else if (view == "HostSystem") {
    if (!client.list_host(result, query)) return {JSON_RPC_INTERNAL_ERROR, "Failed to list host system."};
  } else if (view == "VirtualMachine") {
    // "host_id" is read only for this view; the other views ignore it.
    const std::string* host_id = string_param(params, "host_id");
    if (host_id == nullptr) {
      return {JSON_RPC_INVALID_PARAMS, "Invalid params: 'host_id' is expected as string in params."};
    }
    if (!client.list_vm(*host_id, result, query)) return {JSON_RPC_INTERNAL_ERROR, "Failed to list VM."};
  } else if (view == "StorageServer") {
    if (!client.list_stor(result)) return {JSON_RPC_INTERNAL_ERROR, "Failed to list storage server."};
    // Only the string "true" asks for versions; a JSON true does not.
    const std::string* version = string_param(params, "version");
    // The versions are fetched after the list, into the same result, keyed by the platform uuid
    // and this agent host's uuid. If that fetch fails, the already listed servers are dropped with
    // the error.
    if (version != nullptr && *version == "true" &&
        !fetch_storages_version(uuid, Host_Manager::instance().uuid(), result)) {
      return {JSON_RPC_INTERNAL_ERROR, "Failed to list storage server version."};
    }
  } else {
    return {JSON_RPC_INVALID_PARAMS, "Unknown selelct type."};
  }
  return {0, nullptr};
}

}  // namespace

int UCA_Host_List_Handler::handle_object_i(const std::shared_ptr<JSON_RPC_Channel>& channel,
                                           const std::shared_ptr<JSON_RPC_Object>& object) {
  int rc = 0;
  std::shared_ptr<JSON_RPC_Request> request = open_request(*channel, object, rc);
  if (!request) return rc;
  const json::Value& params = request->params();
  const json::Value& id = request->id();

  const std::string* uuid = string_param(params, "uuid");
  if (uuid == nullptr) {
    return channel->send_error(id, JSON_RPC_INVALID_PARAMS, "Invalid params: 'uuid' is expected as string in params.");
  }
  const std::string* view = string_param(params, "view");
  if (view == nullptr) {
    return channel->send_error(id, JSON_RPC_INVALID_PARAMS, "Invalid params: 'view' is expected as string in params.");
  }
  std::unique_ptr<UCA_RESTful_Client> client = open_uca_client(*channel, id, *uuid, rc);
  if (!client) return rc;

  // Stays null when absent or not a string, which means no filter; only the host and VM listings
  // use it.
  const std::string* query = string_param(params, "query");
  std::unique_ptr<JSON_RPC_Response> response = new_response(*request);
  if (!response) return send_out_of_memory(*channel, *request);
  const View_Error error = list_view(*client, params, *uuid, *view, query, response->result());
  if (error.message != nullptr) return channel->send_error(id, error.code, error.message);
  return channel->send(*response);
}

}  // namespace cloudos
