// A storage server as the UCA storage-server-describe call reports it: the
// server itself, its iSCSI gateways and its pools.
#ifndef CLOUDOS_UCA_DTO_STOR_SERVER_H
#define CLOUDOS_UCA_DTO_STOR_SERVER_H

#include <cstdint>
#include <string>
#include <vector>

#include "framework/json/json.h"
#include "framework/util/secure_string.h"

namespace cloudos {

struct Stor_Server {
  struct Server {
    std::uint16_t manage_port = 0;
    std::int64_t hdd_total = 0;
    std::int64_t ssd_total = 0;
    std::int64_t total_nodes = 0;
    std::int64_t access_zone_id = 0;
    std::string server_id;
    std::string server_name;
    std::string server_type;
    std::string manage_ip;
    std::string username;
    secure_string password;  // not loaded
    std::string pwd_hash;
    std::string server_state;
    std::string manage_mac;
    std::string manage_protocol;
    std::string protocol;
    std::string rc_target_id;
    std::string rc_role;
    std::string region_id;
    std::string zone_id;
    std::string pod_id;
    std::string created_at;
    std::string updated_at;
    std::string version;
    json::Object configs;
  };

  struct Gateway {
    std::uint16_t iscsi_port = 0;
    std::int64_t access_zone_id = 0;
    std::string gateway_ip;
    std::string gateway_mask;
    std::string gateway_gw;
    std::string gateway_segment;
    std::string gateway_state;
    std::string server_id;
    std::string target_id;
    std::string created_at;
    std::string updated_at;

    // Loads from one element of "/Detail/Gateways" (an object).
    bool operator<<(const json::Value& value);
  };

  struct Pool {
    double pool_capacity = 0;
    std::int64_t pool_id = 0;
    std::string pool_name;
    std::string pool_type;
    std::string snap_pool_name;
    std::string pool_state;
    std::string server_id;
    std::string created_at;
    std::string updated_at;

    // Loads from one element of "/Detail/Pools".
    bool operator<<(const json::Value& value);
  };

  using Gateways = std::vector<Gateway>;
  using Pools = std::vector<Pool>;

  Gateways gateways;
  Pools pools;
  Server server;
  json::Object raw;

  // Loads from the whole reply: the server, then every gateway, then every
  // pool. False (logged) on a missing or mistyped required member; records
  // appended before the failure stay.
  bool operator<<(const json::Value& reply);
};

}  // namespace cloudos

#endif
