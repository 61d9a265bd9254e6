/*
 * Runs queued tasks in servant processes on a pool of dispatcher threads that share one mutex, a
 * weight-sorted deque of pending tasks and per-owner counters. Each dispatcher takes the first
 * eligible task and runs one attempt without the lock. An attempt sends one request line and keeps
 * the first non-blank stdout line as the answer, while stderr lines go to the log. The answer is
 * then delivered, or the task is requeued for a retry. While a servant runs, watch_i is polled to
 * signal it after a stop or after its answer. stop_i drops the pending tasks and wakes every
 * waiting dispatcher.
 */
#include "framework/servant/servant_task_scheduler.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_unistd.h>

#include "framework/log/check.h"
#include "framework/servant/child_process.h"
#include "framework/servant/servant_log.h"

namespace {

// How often an idle dispatcher asks the stop callback again.
const std::chrono::milliseconds POLL_INTERVAL(200);

// Builds a record stamped with the current time and this process's pid, so a servant's line
// reaches the callback like any local record. Without a callback, the line goes to the process
// log.
void log_to(const std::shared_ptr<ACE_Log_Msg_Callback>& log, ACE_Log_Priority level,
            const std::string& text) {
  if (log) {
    ACE_Log_Record record(level, ACE_OS::gettimeofday(), ACE_OS::getpid());
    record.msg_data(text.c_str());
    log->log(record);
  } else {
    ACE_DEBUG((level, "%s", text.c_str()));
  }
}

}  // namespace

Servant_Task_Scheduler::Servant_Task_Scheduler(const std::string& method, std::size_t count)
    : method_(method), capacity_(count) {}

// The stop is set under the lock, so dispatchers leave their loop. The joins run outside it
// because a dispatcher needs the mutex to finish.
Servant_Task_Scheduler::~Servant_Task_Scheduler() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_i();
  }
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

// Each setter refuses once activated, so settings never change while dispatchers run.
bool Servant_Task_Scheduler::enable_owner_limit(int limit) {
  CHECK_GE_RETURN(limit, 1, false);
  std::lock_guard<std::mutex> guard(mutex_);
  CHECK_FALSE_RETURN(activated_, false);
  owner_limit_ = limit;
  return true;
}

bool Servant_Task_Scheduler::enable_retry(int count, int interval) {
  CHECK_GE_RETURN(count, 0, false);
  CHECK_GE_RETURN(interval, 0, false);
  std::lock_guard<std::mutex> guard(mutex_);
  CHECK_FALSE_RETURN(activated_, false);
  retry_count_ = count;
  retry_interval_ = interval;
  return true;
}

bool Servant_Task_Scheduler::enable_global_mutex() {
  std::lock_guard<std::mutex> guard(mutex_);
  CHECK_FALSE_RETURN(activated_, false);
  global_mutex_ = true;
  return true;
}

bool Servant_Task_Scheduler::set_stop_grace(int grace, int term_grace) {
  CHECK_GE_RETURN(grace, 0, false);
  CHECK_GE_RETURN(term_grace, 0, false);
  std::lock_guard<std::mutex> guard(mutex_);
  CHECK_FALSE_RETURN(activated_, false);
  stop_grace_ = grace;
  term_grace_ = term_grace;
  return true;
}

bool Servant_Task_Scheduler::register_stop_callback(const Stop_Callback& callback) {
  std::lock_guard<std::mutex> guard(mutex_);
  CHECK_FALSE_RETURN(activated_, false);
  stop_ = callback;
  return true;
}

bool Servant_Task_Scheduler::register_kill_guard(const Kill_Guard& guard) {
  std::lock_guard<std::mutex> lock(mutex_);
  CHECK_FALSE_RETURN(activated_, false);
  kill_guard_ = guard;
  return true;
}

bool Servant_Task_Scheduler::enqueue_task(const json::Value& params, const std::string& owner,
                                          int weight, const std::string& name,
                                          const std::string& id) {
  std::lock_guard<std::mutex> guard(mutex_);
  CHECK_FALSE_RETURN(activated_, false);
  // enqueued_ counts every task ever queued, not the current queue length: with count 3, the
  // fourth call fails.
  if (enqueued_ >= capacity_) {
    ACE_ERROR((LM_ERROR, "Failed to enqueue servant task %s: the queue holds %B tasks already.\n",
               name.c_str(), capacity_));
    return false;
  }
  Task task;
  task.params = params;
  task.owner = owner;
  task.weight = weight;
  task.name = name;
  ++enqueued_;
  // The default id is the task's 1-based queue number, so the third task gets id 3.
  task.rpc_id = id.empty() ? json::Value(static_cast<std::uint64_t>(enqueued_)) : json::Value(id);
  pending_.push_back(std::move(task));
  return true;
}

