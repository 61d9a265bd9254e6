// The common base of the CloudOS backup and restore executors: the job's
// road (Job_Executor_T) plus the preparation steps both executors take and
// the cancel test their loops poll.
#ifndef CLOUDOS_JOB_EXECUTOR_H
#define CLOUDOS_JOB_EXECUTOR_H

#include "cloudos/job/json_job_parameters.h"
#include "cloudos/servant/alerter.h"
#include "framework/job/job.h"
#include "framework/job/job_event_handler.h"
#include "job/job_executor.h"

namespace cloudos {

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

  Alerter alerter_;
};

}  // namespace cloudos

#endif
