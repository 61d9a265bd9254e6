// One scheduler thread between the callers and a worker pool. Waiting
// tasks sit in one queue per owner (smallest id first); each pass over the
// owners, in ascending order, hands at most one task per owner to the pool
// under STRATEGY_TYPE's limits. Passes run when a task completes and at
// least every SLEEP_INTERVAL seconds. The thread ends when nothing waits
// and nothing is in flight, or when stopped() turns true.
//
// mutex_ guards the owner queues, id_ and the callbacks; it is taken by
// enqueue_task (any thread), by the scheduler thread except while it waits
// on avail_cond_, and by complete_callback on the pool threads. The
// strategy's own mutex is always taken inside it.
#ifndef MODELS_TASK_DETAILS_TASK_STRATEGY_SCHEDULER_H
#define MODELS_TASK_DETAILS_TASK_STRATEGY_SCHEDULER_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include <ace/Condition_Thread_Mutex.h>
#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Task.h>
#include <ace/Thread_Mutex.h>
#include <ace/Time_Value.h>

#include "models/task/details/task_base.h"

template <class TASK_TYPE, class WORKER_TYPE, class STRATEGY_TYPE>
class Task_Strategy_Scheduler : public ACE_Task<ACE_MT_SYNCH> {
 public:
  typedef std::shared_ptr<TASK_TYPE> task_ptr;
  typedef std::priority_queue<task_ptr, std::vector<task_ptr>, typename STRATEGY_TYPE::Less>
      Owner_Queue;
  typedef std::function<bool()> Stop_Callback;
  typedef std::function<void()> Exit_Callback;
  typedef ACE_Guard<ACE_Thread_Mutex> Guard;

  enum { SLEEP_INTERVAL = 3, THREAD_NUM = 1 };

  Task_Strategy_Scheduler() : avail_cond_(mutex_) {
    worker_.register_callback([this](task_ptr& task) { complete_callback(task); });
  }

  // Ends the scheduler thread (as a stop would) if it still runs and joins
  // it; the pool and the remaining tasks go with the members.
  ~Task_Strategy_Scheduler() override {
    {
      Guard guard(mutex_);
      stopped_ = true;
      avail_cond_.signal();
    }
    this->wait();
  }

  WORKER_TYPE& worker() { return worker_; }
  STRATEGY_TYPE& strategy() { return strategy_; }

  // Starts the scheduler thread; ACE's result (-1 on failure, errno set).
  int activate() {
    running_ = true;
    int rc = ACE_Task_Base::activate(THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, THREAD_NUM);
    if (rc == -1) running_ = false;
    return rc;
  }

  // True from activate until the scheduler thread has finished its work.
  bool is_running() const { return running_; }

  // Queues a new task (any thread); false when refused or after a stop.
  bool enqueue_task(task_ptr& task) {
    Guard guard(mutex_);
    return enqueue_task_i(task, false);
  }

  // Polled by the scheduler thread, under mutex_, once per loop; true ends
  // dispatching for good. Must not call back into the scheduler.
  bool register_stop_callback(Stop_Callback cb) {
    Guard guard(mutex_);
    stop_callback_ = std::move(cb);
    return true;
  }

  // Called by the scheduler thread, under mutex_, just before it ends.
  bool register_exit_callback(Exit_Callback cb) {
    Guard guard(mutex_);
    exit_callback_ = std::move(cb);
    return true;
  }

  // The pool's completion callback (pool threads).
  void complete_callback(task_ptr& task) {
    Guard guard(mutex_);
    complete_i(task);
  }

  int svc() override {
    svc_i();
    worker_.stop();
    {
      Guard guard(mutex_);
      while (strategy_.task_dequeued_count() >= 1) wait_i();
      if (exit_callback_) exit_callback_();
    }
    running_ = false;
    return 0;
  }

  // Scheduler thread, with mutex_ held.
  bool stopped() {
    if (stopped_) return true;
    if (stop_callback_) stopped_ = stop_callback_();
    return stopped_;
  }

