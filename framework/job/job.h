// A job of the host framework: one run of a job definition, owned through
// intrusive reference counting (Job_Ptr). The module derives its job types
// from it and overrides the `_i` operations; the host calls the public ones.
//
// A job created on a definition maps the definition's shared activity
// record (Job_Activity, created when missing), so its servants see its
// state; a job without a definition keeps the record in process memory.
// The job also carries its named results, its alerts, the last progress
// report and its log: records given to log_msg_callback() go to the
// process log (ACE_Log_Msg) at their own level.
//
// Thread-safety: the public operations may be called from any thread.
#ifndef FRAMEWORK_JOB_JOB_H
#define FRAMEWORK_JOB_JOB_H

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ace/Log_Msg_Callback.h>
#include <ace/Auto_Event.h>
#include <ace/Thread.h>
#include <boost/intrusive_ptr.hpp>

#include "framework/job/job_definition.h"
#include "framework/job/job_listener.h"
#include "framework/job/job_state.h"
#include "framework/job/vm_job_progress.h"
#include "framework/json/json.h"
#include "framework/records/job_activity.h"

class Job {
 public:
  using Args = std::map<std::string, std::string>;

  // A job without a definition (its activity record is private).
  Job();
  // A job on `definition`; maps its activity record (see activity_shared()).
  explicit Job(const Job_Definition_Ptr& definition);
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  virtual ~Job();

  // Reference counting: a new job holds one reference, which the creator's
  // Job_Ptr takes over.
  void add_ref();
  void release();

  // The definition; an empty one for a job made without.
  const Job_Definition& definition() const { return *definition_; }
  const Job_Definition_Ptr& definition_ptr() const { return definition_; }

  // The activity record: shared when activity_shared(), else private.
  Job_Activity& activity() { return *activity_; }
  const Job_Activity& activity() const { return *activity_; }
  bool activity_shared() const { return activity_handle_.is_open(); }

  // The job's state (in the activity record); setting it signals
  // state_event().
  Job_State state() const;
  void state(Job_State value);
  // Signalled on every state change; one waiter consumes each signal.
  ACE_Event& state_event() { return state_event_; }

  // Named results of the run ("cloudos": the module's history).
  void set_result(const std::string& name, const json::Value& value);
  json::Object results() const;

  // The job log. Never null.
  std::shared_ptr<ACE_Log_Msg_Callback> log_msg_callback() const;

  // This run's identifier: a UUID made with the job object.
  const std::string& run_id() const { return run_id_; }

  // Records one alert object on the job; its sequence number in the run
  // (1 for the first). Thread-safe.
  std::size_t record_alert(const json::Object& alert);
  // The alerts recorded so far, in order. Thread-safe.
  json::Array alerts() const;

  // The host's listener (not owned; set before start, or null).
  void listener(Job_Listener* value) { listener_ = value; }
  Job_Listener* listener() const { return listener_; }

  // Outcome reported by the event handler, and the last progress list.
  void outcome(Job_Outcome value, int code = 0, const std::string& message = std::string());
  Job_Outcome outcome() const;
  std::string outcome_message() const;
  void vm_progress(const std::vector<VM_Job_Progress>& progress);
  std::vector<VM_Job_Progress> vm_progress() const;

  // Registers the calling thread as the job's thread.
  void set_job_thread();
  ACE_thread_t job_thread() const;
  // Marks the run as ended (called by the job's thread when done).
  void complete();
  bool completed() const;
  // Waits until complete(); with a timeout (relative), false when it passed.
  bool wait_complete(const ACE_Time_Value* timeout = nullptr);

  // The host's operations. start() refuses (-1, logged) a job whose
  // definition's activity record could not be mapped, and sets the state
  // RUNNING before start_i(); the others forward to their `_i` operation.
  int start(const Args& args = Args());
  int stop(const Args& args = Args()) { return stop_i(args); }
  int pause(const Args& args = Args()) { return pause_i(args); }
  int resume(const Args& args = Args()) { return resume_i(args); }
  int switch_over(const Args& args = Args()) { return switch_i(args); }
  int abort() { return abort_i(); }
  int abort(const Args& args) { return abort_i(args); }
  int remove(int flag, const Args& args = Args()) { return remove_i(flag, args); }
  int update(const Job_Definition_Ptr& definition) { return update_i(definition); }
  int rollback() { return rollback_i(); }
  int setup_ondemand() { return setup_ondemand_i(); }
  // Waits for the job's thread to end; 0 when joined (or there was none).
  int join() { return join_i(); }

 protected:
  // The module's job logic. The defaults do nothing: start_i, rollback_i
  // and setup_ondemand_i fail (-1), the others succeed (0).
  virtual int start_i(const Args& args);
  virtual int stop_i(const Args& args);
  virtual int pause_i(const Args& args);
  virtual int resume_i(const Args& args);
  virtual int switch_i(const Args& args);
  virtual int abort_i();
  virtual int abort_i(const Args& args);
  virtual int remove_i(int flag, const Args& args);
  virtual int update_i(const Job_Definition_Ptr& definition);
  virtual int rollback_i();
  virtual int setup_ondemand_i();
  virtual int handle_exception(int fd);
  virtual int join_i();

 private:
  std::atomic<long> refs_{1};
  Job_Definition_Ptr definition_;
  Job_Activity_Handle activity_handle_;
  Job_Activity private_activity_{};
  Job_Activity* activity_ = &private_activity_;
  ACE_Auto_Event state_event_;
  std::shared_ptr<ACE_Log_Msg_Callback> log_;
  Job_Listener* listener_ = nullptr;

  mutable std::mutex mutex_;
  std::condition_variable completed_cv_;
  bool completed_ = false;
  ACE_thread_t thread_{};
  json::Object results_;
  json::Array alerts_;
  std::string run_id_;
  Job_Outcome outcome_ = JOB_OUTCOME_NONE;
  std::string outcome_message_;
  std::vector<VM_Job_Progress> vm_progress_;
};

using Job_Ptr = boost::intrusive_ptr<Job>;

inline void intrusive_ptr_add_ref(Job* job) { job->add_ref(); }
inline void intrusive_ptr_release(Job* job) { job->release(); }

#endif
