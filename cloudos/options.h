// Limits of the job options that the executors check before any servant
// task is queued. Each limit is a constant record of (max, min, default_).
#ifndef CLOUDOS_OPTIONS_H
#define CLOUDOS_OPTIONS_H

#include <ace/Log_Msg.h>

namespace cloudos {

// Option names, as they appear in a job's options object.
extern const char s_job_opt_parallel_vms[];
extern const char s_job_opt_parallel_vms_per_host[];
extern const char s_job_opt_parallel_disks_per_vm[];
extern const char s_job_opt_parallel_workers_per_disk[];
extern const char s_job_opt_write_buffer_size[];

template <class T, const char* name>
struct Option_Threshold {
  T max;
  T min;
  T default_;

  static const char* option_name() { return name; }

  // True when min <= value <= max; otherwise logs the option's name.
  bool check(T value) const {
    if (value > max || value < min) {
      ACE_ERROR((LM_ERROR, "Option %s exceeded limits.\n", name));
      return false;
    }
    return true;
  }
};

namespace options {

constexpr Option_Threshold<int, s_job_opt_parallel_vms> parallel_vms{16, 1, 2};
constexpr Option_Threshold<int, s_job_opt_parallel_vms_per_host> parallel_vms_per_host{16, 1, 2};
// Per-VM and per-disk parallelism stop at 5, not 16.
constexpr Option_Threshold<int, s_job_opt_parallel_disks_per_vm> parallel_disks_per_vm{5, 1, 2};
constexpr Option_Threshold<int, s_job_opt_parallel_workers_per_disk> parallel_workers_per_disk{5, 1, 2};
constexpr Option_Threshold<int, s_job_opt_write_buffer_size> write_buffer_size{8388608, 65536, 8388608};

}  // namespace options
}  // namespace cloudos

#endif
