// Keeps the last progress report a job's event handler passed on.
#ifndef TESTS_PROGRESS_PROGRESS_LISTENER_H
#define TESTS_PROGRESS_PROGRESS_LISTENER_H

#include <vector>

#include "framework/job/job_listener.h"

class Progress_Listener : public Job_Listener {
 public:
  // Each call replaces the stored report as a whole and adds one to the count, so a test reads
  // only the latest report and knows how many were sent.
  void on_vm_progress(Job&, const std::vector<VM_Job_Progress>& progress, Job_State state,
                      bool final) override {
    last = progress;
    last_state = state;
    last_final = final;
    ++reports;
  }
  // Searches the last report by uuid. Returns nullptr when the VM is absent; the returned pointer
  // points into last and is invalid after the next report.
  const VM_Job_Progress* vm(const std::string& id) const {
    for (const VM_Job_Progress& p : last) {
      if (p.uuid == id) return &p;
    }
    return nullptr;
  }

  std::vector<VM_Job_Progress> last;
  Job_State last_state = JOB_STATE_NONE;
  bool last_final = false;
  int reports = 0;
};

#endif