bool Servant_Task_Scheduler::activate(int threads, const Startup_Callback& startup,
                                      const Result_Callback& result) {
  CHECK_GE_RETURN(threads, 1, false);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    CHECK_FALSE_RETURN(activated_, false);
    activated_ = true;
    startup_ = startup;
    result_ = result;
    // The sort is stable, so equal weights keep queue order: weights 1, 5, 1 run as 5, then the
    // first 1, then the second 1.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Task& a, const Task& b) { return a.weight > b.weight; });
    // Set before any thread starts, so is_running() is true at once; each dispatcher decrements it
    // when it leaves.
    running_threads_ = threads;
  }
  for (int i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { dispatch_i(); });
    } catch (const std::system_error& e) {
      ACE_ERROR((LM_ERROR, "Failed to start servant dispatcher thread: %s\n", e.what()));
      {
        std::lock_guard<std::mutex> guard(mutex_);
        // Subtracts the threads that never started. For 4 threads failing at i=2, 2 are
        // subtracted; the two started threads see the stop and decrement the rest.
        running_threads_ -= threads - i;
        stop_i();
      }
      return false;
    }
  }
  return true;
}

bool Servant_Task_Scheduler::is_running() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return running_threads_ > 0;
}

// Joins without the lock, since dispatchers take it until they end.
bool Servant_Task_Scheduler::wait() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  std::lock_guard<std::mutex> guard(mutex_);
  return activated_;
}

Servant_Task_Scheduler::Stats Servant_Task_Scheduler::stats() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return stats_;
}

// stop_ runs under mutex_, so it must not call a scheduler method that takes the lock. A throwing
// callback counts as no stop.
bool Servant_Task_Scheduler::stop_requested_i() {
  if (stopped_) return true;
  bool stop = false;
  try {
    stop = stop_ && stop_();
  } catch (...) {
    stop = false;
  }
  if (stop) {
    if (!pending_.empty()) {
      ACE_DEBUG((LM_INFO, "Servant dispatching stopped, %B tasks not started.\n", pending_.size()));
    }
    stop_i();
  }
  return stop;
}

// stop_time_ is the start of the grace countdown in watch_i; later calls change nothing.
void Servant_Task_Scheduler::stop_i() {
  if (stopped_) return;
  stopped_ = true;
  stop_time_ = std::chrono::steady_clock::now();
  stats_.dropped += static_cast<int>(pending_.size());
  pending_.clear();
  cv_.notify_all();
}

bool Servant_Task_Scheduler::watch_i(Child_Process& child, const Task& task,
                                     std::chrono::steady_clock::time_point answered,
                                     Watch& watch) {
  using Clock = std::chrono::steady_clock;
  // A true return lets communicate keep waiting. Before a stop and before an answer, there is
  // nothing to count.
  Clock::time_point from;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    bool stopped = stop_requested_i();
    if (!stopped && answered == Clock::time_point()) return true;
    // Whichever came first: the stop, or the answer.
    from = stopped && (answered == Clock::time_point() || stop_time_ < answered) ? stop_time_ : answered;
  }
  // With the defaults 120 and 10, stopped at T: SIGTERM at T+120, SIGKILL at T+130. While the kill
  // guard holds, the SIGKILL waits until up to T+130+14400.
  Clock::duration since = Clock::now() - from;
  const std::chrono::seconds grace(stop_grace_), term(term_grace_);
  if (watch.signals_sent == 0 && since >= grace) {
    ACE_ERROR((LM_WARNING, "Servant of task %s still runs %d seconds after %s: terminating it.\n",
               task.name.c_str(), stop_grace_, from == answered ? "its answer" : "the stop"));
    child.signal(SIGTERM);
    watch.signals_sent = 1;
  }
  if (watch.signals_sent == 1 && since >= grace + term) {
    // The guard is asked again at every poll past the term grace, so a rollback that ends lets the
    // SIGKILL go out at the next poll.
    bool guarded = kill_guard_ && kill_guard_(task.params);
    if (guarded && since < grace + term + std::chrono::seconds(KILL_HOLD_LIMIT)) {
      if (!watch.held) {
        ACE_ERROR((LM_WARNING, "Servant of task %s is rolling back its disks: it is not killed before it ends "
                   "(at most %d seconds more).\n", task.name.c_str(), KILL_HOLD_LIMIT));
        watch.held = true;
      }
      return true;
    }
    if (guarded) {
      ACE_ERROR((LM_ERROR,
                 "Servant of task %s is killed while it rolls back its disks: they are left half rolled back; its "
                 "rollback snapshots stay, and the next restore of the VM rolls back to them first.\n",
                 task.name.c_str()));
    } else {
      ACE_ERROR((LM_WARNING, "Servant of task %s ignored SIGTERM for %d seconds: killing it.\n",
                 task.name.c_str(), term_grace_));
    }
    child.signal(SIGKILL);
    watch.signals_sent = 2;
    watch.killed = Clock::now();
  }
  // Killed, yet its output stays open: something else holds the pipes.
  return !(watch.signals_sent == 2 && Clock::now() - watch.killed >= term + std::chrono::seconds(1));
}

