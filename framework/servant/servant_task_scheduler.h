// Runs servant tasks: each enqueued task is one JSON-RPC call of the
// scheduler's method in a fresh servant process (cloudos-servant), which
// reads the request line on stdin and answers one line on stdout.
//
// - activate(n, startup, result) starts n dispatcher threads; at most n
//   servants run at once, and at most the owner limit per task owner.
// - Before each servant is spawned, the start-up callback shapes it
//   (program, environment, LD_LIBRARY_PATH, log). A refused start-up ends
//   the task with a JSON-RPC error, without retry.
// - The result callback gets each task's reply: the servant's response or
//   error, or, when the servant died without answering, an error -32603
//   naming its exit status. Only such a death is retried (count, interval).
//   An answer to another request (a well-formed reply with another id) is
//   a protocol error -32603, never retried: the task may have run.
// - The stop callback is polled while dispatching and, every
//   Child_Process::WATCH_INTERVAL_MS, while servants run; once it answers
//   true no further servant is started. Running servants get a grace
//   period to end by themselves (they see the job's cancel in its activity
//   record), then SIGTERM, then SIGKILL (to their process group); a servant
//   so ended gets the error -32603 "... was ended after the stop: ...". A
//   servant that answered but does not end is ended the same way, counted
//   from its answer, which is delivered as it came.
// - With the global mutex on, result callbacks never run concurrently.
// - A servant's stderr goes to its log callback (else the process log),
//   each line prefixed with the task name, at the line's own level.
//
// Configure and enqueue before activate(); the callbacks run on the
// dispatcher threads. The destructor stops dispatching and waits.
#ifndef FRAMEWORK_SERVANT_SERVANT_TASK_SCHEDULER_H
#define FRAMEWORK_SERVANT_SERVANT_TASK_SCHEDULER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/jsonrpc/json_rpc.h"
#include "framework/json/json.h"
#include "framework/servant/child_process.h"
#include "framework/servant/servant.h"

class Servant_Task_Scheduler {
 public:
  using Startup_Callback = std::function<bool(Servant& servant, const json::Value& params)>;
  // Returns the task's code (0 success, 1 failed, ...), logged only.
  using Result_Callback = std::function<int(const std::shared_ptr<JSON_RPC_Object>& reply)>;
  using Stop_Callback = std::function<bool()>;
  // True while the servant of a task (given its params) must not be
  // killed: it is bringing disks back to their content before the task.
  using Kill_Guard = std::function<bool(const json::Value& params)>;

  struct Stats {
    int spawned = 0;     // servant processes started
    int retried = 0;     // deaths without answer that were retried
    int answered = 0;    // tasks whose servant answered
    int died = 0;        // tasks given up after their servant died
    int refused = 0;     // tasks whose start-up failed
    int dropped = 0;     // tasks never dispatched because of the stop callback
    int ended = 0;       // servants the scheduler ended (signalled)
    int protocol = 0;    // tasks whose servant answered another request
  };

  // After a stop: seconds a running servant may take to end by itself
  // before SIGTERM, and seconds from SIGTERM to SIGKILL.
  static const int DEFAULT_STOP_GRACE = 120;
  static const int DEFAULT_TERM_GRACE = 10;
  // While its kill guard holds, a servant gets no SIGKILL for up to this
  // many seconds after its SIGTERM (time for a rollback of large disks).
  static const int KILL_HOLD_LIMIT = 4 * 3600;

  // A scheduler of at most `count` tasks calling `method`.
  Servant_Task_Scheduler(const std::string& method, std::size_t count);
  ~Servant_Task_Scheduler();
  Servant_Task_Scheduler(const Servant_Task_Scheduler&) = delete;
  Servant_Task_Scheduler& operator=(const Servant_Task_Scheduler&) = delete;

  // At most `limit` (>= 1) servants of one owner at once.
  bool enable_owner_limit(int limit);
  // A servant that dies without answering is started again up to `count`
  // times, `interval` seconds apart (both >= 0).
  bool enable_retry(int count, int interval);
  bool enable_global_mutex();
  // After a stop, running servants get `grace` seconds, then SIGTERM, then
  // `term_grace` seconds more before SIGKILL (both >= 0).
  bool set_stop_grace(int grace, int term_grace);
  bool register_stop_callback(const Stop_Callback& callback);
  // After a stop, a servant whose guard holds is not killed (see
  // KILL_HOLD_LIMIT); a kill past the limit is logged as cutting it off.
  bool register_kill_guard(const Kill_Guard& guard);

  // Queues a task: its params object, owner (for the owner limit), weight
  // (higher first; equal weights in queue order), name (of the servant and
  // its log lines) and id (of the JSON-RPC request; the task's number when
  // empty). False (logged) when the queue is full or already active.
  bool enqueue_task(const json::Value& params, const std::string& owner, int weight,
                    const std::string& name, const std::string& id);

  // Starts `threads` (>= 1) dispatchers. False (logged) when already
  // active or a thread cannot start.
  bool activate(int threads, const Startup_Callback& startup, const Result_Callback& result);

  // True from activate() until every dispatcher has ended.
  bool is_running() const;
  // Waits until every dispatcher has ended and every servant is reaped.
  // True once activated, after a stop too: each task's outcome went to the
  // result callback, and stats().dropped counts the tasks a stop left
  // unstarted. False when never activated (as Thread_Task_Scheduler).
  bool wait();

  Stats stats() const;

 private:
  struct Task {
    json::Value params;
    std::string owner;
    int weight = 0;
    std::string name;
    json::Value rpc_id;
    int attempts = 0;
    std::time_t not_before = 0;
  };

  void dispatch_i();
  // Under mutex_: polls the stop callback; true once stopped.
  bool stop_requested_i();
  // Under mutex_: ends dispatching and drops the pending tasks.
  void stop_i();
  // The wait of a running servant after a stop, or after its answer came
  // (`answered`, when not zero): signals it on time; false once it is past
  // saving (its pipes are then abandoned).
  struct Watch {
    int signals_sent = 0;  // 1 after SIGTERM, 2 after SIGKILL
    bool held = false;     // the kill guard held the SIGKILL back
    std::chrono::steady_clock::time_point killed;
  };
  bool watch_i(Child_Process& child, const Task& task,
               std::chrono::steady_clock::time_point answered, Watch& watch);
  // One servant for `task`; true when it must be retried.
  bool run_attempt_i(Task& task);
  void deliver_i(const std::shared_ptr<JSON_RPC_Object>& reply, const Task& task);

  const std::string method_;
  const std::size_t capacity_;
  int owner_limit_ = 0;
  int retry_count_ = 0;
  int retry_interval_ = 0;
  int stop_grace_ = DEFAULT_STOP_GRACE;
  int term_grace_ = DEFAULT_TERM_GRACE;
  bool global_mutex_ = false;
  Stop_Callback stop_;
  Kill_Guard kill_guard_;
  Startup_Callback startup_;
  Result_Callback result_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> pending_;
  std::map<std::string, int> owner_running_;
  std::size_t enqueued_ = 0;
  int in_flight_ = 0;
  int running_threads_ = 0;
  bool activated_ = false;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point stop_time_;
  Stats stats_;
  std::vector<std::thread> threads_;
  std::mutex result_mutex_;
};

#endif
