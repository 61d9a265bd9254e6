/*
 * Turns a CloudOS backup job's sources and options into one parameter set per VM and runs these as
 * scheduled servant tasks. execute_i sets the order. init sets up UCA. resolve_entries expands
 * each entry into entries_: a host into its VMs, and a VM after checks on its disks' storage.
 * resolve_options parses the job options and fills client_io_opts_. Each entry is then completed
 * by fill_entry_i and enqueued. Results come back through handle_vm_result, which keeps histories
 * and counts successes. refused_ gathers why VMs were left out, and alerter_ gathers the alerts
 * committed for the job.
 */
#include "cloudos/job/backup_executor.h"

#include <algorithm>

#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_time.h>

#include "cloudos/job/progress_reporter.h"
#include "cloudos/job/prune_after_backup.h"
#include "cloudos/options.h"
#include "cloudos/servant/utils_servant.h"
#include "cloudos/uca/dto/disk.h"
#include "cloudos/uca/dto/vm.h"
#include "cloudos/websvcs_agent/catalog_lookups.h"
#include "framework/agent/websocket_options.h"
#include "framework/upstream/upstream_json_restful_client.h"
#include "framework/identity/host_manager.h"
#include "framework/log/check.h"
#include "framework/servant/servant_task_scheduler.h"
#include "framework/storage/compression.h"
#include "framework/util/exit_actions.h"

