/*
 * Keeps the console's backup schedules and starts their jobs through Console_Jobs. checked() turns
 * a requested schedule into a canonical one. set() and remove() change the list under mutex_ and
 * persist it with save_i(). open() loads the saved file, then starts a thread that calls tick()
 * every TICK_SECONDS. Each schedule carries a "state" object whose handled_slot is the latest slot
 * already dealt with. tick() starts a job when last_slot() moves past it, and list() shows
 * next_slot() to the console. Job starts happen with mutex_ released.
 */
#include "agent/cloudos-websvc/console_schedules.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>

#include <ace/Log_Msg.h>

#include "framework/jsonrpc/json_rpc.h"
#include "framework/util/plain_name.h"

namespace {

// A start refused with this code leaves handled_slot unchanged, so tick() tries the same slot
// again at its next look; any other refusal uses the slot up.
const int JOB_BUSY = -32000;
const std::int64_t HOUR = 3600;
const std::int64_t DAY = 86400;
// open() reads one byte past this limit, so a file over the limit can be told from one exactly at
// it.
const std::size_t MAX_FILE_BYTES = 4u << 20;

[[noreturn]] void refuse(const std::string& message) {
  throw Console_Error(JSON_RPC_INVALID_PARAMS, "Invalid params: " + message);
}

// Minutes past midnight of "HH:MM".
int minutes_of(const std::string& text) {
  // Exactly five characters with the colon third: "07:30" gives 450, while "7:30" or "24:00" gives
  // -1.
  if (text.size() != 5 || text[2] != ':' || !isdigit(text[0]) || !isdigit(text[1]) || !isdigit(text[3]) ||
      !isdigit(text[4])) {
    return -1;
  }
  int h = (text[0] - '0') * 10 + (text[1] - '0'), m = (text[3] - '0') * 10 + (text[4] - '0');
  return h < 24 && m < 60 ? h * 60 + m : -1;
}

// The local time `minutes` past midnight of the day `day_offset` days from
// the day of `now`.
std::int64_t local_at(std::int64_t now, int day_offset, int minutes, int* weekday = nullptr) {
  std::time_t t = static_cast<std::time_t>(now);
  struct tm tm;
  localtime_r(&t, &tm);
  // mktime normalizes the day and fills tm_wday, so an offset past a month's end lands in the next
  // month with its real weekday. tm_isdst -1 lets mktime choose daylight saving for that date.
  tm.tm_mday += day_offset;
  tm.tm_hour = minutes / 60;
  tm.tm_min = minutes % 60;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::time_t at = std::mktime(&tm);
  if (weekday != nullptr) *weekday = tm.tm_wday;
  return static_cast<std::int64_t>(at);
}

// `days` holds integers 0 (Sunday) to 6, ascending, as checked() stores them.
bool has_day(const json::Value& schedule, int weekday) {
  for (const json::Value& d : schedule["days"]) {
    if (d == weekday) return true;
  }
  return false;
}

}  // namespace

Console_Schedules::Console_Schedules(Console_Jobs& jobs, const std::string& file)
    : jobs_(jobs), file_(file), up_since_(static_cast<std::int64_t>(std::time(nullptr))) {}

Console_Schedules::~Console_Schedules() { stop(); }

