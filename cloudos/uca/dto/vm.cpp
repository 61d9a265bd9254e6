/*
 * Loads a VM from a describe reply and maps its textual domain and work states to enums through
 * tables that end in a sentinel row. The loader runs in stages. It requires a "Detail" member,
 * then reads scalar fields by pointer inside one try block, then converts the two state strings
 * and appends the DNS and group id strings. Last it hands "Disks", "Host" and "HostIp" to their
 * own loaders when present. raw is copied at the end, so it is set only when every stage succeeds.
 */
#include "cloudos/uca/dto/vm.h"

#include <cstring>
#include <exception>

#include <boost/optional.hpp>

#include "cloudos/uca/dto/json_read.h"
#include "framework/log/check.h"

namespace cloudos {

namespace {

// A table row pairs a state word with its enum; the last row has a null word and holds the
// fallback value.
template <class State>
struct State_Row {
  const char* word;
  State value;
};

const State_Row<VM::Domain_State> DOMAIN_STATES[] = {
    {"running", VM::Domain_State::RUNNING},
    {"poweroff", VM::Domain_State::POWEROFF},
    {"stop", VM::Domain_State::STOP},
    {nullptr, VM::Domain_State::UNKNOWN},
};

const State_Row<VM::Work_State> WORK_STATES[] = {
    {"available", VM::Work_State::AVAILABLE},
    {"processing", VM::Work_State::PROCESSING},
    {nullptr, VM::Work_State::UNKNOWN},
};

// Returns nullptr for any value not in the table, UNKNOWN included, because the sentinel row is
// never matched.
template <class State>
const char* state_to_str(const State_Row<State>* rows, State state) {
  for (; rows->word != nullptr; ++rows) {
    if (rows->value == state) return rows->word;
  }
  return nullptr;
}

template <class State>
State str_to_state(const State_Row<State>* rows, const char* str) {
  for (; rows->word != nullptr; ++rows) {
    if (std::strcmp(rows->word, str) == 0) return rows->value;
  }
  // Reached when nothing matched, so the sentinel's value is the fallback; "Running", whose case
  // differs, yields UNKNOWN.
  return rows->value;
}

}  // namespace

const char* VM::domain_state_to_str(Domain_State state) { return state_to_str(DOMAIN_STATES, state); }

const char* VM::work_state_to_str(Work_State state) { return state_to_str(WORK_STATES, state); }

VM::Domain_State VM::str_to_domain_state(const char* str) {
  // Null or empty input logs a check failure instead of scanning the table.
  if (str == nullptr || *str == '\0') {
    CHECK_FAILURE_LOG("str is NULL or \"\"");
    return Domain_State::UNKNOWN;
  }
  return str_to_state(DOMAIN_STATES, str);
}

VM::Work_State VM::str_to_work_state(const char* str) {
  if (str == nullptr || *str == '\0') {
    CHECK_FAILURE_LOG("str is NULL or \"\"");
    return Work_State::UNKNOWN;
  }
  return str_to_state(WORK_STATES, str);
}

bool VM::operator<<(const json::Value& reply) {
  boost::optional<json::Value> base;
  // A reply with no "Detail" returns false without logging, unlike the parse failures below.
  dto::extract_ptr_opt(reply, "/Detail", base);
  if (!base) return false;
  const json::Value& detail = *base;

  json::Array dns, groups;
  // These three are captured here and parsed after the try block, each by its member's own
  // operator<<.
  boost::optional<json::Value> disks_value, host_value, host_ip_value;
  try {
    using json::extract_ptr;
    extract_ptr(detail, "/Instance/RawId", raw_id);
    extract_ptr(detail, "/Instance/InstanceId", instance_id);
    extract_ptr(detail, "/Instance/DomainId", domain_id);
    extract_ptr(detail, "/Instance/DomainName", domain_name);
    extract_ptr(detail, "/Instance/DomainState", domain_state_str);
    extract_ptr(detail, "/Instance/InternalId", internal_id);
    extract_ptr(detail, "/Instance/HostId", host_id);
    extract_ptr(detail, "/Instance/UserId", user_id);
    extract_ptr(detail, "/Instance/ZoneId", zone_id);
    extract_ptr(detail, "/Instance/WorkState", work_state_str);
    extract_ptr(detail, "/Instance/RunningTime", running_time);
    extract_ptr(detail, "/Instance/Ipv4Address", ipv4_address);
    extract_ptr(detail, "/Instance/Ipv6Address", ipv6_address);
    extract_ptr(detail, "/Instance/CreatedAt", created_at);
    extract_ptr(detail, "/Instance/UpdatedAt", updated_at);
    extract_ptr(detail, "/Instance/DeletedAt", deleted_at, false);
    extract_ptr(detail, "/Instance/IsDeleted", is_deleted);
    extract_ptr(detail, "/Instance/FloatingIp", floating_ip);
    extract_ptr(detail, "/Instance/FlavorSpec", flavor_spec);
    extract_ptr(detail, "/Instance/Arch", arch, false);
    extract_ptr(detail, "/Instance/DnsList", dns, false);
    extract_ptr(detail, "/Os/OsType", os_type);
    extract_ptr(detail, "/Os/ImageId", image_id);
    extract_ptr(detail, "/Os/Keypair", keypair);
    extract_ptr(detail, "/Os/Username", username);
    extract_ptr(detail, "/Os/Password", password);
    extract_ptr(detail, "/GroupIds", groups, false);
    dto::extract_ptr_opt(detail, "/Disks", disks_value);
    dto::extract_ptr_opt(detail, "/Host", host_value);
    dto::extract_ptr_opt(detail, "/HostIp", host_ip_value);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load VM from JSON: %s\n", e.what()));
    return false;
  }

  // An empty state string logs a check failure and maps to UNKNOWN; an unlisted word maps to
  // UNKNOWN silently.
  domain_state = str_to_domain_state(domain_state_str.c_str());
  work_state = str_to_work_state(work_state_str.c_str());
  // Non-string elements are skipped, and both lists are appended to rather than replaced.
  dto::append_strings(dns, dns_list);
  dto::append_strings(groups, group_ids);
  // A failing nested load returns false with the earlier fields and lists already assigned.
  if (disks_value && !(disks << *disks_value)) return false;
  if (host_value && !(host << *host_value)) return false;
  if (host_ip_value && !(host_ip << *host_ip_value)) return false;
  if (reply.is_object()) raw = reply.get_ref<const json::Object&>();
  return true;
}

}  // namespace cloudos
