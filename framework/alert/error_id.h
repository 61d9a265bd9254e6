// Alert identifiers. A 64-bit identifier is laid out as
//   bits 60-63 level (3 info, 5 warning, 7 error),
//   bits 52-59 facility, bits 40-51 module, bits 28-39 message type,
//   bits  0-27 code (the alert's number within its family).
// flags() is bits 28-59 taken together (facility, module and message type):
// the family of the alert. level, flags and code rebuild the identifier.
#ifndef FRAMEWORK_ALERT_ERROR_ID_H
#define FRAMEWORK_ALERT_ERROR_ID_H

#include <cstdint>

enum Error_ID_Val : std::uint64_t {
  AGENT_CLOUDOS_ERROR_UNKNOWN_STORAGE_TYPE = 0x70000032F0000001ULL,
  AGENT_CLOUDOS_ERROR_UNKNOWN_STORAGE_VERSION = 0x70000032F0000002ULL,
  AGENT_CLOUDOS_ERROR_FAILED_QUERY_CATALOG = 0x70000032F0000003ULL,
  AGENT_CLOUDOS_ERROR_FAILED_COMMIT_CATALOG = 0x70000032F0000004ULL,
  AGENT_CLOUDOS_WARNING_NO_BACKUP_TARGET = 0x50000032F0000005ULL,
  AGENT_CLOUDOS_WARNING_NO_RESTORE_TARGET = 0x50000032F0000006ULL,
  AGENT_CLOUDOS_ERROR_NOT_SUPPORTED_STATE_FOR_RESTORE = 0x70000032F0000007ULL,
  AGENT_CLOUDOS_INFO_SUCCESS_CREATE_SNAPSHOT = 0x30000032F0000008ULL,
  AGENT_CLOUDOS_ERROR_FAILED_CREATE_SNAPSHOT = 0x70000032F0000009ULL,
  AGENT_CLOUDOS_INFO_SUCCESS_DELETE_SNAPSHOT = 0x30000032F000000AULL,
  AGENT_CLOUDOS_ERROR_FAILED_DELETE_SNAPSHOT = 0x70000032F000000BULL,
  AGENT_CLOUDOS_INFO_SUCCESS_ROLLBACK_SNAPSHOT = 0x30000032F000000CULL,
  AGENT_CLOUDOS_INFO_SUCCESS_BACKUP_VM = 0x30000032F000000DULL,
  AGENT_CLOUDOS_INFO_SUCCESS_RESTORE_VM = 0x30000032F000000EULL,
  AGENT_CLOUDOS_ERROR_NO_BASE_FULL_BACKUP_SET_EXIST = 0x70000032F000000FULL,
  AGENT_CLOUDOS_ERROR_FAILED_TO_REQUEST_API = 0x70000032F0000010ULL,
  AGENT_CLOUDOS_ERROR_FAILED_TO_ADD_ENTRY = 0x70000032F0000011ULL,
  AGENT_CLOUDOS_ERROR_MULTIPLE_STORAGE_VERSIONS = 0x70000032F0000012ULL,
  AGENT_CLOUDOS_ERROR_NO_BACKUP_DISKS = 0x70000032F0000013ULL,
  AGENT_CLOUDOS_INFO_CHANGED_BLOCK_IS_WHOLE_DISK = 0x30000032F0000014ULL,
  AGENT_CLOUDOS_ERROR_UNSUPPORTED_STORAGE_TYPE = 0x70000032F0000015ULL,
};

class Error_ID {
 public:
  explicit Error_ID(std::uint64_t id) : id_(id) {}

  std::uint64_t value() const { return id_; }
  std::uint64_t level() const { return id_ >> 60; }
  std::uint64_t facility() const { return (id_ >> 52) & 0xFF; }
  std::uint64_t module() const { return (id_ >> 40) & 0xFFF; }
  std::uint64_t message_type() const { return (id_ >> 28) & 0xFFF; }
  std::uint64_t code() const { return id_ & 0x0FFFFFFF; }
  std::uint64_t flags() const { return (id_ >> 28) & 0xFFFFFFFF; }

  // The identifier made of a level, a code and flags; false when a part
  // does not fit its bits.
  static bool compose(std::uint64_t level, std::uint64_t code, std::uint64_t flags,
                      std::uint64_t& id);

 private:
  std::uint64_t id_;
};

#endif
