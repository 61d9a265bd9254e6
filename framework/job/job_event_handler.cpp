/*
 * Records each run event on the job before calling the listener, so a listener that reads the job
 * sees the stored outcome, state and progress. Each terminal handler also writes an LM_INFO line;
 * with no listener set, only the call to it is skipped.
 */
#include "framework/job/job_event_handler.h"

#include <ace/Log_Msg.h>

#include "framework/job/job.h"

void Job_Event_Handler::handle_start_job() {
  ACE_DEBUG((LM_INFO, "Job %s started.\n", job_.definition().name().c_str()));
  if (job_.listener() != nullptr) job_.listener()->on_start(job_);
}

void Job_Event_Handler::handle_success() {
  // The outcome is set before the state, and setting the state signals state_event(), so a thread
  // woken by that signal already finds the outcome stored.
  job_.outcome(JOB_OUTCOME_SUCCEEDED);
  job_.state(JOB_STATE_COMPLETED);
  ACE_DEBUG((LM_INFO, "Job %s succeeded.\n", job_.definition().name().c_str()));
  if (job_.listener() != nullptr) job_.listener()->on_end(job_, JOB_OUTCOME_SUCCEEDED, 0, "");
}

void Job_Event_Handler::handle_failure(int code, const char* message) {
  // A null message becomes empty text, which also drops the ": " separator from the log line.
  std::string text = message != nullptr ? message : "";
  job_.outcome(JOB_OUTCOME_FAILED, code, text);
  job_.state(JOB_STATE_FAILED);
  ACE_DEBUG((LM_INFO, "Job %s failed, code %d%s%s.\n", job_.definition().name().c_str(), code,
             text.empty() ? "" : ": ", text.c_str()));
  if (job_.listener() != nullptr) job_.listener()->on_end(job_, JOB_OUTCOME_FAILED, code, text);
}

void Job_Event_Handler::handle_canceled() {
  job_.outcome(JOB_OUTCOME_CANCELED);
  job_.state(JOB_STATE_CANCELED);
  ACE_DEBUG((LM_INFO, "Job %s canceled.\n", job_.definition().name().c_str()));
  if (job_.listener() != nullptr) job_.listener()->on_end(job_, JOB_OUTCOME_CANCELED, 0, "");
}

void Job_Event_Handler::handle_vm_progress(const std::vector<VM_Job_Progress>& progress,
                                           Job_State state, bool final) {
  job_.vm_progress(progress);
  if (job_.listener() != nullptr) job_.listener()->on_vm_progress(job_, progress, state, final);
}
