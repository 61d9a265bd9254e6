// The logic of a CloudOS restore job's thread.
#ifndef CLOUDOS_JOB_RESTORE_EXECUTOR_H
#define CLOUDOS_JOB_RESTORE_EXECUTOR_H

#include "cloudos/job/executor.h"

namespace cloudos {

class Restore_Executor : public Executor {
 public:
  explicit Restore_Executor(Job& job) : Executor(job) {}

 protected:
  // The whole restore. Not available yet: fails the job with a log line.
  bool execute_i(const Job::Args* args) override;
};

}  // namespace cloudos

#endif
