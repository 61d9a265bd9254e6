// Dispatch rules: limits in flight, order within and across owners, and
// the put-back of a task refused by call_able.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "scheduler_items.h"
#include "support/log_capture.h"

namespace scheduler_test {
namespace {

// One instance of the owner-limit test: `label` names it in test output, and each entry of
// `limits` is passed to enable_owner_limit in order, so {3, 1} sets a loose limit first and a
// tight one after.
struct Owner_Limit_Case {
  const char* label;
  std::vector<unsigned int> limits;  // one enable_owner_limit call each
};

// Google Test prints a parameter through this overload in test names and failure messages, so only
// the label shows instead of a byte dump of the struct.
void PrintTo(const Owner_Limit_Case& c, std::ostream* os) { *os << c.label; }

class Owner_Limit : public ::testing::TestWithParam<Owner_Limit_Case> {};

// Six tasks alternate between two owners on four threads. The expected maxima of 1 per owner and 2
// overall show that the owner limit, not the thread count, caps the work, and that the two owners
// still run side by side.
TEST_P(Owner_Limit, OneTaskPerOwnerInFlightTwoOwnersInParallel) {
  // With a rendezvous of 2, the first task holds until a second one runs with it. If the two
  // owners could not overlap, the first task would only go on after the probe's 10 s guard, and
  // max_total would stay 1.
  Probe probe(2);  // the first task waits for one of the other owner
  Scheduler scheduler(16);
  for (unsigned int limit : GetParam().limits) ASSERT_TRUE(scheduler.enable_owner_limit(limit));
  std::vector<Item_Ptr> items;
  // disk-b's tasks last longer, so a pass run by a disk-a completion
  // finds a disk-b task still in flight.
  for (int i = 0; i < 6; ++i) {
    // Even indexes go to disk-a and odd ones to disk-b: seq 0, 2 and 4 against 1, 3 and 5.
    const std::string owner = i % 2 == 0 ? "disk-a" : "disk-b";
    items.push_back(make_item(owner, i, &probe));
    items.back()->sleep_ms = i % 2 == 0 ? 5 : 40;
    ASSERT_TRUE(scheduler.enqueue_task(items.back(), owner.c_str(), 0, "chunk"));
  }
  // Four threads are more than the two owners can use at limit 1, so a third task in flight would
  // mean the limit was broken.
  ASSERT_TRUE(scheduler.activate(4, run_item));
  ASSERT_TRUE(scheduler.wait());

  EXPECT_EQ(1, probe.max_owner("disk-a"));
  EXPECT_EQ(1, probe.max_owner("disk-b"));
  EXPECT_EQ(2, probe.max_total());
  // Each item runs exactly once, so no task is lost or run twice while limited tasks wait.
  for (const Item_Ptr& item : items) EXPECT_EQ(1, item->runs) << item->seq;
}

INSTANTIATE_TEST_SUITE_P(Limits, Owner_Limit,
                         ::testing::Values(Owner_Limit_Case{"one", {1}},
                                           Owner_Limit_Case{"loosest_first", {3, 1}}),
                         [](const ::testing::TestParamInfo<Owner_Limit_Case>& info) {
                           // The instance is named after its label, for example
                           // Limits/Owner_Limit.OneTaskPerOwnerInFlightTwoOwnersInParallel/loosest_first.
                           return std::string(info.param.label);
                         });

// Tasks with a null owner and with an empty owner alternate. Each item reports owner "" to the
// probe, whatever owner the scheduler was given.
TEST(Dispatch, NullAndEmptyOwnerShareOneQueueAndOneCount) {
  Probe probe;
  Scheduler scheduler(16);
  ASSERT_TRUE(scheduler.enable_owner_limit(1));
  std::vector<Item_Ptr> items;
  for (int i = 0; i < 4; ++i) {
    items.push_back(make_item("", i, &probe));
    if (i % 2 == 0) {
      ASSERT_TRUE(scheduler.enqueue_task(items.back(), nullptr, 0, "none"));
    } else {
      ASSERT_TRUE(scheduler.enqueue_task(items.back(), "", 0, "empty"));
    }
  }
  // Two threads could run a null-owner task and an empty-owner task together if they were counted
  // apart; the probe would then see 2 for "" under limit 1.
  ASSERT_TRUE(scheduler.activate(2, run_item));
  ASSERT_TRUE(scheduler.wait());

  EXPECT_EQ(1, probe.max_owner(""));
  // One FIFO over both spellings: 0 and 2 went in as null, 1 and 3 as empty, and they start as 0,
  // 1, 2, 3.
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), probe.order());
}

