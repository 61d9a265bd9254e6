// Backups the service starts by itself, on calendar schedules kept in a
// file it owns ("schedules.json" in its state directory). A schedule:
//
//   {"name", "enabled", "type" (backup_full, backup_incremental),
//    "kind": "daily" (at "time" "HH:MM"), "weekly" (at "time" on "days",
//            0 = Sunday .. 6), or "hourly" (every "every_hours" hours, at
//            "time"'s minutes past the hour from midnight UTC),
//    "missed": "run_once" (a run missed while the service was down runs
//              once when it is back) or "skip",
//    "vms": [{"vm_id", "user_id", "vm_name"?}], "options"?}
//
// Times are the service's local time (its TZ). A thread looks every
// TICK_SECONDS; a run is an ordinary console job (Console_Jobs::start,
// "by" "schedule <name>"), so it shows in the history. A run refused
// because too many jobs run is tried again at the next look. The file
// also keeps, per schedule, the last slot handled and the last job, so a
// restart neither repeats nor (with "run_once") loses a run.
#ifndef AGENT_CLOUDOS_WEBSVC_CONSOLE_SCHEDULES_H
#define AGENT_CLOUDOS_WEBSVC_CONSOLE_SCHEDULES_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "agent/cloudos-websvc/console_jobs.h"
#include "framework/json/json.h"

class Console_Schedules {
 public:
  static const int TICK_SECONDS = 15;
  static const std::size_t MAX_SCHEDULES = 200;

  // `file` empty: kept in memory only. `jobs` must outlive this object.
  Console_Schedules(Console_Jobs& jobs, const std::string& file);
  ~Console_Schedules();

  // Reads the file (false, logged, when it exists and is not valid) and
  // starts the thread.
  bool open();
  void stop();

  // Each throws Console_Error for a request it refuses.
  json::Value list() const;                      // {"schedules": [... with "next_run", "last_run", "last_job_id", "last_error"]}
  json::Value set(const json::Value& schedule);  // creates or replaces by name
  json::Value remove(const std::string& name);
  json::Value run_now(const std::string& name, const std::string& by);

  // Runs what is due at `now` (the thread calls it; tests call it with
  // chosen times).
  void tick(std::int64_t now);

  // The newest slot of `schedule` at or before `now`; 0 when none.
  static std::int64_t last_slot(const json::Value& schedule, std::int64_t now);
  // The first slot after `now`.
  static std::int64_t next_slot(const json::Value& schedule, std::int64_t now);
  // `schedule` checked and in its stored form; throws Console_Error.
  static json::Value checked(const json::Value& schedule);

 private:
  void run_i();
  bool save_i() const;
  json::Value start_params_i(const json::Value& schedule) const;

  Console_Jobs& jobs_;
  std::string file_;
  std::int64_t up_since_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  json::Value schedules_ = json::Array();  // each with its "state" member
  std::thread thread_;
};

#endif
