/*
 * Runs a restore in a fixed order. init() sets up UCA, resolve_options() reads and checks the job
 * options, and resolve_entries() turns each entry into a Restore_Params checked against UCA.
 * execute_i() then fills each record with job-wide values, enqueues one task per VM, maps the
 * progress records and waits on the scheduler. Each servant reply goes through handle_vm_result(),
 * which stores its history under histories_mutex_, counts successes and clears rc_ on failure. The
 * job succeeds only when rc_ still holds and every entry succeeded.
 */
#include "cloudos/job/restore_executor.h"

#include <algorithm>
#include <set>

#include <ace/Log_Msg.h>

#include "cloudos/job/progress_reporter.h"
#include "cloudos/options.h"
#include "cloudos/servant/utils_servant.h"
#include "cloudos/uca/dto/disk.h"
#include "cloudos/uca/dto/host.h"
#include "cloudos/uca/dto/vm.h"
#include "cloudos/vm_progress_info.h"
#include "cloudos/websvcs_agent/catalog_lookups.h"
#include "framework/agent/websocket_options.h"
#include "framework/upstream/upstream_json_restful_client.h"
#include "framework/identity/host_manager.h"
#include "framework/log/check.h"
#include "framework/servant/servant_task_scheduler.h"
#include "framework/storage/compression.h"
#include "framework/util/exit_actions.h"
#include "framework/util/strings.h"

