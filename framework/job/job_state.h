// States of a job as its activity record carries them, and the outcome of
// its last run.
#ifndef FRAMEWORK_JOB_JOB_STATE_H
#define FRAMEWORK_JOB_JOB_STATE_H

enum Job_State {
  JOB_STATE_NONE = 0,
  JOB_STATE_IDLE = 1,
  JOB_STATE_WAITING = 2,
  JOB_STATE_RUNNING = 3,
  JOB_STATE_PAUSING = 4,
  JOB_STATE_PAUSED = 5,
  JOB_STATE_COMPLETING = 6,
  JOB_STATE_COMPLETED = 7,
  JOB_STATE_CANCELING = 8,
  JOB_STATE_CANCELED = 9,
  JOB_STATE_FAILED = 10,
  JOB_STATE_SKIPPED = 17,
  JOB_STATE_ABORTING = 20,
  JOB_STATE_ABORTED = 21,
  JOB_STATE_SWITCHING = 23,
};

// "RUNNING", "CANCELING", ...; "UNKNOWN" for other values.
const char* job_state_name(int state);

// How the last run of a job ended, as its event handler reported it.
enum Job_Outcome {
  JOB_OUTCOME_NONE = 0,  // not run, or ended without a report (precondition, inactive)
  JOB_OUTCOME_SUCCEEDED = 1,
  JOB_OUTCOME_FAILED = 2,
  JOB_OUTCOME_CANCELED = 3,
};

// "none", "succeeded", "failed", "canceled".
const char* job_outcome_name(int outcome);

#endif
