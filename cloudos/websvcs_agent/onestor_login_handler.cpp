#include "cloudos/websvcs_agent/onestor_login_handler.h"

#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include <ace/Log_Msg.h>

#include "cloudos/onestor/onestor_restful_client.h"
#include "cloudos/websvcs_agent/handler_frame.h"
#include "framework/catalog/cloudos_catalog.h"
#include "framework/identity/base64.h"
#include "framework/identity/host_manager.h"
#include "framework/identity/rsa_decoder.h"
#include "framework/upstream/upstream_json_restful_client.h"
#include "framework/util/secure_string.h"
#include "framework/util/strings.h"

namespace cloudos {

namespace {

// A ciphertext as the number it stands for: its bytes without leading
// zeros (the decoder takes a shorter ciphertext as one whose leading zero
// bytes were dropped, so both forms open alike). Empty when not base64.
std::string cipher_number(const std::string& text) {
  std::string bytes;
  if (!base64_decode(text, bytes)) return std::string();
  return bytes.substr(std::min(bytes.find_first_not_of('\0'), bytes.size()));
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

enum Stored_Password { NOT_STORED, STORED_FOR_THIS_ADDRESS, STORED_FOR_ANOTHER, NOT_KNOWN };

// Whether `encrypted` is the password the daemon keeps for a storage server
// of this agent host, and if so whether (host, port, ssl) is the address
// registered for that server. A stored password opens for that address
// only: any caller of this method could otherwise send it to a listener of
// its own and receive it in clear.
Stored_Password stored_password(const std::string& encrypted, const std::string& host, std::uint16_t port,
                                bool ssl) {
  const Host_Manager& identity = Host_Manager::instance();
  json::Value reply;
  if (!fetch_cloudos_storages(Upstream_JSON_RESTful_Client::instance(), "", identity.uuid(),
                              identity.agent_uuid(), true, reply) ||
      !reply.is_object() || !reply.contains("rows") || !reply["rows"].is_array()) {
    ACE_ERROR((LM_ERROR, "Failed to read the storage servers of host %s.\n", identity.uuid().c_str()));
    return NOT_KNOWN;
  }
  const std::string sent = cipher_number(encrypted);
  Stored_Password found = NOT_STORED;
  for (json::Value& row : reply["rows"]) {
    if (!row.is_object() || !row.contains("password") || !row["password"].is_string()) continue;
    bool same = !sent.empty() && cipher_number(row["password"].get<std::string>()) == sent;
    row["password"] = std::string();
    if (!same) continue;
    bool here = lower(row.value("manage_ip", std::string())) == lower(host) &&
                row.value("manage_port", std::int64_t(-1)) == static_cast<std::int64_t>(port) &&
                (row.value("manage_protocol", std::string()) == "https") == ssl;
    if (here) return STORED_FOR_THIS_ADDRESS;
    found = STORED_FOR_ANOTHER;
    ACE_DEBUG((LM_WARNING,
               "Refused a OneStor login to %s:%d: the password is the one stored for storage server %s (%s:%d).\n",
               log_text(host).c_str(), static_cast<int>(port), log_text(row.value("server_id", "")).c_str(),
               log_text(row.value("manage_ip", "")).c_str(), static_cast<int>(row.value("manage_port", 0))));
  }
  return found;
}

}  // namespace

int OneStor_Login_Handler::handle_object_i(const std::shared_ptr<JSON_RPC_Channel>& channel,
                                           const std::shared_ptr<JSON_RPC_Object>& object) {
  int rc = 0;
  std::shared_ptr<JSON_RPC_Request> request = open_request(*channel, object, rc);
  if (!request) return rc;
  const json::Object& params = request->params().get_ref<const json::Object&>();

  std::string host, username, encrypted;
  bool ssl = false;
  std::uint16_t port = 0;
  try {
    json::extract(params, "host", host);
    json::extract(params, "ssl", ssl);
    json::extract(params, "port", port);
    json::extract(params, "username", username);
    json::extract(params, "password", encrypted);
  } catch (const std::exception& e) {
    return channel->send_error(request->id(), JSON_RPC_INVALID_PARAMS, e.what());
  }

  secure_string password;
  {
    RSA_Decoder decoder(encrypted, Host_Manager::instance().private_key(), true, 1);
    if (!decoder.valid() || decoder.size() == 0) {
      return channel->send_error(request->id(), JSON_RPC_INVALID_PARAMS, "Failed to decrypt password.");
    }
    password = decoder.data();
  }
  switch (stored_password(encrypted, host, port, ssl)) {
    case NOT_STORED:
    case STORED_FOR_THIS_ADDRESS:
      break;
    case STORED_FOR_ANOTHER:
      return channel->send_error(request->id(), JSON_RPC_INVALID_PARAMS,
                                 "A stored password is only sent to the address registered for its storage server.");
    case NOT_KNOWN:
      return channel->send_error(request->id(), JSON_RPC_INTERNAL_ERROR,
                                 "Failed to check the password against the stored ones.");
  }

  OneStor_RESTful_Client client(host, static_cast<u_short>(port), ssl, username, password);
  std::unique_ptr<JSON_RPC_Response> response = new_response(*request);
  if (!response) return send_out_of_memory(*channel, *request);
  Login_Result result;
  client.login(result);
  response->result() = json::Object{{"message", result.message}, {"code", result.errorcode}};
  return channel->send(*response);
}

}  // namespace cloudos
