/*
 * Turns a VM_State value into its enumerator name without the STATE_ prefix; any other int yields
 * "UNKNOWN".
 */
#include "framework/job/vm_job_progress.h"

const char* vm_state_name(int state) {
  switch (state) {
    case STATE_PENDING: return "PENDING";
    case STATE_RUNNING: return "RUNNING";
    case STATE_COMPLETED: return "COMPLETED";
    case STATE_FAILED: return "FAILED";
    case STATE_ROLLING_BACK: return "ROLLING_BACK";
    default: return "UNKNOWN";
  }
}
