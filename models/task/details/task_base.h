// The task records the scheduler moves between its owner queues and its
// worker pool. A task is shared (std::shared_ptr) between the scheduler and
// the worker running it; its fields are written by one thread at a time,
// handed over through the scheduler mutex or the pool's hand-over queue.
#ifndef MODELS_TASK_DETAILS_TASK_BASE_H
#define MODELS_TASK_DETAILS_TASK_BASE_H

#include <stdint.h>
#include <time.h>

#include <string>

template <class T>
class Task_Worker;

class Task_Base {
 public:
  // Result of every worker function.
  enum Error { CODE_SUCCESS = 0, CODE_FAILED = 1, CODE_FAILED_RETRY = 2 };
  enum State {
    STATE_INIT = 0,
    STATE_ENQUEUED = 1,
    STATE_DEQUEUED = 2,
    STATE_SUCCESS = 3,
    STATE_FAILED = 4,
    STATE_RUNNING = 5
  };

  virtual ~Task_Base() {}
};

// Bookkeeping shared by all tasks; T is the concrete task class.
template <class T>
class Basic_Task : public Task_Base {
 public:
  int id() const { return id_; }
  void id(int value) { id_ = value; }
  int weight() const { return weight_; }
  void weight(int value) { weight_ = value; }
  const std::string& name() const { return name_; }
  void name(const std::string& value) { name_ = value; }
  const std::string& owner() const { return owner_; }
  void owner(const std::string& value) { owner_ = value; }
  const std::string& uuid() const { return uuid_; }
  void uuid(const std::string& value) { uuid_ = value; }
  uint32_t enqueued_count() const { return enqueued_count_; }
  void enqueued_count(uint32_t value) { enqueued_count_ = value; }
  time_t last_dequeue_time() const { return last_dequeue_time_; }
  void last_dequeue_time(time_t value) { last_dequeue_time_ = value; }
  time_t last_enqueue_time() const { return last_enqueue_time_; }
  void last_enqueue_time(time_t value) { last_enqueue_time_ = value; }
  time_t last_finished_time() const { return last_finished_time_; }
  void last_finished_time(time_t value) { last_finished_time_ = value; }
  Task_Worker<T>* worker() const { return worker_; }
  void worker(Task_Worker<T>* value) { worker_ = value; }
  State state() const { return state_; }
  void state(State value) { state_ = value; }
  Error error() const { return error_; }
  void error(Error value) { error_ = value; }

 private:
  int id_ = 0;  // given at the last enqueue
  int weight_ = 0;
  std::string name_;   // label of the log lines
  std::string owner_;  // key of the owner queue and of the per-owner limit
  std::string uuid_;
  uint32_t enqueued_count_ = 0;  // passes through the full enqueue path
  time_t last_dequeue_time_ = 0;
  time_t last_enqueue_time_ = 0;
  time_t last_finished_time_ = 0;
  Task_Worker<T>* worker_ = nullptr;  // the pool that ran it, not owned
  State state_ = STATE_INIT;
  Error error_ = CODE_SUCCESS;
};

// A task whose work is a call on a worker thread.
template <class T>
class Thread_Task : public Basic_Task<T> {
 public:
  virtual ~Thread_Task() {}
  virtual Task_Base::Error call() = 0;
};

#endif