 protected:
  // Gives the task a fresh id and pushes it into its owner queue; unless
  // `silence` (a put-back), it must pass enqueue_able and is counted.
  // With mutex_ held.
  bool enqueue_task_i(task_ptr& task, bool silence) {
    if (stopped_) return false;
    task->id(static_cast<int>(++id_));
    if (!silence) {
      task->error(Task_Base::CODE_SUCCESS);
      if (!strategy_.enqueue_able(task)) {
        ACE_ERROR((LM_ERROR, "Failed to enqueue task, id: %d, name: %s, count: %d.\n", task->id(),
                   task->name().c_str(), static_cast<int>(task->enqueued_count())));
        return false;
      }
      strategy_.notify_enqueued(task);
      ACE_DEBUG((LM_DEBUG, "Enqueueing task, id: %d, name: %s, count: %d.\n", task->id(),
                 task->name().c_str(), static_cast<int>(task->enqueued_count())));
    }
    queue_[task->owner()].push(task);
    return true;
  }

  // The dispatch loop, holding mutex_ except while waiting.
  void svc_i() {
    Guard guard(mutex_);
    for (;;) {
      if (stopped()) break;
      if (strategy_.task_enqueued_count() < 1 && strategy_.task_dequeued_count() < 1) break;
      if (strategy_.task_enqueued_count() > 0) pass_i();
      wait_i();
    }
  }

 private:
  // One pass over the owners: at most one task each goes to the pool; a
  // task refused by call_able goes back behind its owner's others and ends
  // the pass.
  void pass_i() {
    for (auto& owner : queue_) {
      Owner_Queue& tasks = owner.second;
      if (tasks.empty()) continue;
      task_ptr task = tasks.top();
      if (!strategy_.dequeue_able(task)) continue;
      tasks.pop();
      if (!strategy_.call_able(task)) {
        strategy_.notify_break(task);
        enqueue_task_i(task, true);
        break;
      }
      strategy_.notify_dequeued(task);
      // The queue holds at most as many tasks as there are pool threads,
      // so this never blocks; on failure complete the task here, as
      // mutex_ is already held.
      if (!worker_.enqueue(task)) complete_i(task);
    }
  }

  // Completion steps, with mutex_ held.
  void complete_i(task_ptr& task) {
    strategy_.notify_finished(task);
    const int id = task->id();
    const char* name = task->name().c_str();
    const int count = static_cast<int>(task->enqueued_count());
    switch (task->error()) {
      case Task_Base::CODE_SUCCESS:
        ACE_DEBUG((LM_DEBUG, "Task succeeded, id: %d, name: %s, count: %d.\n", id, name, count));
        break;
      case Task_Base::CODE_FAILED_RETRY:
        ACE_DEBUG((LM_DEBUG, "Task failed, id: %d, name: %s, count: %d, enqueuing again.\n", id,
                   name, count));
        enqueue_task_i(task, false);
        break;
      default:
        ACE_DEBUG((LM_DEBUG, "Task failed, id: %d, name: %s, count: %d.\n", id, name, count));
        break;
    }
    avail_cond_.signal();
  }

  // Waits for a signal or until the next whole second + SLEEP_INTERVAL.
  void wait_i() {
    ACE_Time_Value deadline(ACE_OS::gettimeofday().sec() + SLEEP_INTERVAL);
    avail_cond_.wait(&deadline);
  }

  std::map<std::string, Owner_Queue> queue_;
  WORKER_TYPE worker_;
  STRATEGY_TYPE strategy_;
  uint32_t id_ = 0;  // last id issued
  std::atomic<bool> stopped_{false};
  Stop_Callback stop_callback_;
  Exit_Callback exit_callback_;
  ACE_Thread_Mutex mutex_;
  ACE_Condition_Thread_Mutex avail_cond_;
  std::atomic<bool> running_{false};
};

#endif
