// The jobs an administrator starts from the console: each one a job
// definition made from the configured template and run by `cloudos-job`
// as a child process of the service, one process per job.
//
// A start takes the console's request (a full or incremental backup of
// chosen VMs, or a restore of one backup set, with a few options), builds
// the definition from the template (host, agents, target pool, retries,
// rate limits and the source's id and name come from it; the VMs and the
// options from the request, every value checked), writes it under the
// jobs directory, has `cloudos-job --check` read it as a run would, and
// only then starts the run. Nothing of the request reaches a shell or a
// path: the job id is made here; VM, user, host and set ids must be plain
// names of the characters ids are made of and only go into the JSON
// document; a member the request does not know is refused. A start that is
// refused leaves nothing behind.
//
// Each job keeps, under <dir>/<job id>/: "definition.json", "job.log" (the
// job's log, at most MAX_LOG_BYTES), "job.json" (what was started) and
// "result.json" (how it ended, with its alerts). Its live state comes from
// the job's shared records: the activity record (job state) and one
// progress record per VM (bytes and disks done). Jobs of an earlier run of
// the service are listed from their directories. The history is bounded
// by count and age (Settings::keep_jobs, keep_days).
//
// A cancel asks the job as Ctrl-C does (SIGINT): the job cancels its
// servants and ends. stop() cancels every running job and waits for them;
// a job still running after the grace time is killed.
#ifndef AGENT_CLOUDOS_WEBSVC_CONSOLE_JOBS_H
#define AGENT_CLOUDOS_WEBSVC_CONSOLE_JOBS_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "framework/json/json.h"

// A request the console may show as it is: `code` is the JSON-RPC error
// code, what() the one-line message.
class Console_Error : public std::runtime_error {
 public:
  Console_Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class Console_Jobs {
 public:
  static const std::size_t MAX_LOG_BYTES = 16u << 20;
  static const std::size_t LOG_TAIL_LINES = 40;
  static const std::size_t LISTED_JOBS = 50;
  static const std::size_t MAX_LISTED_JOBS = 500;
  static const std::size_t MAX_LOG_PART = 1u << 20;
  static const std::size_t MAX_VMS = 64;
  static const int CHECK_TIMEOUT_SECONDS = 60;
  // How long a stop waits past its grace for a job rolling back a VM's disks.
  static const int ROLLBACK_HOLD_SECONDS = 4 * 3600;

  struct Settings {
    std::string template_file;  // empty: jobs are not offered
    std::string dir;
    std::string program;      // cloudos-job
    std::string config_path;  // the agent configuration handed to each job
    std::string module_path;  // handed to each job when not empty
    unsigned max_running = 4;
    int stop_grace_seconds = 150;
    // The history kept: at most `keep_jobs` jobs (running ones included),
    // none ended more than `keep_days` ago; the oldest ended jobs go first,
    // with their directories and shared records.
    unsigned keep_jobs = 200;
    unsigned keep_days = 30;
  };

  explicit Console_Jobs(const Settings& settings);
  ~Console_Jobs();
  Console_Jobs(const Console_Jobs&) = delete;
  Console_Jobs& operator=(const Console_Jobs&) = delete;

  // Reads the template and the jobs of earlier runs. False (logged) when
  // jobs are configured but the template does not load or the directory
  // cannot be made.
  bool open();
  bool enabled() const { return !settings_.template_file.empty(); }
  // {"id", "name"} of the template's source (the resource the console's
  // backups are recorded under), null without jobs.
  json::Value resource() const;
  // The pool of the template's target (where console backups go); empty
  // without jobs or when the template names none.
  std::string pool_uuid() const;

  // Each throws Console_Error for a request it refuses. `by` names who
  // asked (an account, or a schedule), kept with the job.
  json::Value start(const json::Value& params, const std::string& by = std::string());
  // A page of the history: {"jobs": [status...], "total", "offset",
  // "limit"}. `query` (an object, or null for the newest LISTED_JOBS):
  // "offset" (0..), "limit" (1..MAX_LISTED_JOBS), "state" ("running",
  // "succeeded", "failed", "canceled", "not run"), "vm_id", "type"
  // ("backup" for both kinds of backup, or one job type), "since" and
  // "until" (start time in seconds, inclusive), "sort" ("started", "name",
  // "type", "state", "duration") and "order" ("desc", "asc"; default
  // newest first).
  json::Value list(const json::Value& query = json::Value()) const;
  json::Value status(const std::string& job_id) const;
  json::Value cancel(const std::string& job_id);
  // A part of a job's whole log: {"job_id", "size", "offset", "text",
  // "next", "eof"}: at most `max_bytes` (1..MAX_LOG_PART) from `offset`,
  // cut after a line's end when one falls in the part.
  json::Value log(const std::string& job_id, std::uint64_t offset, std::size_t max_bytes) const;

  // What the overview and the metrics read of the history, newest first:
  // one row per ended job of `since` or later (0: all), {"job_id", "name",
  // "type", "started", "ended", "outcome", "causes", "read_bytes",
  // "stored_bytes" (of its VMs' results), "vms": [{"vm_id", "vm_name",
  // "state", "processed_bytes"}]}.
  json::Array ended_since(std::int64_t since) const;

  // Cancels every running job, waits up to the grace time, then kills
  // what still runs; joins every job's thread.
  void stop();

 private:
  struct Job {
    std::string id;
    std::string name;
    std::string type;  // "backup_full", "backup_incremental", "restore"
    std::string dir;
    std::int64_t started = 0;
    std::int64_t ended = 0;
    std::atomic<bool> running{false};
    std::atomic<bool> cancel{false};
    std::atomic<pid_t> pid{-1};
    json::Value exit_code;  // null while running
    json::Value end_event;  // cloudos-job's "end" event, null without one
    std::map<std::string, std::string> vm_names;
    std::map<std::string, std::string> requested_vms;  // the VMs the request named, id -> name
    std::string by;
    std::deque<std::string> log_tail;
    std::string start_error;
    std::thread thread;
  };
  using Job_Ptr = std::shared_ptr<Job>;

  json::Value definition_i(const json::Value& params, const std::string& job_id, std::string& name,
                           std::string& type) const;
  void check_i(const std::string& definition_path) const;
  void run_i(const Job_Ptr& job, const std::string& definition_path);
  void finish_i(const Job_Ptr& job, int status);
  json::Value status_i(const Job& job) const;
  // "running", or how the job ended ("succeeded", "failed", ...).
  static std::string outcome_i(const Job& job);
  bool names_vm_i(const Job& job, const std::string& vm_id) const;
  // True when a VM of `job` is rolling its disks back (its shared record says so).
  bool rolling_back_i(const Job& job) const;
  std::string new_id_i();
  void load_earlier_i();
  // Drops the ended jobs past the kept history (leaving `room` for jobs
  // about to start) and joins the threads of ended jobs; runs before each
  // start, so memory and the jobs directory stay bounded however many jobs
  // are started.
  void prune_i(std::size_t room);
  // Removes a job's directory and its shared records.
  void remove_job_files_i(const std::string& job_id) const;
  Job_Ptr find_i(const std::string& job_id) const;
  static bool newer_first(const Job_Ptr& a, const Job_Ptr& b);

  Settings settings_;
  json::Value template_;
  mutable std::mutex mutex_;  // jobs_, each job's strings and JSON, counter_
  std::map<std::string, Job_Ptr> jobs_;
  unsigned counter_ = 0;
  std::atomic<bool> stopping_{false};
};

#endif
