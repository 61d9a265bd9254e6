// Real servant processes: cloudos-servant answering one request, and the
// servant task scheduler spawning them with the test plug-in's handler.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <ace/Log_Record.h>

#include "cloudos/servant/utils_servant.h"
#include "framework/jsonrpc/json_rpc.h"
#include "framework/records/job_activity.h"
#include "framework/servant/child_process.h"
#include "framework/servant/servant.h"
#include "framework/servant/servant_task_scheduler.h"
#include "servant/process_fixture.h"
#include "support/log_capture.h"

namespace {

// Runs cloudos-servant with `module` on one request line; its stdout lines.
std::vector<std::string> run_servant(const Process_Fixture& home, const std::string& module,
                                     const std::string& line, int* status) {
  // cloudos-servant is started with a fixed name "t", the chosen module and the fixture's config.
  Child_Process::Options options;
  options.program = CLOUDOS_SERVANT_PATH;
  options.args = {"--name", "t", "--module", module, "--config", home.config()};
  Child_Process child;
  std::vector<std::string> out;
  // A failed spawn is recorded as a test failure, but the function goes on and returns what it
  // read.
  EXPECT_TRUE(child.spawn(options));
  // Sends the request plus a newline and keeps each stdout line; stderr gets no handler.
  child.communicate(line + "\n", [&out](const std::string& l) { out.push_back(l); }, nullptr);
  *status = child.status();
  return out;
}

TEST(Cloudos_Servant, AnswersOneRequestLineWithOneLine) {
  Process_Fixture home;
  const std::string request =
      R"({"jsonrpc":"2.0","method":"cloudos.execute","params":{"action":"succeed","vm_id":"vm-1","bytes":5},"id":"vm-1"})";
  // Each row has a module, a request line and the expected answer. With `exact` false, only the
  // "error" member is compared, since messages of the real module may carry other fields.
  struct Row {
    std::string module;
    std::string line;
    json::Value expected;  // the whole answer, or only the error part when "error" is set
    bool exact;
  } rows[] = {
      {TEST_PLUGIN_PATH, request,
       json::Value::parse(R"({"jsonrpc":"2.0","id":"vm-1","result":{"code":0,"size":5,"vm_id":"vm-1","vm_name":"vm-1"}})"),
       true},
      {NO_HANDLER_MODULE_PATH, request,
       json::Object{{"code", -32603},
                    {"message", std::string("Module ") + NO_HANDLER_MODULE_PATH +
                                    " has no _make_JSON_RPC_CloudOS_Execute_Handler."},
                    {"data", nullptr}},
       false},
      // The module's own handler: malformed requests get JSON-RPC errors.
      {LIBCLOUDOS_PATH, request,
       json::Object{{"code", -32603}, {"message", "Invalid action."}, {"data", nullptr}}, false},
      {LIBCLOUDOS_PATH, R"({"jsonrpc":"2.0","method":"cloudos.execute","params":{"action":"Backup"},"id":5})",
       json::Object{{"code", -32603}, {"message", "Invalid action."}, {"data", nullptr}}, false},
      {LIBCLOUDOS_PATH, R"({"jsonrpc":"2.0","method":"cloudos.execute","params":["backup"],"id":6})",
       json::Object{{"code", -32602}, {"message", "Invalid params: params type must be object."}, {"data", nullptr}},
       false},
      {LIBCLOUDOS_PATH, R"({"jsonrpc":"2.0","method":"cloudos.execute","params":{"action":1},"id":7})",
       json::Object{{"code", -32602},
                    {"message", "Invalid params: 'action' is expected as string in params."},
                    {"data", nullptr}},
       false},
      {LIBCLOUDOS_PATH, R"({"jsonrpc":"2.0","method":"cloudos.execute","params":{"action":"backup"},"id":8})",
       json::Object{{"code", -32602}, {"message", "Invalid params"}, {"data", nullptr}}, false},
      {TEST_PLUGIN_PATH, R"({"jsonrpc":"2.0","method":"cloudos.other","params":{},"id":3})",
       json::Object{{"code", -32601}, {"message", "Method not found"}, {"data", nullptr}}, false},
      {TEST_PLUGIN_PATH, "hello",
       json::Object{{"code", -32700}, {"message", "Parse error"}, {"data", nullptr}}, false},
      {TEST_PLUGIN_PATH, R"({"jsonrpc":"2.0","result":1,"id":4})",
       json::Object{{"code", -32600}, {"message", "Invalid Request"}, {"data", nullptr}}, false},
  };
  // Each row runs a fresh servant process, and each must print exactly one line, success or error.
  for (const Row& row : rows) {
    int status = -1;
    std::vector<std::string> out = run_servant(home, row.module, row.line, &status);
    ASSERT_EQ(1u, out.size()) << row.line;
    json::Value answer = json::Value::parse(out[0]);
    if (row.exact) {
      EXPECT_EQ(row.expected, answer);
      // The exit status is checked only for the full success case.
      EXPECT_TRUE(Child_Process::succeeded(status));
    } else {
      EXPECT_EQ(row.expected, answer["error"]) << out[0];
    }
  }
  int status = -1;
  // A module path that does not load still gets a JSON-RPC error on the same request id. Only the
  // message prefix is fixed (find returns 0), since the loader's reason follows it.
  std::vector<std::string> out = run_servant(home, "/nonexistent/libnothing.so", request, &status);
  ASSERT_EQ(1u, out.size());
  json::Value answer = json::Value::parse(out[0]);
  EXPECT_EQ(-32603, answer["error"]["code"]);
  EXPECT_EQ(0u, answer["error"]["message"].get<std::string>().find(
                    "Failed to load module /nonexistent/libnothing.so: "));
  EXPECT_EQ("vm-1", answer["id"]);
}

// Collects the replies of a scheduler run.
class Replies {
 public:
  // The callback captures `this`, so the Replies must outlive the scheduler's use of it; each test
  // declares it before its scheduler. The mutex is there because the test runs the scheduler with
  // several threads.
  Servant_Task_Scheduler::Result_Callback callback() {
    return [this](const std::shared_ptr<JSON_RPC_Object>& reply) {
      std::lock_guard<std::mutex> guard(mutex_);
      replies_.push_back(reply);
      return 0;
    };
  }
  // First reply whose id equals `id`, or null when none matches.
  std::shared_ptr<JSON_RPC_Object> of(const json::Value& id) const {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& r : replies_) {
      if (r->id() == id) return r;
    }
    return nullptr;
  }
  size_t size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return replies_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<JSON_RPC_Object>> replies_;
};

