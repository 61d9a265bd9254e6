// Thread_Task_Scheduler<P> runs one batch of work items on a pool of
// worker threads: each task carries a shared pointer to a caller-owned
// parameter record P, and one worker function is applied to every task.
// One scheduler thread keeps the waiting tasks in a queue per owner and
// hands them to the pool under the limits: at most n_worker_threads tasks
// in flight, optionally at most limit_per_owner per owner. A worker that
// returns CODE_FAILED_RETRY has its task queued again; a stop callback
// ends dispatching.
//
// Ownership: the scheduler owns its threads and tasks; parameter records
// are shared with the caller, who reads results from them.
// Threads: the caller constructs, configures, enqueues the batch, calls
// activate and wait, and destroys, all from one thread. The worker
// function runs on the pool threads, outside every scheduler lock; the
// stop and exit callbacks run on the scheduler thread under its mutex.
// The scheduler thread ends once nothing waits and nothing is in flight,
// so an instance runs one batch: tasks enqueued after that never run.
#ifndef MODELS_TASK_THREAD_TASK_SCHEDULER_H
#define MODELS_TASK_THREAD_TASK_SCHEDULER_H

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/Thread_Mutex.h>

#include "framework/log/check.h"
#include "models/task/details/queue_strategy_impl.h"
#include "models/task/details/task_base.h"
#include "models/task/details/task_strategy_scheduler.h"
#include "models/task/details/task_worker.h"

template <class P>
class Thread_Task_Scheduler {
 public:
  typedef std::shared_ptr<P> Params_Ptr;
  typedef std::function<Task_Base::Error(const Params_Ptr&)> Worker;

  class Thread_Task_Impl : public Thread_Task<Thread_Task_Impl> {
   public:
    Thread_Task_Impl(Thread_Task_Scheduler& self, const Params_Ptr& params)
        : self_(self), params_(params) {}
    Task_Base::Error call() override { return self_.call_i(params_); }
    const Params_Ptr& params() const { return params_; }

   private:
    Thread_Task_Scheduler& self_;
    Params_Ptr params_;
  };

  typedef std::shared_ptr<Thread_Task_Impl> task_ptr;
  typedef Queue_Strategy_Impl<Thread_Task_Impl> Strategy;
  typedef Task_Strategy_Scheduler<Thread_Task_Impl, Thread_Task_Worker<Thread_Task_Impl>, Strategy>
      Scheduler;

  // At most queue_capacity tasks may wait at once.
  explicit Thread_Task_Scheduler(int queue_capacity) {
    scheduler_.strategy().reset_enqueue_limit(queue_capacity);
  }
  Thread_Task_Scheduler(const Thread_Task_Scheduler&) = delete;
  Thread_Task_Scheduler& operator=(const Thread_Task_Scheduler&) = delete;

