// The events of one run of a job, reported by the job's executor: start,
// success, failure, cancellation and the progress of its VMs. Each event is
// recorded on the job (state, outcome, last progress) and passed on to the
// job's listener. Used by the job's thread.
#ifndef FRAMEWORK_JOB_JOB_EVENT_HANDLER_H
#define FRAMEWORK_JOB_JOB_EVENT_HANDLER_H

#include <string>
#include <vector>

#include "framework/job/job_state.h"
#include "framework/job/vm_job_progress.h"

class Job;

class Job_Event_Handler {
 public:
  explicit Job_Event_Handler(Job& job) : job_(job) {}
  virtual ~Job_Event_Handler() = default;

  // The run has started its work (after its precondition).
  virtual void handle_start_job();
  // The run succeeded: state COMPLETED, outcome succeeded.
  virtual void handle_success();
  // The run failed with `code` and an optional message: state FAILED.
  virtual void handle_failure(int code, const char* message);
  // The run ended because it was canceled: state CANCELED.
  virtual void handle_canceled();
  // The progress of every VM of the run, with the job's state; `final` on
  // the last report.
  virtual void handle_vm_progress(const std::vector<VM_Job_Progress>& progress, Job_State state,
                                  bool final);

  Job& job() const { return job_; }

 private:
  Job& job_;
};

#endif