// Holds mutex_ except while an attempt runs, so queue, counters and stats change only under the
// lock.
void Servant_Task_Scheduler::dispatch_i() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    stop_requested_i();
    if (pending_.empty()) {
      // A running task may still come back for a retry.
      if (in_flight_ == 0 || stopped_) break;
      cv_.wait_for(lock, POLL_INTERVAL);
      continue;
    }
    std::time_t now = std::time(nullptr);
    // Takes the first task in queue order that is due and whose owner is below the limit. With
    // limit 1 and a servant of owner A running, A's tasks are skipped and B's next task is taken.
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Task& t) {
      return t.not_before <= now && (owner_limit_ <= 0 || owner_running_[t.owner] < owner_limit_);
    });
    if (it == pending_.end()) {
      cv_.wait_for(lock, POLL_INTERVAL);
      continue;
    }
    Task task = std::move(*it);
    pending_.erase(it);
    // Counted before the unlock, so other dispatchers see this owner's slot as taken.
    ++owner_running_[task.owner];
    ++in_flight_;
    lock.unlock();
    bool retry = run_attempt_i(task);
    lock.lock();
    --owner_running_[task.owner];
    --in_flight_;
    if (retry) {
      // Put back at the front, ahead of lower weights, but not due for retry_interval_ seconds, so
      // dispatchers poll past it until then.
      task.not_before = std::time(nullptr) + retry_interval_;
      ++stats_.retried;
      pending_.push_front(std::move(task));
    }
    // An owner slot was freed, or the queue changed, so waiters look again.
    cv_.notify_all();
  }
  // Still under the lock here, since the loop leaves with it held.
  --running_threads_;
}

