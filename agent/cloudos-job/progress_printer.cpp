/*
 * Renders a job's progress and end result in one of three modes: JSON lines, a terminal block
 * redrawn in place with ANSI cursor moves, or plain appended lines. The job calls on_start, then
 * on_vm_progress repeatedly, and finish comes last; note lets any other thread insert a message.
 * Each of these takes mutex_, so their output never interleaves. State kept across calls drives
 * what is printed again: last_plain_ keyed by VM uuid, last_totals_, drawn_ (lines in the current
 * terminal block) and rolling_back_.
 */
#include "agent/cloudos-job/progress_printer.h"

#include <cinttypes>

#include "framework/alert/alert_text.h"
#include "framework/job/job_def_subtype.h"
#include "framework/json/json.h"

namespace {

// Seconds from start to end, or to now while still running. It returns 0 when there is no start
// time or when end is not after start, so rate never divides by zero.
double elapsed(const VM_Job_Progress& p, std::time_t now) {
  if (p.start_time <= 0) return 0;
  std::time_t end = p.end_time > 0 ? p.end_time : now;
  return end > p.start_time ? static_cast<double>(end - p.start_time) : 0;
}

// A string member of a result record, else `absent`.
std::string text_of(const json::Value& record, const char* name, const std::string& absent = std::string()) {
  // A non-object record, a missing member and a non-string member all give absent.
  if (!record.is_object() || !record.contains(name) || !record[name].is_string()) return absent;
  return record[name].get<std::string>();
}

bool flag_of(const json::Value& record, const char* name) {
  // Only a JSON boolean true counts: the string "true" or the number 1 gives false.
  return record.is_object() && record.contains(name) && record[name].is_boolean() && record[name].get<bool>();
}

// "succeeded" or "failed": the record's "outcome", else its "code", else
// its success flag.
std::string outcome_of(const json::Value& vm) {
  // Precedence is the "outcome" string, then an integer "code" (0 succeeded, anything else
  // failed), then a true "succeeded" or "successed" flag. With none of these the result is
  // "failed"; for example {"code": 3} gives "failed".
  std::string outcome = text_of(vm, "outcome");
  if (outcome.empty() && vm.contains("code") && vm["code"].is_number_integer()) {
    outcome = vm["code"].get<int>() == 0 ? "succeeded" : "failed";
  }
  if (outcome.empty()) outcome = flag_of(vm, "succeeded") || flag_of(vm, "successed") ? "succeeded" : "failed";
  return outcome;
}

}  // namespace

std::string Progress_Printer::human_bytes(double bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int u = 0;
  // Divides by 1024 at most five times, so PiB is the largest unit. For example, 1536 gives "1.5
  // KiB", and 1023 gives "1023 B" with no decimals.
  while (bytes >= 1024 && u < 5) {
    bytes /= 1024;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
  return text;
}

double Progress_Printer::rate(const VM_Job_Progress& p, std::time_t now) {
  double seconds = elapsed(p, now);
  // This is the average since the VM started, not a recent rate.
  return seconds > 0 ? static_cast<double>(p.processed_bytes) / seconds : 0;
}

std::string Progress_Printer::plain_line(const VM_Job_Progress& p, std::time_t now) const {
  char text[512];
  // Integer division truncates: 999 of 1000 bytes shows 99%. A zero total shows 0%.
  int percent = p.total_bytes > 0 ? static_cast<int>(p.processed_bytes * 100 / p.total_bytes) : 0;
  // The name is padded and cut to 24 characters, so the columns line up from row to row.
  std::snprintf(text, sizeof text, "%-24.24s %-9s %10s / %-10s %3d%%  disks %d/%d  %s/s",
                p.name.c_str(), vm_state_name(p.state), human_bytes(double(p.processed_bytes)).c_str(),
                human_bytes(double(p.total_bytes)).c_str(), percent, p.processed_virtual_disk_count,
                p.virtual_disk_count, human_bytes(rate(p, now)).c_str());
  return text;
}

void Progress_Printer::on_start(Job& job) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (mode_ == JSON_LINES) {
    std::fprintf(out_, "%s\n",
                 json::dump(json::Object{{"event", "start"},
                                         {"job_id", job.definition().id()},
                                         {"job_name", job.definition().name()}})
                     .c_str());
  } else {
    std::fprintf(out_, "job %s started\n", job.definition().name().c_str());
  }
  std::fflush(out_);
}

Progress_Printer::Totals Progress_Printer::totals(const std::vector<VM_Job_Progress>& progress) {
  Totals t;
  for (const VM_Job_Progress& p : progress) {
    ++t.vms;
    switch (p.state) {
      case STATE_PENDING: ++t.pending; break;
      case STATE_COMPLETED: ++t.completed; break;
      case STATE_FAILED: ++t.failed; break;
      default: ++t.running; break;  // running or rolling back
    }
    t.processed_bytes += p.processed_bytes;
    t.total_bytes += p.total_bytes;
  }
  return t;
}

