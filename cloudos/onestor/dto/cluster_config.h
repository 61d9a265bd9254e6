// A OneStor cluster's Ceph client configuration: the ceph.conf text and the
// keyring text, as the cluster-configuration call returns them.
#ifndef CLOUDOS_ONESTOR_DTO_CLUSTER_CONFIG_H
#define CLOUDOS_ONESTOR_DTO_CLUSTER_CONFIG_H

#include <string>

#include "framework/json/json.h"
#include "framework/util/secure_string.h"

namespace cloudos {

struct Cluster_Config {
  std::string conf;
  // Holds the client's secret key.
  secure_string keyring;

  // Reads "/data/conf" and "/data/keyring" (both required strings). False
  // (logged) otherwise; `conf` may then already be filled.
  bool operator<<(const json::Value& value);
};

}  // namespace cloudos

#endif
