// Writing alerts to a job.
#ifndef FRAMEWORK_ALERT_JOB_ALERT_H
#define FRAMEWORK_ALERT_JOB_ALERT_H

#include <cstdint>

#include "framework/job/job.h"
#include "framework/json/json.h"

// Records the alert (level, code, flags, string parameters) on `job`.
// `count` is how many occurrences the alert stands for (at least 1).
// Returns false, after logging why, when the parts do not make an alert
// identifier or a parameter is not a string.
bool write_job_alert(Job& job, std::uint64_t level, std::uint64_t code, std::uint64_t flags,
                     const json::Array& params, int count);

#endif
