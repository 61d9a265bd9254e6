// The road of a job run (activity, precondition, pre-action, work,
// post-action, report) through the module's job template on its own
// thread, the control operations, scripts and the shared activity record.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include <ace/Log_Record.h>
#include <ace/Thread_Manager.h>
#include <memory>
#include <string>

#include "cloudos/job/executor.h"
#include "cloudos/job/exports.h"
#include "cloudos/job/job_creator.h"
#include "framework/job/execute_script.h"
#include "framework/records/job_activity.h"
#include "job/default_job.h"
#include "servant/process_fixture.h"
#include "support/log_capture.h"

namespace {

// What the recording executor does and saw; set by each test.
struct Road {
  // Set by each test before a run: whether the job counts as active, what the work returns, and
  // whether the work stops the job. work_calls and args record what the work saw.
  bool active = true;
  bool work = true;
  bool cancel_in_work = false;
  int work_calls = 0;
  Job::Args args;
};
// Read by the executors. Each test points it at its own Road and sets it back to null afterwards.
Road* g_road = nullptr;

// Stands in for the real work. execute_i counts the call, copies the arguments and can stop the
// job mid-work. is_active decides whether the run is skipped before any script runs.
class Recording_Executor : public cloudos::Executor {
 public:
  explicit Recording_Executor(Job& job) : cloudos::Executor(job) {}

 protected:
  bool execute_i(const Job::Args* args) override {
    ++g_road->work_calls;
    if (args != nullptr) g_road->args = *args;
    // Stopping during the work makes the run end CANCELED (row 8 of the steps table).
    if (g_road->cancel_in_work) job_.stop();
    return g_road->work;
  }
  bool is_active(const Job::Args*) override { return g_road->active; }
};

using Recording_Job = cloudos::Controllable_Job_T<Recording_Executor>;

// The fixed uid is checked later through the activity record. The source with empty entries lets
// the work run; without one, the work is not called.
Job_Definition_Ptr definition(const std::string& id) {
  auto d = std::make_shared<Job_Definition>();
  d->id_ = id;
  d->uid_ = "3f6c2a9e-1b7d-4e2f-9a41-6c0d5e8b7f12";
  d->name_ = "road";
  d->type_ = JOB_TYPE_BACKUP;
  auto source = std::make_shared<cloudos::JSON_Job_Parameters>();
  source->value() = json::Object{{"entries", json::Array()}};
  d->source(source);
  return d;
}

// A job whose run waits for a go, and that counts its destructions.
std::atomic<bool> g_go{false};
// Set by the waiting executor once its run has started.
std::atomic<bool> g_running{false};
std::atomic<int> g_destroyed{0};
ACE_thread_t g_thread{};

// Records its thread and marks itself running, then waits for g_go. It returns whether the go came
// within eventually's limit.
class Waiting_Executor : public cloudos::Executor {
 public:
  explicit Waiting_Executor(Job& job) : cloudos::Executor(job) {}

