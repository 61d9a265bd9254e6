/*
 * Records a job's alerts and posts them to the backup daemon in batches, all within one time
 * budget. The constructor fixes the retry window and the deadline. add() checks an alert, records
 * it on the job and queues it with its key. flush() drains the queue in BATCH-sized slices through
 * deliver_i(). Once a delivery has expired, every later batch fails at once without a request.
 */
#include "framework/alert/job_alert.h"

#include <algorithm>

#include <ace/Log_Msg.h>

#include "framework/agent/agent_config.h"
#include "framework/alert/error_id.h"
#include "framework/http/http_request.h"
#include "framework/upstream/upstream_json_restful_client.h"

Job_Alert_Delivery::Job_Alert_Delivery(Job& job) : job_(job) {
  // The retry time is clamped to 0..MAX_SECONDS: -5 gives 0, 300 gives 60 and 30 stays 30.
  int retry = std::max(0, std::min(job.definition().max_seconds_retry(), MAX_SECONDS));
  auto now = std::chrono::steady_clock::now();
  retry_until_ = now + std::chrono::seconds(retry);
  // The deadline is at least MIN_SECONDS. A retry time of 0 still allows one attempt of up to 10
  // seconds, with no retries.
  deadline_ = now + std::chrono::seconds(std::max(retry, MIN_SECONDS));
}

bool Job_Alert_Delivery::deliver_i(const json::Array& alerts) {
  const std::string& job_id = job_.definition().id();
  // True means nothing failed to deliver; add() has already recorded the alert on the job.
  if (job_id.empty()) return true;  // a job without a definition keeps its alerts only
  auto config = Agent_Config::current();
  // No daemon configured (empty host or port 0) also counts as success.
  if (config->backupd.host.empty() || config->backupd.port == 0) {
    ACE_DEBUG((LM_DEBUG, "No backupd configured: alert of job %s kept on the job only.\n",
               job_id.c_str()));
    return true;
  }
  using Clock = std::chrono::steady_clock;
  const int count = static_cast<int>(alerts.size());
  // The flag is sticky: after one batch meets the deadline, every later batch fails without a
  // request.
  if (expired_ || Clock::now() >= deadline_) {
    expired_ = true;
    ACE_ERROR((LM_ERROR, "Failed to deliver %d alert(s) of job %s to backupd: the delivery deadline passed.\n",
               count, job_id.c_str()));
    return false;
  }
  HTTP_Request request("POST", "/d2/r/job/alerts");
  request.append_query("job_id", job_id);
  // One alert goes as an object, several as an array stored at once.
  json::Value body = alerts.size() == 1 ? alerts[0] : json::Value(alerts);
  CGI_Response response;
  json::Value reply;
  if (!Upstream_JSON_RESTful_Client::call_until(Upstream_JSON_RESTful_Client::instance(), request,
                                                &body, response, reply, retry_until_,
                                                deadline_)) {
    // An attempt cut short by the deadline (curl's timer may end it a
    // moment early) ends the delivery.
    if (response.status() == 0 && Clock::now() + std::chrono::milliseconds(200) >= deadline_) {
      expired_ = true;
    }
    ACE_ERROR((LM_ERROR, "Failed to deliver %d alert(s) of job %s to backupd, HTTP status %d.\n", count,
               job_id.c_str(), response.status()));
    return false;
  }
  return true;
}

bool Job_Alert_Delivery::add(std::uint64_t level, std::uint64_t code, std::uint64_t flags,
                             const json::Array& params, int count) {
  std::uint64_t id = 0;
  // For example, level 16 or a code above 0x0FFFFFFF is refused here.
  if (!Error_ID::compose(level, code, flags, id)) {
    ACE_ERROR((LM_ERROR, "Invalid alert identifier: level %Q, code %Q, flags %Q.\n",
               static_cast<ACE_UINT64>(level), static_cast<ACE_UINT64>(code),
               static_cast<ACE_UINT64>(flags)));
    return false;
  }
  // Every param is checked before anything is recorded, so a bad one leaves the job untouched.
  for (const json::Value& p : params) {
    if (!p.is_string()) {
      ACE_ERROR((LM_ERROR, "Invalid alert parameter: %s is not a string.\n", JSON_Dump(p).c_str()));
      return false;
    }
  }
  // A count of 0 or less is stored as 1.
  json::Object alert{{"id", id},
                     {"level", level},
                     {"code", code},
                     {"flags", flags},
                     {"params", params},
                     {"count", count < 1 ? 1 : count},
                     {"time", static_cast<std::int64_t>(std::time(nullptr))}};
  // The delivered copy carries the idempotency key; recording gives its
  // sequence number.
  std::size_t seq = job_.record_alert(alert);
  // The key is set after recording, so only the queued copy carries it. The alert numbered 3 in
  // run R gets "R-3".
  alert["key"] = job_.run_id() + "-" + std::to_string(seq);
  queued_.push_back(std::move(alert));
  return true;
}

bool Job_Alert_Delivery::flush() {
  json::Array queued;
  // Swapping empties the queue first, so alerts in a failed batch are not sent again by a later
  // flush.
  queued.swap(queued_);
  bool ok = true;
  // For example, 250 queued alerts go as batches of 100, 100 and 50; a failed batch does not skip
  // the ones after it.
  for (std::size_t at = 0; at < queued.size(); at += BATCH) {
    json::Array batch(queued.begin() + static_cast<std::ptrdiff_t>(at),
                      queued.begin() + static_cast<std::ptrdiff_t>(std::min(queued.size(), at + BATCH)));
    if (!deliver_i(batch)) ok = false;
  }
  return ok;
}

bool Job_Alert_Delivery::write(std::uint64_t level, std::uint64_t code, std::uint64_t flags,
                               const json::Array& params, int count) {
  // When add() fails, flush() is not called.
  return add(level, code, flags, params, count) && flush();
}

bool write_job_alert(Job& job, std::uint64_t level, std::uint64_t code, std::uint64_t flags,
                     const json::Array& params, int count) {
  // Each call builds a fresh delivery, so each alert gets its own deadline.
  return Job_Alert_Delivery(job).write(level, code, flags, params, count);
}
