// The logic of a CloudOS restore job's thread: checks every VM to restore
// (the VM that was backed up, its disks and their storage) against UCA,
// sends one cloudos.execute task per VM to servant processes, and gathers
// the per-VM results into the job's sizes, history ("cloudos") and alerts
// while reporting progress.
//
// Threads: execute_i and report_progress run on the job's thread; result
// callbacks run on the servant scheduler's threads, several at once (no
// global mutex), so the counters are atomics and histories_ has its lock.
#ifndef CLOUDOS_JOB_RESTORE_EXECUTOR_H
#define CLOUDOS_JOB_RESTORE_EXECUTOR_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloudos/job/executor.h"
#include "cloudos/job/params.h"
#include "framework/jsonrpc/json_rpc.h"
#include "models/task/details/task_base.h"

namespace cloudos {

class Restore_Executor : public Executor {
 public:
  explicit Restore_Executor(Job& job) : Executor(job) {}

  // The result callback: CODE_SUCCESS when the VM's result is a success,
  // else CODE_FAILED with the job's overall result cleared.
  Task_Base::Error handle_vm_result(const std::shared_ptr<JSON_RPC_Object>& reply);

  // What the preparation resolved, for tests.
  const std::vector<Restore_Params>& entries() const { return entries_; }
  int threads() const { return threads_; }
  const Client_IO_Base::Options& client_io_options() const { return client_io_opts_; }

  // The preparation steps, in the order execute_i calls them.
  bool init() override;
  bool resolve_options() override;
  bool resolve_entries() override;

 protected:
  // The whole restore: true when every VM succeeded.
  bool execute_i(const Job::Args* args) override;

 private:
  bool add_vm_entry(const json::Object& entry);
  bool handle_vm_result_i(const std::shared_ptr<JSON_RPC_Object>& reply);
  // The state in VM `vm_id`'s progress record of job `def_id`; -1 when none.
  static int vm_state(const std::string& def_id, const std::string& vm_id);
  // Says what a servant that ended without an answer left on its VM.
  void report_cut_off_i(const std::string& vm_id);
  // The record as the servant gets it: the job's own values filled in.
  void fill_entry_i(Restore_Params& params) const;

  bool original_restore_ = true;
  bool overwrite_vm_ = false;
  int parallel_disks_per_vm_ = 2;
  int write_buffer_size_ = 8388608;
  std::string pool_uuid_;  // empty: absent
  std::vector<Restore_Params> entries_;
  std::mutex histories_mutex_;
};

}  // namespace cloudos

#endif
