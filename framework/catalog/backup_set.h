// Backup sets as the catalog records them. A worker fills a set while it
// runs and commits it (RESTful_Catalog_Operator::commit) once every object
// is in place; dump() is exactly the document backupd stores and serves
// back through its views (members in docs/backupd.md).
//
// Plain records: one thread fills one set.
#ifndef FRAMEWORK_CATALOG_BACKUP_SET_H
#define FRAMEWORK_CATALOG_BACKUP_SET_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/json/json.h"

// One stored object of a set: its path below the set's folder in the pool,
// the disk bytes it holds and the disk ("object") they belong to.
struct Backup_Piece {
  std::string path;
  std::uint64_t size = 0;
  std::string object;

  json::Object dump() const;
};

// What every backup set carries, whatever was backed up.
class Backup_Set {
 public:
  // One place the set's objects are stored: the pool, the bytes they take
  // there and free-form extras.
  struct Storage {
    std::string pool_uuid;
    std::uint64_t size = 0;
    json::Object extras;
  };

  virtual ~Backup_Set() = default;

  // Appends a storage; the first one is where the set was written.
  void add_storage(const std::string& pool_uuid, std::uint64_t size, const json::Object& extras);
  const std::vector<Storage>& storages() const { return storages_; }

  // The catalog document. Throws std::invalid_argument for a backup type
  // outside the known subtypes.
  virtual json::Object dump() const;

  std::string set_uuid;
  std::string name;
  std::string agent;
  std::string job_id;
  std::string job_uid;
  std::string definition_id;
  std::string resource_uuid;
  std::string backup_type;  // "FULL", "INCREMENTAL", ...
  std::string incarnation;  // set uuid of the chain's full set
  std::vector<std::string> set_ids;
  std::int64_t start_time = 0;
  std::int64_t end_time = 0;
  std::uint64_t source_size = 0;
  std::uint64_t set_size = 0;
  // The set's folder within its pool: the part of the URL the objects were
  // written under that follows the pool's own URL ("" for the pool root).
  std::string uri;

 private:
  std::vector<Storage> storages_;
};

// A backup set of one CloudOS VM.
class CloudOS_Backup_Set : public Backup_Set {
 public:
  json::Object dump() const override;

  std::string host_uuid;        // the agent host of the job
  std::string agent_host_uuid;  // the agent host that ran the backup
  std::string host_id;          // the compute host of the VM
  std::string host_name;
  std::string vm_id;            // the VM's instance id (the catalog's key)
  std::string domain_id;
  std::string instance_id;
  std::string vm_name;
  json::Object vm_config;       // the VM as UCA described it
  json::Array vm_disks;         // its disks as UCA described them
  std::string snapshot_id;
  std::vector<Backup_Piece> pieces;
  // The set an incremental set was taken against ("base_set_uuid"; not in
  // the document of a full set), so a restore can check every link of a
  // chain. Sets written before it was recorded have none.
  std::string base_set_uuid;
  // The size in bytes of each backed-up disk, by disk id, as its snapshot
  // had it ("disk_sizes"; not in the document when empty).
  std::map<std::string, std::uint64_t> disk_sizes;
};

// Chooses one storage of a set's "storages" array.
class Backup_Set_Storage_Selector {
 public:
  enum Mode {
    M_SOURCE = 0,  // where the set was written: the first storage
  };

  Backup_Set_Storage_Selector(const json::Array& storages, Mode mode)
      : storages_(storages), mode_(mode) {}

  // The "pool_uuid" of the chosen storage; "" when there is none.
  std::string pool_uuid() const;

 private:
  const json::Array& storages_;
  Mode mode_;
};

// The part of `url` below `root_url` ("file:///pool" and
// "file:///pool/host-1" give "host-1"); "" when `url` is the root itself
// or does not lie below it.
std::string url_below_root(const std::string& url, const std::string& root_url);

#endif
