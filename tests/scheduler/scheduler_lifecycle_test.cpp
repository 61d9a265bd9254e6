// Life of a batch: empty batches, the enqueue limit, retries, stopping,
// a failed hand-over and the checked preconditions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "scheduler_items.h"
#include "support/log_capture.h"

namespace scheduler_test {
namespace {

// activate on an empty batch finishes at once: wait succeeds, the exit callback fires exactly
// once, and is_running is false before and after.
TEST(Lifecycle, EmptyBatchEndsAtOnce) {
  std::atomic<int> exits{0};
  Scheduler scheduler(8);
  ASSERT_TRUE(scheduler.register_exit_callback([&exits] { ++exits; }));
  EXPECT_FALSE(scheduler.is_running());
  ASSERT_TRUE(scheduler.activate(2, run_item));
  EXPECT_TRUE(scheduler.wait());
  EXPECT_FALSE(scheduler.is_running());
  EXPECT_EQ(1, exits.load());
}

class Enqueue_Limit : public ::testing::TestWithParam<int> {};

// The parameter is the scheduler's capacity. Exactly `limit` tasks are accepted, and the next is
// refused before any thread runs.
TEST_P(Enqueue_Limit, TaskBeyondTheLimitIsRefusedAndDiscarded) {
  const int limit = GetParam();
  Log_Capture log;
  Scheduler scheduler(limit);
  std::vector<Item_Ptr> items;
  for (int i = 0; i < limit; ++i) {
    items.push_back(make_item("", i));
    ASSERT_TRUE(scheduler.enqueue_task_ex(items.back(), ("t" + std::to_string(i)).c_str()));
  }
  Item_Ptr extra = make_item("", limit);
  EXPECT_FALSE(scheduler.enqueue_task(extra, "", 0, "extra"));
  // The refused task still draws an id: for limit 3, ids 1 to 3 are taken and the message names id
  // 4 with count 0.
  const std::string refused =
      "Failed to enqueue task, id: " + std::to_string(limit + 1) + ", name: extra, count: 0.\n";
  EXPECT_EQ(1u, log.count(LM_ERROR, refused)) << log.dump();

  ASSERT_TRUE(scheduler.activate(2, run_item));
  ASSERT_TRUE(scheduler.wait());
  // Every accepted item runs once after activation, and the refused one never does.
  for (const Item_Ptr& item : items) EXPECT_EQ(1, item->runs) << item->seq;
  EXPECT_EQ(0, extra->runs);
}

INSTANTIATE_TEST_SUITE_P(Limits, Enqueue_Limit, ::testing::Values(1, 3));

struct Retry_Case {
  const char* label;
  std::vector<Task_Base::Error> results;
  // With 0, enable_retry is not called, yet the retries_twice case still re-runs the task.
  unsigned int max_retries;  // enable_retry(max_retries, 0) when not 0
  int runs;
  // The whole captured log, level and text, compared in order, so any extra or missing line fails.
  std::vector<std::pair<ACE_Log_Priority, std::string>> lines;  // every line, in order
};

void PrintTo(const Retry_Case& c, std::ostream* os) { *os << c.label; }

const Task_Base::Error OK = Task_Base::CODE_SUCCESS;
const Task_Base::Error FAILED = Task_Base::CODE_FAILED;
const Task_Base::Error RETRY = Task_Base::CODE_FAILED_RETRY;

class Retry : public ::testing::TestWithParam<Retry_Case> {};

// One thread runs a single item whose worker returns `results` in turn, the last entry repeating.
TEST_P(Retry, RetriedTaskRunsAgainWithFreshIdAndHigherCount) {
  const Retry_Case& c = GetParam();
  Log_Capture log;
  Scheduler scheduler(4);
  if (c.max_retries > 0) {
    ASSERT_TRUE(scheduler.enable_retry(c.max_retries, 0));
  }
  Item_Ptr item = make_item("", 0);
  item->results = c.results;
  ASSERT_TRUE(scheduler.enqueue_task(item, "vda", 0, "r"));
  ASSERT_TRUE(scheduler.activate(1, run_item));
  ASSERT_TRUE(scheduler.wait());

  EXPECT_EQ(c.runs, item->runs);
  std::vector<std::pair<ACE_Log_Priority, std::string>> seen;
  for (const Log_Capture::Line& line : log.lines()) seen.emplace_back(line.level, line.text);
  // Exact comparison of every line: ids must go 1, 2, 3 across re-enqueues, and count rises with
  // each attempt.
  EXPECT_EQ(c.lines, seen);
}

// retries_twice returns RETRY, RETRY, OK, for three runs. retries_then_fails ends on FAILED, whose
// line lacks "enqueuing again". In retry_limit_drops_task, RETRY repeats with max_retries 1: the
// second failure still says "enqueuing again", but that enqueue is refused as id 3 with count
// staying at 2.
INSTANTIATE_TEST_SUITE_P(
    Results, Retry,
    ::testing::Values(
        Retry_Case{"succeeds", {OK}, 0, 1,
                   {{LM_DEBUG, "Enqueueing task, id: 1, name: r, count: 1.\n"},
                    {LM_DEBUG, "Processing task, id: 1, name r, count: 1.\n"},
                    {LM_DEBUG, "Task succeeded, id: 1, name: r, count: 1.\n"}}},
        Retry_Case{"retries_twice",
                   {RETRY, RETRY, OK},
                   0,
                   3,
                   {{LM_DEBUG, "Enqueueing task, id: 1, name: r, count: 1.\n"},
                    {LM_DEBUG, "Processing task, id: 1, name r, count: 1.\n"},
                    {LM_DEBUG, "Task failed, id: 1, name: r, count: 1, enqueuing again.\n"},
                    {LM_DEBUG, "Enqueueing task, id: 2, name: r, count: 2.\n"},
                    {LM_DEBUG, "Processing task, id: 2, name r, count: 2.\n"},
                    {LM_DEBUG, "Task failed, id: 2, name: r, count: 2, enqueuing again.\n"},
                    {LM_DEBUG, "Enqueueing task, id: 3, name: r, count: 3.\n"},
                    {LM_DEBUG, "Processing task, id: 3, name r, count: 3.\n"},
                    {LM_DEBUG, "Task succeeded, id: 3, name: r, count: 3.\n"}}},
        Retry_Case{"retries_then_fails",
                   {RETRY, FAILED},
                   0,
                   2,
                   {{LM_DEBUG, "Enqueueing task, id: 1, name: r, count: 1.\n"},
                    {LM_DEBUG, "Processing task, id: 1, name r, count: 1.\n"},
                    {LM_DEBUG, "Task failed, id: 1, name: r, count: 1, enqueuing again.\n"},
                    {LM_DEBUG, "Enqueueing task, id: 2, name: r, count: 2.\n"},
                    {LM_DEBUG, "Processing task, id: 2, name r, count: 2.\n"},
                    {LM_DEBUG, "Task failed, id: 2, name: r, count: 2.\n"}}},
        Retry_Case{"retry_limit_drops_task",
                   {RETRY},
                   1,
                   2,
                   {{LM_DEBUG, "Enqueueing task, id: 1, name: r, count: 1.\n"},
                    {LM_DEBUG, "Processing task, id: 1, name r, count: 1.\n"},
                    {LM_DEBUG, "Task failed, id: 1, name: r, count: 1, enqueuing again.\n"},
                    {LM_DEBUG, "Enqueueing task, id: 2, name: r, count: 2.\n"},
                    {LM_DEBUG, "Processing task, id: 2, name r, count: 2.\n"},
                    {LM_DEBUG, "Task failed, id: 2, name: r, count: 2, enqueuing again.\n"},
                    {LM_ERROR, "Failed to enqueue task, id: 3, name: r, count: 2.\n"}}}),
    [](const ::testing::TestParamInfo<Retry_Case>& info) { return std::string(info.param.label); });

// Tasks a0, a1, a2 go to owner "a" and b0, b1, b2 to "b"; two threads start a0 and b0 together.
TEST(Lifecycle, StopEndsDispatchingInFlightTasksFinish) {
  Log_Capture log;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable stop_set;
  Scheduler scheduler(16);
  ASSERT_TRUE(scheduler.register_stop_callback([&stop] { return stop.load(); }));
  std::vector<Item_Ptr> items;
  for (int i = 0; i < 6; ++i) {
    const std::string owner = i % 2 == 0 ? "a" : "b";
    items.push_back(make_item(owner, i));
    ASSERT_TRUE(scheduler.enqueue_task(items.back(), owner.c_str(), 0,
                                       (owner + std::to_string(i / 2)).c_str()));
  }
  // a0 asks for the stop; b0 stays in flight until then and asks for a
  // retry, which the stop refuses silently.
  items[0]->action = [&] {
    // Setting `stop` under the mutex before notifying keeps b0 from checking the flag and then
    // missing the wake-up.
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
    stop_set.notify_all();
  };
  items[1]->action = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    // b0 stays in flight until a0 has asked for the stop; the 10 s only guard against a hang.
    stop_set.wait_for(lock, std::chrono::seconds(10), [&stop] { return stop.load(); });
  };
  // b0's first result asks for a retry, which must arrive after the stop.
  items[1]->results = {RETRY, OK};
  ASSERT_TRUE(scheduler.activate(2, run_item));
  EXPECT_TRUE(scheduler.wait());
  EXPECT_FALSE(scheduler.is_running());

