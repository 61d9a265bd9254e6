// The logic of a CloudOS backup job's thread.
#ifndef CLOUDOS_JOB_BACKUP_EXECUTOR_H
#define CLOUDOS_JOB_BACKUP_EXECUTOR_H

#include "cloudos/job/executor.h"

namespace cloudos {

class Backup_Executor : public Executor {
 public:
  explicit Backup_Executor(Job& job) : Executor(job) {}

 protected:
  // The whole backup. Not available yet: fails the job with a log line.
  bool execute_i(const Job::Args* args) override;
};

}  // namespace cloudos

#endif
