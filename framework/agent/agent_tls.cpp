/*
 * Sets the client's CA file from the current configuration and verifies its peer unless its
 * host:port is listed as allowed unverified.
 */
#include "framework/agent/agent_tls.h"

#include "framework/agent/agent_config.h"
#include "framework/http/json_restful_client.h"

void apply_agent_tls(JSON_RESTful_Client& client) {
  auto config = Agent_Config::current();
  bool verify = !config->tls_unverified_allowed(client.host(), static_cast<std::uint16_t>(client.port()));
  client.set_tls(config->tls_ca_file, verify);
}
