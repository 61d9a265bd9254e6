/*
 * Defines the option-name strings declared in the header; they have external linkage so they can
 * serve as non-type template arguments of Option_Threshold.
 */
#include "cloudos/options.h"

namespace cloudos {

const char s_job_opt_parallel_vms[] = "parallel_vms";
const char s_job_opt_parallel_vms_per_host[] = "parallel_vms_per_host";
const char s_job_opt_parallel_disks_per_vm[] = "parallel_disks_per_vm";
const char s_job_opt_parallel_workers_per_disk[] = "parallel_workers_per_disk";
const char s_job_opt_write_buffer_size[] = "write_buffer_size";

}  // namespace cloudos
