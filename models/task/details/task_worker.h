// The worker pool of a scheduler: n threads pulling tasks from the pool's
// hand-over queue (its ACE message queue; each entry is a heap copy of the
// task pointer, freed once the task ran). The scheduler thread enqueues
// and stops; the pool threads run tasks and call the completion callback.
#ifndef MODELS_TASK_DETAILS_TASK_WORKER_H
#define MODELS_TASK_DETAILS_TASK_WORKER_H

#include <stddef.h>

#include <functional>
#include <memory>
#include <new>
#include <utility>

#include <ace/Log_Msg.h>
#include <ace/Synch_Traits.h>
#include <ace/Task_Ex_T.h>
#include <ace/Time_Value.h>

#include "models/task/details/task_base.h"

template <class T>
class Task_Worker : public ACE_Task_Ex<ACE_MT_SYNCH, std::shared_ptr<T>> {
 public:
  typedef std::shared_ptr<T> task_ptr;
  typedef std::function<void(task_ptr&)> Callback;

  // A null task; its address in the hand-over queue tells a thread to end.
  static const task_ptr EMPTY;

  Task_Worker() {}
  // Wakes and joins the threads, then frees what is left in the queue.
  ~Task_Worker() override {
    this->msg_queue()->deactivate();
    this->wait();
    this->msg_queue()->activate();
    clear();
  }

  // Starts n threads; ACE's result (-1 on failure, errno set).
  int activate(size_t n) {
    return ACE_Task_Base::activate(THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED,
                                   static_cast<int>(n));
  }

  // Hands the task to the pool. On failure the task's error_ is
  // CODE_FAILED and false is returned; the caller completes it.
  bool enqueue(task_ptr& task) {
    task_ptr* copy = new (std::nothrow) task_ptr(task);
    if (copy == nullptr || this->putq(copy) == -1) {
      delete copy;
      task->error(Task_Base::CODE_FAILED);
      return false;
    }
    return true;
  }

  // Takes one entry and runs it: 0 after a task, -1 when the thread should
  // end (stop sentinel, failed dequeue or null entry).
  int pull_task(ACE_Time_Value* timeout) {
    task_ptr* entry = nullptr;
    if (this->getq(entry, timeout) == -1 || entry == nullptr) return -1;
    if (entry == &EMPTY) {
      this->ungetq(entry);  // every other thread must see it too
      return -1;
    }
    task_ptr& task = *entry;
    if (task) {
      task->state(Task_Base::STATE_RUNNING);
      ACE_DEBUG((LM_DEBUG, "Processing task, id: %d, name %s, count: %d.\n", task->id(),
                 task->name().c_str(), static_cast<int>(task->enqueued_count())));
      svc_i(task);  // the task may be queued again: no access after this
    }
    delete entry;
    return 0;
  }

  int svc() override {
    while (pull_task(nullptr) != -1) {
    }
    return 0;
  }

  // Runs one task on the calling pool thread.
  virtual void svc_i(task_ptr& task) = 0;

  // Lets the threads finish every task already handed over, joins them and
  // clears the queue.
  virtual void stop() {
    this->putq(const_cast<task_ptr*>(&EMPTY));
    this->wait();
    clear();
  }

  // Called on the pool thread after each task ran; set before activate.
  void register_callback(Callback cb) { cb_ = std::move(cb); }

  // Empties the queue; tasks found there get CODE_FAILED and are not
  // completed.
  void clear() {
    ACE_Time_Value now = ACE_Time_Value::zero;
    task_ptr* entry = nullptr;
    while (!this->msg_queue()->is_empty() && this->getq(entry, &now) != -1) {
      if (entry == nullptr || entry == &EMPTY) continue;
      if (*entry) (*entry)->error(Task_Base::CODE_FAILED);
      delete entry;
    }
  }

 protected:
  Callback cb_;
};

template <class T>
const typename Task_Worker<T>::task_ptr Task_Worker<T>::EMPTY;

// Runs a task's call() and hands the task to the completion callback.
template <class T>
class Thread_Task_Worker : public Task_Worker<T> {
 public:
  typedef typename Task_Worker<T>::task_ptr task_ptr;

  ~Thread_Task_Worker() override {}

  void svc_i(task_ptr& task) override {
    task->worker(this);
    task->error(task->call());
    if (this->cb_) this->cb_(task);
  }
};

#endif
