// A job of the host framework. So far it carries the alerts written to it;
// delivery of those alerts to the backup daemon comes with the job engine.
#ifndef FRAMEWORK_JOB_JOB_H
#define FRAMEWORK_JOB_JOB_H

#include <mutex>

#include "framework/json/json.h"

class Job {
 public:
  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  virtual ~Job() = default;

  // Records one alert object on the job. Thread-safe.
  void record_alert(const json::Object& alert);
  // The alerts recorded so far, in order. Thread-safe.
  json::Array alerts() const;

 private:
  mutable std::mutex mutex_;
  json::Array alerts_;
};

#endif
