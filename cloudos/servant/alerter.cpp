/*
 * Keeps a mutex-guarded JSON array of alerts, each an object with level, code, flags and a params
 * array. Each named reporter passes a fixed error identifier to add_alert, which splits it through
 * Error_ID and appends the object. append() merges arrays returned by workers, and dump() copies
 * the list out. commit() takes the whole list under the lock, reads each entry back, hands it to
 * one Job_Alert_Delivery and flushes that once at the end.
 */
#include "cloudos/servant/alerter.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include "framework/alert/error_id.h"
#include "framework/alert/job_alert.h"

namespace cloudos {

json::Array Alerter::dump() {
  // When the lock cannot be taken, an empty array is returned instead of the list.
  ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, mutex_, json::Array());
  // The list is returned by value, so the caller's copy stays stable after the lock is released.
  return alerts_;
}

void Alerter::append(const json::Array& array) {
  ACE_GUARD(ACE_Thread_Mutex, guard, mutex_);
  // Elements are copied as they are and their shape is checked only in commit, where malformed
  // entries from a worker are dropped.
  alerts_.insert(alerts_.end(), array.begin(), array.end());
}

void Alerter::add_alert(ACE_UINT64 error_id, json::Array params) {
  // The identifier is split into level, code and flags here, so commit only has to read numbers
  // back.
  Error_ID id(error_id);
  json::Object alert{{"level", id.level()},
                     {"code", id.code()},
                     {"flags", id.flags()},
                     {"params", std::move(params)}};
  // The object is built before the lock is taken, which keeps the critical section down to the
  // push_back.
  ACE_GUARD(ACE_Thread_Mutex, guard, mutex_);
  alerts_.push_back(std::move(alert));
}

void Alerter::commit(Job& job) {
  json::Array taken;
  {
    ACE_GUARD(ACE_Thread_Mutex, guard, mutex_);
    // Swapping under the lock empties the list at once. Delivery then runs without holding the
    // mutex, so other threads can keep adding alerts.
    taken.swap(alerts_);
  }
  // One deadline for all of them: a daemon that does not answer holds the
  // end of the job for one delivery, not for one per alert.
  Job_Alert_Delivery delivery(job);
  for (const json::Value& element : taken) {
    // Entries that are not objects can arrive through append or the constructor; they are skipped
    // without logging.
    if (!element.is_object()) continue;
    const json::Object& alert = element.get_ref<const json::Object&>();
    // These start at zero. A missing member or one of the wrong type makes its extraction throw,
    // and that alert is logged and dropped.
    std::uint64_t level = 0, code = 0, flags = 0;
    json::Array params;
    try {
      json::extract(alert, "level", level);
      json::extract(alert, "code", code);
      json::extract(alert, "flags", flags);
      json::extract(alert, "params", params);
    } catch (const std::exception& e) {
      ACE_ERROR((LM_ERROR, "Failed to extract alert: %s\n", e.what()));
      continue;
    }
    // A refused add is logged with the alert's JSON, and the loop goes on with the next alert.
    if (!delivery.add(level, code, flags, params, 1)) {
      ACE_ERROR((LM_ERROR, "Failed to write alert: %s\n", JSON_Dump(element).c_str()));
    }
  }
  // Delivered in batches: a job of many VMs has thousands of alerts.
  delivery.flush();
}

void Alerter::unknown_storage_type(const std::string& uuid) {
  // Each reporter below passes a fixed identifier and its arguments, in order, as the alert's
  // params.
  add_alert(AGENT_CLOUDOS_ERROR_UNKNOWN_STORAGE_TYPE, {uuid});
}

void Alerter::unknown_storage_version(const std::string& uuid) {
  add_alert(AGENT_CLOUDOS_ERROR_UNKNOWN_STORAGE_VERSION, {uuid});
}

void Alerter::failed_query_catalog(const std::string& uuid) {
  add_alert(AGENT_CLOUDOS_ERROR_FAILED_QUERY_CATALOG, {uuid});
}

void Alerter::failed_commit_catalog() { add_alert(AGENT_CLOUDOS_ERROR_FAILED_COMMIT_CATALOG, {}); }

void Alerter::no_backup_target() { add_alert(AGENT_CLOUDOS_WARNING_NO_BACKUP_TARGET, {}); }

void Alerter::no_restore_target() { add_alert(AGENT_CLOUDOS_WARNING_NO_RESTORE_TARGET, {}); }

