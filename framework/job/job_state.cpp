/*
 * Gives printable names for job states and outcomes by switching on the raw int, so any value
 * falls back to a default name instead of failing.
 */
#include "framework/job/job_state.h"

// The gaps in the numbering (11 to 16, 18, 19 and 22) all print "UNKNOWN".
const char* job_state_name(int state) {
  switch (state) {
    case JOB_STATE_NONE: return "NONE";
    case JOB_STATE_IDLE: return "IDLE";
    case JOB_STATE_WAITING: return "WAITING";
    case JOB_STATE_RUNNING: return "RUNNING";
    case JOB_STATE_PAUSING: return "PAUSING";
    case JOB_STATE_PAUSED: return "PAUSED";
    case JOB_STATE_COMPLETING: return "COMPLETING";
    case JOB_STATE_COMPLETED: return "COMPLETED";
    case JOB_STATE_CANCELING: return "CANCELING";
    case JOB_STATE_CANCELED: return "CANCELED";
    case JOB_STATE_FAILED: return "FAILED";
    case JOB_STATE_SKIPPED: return "SKIPPED";
    case JOB_STATE_ABORTING: return "ABORTING";
    case JOB_STATE_ABORTED: return "ABORTED";
    case JOB_STATE_SWITCHING: return "SWITCHING";
    default: return "UNKNOWN";
  }
}

// JOB_OUTCOME_NONE has no case of its own and shares the default with unknown values, so both
// print "none".
const char* job_outcome_name(int outcome) {
  switch (outcome) {
    case JOB_OUTCOME_SUCCEEDED: return "succeeded";
    case JOB_OUTCOME_FAILED: return "failed";
    case JOB_OUTCOME_CANCELED: return "canceled";
    default: return "none";
  }
}