namespace cloudos {

namespace {

// Shows a flag in the option log as "Yes" or "No".
const char* yes_no(bool value) { return value ? "Yes" : "No"; }

}  // namespace

// Setting up the UCA client is all of init, and execute_i stops the job if it fails.
bool Backup_Executor::init() { return init_uca(true); }

// Reads the source's "/entries" array and adds each element. An entry that cannot be added raises
// an alert but does not stop the rest or fail the method. Only an exception while reading returns
// false.
bool Backup_Executor::resolve_entries() {
  ACE_DEBUG((LM_INFO, "Resolving CloudOS backup entries.\n"));
  try {
    json::Array entries;
    json::extract_ptr(src_->value(), "/entries", entries);
    entries_.reserve(entries.size());
    for (const json::Value& element : entries) {
      if (!add_entry(json::as_object(element))) alerter_.failed_to_add_entry();
    }
  } catch (const std::exception& e) {
    alerter_.failed_to_add_entry();
    ACE_ERROR((LM_ERROR, "Invalid entries in backup sources: %s\n", e.what()));
    return false;
  }
  return true;
}

// An entry needs instance_id and type. user_id may be empty only for "HostSystem", whose
// instance_id names a host. Example: type "VirtualMachine" with instance_id "i1" and no user_id is
// noted in refused_ and returns false.
bool Backup_Executor::add_entry(const json::Object& entry) {
  std::string user_id, instance_id, type;
  json::extract(entry, "user_id", user_id, false);
  json::extract(entry, "instance_id", instance_id);
  json::extract(entry, "type", type);
  if (instance_id.empty() || (user_id.empty() && type != "HostSystem")) {
    ACE_ERROR((LM_ERROR, "Invalid entry with empty user_id or instance_id.\n"));
    refused_.push_back("entry '" + instance_id + "': its user_id or instance_id is empty");
    return false;
  }
  if (type == "HostSystem") return expand_host(instance_id);
  if (type == "VirtualMachine") return expand_vm(user_id, instance_id);
  ACE_ERROR((LM_ERROR, "Unknown entry type '%s'.\n", type.c_str()));
  refused_.push_back("entry '" + instance_id + "': unknown type '" + type + "'");
  return false;
}

// Lists the host's VMs through UCA and expands each row with its own instance_id and user_id. A
// reply without a "rows" array refuses the whole host. A VM that fails makes the result false but
// does not stop the other rows.
bool Backup_Executor::expand_host(const std::string& host_id) {
  json::Value reply;
  if (!uca_->list_vm(host_id, reply, nullptr)) {
    ACE_ERROR((LM_ERROR, "Failed list VMs in host '%s'.\n", host_id.c_str()));
    refused_.push_back("host '" + host_id + "': its VMs cannot be listed");
    return false;
  }
  if (!reply.is_object() || !reply.contains("rows") || !reply["rows"].is_array()) {
    ACE_ERROR((LM_ERROR, "Failed to list VMs in host '%s': invalid response.\n", host_id.c_str()));
    refused_.push_back("host '" + host_id + "': its VMs cannot be listed");
    return false;
  }
  bool ok = true;
  for (const json::Value& row : reply["rows"]) {
    std::string instance_id, user_id;
    json::extract_ptr(row, "/instance_id", instance_id);
    json::extract_ptr(row, "/user_id", user_id);
    if (!expand_vm(user_id, instance_id)) ok = false;
  }
  return ok;
}

// Builds one Backup_Params per distinct (user_id, vm_id) pair after checking that each disk is on
// cached onestor storage and that the disks' storage versions are known and alike. It returns
// false when a disk cannot be described, or when a version reply has no usable "version". A VM
// with no disk, one already added, or one whose storage version query fails is left out but
// returns true.
bool Backup_Executor::expand_vm(const std::string& user_id, const std::string& vm_id) {
  Backup_Params params;
  VM vm;
  if (!uca_->desc_vm(vm_id, user_id, vm)) {
    ACE_ERROR((LM_ERROR, "Failed to add VM '%s': it doesn't exist.\n", vm_id.c_str()));
    refused_.push_back("VM '" + vm_id + "': it doesn't exist");
    return false;
  }
  if (vm.disks.empty()) {
    ACE_ERROR((LM_ERROR, "Failed to add VM '%s'(%s): it has no disk.\n", vm.domain_name.c_str(),
               vm_id.c_str()));
    refused_.push_back("VM '" + vm.domain_name + "'(" + vm_id + "): it has no disk");
    return true;
  }
  // The pair catches a VM reached twice, for example named directly and also through its host. The
  // second one is skipped with no refused_ note and no failure.
  if (!vms_.insert(std::make_pair(user_id, vm_id)).second) {
    ACE_ERROR((LM_ERROR, "Failed to add VM '%s'(%s): it has been added.\n", vm.domain_name.c_str(),
               vm_id.c_str()));
    return true;
  }
  // A set, so several disks on storages of the same version count once.
  std::set<std::string> versions;
  for (const VM_Disk& entry : vm.disks) {
    Disk disk;
    if (!uca_->desc_disk(entry.disk_id, user_id, disk)) {
      refused_.push_back("VM '" + vm.domain_name + "'(" + vm_id + "): its disk " + entry.disk_id +
                         " cannot be described");
      return false;
    }
    // A disk whose storage is not cached, or is not onestor, marks the whole VM invalid and ends
    // the disk loop. The VM is still queued below, with valid_ false.
    Stor_Server* stor = storage_cache_.get(disk.server_id);
    if (stor == nullptr || disk.server_type != "onestor") {
      alerter_.unsupported_storage_type(vm.domain_name, vm_id, disk.disk_name, disk.server_type);
      ACE_ERROR((LM_ERROR,
                 "Failed to prepare disks: not support to backup disks from storage that is not "
                 "onestor, DISK=%s, VM=%s, SERVER_TYPE=%s, SERVER_ID=%s.\n",
                 disk.disk_id.c_str(), vm_id.c_str(), disk.server_type.c_str(),
                 disk.server_id.c_str()));
      params.valid_ = false;
      break;
    }
    // A version already held by the cached storage saves the upstream query.
    if (!stor->server.version.empty()) {
      versions.insert(stor->server.version);
      continue;
    }
    // Otherwise the storage's version is asked upstream for this job's host and agent.
    json::Value row;
    if (!query_stor_server(disk.server_id, def_.host(), real_agent_id_, row,
                           Upstream_JSON_RESTful_Client::instance()) ||
        !row.is_object()) {
      alerter_.unknown_storage_version(disk.server_id);
      ACE_ERROR((LM_ERROR, "Can't backup disk %s: can't get the version of storage %s\n",
                 disk.disk_id.c_str(), disk.server_id.c_str()));
      refused_.push_back("VM '" + vm.domain_name + "'(" + vm_id + "): the version of storage " +
                         disk.server_id + " is unknown");
      return true;
    }
    auto version = row.find("version");
    if (version == row.end() || !version->is_string() || version->get<std::string>().empty()) {
      ACE_ERROR((LM_ERROR, "Failed to backup disk %s: can't get the version of storage %s\n",
                 disk.disk_id.c_str(), disk.server_id.c_str()));
      refused_.push_back("VM '" + vm.domain_name + "'(" + vm_id + "): the version of storage " +
                         disk.server_id + " is unknown");
      return false;
    }
    versions.insert(version->get<std::string>());
  }
  params.user_id_ = user_id;
  params.instance_id_ = vm_id;
  params.instance_name_ = vm.domain_name;
  params.domain_id_ = vm.host_id;
  params.domain_name_ = vm.host.host_name;
  // Example: disks on storages of versions A and B give a set of two. The VM is then queued
  // invalid, with an alert and no lib_version_.
  if (versions.size() > 1) {
    alerter_.multiple_storage_versions(vm.domain_name, "onestor");
    params.valid_ = false;
    ACE_ERROR((LM_ERROR,
               "Not support to backup VM that has disks with difference onestor version.\n"));
  }
  // With a single version, begin() is that version. A VM that is invalid, or whose loop stopped
  // before any version, gets none.
  if (params.valid_ && !versions.empty()) params.lib_version_ = *versions.begin();
  entries_.push_back(std::move(params));
  return true;
}

// Reads the job options into members, checks the four parallelism values, fetches the target
// pool's info and fills client_io_opts_ from it. Must run after resolve_entries, because threads_
// is capped by the entry count. Example: parallel_vms 8 with 3 entries gives 3 threads.
bool Backup_Executor::resolve_options() {
  ACE_DEBUG((LM_INFO, "Resolving CloudOS options.\n"));
  std::string compression;
  int level = 0;
  try {
    const json::Object& opts = json::as_object(opts_->value());
    json::extract(opts, "reserve_snapshot", reserve_snapshot_, false);
    json::extract(opts, "valid_data_backup", valid_data_backup_, false);
    json::extract(opts, "parallel_vms", parallel_vms_, false);
    json::extract(opts, "parallel_vms_per_host", parallel_vms_per_host_, false);
    json::extract(opts, "parallel_disks_per_vm", parallel_disks_per_vm_, false);
    json::extract(opts, "parallel_workers_per_disk", parallel_workers_per_disk_, false);
    json::extract(opts, "compression", compression);
    json::extract(opts, "compression_level", level, false);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to parse CloudOS job options: %s\n", e.what()));
    return false;
  }
  // "" (as "NONE") leaves the choice to the pool; a name not known is an error.
  int method = COMPR_NONE;
  if (!compression.empty() && !compression_name_to_value(compression, method)) {
    ACE_ERROR((LM_ERROR, "Failed to parse CloudOS job options: unknown compression '%s'.\n",
               compression.c_str()));
    return false;
  }
  // An empty name and any name that maps to COMPR_NONE both end as COMPR_AUTO.
  if (method == COMPR_NONE) method = COMPR_AUTO;
  client_io_opts_.compression_method = method;
  client_io_opts_.compression_level = level;
  ACE_DEBUG((LM_INFO,
             "Job Options:\n\treserve_snapshot=%s\n\tvalid_data_backup=%s\n\tparallel_vms=%d\n"
             "\tparallel_vms_per_host=%d\n\tparallel_disks_per_vm=%d\n"
             "\tparallel_workers_per_disk=%d\n\tcompression=%s\n\tcompression_level=%d\n",
             yes_no(reserve_snapshot_), yes_no(valid_data_backup_), parallel_vms_,
             parallel_vms_per_host_, parallel_disks_per_vm_, parallel_workers_per_disk_,
             compression_value_to_name(method).c_str(), level));
  // Any parallelism value that fails its option check fails the job before the pool is queried.
  if (!options::parallel_vms.check(parallel_vms_) ||
      !options::parallel_vms_per_host.check(parallel_vms_per_host_) ||
      !options::parallel_disks_per_vm.check(parallel_disks_per_vm_) ||
      !options::parallel_workers_per_disk.check(parallel_workers_per_disk_)) {
    return false;
  }
  if (!get_pool_info(tgt_.id(), pool_info_, def_.max_seconds_retry())) {
    ACE_ERROR((LM_ERROR, "Failed to get information of storage pool ID=%s, NAME=%s.\n",
               tgt_.id().c_str(), tgt_.name().c_str()));
    return false;
  }
  // threads_ is 0 when no entry was resolved, and execute_i returns before scheduling in that
  // case. It must be set before set_options_by_definition, which takes it.
  threads_ = std::min(parallel_vms_, static_cast<int>(entries_.size()));
  if (!set_options_by_pool(client_io_opts_, pool_info_)) return false;
  set_options_by_definition(client_io_opts_, threads_);
  set_options_by_host(client_io_opts_);
  set_access_mode(client_io_opts_);
  return true;
}

// Copies the job-wide settings, credentials and backupd address into one VM's params just before
// its task is queued, so every task carries the same ones.
void Backup_Executor::fill_entry_i(Backup_Params& params) const {
  params.backup_type_ = def_.subtype();
  params.reserve_snapshot_ = reserve_snapshot_;
  params.valid_data_backup_ = valid_data_backup_;
  params.parallel_disks_per_vm_ = parallel_disks_per_vm_;
  params.parallel_workers_per_disk_ = parallel_workers_per_disk_;
  params.def_id_ = def_.id();
  std::string pool_url = pool_info_.url;
  while (!pool_url.empty() && pool_url.back() == '/') pool_url.pop_back();
  params.pool_url_ = pool_url + "/" + def_.host();
  params.host_uuid_ = def_.host();
  params.agent_uuid_ = real_agent_id_;
  params.resource_uuid_ = src_->id();
  params.access_key_ = Host_Manager::instance().access_key();
  WebSocket_Options& ws = WebSocket_Options::instance();
  params.backupd_host_ = ws.host();
  params.backupd_port_ = ws.port();
  params.backupd_ssl_ = ws.ssl();
  params.retry_seconds_ = def_.max_seconds_retry();
  params.uca_entry_ = uca_entry_;
  params.client_io_opts_ = client_io_opts_;
  params.catalog_ = json::Object{{"name", def_.name()},
                                 {"host_uuid", def_.host()},
                                 {"agent", def_.agent()},
                                 {"pool_uuid", tgt_.id()}};
}

// Resolves entries and options, queues one task per VM, runs them on threads_ workers and waits.
// The job succeeds only if no result failed and every queued VM succeeded. Only then does
// prune_after_backup run over the entries. commit_alerts commits the alerter's alerts for the job.
bool Backup_Executor::execute_i(const Job::Args*) {
  Exit_Action commit_alerts([this] { alerter_.commit(job_); });
  if (!init() || !resolve_entries() || !resolve_options()) return false;
  // entries_ holds every VM that passed the early checks, valid or not. So it is empty only when
  // each named VM was left out or none was named.
  if (entries_.empty()) {
    ACE_ERROR((LM_ERROR, "No VM to backup.\n"));
    // A selection that named VMs none of which can be backed up is a
    // failure, not an empty success; say why for each.
    if (refused_.empty()) return true;
    for (const std::string& line : refused_) ACE_ERROR((LM_ERROR, "Not backed up: %s.\n", line.c_str()));
    return false;
  }
  Progress_Reporter reporter(evt_handler_, act_);
  // The scheduler asks is_canceled to stop, caps concurrency with parallel_vms_per_host_ and
  // retries tasks as the definition sets out. Each setup step must succeed, or the job fails
  // before anything is queued.
  Servant_Task_Scheduler scheduler("cloudos.execute", entries_.size());
  if (!scheduler.register_stop_callback([this] { return is_canceled(); }) ||
      !scheduler.enable_global_mutex() || !scheduler.enable_owner_limit(parallel_vms_per_host_) ||
      !scheduler.enable_retry(def_.retry_count(), def_.retry_interval())) {
    return false;
  }
  // Each VM is registered with the reporter before its task is queued. params.dump() is the task's
  // payload, so fill_entry_i has to run before it.
  for (Backup_Params& params : entries_) {
    if (!reporter.add(params.instance_id_, params.instance_name_)) return false;
    fill_entry_i(params);
    if (!scheduler.enqueue_task(json::Value(params.dump()), params.instance_id_, 0,
                                params.instance_name_, params.instance_id_)) {
      return false;
    }
  }
  ACE_DEBUG((LM_INFO, "Assign %d threads to backup CloudOS.\n", threads_));
  if (!reporter.activate(def_.id())) return false;
  auto startup = servant_startup("instance_name");
  // Each task's reply goes through handle_vm_result, and its Task_Base code is handed back to the
  // scheduler as an int.
  auto result = [this](const std::shared_ptr<JSON_RPC_Object>& reply) {
    return static_cast<int>(handle_vm_result(reply));
  };
  if (!scheduler.activate(threads_, startup, result)) return false;
  report_progress(scheduler, reporter);
  if (!scheduler.wait()) return false;
  reporter.report(true);
  // The totals are read from atomic counters once the scheduler has finished waiting.
  act_.size = source_size_.load();
  act_.set_size = set_size_.load();
  act_.set_storage_size = storage_size_.load();
  job_.set_result("cloudos", histories_);
  // Example: with 3 entries and only 2 successes, the counts are logged and the job fails even if
  // no result handler failed. Pruning runs only when all 3 succeed.
  if (rc_ && succeeded_vms_ == static_cast<int>(entries_.size())) {
    ACE_DEBUG((LM_INFO, "Successfuly backuping CloudOS images.\n"));
    prune_after_backup(entries_);
  } else {
    ACE_DEBUG((LM_INFO, "Total VM count %d, succeeded VM count %B\n",
               static_cast<int>(entries_.size()), static_cast<size_t>(succeeded_vms_.load())));
    rc_ = false;
  }
  return rc_;
}

// Maps one VM's reply to a scheduler code. A failure also fails the whole job through rc_.
Task_Base::Error Backup_Executor::handle_vm_result(const std::shared_ptr<JSON_RPC_Object>& reply) {
  if (handle_vm_result_i(reply)) return Task_Base::CODE_SUCCESS;
  rc_ = false;
  return Task_Base::CODE_FAILED;
}

// Any history in the reply is kept, even for a failed VM, so the job result lists every VM that
// sent one. Only a successful read adds to succeeded_vms_.
bool Backup_Executor::handle_vm_result_i(const std::shared_ptr<JSON_RPC_Object>& reply) {
  VM_Result r;
  json::Value history;
  bool ok = read_vm_result(reply, "backup", "succeeded", r, history);
  // histories_ is made an array on the first reply if it is not one yet.
  if (!histories_.is_array()) histories_ = json::Array();
  if (!history.is_null()) histories_.push_back(std::move(history));
  if (!ok) return false;
  ++succeeded_vms_;
  alerter_.success_backup_vm(r.vm_name, r.vm_id);
  return true;
}

}  // namespace cloudos