  // At most limit_per_owner tasks of one owner in flight; before activate.
  bool enable_owner_limit(unsigned int limit_per_owner) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    CHECK_GE_RETURN(limit_per_owner, 1, false);
#pragma GCC diagnostic pop
    std::unique_ptr<Owner_Limit_Queue_Strategy<Thread_Task_Impl>> strategy(
        new (std::nothrow) Owner_Limit_Queue_Strategy<Thread_Task_Impl>);
    CHECK_NOT_NULL_RETURN(strategy.get(), false);
    strategy->reset(limit_per_owner);
    return scheduler_.strategy().add_strategy(std::move(strategy));
  }

  // The weights of the tasks in flight add up to at most the decimal
  // `limit` (a lone task always runs); before activate.
  bool enable_weight_limit(const std::string& limit) {
    char* end = nullptr;
    errno = 0;
    long long value = limit.empty() ? 0 : strtoll(limit.c_str(), &end, 10);
    if (limit.empty() || errno != 0 || *end != '\0' || value < 1) {
      ACE_ERROR((LM_ERROR, "Invalid weight limit: %s.\n", limit.c_str()));
      return false;
    }
    std::unique_ptr<Weight_Limit_Queue_Strategy<Thread_Task_Impl>> strategy(
        new (std::nothrow) Weight_Limit_Queue_Strategy<Thread_Task_Impl>(value));
    CHECK_NOT_NULL_RETURN(strategy.get(), false);
    return scheduler_.strategy().add_strategy(std::move(strategy));
  }

  // A task runs at most max_retries + 1 times, and a retry waits at least
  // interval seconds after the previous run; before activate.
  bool enable_retry(unsigned int max_retries, unsigned int interval) {
    std::unique_ptr<Retry_Limit_Queue_Strategy<Thread_Task_Impl>> strategy(
        new (std::nothrow) Retry_Limit_Queue_Strategy<Thread_Task_Impl>(max_retries, interval));
    CHECK_NOT_NULL_RETURN(strategy.get(), false);
    return scheduler_.strategy().add_strategy(std::move(strategy));
  }

  // Runs the worker function of every task under one mutex, so at most
  // one runs at a time; before activate.
  bool enable_global_mutex() {
    global_mutex_enabled_ = true;
    return true;
  }

  // Polled by the scheduler thread at least every 3 s; once it returns
  // true nothing more is dispatched. Always true.
  bool register_stop_callback(std::function<bool()> stop_prec) {
    return scheduler_.register_stop_callback(std::move(stop_prec));
  }

  // Called by the scheduler thread when the batch has ended. Always true.
  bool register_exit_callback(std::function<void()> exit_callback) {
    return scheduler_.register_exit_callback(std::move(exit_callback));
  }

  // Queues one task for params; owner and name stay empty when null or "".
  bool enqueue_task(const Params_Ptr& params, const char* task_owner, int task_weight,
                    const char* task_name) {
    CHECK_NOT_NULL_RETURN(params, false);
    task_ptr task = std::make_shared<Thread_Task_Impl>(*this, params);
    task->weight(task_weight);
    if (task_owner != nullptr && *task_owner != '\0') task->owner(task_owner);
    if (task_name != nullptr && *task_name != '\0') task->name(task_name);
    return scheduler_.enqueue_task(task);
  }

  // enqueue_task without owner and weight.
  bool enqueue_task_ex(const Params_Ptr& params, const char* task_name) {
    return enqueue_task(params, nullptr, 0, task_name);
  }

  // Starts n_worker_threads pool threads running `worker` and the
  // scheduler thread; once per instance.
  bool activate(int n_worker_threads, Worker worker) {
    CHECK_GE_RETURN(n_worker_threads, 1, false);
    CHECK_FALSE_RETURN(worker_, false);
    CHECK_TRUE_RETURN(worker, false);
    worker_ = std::move(worker);
    scheduler_.strategy().reset_dequeue_limit(n_worker_threads);
    if (scheduler_.worker().activate(static_cast<size_t>(n_worker_threads)) == -1) {
      ACE_ERROR((LM_ERROR, "Failed to activate thread pool worker, errno=%d.\n", errno));
      return false;
    }
    if (scheduler_.activate() == -1) {
      ACE_ERROR((LM_ERROR, "Failed to activate thread pool scheduler, errno=%d.\n", errno));
      return false;
    }
    return true;
  }

  // Blocks until the scheduler thread has ended. True once activated,
  // after a stop too: judge each task's outcome by its parameter record.
  // False when never activated (as Servant_Task_Scheduler).
  bool wait() { return scheduler_.wait() == 0 && static_cast<bool>(worker_); }

  // True from activate until the batch has ended.
  bool is_running() const { return scheduler_.is_running(); }

  // The underlying scheduler, e.g. to add a further queue strategy before
  // activate.
  Scheduler& scheduler() { return scheduler_; }

 private:
  Task_Base::Error call_i(const Params_Ptr& params) {
    if (!global_mutex_enabled_) return worker_(params);
    ACE_Guard<ACE_Thread_Mutex> guard(global_mutex_);
    return worker_(params);
  }

  // Declared before scheduler_, whose destructor joins the threads using them.
  Worker worker_;
  std::atomic<bool> global_mutex_enabled_{false};
  ACE_Thread_Mutex global_mutex_;
  Scheduler scheduler_;
};

#endif