std::string Progress_Printer::totals_line(const Totals& t) {
  char text[256];
  std::snprintf(text, sizeof text, "%zu VMs: %zu pending, %zu running, %zu completed, %zu failed; %s of %s", t.vms,
                t.pending, t.running, t.completed, t.failed, human_bytes(double(t.processed_bytes)).c_str(),
                human_bytes(double(t.total_bytes)).c_str());
  return text;
}

void Progress_Printer::on_vm_progress(Job&, const std::vector<VM_Job_Progress>& progress,
                                      Job_State state, bool final) {
  std::lock_guard<std::mutex> guard(mutex_);
  int rolling = 0;
  // This count is kept for the signal watcher, which checks whether aborting would cut rollbacks
  // off.
  for (const VM_Job_Progress& p : progress) rolling += p.state == STATE_ROLLING_BACK ? 1 : 0;
  rolling_back_ = rolling;
  std::time_t now = std::time(nullptr);
  const Totals sums = totals(progress);
  // A VM is printed again only when its state or counts changed (the rate
  // aside); the first report prints every VM.
  auto changed = [this](const VM_Job_Progress& p) {
    // The key joins the state with the four counters. A uuid not yet in last_plain_ maps to an
    // empty string, so its first report always counts as changed.
    std::string key = std::string(vm_state_name(p.state)) + "/" + std::to_string(p.processed_bytes) + "/" +
                      std::to_string(p.total_bytes) + "/" + std::to_string(p.processed_virtual_disk_count) +
                      "/" + std::to_string(p.virtual_disk_count);
    std::string& last = last_plain_[p.uuid];
    if (last == key) return false;
    last = key;
    return true;
  };
  if (mode_ == JSON_LINES) {
    for (const VM_Job_Progress& p : progress) {
      // The final report names every VM's end state, changed or not.
      if (!changed(p) && !final) continue;
      json::Object line{{"event", "progress"},
                        {"vm_id", p.uuid},
                        {"vm_name", p.name},
                        {"state", vm_state_name(p.state)},
                        {"processed_bytes", p.processed_bytes},
                        {"total_bytes", p.total_bytes},
                        {"processed_disks", p.processed_virtual_disk_count},
                        {"disks", p.virtual_disk_count},
                        {"bytes_per_second", static_cast<std::uint64_t>(rate(p, now))},
                        {"job_state", job_state_name(state)},
                        {"final", final}};
      std::fprintf(out_, "%s\n", json::dump(line).c_str());
    }
    std::fprintf(out_, "%s\n",
                 json::dump(json::Object{{"event", "totals"},
                                         {"vms", sums.vms},
                                         {"pending", sums.pending},
                                         {"running", sums.running},
                                         {"completed", sums.completed},
                                         {"failed", sums.failed},
                                         {"processed_bytes", sums.processed_bytes},
                                         {"total_bytes", sums.total_bytes},
                                         {"job_state", job_state_name(state)},
                                         {"final", final}})
                     .c_str());
  } else if (mode_ == TERMINAL) {
    // The running VMs, then the totals: as many lines as VMs run at once.
    if (drawn_ > 0) std::fprintf(out_, "\033[%dA", drawn_);
    int lines = 0;
    std::size_t hidden = 0;
    for (const VM_Job_Progress& p : progress) {
      if (p.state != STATE_RUNNING && p.state != STATE_ROLLING_BACK) continue;
      // At most MAX_DRAWN VM lines are drawn, keeping the block a bounded height. Further running
      // VMs are only counted in hidden.
      if (lines >= MAX_DRAWN) {
        ++hidden;
        continue;
      }
      std::fprintf(out_, "\033[2K%s\n", plain_line(p, now).c_str());
      ++lines;
    }
    std::string total = totals_line(sums);
    if (hidden > 0) total += " (" + std::to_string(hidden) + " running VMs not shown)";
    std::fprintf(out_, "\033[2K%s\n", total.c_str());
    ++lines;
    // Lines left from a longer drawing are cleared.
    for (int i = lines; i < drawn_; ++i) std::fprintf(out_, "\033[2K\n");
    if (drawn_ > lines) std::fprintf(out_, "\033[%dA", drawn_ - lines);
    drawn_ = lines;
  } else {
    for (const VM_Job_Progress& p : progress) {
      // A VM waiting for its turn is in the totals only.
      if (changed(p) && p.state != STATE_PENDING) std::fprintf(out_, "%s\n", plain_line(p, now).c_str());
    }
    std::string total = totals_line(sums);
    // The totals line is printed only when its text differs from the previous one, except on the
    // final report, which always prints it.
    if (total != last_totals_ || final) std::fprintf(out_, "%s\n", total.c_str());
    last_totals_ = total;
  }
  std::fflush(out_);
}

