// The common base of the CloudOS backup and restore executors: the job's
// road (Job_Executor_T) plus the state both need (the UCA connection, the
// options they share, the result counters, the history and the alerter),
// the preparation steps execute_i calls and the cancel test their loops
// poll.
//
// Threads: the job's thread runs execute_i; result callbacks run on the
// servant scheduler's threads, so the counters are atomics and the alerter
// locks itself.
#ifndef CLOUDOS_JOB_EXECUTOR_H
#define CLOUDOS_JOB_EXECUTOR_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "cloudos/job/json_job_parameters.h"
#include "cloudos/job/storage_cache.h"
#include "cloudos/servant/alerter.h"
#include "cloudos/uca/uca_restful_client.h"
#include "cloudos/uca_entry.h"
#include "framework/job/job.h"
#include "framework/job/job_event_handler.h"
#include "framework/jsonrpc/json_rpc.h"
#include "framework/servant/servant_task_scheduler.h"
#include "framework/storage/client_io_base.h"
#include "job/job_executor.h"
#include "models/task/details/task_base.h"

namespace cloudos {

class Progress_Reporter;

using Executor_Base = Job_Executor_T<JSON_Job_Parameters, JSON_Job_Parameters, Job_Event_Handler>;

class Executor : public Executor_Base {
 public:
  explicit Executor(Job& job) : Executor_Base(job) {}

  // True exactly when the job's activity state is CANCELING.
  bool is_canceled() const { return act_.state == JOB_STATE_CANCELING; }

 protected:
  // Preparation steps, in the order execute_i calls them.
  virtual bool init() { return true; }
  virtual bool resolve_entries() { return true; }
  virtual bool resolve_options() { return true; }

  // The platform entry of the job's host, its UCA client (pinged; a
  // failed ping is logged at warning and raises the alert when
  // `alert_ping`), the storage cache's client and the job's one agent.
  bool init_uca(bool alert_ping);

  // Client options from the job definition with `channels` parallel
  // connections (retry and resumption settings; the rate limits shared
  // out among the channels), from the host (its access key), and the
  // access mode.
  void set_options_by_definition(Client_IO_Base::Options& options, int channels) const;
  static void set_options_by_host(Client_IO_Base::Options& options);
  static void set_access_mode(Client_IO_Base::Options& options);

  // Reports progress every 5 s while `scheduler` runs; returns soon after
  // it has ended or the job is being canceled.
  void report_progress(Servant_Task_Scheduler& scheduler, Progress_Reporter& reporter) const;

  // The servant start-up of a VM task: its params must name the module's
  // "lib_version"; the servant is named by their string member
  // `name_member` ("CloudOS" without it), its log lines go to the job's log.
  Servant_Task_Scheduler::Startup_Callback servant_startup(const char* name_member) const;

  // What a servant reports of one VM.
  struct VM_Result {
    std::uint64_t storage_size = 0;
    std::uint64_t source_size = 0;
    std::uint64_t set_size = 0;
    std::string host_id;
    std::string host_name;
    std::string vm_id;
    std::string vm_name;
  };
  // Reads a servant's answer: its alerts go to the alerter; false (logged,
  // `what` naming the work: "backup", "restore") for an error, a result of
  // another shape or one whose "code" is not success. On success the sizes
  // are added to the job's totals and `history` is the VM's history record
  // (its success flag under `succeeded_member`, "outcome" "succeeded", and
  // the "backup_type" the servant took). On failure `history` is the
  // record of the failed VM: the flag false, "outcome" "failed" and
  // "error", the first error the servant logged.
  bool read_vm_result(const std::shared_ptr<JSON_RPC_Object>& reply, const char* what,
                      const char* succeeded_member, VM_Result& out, json::Value& history);

  int threads_ = 0;
  int parallel_vms_ = 2;
  int parallel_vms_per_host_ = 2;
  int parallel_workers_per_disk_ = 2;
  std::string real_agent_id_;
  std::atomic<bool> rc_{true};
  std::atomic<int> succeeded_vms_{0};
  std::atomic<std::uint64_t> storage_size_{0};
  std::atomic<std::uint64_t> source_size_{0};
  std::atomic<std::uint64_t> set_size_{0};
  UCA_Entry uca_entry_;
  Storage_Cache storage_cache_;
  Client_IO_Base::Options client_io_opts_;
  std::unique_ptr<UCA_RESTful_Client> uca_;
  json::Value histories_;
  Alerter alerter_;
};

}  // namespace cloudos

#endif