void Alerter::not_supported_state_for_restore(const std::string& uuid, const char* state) {
  // A null state becomes an empty string, because building a std::string from a null pointer is
  // undefined.
  add_alert(AGENT_CLOUDOS_ERROR_NOT_SUPPORTED_STATE_FOR_RESTORE,
            {uuid, std::string(state != nullptr ? state : "")});
}

void Alerter::success_create_snapshot(const std::string& vm_name, const std::string& snapshot_id) {
  add_alert(AGENT_CLOUDOS_INFO_SUCCESS_CREATE_SNAPSHOT, {vm_name, snapshot_id});
}

void Alerter::failed_create_snapshot(const std::string& vm_name, const std::string& snapshot_id) {
  add_alert(AGENT_CLOUDOS_ERROR_FAILED_CREATE_SNAPSHOT, {vm_name, snapshot_id});
}

void Alerter::success_delete_snapshot(const std::string& vm_name, const std::string& snapshot_id) {
  add_alert(AGENT_CLOUDOS_INFO_SUCCESS_DELETE_SNAPSHOT, {vm_name, snapshot_id});
}

void Alerter::failed_delete_snapshot(const std::string& vm_name, const std::string& snapshot_id) {
  add_alert(AGENT_CLOUDOS_ERROR_FAILED_DELETE_SNAPSHOT, {vm_name, snapshot_id});
}

void Alerter::success_backup_vm(const std::string& vm_name, const std::string& vm_id) {
  add_alert(AGENT_CLOUDOS_INFO_SUCCESS_BACKUP_VM, {vm_name, vm_id});
}

void Alerter::no_base_full_backup_set_exist(const std::string& vm_name, const std::string& vm_id) {
  add_alert(AGENT_CLOUDOS_ERROR_NO_BASE_FULL_BACKUP_SET_EXIST, {vm_name, vm_id});
}

void Alerter::failed_to_request_api(const std::string& api_uri) {
  add_alert(AGENT_CLOUDOS_ERROR_FAILED_TO_REQUEST_API, {api_uri});
}

void Alerter::failed_to_add_entry() { add_alert(AGENT_CLOUDOS_ERROR_FAILED_TO_ADD_ENTRY, {}); }

void Alerter::multiple_storage_versions(const std::string& vm_name,
                                        const std::string& storage_version) {
  add_alert(AGENT_CLOUDOS_ERROR_MULTIPLE_STORAGE_VERSIONS, {vm_name, storage_version});
}

void Alerter::no_backup_disks(const std::string& vm_name, const std::string& vm_id) {
  add_alert(AGENT_CLOUDOS_ERROR_NO_BACKUP_DISKS, {vm_name, vm_id});
}

void Alerter::changed_block_is_whole_disk(const std::string& disk_name, const std::string& vm_name,
                                          const std::string& vm_id) {
  add_alert(AGENT_CLOUDOS_INFO_CHANGED_BLOCK_IS_WHOLE_DISK, {disk_name, vm_name, vm_id});
}

void Alerter::unsupported_storage_type(const std::string& vm_name, const std::string& vm_id,
                                       const std::string& disk_name,
                                       const std::string& storage_name) {
  add_alert(AGENT_CLOUDOS_ERROR_UNSUPPORTED_STORAGE_TYPE, {vm_name, vm_id, disk_name, storage_name});
}

void Alerter::disk_size_mismatch(const std::string& disk_name, const std::string& vm_name,
                                 const std::string& uca_size, std::uint64_t image_bytes) {
  // The image size travels as decimal text, like the other parameters; for example, 10737418240
  // bytes becomes "10737418240".
  add_alert(AGENT_CLOUDOS_WARNING_DISK_SIZE_MISMATCH,
            {disk_name, vm_name, uca_size, std::to_string(image_bytes)});
}

void Alerter::vm_left_powered_off(const std::string& vm_name, const std::string& why) {
  add_alert(AGENT_CLOUDOS_ERROR_VM_LEFT_POWERED_OFF, {vm_name, why});
}

void Alerter::rollback_snapshot_kept(const std::string& disk_name, const std::string& snapshot,
                                     const std::string& why) {
  add_alert(AGENT_CLOUDOS_WARNING_ROLLBACK_SNAPSHOT_KEPT, {disk_name, snapshot, why});
}

}  // namespace cloudos
