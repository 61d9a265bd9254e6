// The agent host's identity and keys, as the agent configuration names
// them: host uuid, agent uuid, access keys, whether the agent runs on the
// backup daemon's node, and the private key that opens secrets encrypted
// for this agent.
#ifndef FRAMEWORK_IDENTITY_HOST_MANAGER_H
#define FRAMEWORK_IDENTITY_HOST_MANAGER_H

#include <mutex>
#include <string>

#include "framework/identity/rsa_key.h"

class Host_Manager {
 public:
  static Host_Manager& instance();

  // Each reads the configuration installed now (Agent_Config::current()).
  std::string uuid() const;
  std::string agent_uuid() const;
  std::string access_key() const;
  std::string node_access_key() const;
  bool on_backupd() const;

  // The private key from the configured file, read on first use and again
  // when the configured file changes; an empty key (logged) when it cannot
  // be read. Thread-safe.
  RSA_Key private_key();

 private:
  Host_Manager() = default;

  std::mutex mutex_;
  std::string key_file_;
  RSA_Key key_;
};

#endif
