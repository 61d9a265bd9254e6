/*
 * Builds the Ceph client configuration of a storage server. load_ceph_config resolves credentials
 * (the UCA record, or else the daemon's row) and the management address the same way, then logs in
 * to OneStor. It then either takes the row's ready-made client id and config, or fetches the
 * cluster config and pulls the client name and key from its keyring. Every result passes through
 * refine_ceph_conf, which keeps only two source keys, turns caching off and overlays a JSON file
 * named by CEPH_CUSTOM_CONFIG_PATH.
 */
#include "cloudos/servant/utils.h"

#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <ace/Log_Msg.h>

#include "cloudos/onestor/onestor_restful_client.h"
#include "cloudos/websvcs_agent/catalog_lookups.h"
#include "framework/ceph/ceph_config.h"
#include "framework/log/check.h"
#include "framework/util/secrets.h"
#include "framework/util/strings.h"

namespace cloudos {

// The keyring must be exactly one [client.NAME] header followed by one key line: group 1 is the
// name and group 2 the key. regex_match needs the whole string, so anything after the key, even a
// trailing newline, makes the match fail.
const std::regex KEYRING_REGEX(R"(\s*\[client\.(\w+)\]
\s*key\s*=\s*([\w=\/+]+))",
                               std::regex::ECMAScript);

const char* const CEPH_CUSTOM_CONFIG_PATH = "CEPH_CUSTOM_CONFIG_PATH";

const std::size_t MAX_KEYRING_LENGTH = 4096;

namespace {

bool debugging() { return ACE_LOG_MSG->log_priority_enabled(LM_DEBUG); }

// The management user and password of the storage server: UCA decrypts
// the record's stored password ("PwdHash"); when that is empty, or
// decrypts to nothing, the backup daemon's row supplies both. `row` is the
// daemon's row when it was fetched (null otherwise).
bool credentials_i(Ceph_Param& param, const Stor_Server& stor, std::string& username,
                   secure_string& password, json::Value& row) {
  // The UCA user name is taken first; the row's user name replaces it when the row is fetched.
  username = stor.server.username;
  if (!stor.server.pwd_hash.empty()) {
    // A stored hash that fails to decrypt is an error, with no fallback to the daemon row.
    if (!param.uca_client.decrypt(secure_string(stor.server.pwd_hash), password)) {
      ACE_ERROR((LM_ERROR, "Failed to decrypt password for storage %s.\n", param.stor_id.c_str()));
      return false;
    }
  }
  if (!password.empty()) return true;
  ACE_DEBUG((LM_WARNING, "Failed to decrypt password for storage '%s'.\n", param.stor_id.c_str()));
  if (!query_stor_server(param.stor_id, param.host_id, param.agent_id, row, param.upstream) ||
      !row.is_object()) {
    ACE_ERROR((LM_ERROR, "Failed to query storage server %s.\n", param.stor_id.c_str()));
    // The row is reset, so a non-object reply is never handed back.
    row = nullptr;
    return false;
  }
  try {
    json::extract_ptr(row, "/username", username);
    json::extract_ptr(row, "/password", password);
  } catch (const std::exception& e) {
    // The row is wiped on this path too, because it still holds the password when extracting the
    // user name threw first.
    wipe_member(row, "password");
    ACE_ERROR((LM_ERROR, "Failed to get storage server: %s\n", e.what()));
    return false;
  }
  // The row stays for the address and the shortcut: not its password.
  wipe_member(row, "password");
  return true;
}

// The management address: the UCA record's, or, when it is incomplete,
// the daemon row's "extended_attrs".
bool address_i(const Ceph_Param& param, const Stor_Server& stor, const json::Value& row,
               std::string& ip, std::uint16_t& port, std::string& protocol) {
  ip = stor.server.manage_ip;
  port = stor.server.manage_port;
  protocol = stor.server.manage_protocol;
  // All three values must be set. For example, port 0 alone sends the lookup to the row, whose
  // values then replace all three.
  if (!ip.empty() && port != 0 && !protocol.empty()) return true;
  try {
    // Without a fetched row, for example when the UCA password decrypted, an incomplete record is
    // an error.
    if (!row.is_object()) throw std::domain_error("no storage row");
    json::extract_ptr(row, "/extended_attrs/manage_ip", ip);
    json::extract_ptr(row, "/extended_attrs/manage_port", port);
    json::extract_ptr(row, "/extended_attrs/manage_protocol", protocol);
    return true;
  } catch (const std::exception&) {
    ACE_ERROR((LM_ERROR, "Failed to get manage ip/port of storage %s.\n", param.stor_id.c_str()));
    return false;
  }
}

// The daemon row's ready-made configuration, when it has one.
bool shortcut_i(const Ceph_Param& param, const json::Value& row, std::string& client_id,
                json::Object& config) {
  if (!row.is_object()) return false;
  std::string id;
  json::Object conf;
  try {
    json::extract_ptr(row, "/extended_attrs/client_id", id);
    json::extract_ptr(row, "/extended_attrs/config", conf);
  } catch (const std::exception& e) {
    if (debugging()) {
      ACE_DEBUG((LM_DEBUG, "Failed to get ceph config for storage %s: %s\n", param.stor_id.c_str(), e.what()));
    }
    return false;
  }
  // An empty id or an empty config counts as no shortcut, so the cluster query runs instead.
  if (id.empty() || conf.empty()) return false;
  ACE_DEBUG((LM_DEBUG, "Client Ceph config '%s' of storage %s is %s\n", id.c_str(),
             param.stor_id.c_str(), masked_conf_text(conf).c_str()));
  client_id = id;
  config = refine_ceph_conf(conf);
  return true;
}

}  // namespace

