// Admission rules of the scheduler. A Queue_Strategy counts the tasks
// waiting in owner queues and in flight and enforces the global limits;
// its *_i hooks let sub-strategies add their own rules. The public
// wrappers take mutex_ for their whole run; the scheduler calls them with
// its own mutex held (order: scheduler mutex, then strategy mutex).
#ifndef MODELS_TASK_DETAILS_QUEUE_STRATEGY_H
#define MODELS_TASK_DETAILS_QUEUE_STRATEGY_H

#include <memory>

#include <ace/Guard_T.h>
#include <ace/OS_NS_time.h>
#include <ace/Thread_Mutex.h>

class Queue_Strategy_Base {
 public:
  enum { DEFAULT_TASK_ENQUEUED_LIMIT = 1024, DEFAULT_TASK_DEQUEUED_LIMIT = 1024 };
};

template <class T>
class Queue_Strategy_Impl;

template <class T>
class Queue_Strategy : public Queue_Strategy_Base {
 public:
  typedef std::shared_ptr<T> task_ptr;
  typedef ACE_Guard<ACE_Thread_Mutex> Guard;

  virtual ~Queue_Strategy() {}

  // Most tasks waiting in owner queues at once.
  void reset_enqueue_limit(int limit) {
    Guard guard(mutex_);
    task_enqueued_limit_ = limit;
  }
  // Most tasks in flight at once.
  void reset_dequeue_limit(int limit) {
    Guard guard(mutex_);
    task_dequeued_limit_ = limit;
  }
  // Both limits at once.
  void reset(int enqueue_limit, int dequeue_limit) {
    Guard guard(mutex_);
    task_enqueued_limit_ = enqueue_limit;
    task_dequeued_limit_ = dequeue_limit;
  }

  // May the task join an owner queue?
  bool enqueue_able(const task_ptr& task) {
    Guard guard(mutex_);
    return task_enqueued_ < task_enqueued_limit_ && enqueue_able_i(task);
  }
  // May the top task of an owner queue leave it?
  bool dequeue_able(const task_ptr& task) {
    Guard guard(mutex_);
    return task_dequeued_ < task_dequeued_limit_ && dequeue_able_i(task);
  }
  // May a task that left its owner queue go to the pool?
  bool call_able(const task_ptr& task) {
    Guard guard(mutex_);
    return call_able_i(task);
  }
  // The task was refused by call_able and goes back to its owner queue.
  void notify_break(const task_ptr& task) {
    Guard guard(mutex_);
    notify_break_i(task);
  }
  void notify_enqueued(const task_ptr& task) {
    Guard guard(mutex_);
    task->enqueued_count(task->enqueued_count() + 1);
    task->last_enqueue_time(ACE_OS::time(nullptr));
    ++task_enqueued_;
    notify_enqueued_i(task);
  }
  void notify_dequeued(const task_ptr& task) {
    Guard guard(mutex_);
    task->last_dequeue_time(ACE_OS::time(nullptr));
    ++task_dequeued_;
    --task_enqueued_;
    notify_dequeued_i(task);
  }
  void notify_finished(const task_ptr& task) {
    Guard guard(mutex_);
    task->last_finished_time(ACE_OS::time(nullptr));
    --task_dequeued_;
    notify_finished_i(task);
  }
  int task_enqueued_count() {
    Guard guard(mutex_);
    return task_enqueued_;
  }
  int task_dequeued_count() {
    Guard guard(mutex_);
    return task_dequeued_;
  }

 protected:
  friend class Queue_Strategy_Impl<T>;

  // Hooks, called with mutex_ held (a sub-strategy's hooks run under its
  // parent's mutex; sub-strategies have no lock of their own).
  virtual bool enqueue_able_i(const task_ptr& task) = 0;
  virtual bool dequeue_able_i(const task_ptr& task) = 0;
  virtual bool call_able_i(const task_ptr& task) { return true; }
  virtual void notify_break_i(const task_ptr& task) {}
  virtual void notify_enqueued_i(const task_ptr& task) = 0;
  virtual void notify_dequeued_i(const task_ptr& task) = 0;
  virtual void notify_finished_i(const task_ptr& task) = 0;

  ACE_Thread_Mutex mutex_;

 private:
  int task_enqueued_ = 0;  // waiting in owner queues
  int task_enqueued_limit_ = DEFAULT_TASK_ENQUEUED_LIMIT;
  int task_dequeued_ = 0;  // handed to the pool and not yet finished
  int task_dequeued_limit_ = DEFAULT_TASK_DEQUEUED_LIMIT;
};

#endif
