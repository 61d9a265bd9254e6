// A virtual machine (UCA "domain") as the domain-describe call reports it:
// identity, states, OS account, disks, host and host address.
#ifndef CLOUDOS_UCA_DTO_VM_H
#define CLOUDOS_UCA_DTO_VM_H

#include <cstdint>
#include <string>

#include "cloudos/uca/dto/vm_peripherals.h"
#include "framework/json/json.h"
#include "framework/util/secure_string.h"

namespace cloudos {

struct VM {
  enum class Domain_State : std::int32_t { RUNNING = 0, POWEROFF = 1, STOP = 2, UNKNOWN = 3 };
  enum class Work_State : std::int32_t { AVAILABLE = 0, PROCESSING = 1, UNKNOWN = 2 };

  bool is_deleted = false;
  Domain_State domain_state = Domain_State::UNKNOWN;
  Work_State work_state = Work_State::UNKNOWN;
  std::int64_t raw_id = 0;
  std::int64_t running_time = 0;
  std::string created_at;
  std::string updated_at;
  std::string deleted_at;
  std::string domain_id;
  std::string domain_name;
  std::string domain_state_str;
  std::string flavor_spec;
  std::string floating_ip;
  std::string host_id;
  std::string image_id;
  std::string instance_id;
  std::string internal_id;
  std::string ipv4_address;
  std::string ipv6_address;
  std::string os_type;
  std::string user_id;
  std::string zone_id;
  std::string work_state_str;
  std::string keypair;
  std::string username;
  secure_string password;
  std::string arch;
  Group_Ids group_ids;
  DNSs dns_list;
  VM_Disks disks;
  VM_Host host;
  Host_IP host_ip;
  json::Object raw;

  // Loads from the whole reply, based at its "/Detail". A reply without
  // "/Detail" returns false without a log line; a missing or mistyped
  // required member, or a failing nested record, returns false (logged).
  bool operator<<(const json::Value& reply);

  // The word of a state, or null for UNKNOWN and any other value.
  static const char* domain_state_to_str(Domain_State state);
  static const char* work_state_to_str(Work_State state);
  // Exact, case-sensitive match; UNKNOWN for any other word. A null or
  // empty word is a check failure and also gives UNKNOWN.
  static Domain_State str_to_domain_state(const char* str);
  static Work_State str_to_work_state(const char* str);
};

}  // namespace cloudos

#endif
