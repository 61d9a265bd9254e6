/*
 * Links the job's per-VM progress list to the shared records that servants write. add() builds the
 * list, and activate() maps and resets one record per entry, keeping a pointer from each mapping
 * to its list entry. report() copies the records back into the list and passes the list to the
 * event handler. Because of those pointers the list must stop growing once activate() has begun,
 * which is why add() refuses after it.
 */
#include "cloudos/job/progress_reporter.h"

#include "framework/log/check.h"

namespace cloudos {

bool Progress_Reporter::add(const std::string& vm_id, const std::string& vm_name) {
  const std::string& inst_id = vm_id;
  const std::string& inst_name = vm_name;
  CHECK_NOT_EMPTY_RETURN(inst_id, false);
  CHECK_NOT_EMPTY_RETURN(inst_name, false);
  // A new entry could move the list the mapped records point into.
  CHECK_FALSE_RETURN(activated_, false);
  VM_Job_Progress progress;
  progress.uuid = vm_id;
  progress.name = vm_name;
  job_progresses_.push_back(progress);
  return true;
}

bool Progress_Reporter::activate(const std::string& job_id) {
  // With nothing registered, nothing is mapped and activated_ stays false, so add() still works
  // and report() sends an empty list.
  if (job_progresses_.empty()) return true;
  // Set before the first mapping so that a failure partway through still blocks add(), since the
  // wrappers already kept point into the list.
  activated_ = true;
  shared_vm_progress_.reserve(job_progresses_.size());
  for (VM_Job_Progress& progress : job_progresses_) {
    VM_Mem_Map_Progress_Wrapper wrapper;
    wrapper.job_progress = &progress;
    wrapper.handle.reset(new VM_Progress_Handle);
    // Opens this job's record for the VM with mode 0750. On failure, the records already mapped
    // stay in shared_vm_progress_ and report() still reads them.
    if (wrapper.handle->open(job_id.c_str(), progress.uuid.c_str(), true, true, 0750) != 0) {
      return false;
    }
    VM_Progress_Info* info = wrapper.handle->get();
    // Every field is reset and the state set to pending, so old contents of the mapping never show
    // up as progress before the servant writes.
    info->state = STATE_PENDING;
    info->virtual_disk_count = 0;
    info->processed_virtual_disk_count = 0;
    info->start_time = 0;
    info->end_time = 0;
    info->total_bytes = 0;
    info->processed_bytes = 0;
    shared_vm_progress_.push_back(std::move(wrapper));
  }
  return true;
}

bool Progress_Reporter::report(bool final) {
  for (VM_Mem_Map_Progress_Wrapper& i : shared_vm_progress_) {
    CHECK_NOT_NULL_RETURN(i.job_progress, false);
    CHECK_NOT_NULL_RETURN(i.handle, false);
    const VM_Progress_Info* progress_ptr = i.handle->get();
    CHECK_NOT_NULL_RETURN(progress_ptr, false);
    VM_Job_Progress& p = *i.job_progress;
    // A record still pending at the final report means its servant never moved it on. The entry
    // becomes FAILED and keeps its other fields as they were last copied.
    if (progress_ptr->state == STATE_PENDING && final) {
      p.state = STATE_FAILED;
      continue;
    }
    p.state = progress_ptr->state;
    p.start_time = static_cast<std::time_t>(progress_ptr->start_time);
    p.end_time = static_cast<std::time_t>(progress_ptr->end_time);
    p.virtual_disk_count = progress_ptr->virtual_disk_count;
    p.processed_virtual_disk_count = progress_ptr->processed_virtual_disk_count;
    p.total_bytes = progress_ptr->total_bytes;
    p.processed_bytes = progress_ptr->processed_bytes;
  }
  // This also catches entries left RUNNING or in any other state than COMPLETED. For example, a VM
  // last read as RUNNING is reported FAILED here.
  if (final) {
    for (VM_Job_Progress& p : job_progresses_) {
      if (p.state != STATE_COMPLETED) p.state = STATE_FAILED;
    }
  }
  event_handler_.handle_vm_progress(job_progresses_, static_cast<Job_State>(job_act_.state.load()),
                                    final);
  return true;
}

}  // namespace cloudos
