// The progress of one VM of a job, as the job's event handler receives it.
#ifndef FRAMEWORK_JOB_VM_JOB_PROGRESS_H
#define FRAMEWORK_JOB_VM_JOB_PROGRESS_H

#include <cstdint>
#include <ctime>
#include <string>

enum VM_State {
  STATE_PENDING = 0,
  STATE_RUNNING = 1,
  STATE_COMPLETED = 2,
  STATE_FAILED = 3,
  STATE_ROLLING_BACK = 4,  // a failed or canceled restore brings the disks back
};

// "PENDING", "RUNNING", "COMPLETED", "FAILED", "ROLLING_BACK"; "UNKNOWN"
// otherwise.
const char* vm_state_name(int state);

struct VM_Job_Progress {
  std::string uuid;
  std::string name;
  std::string status;
  std::uint64_t total_bytes = 0;
  std::uint64_t processed_bytes = 0;
  int virtual_disk_count = 0;
  int processed_virtual_disk_count = 0;
  std::time_t start_time = 0;
  std::time_t end_time = 0;
  VM_State state = STATE_PENDING;
};

#endif
