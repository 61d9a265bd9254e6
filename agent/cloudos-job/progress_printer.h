// What cloudos-job prints on stdout while a job runs and when it ends:
// per-VM progress (redrawn lines on a terminal, plain lines otherwise, or
// JSON lines), then the outcome (with the VMs that failed and those whose
// incremental backup fell back to full), one line per VM of the job's
// "cloudos" result (its outcome and, for a failure, the first error), the
// result itself and the alerts in words (framework/alert/alert_text.h).
//
// Progress stays bounded in a job of many VMs: a terminal shows the VMs
// that run (at most MAX_DRAWN lines) and one line of totals for the rest;
// plain and JSON lines are printed for a VM only when its state or its
// counts changed (plain lines not for a VM still pending; JSON lines for
// every VM at the first report and at the final one), with the totals
// after them.
#ifndef AGENT_CLOUDOS_JOB_PROGRESS_PRINTER_H
#define AGENT_CLOUDOS_JOB_PROGRESS_PRINTER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "framework/job/job.h"
#include "framework/job/job_listener.h"
#include "framework/json/json.h"

class Progress_Printer : public Job_Listener {
 public:
  enum Mode { TERMINAL, PLAIN, JSON_LINES };

  Progress_Printer(std::FILE* out, Mode mode) : out_(out), mode_(mode) {}

  void on_start(Job& job) override;
  void on_vm_progress(Job& job, const std::vector<VM_Job_Progress>& progress, Job_State state,
                      bool final) override;

  // A note from the command itself ("canceling ...").
  void note(const std::string& text);
  // The end: outcome (or the state the job was left in), result, alerts.
  void finish(Job& job);
  // VMs whose disks are being rolled back, as the last progress said.
  int rolling_back() const { return rolling_back_.load(); }

  // The outcome line's text: "succeeded", "failed; 1 of 2 VM(s) failed",
  // "...; the incremental backup fell back to a full backup for web-01".
  static std::string outcome_line(Job& job, const json::Value& cloudos);
  // "vm web-01 (vm-1): failed: <first error>" for one record of the result.
  static std::string vm_line(const json::Value& vm);

  // How many VMs are in each state, and their bytes.
  struct Totals {
    std::size_t vms = 0, pending = 0, running = 0, completed = 0, failed = 0;
    std::uint64_t processed_bytes = 0, total_bytes = 0;
  };
  static Totals totals(const std::vector<VM_Job_Progress>& progress);
  // "1000 VMs: 12 pending, 8 running, 975 completed, 5 failed; 1.2 GiB of 3.4 GiB".
  static std::string totals_line(const Totals& t);
  // Running VMs a terminal shows at most.
  static const int MAX_DRAWN = 32;

  // "1.5 GiB" and the like.
  static std::string human_bytes(double bytes);
  // Bytes per second of a VM's progress at `now`.
  static double rate(const VM_Job_Progress& p, std::time_t now);

 private:
  std::string plain_line(const VM_Job_Progress& p, std::time_t now) const;

  std::mutex mutex_;
  std::FILE* out_;
  Mode mode_;
  int drawn_ = 0;  // lines drawn last time on a terminal
  std::map<std::string, std::string> last_plain_;  // VM id -> what its last line said
  std::string last_totals_;
  std::atomic<int> rolling_back_{0};
};

#endif
