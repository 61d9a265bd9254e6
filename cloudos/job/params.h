// The parameter records a job hands to a servant: one record per VM, sent as
// the params object of one "cloudos.execute" request. The job side fills a
// record and dump()s it; the servant load()s it back.
#ifndef CLOUDOS_JOB_PARAMS_H
#define CLOUDOS_JOB_PARAMS_H

#include <cstdint>
#include <string>
#include <vector>

#include "cloudos/uca_entry.h"
#include "framework/job/job_def_subtype.h"
#include "framework/json/json.h"
#include "framework/storage/client_io_base.h"

namespace cloudos {

// What every servant task carries.
class Params {
 public:
  virtual ~Params() = default;

  // Fills the record from a params object; every base key is required.
  // False (logged) on any error: the record must then not be used.
  virtual bool load(const json::Object& obj);
  virtual json::Object dump() const;

  bool backupd_ssl_ = false;
  std::uint16_t backupd_port_ = 0;
  int retry_seconds_ = 0;
  int parallel_disks_per_vm_ = 2;
  int parallel_workers_per_disk_ = 2;
  std::string def_id_;
  std::string host_uuid_;
  std::string agent_uuid_;
  std::string resource_uuid_;
  std::string backupd_host_;
  std::string access_key_;
  std::string lib_version_;
  UCA_Entry uca_entry_;
  Client_IO_Base::Options client_io_opts_;
};

// One VM to back up.
class Backup_Params : public Params {
 public:
  bool load(const json::Object& obj) override;
  json::Object dump() const override;

  bool valid_data_backup_ = false;
  bool reserve_snapshot_ = false;
  Job_Definition_Subtype backup_type_ = JOB_DEF_SUBTYPE_NONE;
  bool valid_ = true;
  int retries_ = 10;
  std::string user_id_;
  std::string domain_id_;
  std::string domain_name_;
  std::string instance_id_;
  std::string instance_name_;
  std::string pool_url_;
  json::Object catalog_;
};

// One VM to restore. A loaded record always names its source and target
// VMs and hosts.
class Restore_Params : public Params {
 public:
  bool load(const json::Object& obj) override;
  json::Object dump() const override;

  // Reads the optional member "disks" of `obj` (a restore entry or a
  // record): absent leaves `disks` empty (every disk of the set); else an
  // array of 1..MAX_DISKS distinct disk ids. False with `why` otherwise.
  static bool load_disks(const json::Object& obj, std::vector<std::string>& disks, std::string& why);
  static const std::size_t MAX_DISKS = 256;

  bool original_restore_ = false;
  bool overwrite_vm_ = false;
  int write_buffer_size_ = 8388608;
  std::string source_host_id_;
  std::string source_host_name_;
  std::string source_vm_id_;
  std::string source_vm_name_;
  std::string source_user_id_;
  std::string target_host_id_;
  std::string target_vm_id_;
  std::string target_vm_name_;
  std::string target_user_id_;
  std::string catalog_uuid_;
  std::string pool_uuid_;
  std::vector<std::string> disks_;  // the disks of the set to restore; empty: all
};

}  // namespace cloudos

#endif