json::Value Console_Schedules::checked(const json::Value& s) {
  if (!s.is_object()) refuse("a schedule is expected as object.");
  // Unknown members are refused, so a stored schedule must lose its "state" before being checked
  // again, as open() does.
  for (auto it = s.begin(); it != s.end(); ++it) {
    static const char* const KNOWN[] = {"name", "enabled", "type", "kind", "time", "days", "every_hours",
                                        "missed", "vms", "options"};
    bool known = false;
    for (const char* k : KNOWN) known = known || it.key() == k;
    if (!known) refuse("unknown member '" + it.key().substr(0, 64) + "'.");
  }
  json::Value out = json::Object();
  // Names are what set, remove, run_now and tick match schedules by. A name is also refused when
  // it holds a space, slash or backslash, beyond the plain-name rule.
  if (!s.contains("name") || !s["name"].is_string() || s["name"].get<std::string>().empty() ||
      s["name"].get<std::string>().size() > 64 || !is_plain_name(s["name"].get<std::string>()) ||
      s["name"].get<std::string>().find_first_of(" /\\") != std::string::npos) {
    refuse("'name' must be a plain name of 1 to 64 characters.");
  }
  out["name"] = s["name"];
  out["enabled"] = s.contains("enabled") ? s["enabled"] : json::Value(true);
  if (!out["enabled"].is_boolean()) refuse("'enabled' is expected as boolean.");
  // Absent members take defaults: enabled true, type backup_incremental, time 00:00 and missed
  // run_once. `kind` has no usable default, so a missing kind is refused.
  out["type"] = s.value("type", "backup_incremental");
  if (out["type"] != "backup_full" && out["type"] != "backup_incremental") {
    refuse("'type' must be backup_full or backup_incremental.");
  }
  out["kind"] = s.value("kind", "");
  if (out["kind"] != "daily" && out["kind"] != "weekly" && out["kind"] != "hourly") {
    refuse("'kind' must be daily, weekly or hourly.");
  }
  out["time"] = s.value("time", "00:00");
  if (!out["time"].is_string() || minutes_of(out["time"].get<std::string>()) < 0) {
    refuse("'time' must be \"HH:MM\" (00:00 to 23:59).");
  }
  if (out["kind"] == "weekly") {
    if (!s.contains("days") || !s["days"].is_array() || s["days"].empty() || s["days"].size() > 7) {
      refuse("'days' must list 1 to 7 days (0 = Sunday .. 6).");
    }
    json::Value days = json::Array();
    // Days are collected by value from 0 to 6, so the stored list is ascending and has no repeats:
    // [3, 1, 3] becomes [1, 3].
    for (int d = 0; d < 7; ++d) {
      for (const json::Value& v : s["days"]) {
        if (!v.is_number_integer() || v.get<int>() < 0 || v.get<int>() > 6) refuse("'days' must be 0 (Sunday) to 6.");
        if (v == d) {
          days.push_back(d);
          break;
        }
      }
    }
    out["days"] = days;
  }
  // every_hours is kept only for hourly schedules and days only for weekly ones; the other kinds
  // drop them.
  if (out["kind"] == "hourly") {
    const json::Value& n = s.contains("every_hours") ? s["every_hours"] : json::Value();
    if (!n.is_number_integer() || n.get<int>() < 1 || n.get<int>() > 168) {
      refuse("'every_hours' must be a whole number within 1..168.");
    }
    out["every_hours"] = n;
  }
  out["missed"] = s.value("missed", "run_once");
  if (out["missed"] != "run_once" && out["missed"] != "skip") refuse("'missed' must be run_once or skip.");
  if (!s.contains("vms") || !s["vms"].is_array() || s["vms"].empty() || s["vms"].size() > Console_Jobs::MAX_VMS) {
    refuse("'vms' must be an array of 1 to " + std::to_string(Console_Jobs::MAX_VMS) + " VMs.");
  }
  json::Value vms = json::Array();
  // Each VM row keeps only vm_id, user_id and a vm_name cut to 128 characters; other members are
  // dropped.
  for (const json::Value& vm : s["vms"]) {
    if (!vm.is_object()) refuse("each of 'vms' is expected as object.");
    for (const char* key : {"vm_id", "user_id"}) {
      if (!vm.contains(key) || !vm[key].is_string() || vm[key].get<std::string>().empty() ||
          vm[key].get<std::string>().size() > 128 || !is_plain_name(vm[key].get<std::string>())) {
        refuse("each of 'vms' needs '" + std::string(key) + "' as a plain name.");
      }
    }
    json::Value row = json::Object{{"vm_id", vm["vm_id"]}, {"user_id", vm["user_id"]}};
    if (vm.contains("vm_name") && vm["vm_name"].is_string()) row["vm_name"] = vm["vm_name"].get<std::string>().substr(0, 128);
    vms.push_back(row);
  }
  out["vms"] = vms;
  if (s.contains("options")) {
    if (!s["options"].is_object()) refuse("'options' is expected as object.");
    out["options"] = s["options"];  // checked by the job's start, as the console's are
  }
  return out;
}

