// Reports the progress of a job's VMs from the job process. It creates and
// resets one shared record per VM (VM_Progress_Info) before the servants
// start, then copies the records into the job's per-VM progress list and
// hands the list to the job's event handler on each report. Used by the
// job's thread only; records are unmapped, not removed, at the end.
#ifndef CLOUDOS_JOB_PROGRESS_REPORTER_H
#define CLOUDOS_JOB_PROGRESS_REPORTER_H

#include <memory>
#include <string>
#include <vector>

#include "cloudos/vm_progress_info.h"
#include "framework/job/job_event_handler.h"
#include "framework/job/vm_job_progress.h"
#include "framework/records/job_activity.h"

namespace cloudos {

class Progress_Reporter {
 public:
  // One opened shared record and the progress entry it feeds.
  struct VM_Mem_Map_Progress_Wrapper {
    VM_Mem_Map_Progress_Wrapper() = default;
    VM_Mem_Map_Progress_Wrapper(VM_Mem_Map_Progress_Wrapper&&) = default;
    VM_Mem_Map_Progress_Wrapper& operator=(VM_Mem_Map_Progress_Wrapper&&) = default;

    VM_Job_Progress* job_progress = nullptr;  // into job_progresses_, not owned
    std::unique_ptr<VM_Progress_Handle> handle;
  };

  Progress_Reporter(Job_Event_Handler& event_handler, const Job_Activity& job_act)
      : job_act_(job_act), event_handler_(event_handler) {}
  Progress_Reporter(const Progress_Reporter&) = delete;
  Progress_Reporter& operator=(const Progress_Reporter&) = delete;

  // Registers one VM; before activate() only (the records point into the
  // list). False (check failure) for an empty id or name, or once
  // activate() has mapped records.
  bool add(const std::string& vm_id, const std::string& vm_name);
  // Creates and resets the shared record of every registered VM of job
  // `job_id`. False at the first record that cannot be mapped.
  bool activate(const std::string& job_id);
  // Reads every record and reports the list with the job's state. On the
  // final report every VM that did not complete is reported FAILED.
  bool report(bool final);

  const std::vector<VM_Job_Progress>& progresses() const { return job_progresses_; }

 private:
  const Job_Activity& job_act_;
  Job_Event_Handler& event_handler_;
  std::vector<VM_Job_Progress> job_progresses_;
  std::vector<VM_Mem_Map_Progress_Wrapper> shared_vm_progress_;
  bool activated_ = false;  // records were (or were being) mapped
};

}  // namespace cloudos

#endif