// A log callback that keeps its records.
class Job_Log : public ACE_Log_Msg_Callback {
 public:
  // Keeps the level and text of each record so a test can ask afterwards for an exact line.
  void log(ACE_Log_Record& record) override {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back({static_cast<ACE_Log_Priority>(record.type()), record.msg_data()});
  }
  bool has(ACE_Log_Priority level, const std::string& text) const {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& l : lines_) {
      if (l.first == level && l.second == text) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<ACE_Log_Priority, std::string>> lines_;
};

// Builds the params object: `action` and `vm_id` are written last, so they replace any same keys
// in `extra`.
json::Object task(const std::string& action, const std::string& vm_id, json::Object extra = {}) {
  extra["action"] = action;
  extra["vm_id"] = vm_id;
  return extra;
}

TEST(Servant_Task_Scheduler, EachTaskIsOneServantItsStderrGoesToTheJobLog) {
  Process_Fixture home;
  auto job_log = std::make_shared<Job_Log>();
  Replies replies;
  // With capacity 2, the third enqueue below is refused, and the scheduler stays idle until
  // activate.
  Servant_Task_Scheduler scheduler("cloudos.execute", 2);
  ASSERT_TRUE(scheduler.enqueue_task(task("succeed", "vm-1", {{"log_error", "disk d1 is odd"}}),
                                     "host-1", 0, "web-1", "vm-1"));
  ASSERT_TRUE(scheduler.enqueue_task(task("fail", "vm-2"), "host-1", 0, "db-1", "vm-2"));
  EXPECT_FALSE(scheduler.enqueue_task(task("fail", "vm-3"), "host-1", 0, "db-2", "vm-3"));
  EXPECT_FALSE(scheduler.is_running());
  // The setup callback routes each servant's log to job_log and returns true so the servant is
  // started.
  ASSERT_TRUE(scheduler.activate(
      2,
      [&](Servant& servant, const json::Value& params) {
        servant.log_msg_callback(job_log);
        return true;
      },
      replies.callback()));
  EXPECT_TRUE(scheduler.wait());
  EXPECT_FALSE(scheduler.is_running());

  auto ok = JSON_RPC_Response::from(replies.of("vm-1"));
  auto failed = JSON_RPC_Response::from(replies.of("vm-2"));
  ASSERT_TRUE(ok && failed);
  // An action that fails still comes back as a response with code 1, not as a JSON-RPC error.
  EXPECT_EQ(0, ok->result()["code"]);
  EXPECT_EQ(1, failed->result()["code"]);
  EXPECT_EQ(2, scheduler.stats().spawned);
  EXPECT_EQ(0, scheduler.stats().retried);
  // The servant's stderr lands in the job log, prefixed with the task name and keeping its level.
  EXPECT_TRUE(job_log->has(LM_ERROR, "web-1: disk d1 is odd\n"));
  EXPECT_TRUE(job_log->has(LM_INFO, "web-1: test handler: succeed vm-1\n"));
  EXPECT_TRUE(job_log->has(LM_INFO, "db-1: test handler: fail vm-2\n"));
}

// Only a servant that died without answering is retried. A response (fail) or a handler's JSON-RPC
// error (error) is delivered after one spawn whatever the retry setting. die_once recovers with
// one retry; crash uses all its retries, three spawns for two retries, and then reports.
TEST(Servant_Task_Scheduler, RetriesOnlyAServantThatDiedWithoutAnswering) {
  Process_Fixture home;
  struct Row {
    const char* action;
    int retries;
    int spawned;
    int code;               // JSON-RPC error code, or 0 for a response
    const char* message;    // of the error
    int result_code;        // of the response
  } rows[] = {
      {"die_once", 1, 2, 0, "", 0},
      {"die_once", 0, 1, -32603, "Servant of task t died without answering: signal 9.", 0},
      {"crash", 2, 3, -32603, "Servant of task t died without answering: signal 6.", 0},
      {"exit", 1, 2, -32603, "Servant of task t died without answering: exit status 3.", 0},
      {"fail", 2, 1, 0, "", 1},
      {"error", 2, 1, -32602, "The test refused.", 0},
  };
  int n = 0;
  for (const Row& row : rows) {
    // Each row gets its own marker directory, so no row sees files left by an earlier one.
    std::string markers = home.make_dir("markers-" + std::to_string(n++));
    Replies replies;
    Servant_Task_Scheduler scheduler("cloudos.execute", 1);
    ASSERT_TRUE(scheduler.enable_retry(row.retries, 0));
    ASSERT_TRUE(scheduler.enqueue_task(
        task(row.action, "vm-1", {{"marker_dir", markers}, {"exit_status", 3}}), "h", 0, "t", ""));
    // A null setup starts the servant with the defaults the fixture installed.
    ASSERT_TRUE(scheduler.activate(1, nullptr, replies.callback()));
    EXPECT_TRUE(scheduler.wait()) << row.action;
    ASSERT_EQ(1u, replies.size()) << row.action;
    EXPECT_EQ(row.spawned, scheduler.stats().spawned) << row.action << " " << row.retries;
    // Without a task id the request carries the task's number.
    std::shared_ptr<JSON_RPC_Object> reply = replies.of(json::Value(1));
    ASSERT_TRUE(reply) << row.action;
    if (row.code != 0) {
      auto error = JSON_RPC_Error::from(reply);
      ASSERT_TRUE(error) << row.action;
      EXPECT_EQ(row.code, error->code()) << row.action;
      EXPECT_EQ(row.message, error->message()) << row.action;
    } else {
      auto response = JSON_RPC_Response::from(reply);
      ASSERT_TRUE(response) << row.action;
      EXPECT_EQ(row.result_code, response->result()["code"]) << row.action;
    }
  }
}

// The setup refuses the second servant, so its task ends with an error without a spawn and is not
// retried despite three retries allowed.
TEST(Servant_Task_Scheduler, ARefusedStartUpEndsTheTaskWithoutASpawn) {
  Process_Fixture home;
  Log_Capture log;
  Replies replies;
  Servant_Task_Scheduler scheduler("cloudos.execute", 2);
  ASSERT_TRUE(scheduler.enable_retry(3, 0));
  // The second task has no library version: a VM whose disks disagree.
  ASSERT_TRUE(scheduler.enqueue_task(task("succeed", "vm-1", {{"lib_version", "1.0"}}), "h", 0,
                                     "web-1", "vm-1"));
  ASSERT_TRUE(scheduler.enqueue_task(task("succeed", "vm-2", {{"lib_version", ""}}), "h", 0,
                                     "web-2", "vm-2"));
  ASSERT_TRUE(scheduler.activate(
      1,
      [](Servant& servant, const json::Value& params) {
        // init_servant's result decides the start: false for vm-2, whose lib_version is empty, and
        // that also logs the check failure expected below.
        return cloudos::init_servant(servant, params["vm_id"].get<std::string>(), nullptr,
                                     params["lib_version"].get<std::string>());
      },
      replies.callback()));
  EXPECT_TRUE(scheduler.wait());
  EXPECT_EQ(1, scheduler.stats().spawned);
  EXPECT_EQ(1, scheduler.stats().refused);
  ASSERT_TRUE(JSON_RPC_Response::from(replies.of("vm-1")));
  auto error = JSON_RPC_Error::from(replies.of("vm-2"));
  ASSERT_TRUE(error);
  EXPECT_EQ(-32603, error->code());
  EXPECT_EQ("Failed to start servant of task web-2.", error->message());
  EXPECT_EQ(1u, log.check_failures("lib_version is empty")) << log.dump();
}

TEST(Servant_Task_Scheduler, NoOwnerRunsMoreServantsThanItsLimit) {
  Process_Fixture home;
  std::string markers = home.make_dir("markers");
  std::string counts = home.make_dir("counts");
  {
    // Limit 1: while a-1 holds, a-2 waits although a thread is free for b-1.
    Replies replies;
    // Three tasks fit; two threads run them under owner limit 1.
    Servant_Task_Scheduler scheduler("cloudos.execute", 3);
    ASSERT_TRUE(scheduler.enable_owner_limit(1));
    json::Object common{{"marker_dir", markers}};
    ASSERT_TRUE(scheduler.enqueue_task(task("hold", "a-1", common), "host-a", 0, "a-1", "a-1"));
    ASSERT_TRUE(scheduler.enqueue_task(task("succeed", "a-2", common), "host-a", 0, "a-2", "a-2"));
    ASSERT_TRUE(scheduler.enqueue_task(task("hold", "b-1", common), "host-b", 0, "b-1", "b-1"));
    ASSERT_TRUE(scheduler.activate(2, nullptr, replies.callback()));
    // Waits (up to a minute) until both holding servants run. b-1 starting on the second thread
    // shows that a-2 was passed over, not left blocking that thread.
    ASSERT_TRUE(Process_Fixture::eventually([&] {
      return Process_Fixture::exists(markers + "/a-1.started") &&
             Process_Fixture::exists(markers + "/b-1.started");
    }));
    EXPECT_TRUE(scheduler.is_running());
    EXPECT_FALSE(Process_Fixture::exists(markers + "/a-2.started"));
    // The go markers let both holds finish, after which a-2 may start.
    Process_Fixture::touch(markers + "/a-1.go");
    Process_Fixture::touch(markers + "/b-1.go");
    EXPECT_TRUE(scheduler.wait());
    EXPECT_TRUE(Process_Fixture::exists(markers + "/a-2.started"));
    EXPECT_EQ(3u, replies.size());
  }
  {
    // Limit 2 over six tasks of two owners and three threads.
    Replies replies;
    // Four host-a and two host-b tasks, each sleeping 300 ms and recording running and peak counts
    // in count_dir, per owner and under "all".
    Servant_Task_Scheduler scheduler("cloudos.execute", 6);
    ASSERT_TRUE(scheduler.enable_owner_limit(2));
    for (int i = 0; i < 6; ++i) {
      std::string owner = i < 4 ? "host-a" : "host-b";
      std::string id = "vm-" + std::to_string(i);
      ASSERT_TRUE(scheduler.enqueue_task(
          task("succeed", id, {{"count_dir", counts}, {"owner", owner}, {"sleep_ms", 300}}), owner,
          0, id, id));
    }
    ASSERT_TRUE(scheduler.activate(3, nullptr, replies.callback()));
    EXPECT_TRUE(scheduler.wait());
    EXPECT_EQ(6u, replies.size());
    // Reads "<running> <max>" from an owner's count file. Running must be back to 0, and -1 stays
    // when the file cannot be parsed, which the checks below then reject.
    auto max_of = [&](const std::string& owner) {
      int running = -1, max = -1;
      std::sscanf(Process_Fixture::read(counts + "/" + owner + ".count").c_str(), "%d %d", &running,
                  &max);
      EXPECT_EQ(0, running) << owner;
      return max;
    };
    EXPECT_LE(max_of("host-a"), 2);
    EXPECT_LE(max_of("host-b"), 2);
    EXPECT_LE(max_of("all"), 3);
    // A peak of at least 1 shows the "all" file was written at all.
    EXPECT_GE(max_of("all"), 1);
  }
}

TEST(Servant_Task_Scheduler, CancelIsSeenAcrossProcessesAndEndsDispatching) {
  Process_Fixture home;
  std::string markers = home.make_dir("markers");
  Job_Activity_Handle activity;
  // The job activity record "job-c" is the state the servants share through def_id; the test moves
  // it to RUNNING, then to CANCELING.
  ASSERT_EQ(0, activity.open("job-c", true, true, 0750));
  activity->state = JOB_STATE_RUNNING;

  Replies replies;
  Servant_Task_Scheduler scheduler("cloudos.execute", 3);
  // The stop callback polls the same record, so a cancel set by any process stops dispatching.
  ASSERT_TRUE(scheduler.register_stop_callback(
      [&] { return activity->state.load() == JOB_STATE_CANCELING; }));
  json::Object common{{"marker_dir", markers}, {"def_id", "job-c"}};
  ASSERT_TRUE(scheduler.enqueue_task(task("wait_cancel", "vm-1", common), "h", 0, "vm-1", "vm-1"));
  ASSERT_TRUE(scheduler.enqueue_task(task("succeed", "vm-2", common), "h", 0, "vm-2", "vm-2"));
  ASSERT_TRUE(scheduler.enqueue_task(task("succeed", "vm-3", common), "h", 0, "vm-3", "vm-3"));
  // One thread keeps vm-2 and vm-3 queued while vm-1 waits for the cancel.
  ASSERT_TRUE(scheduler.activate(1, nullptr, replies.callback()));
  ASSERT_TRUE(Process_Fixture::eventually(
      [&] { return Process_Fixture::exists(markers + "/vm-1.started"); }));
  activity->state = JOB_STATE_CANCELING;

  // A stop is no failure of the wait: the outcome is in the replies.
  EXPECT_TRUE(scheduler.wait());
  auto response = JSON_RPC_Response::from(replies.of("vm-1"));
  ASSERT_TRUE(response);
  EXPECT_EQ(true, response->result()["canceled"]);
  EXPECT_EQ(1u, replies.size());
  EXPECT_EQ(1, scheduler.stats().spawned);
  // The two queued tasks were dropped without a spawn or a reply.
  EXPECT_EQ(2, scheduler.stats().dropped);
  EXPECT_FALSE(Process_Fixture::exists(markers + "/vm-2.started"));
}

// The pid written by a hanging servant to `path`, or 0.
pid_t pid_in(const std::string& path) {
  return static_cast<pid_t>(std::atoi(Process_Fixture::read(path).c_str()));
}

// Signal 0 only tests for the process: ESRCH means no such process exists.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A servant that does not end, after a stop or after its answer, is ended:
// SIGTERM, then SIGKILL; its task fails unless it had answered.
TEST(Servant_Task_Scheduler, AServantThatHangsIsEndedAfterAStopOrItsAnswer) {
  Process_Fixture home;
  struct Row {
    const char* mode;
    bool stop;
    const char* error;  // of task vm-1; null: its response is delivered
    int spawned, ended, dropped;
  } rows[] = {
      {"term", true, "Servant of task t was ended after the stop: signal 15.", 1, 1, 1},
      {"ignore_term", true, "Servant of task t was ended after the stop: signal 9.", 1, 1, 1},
      // The pipes stay open in a process outside the servant's group: the
      // scheduler stops reading them.
      {"escape", true, "Servant of task t was ended after the stop: signal 15.", 1, 1, 1},
      // No stop: each servant is ended after its answer, which counts.
      {"answer", false, nullptr, 2, 2, 0},
      {"garble", false, "Servant of task t was ended after an invalid answer: signal 15.", 2, 2, 0},
  };
  int n = 0;
  for (const Row& row : rows) {
    // Each row gets its own pid file, since Process_Fixture::eventually only waits for the file to
    // exist.
    std::string pid_file = home.dir() + "/hang-" + std::to_string(n++) + ".pid";
    std::atomic<bool> stop(false);
    Replies replies;
    Servant_Task_Scheduler scheduler("cloudos.execute", 2);
    // No grace before SIGTERM and a grace of 1 before SIGKILL, so ignore_term ends by signal 9.
    ASSERT_TRUE(scheduler.set_stop_grace(0, 1));
    // Retries are allowed, yet spawned equals the number of servants run: an ended servant is not
    // retried.
    ASSERT_TRUE(scheduler.enable_retry(3, 0));
    ASSERT_TRUE(scheduler.register_stop_callback([&] { return stop.load(); }));
    ASSERT_TRUE(scheduler.enqueue_task(task("succeed", "vm-1"), "h", 0, "t", "vm-1"));
    ASSERT_TRUE(scheduler.enqueue_task(task("succeed", "vm-2"), "h", 0, "u", "vm-2"));
    ASSERT_TRUE(scheduler.activate(
        1,
        [&](Servant& servant, const json::Value& params) {
          // Runs the hanging servant in place of the default program. Mode, pid file and answer id
          // go through its environment.
          servant.reset(HANGING_SERVANT_PATH, nullptr, nullptr, nullptr, "t");
          servant.get_process_options().setenv("HANG_MODE", row.mode);
          servant.get_process_options().setenv("HANG_PID_FILE", pid_file);
          // vm_id equals the task id here, so in "answer" mode the reply matches its request.
          servant.get_process_options().setenv("HANG_ID", params["vm_id"].get<std::string>());
          return true;
        },
        replies.callback()));
    // The stop comes only once the pid file shows the servant has read its request and is waiting.
    if (row.stop) {
      // The one dispatcher is busy with the servant: only its watch sees the stop.
      ASSERT_TRUE(Process_Fixture::eventually([&] { return Process_Fixture::exists(pid_file); }));
      stop = true;
    }
    EXPECT_TRUE(scheduler.wait()) << row.mode;
    EXPECT_FALSE(scheduler.is_running());

    Servant_Task_Scheduler::Stats stats = scheduler.stats();
    EXPECT_EQ(row.spawned, stats.spawned) << row.mode;  // never retried
    EXPECT_EQ(row.ended, stats.ended) << row.mode;
    EXPECT_EQ(row.dropped, stats.dropped) << row.mode;
    // One reply per spawned servant. In the stop rows, task u is dropped and gets none.
    EXPECT_EQ(size_t(row.spawned), replies.size()) << row.mode;
    if (row.error != nullptr) {
      auto error = JSON_RPC_Error::from(replies.of("vm-1"));
      ASSERT_TRUE(error) << row.mode;
      EXPECT_EQ(-32603, error->code());
      EXPECT_EQ(row.error, error->message()) << row.mode;
    } else {
      auto response = JSON_RPC_Response::from(replies.of("vm-1"));
      ASSERT_TRUE(response) << row.mode;
      EXPECT_EQ(0, response->result()["code"]) << row.mode;
    }
    // The servant itself must be gone by the time wait returns.
    EXPECT_TRUE(process_gone(pid_in(pid_file))) << row.mode;
    // The escaped child outlives the servant's end; the test kills it so it does not outlast the
    // run.
    if (std::string(row.mode) == "escape") {
      pid_t escaped = pid_in(pid_file + ".escaped");
      ASSERT_GT(escaped, 0);
      ::kill(escaped, SIGKILL);
    }
  }
}

// After a stop, a servant whose kill guard holds (it rolls disks back) gets
// its SIGTERM but no SIGKILL until the guard lets go; a servant with the
// servants' termination handler takes SIGTERM as a cancel and answers.
TEST(Servant_Task_Scheduler, SIGTERMCancelsAndAGuardedServantIsNotKilled) {
  Process_Fixture home;
  struct Row {
    const char* mode;
    bool guarded;
    const char* error;  // null: the servant's own answer is delivered
  } rows[] = {
      {"ignore_term", true, "Servant of task t was ended after the stop: signal 9."},
      {"cancel", false, nullptr},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    std::string pid_file = home.dir() + "/guard-" + std::to_string(n++) + ".pid";
    // `hold` starts true only for the guarded row and is cleared by the test itself.
    std::atomic<bool> stop(false), hold(row.guarded);
    Replies replies;
    Servant_Task_Scheduler scheduler("cloudos.execute", 1);
    // No grace before SIGTERM; a servant that handles it has time to answer.
    ASSERT_TRUE(scheduler.set_stop_grace(0, row.guarded ? 0 : 30));
    ASSERT_TRUE(scheduler.register_stop_callback([&] { return stop.load(); }));
    // The guard holds vm-1 while `hold` is set, so the SIGKILL that the zero grace would bring at
    // once is held back.
    ASSERT_TRUE(scheduler.register_kill_guard([&](const json::Value& params) {
      return hold.load() && params["vm_id"] == "vm-1";
    }));
    ASSERT_TRUE(scheduler.enqueue_task(task("succeed", "vm-1"), "h", 0, "t", "vm-1"));
    ASSERT_TRUE(scheduler.activate(
        1,
        [&](Servant& servant, const json::Value&) {
          servant.reset(HANGING_SERVANT_PATH, nullptr, nullptr, nullptr, "t");
          servant.get_process_options().setenv("HANG_MODE", row.mode);
          servant.get_process_options().setenv("HANG_PID_FILE", pid_file);
          servant.get_process_options().setenv("HANG_ID", "vm-1");
          return true;
        },
        replies.callback()));
    // The pid is read before the stop, so the same process can be watched after it ends.
    ASSERT_TRUE(Process_Fixture::eventually([&] { return Process_Fixture::exists(pid_file); }));
    pid_t pid = pid_in(pid_file);
    stop = true;
    if (row.guarded) {
      // Held: the servant outlives SIGTERM and the kill that would follow.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      EXPECT_FALSE(process_gone(pid)) << "killed while its guard held";
      // Releasing the guard lets the SIGKILL through, and wait can return.
      hold = false;
    }
    EXPECT_TRUE(scheduler.wait());
    ASSERT_EQ(1u, replies.size());
    if (row.error != nullptr) {
      auto error = JSON_RPC_Error::from(replies.of("vm-1"));
      ASSERT_TRUE(error);
      EXPECT_EQ(row.error, error->message());
    } else {
      auto response = JSON_RPC_Response::from(replies.of("vm-1"));
      ASSERT_TRUE(response);
      EXPECT_EQ(true, response->result()["canceled"]);
    }
    // The cancel-mode servant ends by itself after answering; the guarded one by SIGKILL.
    EXPECT_TRUE(Process_Fixture::eventually([&] { return process_gone(pid); }));
  }
}

// The plug-in's other_id action answers with id "vm-1-other". The mismatch is counted as a
// protocol error and reported on vm-1, with no retry although two are allowed.
TEST(Servant_Task_Scheduler, AnAnswerToAnotherRequestIsAProtocolErrorNotRetried) {
  Process_Fixture home;
  Replies replies;
  Servant_Task_Scheduler scheduler("cloudos.execute", 1);
  ASSERT_TRUE(scheduler.enable_retry(2, 0));
  ASSERT_TRUE(scheduler.enqueue_task(task("other_id", "vm-1"), "h", 0, "t", "vm-1"));
  ASSERT_TRUE(scheduler.activate(1, nullptr, replies.callback()));
  EXPECT_TRUE(scheduler.wait());
  ASSERT_EQ(1u, replies.size());
  auto error = JSON_RPC_Error::from(replies.of("vm-1"));
  ASSERT_TRUE(error);
  EXPECT_EQ(-32603, error->code());
  EXPECT_EQ("Servant of task t answered another request (id \"vm-1-other\", expected \"vm-1\").",
            error->message());
  EXPECT_EQ(1, scheduler.stats().spawned);
  EXPECT_EQ(0, scheduler.stats().retried);
  EXPECT_EQ(1, scheduler.stats().protocol);
}

TEST(Cloudos_Servant, ItsAnswerPipeIsNotInheritedByTheProcessesItStarts) {
  Process_Fixture home;
  int status = -1;
  std::vector<std::string> out = run_servant(
      home, TEST_PLUGIN_PATH,
      R"({"jsonrpc":"2.0","method":"cloudos.execute","params":{"action":"inheritable_pipes"},"id":1})",
      &status);
  ASSERT_EQ(1u, out.size());
  json::Value answer = json::Value::parse(out[0]);
  // Pipes and sockets above stderr that an exec would hand on.
  EXPECT_EQ(json::Value(json::Array()), answer["result"]["inheritable"]) << out[0];
}

// Four owners and four threads let servants finish together. Each callback sleeps 100 ms, and
// fetch_add returning non-zero means another callback was already inside, which the global mutex
// must prevent.
TEST(Servant_Task_Scheduler, TheGlobalMutexKeepsResultCallbacksApart) {
  Process_Fixture home;
  Servant_Task_Scheduler scheduler("cloudos.execute", 4);
  ASSERT_TRUE(scheduler.enable_global_mutex());
  for (int i = 0; i < 4; ++i) {
    std::string id = "vm-" + std::to_string(i);
    ASSERT_TRUE(scheduler.enqueue_task(task("succeed", id), "host-" + id, 0, id, id));
  }
  std::atomic<int> inside(0), calls(0);
  std::atomic<bool> overlapped(false);
  ASSERT_TRUE(scheduler.activate(4, nullptr, [&](const std::shared_ptr<JSON_RPC_Object>&) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    inside.fetch_sub(1);
    ++calls;
    return 0;
  }));
  EXPECT_TRUE(scheduler.wait());
  EXPECT_EQ(4, calls.load());
  EXPECT_FALSE(overlapped.load());
}

// Settings with a negative retry count or grace, a zero owner limit and zero threads are refused,
// and the last two also log check failures. wait on a scheduler never activated returns false.
TEST(Servant_Task_Scheduler, RefusesBadSettingsAndLateChanges) {
  Log_Capture log;
  Servant_Task_Scheduler scheduler("cloudos.execute", 1);
  EXPECT_FALSE(scheduler.enable_owner_limit(0));
  EXPECT_EQ(1u, log.check_failures("limit(0) < 1")) << log.dump();
  EXPECT_FALSE(scheduler.enable_retry(-1, 0));
  EXPECT_FALSE(scheduler.set_stop_grace(-1, 0));
  EXPECT_FALSE(scheduler.set_stop_grace(0, -1));
  EXPECT_FALSE(scheduler.activate(0, nullptr, nullptr));
  EXPECT_EQ(1u, log.check_failures("threads(0) < 1")) << log.dump();
  EXPECT_FALSE(scheduler.wait());  // never activated
}

}  // namespace
