// Collects structured alerts (identifier, level, string parameters) raised
// while a VM is backed up or restored, or while a job runs. A worker returns
// them as the JSON array "alerts" of its result; an executor appends those
// arrays and commits the whole list to its job at the end. Thread-safe.
#ifndef CLOUDOS_SERVANT_ALERTER_H
#define CLOUDOS_SERVANT_ALERTER_H

#include <cstdint>
#include <string>

#include <ace/Basic_Types.h>
#include <ace/Thread_Mutex.h>

#include "framework/json/json.h"

class Job;

namespace cloudos {

class Alerter {
 public:
  Alerter() = default;
  explicit Alerter(json::Array alerts) : alerts_(std::move(alerts)) {}
  Alerter(const Alerter&) = delete;
  Alerter& operator=(const Alerter&) = delete;

  // A copy of the list.
  json::Array dump();
  // Adds every element of `array`, in order, at the end of the list.
  void append(const json::Array& array);
  // Writes every alert to `job` and empties the list; alerts that cannot be
  // read back or written are logged and dropped.
  void commit(Job& job);

  void unknown_storage_type(const std::string& uuid);
  void unknown_storage_version(const std::string& uuid);
  void failed_query_catalog(const std::string& uuid);
  void failed_commit_catalog();
  void no_backup_target();
  void no_restore_target();
  void not_supported_state_for_restore(const std::string& uuid, const char* state);
  void success_create_snapshot(const std::string& vm_name, const std::string& snapshot_id);
  void failed_create_snapshot(const std::string& vm_name, const std::string& snapshot_id);
  void success_delete_snapshot(const std::string& vm_name, const std::string& snapshot_id);
  void failed_delete_snapshot(const std::string& vm_name, const std::string& snapshot_id);
  void success_backup_vm(const std::string& vm_name, const std::string& vm_id);
  void no_base_full_backup_set_exist(const std::string& vm_name, const std::string& vm_id);
  void failed_to_request_api(const std::string& api_uri);
  void failed_to_add_entry();
  void multiple_storage_versions(const std::string& vm_name, const std::string& storage_version);
  void no_backup_disks(const std::string& vm_name, const std::string& vm_id);
  void changed_block_is_whole_disk(const std::string& disk_name, const std::string& vm_name,
                                   const std::string& vm_id);
  void unsupported_storage_type(const std::string& vm_name, const std::string& vm_id,
                                const std::string& disk_name, const std::string& storage_name);

  // UCA describes a disk by a size other than its image's: the image's is used.
  void disk_size_mismatch(const std::string& disk_name, const std::string& vm_name,
                          const std::string& uca_size, std::uint64_t image_bytes);
  // A VM that ran before a restore is off at its end, and why.
  void vm_left_powered_off(const std::string& vm_name, const std::string& why);
  // A rollback snapshot stays on a disk for the administrator, and why.
  void rollback_snapshot_kept(const std::string& disk_name, const std::string& snapshot,
                              const std::string& why);

 private:
  void add_alert(ACE_UINT64 error_id, json::Array params);

  ACE_Thread_Mutex mutex_;
  json::Array alerts_;
};

}  // namespace cloudos

#endif
