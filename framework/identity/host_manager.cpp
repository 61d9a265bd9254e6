/*
 * Answers identity questions from whichever Agent_Config is current at each call. It keeps one
 * process-wide cached private key, reloaded when the configured key file name changes.
 */
#include "framework/identity/host_manager.h"

#include <sys/stat.h>

#include <ace/Log_Msg.h>

#include "framework/agent/agent_config.h"

Host_Manager& Host_Manager::instance() {
  static Host_Manager manager;
  return manager;
}

std::string Host_Manager::uuid() const { return Agent_Config::current()->host_uuid; }

std::string Host_Manager::agent_uuid() const { return Agent_Config::current()->agent_uuid; }

std::string Host_Manager::access_key() const { return Agent_Config::current()->access_key.str(); }

std::string Host_Manager::node_access_key() const {
  return Agent_Config::current()->node_access_key.str();
}

bool Host_Manager::on_backupd() const { return Agent_Config::current()->on_backupd; }

RSA_Key Host_Manager::private_key() {
  // The name is read before locking and keys the cache. While the cached key is empty under the
  // same name, the file is read again on every call.
  std::string file = Agent_Config::current()->private_key_file;
  std::lock_guard<std::mutex> guard(mutex_);
  if (key_ && file == key_file_) return key_;
  key_ = RSA_Key();
  key_file_ = file;
  if (file.empty()) {
    ACE_ERROR((LM_ERROR, "No private key file in the agent configuration.\n"));
    return key_;
  }
  struct stat st;
  // Any group or other permission bit only draws a warning; the key is still loaded.
  if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    ACE_DEBUG((LM_WARNING, "Private key file %s is readable by others.\n", file.c_str()));
  }
  RSA_Key key;
  // key_ stays empty when loading fails, so the caller gets an empty key.
  if (key.load_private_pem_file(file)) key_ = key;
  return key_;
}
