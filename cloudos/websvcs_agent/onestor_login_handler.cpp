#include "cloudos/websvcs_agent/onestor_login_handler.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "cloudos/onestor/onestor_restful_client.h"
#include "cloudos/websvcs_agent/handler_frame.h"
#include "framework/identity/host_manager.h"
#include "framework/identity/rsa_decoder.h"
#include "framework/util/secure_string.h"

namespace cloudos {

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

  OneStor_RESTful_Client client(host, static_cast<u_short>(port), ssl, username, password);
  std::unique_ptr<JSON_RPC_Response> response = new_response(*request);
  if (!response) return send_out_of_memory(*channel, *request);
  Login_Result result;
  client.login(result);
  response->result() = json::Object{{"message", result.message}, {"code", result.errorcode}};
  return channel->send(*response);
}

}  // namespace cloudos
