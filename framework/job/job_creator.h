// The module's job factory: one job object for a job definition.
#ifndef FRAMEWORK_JOB_JOB_CREATOR_H
#define FRAMEWORK_JOB_JOB_CREATOR_H

#include "framework/job/job.h"
#include "framework/job/job_definition.h"

class Job_Creator {
 public:
  virtual ~Job_Creator() = default;
  // A new job for `definition`, or null when the module has none for its
  // type (or memory ran out: errno ENOMEM).
  virtual Job_Ptr create(const Job_Definition_Ptr& definition) = 0;
};

#endif
