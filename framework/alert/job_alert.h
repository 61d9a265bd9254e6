// Writing alerts to a job: each alert is recorded on the job and delivered
// to the backup daemon as an alert of the job's definition id.
#ifndef FRAMEWORK_ALERT_JOB_ALERT_H
#define FRAMEWORK_ALERT_JOB_ALERT_H

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "framework/job/job.h"
#include "framework/json/json.h"

// One delivery of a job's alerts: every alert written through it is
// recorded on the job and, when the job has a definition id and the agent
// configuration names a backup daemon, posted to the daemon ("POST
// /d2/r/job/alerts?job_id="), up to BATCH alerts in one request (an array
// the daemon stores at once), so a job of many VMs does not pay one
// request and one database commit per alert. The whole delivery has one
// deadline: the definition's max_seconds_retry from its start, at least
// MIN_SECONDS and at most MAX_SECONDS. A daemon that cannot be reached or
// answers 5xx is tried again while the retry time (max_seconds_retry, at
// most MAX_SECONDS) lasts; no attempt runs past the deadline, and past it
// alerts are only recorded. Each alert carries the idempotency key
// "<run id>-<sequence>" (Job::run_id, its number in the run), so a POST
// tried again after a lost reply is stored once.
// One thread uses a delivery.
class Job_Alert_Delivery {
 public:
  static const int MIN_SECONDS = 10;
  static const int MAX_SECONDS = 60;
  // Alerts in one request at most (backupd takes up to 1000).
  static const std::size_t BATCH = 100;

  explicit Job_Alert_Delivery(Job& job);

  // Records the alert (level, code, flags, string parameters; `count`
  // occurrences, at least 1) on the job and queues it for flush(). False,
  // after logging why, when the parts do not make an alert identifier or a
  // parameter is not a string (nothing is recorded then).
  bool add(std::uint64_t level, std::uint64_t code, std::uint64_t flags,
           const json::Array& params, int count);
  // Delivers the queued alerts, BATCH in a request. False, after logging
  // why, when the daemon did not take some of them in time (they stay
  // recorded on the job).
  bool flush();
  // add(), then flush().
  bool write(std::uint64_t level, std::uint64_t code, std::uint64_t flags,
             const json::Array& params, int count);

 private:
  bool deliver_i(const json::Array& alerts);

  Job& job_;
  std::chrono::steady_clock::time_point retry_until_;
  std::chrono::steady_clock::time_point deadline_;
  bool expired_ = false;
  json::Array queued_;
};

// One alert in a delivery of its own.
bool write_job_alert(Job& job, std::uint64_t level, std::uint64_t code, std::uint64_t flags,
                     const json::Array& params, int count);

#endif
