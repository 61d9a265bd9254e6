// cloudos-job's progress output over a job of many VMs: what one report
// prints must depend on the VMs that run or changed, not on all of them,
// or the output of a long job grows with VMs times reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/cloudos-job/progress_printer.h"
#include "framework/job/job.h"

namespace {

// `vms` VMs: the first `running` running, the others waiting.
std::vector<VM_Job_Progress> site(int vms, int running) {
  std::vector<VM_Job_Progress> progress(vms);
  for (int i = 0; i < vms; ++i) {
    progress[i].uuid = "vm-" + std::to_string(i + 1);
    progress[i].name = "node-" + std::to_string(i + 1);
    progress[i].total_bytes = 4 << 20;
    progress[i].virtual_disk_count = 1;
    if (i < running) {
      progress[i].state = STATE_RUNNING;
      progress[i].start_time = 1000;
      progress[i].processed_bytes = 1 << 20;
    }
  }
  return progress;
}

// Lines printed by each report of `reports` (the same progress), then by a
// report after one VM moved on.
struct Printed {
  std::vector<std::string> reports;
  std::string after_change;
  std::string final;
};

Printed print(Progress_Printer::Mode mode, int reports) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&buffer, &size);
  Printed printed;
  {
    Progress_Printer printer(out, mode);
    Job job;
    std::vector<VM_Job_Progress> progress = site(50, 3);
    std::size_t seen = 0;
    auto take = [&] {
      std::fflush(out);
      std::string text(buffer + seen, size - seen);
      seen = size;
      return text;
    };
    for (int i = 0; i < reports; ++i) {
      printer.on_vm_progress(job, progress, JOB_STATE_RUNNING, false);
      printed.reports.push_back(take());
    }
    progress[1].processed_bytes = 2 << 20;
    printer.on_vm_progress(job, progress, JOB_STATE_RUNNING, false);
    printed.after_change = take();
    for (VM_Job_Progress& p : progress) p.state = STATE_COMPLETED;
    printer.on_vm_progress(job, progress, JOB_STATE_RUNNING, true);
    printed.final = take();
  }
  std::fclose(out);
  std::free(buffer);
  return printed;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(Progress_Printer, AReportOfManyVMsPrintsWhatRunsOrChanged) {
  struct Row {
    Progress_Printer::Mode mode;
    const char* counted;             // what makes one printed VM or totals line
    std::size_t first, later, after_change, final;
  } rows[] = {
      // JSON: every VM at the first and final reports (the console learns
      // their names), then only the changed VM; a totals event each time.
      {Progress_Printer::JSON_LINES, "\n", 51, 1, 2, 51},
      // Plain: the running VMs and the totals once, then only changes.
      {Progress_Printer::PLAIN, "\n", 4, 0, 2, 51},
      // Terminal: the three running VMs and the totals, redrawn; at the
      // end the totals, and the rest of the last drawing cleared.
      {Progress_Printer::TERMINAL, "\033[2K", 4, 4, 4, 4},
  };
  for (const Row& row : rows) {
    Printed printed = print(row.mode, 10);
    SCOPED_TRACE(static_cast<int>(row.mode));
    EXPECT_EQ(row.first, count(printed.reports[0], row.counted)) << printed.reports[0];
    for (std::size_t i = 1; i < printed.reports.size(); ++i) {
      EXPECT_EQ(row.later, count(printed.reports[i], row.counted)) << printed.reports[i];
    }
    EXPECT_EQ(row.after_change, count(printed.after_change, row.counted)) << printed.after_change;
    EXPECT_EQ(row.final, count(printed.final, row.counted)) << printed.final;
  }
}

TEST(Progress_Printer, TotalsCountEveryState) {
  std::vector<VM_Job_Progress> progress = site(6, 2);
  progress[2].state = STATE_COMPLETED;
  progress[3].state = STATE_FAILED;
  progress[4].state = STATE_ROLLING_BACK;
  EXPECT_EQ("6 VMs: 1 pending, 3 running, 1 completed, 1 failed; 2.0 MiB of 24.0 MiB",
            Progress_Printer::totals_line(Progress_Printer::totals(progress)));
}

}  // namespace
