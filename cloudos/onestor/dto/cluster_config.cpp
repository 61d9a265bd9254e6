/*
 * Fills the struct from a JSON reply, turning any exception from extraction into a logged false.
 */
#include "cloudos/onestor/dto/cluster_config.h"

#include <ace/Log_Msg.h>

namespace cloudos {

bool Cluster_Config::operator<<(const json::Value& value) {
  try {
    json::extract_ptr(value, "/data/conf", conf);
    json::extract_ptr(value, "/data/keyring", keyring);
    return true;
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load Cluster_Config from JSON: %s\n", e.what()));
    return false;
  }
}

}  // namespace cloudos