  // Only a0 and b0 ran. b0's retry and the four queued tasks were never dispatched.
  const std::vector<int> runs = {1, 1, 0, 0, 0, 0};
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(runs[i], items[i]->runs) << i;
  EXPECT_EQ(1u, log.count(LM_DEBUG, "Task succeeded, id: 1, name: a0, count: 1.\n")) << log.dump();
  // Enqueue order gave a0 id 1 and b0 id 2. The retry line appears, but no run follows.
  EXPECT_EQ(1u, log.count(LM_DEBUG, "Task failed, id: 2, name: b0, count: 1, enqueuing again.\n"))
      << log.dump();

  const size_t logged = log.lines().size();
  EXPECT_FALSE(scheduler.enqueue_task(make_item("a", 6), "a", 0, "late"));
  // After the stop, an enqueue is refused without adding any log line, unlike a refusal at the
  // capacity limit.
  EXPECT_EQ(logged, log.lines().size()) << log.dump();
}

TEST(Lifecycle, FailedHandOverCompletesTaskAsFailed) {
  Log_Capture log;
  Scheduler scheduler(4);
  Item_Ptr item = make_item("", 0);
  ASSERT_TRUE(scheduler.enqueue_task(item, nullptr, 0, "h"));
  // A shut queue refuses every put, and the pool threads end at once.
  scheduler.scheduler().worker().msg_queue()->deactivate();
  // activate still succeeds with the queue shut.
  ASSERT_TRUE(scheduler.activate(2, run_item));
  ASSERT_TRUE(scheduler.wait());

  EXPECT_EQ(0, item->runs);
  // The worker never ran, and the task is logged as failed with no "enqueuing again".
  EXPECT_EQ(1u, log.count(LM_DEBUG, "Task failed, id: 1, name: h, count: 1.\n")) << log.dump();
}

struct Check_Case {
  const char* label;
  std::function<bool(Scheduler&)> call;
  // Expected text of the single check failure that `call` must log.
  const char* condition;
};

void PrintTo(const Check_Case& c, std::ostream* os) { *os << c.label; }

class Checks : public ::testing::TestWithParam<Check_Case> {};

TEST_P(Checks, ViolatedPreconditionIsReportedAndRefused) {
  Log_Capture log;
  Scheduler scheduler(4);
  // Each misuse returns false and logs exactly one check failure carrying its condition.
  EXPECT_FALSE(GetParam().call(scheduler));
  EXPECT_EQ(1u, log.check_failures(GetParam().condition)) << log.dump();
}

// For second_activate the first activate succeeds and the second is refused. The && skips the
// second call if the first fails, and the count of 1 would then catch that first failure.
// no_worker passes an empty default-constructed Worker.
INSTANTIATE_TEST_SUITE_P(
    Preconditions, Checks,
    ::testing::Values(
        Check_Case{"no_threads", [](Scheduler& s) { return s.activate(0, run_item); },
                   "n_worker_threads(0) < 1"},
        Check_Case{"negative_threads", [](Scheduler& s) { return s.activate(-2, run_item); },
                   "n_worker_threads(-2) < 1"},
        Check_Case{"second_activate",
                   [](Scheduler& s) { return s.activate(1, run_item) && s.activate(1, run_item); },
                   "worker_ is true"},
        Check_Case{"no_worker", [](Scheduler& s) { return s.activate(1, Scheduler::Worker()); },
                   "worker is false"},
        Check_Case{"owner_limit_zero", [](Scheduler& s) { return s.enable_owner_limit(0); },
                   "limit_per_owner(0) < 1"},
        Check_Case{"null_params",
                   [](Scheduler& s) { return s.enqueue_task(nullptr, "a", 0, "n"); },
                   "params is NULL"}),
    [](const ::testing::TestParamInfo<Check_Case>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace scheduler_test