std::int64_t Console_Schedules::last_slot(const json::Value& s, std::int64_t now) {
  const int minutes = minutes_of(s["time"].get<std::string>());
  if (s["kind"] == "hourly") {
    const std::int64_t period = s["every_hours"].get<std::int64_t>() * HOUR;
    // Hourly slots count from the epoch, not from local midnight, and only the minutes of "time"
    // are used. With every_hours 6 and time 02:15, the offset is 900, so at now 30000 the slot is
    // (30000 - 900) / 21600 * 21600 + 900 = 22500.
    const std::int64_t offset = (minutes % 60) * 60;
    if (now < offset) return 0;
    return (now - offset) / period * period + offset;
  }
  // Looks back up to seven days for the latest local time at or before now that falls on an
  // allowed day; 0 when none does.
  for (int back = 0; back <= 7; ++back) {
    int weekday = 0;
    std::int64_t at = local_at(now, -back, minutes, &weekday);
    if (at > now) continue;
    if (s["kind"] == "daily" || has_day(s, weekday)) return at;
  }
  return 0;
}

std::int64_t Console_Schedules::next_slot(const json::Value& s, std::int64_t now) {
  const int minutes = minutes_of(s["time"].get<std::string>());
  if (s["kind"] == "hourly") {
    const std::int64_t period = s["every_hours"].get<std::int64_t>() * HOUR;
    return last_slot(s, now) + period;
  }
  // Looks for the first allowed time strictly after now. A weekly day whose time already passed
  // today is found seven days ahead. now + DAY is the fallback.
  for (int ahead = 0; ahead <= 8; ++ahead) {
    int weekday = 0;
    std::int64_t at = local_at(now, ahead, minutes, &weekday);
    if (at <= now) continue;
    if (s["kind"] == "daily" || has_day(s, weekday)) return at;
  }
  return now + DAY;
}

bool Console_Schedules::open() {
  if (!file_.empty()) {
    // A missing or unreadable file leaves the list empty, and the thread is still started below.
    std::ifstream in(file_, std::ios::binary);
    if (in) {
      std::string text(MAX_FILE_BYTES + 1, '\0');
      in.read(&text[0], static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<std::size_t>(in.gcount()));
      // Parses without throwing: a bad document gives a value that is not an object, which the
      // check below refuses.
      json::Value doc = json::Value::parse(text, nullptr, false);
      if (text.size() > MAX_FILE_BYTES || json::nested_deeper_than(text, 16) || !doc.is_object() ||
          !doc.contains("schedules") || !doc["schedules"].is_array()) {
        ACE_ERROR((LM_ERROR, "The schedules file %s is not valid.\n", file_.c_str()));
        return false;
      }
      json::Value loaded = json::Array();
      for (const json::Value& s : doc["schedules"]) {
        try {
          json::Value plain = s;
          // The saved state is set aside before checked(), which refuses unknown members, and put
          // back afterwards. A state that is not an object is reset to empty.
          if (plain.is_object()) plain.erase("state");
          json::Value schedule = checked(plain);
          schedule["state"] = s.contains("state") && s["state"].is_object() ? s["state"] : json::Value(json::Object());
          loaded.push_back(schedule);
        } catch (const Console_Error& e) {
          ACE_ERROR((LM_ERROR, "The schedules file %s holds a schedule that is not valid: %s\n", file_.c_str(), e.what()));
          // One bad schedule fails the whole file: nothing is loaded and no thread is started.
          return false;
        }
      }
      std::lock_guard<std::mutex> guard(mutex_);
      schedules_ = loaded;
    }
  }
  thread_ = std::thread([this] { run_i(); });
  return true;
}