void Progress_Printer::note(const std::string& text) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (mode_ == JSON_LINES) {
    std::fprintf(out_, "%s\n", json::dump(json::Object{{"event", "note"}, {"text", text}}).c_str());
  } else {
    std::fprintf(out_, "%s\n", text.c_str());
    drawn_ = 0;  // the note moved the cursor: draw the progress anew below it
  }
  std::fflush(out_);
}

std::string Progress_Printer::outcome_line(Job& job, const json::Value& cloudos) {
  Job_Outcome outcome = job.outcome();
  // JOB_OUTCOME_NONE means the job never reached an outcome; the line then shows its state
  // instead, as "not run (…)".
  std::string line = outcome != JOB_OUTCOME_NONE ? job_outcome_name(outcome)
                                                 : std::string("not run (") + job_state_name(job.state()) + ")";
  std::size_t vms = 0, failed = 0;
  std::string fell_back;
  const bool incremental = job.definition().subtype() == JOB_DEF_SUBTYPE_INCREMENTAL;
  // A "cloudos" value that is not an array is walked as an empty array, so it adds no VM counts to
  // the line.
  for (const json::Value& vm : cloudos.is_array() ? cloudos : json::Value(json::Array())) {
    if (!vm.is_object()) continue;
    ++vms;
    if (outcome_of(vm) == "failed") ++failed;
    // A VM counts as having fallen back only when the definition is incremental and its record's
    // backup_type is exactly "FULL".
    if (incremental && text_of(vm, "backup_type") == "FULL") {
      fell_back += (fell_back.empty() ? "" : ", ") + text_of(vm, "vm_name", "?");
    }
  }
  // For example, "; 2 of 5 VM(s) failed"; nothing is added when no VM failed.
  if (failed > 0) line += "; " + std::to_string(failed) + " of " + std::to_string(vms) + " VM(s) failed";
  if (!fell_back.empty()) line += "; the incremental backup fell back to a full backup for " + fell_back;
  return line;
}

std::string Progress_Printer::vm_line(const json::Value& vm) {
  std::string line = "vm " + text_of(vm, "vm_name", "?") + " (" + text_of(vm, "vm_id", "?") + "): ";
  std::string outcome = outcome_of(vm);
  line += outcome;
  if (!text_of(vm, "backup_type").empty()) line += ", " + text_of(vm, "backup_type");
  // Sizes are shown only for a succeeded VM, and only when they are unsigned integers. "stored"
  // appears only alongside "of data".
  if (outcome == "succeeded" && vm.contains("set_size") && vm["set_size"].is_number_unsigned()) {
    line += ", " + human_bytes(double(vm["set_size"].get<std::uint64_t>())) + " of data";
    if (vm.contains("storage_size") && vm["storage_size"].is_number_unsigned()) {
      line += ", " + human_bytes(double(vm["storage_size"].get<std::uint64_t>())) + " stored";
    }
  }
  if (!text_of(vm, "error").empty()) line += ": " + text_of(vm, "error");
  return line;
}

void Progress_Printer::finish(Job& job) {
  std::lock_guard<std::mutex> guard(mutex_);
  json::Object results = job.results();
  // A result without "cloudos" becomes a null value. This prints as null and yields no VM lines.
  json::Value cloudos = results.count("cloudos") ? results["cloudos"] : json::Value();
  json::Array alerts = job.alerts();
  for (json::Value& alert : alerts) {
    // Each object alert gets its message filled in before either mode prints, so the JSON and text
    // outputs carry the same text.
    if (alert.is_object()) alert["message"] = alert_text::message(alert);
  }
  Job_Outcome outcome = job.outcome();
  std::string ending = outcome_line(job, cloudos);
  if (mode_ == JSON_LINES) {
    std::fprintf(out_, "%s\n",
                 json::dump(json::Object{{"event", "end"},
                                         {"outcome", job_outcome_name(outcome)},
                                         {"state", job_state_name(job.state())},
                                         {"summary", ending},
                                         {"cloudos", cloudos},
                                         {"alerts", alerts}})
                     .c_str());
  } else {
    std::fprintf(out_, "job %s: %s\n", job.definition().name().c_str(), ending.c_str());
    if (cloudos.is_array()) {
      for (const json::Value& vm : cloudos) {
        if (vm.is_object()) std::fprintf(out_, "  %s\n", vm_line(vm).c_str());
      }
    }
    std::fprintf(out_, "cloudos: %s\n", json::dump(cloudos).c_str());
    std::fprintf(out_, "alerts: %zu\n", alerts.size());
    for (const json::Value& alert : alerts) {
      // A missing or non-unsigned level falls back to 0 before it is turned into a name.
      std::uint64_t level = alert.is_object() && alert.contains("level") && alert["level"].is_number_unsigned()
                                ? alert["level"].get<std::uint64_t>()
                                : 0;
      std::fprintf(out_, "alert: %-7s %s\n", alert_text::level_name(level).c_str(),
                   alert.is_object() ? alert["message"].get<std::string>().c_str() : json::dump(alert).c_str());
    }
  }
  std::fflush(out_);
}
