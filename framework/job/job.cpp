/*
 * Implements the shared core of a job run. It keeps a reference count, a run id, and results,
 * alerts, outcome and VM progress under mutex_. An activity record holds the state, times, pid and
 * last outcome. start() resets the run's bookkeeping and calls the subclass's start_i(), and
 * complete() stamps the end and wakes wait_complete(). The default hooks return 0, except start_i,
 * rollback_i and setup_ondemand_i, which return -1.
 */
#include "framework/job/job.h"

#include <unistd.h>

#include <ctime>

#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>

#include "framework/util/strings.h"

namespace {

// The job log: every record goes to the process log at its own level.
class Process_Log : public ACE_Log_Msg_Callback {
 public:
  void log(ACE_Log_Record& record) override {
    ACE_Log_Priority level = static_cast<ACE_Log_Priority>(record.type());
    // Writes the record's text to the process log at the record's own priority.
    ACE_DEBUG((level, "%s", record.msg_data()));
  }
};

}  // namespace

Job::Job()
    : definition_(std::make_shared<Job_Definition>()),
      log_(std::make_shared<Process_Log>()),
      run_id_(uuid_string()) {
  private_activity_.reset();
}

Job::Job(const Job_Definition_Ptr& definition)
    : definition_(definition ? definition : std::make_shared<Job_Definition>()),
      log_(std::make_shared<Process_Log>()),
      run_id_(uuid_string()) {
  private_activity_.reset();
  // Only a job with an id opens its activity handle, and activity_ is repointed only when opening
  // succeeds; start() later checks whether the record is shared.
  if (!definition_->id().empty() &&
      activity_handle_.open(definition_->id().c_str(), true, true, 0750) == 0) {
    activity_ = activity_handle_.get();
  }
}

Job::~Job() = default;

void Job::add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }

void Job::release() {
  // acq_rel makes earlier writes by other holders visible to the thread that deletes. add_ref can
  // stay relaxed because its caller already holds a reference.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

Job_State Job::state() const { return static_cast<Job_State>(activity_->state.load()); }

void Job::state(Job_State value) {
  // state_event_ is signalled after each store, so waiters see the new state.
  activity_->state = value;
  state_event_.signal();
}

void Job::set_result(const std::string& name, const json::Value& value) {
  std::lock_guard<std::mutex> guard(mutex_);
  results_[name] = value;
}

json::Object Job::results() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return results_;
}

std::shared_ptr<ACE_Log_Msg_Callback> Job::log_msg_callback() const { return log_; }

std::size_t Job::record_alert(const json::Object& alert) {
  std::lock_guard<std::mutex> guard(mutex_);
  alerts_.push_back(alert);
  return alerts_.size();
}

json::Array Job::alerts() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return alerts_;
}

void Job::outcome(Job_Outcome value, int code, const std::string& message) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    outcome_ = value;
    outcome_message_ = message;
  }
  // The activity record is written outside mutex_.
  activity_->last_outcome = value;
}

Job_Outcome Job::outcome() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return outcome_;
}

std::string Job::outcome_message() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return outcome_message_;
}

void Job::vm_progress(const std::vector<VM_Job_Progress>& progress) {
  std::lock_guard<std::mutex> guard(mutex_);
  vm_progress_ = progress;
}

std::vector<VM_Job_Progress> Job::vm_progress() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return vm_progress_;
}

void Job::set_job_thread() {
  std::lock_guard<std::mutex> guard(mutex_);
  thread_ = ACE_Thread::self();
}

ACE_thread_t Job::job_thread() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return thread_;
}

void Job::complete() {
  // The end time is stamped before completed_ is set under the lock, so a waiter woken by
  // notify_all also sees it.
  activity_->end_time = static_cast<std::int64_t>(std::time(nullptr));
  {
    std::lock_guard<std::mutex> guard(mutex_);
    completed_ = true;
  }
  completed_cv_.notify_all();
}

bool Job::completed() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return completed_;
}

bool Job::wait_complete(const ACE_Time_Value* timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (timeout == nullptr) {
    // The predicate handles spurious wakeups, and a complete() that ran before the wait began.
    completed_cv_.wait(lock, [this] { return completed_; });
    return true;
  }
  // The timeout is converted to microseconds: 2 s plus 500000 us waits 2,500,000 us. Returns false
  // when it expires before completion.
  return completed_cv_.wait_for(lock, std::chrono::microseconds(timeout->usec() + timeout->sec() * 1000000LL),
                                [this] { return completed_; });
}

int Job::start(const Args& args) {
  if (!definition_->id().empty() && !activity_shared()) {
    ACE_ERROR((LM_ERROR, "Job %s cannot start: its activity record is not mapped.\n",
               definition_->id().c_str()));
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Clears the previous run's completion, so wait_complete() blocks again for this run.
    completed_ = false;
    outcome_ = JOB_OUTCOME_NONE;
    outcome_message_.clear();
  }
  activity_->start_time = static_cast<std::int64_t>(std::time(nullptr));
  activity_->end_time = 0;
  activity_->pid = static_cast<std::int32_t>(::getpid());
  // The state is RUNNING before start_i runs, so the subclass may change it.
  state(JOB_STATE_RUNNING);
  int rc = start_i(args);
  if (rc != 0) {
    // A failed start returns the job to IDLE and completes it, so waiters do not hang.
    state(JOB_STATE_IDLE);
    complete();
  }
  return rc;
}

// The base job cannot start; a subclass supplies start_i.
int Job::start_i(const Args&) { return -1; }
int Job::stop_i(const Args&) { return 0; }
int Job::pause_i(const Args&) { return 0; }
int Job::resume_i(const Args&) { return 0; }
int Job::switch_i(const Args&) { return 0; }
int Job::abort_i() { return 0; }
int Job::abort_i(const Args&) { return 0; }
int Job::remove_i(int, const Args&) { return 0; }
int Job::update_i(const Job_Definition_Ptr&) { return 0; }
int Job::rollback_i() { return -1; }
int Job::setup_ondemand_i() { return -1; }
int Job::handle_exception(int) { return 0; }
int Job::join_i() { return 0; }