bool load_ceph_config(Ceph_Param& param, std::string& client_id, json::Object& config) {
  // The storage record must already be in the cache; a miss fails through the check.
  Stor_Server* stor = param.cache.get(param.stor_id);
  CHECK_NOT_NULL_RETURN(stor, false);

  std::string username;
  secure_string password;
  json::Value row;
  if (!credentials_i(param, *stor, username, password, row)) return false;

  std::string ip, protocol;
  std::uint16_t port = 0;
  if (!address_i(param, *stor, row, ip, port, protocol)) return false;

  // The constructor logs in, and the session ends when onestor leaves scope.
  OneStor_RESTful_Client onestor(ip, port, protocol == "https", username, password);
  if (!onestor) {
    ACE_ERROR((LM_ERROR, "Failed to connect to onestor server %s:%d.\n",
               stor->server.manage_ip.c_str(), static_cast<int>(stor->server.manage_port)));
    return false;
  }
  // The shortcut is consulted only after a successful login, so an unreachable server fails even
  // when the row carries a config.
  if (shortcut_i(param, row, client_id, config)) return true;

  Cluster_Config cluster;
  if (!onestor.cluster_config(param.stor_id, cluster)) {
    ACE_ERROR((LM_ERROR, "Failed to get ceph config for storage %s.\n", param.stor_id.c_str()));
    return false;
  }
  std::smatch match;
  const std::string keyring = cluster.keyring.str();
  // std::regex recurses per character: only a keyring of sane length is
  // matched at all.
  if (keyring.size() > MAX_KEYRING_LENGTH) {
    ACE_ERROR((LM_ERROR, "The keyring of storage %s is too long (%B bytes, at most %B).\n",
               param.stor_id.c_str(), keyring.size(), MAX_KEYRING_LENGTH));
    return false;
  }
  // Both capture groups must have matched, or the keyring is refused.
  if (!std::regex_match(keyring, match, KEYRING_REGEX) || match.size() != 3 || !match[1].matched ||
      !match[2].matched) {
    ACE_ERROR((LM_ERROR, "Failed to reconginize the keyring of ceph config.\n"));
    return false;
  }
  ceph::Ceph_Config parsed;
  // Conf text that does not parse fails the whole load, even though a key was found.
  if (!parsed.parse(cluster.conf, match[1].str())) {
    ACE_ERROR((LM_ERROR, "Failed to parse onestor's ceph config.\n"));
    return false;
  }
  client_id = match[1].str();
  config = refine_ceph_conf(parsed.options());
  // The key is set after refine_ceph_conf, so a "key" in the custom file is overwritten by the
  // keyring's.
  config["key"] = match[2].str();
  ACE_DEBUG((LM_DEBUG, "Ceph config of storage %s: %s\n", param.stor_id.c_str(),
             masked_conf_text(config).c_str()));
  return true;
}

json::Object refine_ceph_conf(const json::Object& conf) {
  json::Object out;
  // Only these two keys are carried over from the source; every other option is dropped.
  for (const char* key : {"mon_host", "ms_async_connect_dont_route"}) {
    auto it = conf.find(key);
    if (it != conf.end()) out[key] = it->second;
  }
  disable_cache(out);
  set_rbd_no_cache(out);
  load_custom_config(out);
  return out;
}

// emplace leaves an existing client_cache untouched. In refine_ceph_conf the key is always absent
// at this point, so it is set.
void disable_cache(json::Object& conf) { conf.emplace("client_cache", "false"); }

void set_rbd_no_cache(json::Object& conf) { conf.emplace("rbd_cache", "false"); }

void load_custom_config(json::Object& conf) {
  const char* path = std::getenv(CEPH_CUSTOM_CONFIG_PATH);
  if (debugging()) ACE_DEBUG((LM_DEBUG, "CEPH_CUSTOM_CONFIG_PATH=%s\n", path ? path : ""));
  if (path == nullptr) return;
  struct stat st;
  // Only a regular file is read; a missing path or a directory leaves conf unchanged, silently.
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  json::Value custom;
  // A read error, a parse error or a non-object document is ignored without logging, and conf
  // keeps its values.
  if (!in || !load_json(text.str(), custom) || !custom.is_object()) return;
  if (debugging()) ACE_DEBUG((LM_DEBUG, "Load custom ceph client configuration from %s\n", path));
  update_json(conf, custom.get_ref<const json::Object&>());
}

std::string masked_conf_text(const json::Object& conf) { return json::dump(masked_json(conf)); }

std::string filenamify(const std::string& text) { return ::filenamify(text); }

std::string truncate_id(const std::string& text) {
  // The text is made filename-safe first and then cut to MAXIMUM_SNAP_NAME_LENGTH, so the limit
  // applies to the final text.
  return cut_utf8(filenamify(text), static_cast<size_t>(options::MAXIMUM_SNAP_NAME_LENGTH));
}

namespace {
// 16 << 20 = 16777216 bytes, that is, 16 MiB.
const std::uint64_t TRIM_EVERY = 16u << 20;
std::atomic<std::uint64_t> copied_since_trim{0};
}  // namespace

void memory_after_copy(std::uint64_t bytes) {
  // fetch_add returns the old total. For example, 10 MiB already counted plus a 7 MiB copy gives
  // 17 MiB, which reaches the threshold, so the counter restarts and the heap is trimmed.
  if (copied_since_trim.fetch_add(bytes) + bytes < TRIM_EVERY) return;
  copied_since_trim = 0;
  ::malloc_trim(0);
}

}  // namespace cloudos
