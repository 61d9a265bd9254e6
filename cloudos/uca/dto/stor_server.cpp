/*
 * Loads a Stor_Server from a storage-server-describe reply: the server object first, then each
 * gateway and each pool, each element through its own loader. A helper reads the server fields and
 * throws on any missing required member; the outer catch turns that into a logged false. A gateway
 * or pool that fails logs its own message and stops the load at once, and records appended before
 * it stay in place. raw is copied only when everything has loaded.
 */
#include "cloudos/uca/dto/stor_server.h"

#include <exception>

#include <ace/Log_Msg.h>

#include "framework/util/secrets.h"

namespace cloudos {

using json::extract;

namespace {

// Has no catch of its own, so its exceptions reach Stor_Server::operator<<.
void load_server_i(const json::Object& obj, Stor_Server::Server& s) {
  extract(obj, "ServerId", s.server_id);
  extract(obj, "ServerName", s.server_name);
  extract(obj, "ServerType", s.server_type);
  extract(obj, "ManageIp", s.manage_ip);
  extract(obj, "ManagePort", s.manage_port);
  extract(obj, "Username", s.username);
  extract(obj, "PwdHash", s.pwd_hash);
  extract(obj, "ServerState", s.server_state);
  extract(obj, "ManageMac", s.manage_mac);
  extract(obj, "ManageProtocol", s.manage_protocol);
  extract(obj, "Protocol", s.protocol);
  extract(obj, "RcTargetId", s.rc_target_id);
  extract(obj, "RcRole", s.rc_role);
  extract(obj, "HddTotal", s.hdd_total);
  extract(obj, "SsdTotal", s.ssd_total);
  extract(obj, "TotalNodes", s.total_nodes);
  extract(obj, "AccessZoneId", s.access_zone_id);
  extract(obj, "RegionId", s.region_id);
  extract(obj, "ZoneId", s.zone_id);
  extract(obj, "PodId", s.pod_id);
  extract(obj, "CreatedAt", s.created_at);
  extract(obj, "UpdatedAt", s.updated_at);
  // Only "Configs" and "Version" are passed false; every other server member is read as required.
  extract(obj, "Configs", s.configs, false);
  extract(obj, "Version", s.version, false);
}

}  // namespace

bool Stor_Server::Gateway::operator<<(const json::Value& value) {
  try {
    // A non-object element throws here and is reported as a gateway failure.
    const json::Object& obj = json::as_object(value);
    extract(obj, "IscsiPort", iscsi_port);
    extract(obj, "AccessZoneId", access_zone_id);
    extract(obj, "GatewayIp", gateway_ip);
    extract(obj, "GatewayMask", gateway_mask);
    extract(obj, "GatewayGw", gateway_gw);
    extract(obj, "GatewaySegment", gateway_segment);
    extract(obj, "GatewayState", gateway_state);
    extract(obj, "ServerId", server_id);
    extract(obj, "TargetId", target_id, false);
    extract(obj, "CreatedAt", created_at);
    extract(obj, "UpdatedAt", updated_at);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load Gateway from JSON: %s\n", e.what()));
    return false;
  }
  return true;
}

// Unlike Gateway, this reads by pointer from the element root, so "/PoolId" is the element's own
// "PoolId" member.
bool Stor_Server::Pool::operator<<(const json::Value& value) {
  try {
    json::extract_ptr(value, "/PoolCapacity", pool_capacity);
    json::extract_ptr(value, "/PoolId", pool_id);
    json::extract_ptr(value, "/PoolName", pool_name);
    json::extract_ptr(value, "/PoolType", pool_type);
    json::extract_ptr(value, "/SnapPoolName", snap_pool_name, false);
    json::extract_ptr(value, "/PoolState", pool_state);
    json::extract_ptr(value, "/ServerId", server_id);
    json::extract_ptr(value, "/CreatedAt", created_at);
    json::extract_ptr(value, "/UpdatedAt", updated_at);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Faild to load Pool from JSON: %s\n", e.what()));
    return false;
  }
  return true;
}

bool Stor_Server::operator<<(const json::Value& reply) {
  try {
    json::Object server_obj;
    json::extract_ptr(reply, "/Detail/Server", server_obj);
    load_server_i(server_obj, server);
    json::Array gateway_values;
    // Both lists are read as required, so a reply lacking "Gateways" or "Pools" fails, while an
    // empty array loads.
    json::extract_ptr(reply, "/Detail/Gateways", gateway_values);
    for (const json::Value& v : gateway_values) {
      Gateway g;
      if (!(g << v)) return false;
      gateways.push_back(std::move(g));
    }
    json::Array pool_values;
    json::extract_ptr(reply, "/Detail/Pools", pool_values);
    for (const json::Value& v : pool_values) {
      Pool p;
      if (!(p << v)) return false;
      pools.push_back(std::move(p));
    }
    raw = json::as_object(reply);
  } catch (const std::exception& e) {
    // The message includes the reply as rendered by log_json, alongside the exception text.
    ACE_ERROR((LM_ERROR, "Failed to load Stor_Server from JSON %s: %s\n", log_json(reply).c_str(),
               e.what()));
    return false;
  }
  return true;
}

}  // namespace cloudos
