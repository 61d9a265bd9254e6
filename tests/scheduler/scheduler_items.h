// Work items for the scheduler tests: a parameter record the worker
// function writes into, and a probe measuring how many items run at once.
#ifndef TESTS_SCHEDULER_SCHEDULER_ITEMS_H
#define TESTS_SCHEDULER_SCHEDULER_ITEMS_H

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "models/task/thread_task_scheduler.h"

namespace scheduler_test {

// Records entries in order and the most items running at once, overall
// and per owner. The first items wait (at most 10 s, a guard against a
// hang, not a measure) until `rendezvous` run together, so the test knows
// the pool reached that concurrency.
class Probe {
 public:
  explicit Probe(int rendezvous = 1) : rendezvous_(rendezvous) {}

  void run(const std::string& owner, int seq, int sleep_ms) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      order_.emplace_back(owner, seq);
      max_owner_[owner] = std::max(max_owner_[owner], ++running_owner_[owner]);
      max_total_ = std::max(max_total_, ++running_total_);
      if (running_total_ >= rendezvous_) released_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    std::lock_guard<std::mutex> lock(mutex_);
    --running_owner_[owner];
    --running_total_;
  }

  // Items in the order they started; of one owner only when given.
  std::vector<int> order(const char* owner = nullptr) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> seqs;
    for (const auto& entry : order_) {
      if (owner == nullptr || entry.first == owner) seqs.push_back(entry.second);
    }
    return seqs;
  }
  int max_total() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_total_;
  }
  int max_owner(const std::string& owner) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = max_owner_.find(owner);
    return it == max_owner_.end() ? 0 : it->second;
  }

 private:
  const int rendezvous_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::pair<std::string, int>> order_;
  std::map<std::string, int> running_owner_, max_owner_;
  int running_total_ = 0, max_total_ = 0;
};

// The parameter record: the worker returns `results` in turn (the last
// one repeats; success when empty) and counts its runs.
struct Item {
  std::string owner;  // owner as the probe sees it
  int seq = 0;
  std::vector<Task_Base::Error> results;
  Probe* probe = nullptr;
  int sleep_ms = 5;  // time in the probe: long enough for a broken limit to overlap
  std::function<void()> action;  // run first, when set
  int runs = 0;                  // written by the worker only
};

typedef std::shared_ptr<Item> Item_Ptr;
typedef Thread_Task_Scheduler<Item> Scheduler;

inline Task_Base::Error run_item(const Item_Ptr& item) {
  const size_t attempt = static_cast<size_t>(item->runs++);
  if (item->action) item->action();
  if (item->probe != nullptr) item->probe->run(item->owner, item->seq, item->sleep_ms);
  if (item->results.empty()) return Task_Base::CODE_SUCCESS;
  return item->results[std::min(attempt, item->results.size() - 1)];
}

inline Item_Ptr make_item(const std::string& owner, int seq, Probe* probe = nullptr) {
  Item_Ptr item = std::make_shared<Item>();
  item->owner = owner;
  item->seq = seq;
  item->probe = probe;
  return item;
}

}  // namespace scheduler_test

#endif
