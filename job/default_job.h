// The module's jobs: Default_Job_T<E> runs executor E in a thread of its
// own (one fresh executor per operation). The thread is detached and holds
// a reference to its job, so a job its owner lets go of while it runs ends
// with its thread and leaves nothing to join; join() waits for the run.
// Controllable_Job_T<E> adds the
// control operations (cancel, pause, resume, switch, abort), which only
// set the job's state for the executor to see. Default_Job_Creator_T maps
// a backup or restore definition to the matching job.
#ifndef JOB_DEFAULT_JOB_H
#define JOB_DEFAULT_JOB_H

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>

#include <ace/Log_Msg.h>
#include <ace/Thread_Manager.h>

#include "framework/job/job.h"
#include "framework/job/job_creator.h"
#include "framework/records/job_activity.h"

namespace cloudos {

template <class E>
class Default_Job_T : public Job {
 public:
  explicit Default_Job_T(const Job_Definition_Ptr& definition) : Job(definition) {}

 protected:
  int start_i(const Args& args) override {
    Run_Record* record = nullptr;
    try {
      record = new (std::nothrow) Run_Record{this, args};
    } catch (const std::bad_alloc&) {
      record = nullptr;
    }
    if (record == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    add_ref();  // the thread's own reference, dropped when it ends
    {
      std::lock_guard<std::mutex> guard(run_mutex_);
      running_ = true;
    }
    ACE_thread_t id{};
    if (ACE_Thread_Manager::instance()->spawn(&Default_Job_T::run_thread, record,
                                              THR_NEW_LWP | THR_DETACHED, &id) == -1) {
      ACE_ERROR((LM_ERROR, "Failed to start the thread of job %s: %m\n",
                 definition().name().c_str()));
      delete record;
      end_run_i();
      release();
      return -1;
    }
    thr_id_ = id;
    return 0;
  }

  // The thread's last touch of the job before it drops its reference.
  void end_run_i() {
    {
      std::lock_guard<std::mutex> guard(run_mutex_);
      running_ = false;
    }
    run_ended_.notify_all();
  }

  // The job's thread: registers itself, stores the definition's uid in the
  // activity record, runs one executor and marks the job complete.
  void* run_i(const Args* args) {
    set_job_thread();
    if (!uuid_text_to_bytes(definition().uid(), activity().uid)) {
      ACE_DEBUG((LM_WARNING, "Job %s has no valid uid '%s'.\n", definition().id().c_str(),
                 definition().uid().c_str()));
    }
    {
      E executor(*this);
      executor.execute(args);
    }
    complete();
    return nullptr;
  }

  int abort_i(const Args& args) override {
    state(JOB_STATE_CANCELING);
    ACE_thread_t id = thr_id_;
    if (id != ACE_thread_t()) ACE_Thread_Manager::instance()->cancel(id);
    return 0;
  }

  int remove_i(int flag, const Args& args) override {
    if (definition().schedule_type() == Job_Definition::SCHEDULE_ON_DEMAND) {
      E executor(*this);
      executor.remove_ondemand();
    }
    E executor(*this);
    executor.remove();
    return 0;
  }

  int update_i(const Job_Definition_Ptr& definition) override {
    E executor(*this);
    executor.update(definition);
    return 0;
  }

  int rollback_i() override {
    ACE_thread_t id{};
    if (ACE_Thread_Manager::instance()->spawn(&Default_Job_T::rollback_thread, this,
                                              THR_NEW_LWP | THR_JOINABLE, &id) == -1) {
      ACE_ERROR((LM_ERROR, "Failed to start the rollback thread of job %s: %m\n",
                 definition().name().c_str()));
      return -1;
    }
    ACE_Thread_Manager::instance()->join(id);
    return 0;
  }

  int setup_ondemand_i() override {
    E executor(*this);
    return executor.setup_ondemand() ? 0 : -1;
  }

  int handle_exception(int fd) override { return 0; }

  // Waits until the run has ended (the thread touches the job no more).
  int join_i() override {
    std::unique_lock<std::mutex> lock(run_mutex_);
    run_ended_.wait(lock, [this] { return !running_; });
    thr_id_ = ACE_thread_t();
    return 0;
  }

  std::atomic<ACE_thread_t> thr_id_{ACE_thread_t()};

 private:
  struct Run_Record {
    Default_Job_T* job;
    Args args;
  };

  static ACE_THR_FUNC_RETURN run_thread(void* arg) {
    Run_Record* record = static_cast<Run_Record*>(arg);
    Default_Job_T* job = record->job;
    job->run_i(record->args.empty() ? nullptr : &record->args);
    delete record;
    job->end_run_i();
    job->release();
    return 0;
  }

  std::mutex run_mutex_;
  std::condition_variable run_ended_;
  bool running_ = false;

  static ACE_THR_FUNC_RETURN rollback_thread(void* arg) {
    Default_Job_T* job = static_cast<Default_Job_T*>(arg);
    E executor(*job);
    executor.rollback();
    return 0;
  }
};

template <class E>
class Controllable_Job_T : public Default_Job_T<E> {
 public:
  explicit Controllable_Job_T(const Job_Definition_Ptr& definition)
      : Default_Job_T<E>(definition) {}

 protected:
  int stop_i(const Job::Args&) override {
    this->state(JOB_STATE_CANCELING);
    return 0;
  }
  int pause_i(const Job::Args&) override {
    this->state(JOB_STATE_PAUSING);
    return 0;
  }
  int resume_i(const Job::Args&) override {
    this->state(JOB_STATE_RUNNING);
    return 0;
  }
  int switch_i(const Job::Args&) override {
    this->state(JOB_STATE_SWITCHING);
    return 0;
  }
  int abort_i() override {
    this->state(JOB_STATE_ABORTING);
    return 0;
  }
  using Default_Job_T<E>::abort_i;
};

// Stateless: a backup definition gets a Backup_Job, a restore definition a
// Restore_Job, any other type no job.
template <class Backup_Job, class Restore_Job>
class Default_Job_Creator_T : public Job_Creator {
 public:
  Job_Ptr create(const Job_Definition_Ptr& definition) override {
    Job* job = nullptr;
    Job_Type type = definition ? definition->type() : JOB_TYPE_NONE;
    try {
      if (type == JOB_TYPE_BACKUP) {
        job = new (std::nothrow) Backup_Job(definition);
        if (job == nullptr) errno = ENOMEM;
      } else if (type == JOB_TYPE_RESTORE) {
        job = new (std::nothrow) Restore_Job(definition);
        if (job == nullptr) errno = ENOMEM;
      }
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      job = nullptr;
    }
    return Job_Ptr(job, false);
  }
};

}  // namespace cloudos

#endif