// Returns true only when the servant died without a valid answer, no stop came and attempts <=
// retry_count_. With count 2, attempts 1 and 2 are retried and a third death is final, so there
// are 3 runs at most.
bool Servant_Task_Scheduler::run_attempt_i(Task& task) {
  ++task.attempts;
  auto fail = [&](int code, const std::string& message) {
    deliver_i(std::make_shared<JSON_RPC_Error>(task.rpc_id, code, message), task);
  };

  Servant servant;
  // A fresh Servant for each attempt, so the start-up callback always starts from the defaults.
  servant.reset(Servant::STARTER, nullptr, nullptr, nullptr, task.name);
  bool prepared = false;
  try {
    // No callback accepts the defaults; a throw counts as a refusal.
    prepared = !startup_ || startup_(servant, task.params);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Servant start-up of task %s threw: %s\n", task.name.c_str(), e.what()));
  }
  Child_Process::Options command;
  Child_Process child;
  if (!prepared || !servant.command(command) || !child.spawn(command)) {
    ACE_ERROR((LM_ERROR, "Failed to start servant of task %s.\n", task.name.c_str()));
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++stats_.refused;
    }
    fail(JSON_RPC_INTERNAL_ERROR, "Failed to start servant of task " + task.name + ".");
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++stats_.spawned;
  }
  ACE_DEBUG((LM_DEBUG, "Servant task %s started as process %d (attempt %d).\n", task.name.c_str(),
             static_cast<int>(child.pid()), task.attempts));

  JSON_RPC_Request request(method_, task.params, task.rpc_id);
  std::string input = json::dump(request.dump()) + "\n";
  std::string answer;
  const std::shared_ptr<ACE_Log_Msg_Callback>& log = servant.log_msg_callback();
  Watch watch;
  std::chrono::steady_clock::time_point answered;
  child.communicate(
      input,
      [&](const std::string& line) {
        // Only the first non-blank stdout line is the answer; later lines are ignored.
        if (answer.empty() && line.find_first_not_of(" \t\r") != std::string::npos) {
          answer = line;
          answered = std::chrono::steady_clock::now();
        }
      },
      [&](const std::string& line) {
        std::string text;
        ACE_Log_Priority level = servant_log::parse_line(line, text);
        log_to(log, level, task.name + ": " + text + "\n");
      },
      [&] { return watch_i(child, task, answered, watch); });

  std::shared_ptr<JSON_RPC_Object> reply;
  json::Value value;
  // Unparseable text leaves reply null, and the attempt is handled as a death or an ending below.
  if (!answer.empty() && json::load(answer, value)) reply = JSON_RPC_Object::parse(value);
  if (reply && (reply->is_response() || reply->is_error())) {
    // A reply to another id is not retried, because the task may already have run.
    if (reply->id() != task.rpc_id) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        ++stats_.protocol;
      }
      std::string message = "Servant of task " + task.name + " answered another request (id " +
                            json::dump(reply->id()) + ", expected " + json::dump(task.rpc_id) + ").";
      ACE_ERROR((LM_ERROR, "%s\n", message.c_str()));
      fail(JSON_RPC_INTERNAL_ERROR, message);
      return false;
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++stats_.answered;
    }
    // A failing exit status after a valid answer is only logged; the reply is still delivered.
    if (!Child_Process::succeeded(child.status())) {
      ACE_DEBUG((LM_WARNING, "Servant of task %s answered, then ended with %s.\n",
                 task.name.c_str(), Child_Process::describe(child.status()).c_str()));
    }
    // A servant signalled after answering counts as both answered and ended.
    if (watch.signals_sent > 0) {
      std::lock_guard<std::mutex> guard(mutex_);
      ++stats_.ended;
    }
    deliver_i(reply, task);
    return false;
  }

  // Reached when no valid reply came: no answer, bad JSON, or a JSON-RPC object that is neither a
  // response nor an error.
  std::string how = Child_Process::describe(child.status());
  if (watch.signals_sent > 0) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++stats_.ended;
    }
    // A non-empty answer here was invalid; an empty one means the servant was ended before
    // answering.
    std::string after = answer.empty() ? "the stop" : "an invalid answer";
    std::string message = "Servant of task " + task.name + " was ended after " + after + ": " + how + ".";
    ACE_ERROR((LM_ERROR, "%s\n", message.c_str()));
    fail(JSON_RPC_INTERNAL_ERROR, message);
    return false;
  }
  if (!answer.empty()) how += ", after an invalid answer";
  bool retry = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    retry = !stopped_ && task.attempts <= retry_count_;
    if (!retry) ++stats_.died;
  }
  if (retry) {
    ACE_ERROR((LM_WARNING, "Servant of task %s died without answering: %s; retry %d of %d in %d seconds.\n",
               task.name.c_str(), how.c_str(), task.attempts, retry_count_, retry_interval_));
    return true;
  }
  ACE_ERROR((LM_ERROR, "Servant of task %s died without answering: %s.\n", task.name.c_str(),
             how.c_str()));
  fail(JSON_RPC_INTERNAL_ERROR, "Servant of task " + task.name + " died without answering: " + how + ".");
  return false;
}

// result_mutex_ is locked only with the global mutex on, so that result callbacks on different
// dispatchers never run at once. A throwing callback is logged with code -1.
void Servant_Task_Scheduler::deliver_i(const std::shared_ptr<JSON_RPC_Object>& reply,
                                       const Task& task) {
  if (!result_) return;
  std::unique_lock<std::mutex> guard(result_mutex_, std::defer_lock);
  if (global_mutex_) guard.lock();
  int code = -1;
  try {
    code = result_(reply);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Result callback of servant task %s threw: %s\n", task.name.c_str(),
               e.what()));
  }
  ACE_DEBUG((LM_DEBUG, "Servant task %s ended with code %d.\n", task.name.c_str(), code));
}
