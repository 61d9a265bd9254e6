// The logic of a CloudOS backup job's thread: resolves the job's entries
// (hosts and VMs) and options against UCA, sends one cloudos.execute task
// per VM to servant processes, and gathers the per-VM results into the
// job's sizes, history ("cloudos") and alerts while reporting progress.
//
// Threads: execute_i and report_progress run on the job's thread; the
// result callback runs on the servant scheduler's threads under its global
// mutex (histories_), with atomic counters.
#ifndef CLOUDOS_JOB_BACKUP_EXECUTOR_H
#define CLOUDOS_JOB_BACKUP_EXECUTOR_H

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cloudos/job/executor.h"
#include "cloudos/job/params.h"
#include "framework/catalog/pool_info.h"
#include "framework/jsonrpc/json_rpc.h"
#include "models/task/details/task_base.h"

namespace cloudos {

class Backup_Executor : public Executor {
 public:
  explicit Backup_Executor(Job& job) : Executor(job) {}

  // The result callback: CODE_SUCCESS when the VM's result is a success,
  // else CODE_FAILED with the job's overall result cleared.
  Task_Base::Error handle_vm_result(const std::shared_ptr<JSON_RPC_Object>& reply);

  // What the preparation queued, for tests.
  const std::vector<Backup_Params>& entries() const { return entries_; }
  const std::vector<std::string>& refused() const { return refused_; }
  int threads() const { return threads_; }
  const Client_IO_Base::Options& client_io_options() const { return client_io_opts_; }

  // The preparation steps, in the order execute_i calls them.
  bool init() override;
  bool resolve_entries() override;
  bool resolve_options() override;

 protected:
  // The whole backup: true when every queued VM succeeded.
  bool execute_i(const Job::Args* args) override;

 private:
  bool add_entry(const json::Object& entry);
  bool expand_host(const std::string& host_id);
  bool expand_vm(const std::string& user_id, const std::string& vm_id);
  bool handle_vm_result_i(const std::shared_ptr<JSON_RPC_Object>& reply);
  // The record as the servant gets it: the job's own values filled in.
  void fill_entry_i(Backup_Params& params) const;

  bool reserve_snapshot_ = false;
  bool valid_data_backup_ = false;
  int parallel_disks_per_vm_ = 2;
  Pool_Info pool_info_;
  std::vector<Backup_Params> entries_;
  std::set<std::pair<std::string, std::string>> vms_;
  // One line per VM (or entry) of the selection that cannot be backed up.
  std::vector<std::string> refused_;
};

}  // namespace cloudos

#endif