TEST(Dispatch, FirstInFirstOutWithinOwnerOwnersInAscendingOrder) {
  // One thread: every pass serves the smallest owner name that has work.
  Probe probe;
  Scheduler scheduler(16);
  // Owner a holds 1, 4 and 5, owner b holds 0 and 3, and owner c holds 2, so ascending owners with
  // FIFO inside each give 1, 4, 5, 0, 3, 2.
  const std::vector<std::pair<const char*, int>> batch = {
      {"b", 0}, {"a", 1}, {"c", 2}, {"b", 3}, {"a", 4}, {"a", 5}};
  std::vector<Item_Ptr> items;
  for (const auto& entry : batch) {
    items.push_back(make_item(entry.first, entry.second, &probe));
    ASSERT_TRUE(scheduler.enqueue_task(items.back(), entry.first, 0, "t"));
  }
  // A single thread makes the start order the dispatch order.
  ASSERT_TRUE(scheduler.activate(1, run_item));
  ASSERT_TRUE(scheduler.wait());

  EXPECT_EQ((std::vector<int>{1, 4, 5, 0, 3, 2}), probe.order());
}

// Refuses call_able once for the task of a given name and counts breaks.
class Refuse_Once : public Queue_Strategy<Scheduler::Thread_Task_Impl> {
 public:
  // `breaks` is dereferenced on each break notification, so the counter must outlive the strategy.
  // In the test it is declared before the scheduler that owns the strategy, so it does.
  explicit Refuse_Once(std::string name, int* breaks) : name_(std::move(name)), breaks_(breaks) {}

 protected:
  // Enqueue and dequeue are always allowed, so only call_able changes how the tasks flow.
  bool enqueue_able_i(const task_ptr&) override { return true; }
  bool dequeue_able_i(const task_ptr&) override { return true; }
  // Only the first call_able for a task named `name_` is refused. `refused_` then stays set, so
  // the put-back copy and every later task pass.
  bool call_able_i(const task_ptr& task) override {
    if (refused_ || task->name() != name_) return true;
    refused_ = true;
    return false;
  }
  // The test expects exactly one break: the single refusal.
  void notify_break_i(const task_ptr& task) override { ++*breaks_; }
  void notify_enqueued_i(const task_ptr&) override {}
  void notify_dequeued_i(const task_ptr&) override {}
  void notify_finished_i(const task_ptr&) override {}

 private:
  std::string name_;
  int* breaks_;
  // Never reset, so a strategy refuses at most once over its life.
  bool refused_ = false;
};

TEST(Dispatch, TaskRefusedByCallAbleGoesBehindItsOwnersOthers) {
  Log_Capture log;
  Probe probe;
  int breaks = 0;
  Scheduler scheduler(16);
  // With limit 1, owner "a" has at most one task in flight, so the put-back a1 must wait behind a2
  // and a3 one at a time.
  ASSERT_TRUE(scheduler.enable_owner_limit(1));
  std::unique_ptr<Queue_Strategy<Scheduler::Thread_Task_Impl>> refuse(
      new Refuse_Once("a1", &breaks));
  // Ownership moves into the scheduler's strategy chain; `refuse` is empty afterwards.
  ASSERT_TRUE(scheduler.scheduler().strategy().add_strategy(std::move(refuse)));
  // "0" sorts first: its task is in flight when a1 is refused, and its
  // completion starts the next pass. The refusal ends the pass, so "b"
  // waits for that completion too.
  std::vector<Item_Ptr> items = {make_item("0", 0, &probe), make_item("a", 1, &probe),
                                 make_item("a", 2, &probe), make_item("a", 3, &probe),
                                 make_item("b", 4, &probe)};
  // The 40 ms keep z in flight while a1 is refused, so z's completion is what starts the next
  // pass.
  items[0]->sleep_ms = 40;
  ASSERT_TRUE(scheduler.enqueue_task(items[0], "0", 0, "z"));
  ASSERT_TRUE(scheduler.enqueue_task(items[1], "a", 0, "a1"));
  ASSERT_TRUE(scheduler.enqueue_task(items[2], "a", 0, "a2"));
  ASSERT_TRUE(scheduler.enqueue_task(items[3], "a", 0, "a3"));
  ASSERT_TRUE(scheduler.enqueue_task(items[4], "b", 0, "b1"));
  // Two threads: z takes one, and a1 is offered the other and refused.
  ASSERT_TRUE(scheduler.activate(2, run_item));
  ASSERT_TRUE(scheduler.wait());

  // a1 went in first but starts last: the put-back placed it behind a2 and a3 of its own owner.
  EXPECT_EQ((std::vector<int>{2, 3, 1}), probe.order("a"));
  EXPECT_EQ(0, probe.order().front());
  EXPECT_EQ(1, breaks);
  // The refused offer did not run the worker; a1 runs once, later.
  EXPECT_EQ(1, items[1]->runs);
  std::vector<std::string> texts;
  for (const Log_Capture::Line& line : log.lines()) texts.push_back(line.text);
  // Index of the first captured line equal to `text`, or texts.size() when there is none.
  auto at = [&texts](const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) - texts.begin();
  };
  // b1 may only start after z has finished, because the refusal ended the pass in which b1 would
  // have gone.
  EXPECT_LT(at("Task succeeded, id: 1, name: z, count: 1.\n"),
            at("Processing task, id: 5, name b1, count: 1.\n"))
      << log.dump();
  // The put-back gave a1 a fresh id without counting another enqueue.
  EXPECT_EQ(1u, log.count(LM_DEBUG, "Enqueueing task, id: 2, name: a1, count: 1.\n")) << log.dump();
  // Ids go z 1, a1 2, a2 3, a3 4, b1 5, so the put-back a1 gets 6. It is processed and succeeds
  // under id 6 while its enqueue is logged once, under id 2.
  EXPECT_EQ(1u, log.count(LM_DEBUG, "Processing task, id: 6, name a1, count: 1.\n")) << log.dump();
  EXPECT_EQ(1u, log.count(LM_DEBUG, "Task succeeded, id: 6, name: a1, count: 1.\n")) << log.dump();
}

