// Writing alerts to a job: each alert is recorded on the job and delivered
// to the backup daemon as an alert of the job's definition id.
#ifndef FRAMEWORK_ALERT_JOB_ALERT_H
#define FRAMEWORK_ALERT_JOB_ALERT_H

#include <cstdint>

#include "framework/job/job.h"
#include "framework/json/json.h"

// Records the alert (level, code, flags, string parameters) on `job` and,
// when the job has a definition id and the agent configuration names a
// backup daemon, posts it to the daemon ("POST /d2/r/job/alerts?job_id=").
// `count` is how many occurrences the alert stands for (at least 1).
// Returns false, after logging why, when the parts do not make an alert
// identifier, a parameter is not a string, or the daemon did not take it
// (the alert stays recorded on the job then).
bool write_job_alert(Job& job, std::uint64_t level, std::uint64_t code, std::uint64_t flags,
                     const json::Array& params, int count);

#endif
