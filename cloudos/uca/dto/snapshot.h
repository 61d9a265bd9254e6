// A disk snapshot as the UCA snapshot-describe call reports it, with where
// it is stored and its local copies.
#ifndef CLOUDOS_UCA_DTO_SNAPSHOT_H
#define CLOUDOS_UCA_DTO_SNAPSHOT_H

#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "framework/json/json.h"

namespace cloudos {

struct Snapshot {
  struct Storage {
    boost::optional<std::int64_t> lun;
    std::string server_id;
    boost::optional<std::string> wwn;
    boost::optional<std::string> real_snapshot_id;
    boost::optional<std::string> expire_at;

    // Loads from a "Storage" value; false (logged) without "ServerId".
    bool operator<<(const json::Value& value);
  };

  struct Local {
    std::int64_t size = 0;
    std::string file_name;
    std::string host_id;
    std::string path;

    // Loads from one element of "Locals"; false (logged) on a missing member.
    bool operator<<(const json::Value& value);
  };

  using Locals = std::vector<Local>;

  std::int64_t source_disk_size = 0;
  std::int64_t size = 0;
  std::int64_t snapshot_type = 0;  // not loaded
  std::string snapshot_id;
  std::string snapshot_name;
  std::string status;
  std::string source_disk_id;
  std::string source_disk_name;
  std::string source_disk_instance_code;
  std::string description;
  std::string user_id;
  std::string zone_id;
  std::string region_id;
  std::string created_at;
  boost::optional<Storage> storage;
  Locals locals;

  // Loads from the whole reply; its member "Detail" is the base. False
  // (logged) on a missing required member or a failing nested record.
  bool operator<<(const json::Value& reply);
};

}  // namespace cloudos

#endif
