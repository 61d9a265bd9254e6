#include "framework/job/job.h"

void Job::record_alert(const json::Object& alert) {
  std::lock_guard<std::mutex> guard(mutex_);
  alerts_.push_back(alert);
}

json::Array Job::alerts() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return alerts_;
}
