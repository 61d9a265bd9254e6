// Where a job writes: the backup pool (target) of its definition.
#ifndef FRAMEWORK_JOB_JOB_TARGET_H
#define FRAMEWORK_JOB_JOB_TARGET_H

#include <string>

class Job_Target {
 public:
  const std::string& id() const { return id_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& name() const { return name_; }

  std::string id_;
  std::string device_id_;
  std::string name_;
};

#endif
