// The service's metrics in the Prometheus text format (version 0.0.4),
// served at GET /metrics to any account (a "metrics" account is made for
// a monitoring system):
//
//   cloudos_jobs_total{type,outcome}              counter: ended jobs
//   cloudos_job_read_bytes_total{type}            counter: bytes read by the VMs of ended jobs
//   cloudos_job_stored_bytes_total{type}          counter: bytes those jobs stored in the pool
//   cloudos_job_duration_seconds{type}            histogram of ended jobs' durations
//   cloudos_jobs_running                          gauge
//   cloudos_vm_last_success_timestamp_seconds{vm_id,vm_name}  gauge: the end of the VM's last successful backup
//
// Counters count the jobs of the history when the service started and
// every job that ended since, once each, so they never go down while the
// service runs, however the history is pruned. Any thread may call.
#ifndef AGENT_CLOUDOS_WEBSVC_WEBSVC_METRICS_H
#define AGENT_CLOUDOS_WEBSVC_WEBSVC_METRICS_H

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/cloudos-websvc/console_jobs.h"

class Websvc_Metrics {
 public:
  // `jobs` must outlive the metrics.
  explicit Websvc_Metrics(const Console_Jobs& jobs) : jobs_(jobs) {}

  std::string text();

  // A label value as the format writes it (backslash, quote, newline escaped).
  static std::string escaped(const std::string& value);

 private:
  struct Durations {
    std::vector<std::uint64_t> buckets;  // cumulative counts, one per BUCKETS bound
    std::uint64_t count = 0;
    double sum = 0;
  };

  void count_i(const json::Value& job);

  const Console_Jobs& jobs_;
  std::mutex mutex_;
  std::set<std::string> counted_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> jobs_total_;
  std::map<std::string, std::uint64_t> read_, stored_;
  std::map<std::string, Durations> durations_;
  std::map<std::string, std::pair<std::string, std::int64_t>> last_success_;  // vm id -> name, time
};

#endif