void Console_Schedules::stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // stopping_ is set under mutex_ so run_i cannot miss it between its check and its wait.
    stopping_ = true;
  }
  wake_.notify_all();
  // The joinable check lets stop() run twice, as when the destructor follows an explicit stop.
  if (thread_.joinable()) thread_.join();
}

void Console_Schedules::run_i() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // mutex_ is released around tick(), which takes the lock itself and may block while starting a
    // job.
    lock.unlock();
    tick(static_cast<std::int64_t>(std::time(nullptr)));
    lock.lock();
    // The predicate ends the wait early once stop() notifies.
    wake_.wait_for(lock, std::chrono::seconds(TICK_SECONDS), [this] { return stopping_; });
  }
}

bool Console_Schedules::save_i() const {
  if (file_.empty()) return true;
  // Callers hold mutex_, so schedules_ cannot change while it is dumped. An empty file_ keeps
  // schedules in memory only.
  std::string text = json::Value(json::Object{{"schedules", schedules_}}).dump(2) + "\n";
  std::string tmp = file_ + ".tmp";
  // The list goes to a .tmp file (mode 0600, no symbolic link followed), is flushed with fsync,
  // then renamed over the file, so the file holds either the old list or the new one.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), file_.c_str()) != 0) {
    ACE_ERROR((LM_ERROR, "Failed to write the schedules file %s: %m\n", file_.c_str()));
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

json::Value Console_Schedules::start_params_i(const json::Value& s) const {
  // Only type, vms and options are passed on; start() checks them again, as it checks the
  // console's own requests.
  json::Value params = json::Object{{"type", s["type"]}, {"vms", s["vms"]}};
  if (s.contains("options")) params["options"] = s["options"];
  return params;
}

void Console_Schedules::tick(std::int64_t now) {
  std::vector<json::Value> due;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Due schedules are copied under the lock and started after it is released. A start can run
    // cloudos-job --check for up to CHECK_TIMEOUT_SECONDS, and holding the lock would block list,
    // set and remove meanwhile.
    if (stopping_) return;
    for (const json::Value& s : schedules_) {
      if (!s["enabled"].get<bool>()) continue;
      std::int64_t slot = last_slot(s, now);
      // A slot of 0 means the schedule has had no slot yet.
      std::int64_t handled = s["state"].value("handled_slot", std::int64_t(0));
      if (slot == 0 || slot <= handled) continue;
      due.push_back(s);
    }
  }
  for (const json::Value& s : due) {
    // Only the latest slot is taken. For a daily 02:00 schedule whose service was down for three
    // days, today's slot runs once, or not at all with "skip".
    const std::int64_t slot = last_slot(s, now);
    // A slot that passed while the service was down follows the policy.
    const bool missed = slot < up_since_;
    json::Value outcome = json::Object{{"handled_slot", slot}};
    bool retry = false;
    if (missed && s["missed"] == "skip") {
      outcome["last_error"] = "skipped a run missed while the service was down";
    } else {
      try {
        json::Value started = jobs_.start(start_params_i(s), "schedule " + s["name"].get<std::string>());
        outcome["last_run"] = now;
        outcome["last_job_id"] = started["job_id"];
        outcome["last_error"] = "";
        ACE_DEBUG((LM_INFO, "Schedule %s started job %s.\n", s["name"].get<std::string>().c_str(),
                   started["job_id"].get<std::string>().c_str()));
      } catch (const Console_Error& e) {
        // Any other refusal still marks the slot as handled, so it is not tried again.
        retry = e.code() == JOB_BUSY;
        outcome["last_error"] = e.what();
        ACE_ERROR((LM_ERROR, "Schedule %s could not start its job: %s\n", s["name"].get<std::string>().c_str(),
                   e.what()));
      }
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // The outcome is merged by name into whichever schedule holds that name now. A schedule
    // removed meanwhile gets nothing; one replaced by set() takes these values over its own.
    for (json::Value& mine : schedules_) {
      if (mine["name"] != s["name"]) continue;
      for (auto it = outcome.begin(); it != outcome.end(); ++it) {
        if (retry && it.key() == "handled_slot") continue;  // tried again at the next look
        mine["state"][it.key()] = *it;
      }
    }
    // A failed save is only logged by save_i; the state stays in memory.
    save_i();
  }
}

json::Value Console_Schedules::list() const {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::lock_guard<std::mutex> guard(mutex_);
  json::Array rows;
  for (const json::Value& s : schedules_) {
    json::Value row = s;
    row.erase("state");
    const json::Value& st = s["state"];
    // A disabled schedule shows next_run 0; the last_* values come from the state, with 0 or empty
    // as defaults.
    row["next_run"] = s["enabled"].get<bool>() ? next_slot(s, now) : 0;
    row["last_run"] = st.value("last_run", std::int64_t(0));
    row["last_job_id"] = st.value("last_job_id", "");
    row["last_error"] = st.value("last_error", "");
    rows.push_back(row);
  }
  return json::Object{{"schedules", std::move(rows)}};
}

json::Value Console_Schedules::set(const json::Value& raw) {
  // Checked before the lock is taken; checked() throws for any refused member.
  json::Value s = checked(raw);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::lock_guard<std::mutex> guard(mutex_);
  bool replaced = false;
  for (json::Value& mine : schedules_) {
    if (mine["name"] != s["name"]) continue;
    json::Value state = mine["state"];
    // A changed calendar starts from now: no slot of the old one is run.
    state["handled_slot"] = last_slot(s, now);
    s["state"] = state;
    mine = s;
    replaced = true;
  }
  if (!replaced) {
    // The cap applies only to new names; replacing an existing schedule is always allowed.
    if (schedules_.size() >= MAX_SCHEDULES) refuse("at most " + std::to_string(MAX_SCHEDULES) + " schedules.");
    // A new schedule starts with its current slot already handled, so its first run is its next
    // slot, not one already past.
    s["state"] = json::Object{{"handled_slot", last_slot(s, now)}};
    schedules_.push_back(s);
  }
  if (!save_i()) throw Console_Error(JSON_RPC_INTERNAL_ERROR, "Failed to write the schedules file.");
  // The reply is the stored schedule without its state, plus next_run.
  json::Value out = s;
  out.erase("state");
  out["next_run"] = s["enabled"].get<bool>() ? next_slot(s, now) : 0;
  return out;
}

json::Value Console_Schedules::remove(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  json::Value kept = json::Array();
  for (const json::Value& s : schedules_) {
    if (s["name"] != name) kept.push_back(s);
  }
  // An unknown name is refused, and nothing is written.
  if (kept.size() == schedules_.size()) refuse("no schedule " + name.substr(0, 64) + ".");
  json::Value before = schedules_;
  schedules_ = kept;
  if (!save_i()) {
    // On a failed write the previous list is restored, so memory matches the file.
    schedules_ = before;
    throw Console_Error(JSON_RPC_INTERNAL_ERROR, "Failed to write the schedules file.");
  }
  return json::Object{{"name", name}, {"removed", true}};
}

json::Value Console_Schedules::run_now(const std::string& name, const std::string& by) {
  json::Value s;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const json::Value& mine : schedules_) {
      if (mine["name"] == name) s = mine;
    }
  }
  if (s.is_null()) refuse("no schedule " + name.substr(0, 64) + ".");
  // Started outside mutex_. A refused start throws from here and leaves the schedule's state
  // unchanged. The `by` text names the schedule and, when known, the user.
  json::Value started = jobs_.start(start_params_i(s), "schedule " + name + (by.empty() ? "" : " (run by " + by + ")"));
  std::lock_guard<std::mutex> guard(mutex_);
  for (json::Value& mine : schedules_) {
    if (mine["name"] != name) continue;
    // handled_slot is not touched, so the calendar's own slots still run after a manual run.
    mine["state"]["last_run"] = static_cast<std::int64_t>(std::time(nullptr));
    mine["state"]["last_job_id"] = started["job_id"];
    mine["state"]["last_error"] = "";
  }
  // A failed save is only logged; the job already started keeps running.
  save_i();
  return started;
}