 protected:
  bool execute_i(const Job::Args*) override {
    g_thread = ACE_Thread::self();
    g_running = true;
    return Process_Fixture::eventually([] { return g_go.load(); });
  }
};

// Counts destructions so tests can see when the last owner, the run itself, lets go.
class Counted_Job : public cloudos::Controllable_Job_T<Waiting_Executor> {
 public:
  using cloudos::Controllable_Job_T<Waiting_Executor>::Controllable_Job_T;
  ~Counted_Job() override { ++g_destroyed; }
};

// Starts a job and waits for its thread.
void run(const Job_Ptr& job, const Job::Args& args = Job::Args()) {
  // start must return 0, and join must return 0 after wait_complete.
  ASSERT_EQ(0, job->start(args));
  job->wait_complete();
  EXPECT_EQ(0, job->join());
}

// An owner that lets go of a running job: the job ends with its run, and
// its thread leaves nothing behind that someone would have to join.
TEST(Job_Road, AJobLetGoWhileRunningLeavesNoThreadToJoin) {
  // The first test relies on the atomics' initial false and 0 values; the next test resets them.
  Process_Fixture home;
  Job_Ptr job(new Counted_Job(definition("let-go")), false);
  ASSERT_EQ(0, job->start());
  ASSERT_TRUE(Process_Fixture::eventually([] { return g_running.load(); }));
  // The test drops its handle while the run is still waiting, and the job must survive.
  job.reset();
  EXPECT_EQ(0, g_destroyed.load()) << "the run holds the job";
  g_go = true;
  ASSERT_TRUE(Process_Fixture::eventually([] { return g_destroyed.load() == 1; }));
  // A joinable thread that nobody joined would still be found here.
  EXPECT_EQ(-1, ACE_Thread_Manager::instance()->join(g_thread));
}

// join() still waits for the run, and again and again.
TEST(Job_Road, JoinWaitsForTheRun) {
  // g_go and g_running are reset, since the previous test left g_go true.
  Process_Fixture home;
  g_go = false;
  g_running = false;
  Job_Ptr job(new Counted_Job(definition("joined")), false);
  ASSERT_EQ(0, job->start());
  ASSERT_TRUE(Process_Fixture::eventually([] { return g_running.load(); }));
  EXPECT_FALSE(job->completed());
  // Sets go after 50 ms, so join() has to block until the run finishes.
  std::thread go([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_go = true;
  });
  EXPECT_EQ(0, job->join());
  EXPECT_TRUE(job->completed());
  // A second join() on a finished run still returns 0.
  EXPECT_EQ(0, job->join());
  go.join();
}

// Each row sets the scripts, their ignore flags and the executor's behaviour, then checks which
// scripts ran, the work calls and the final state and outcome. A failed precondition gives IDLE
// with no outcome and runs nothing more, even with run_always. A failed pre-action gives FAILED
// unless it is ignored. A failed work runs the post-action only with run_always. A post-action
// exit of 2 fails the run unless ignored. An inactive job is SKIPPED before the precondition runs.
TEST(Job_Road, EachStepDecidesTheEnd) {
  Process_Fixture home;
  std::string trace = home.dir() + "/trace";
  auto say = [&](const std::string& word) { return "echo " + word + " >> " + trace; };
  struct Row {
    std::string precondition, pre, post;
    bool ignore_pre, ignore_post, run_always;
    bool active, work, cancel;
    int work_calls;
    std::string steps;
    Job_State state;
    Job_Outcome outcome;
  } rows[] = {
      {"", "", "", false, false, false, true, true, false, 1, "", JOB_STATE_COMPLETED, JOB_OUTCOME_SUCCEEDED},
      {say("cond"), say("pre"), say("post"), false, false, false, true, true, false, 1, "cond pre post",
       JOB_STATE_COMPLETED, JOB_OUTCOME_SUCCEEDED},
      {say("cond") + "; exit 1", say("pre"), say("post"), false, false, true, true, true, false, 0, "cond",
       JOB_STATE_IDLE, JOB_OUTCOME_NONE},
      {"", say("pre") + "; exit 1", say("post"), false, false, false, true, true, false, 0, "pre",
       JOB_STATE_FAILED, JOB_OUTCOME_FAILED},
      {"", say("pre") + "; exit 1", say("post"), true, false, false, true, true, false, 1, "pre post",
       JOB_STATE_COMPLETED, JOB_OUTCOME_SUCCEEDED},
      {"", "", say("post"), false, false, false, true, false, false, 1, "", JOB_STATE_FAILED, JOB_OUTCOME_FAILED},
      {"", "", say("post"), false, false, true, true, false, false, 1, "post", JOB_STATE_FAILED, JOB_OUTCOME_FAILED},
      {"", "", say("post"), false, false, true, true, false, true, 1, "post", JOB_STATE_CANCELED,
       JOB_OUTCOME_CANCELED},
      {"", "", say("post") + "; exit 2", false, false, false, true, true, false, 1, "post", JOB_STATE_FAILED,
       JOB_OUTCOME_FAILED},
      {"", "", say("post") + "; exit 2", false, true, false, true, true, false, 1, "post", JOB_STATE_COMPLETED,
       JOB_OUTCOME_SUCCEEDED},
      {say("cond"), "", "", false, false, false, false, true, false, 0, "", JOB_STATE_SKIPPED, JOB_OUTCOME_NONE},
  };
  int n = 0;
  for (const Row& row : rows) {
    ::unlink(trace.c_str());
    Road road;
    road.active = row.active;
    road.work = row.work;
    road.cancel_in_work = row.cancel;
    g_road = &road;
    Job_Definition_Ptr d = definition("road-" + std::to_string(n++));
    d->precondition_ = row.precondition;
    d->pre_action_ = row.pre;
    d->post_action_ = row.post;
    d->ignore_pre_action_failure_ = row.ignore_pre;
    d->ignore_post_action_failure_ = row.ignore_post;
    d->run_post_action_always_ = row.run_always;
    // A new definition id for each row keeps every run's activity record apart.
    Job_Ptr job(new Recording_Job(d), false);
    std::time_t before = std::time(nullptr);
    run(job);
    // The trace file holds one word per line; newlines become spaces and the trailing space is
    // dropped, so "cond\npre\npost\n" becomes "cond pre post".
    std::string steps = Process_Fixture::read(trace);
    for (char& c : steps) c = c == '\n' ? ' ' : c;
    if (!steps.empty()) steps.pop_back();
    EXPECT_EQ(row.work_calls, road.work_calls) << n;
    EXPECT_EQ(row.steps, steps) << n;
    EXPECT_EQ(row.state, job->state()) << n << " " << job_state_name(job->state());
    EXPECT_EQ(row.outcome, job->outcome()) << n;
    // The activity record holds the same outcome as the job.
    EXPECT_EQ(row.outcome, job->activity().last_outcome.load()) << n;
    // Even with no outcome (precondition failed, or skipped) the run time is still stamped no
    // earlier than the row's start.
    if (row.outcome == JOB_OUTCOME_NONE) {
      EXPECT_GE(job->activity().last_run_time.load(), before) << n;
    }
    EXPECT_EQ("3f6c2a9e-1b7d-4e2f-9a41-6c0d5e8b7f12", job->activity().uid_text()) << n;
    g_road = nullptr;
  }
}

// Arguments given to start reach execute_i. A definition without a source is stopped before the
// work: work_calls stays at 1 from the first run, one check failure is logged, and the outcome
// stays NONE.
TEST(Job_Road, ArgumentsReachTheWorkAndAMissingSourceStopsIt) {
  Process_Fixture home;
  Road road;
  g_road = &road;
  Job_Ptr job(new Recording_Job(definition("args")), false);
  run(job, Job::Args{{"run", "manual"}});
  EXPECT_EQ("manual", road.args["run"]);

  Log_Capture log;
  Job_Definition_Ptr d = definition("no-source");
  d->source(nullptr);
  Job_Ptr bare(new Recording_Job(d), false);
  run(bare);
  EXPECT_EQ(1, road.work_calls);
  EXPECT_EQ(1u, log.check_failures("src_ is NULL")) << log.dump();
  EXPECT_EQ(JOB_OUTCOME_NONE, bare->outcome());
  g_road = nullptr;
}

// Each control, called from IDLE, returns 0, sets its state and signals state_event. abort() with
// Args gives CANCELING, while without them it gives ABORTING. The remaining operations only return
// 0.
TEST(Job_Road, ControlsOnlySetTheState) {
  Process_Fixture home;
  Job_Ptr job(new Recording_Job(definition("controls")), false);
  struct Row {
    int (*op)(Job&);
    Job_State state;
  } rows[] = {
      {[](Job& j) { return j.pause(); }, JOB_STATE_PAUSING},
      {[](Job& j) { return j.resume(); }, JOB_STATE_RUNNING},
      {[](Job& j) { return j.switch_over(); }, JOB_STATE_SWITCHING},
      {[](Job& j) { return j.abort(); }, JOB_STATE_ABORTING},
      {[](Job& j) { return j.stop(); }, JOB_STATE_CANCELING},
      {[](Job& j) { return j.abort(Job::Args()); }, JOB_STATE_CANCELING},
  };
  for (const Row& row : rows) {
    // The state and the event are reset each row, so a zero-timeout wait succeeding shows that
    // this control raised the event.
    job->state(JOB_STATE_IDLE);
    job->state_event().reset();
    EXPECT_EQ(0, row.op(*job));
    EXPECT_EQ(row.state, job->state());
    ACE_Time_Value no_wait(0);
    EXPECT_EQ(0, job->state_event().wait(&no_wait, 0)) << "a state change signals the event";
  }
  EXPECT_EQ(0, job->remove(0));
  EXPECT_EQ(0, job->update(job->definition_ptr()));
  EXPECT_EQ(0, job->rollback());
  EXPECT_EQ(0, job->setup_ondemand());
}

// Two records opened under the same definition id share state in both directions. The record lives
// in a file under the fixture's root. An id with a slash gets no mapped record, and start() then
// refuses with -1 and a log line.
TEST(Job_Road, TheActivityRecordIsSharedByDefinitionId) {
  Process_Fixture home;
  Job_Ptr job(new Recording_Job(definition("shared")), false);
  ASSERT_TRUE(job->activity_shared());
  Job_Activity_Handle other;
  // Opened by id with mode 0750, this handle sees the same record as the job.
  ASSERT_EQ(0, other.open("shared", false, true, 0750));
  job->stop();
  EXPECT_EQ(JOB_STATE_CANCELING, other->state.load());
  other->state = JOB_STATE_RUNNING;
  EXPECT_EQ(JOB_STATE_RUNNING, job->state());
  EXPECT_TRUE(Process_Fixture::exists(home.dir() +
                                      "/root/var/opt/lumetra/quorvel3/cloudos/act/job/shared/activity"));

  Log_Capture log;
  Job_Definition_Ptr d = definition("bad");
  d->id_ = "a/b";
  Job_Ptr unmapped(new Recording_Job(d), false);
  EXPECT_FALSE(unmapped->activity_shared());
  EXPECT_EQ(-1, unmapped->start());
  EXPECT_TRUE(log.has(LM_ERROR, "Job a/b cannot start: its activity record is not mapped.\n")) << log.dump();
}

// Without a registered platform both executors fail at their first step.
TEST(Job_Road, TheModulesExecutorsFailClearlyWithoutAPlatform) {
  // With no registered platform, backup and restore both fail at the first step and log the same
  // login message.
  Process_Fixture home;
  Gobble_Function gobble = nullptr;
  std::unique_ptr<Job_Creator, Gobble_Function> creator(_make_CloudOS_Job_Creator(&gobble), gobble);
  struct Row {
    Job_Type type;
    const char* message;
  } rows[] = {{JOB_TYPE_BACKUP, "Failed to get UCA login info.\n"},
              {JOB_TYPE_RESTORE, "Failed to get UCA login info.\n"}};
  for (const Row& row : rows) {
    Log_Capture log;
    Job_Definition_Ptr d = definition(std::string("module-") + job_type_name(row.type));
    d->type_ = row.type;
    Job_Ptr job = creator->create(d);
    ASSERT_TRUE(job);
    run(job);
    EXPECT_EQ(JOB_OUTCOME_FAILED, job->outcome());
    EXPECT_TRUE(log.has(LM_ERROR, row.message)) << log.dump();
  }
}

// A log callback that keeps its records.
class Kept_Log : public ACE_Log_Msg_Callback {
 public:
  // Keeps each record as "type:message" so tests can compare level and text.
  void log(ACE_Log_Record& record) override {
    lines.push_back(std::to_string(record.type()) + ":" + record.msg_data());
  }
  std::vector<std::string> lines;
};

// Each line of stdout and stderr is logged at LM_INFO. printf 'last' has no newline, so it joins
// the next stderr line into "last[...]". The job name arrives only through the environment, so the
// $(touch ...) inside it is never run, and the unterminated "tail" is still kept.
TEST(Execute_Script, OutputGoesToTheLogAndValuesOnlyThroughTheEnvironment) {
  Process_Fixture home;
  auto log = std::make_shared<Kept_Log>();
  std::string marker = home.dir() + "/injected";
  std::string name = "x$(touch " + marker + ")";
  EXPECT_TRUE(execute_script("echo one; echo two >&2; printf 'last'; echo \"[$CLOUDOS_JOB_NAME]\" >&2; printf tail",
                             log, {{"CLOUDOS_JOB_NAME", name}}));
  std::string info = std::to_string(LM_INFO) + ":";
  ASSERT_EQ(4u, log->lines.size());
  EXPECT_EQ(info + "one\n", log->lines[0]);
  EXPECT_EQ(info + "two\n", log->lines[1]);
  EXPECT_EQ(info + "last[" + name + "]\n", log->lines[2]);
  EXPECT_EQ(info + "tail\n", log->lines[3]) << "an unterminated last line is kept";
  EXPECT_FALSE(Process_Fixture::exists(marker)) << "a job value never becomes script text";

  Log_Capture capture;
  // An empty script succeeds. A non-zero exit and a kill by signal each fail, with a line naming
  // the status or the signal.
  struct Row {
    const char* script;
    bool ok;
    const char* message;
  } rows[] = {
      {"", true, nullptr},
      {"true", true, nullptr},
      {"exit 3", false, "Script failed: exit status 3.\n"},
      {"kill -9 $$", false, "Script failed: signal 9.\n"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.ok, execute_script(row.script)) << row.script;
    if (row.message != nullptr) {
      EXPECT_TRUE(capture.has(LM_ERROR, row.message)) << capture.dump();
    }
  }
}

}  // namespace
