/*
 * Renders job metrics in the Prometheus text format from the job history of Console_Jobs. Each
 * call to text() reads the ended jobs and the running count, then, under mutex_, counts every
 * ended job not seen before exactly once into running totals: jobs by type and outcome, bytes read
 * and stored, a duration histogram, and the last successful backup end per VM. Job ids seen are
 * kept in counted_ and dropped when they leave the history, so totals only grow.
 */
#include "agent/cloudos-websvc/websvc_metrics.h"

#include <cstdio>
#include <sstream>

namespace {

// Upper bounds of the duration histogram in seconds, from one minute to one day; the "+Inf" bucket
// is written from the count.
const double BUCKETS[] = {60, 300, 900, 1800, 3600, 7200, 14400, 43200, 86400};
const std::size_t N_BUCKETS = sizeof BUCKETS / sizeof BUCKETS[0];

std::string number(double value) {
  char buf[64];
  // %.17g writes a bound such as 60 as "60" and keeps every digit a double carries.
  std::snprintf(buf, sizeof buf, "%.17g", value);
  return buf;
}

}  // namespace

std::string Websvc_Metrics::escaped(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

void Websvc_Metrics::count_i(const json::Value& job) {
  const std::string type = job["type"].get<std::string>();
  const std::string outcome = job["outcome"].is_string() ? job["outcome"].get<std::string>() : "";
  ++jobs_total_[{type, outcome}];
  read_[type] += job["read_bytes"].get<std::uint64_t>();
  stored_[type] += job["stored_bytes"].get<std::uint64_t>();
  Durations& d = durations_[type];
  if (d.buckets.empty()) d.buckets.assign(N_BUCKETS, 0);
  // A job whose end precedes its start counts as 0 seconds. Every bucket whose bound is at least
  // the duration is incremented, which makes the counts cumulative: a 400-second job adds one to
  // the 900 through 86400 buckets but not to 60 or 300.
  const double seconds = static_cast<double>(std::max<std::int64_t>(0, job["ended"].get<std::int64_t>() -
                                                                          job["started"].get<std::int64_t>()));
  for (std::size_t i = 0; i < N_BUCKETS; ++i) {
    if (seconds <= BUCKETS[i]) ++d.buckets[i];
  }
  ++d.count;
  d.sum += seconds;
  // Only types starting with "backup" feed the per-VM last-success times.
  if (type.compare(0, 6, "backup") != 0) return;
  for (const json::Value& vm : job["vms"]) {
    if (vm["state"] != "COMPLETED") continue;
    auto& last = last_success_[vm["vm_id"].get<std::string>()];
    // A new entry starts at time 0; on equal end times the job counted later replaces the VM name.
    if (job["ended"].get<std::int64_t>() >= last.second) {
      last = {vm["vm_name"].get<std::string>(), job["ended"].get<std::int64_t>()};
    }
  }
}

std::string Websvc_Metrics::text() {
  // The history is read before the lock is taken, so the job store is not queried while mutex_ is
  // held.
  const json::Array ended = jobs_.ended_since(0);
  const json::Value running = jobs_.list(json::Object{{"state", "running"}, {"limit", 1}});
  std::lock_guard<std::mutex> guard(mutex_);
  std::set<std::string> listed;
  for (auto it = ended.rbegin(); it != ended.rend(); ++it) {  // oldest first
    const std::string id = (*it)["job_id"].get<std::string>();
    listed.insert(id);
    // insert() reports whether the id is new, so each job is counted once however often text()
    // runs.
    if (counted_.insert(id).second) count_i(*it);
  }
  // A job pruned from the history never comes back: forget it.
  for (auto it = counted_.begin(); it != counted_.end();) {
    // Keeps counted_ no larger than the history it mirrors.
    it = listed.count(*it) ? std::next(it) : counted_.erase(it);
  }

  std::ostringstream out;
  out << "# HELP cloudos_jobs_total Console and scheduled jobs that ended, by type and outcome.\n"
      << "# TYPE cloudos_jobs_total counter\n";
  for (const auto& kv : jobs_total_) {
    out << "cloudos_jobs_total{type=\"" << escaped(kv.first.first) << "\",outcome=\"" << escaped(kv.first.second)
        << "\"} " << kv.second << "\n";
  }
  out << "# HELP cloudos_job_read_bytes_total Bytes read from the disks by ended jobs.\n"
      << "# TYPE cloudos_job_read_bytes_total counter\n";
  for (const auto& kv : read_) out << "cloudos_job_read_bytes_total{type=\"" << escaped(kv.first) << "\"} " << kv.second << "\n";
  out << "# HELP cloudos_job_stored_bytes_total Bytes ended jobs stored in the pool.\n"
      << "# TYPE cloudos_job_stored_bytes_total counter\n";
  for (const auto& kv : stored_) {
    out << "cloudos_job_stored_bytes_total{type=\"" << escaped(kv.first) << "\"} " << kv.second << "\n";
  }
  out << "# HELP cloudos_job_duration_seconds How long ended jobs took.\n"
      << "# TYPE cloudos_job_duration_seconds histogram\n";
  for (const auto& kv : durations_) {
    const std::string type = escaped(kv.first);
    for (std::size_t i = 0; i < N_BUCKETS; ++i) {
      out << "cloudos_job_duration_seconds_bucket{type=\"" << type << "\",le=\"" << number(BUCKETS[i]) << "\"} "
          << kv.second.buckets[i] << "\n";
    }
    out << "cloudos_job_duration_seconds_bucket{type=\"" << type << "\",le=\"+Inf\"} " << kv.second.count << "\n"
        << "cloudos_job_duration_seconds_sum{type=\"" << type << "\"} " << number(kv.second.sum) << "\n"
        << "cloudos_job_duration_seconds_count{type=\"" << type << "\"} " << kv.second.count << "\n";
  }
  out << "# HELP cloudos_jobs_running Jobs running now.\n"
      << "# TYPE cloudos_jobs_running gauge\n"
      << "cloudos_jobs_running " << running["total"].get<std::uint64_t>() << "\n";
  out << "# HELP cloudos_vm_last_success_timestamp_seconds When the VM's last successful backup ended.\n"
      << "# TYPE cloudos_vm_last_success_timestamp_seconds gauge\n";
  for (const auto& kv : last_success_) {
    out << "cloudos_vm_last_success_timestamp_seconds{vm_id=\"" << escaped(kv.first) << "\",vm_name=\""
        << escaped(kv.second.first) << "\"} " << kv.second.second << "\n";
  }
  return out.str();
}
