/*
 * Reads platform and storage-server rows through the catalog fetch helpers and keeps only the
 * first row of each reply. query_stor_server also decrypts that row's password with the agent
 * host's private key. fetch_storages_version builds on it: for each OneStor row it reads the
 * management address, fetches the decrypted credentials, wipes the password from the fetched row,
 * and asks the cluster for its version.
 */
#include "cloudos/websvcs_agent/catalog_lookups.h"

#include <algorithm>
#include <stdexcept>

#include <ace/Log_Msg.h>

#include "cloudos/onestor/onestor_restful_client.h"
#include "framework/catalog/cloudos_catalog.h"
#include "framework/upstream/upstream_json_restful_client.h"
#include "framework/identity/host_manager.h"
#include "framework/identity/rsa_decoder.h"
#include "framework/util/secrets.h"

namespace cloudos {

bool load_uca_entry(const std::string& host_uuid, UCA_Entry& entry) {
  json::Value reply;
  if (!fetch_cloudos_hosts(Upstream_JSON_RESTful_Client::instance(), host_uuid, reply)) {
    ACE_ERROR((LM_ERROR, "Failed to fetch CloudOS host info of host %s.\n", host_uuid.c_str()));
    return false;
  }
  // Only the first row counts. A reply without /rows/0 means there is no entry, and the call
  // returns false without logging.
  json::Value::json_pointer first("/rows/0");
  if (!reply.contains(first)) return false;
  return entry.load(reply.at(first));
}

bool query_stor_server(const std::string& stor_uuid, const std::string& host_uuid,
                       const std::string& agent_uuid, json::Value& row,
                       JSON_RESTful_Client& upstream) {
  json::Value reply;
  if (!fetch_cloudos_storages(upstream, stor_uuid, host_uuid, agent_uuid, true, reply)) {
    ACE_ERROR((LM_ERROR, "Failed to fetch information fo CloudOS stor '%s': %s.\n",
               stor_uuid.c_str(), log_json(reply).c_str()));
    return false;
  }
  json::Value::json_pointer first("/rows/0");
  if (!reply.contains(first)) return false;
  // The row is moved out of the reply. A row without a string password is returned unchanged with
  // true.
  row = std::move(reply.at(first));
  if (!row.is_object() || !row.contains("password") || !row["password"].is_string()) return true;
  RSA_Decoder decoder(row["password"].get<std::string>(), Host_Manager::instance().private_key(),
                      true, 1);
  // When decryption fails or yields nothing, the call returns false, but row already holds the
  // fetched row with its encrypted password.
  if (!decoder.valid() || decoder.size() == 0) {
    ACE_ERROR((LM_ERROR, "Failed to encode password of CloudOS stor '%s'.\n", stor_uuid.c_str()));
    return false;
  }
  // The ciphertext is replaced in place, so the caller receives the plain password inside the row.
  row["password"] = decoder.data().str();
  return true;
}

namespace {

// Management address of one storage row, read before its credentials are queried.
struct Stor_Address {
  std::string server_type;
  std::string manage_ip;
  std::uint16_t manage_port = 0;
  std::string manage_protocol;
  std::string server_id;
};

}  // namespace

bool fetch_storages_version(const std::string& host_uuid, const std::string& agent_uuid,
                            json::Value& stores) {
  json::Value::json_pointer rows_ptr("/rows");
  if (!stores.is_object() || !stores.contains(rows_ptr) || !stores.at(rows_ptr).is_array()) {
    ACE_DEBUG((LM_INFO, "Failed to fetch storage versions.\n"));
    return false;
  }
  OneStor_RESTful_Client client;
  // Rows are edited through references into stores, so the versions land in the caller's value. A
  // failure on one row moves on to the next.
  for (json::Value& store : stores.at(rows_ptr)) {
    Stor_Address a;
    secure_string username, password;
    try {
      const json::Object& obj = json::as_object(store);
      json::extract(obj, "server_type", a.server_type);
      json::extract(obj, "manage_ip", a.manage_ip);
      json::extract(obj, "manage_port", a.manage_port);
      json::extract(obj, "manage_protocol", a.manage_protocol);
      json::extract(obj, "server_id", a.server_id);
      // The version goes into it: anything but an object (or nothing) is refused.
      auto attrs = obj.find("extended_attrs");
      if (attrs != obj.end() && !attrs->second.is_object() && !attrs->second.is_null()) {
        throw std::domain_error("JSON member 'extended_attrs' is not an object");
      }
    } catch (const std::exception& e) {
      ACE_ERROR((LM_ERROR, "Failed to fetch storage versions: %s\n", e.what()));
      continue;
    }
    // Only OneStor rows are queried. Other rows are left without a version.
    if (a.server_type != "onestor") continue;
    json::Value row;
    // Each row gets its own catalog query for credentials, made through the upstream singleton
    // rather than a passed client.
    if (!query_stor_server(a.server_id, host_uuid, agent_uuid, row,
                           Upstream_JSON_RESTful_Client::instance())) {
      continue;
    }
    try {
      json::extract_ptr(row, "/username", username);
      json::extract_ptr(row, "/password", password);
    } catch (const std::exception& e) {
      // The password is wiped on the error path as well as on success, so the decrypted text does
      // not remain in row.
      wipe_member(row, "password");
      ACE_ERROR((LM_ERROR, "Failed to fetch storage versions: %s\n", e.what()));
      continue;
    }
    wipe_member(row, "password");
    // One client is reset for each row. TLS is chosen only when the protocol is exactly "https".
    client.reset(a.manage_ip, a.manage_port, a.manage_protocol == "https", username.str(), password);
    std::string version;
    // A failed version read is logged but does not fail the call. That row simply lacks
    // storage_version.
    if (client.cluster_version(a.server_id, version)) {
      store["extended_attrs"]["storage_version"] = version;
    } else {
      ACE_ERROR((LM_ERROR, "Failed to fetch storage versions.\n"));
    }
  }
  // Returns true even when no row received a version.
  return true;
}

}  // namespace cloudos
