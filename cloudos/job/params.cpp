/*
 * Reads and writes the JSON record of one VM task. Params holds the fields a backup and a restore
 * share, and Backup_Params and Restore_Params each add their own. Each load runs Params::load
 * first and stops if it fails, then extracts its own members. Each dump starts from Params::dump
 * and adds its members plus an "action" member that no load reads. Apart from "action", the keys
 * each dump writes are the keys its load reads.
 */
#include "cloudos/job/params.h"

#include <algorithm>

#include <ace/Log_Msg.h>

#include "framework/log/check.h"

namespace cloudos {

bool Params::load(const json::Object& obj) {
  // A member of the wrong type throws and lands in the catch below, so one bad member fails the
  // whole load.
  try {
    json::extract(obj, "backupd_ssl", backupd_ssl_);
    json::extract(obj, "backupd_port", backupd_port_);
    json::extract(obj, "retry_seconds", retry_seconds_);
    json::extract(obj, "parallel_disks_per_vm", parallel_disks_per_vm_);
    json::extract(obj, "parallel_workers_per_disk", parallel_workers_per_disk_);
    json::extract(obj, "def_id", def_id_);
    json::extract(obj, "host_uuid", host_uuid_);
    json::extract(obj, "agent_uuid", agent_uuid_);
    json::extract(obj, "resource_uuid", resource_uuid_);
    json::extract(obj, "backupd_host", backupd_host_);
    json::extract(obj, "access_key", access_key_);
    json::extract(obj, "lib_version", lib_version_);
    // The UCA entry and the I/O options are read as plain JSON first and handed to their own
    // loaders, which decide whether they are valid.
    json::Value uca;
    json::extract(obj, "uca", uca);
    json::Object client_io_opts;
    json::extract(obj, "client_io_opts", client_io_opts);

    // The I/O options are checked before the UCA entry, so when both are invalid only the I/O
    // message is logged.
    if (!client_io_opts_.load(client_io_opts)) {
      ACE_ERROR((LM_ERROR, "Failed to load CloudOS params: invalid I/O options.\n"));
      return false;
    }
    if (!uca_entry_.load(uca)) {
      ACE_ERROR((LM_ERROR, "Failed to load CloudOS params: invalid UCA entry.\n"));
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load CloudOS params: %s\n", e.what()));
    return false;
  }
}

json::Object Params::dump() const {
  return json::Object{{"backupd_ssl", backupd_ssl_},
                      {"backupd_port", backupd_port_},
                      {"retry_seconds", retry_seconds_},
                      {"parallel_disks_per_vm", parallel_disks_per_vm_},
                      {"parallel_workers_per_disk", parallel_workers_per_disk_},
                      {"def_id", def_id_},
                      {"host_uuid", host_uuid_},
                      {"agent_uuid", agent_uuid_},
                      {"resource_uuid", resource_uuid_},
                      {"backupd_host", backupd_host_},
                      {"access_key", access_key_},
                      {"lib_version", lib_version_},
                      {"uca", uca_entry_.dump()},
                      {"client_io_opts", client_io_opts_.dump()}};
}

bool Backup_Params::load(const json::Object& obj) {
  if (!Params::load(obj)) return false;
  try {
    // backup_type is read as text and converted only after every other member was read.
    std::string backup_type;
    json::extract(obj, "valid", valid_);
    json::extract(obj, "valid_data_backup", valid_data_backup_);
    json::extract(obj, "reserve_snapshot", reserve_snapshot_);
    json::extract(obj, "backup_type", backup_type);
    json::extract(obj, "retries", retries_);
    json::extract(obj, "user_id", user_id_);
    json::extract(obj, "domain_id", domain_id_);
    json::extract(obj, "domain_name", domain_name_);
    json::extract(obj, "instance_id", instance_id_);
    json::extract(obj, "instance_name", instance_name_);
    json::extract(obj, "pool_url", pool_url_);
    json::extract(obj, "catalog", catalog_);
    backup_type_ = job_def_subtype_from_string(backup_type);
    return true;
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load CloudOS backup params: %s\n", e.what()));
    return false;
  }
}

json::Object Backup_Params::dump() const {
  json::Object obj = Params::dump();
  // action tells the receiver which kind of record this is; Backup_Params::load does not read it.
  obj["action"] = "backup";
  obj["valid"] = valid_;
  obj["user_id"] = user_id_;
  obj["domain_id"] = domain_id_;
  obj["domain_name"] = domain_name_;
  obj["instance_id"] = instance_id_;
  obj["instance_name"] = instance_name_;
  obj["valid_data_backup"] = valid_data_backup_;
  obj["reserve_snapshot"] = reserve_snapshot_;
  obj["pool_url"] = pool_url_;
  obj["backup_type"] = job_def_subtype_to_string(backup_type_);
  obj["retries"] = retries_;
  obj["catalog"] = catalog_;
  return obj;
}

bool Restore_Params::load(const json::Object& obj) {
  // Shared fields come first; a failure there leaves the restore fields unread.
  if (!Params::load(obj)) return false;
  try {
    json::extract(obj, "original_restore", original_restore_);
    json::extract(obj, "overwrite_vm", overwrite_vm_);
    json::extract(obj, "write_buffer_size", write_buffer_size_);
    json::extract(obj, "source_host_id", source_host_id_);
    json::extract(obj, "source_host_name", source_host_name_);
    json::extract(obj, "source_vm_id", source_vm_id_);
    json::extract(obj, "source_vm_name", source_vm_name_);
    json::extract(obj, "source_user_id", source_user_id_);
    json::extract(obj, "target_host_id", target_host_id_);
    json::extract(obj, "target_vm_id", target_vm_id_);
    json::extract(obj, "target_vm_name", target_vm_name_);
    json::extract(obj, "target_user_id", target_user_id_);
    json::extract(obj, "catalog_uuid", catalog_uuid_);
    json::extract(obj, "pool_uuid", pool_uuid_);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load CloudOS restore params: %s\n", e.what()));
    return false;
  }
  // The disk list is read outside the try and reports its own error text through why.
  std::string why;
  if (!load_disks(obj, disks_, why)) {
    ACE_ERROR((LM_ERROR, "Failed to load CloudOS restore params: %s\n", why.c_str()));
    return false;
  }
  // The source and target ids are required: a record missing any of them is refused after every
  // member was read.
  CHECK_NOT_EMPTY_RETURN(source_vm_id_, false);
  CHECK_NOT_EMPTY_RETURN(source_host_id_, false);
  CHECK_NOT_EMPTY_RETURN(target_vm_id_, false);
  CHECK_NOT_EMPTY_RETURN(target_host_id_, false);
  return true;
}

json::Object Restore_Params::dump() const {
  json::Object obj = Params::dump();
  obj["action"] = "restore";
  obj["original_restore"] = original_restore_;
  obj["overwrite_vm"] = overwrite_vm_;
  obj["write_buffer_size"] = write_buffer_size_;
  obj["source_host_id"] = source_host_id_;
  obj["source_host_name"] = source_host_name_;
  obj["source_vm_id"] = source_vm_id_;
  obj["source_vm_name"] = source_vm_name_;
  obj["source_user_id"] = source_user_id_;
  obj["target_host_id"] = target_host_id_;
  obj["target_vm_id"] = target_vm_id_;
  obj["target_vm_name"] = target_vm_name_;
  obj["target_user_id"] = target_user_id_;
  obj["catalog_uuid"] = catalog_uuid_;
  obj["pool_uuid"] = pool_uuid_;
  // An empty list is left out, and load_disks reads an absent member as empty, so dump and load
  // agree on it.
  if (!disks_.empty()) obj["disks"] = disks_;
  return obj;
}

bool Restore_Params::load_disks(const json::Object& obj, std::vector<std::string>& disks, std::string& why) {
  // The output is cleared first and filled only at the end, so after any failure disks is empty.
  disks.clear();
  auto it = obj.find("disks");
  // A missing disks member is not an error; the list simply stays empty.
  if (it == obj.end()) return true;
  // A list that cannot be read is refused rather than taken as "every
  // disk": that would overwrite disks the job did not name.
  const json::Value& list = it->second;
  // An empty array is refused too, so leaving out the member is the only way to give no list.
  if (!list.is_array() || list.empty() || list.size() > MAX_DISKS) {
    why = "JSON member 'disks' must be an array of 1 to " + std::to_string(MAX_DISKS) + " disk ids";
    return false;
  }
  std::vector<std::string> read;
  for (const json::Value& id : list) {
    // Each id must be a string of 1 to 128 characters. The offending value is quoted in why cut to
    // 140 characters, so one long entry cannot flood the log.
    if (!id.is_string() || id.get_ref<const std::string&>().empty() || id.get_ref<const std::string&>().size() > 128) {
      why = "JSON member 'disks' holds " + json::dump(id).substr(0, 140) + ", not a disk id";
      return false;
    }
    const std::string& text = id.get_ref<const std::string&>();
    // Duplicates are found by a linear scan of the ids read so far, which MAX_DISKS bounds:
    // ["a","b","a"] fails on the third entry with "names disk 'a' twice".
    if (std::find(read.begin(), read.end(), text) != read.end()) {
      why = "JSON member 'disks' names disk '" + text + "' twice";
      return false;
    }
    read.push_back(text);
  }
  disks = std::move(read);
  return true;
}

}  // namespace cloudos