// One shared-limit case: `weight_limit` is the text for enable_weight_limit, or null to leave
// weights off; `weight` goes on every task; `expected_max` is both the probe rendezvous and the
// expected peak.
struct Shared_Limit_Case {
  const char* label;
  const char* weight_limit;  // enable_weight_limit, when set
  bool global_mutex;
  int weight;
  int expected_max;
};

void PrintTo(const Shared_Limit_Case& c, std::ostream* os) { *os << c.label; }

class Shared_Limit : public ::testing::TestWithParam<Shared_Limit_Case> {};

TEST_P(Shared_Limit, CapsTasksInFlightAcrossOwners) {
  const Shared_Limit_Case& c = GetParam();
  // The first items wait until `expected_max` run together. A cap tighter than expected therefore
  // leaves max_total short, and a looser one pushes it higher.
  Probe probe(c.expected_max);
  Scheduler scheduler(16);
  if (c.weight_limit != nullptr) {
    ASSERT_TRUE(scheduler.enable_weight_limit(c.weight_limit));
  }
  if (c.global_mutex) {
    ASSERT_TRUE(scheduler.enable_global_mutex());
  }
  std::vector<Item_Ptr> items;
  for (int i = 0; i < 8; ++i) {
    // Owners disk-0 to disk-3 get two tasks each, with no owner limit, so only the shared caps can
    // hold the count below the four threads.
    const std::string owner = "disk-" + std::to_string(i % 4);
    items.push_back(make_item(owner, i, &probe));
    ASSERT_TRUE(scheduler.enqueue_task(items.back(), owner.c_str(), c.weight, "w"));
  }
  ASSERT_TRUE(scheduler.activate(4, run_item));
  ASSERT_TRUE(scheduler.wait());

  EXPECT_EQ(c.expected_max, probe.max_total());
  for (const Item_Ptr& item : items) EXPECT_EQ(1, item->runs) << item->seq;
}

// With weight limit 2, weight 1 allows two tasks at once, weight 2 allows one, and weight 3 is
// over the limit yet each task still runs once, alone. The global mutex allows one; with no limit
// the four threads are the cap.
INSTANTIATE_TEST_SUITE_P(
    Limits, Shared_Limit,
    ::testing::Values(Shared_Limit_Case{"threads_only", nullptr, false, 1, 4},
                      Shared_Limit_Case{"two_light_tasks", "2", false, 1, 2},
                      Shared_Limit_Case{"one_heavy_task", "2", false, 2, 1},
                      Shared_Limit_Case{"heavier_than_limit", "2", false, 3, 1},
                      Shared_Limit_Case{"global_mutex", nullptr, true, 1, 1}),
    [](const ::testing::TestParamInfo<Shared_Limit_Case>& info) {
      return std::string(info.param.label);
    });

// Empty, non-numeric, zero, negative and suffixed texts are each refused and logged once. The
// captured log grows across the loop, but every message names its own text.
TEST(Dispatch, WeightLimitMustBeAPositiveNumber) {
  Log_Capture log;
  Scheduler scheduler(4);
  for (const char* text : {"", "x", "0", "-3", "2k"}) {
    EXPECT_FALSE(scheduler.enable_weight_limit(text)) << text;
    EXPECT_EQ(1u, log.count(LM_ERROR, std::string("Invalid weight limit: ") + text + ".\n"));
  }
}

}  // namespace
}  // namespace scheduler_test