namespace cloudos {

namespace {

const char* yes_no(bool value) { return value ? "Yes" : "No"; }
// Task names longer than this are shortened with cut_utf8 before they are enqueued.
const std::size_t MAX_TASK_NAME = 255;

}  // namespace

bool Restore_Executor::init() { return init_uca(false); }

bool Restore_Executor::resolve_options() {
  ACE_DEBUG((LM_INFO, "Resolving CloudOS restoration options.\n"));
  try {
    const json::Object& opts = json::as_object(opts_->value());
    // Any exception from these reads, such as a wrong type, ends in the logged false below.
    json::extract(opts, "original_restore", original_restore_);
    json::extract(opts, "overwrite_vm", overwrite_vm_);
    json::extract(opts, "parallel_vms", parallel_vms_, false);
    json::extract(opts, "parallel_vms_per_host", parallel_vms_per_host_, false);
    json::extract(opts, "parallel_disks_per_vm", parallel_disks_per_vm_, false);
    json::extract(opts, "parallel_workers_per_disk", parallel_workers_per_disk_, false);
    json::extract(opts, "write_buffer_size", write_buffer_size_);
    // pool_uuid is read by JSON pointer from the source's value, not from the options.
    json::extract_ptr(src_->value(), "/pool_uuid", pool_uuid_, false);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to resolve CloudOS job options: %s\n", e.what()));
    return false;
  }
  ACE_DEBUG((LM_INFO,
             "Job Options:\n\toriginal_restore=%s\n\toverwrite_vm=%s\n\tparallel_vms=%d\n"
             "\tparallel_vms_per_host=%d\n\tparallel_disks_per_vm=%d\n\tparallel_workers_per_disk=%d\n"
             "\twrite_buffer_size=%d\n",
             yes_no(original_restore_), yes_no(overwrite_vm_), parallel_vms_, parallel_vms_per_host_,
             parallel_disks_per_vm_, parallel_workers_per_disk_, write_buffer_size_));
  // Each option is checked against its own rule in options. The first one that fails ends the job
  // with no message from this function.
  if (!options::write_buffer_size.check(write_buffer_size_) || !options::parallel_vms.check(parallel_vms_) ||
      !options::parallel_vms_per_host.check(parallel_vms_per_host_) ||
      !options::parallel_disks_per_vm.check(parallel_disks_per_vm_) ||
      !options::parallel_workers_per_disk.check(parallel_workers_per_disk_)) {
    return false;
  }
  // Only original_restore true together with overwrite_vm true passes. For example,
  // original_restore true with overwrite_vm false is rejected.
  if (!original_restore_ || !overwrite_vm_) {
    ACE_ERROR((LM_ERROR, "CloudOS currently only support original resotre while overwriting VM.\n"));
    return false;
  }
  // Compression is set to auto first, then the host settings and the access mode are applied, in
  // that order.
  client_io_opts_.compression_method = COMPR_AUTO;
  set_options_by_host(client_io_opts_);
  set_access_mode(client_io_opts_);
  return true;
}

bool Restore_Executor::resolve_entries() {
  ACE_DEBUG((LM_INFO, "Resolving CloudOS restoration entries.\n"));
  try {
    json::Array entries;
    json::extract(json::as_object(src_->value()), "entries", entries);
    entries_.reserve(entries.size());
    for (const json::Value& element : entries) {
      // The first entry that fails stops resolution, and entries_ keeps the entries added before
      // it.
      if (!add_vm_entry(json::as_object(element))) return false;
    }
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to parse CluodOS job definition: %s\n", e.what()));
    return false;
  }
  // The worker count is the smaller of the kept entries and parallel_vms. For example, 3 VMs with
  // parallel_vms 8 give 3 threads, and no entries give 0.
  threads_ = std::min(static_cast<int>(entries_.size()), parallel_vms_);
  set_options_by_definition(client_io_opts_, threads_);
  return true;
}

bool Restore_Executor::add_vm_entry(const json::Object& entry) {
  Restore_Params params;
  // Exceptions from these reads propagate to resolve_entries(), which logs them and fails.
  json::extract(entry, "source_host_id", params.source_host_id_);
  json::extract(entry, "source_host_name", params.source_host_name_);
  json::extract(entry, "source_vm_id", params.source_vm_id_);
  json::extract(entry, "source_vm_name", params.source_vm_name_);
  json::extract(entry, "source_user_id", params.source_user_id_);
  json::extract(entry, "catalog_uuid", params.catalog_uuid_);
  std::string why;
  if (!Restore_Params::load_disks(entry, params.disks_, why)) {
    ACE_ERROR((LM_ERROR, "Failed to restore CloudOS VM '%s' id '%s': %s.\n", params.source_vm_name_.c_str(),
               params.source_vm_id_.c_str(), why.c_str()));
    return false;
  }
  // The target is the source itself: host, name, VM id and user are copied, matching the required
  // original_restore with overwrite_vm.
  params.target_host_id_ = params.source_host_id_;
  params.target_vm_name_ = params.source_vm_name_;
  params.target_vm_id_ = params.source_vm_id_;
  params.target_user_id_ = params.source_user_id_;

  Host host;
  VM vm;
  // A host or VM that UCA cannot describe fails the entry without a message here.
  if (!uca_->desc_host(params.target_host_id_, host) ||
      !uca_->desc_vm(params.target_vm_id_, params.target_user_id_, vm)) {
    return false;
  }
  // A VM with no disks is refused, even when no disk ids were named.
  if (vm.disks.empty()) {
    ACE_ERROR((LM_ERROR, "Failed to restore CloudOS VM: VM '%s' id '%s' has no disks to restore.\n",
               params.target_vm_name_.c_str(), params.target_vm_id_.c_str()));
    return false;
  }
  // The disks named must be the VM's; the servant checks them against the
  // set before the VM is stopped.
  for (const std::string& disk_id : params.disks_) {
    // Each named id must be one of the VM's disks. For example, disks [a, c] on a VM with disks
    // [a, b] fail at c.
    auto is_it = [&disk_id](const VM_Disk& d) { return d.disk_id == disk_id; };
    if (std::find_if(vm.disks.begin(), vm.disks.end(), is_it) == vm.disks.end()) {
      ACE_ERROR((LM_ERROR, "Failed to restore CloudOS VM '%s' id '%s': it has no disk '%s'.\n",
                 params.target_vm_name_.c_str(), params.target_vm_id_.c_str(), disk_id.c_str()));
      return false;
    }
  }
  std::set<std::string> versions;
  // Collects the storage version of each disk the restore writes. When disks_ is empty, that is
  // every disk of the VM.
  for (const VM_Disk& entry_disk : vm.disks) {
    // Only the disks the restore writes need their storage.
    if (!params.disks_.empty() &&
        std::find(params.disks_.begin(), params.disks_.end(), entry_disk.disk_id) == params.disks_.end()) {
      continue;
    }
    Disk disk;
    if (!uca_->desc_disk(entry_disk.disk_id, params.target_user_id_, disk)) return false;
    // Server descriptions come from storage_cache_, once per server id. A server that cannot be
    // described, or any type other than onestor, fails the entry.
    Stor_Server* stor = storage_cache_.get(disk.server_id);
    if (stor == nullptr || disk.server_type != "onestor") {
      ACE_ERROR((LM_ERROR,
                 "Failed to prepare disks: not support to restore disks to storage that is not onestor, "
                 "DISK=%s, VM=%s, SERVER_TYPE=%s, SERVER_ID=%s.\n",
                 disk.disk_id.c_str(), vm.instance_id.c_str(), disk.server_type.c_str(),
                 disk.server_id.c_str()));
      return false;
    }
    // A version already held in the cached server description is used without a query.
    if (!stor->server.version.empty()) {
      versions.insert(stor->server.version);
      continue;
    }
    json::Value row;
    // Otherwise the version is queried upstream for this disk, and the row must carry a non-empty
    // string "version". The result goes only into versions, not into the cache, so another disk on
    // the same server queries again.
    if (!query_stor_server(disk.server_id, def_.host(), real_agent_id_, row,
                           Upstream_JSON_RESTful_Client::instance()) ||
        !row.is_object()) {
      ACE_ERROR((LM_ERROR, "Can't backup disk %s: can't get the version of storage %s\n", disk.disk_id.c_str(),
                 disk.server_id.c_str()));
      return false;
    }
    auto version = row.find("version");
    if (version == row.end() || !version->is_string() || version->get<std::string>().empty()) {
      ACE_ERROR((LM_ERROR, "Failed to backup disk %s: can't get the version of storage %s\n",
                 disk.disk_id.c_str(), disk.server_id.c_str()));
      return false;
    }
    versions.insert(version->get<std::string>());
  }
  // All written disks must share one version. Two disks on servers reporting different versions
  // fail; two on the same version give a single element.
  if (versions.size() >= 2) {
    ACE_ERROR((LM_ERROR, "Not support to restore VM that has disks with difference onestor version.\n"));
    return false;
  }
  // The one shared version becomes the servant's lib_version_.
  if (!versions.empty()) params.lib_version_ = *versions.begin();
  // A VM named twice is restored once: two restores of one VM at once
  // would roll each other's writes back.
  for (const Restore_Params& added : entries_) {
    // Checked only after the full UCA validation. A second entry for the same target VM is logged
    // and dropped, but true lets the job go on with the first entry.
    if (added.target_vm_id_ == params.target_vm_id_) {
      ACE_ERROR((LM_ERROR, "Failed to add VM '%s'(%s): it has been added.\n", params.target_vm_name_.c_str(),
                 params.target_vm_id_.c_str()));
      return true;
    }
  }
  entries_.push_back(std::move(params));
  return true;
}

// Copies job-wide values into a record that add_vm_entry() already validated. Every servant gets
// the same connection, limits, UCA entry and pool. execute_i() calls this just before the record
// is dumped.
void Restore_Executor::fill_entry_i(Restore_Params& params) const {
  params.original_restore_ = original_restore_;
  params.overwrite_vm_ = overwrite_vm_;
  params.resource_uuid_ = src_->id();
  params.host_uuid_ = def_.host();
  params.agent_uuid_ = real_agent_id_;
  WebSocket_Options& ws = WebSocket_Options::instance();
  // The backupd address, port and SSL flag are the agent's websocket endpoint settings.
  params.backupd_host_ = ws.host();
  params.backupd_port_ = ws.port();
  params.backupd_ssl_ = ws.ssl();
  params.client_io_opts_ = client_io_opts_;
  params.access_key_ = Host_Manager::instance().access_key();
  params.retry_seconds_ = def_.max_seconds_retry();
  params.def_id_ = def_.id();
  params.write_buffer_size_ = write_buffer_size_;
  params.parallel_disks_per_vm_ = parallel_disks_per_vm_;
  params.parallel_workers_per_disk_ = parallel_workers_per_disk_;
  params.uca_entry_ = uca_entry_;
  params.pool_uuid_ = pool_uuid_;
}

bool Restore_Executor::execute_i(const Job::Args*) {
  // Alerts are committed on every return from execute_i(), failures included.
  Exit_Action commit_alerts([this] { alerter_.commit(job_); });
  if (!init() || !resolve_options() || !resolve_entries()) return false;
  if (entries_.empty()) {
    ACE_ERROR((LM_ERROR, "No CloudOS VM to restore.\n"));
    // Having nothing to restore is logged as an error but still returns true.
    return true;
  }
  Progress_Reporter reporter(evt_handler_, act_);
  Servant_Task_Scheduler scheduler("cloudos.execute", entries_.size());
  // A servant that rolls a VM's disks back (its progress record says so) is
  // not killed by a stop: cut off, it would leave the disks half rolled back.
  auto rolling_back = [](const json::Value& params) {
    // Receives a task's params as dumped, reading def_id and target_vm_id from them. A VM whose
    // record cannot be opened reads -1 and is not guarded.
    if (!params.is_object()) return false;
    return vm_state(params.value("def_id", ""), params.value("target_vm_id", "")) == STATE_ROLLING_BACK;
  };
  // Stopping follows job cancellation. The limit is parallel_vms_per_host_, with each task
  // enqueued under its target host id. Retries follow the definition's count and interval.
  if (!scheduler.register_stop_callback([this] { return is_canceled(); }) ||
      !scheduler.register_kill_guard(rolling_back) ||
      !scheduler.enable_owner_limit(parallel_vms_per_host_) ||
      !scheduler.enable_retry(def_.retry_count(), def_.retry_interval())) {
    return false;
  }
  for (Restore_Params& params : entries_) {
    // Registration must come before reporter.activate(). A failure here, after some tasks were
    // queued, returns before the scheduler is activated.
    if (!reporter.add(params.target_vm_id_, params.target_vm_name_)) return false;
    fill_entry_i(params);
    std::string name = "@restore-vm " + params.source_host_id_ + "-" + params.source_vm_name_;
    // For example, host id h1 and VM name web give "@restore-vm h1-web".
    name = cut_utf8(name, MAX_TASK_NAME);
    // The request's id is the VM's: an answer that never came names it.
    if (!scheduler.enqueue_task(json::Value(params.dump()), params.target_host_id_, 0, name,
                                params.target_vm_id_)) {
      return false;
    }
  }
  ACE_DEBUG((LM_INFO, "Assigning %d workers to restore CloudOS VM.\n", threads_));
  // Records are mapped and reset only after every entry is registered and before any servant is
  // started.
  if (!reporter.activate(def_.id())) return false;
  auto startup = servant_startup("target_vm_name");
  auto result = [this](const std::shared_ptr<JSON_RPC_Object>& reply) {
    // The Error code is handed to the scheduler as an int.
    return static_cast<int>(handle_vm_result(reply));
  };
  if (!scheduler.activate(threads_, startup, result)) return false;
  report_progress(scheduler, reporter);
  // A failed wait returns before the final report and before the sizes and history are stored.
  if (!scheduler.wait()) return false;
  // The final report turns every VM that did not reach COMPLETED into FAILED.
  reporter.report(true);
  act_.size = source_size_.load();
  act_.set_size = set_size_.load();
  act_.set_storage_size = storage_size_.load();
  {
    // The same lock the result callbacks take when they append to histories_.
    std::lock_guard<std::mutex> lock(histories_mutex_);
    job_.set_result("cloudos", histories_);
  }
  // Both conditions are needed. For example, 3 entries with 2 recorded successes clear rc_ even
  // when no callback failed.
  if (rc_ && succeeded_vms_ == static_cast<int>(entries_.size())) {
    ACE_DEBUG((LM_INFO, "Successfuly restore CloudOS VM.\n"));
  } else {
    ACE_DEBUG((LM_INFO, "Total VM count %d, successfu VM count %d\n", static_cast<int>(entries_.size()),
               succeeded_vms_.load()));
    rc_ = false;
  }
  return rc_;
}

int Restore_Executor::vm_state(const std::string& def_id, const std::string& vm_id) {
  VM_Progress_Handle progress;
  // Empty ids, or a record that cannot be opened, give -1.
  if (def_id.empty() || vm_id.empty() || progress.open(def_id.c_str(), vm_id.c_str(), false, true, 0750) != 0) {
    return -1;
  }
  return progress->state;
}

void Restore_Executor::report_cut_off_i(const std::string& vm_id) {
  int state = vm_state(def_.id(), vm_id);
  // Only a servant that stopped while RUNNING or ROLLING_BACK is reported. Other states and -1
  // produce nothing.
  if (state != STATE_RUNNING && state != STATE_ROLLING_BACK) return;
  const char* when = state == STATE_ROLLING_BACK ? "while it rolled back the disks" : "while it restored the disks";
  ACE_ERROR((LM_ERROR,
             "The restore of VM %s was cut off %s: the disks may be half written and the VM off. Its rollback "
             "snapshots (named rollback-quorvel3-...) are kept; the next restore of the VM rolls the disks back "
             "to them first, then restores.\n",
             vm_id.c_str(), when));
  // Raises an alert that the VM may be left powered off, with the stage at which its restore
  // stopped.
  alerter_.vm_left_powered_off(vm_id, std::string("its restore was cut off ") + when +
                                          "; the rollback snapshots are kept for the next restore");
}

Task_Base::Error Restore_Executor::handle_vm_result(const std::shared_ptr<JSON_RPC_Object>& reply) {
  if (handle_vm_result_i(reply)) return Task_Base::CODE_SUCCESS;
  rc_ = false;
  return Task_Base::CODE_FAILED;
}

bool Restore_Executor::handle_vm_result_i(const std::shared_ptr<JSON_RPC_Object>& reply) {
  VM_Result r;
  json::Value history;
  // An error reply with a string id is read as naming the VM, the id given at enqueue. Its record
  // is checked for a cut-off before the result is read.
  if (JSON_RPC_Error::from(reply) && reply->id().is_string()) report_cut_off_i(reply->id().get<std::string>());
  bool ok = read_vm_result(reply, "restore", "successed", r, history);
  {
    std::lock_guard<std::mutex> lock(histories_mutex_);
    // histories_ becomes an array on the first reply, even one that carries no history.
    if (!histories_.is_array()) histories_ = json::Array();
    if (!history.is_null()) histories_.push_back(std::move(history));
  }
  // A failed VM's history has already been kept above; only the success count is skipped.
  if (!ok) return false;
  ++succeeded_vms_;
  return true;
}

}  // namespace cloudos
