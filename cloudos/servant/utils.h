// The Ceph client configuration of a OneStor storage server, derived for a
// servant worker: the storage record from UCA (through the storage cache),
// its management password decrypted by UCA or taken from the backup
// daemon, the cluster's ceph.conf and keyring from OneStor, and from those
// the Ceph client name and options. Also the identifier helpers used in
// snapshot and object names, and the servant side's constants.
//
// The client's secret key never reaches a log line: where a configuration
// is logged its "key" is masked.
#ifndef CLOUDOS_SERVANT_UTILS_H
#define CLOUDOS_SERVANT_UTILS_H

#include <cstdint>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "cloudos/job/storage_cache.h"
#include "cloudos/uca/uca_restful_client.h"
#include "framework/http/json_restful_client.h"
#include "framework/json/json.h"

namespace cloudos {

namespace options {

enum Servant_Constants {
  CLOUDOS_DESC_BLOCK_SIZE = 65536,
  CLOUDOS_DATA_BLOCK_SIZE = 4096,
  CLOUDOS_DATA_BLOCK_POWER = 12,
  MAXIMUM_SNAP_NAME_LENGTH = 102,
  MAXIMUM_PRINT_LINES_COUNT = 5,
  MAX_RETRIES = 10,
  SLEEP_SECS = 60,
  REPORT_INTERVAL = 60,
};

}  // namespace options

// "\s*\[client\.(\w+)\]\n\s*key\s*=\s*([\w=\/+]+)": the whole keyring text
// must match; capture 1 is the client name, capture 2 its key.
extern const std::regex KEYRING_REGEX;
// A keyring longer than this (bytes) is refused before it is matched: a
// client keyring is one section of a few dozen bytes.
extern const std::size_t MAX_KEYRING_LENGTH;

// The environment variable naming an optional JSON file of extra Ceph
// client options.
extern const char* const CEPH_CUSTOM_CONFIG_PATH;

// The inputs of one derivation; every member is owned by the caller.
struct Ceph_Param {
  const std::string& stor_id;
  const std::string& host_id;
  const std::string& agent_id;
  UCA_RESTful_Client& uca_client;
  JSON_RESTful_Client& upstream;
  Storage_Cache& cache;
};

// The Ceph client name and options of storage server `param.stor_id`.
// False (logged once) on any failure.
bool load_ceph_config(Ceph_Param& param, std::string& client_id, json::Object& config);

// The finished configuration of a raw one: "mon_host" and
// "ms_async_connect_dont_route" when present, caches off, then the custom
// configuration file on top.
json::Object refine_ceph_conf(const json::Object& conf);
// Inserts "client_cache" = "false" unless the key exists.
void disable_cache(json::Object& conf);
// Inserts "rbd_cache" = "false" unless the key exists.
void set_rbd_no_cache(json::Object& conf);
// Applies the object of the JSON file that CEPH_CUSTOM_CONFIG_PATH names;
// anything missing or unreadable is ignored.
void load_custom_config(json::Object& conf);

// `conf` as JSON text with every secret member ("key", ...) masked, for
// log lines (see framework/util/secrets.h).
std::string masked_conf_text(const json::Object& conf);

// `text` made safe as one file name ('_' replaces what is not).
std::string filenamify(const std::string& text);
// filenamify(), cut to at most MAXIMUM_SNAP_NAME_LENGTH bytes, never
// inside a UTF-8 character.
std::string truncate_id(const std::string& text);

// Told the bytes each copy step moved (any thread); after every 16 MiB
// in all, hands the memory the process freed back to the system. The
// copy's large buffers (read-ahead windows, librados' replies of whole
// objects) are allocated and freed on many threads, and glibc keeps what
// they free in per-thread heaps: without this the servant's peak memory
// grows by tens of MiB above what is in use (bench/e2e measures it).
void memory_after_copy(std::uint64_t bytes);

// Calls `each(disk_id)` for every id at once, on a thread each (opening and
// closing a disk's image waits librbd's settle time: disks are not taken
// in turn). Waits for every call; true when every one returned true.
template <typename Ids, typename Each>
bool on_every_disk_at_once(const Ids& disk_ids, Each each) {
  std::vector<std::future<bool>> calls;
  for (const std::string& id : disk_ids) {
    calls.push_back(std::async(std::launch::async, [&each, &id] { return each(id); }));
  }
  bool ok = true;
  for (std::future<bool>& call : calls) ok = call.get() && ok;
  return ok;
}

}  // namespace cloudos

#endif
