// The scheduler's strategy: global limits plus a list of sub-strategies
// that must all agree, and the sub-strategies the scheduler offers.
#ifndef MODELS_TASK_DETAILS_QUEUE_STRATEGY_IMPL_H
#define MODELS_TASK_DETAILS_QUEUE_STRATEGY_IMPL_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/log/check.h"
#include "models/task/details/queue_strategy.h"

template <class T>
class Queue_Strategy_Impl : public Queue_Strategy<T> {
 public:
  typedef typename Queue_Strategy<T>::task_ptr task_ptr;
  typedef typename Queue_Strategy<T>::Guard Guard;

  // Orders an owner queue so that its top is the task with the smallest id.
  struct Less {
    bool operator()(const task_ptr& a, const task_ptr& b) const { return a->id() > b->id(); }
  };

  // Appends a sub-strategy; its hooks run after those added before it.
  bool add_strategy(std::unique_ptr<Queue_Strategy<T>> strategy) {
    CHECK_NOT_NULL_RETURN(strategy.get(), false);
    Guard guard(this->mutex_);
    strategies_.push_back(std::move(strategy));
    return true;
  }

 protected:
  bool enqueue_able_i(const task_ptr& task) override {
    for (auto& s : strategies_) {
      if (!s->enqueue_able_i(task)) return false;
    }
    return true;
  }
  bool dequeue_able_i(const task_ptr& task) override {
    for (auto& s : strategies_) {
      if (!s->dequeue_able_i(task)) return false;
    }
    return true;
  }
  bool call_able_i(const task_ptr& task) override {
    for (auto& s : strategies_) {
      if (!s->call_able_i(task)) return false;
    }
    return true;
  }
  void notify_break_i(const task_ptr& task) override {
    for (auto& s : strategies_) s->notify_break_i(task);
  }
  void notify_enqueued_i(const task_ptr& task) override {
    for (auto& s : strategies_) s->notify_enqueued_i(task);
  }
  void notify_dequeued_i(const task_ptr& task) override {
    for (auto& s : strategies_) s->notify_dequeued_i(task);
  }
  void notify_finished_i(const task_ptr& task) override {
    for (auto& s : strategies_) s->notify_finished_i(task);
  }

 private:
  std::vector<std::unique_ptr<Queue_Strategy<T>>> strategies_;
};

// At most limit_per_owner_ tasks of one owner in flight. Tasks without an
// owner share the empty owner string and its count.
template <class T>
class Owner_Limit_Queue_Strategy : public virtual Queue_Strategy<T> {
 public:
  typedef typename Queue_Strategy<T>::task_ptr task_ptr;
  enum { DEFAULT_TASK_LIMIT_PER_OWNER = 3 };

  void reset(unsigned int limit) { limit_per_owner_ = limit; }

 protected:
  bool enqueue_able_i(const task_ptr& task) override { return true; }
  bool dequeue_able_i(const task_ptr& task) override {
    auto it = running_tasks_.find(task->owner());
    int running = it == running_tasks_.end() ? 0 : it->second;
    return static_cast<int64_t>(running) < static_cast<int64_t>(limit_per_owner_);
  }
  void notify_enqueued_i(const task_ptr& task) override {}
  void notify_dequeued_i(const task_ptr& task) override { ++running_tasks_[task->owner()]; }
  void notify_finished_i(const task_ptr& task) override { --running_tasks_[task->owner()]; }

 private:
  uint32_t limit_per_owner_ = DEFAULT_TASK_LIMIT_PER_OWNER;
  std::map<std::string, int> running_tasks_;
};

// The weights of the tasks in flight add up to at most limit_, except that
// a single task always runs when nothing else is in flight.
template <class T>
class Weight_Limit_Queue_Strategy : public virtual Queue_Strategy<T> {
 public:
  typedef typename Queue_Strategy<T>::task_ptr task_ptr;

  explicit Weight_Limit_Queue_Strategy(int64_t limit) : limit_(limit) {}

 protected:
  bool enqueue_able_i(const task_ptr& task) override { return true; }
  bool dequeue_able_i(const task_ptr& task) override {
    return running_weight_ == 0 || running_weight_ + task->weight() <= limit_;
  }
  void notify_enqueued_i(const task_ptr& task) override {}
  void notify_dequeued_i(const task_ptr& task) override { running_weight_ += task->weight(); }
  void notify_finished_i(const task_ptr& task) override { running_weight_ -= task->weight(); }

 private:
  int64_t limit_;
  int64_t running_weight_ = 0;
};

// A task runs at most max_retries_ + 1 times (a further re-enqueue is
// refused), and a retried task waits at least interval_ seconds after its
// last run before it is dispatched again.
template <class T>
class Retry_Limit_Queue_Strategy : public virtual Queue_Strategy<T> {
 public:
  typedef typename Queue_Strategy<T>::task_ptr task_ptr;

  Retry_Limit_Queue_Strategy(unsigned int max_retries, unsigned int interval)
      : max_retries_(max_retries), interval_(interval) {}

 protected:
  bool enqueue_able_i(const task_ptr& task) override {
    return task->enqueued_count() <= max_retries_;
  }
  bool dequeue_able_i(const task_ptr& task) override {
    return task->enqueued_count() <= 1 ||
           ACE_OS::time(nullptr) >= task->last_finished_time() + static_cast<time_t>(interval_);
  }
  void notify_enqueued_i(const task_ptr& task) override {}
  void notify_dequeued_i(const task_ptr& task) override {}
  void notify_finished_i(const task_ptr& task) override {}

 private:
  uint32_t max_retries_;
  uint32_t interval_;
};

#endif
