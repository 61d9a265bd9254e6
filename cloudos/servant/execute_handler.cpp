/*
 * Dispatches a JSON-RPC request by its "action" string to run_worker. run_worker loads the
 * matching parameter type, allocates the response before any work starts, runs the worker
 * synchronously into the response's result and sends it. Each failed check answers with a JSON-RPC
 * error on the channel; a channel that is already gone yields -1.
 */
#include "cloudos/servant/execute_handler.h"

#include <cerrno>
#include <new>
#include <string>

#include <ace/Log_Msg.h>

#include "cloudos/job/params.h"
#include "cloudos/servant/vm_backup.h"
#include "cloudos/servant/vm_restore.h"
#include "framework/jsonrpc/json_rpc.h"
#include "framework/jsonrpc/json_rpc_channel.h"
#include "framework/log/check.h"

namespace cloudos {

namespace {

// Loads P from the params, runs one Worker and sends its result.
template <class P, class Worker>
int run_worker(JSON_RPC_Channel& channel,
               const JSON_RPC_Request& request, const json::Object& params,
               bool (Worker::*run)(json::Value&)) {
  P loaded;
  // Parameters that do not load are refused before any worker is built.
  if (!loaded.load(params)) {
    return channel.send_error(request.id(), JSON_RPC_INVALID_PARAMS);
  }
  // The response is allocated with nothrow, so running out of memory can still be answered with an
  // error instead of an exception.
  std::unique_ptr<JSON_RPC_Response> response(new (std::nothrow) JSON_RPC_Response(request));
  if (!response) {
    errno = ENOMEM;
    return channel.send_error(request.id(), JSON_RPC_INTERNAL_ERROR,
                              "Internal error, out of memory.");
  }
  {
    // The worker lives in its own scope, so it is destroyed before the response is sent. The run's
    // bool return is ignored: the outcome travels inside result.
    Worker worker(std::move(loaded));
    (worker.*run)(response->result());
  }
  return channel.send(*response);
}

}  // namespace

int Execute_Handler::handle_object(const std::weak_ptr<JSON_RPC_Channel>& weak,
                                   const std::shared_ptr<JSON_RPC_Object>& object) {
  // The channel is locked for the whole request, so it stays alive while a long worker runs.
  std::shared_ptr<JSON_RPC_Channel> channel = weak.lock();
  if (!channel) {
    ACE_ERROR((LM_ERROR, "Abort handling JSON-RPC request, requester has gone.\n"));
    return -1;
  }
  std::shared_ptr<JSON_RPC_Request> request = JSON_RPC_Request::from(object);
  if (!request) {
    ACE_ERROR((LM_EMERGENCY, "Unexpected error in %N:%l, obj is not JSON-RPC request!\n"));
    return -1;
  }
  const json::Value& params = request->params();
  if (!params.is_object()) {
    return channel->send_error(request->id(), JSON_RPC_INVALID_PARAMS,
                               "Invalid params: params type must be object.");
  }
  auto action = params.find("action");
  if (action == params.end() || !action->is_string()) {
    return channel->send_error(request->id(), JSON_RPC_INVALID_PARAMS,
                               "Invalid params: 'action' is expected as string in params.");
  }
  const json::Object& obj = params.get_ref<const json::Object&>();
  const std::string& name = action->get_ref<const std::string&>();
  if (name == "backup") {
    return run_worker<Backup_Params, VM_Backup>(*channel, *request, obj, &VM_Backup::backup);
  }
  if (name == "restore") {
    return run_worker<Restore_Params, VM_Restore>(*channel, *request, obj,
                                                  &VM_Restore::restore);
  }
  // Any other action name is answered with an internal error, not with invalid params.
  return channel->send_error(request->id(), JSON_RPC_INTERNAL_ERROR, "Invalid action.");
}

}  // namespace cloudos
