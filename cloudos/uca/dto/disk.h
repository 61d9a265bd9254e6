// A volume as the UCA disk-describe call reports it, with the storage server
// and pool that hold it and the hosts it is attached to.
#ifndef CLOUDOS_UCA_DTO_DISK_H
#define CLOUDOS_UCA_DTO_DISK_H

#include <cstdint>
#include <string>
#include <vector>

#include "framework/json/json.h"

namespace cloudos {

struct Attach_Info {
  std::string disk_id;
  std::string host_id;
  std::string domain_id;  // not loaded
};

using Attach_Infos = std::vector<Attach_Info>;

struct Disk {
  std::uint64_t size = 0;
  std::string size_unit;
  std::string instance_code;  // not loaded
  std::string status;
  std::string disk_id;
  std::string disk_name;
  std::string user_id;
  std::string host_id;  // not loaded
  std::string server_id;
  std::string server_type;
  std::string storage_pool;
  Attach_Infos attach_infos;
  json::Object raw;

  // Loads from the whole reply, whose "Detail" object holds the members.
  // False (logged) on a missing or mistyped required member.
  bool operator<<(const json::Value& reply);
  // Empties every field except `raw`.
  void clear();
  // `size` times the factor of `size_unit` ("GiB", "MiB", "KiB", exact
  // case); 0, logged, for any other unit or a product past 2^64 - 1.
  std::uint64_t size_in_bytes() const;
};

}  // namespace cloudos

#endif
