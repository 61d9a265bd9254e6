// The base of the module's job executors: the road every job run takes
// (activity check, precondition, pre-action, the work, post-action, the
// final report) around the executor's own execute_i. An executor is built
// for one operation of a job and lives on that operation's stack.
//
// Source and Options are the parameter types the module's parsers build
// for the definition's source and options documents; Event_Handler
// receives the run's events.
#ifndef JOB_JOB_EXECUTOR_H
#define JOB_JOB_EXECUTOR_H

#include <ctime>
#include <map>
#include <string>

#include <ace/Log_Msg.h>

#include "framework/job/execute_script.h"
#include "framework/job/job.h"
#include "framework/job/job_definition.h"
#include "framework/job/job_state.h"
#include "framework/log/check.h"
#include "framework/records/job_activity.h"

namespace cloudos {

template <class Source, class Options, class Event_Handler>
class Job_Executor_T {
 public:
  explicit Job_Executor_T(Job& job)
      : job_(job),
        def_(job.definition()),
        tgt_(def_.target()),
        act_(job.activity()),
        evt_handler_(job),
        src_(dynamic_cast<Source*>(def_.source())),
        opts_(dynamic_cast<Options*>(def_.options())) {}
  Job_Executor_T(const Job_Executor_T&) = delete;
  Job_Executor_T& operator=(const Job_Executor_T&) = delete;
  virtual ~Job_Executor_T() = default;

  virtual bool remove() { return true; }
  virtual bool setup_ondemand() { return true; }
  virtual bool remove_ondemand() { return true; }
  virtual bool update(const Job_Definition_Ptr& definition) { return true; }
  virtual bool rollback() { return true; }

  // The whole run (see the file comment). True when the job succeeded or
  // did not have to run (inactive: SKIPPED; precondition not met: IDLE).
  bool execute(const Job::Args* args) {
    CHECK_NOT_NULL_RETURN(src_, false);
    if (!is_active(args)) {
      act_.last_run_time = static_cast<std::int64_t>(std::time(nullptr));
      job_.state(JOB_STATE_SKIPPED);
      return true;
    }
    if (!execute_script(def_.precondition(), job_.log_msg_callback(), script_env()) ||
        !check_condition()) {
      act_.last_run_time = static_cast<std::int64_t>(std::time(nullptr));
      job_.state(JOB_STATE_IDLE);
      return true;
    }
    evt_handler_.handle_start_job();
    bool pre = execute_pre_action();
    bool ok = pre && execute_i(args);
    bool post = true;
    if (ok || def_.run_post_action_always()) post = execute_post_action();
    if (pre && ok && post) {
      evt_handler_.handle_success();
      return true;
    }
    if (act_.state == JOB_STATE_CANCELING) {
      evt_handler_.handle_canceled();
    } else {
      evt_handler_.handle_failure(-1, nullptr);
    }
    return false;
  }

 protected:
  // The job's own work.
  virtual bool execute_i(const Job::Args* args) = 0;

  // The pre-action script; true when it succeeded (or its failure is to be
  // ignored) and the job is still RUNNING afterwards.
  virtual bool execute_pre_action() {
    bool ok = execute_script(def_.pre_action(), job_.log_msg_callback(), script_env());
    if (!ok && def_.ignore_pre_action_failure()) {
      ACE_DEBUG((LM_WARNING, "Pre-action of job %s failed; going on as configured.\n",
                 def_.name().c_str()));
      ok = true;
    }
    return ok && act_.state == JOB_STATE_RUNNING;
  }

  // The post-action script, with the job COMPLETING (a job being canceled
  // keeps that state, so its end is still reported as canceled).
  virtual bool execute_post_action() {
    if (def_.post_action().empty()) return true;
    int state = act_.state;
    if (state != JOB_STATE_COMPLETING && state != JOB_STATE_CANCELING &&
        state != JOB_STATE_ABORTING) {
      job_.state(JOB_STATE_COMPLETING);
    }
    bool ok = execute_script(def_.post_action(), job_.log_msg_callback(), script_env());
    if (!ok && def_.ignore_post_action_failure()) {
      ACE_DEBUG((LM_WARNING, "Post-action of job %s failed; going on as configured.\n",
                 def_.name().c_str()));
      ok = true;
    }
    return ok;
  }

  virtual bool check_condition() { return true; }
  virtual bool is_active(const Job::Args* args) { return true; }

  // What the job's scripts learn about it, through their environment.
  std::map<std::string, std::string> script_env() const {
    return {{"CLOUDOS_JOB_ID", def_.id()},
            {"CLOUDOS_JOB_NAME", def_.name()},
            {"CLOUDOS_JOB_TYPE", job_type_name(def_.type())}};
  }

  Job& job_;
  const Job_Definition& def_;
  const Job_Target& tgt_;
  Job_Activity& act_;
  Event_Handler evt_handler_;
  Source* src_;
  Options* opts_;
};

}  // namespace cloudos

#endif
