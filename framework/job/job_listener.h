// What the host running a job (a command line, a test) hears from it. The
// job's event handler calls these on the job's thread; a listener must not
// block for long.
#ifndef FRAMEWORK_JOB_JOB_LISTENER_H
#define FRAMEWORK_JOB_JOB_LISTENER_H

#include <string>
#include <vector>

#include "framework/job/job_state.h"
#include "framework/job/vm_job_progress.h"

class Job;

class Job_Listener {
 public:
  virtual ~Job_Listener() = default;

  virtual void on_start(Job& job) {}
  virtual void on_vm_progress(Job& job, const std::vector<VM_Job_Progress>& progress,
                              Job_State state, bool final) {}
  // The run ended with a report: succeeded, failed (code, message) or canceled.
  virtual void on_end(Job& job, Job_Outcome outcome, int code, const std::string& message) {}
};

#endif
