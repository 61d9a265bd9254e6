// The agent's endpoint of the backup daemon, as the agent configuration
// names it ("backupd": host, port, TLS).
#ifndef FRAMEWORK_AGENT_WEBSOCKET_OPTIONS_H
#define FRAMEWORK_AGENT_WEBSOCKET_OPTIONS_H

#include <cstdint>
#include <string>

class WebSocket_Options {
 public:
  static WebSocket_Options& instance();

  // Each reads the configuration installed now (Agent_Config::current()).
  std::string host() const;
  std::uint16_t port() const;
  bool ssl() const;

 private:
  WebSocket_Options() = default;
};

#endif
