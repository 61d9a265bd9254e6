// The frame the management handlers share: a request whose params are an
// object goes on to the handler's own work; anything else is answered (or
// logged) here. Each handler answers exactly once per request.
#ifndef CLOUDOS_WEBSVCS_AGENT_HANDLER_FRAME_H
#define CLOUDOS_WEBSVCS_AGENT_HANDLER_FRAME_H

#include <memory>
#include <string>

#include "framework/jsonrpc/json_rpc.h"
#include "framework/jsonrpc/json_rpc_channel.h"

namespace cloudos {

class UCA_RESTful_Client;

// The request with object params, or null after the frame has handled the
// object: a message that is no request is logged as a check failure (`rc`
// -1, nothing sent); params of another type are answered -32602 "Invalid
// params: params type must be object." (`rc` what the send returned).
std::shared_ptr<JSON_RPC_Request> open_request(JSON_RPC_Channel& channel,
                                               const std::shared_ptr<JSON_RPC_Object>& object,
                                               int& rc);

// The response to `request`, allocated without throwing; null (errno
// ENOMEM) when memory ran out.
std::unique_ptr<JSON_RPC_Response> new_response(const JSON_RPC_Request& request);

// The string member `name` of `params`, or null when it is absent or of
// another type.
const std::string* string_param(const json::Value& params, const char* name);

// The UCA client of the registered platform `uuid` (found in the backup
// daemon by the agent host's uuid or the entry's own), pinged; null after
// answering -32603 "Failed to load uca entry." (no such platform, or the
// daemon fails) or "Failed to load uca client." (no answer to the ping),
// with `rc` what the send returned.
std::unique_ptr<UCA_RESTful_Client> open_uca_client(JSON_RPC_Channel& channel, const json::Value& id,
                                                    const std::string& uuid, int& rc);

// Answers -32603 "Internal error, out of memory.".
int send_out_of_memory(JSON_RPC_Channel& channel, const JSON_RPC_Request& request);

}  // namespace cloudos

#endif
