/*
 * Hands out one shared instance whose getters read the backup daemon's host, port and TLS flag
 * from the agent configuration current at each call.
 */
#include "framework/agent/websocket_options.h"

#include "framework/agent/agent_config.h"

WebSocket_Options& WebSocket_Options::instance() {
  static WebSocket_Options options;
  return options;
}

std::string WebSocket_Options::host() const { return Agent_Config::current()->backupd.host; }

std::uint16_t WebSocket_Options::port() const { return Agent_Config::current()->backupd.port; }

bool WebSocket_Options::ssl() const { return Agent_Config::current()->backupd.ssl; }
