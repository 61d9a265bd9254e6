// What a console job start does with its request and how an ended job is
// recorded, with a stand-in for cloudos-job (a shell script that records
// each run and ends as the case needs): the real job cannot be made to end
// with a state caught mid-cancel, and nothing here needs it to run.
// Refused requests write nothing and run nothing; a refused check leaves
// no folder; the end state follows the exit code; the history is bounded.
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "agent/cloudos-websvc/console_jobs.h"
#include "cloudos/vm_progress_info.h"
#include "framework/agent/path_conf.h"
#include "websvcs/websvc_fixture.h"

namespace {

// Writes a job template whose pre_action reads an environment variable, points the jobs folder and
// config into the temp dir, and installs a script that exits 0 for both the check and the run.
class Console_Start_Test : public websvc_test::Websvc_Test {
 protected:
  void SetUp() override {
    Websvc_Test::SetUp();
    settings_.template_file = dir_.write("template.json", R"({"name": "t", "type": "BACKUP", "host": "host-1",
        "source": {"id": "res-1", "name": "web"}, "target": {"id": "pool-1"}, "options": {"parallel_vms": 2},
        "pre_action": "echo \"$CLOUDOS_JOB_ID\" > /dev/null"})");
    settings_.dir = dir_.file("jobs");
    settings_.config_path = dir_.file("agent.json");
    settings_.stop_grace_seconds = 10;
    stand_in("exit 0");
  }

  // The job program: records "<args>" in runs.txt; `--check` succeeds
  // unless `check` says otherwise; a run does `run`.
  void stand_in(const std::string& run, const std::string& check = "exit 0") {
    // The script appends its arguments to runs.txt. Padding " $* " with spaces lets the case match
    // --check only as a whole word. Example: with check "exit 0", a call with "--check x" appends
    // that line and exits 0 inside the case, before `run`. Any call without --check goes on to run
    // `run`.
    settings_.program = dir_.write("cloudos-job.sh", "#!/bin/sh\necho \"$*\" >> " + dir_.file("runs.txt") +
                                                         "\ncase \" $* \" in *\" --check \"*) " + check +
                                                         ";; esac\n" + run + "\n");
    ::chmod(settings_.program.c_str(), 0700);
  }

  // Counts names that do not start with a dot, so "." and ".." are left out; a folder that does
  // not exist counts as 0.
  static std::size_t entries(const std::string& dir) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
      ::closedir(d);
    }
    return n;
  }

  // runs.txt exists only after the script has run at least once, check or run.
  bool ran_anything() const {
    struct stat st;
    return ::stat(dir_.file("runs.txt").c_str(), &st) == 0;
  }

  // Gives the Console_Error message, and its code if asked. It gives an empty string when the call
  // does not throw; any other exception propagates.
  static std::string refusal(const std::function<void()>& call, int* code = nullptr) {
    try {
      call();
    } catch (const Console_Error& e) {
      if (code != nullptr) *code = e.code();
      return e.what();
    }
    return "";
  }

  // Polls status every 20 ms for up to 60 s. On timeout it records a failure but still returns the
  // last status, so the caller's checks run on it and report what they see.
  json::Value wait_end(Console_Jobs& jobs, const std::string& id) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    json::Value s;
    do {
      s = jobs.status(id);
      if (!s["running"].get<bool>()) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "job " << id << " still runs: " << s.dump();
    return s;
  }

  static json::Value backup(const json::Value& vm) {
    return {{"type", "backup_full"}, {"vms", json::Array{vm}}};
  }

  Console_Jobs::Settings settings_;
};

TEST_F(Console_Start_Test, OutsideTextNeverBecomesAJob) {
  Console_Jobs jobs(settings_);
  ASSERT_TRUE(jobs.open());
  // The name mixes spaces, brackets and non-ASCII letters, which the test expects a display name
  // to allow.
  const json::Value vm = {{"vm_id", "vm-1"}, {"user_id", "u-1"}, {"vm_name", "web 1 (ünïcode)"}};
  auto vm_with = [&vm](const char* member, const json::Value& value) {
    json::Value v = vm;
    v[member] = value;
    return backup(v);
  };
  const json::Value restore = {{"set_uuid", "set-1"}, {"vm_id", "vm-1"}, {"host_id", "h-1"}, {"user_id", "u-1"}};
  auto restore_with = [&restore](const char* member, const json::Value& value) {
    json::Value r = restore;
    r[member] = value;
    return json::Value{{"type", "restore"}, {"restore", r}};
  };
  // A backup that is valid except for one extra top-level member.
  json::Value extra_top = backup(vm);
  extra_top["pre_action"] = "touch M";
  struct Case {
    json::Value params;
    const char* message;
  } cases[] = {
      {vm_with("vm_id", "$(touch M)"), "'vms/vm_id' must be a plain name"},
      {vm_with("vm_id", "vm-1; touch M"), "'vms/vm_id' must be a plain name"},
      {vm_with("vm_id", "vm-1 `id`"), "'vms/vm_id' must be a plain name"},
      {vm_with("vm_id", "../vm-1"), "'vms/vm_id' must be a plain name"},
      {vm_with("vm_id", "/etc/passwd"), "'vms/vm_id' must be a plain name"},
      {vm_with("vm_id", ".."), "'vms/vm_id' must be a plain name"},
      {vm_with("vm_id", "."), "'vms/vm_id' must be a plain name"},
      {vm_with("user_id", "u-1&&reboot"), "'vms/user_id' must be a plain name"},
      {vm_with("vm_name", "a\nb"), "'vms/vm_name' holds a control character"},
      {vm_with("pre_action", "touch M"), "unknown member 'vms/pre_action'"},
      {extra_top, "unknown member 'pre_action'"},
      {restore_with("set_uuid", "../../etc"), "'restore/set_uuid' must be a plain name"},
      {restore_with("host_id", "$(id)"), "'restore/host_id' must be a plain name"},
      {restore_with("vm_id", ".."), "'restore/vm_id' must be a plain name"},
      {restore_with("user_id", "/root"), "'restore/user_id' must be a plain name"},
      {restore_with("post_action", "x"), "unknown member 'restore/post_action'"},
      {restore_with("disks", json::Array{}), "'restore/disks' must be an array of 1 to 64 disk ids"},
      {restore_with("disks", "disk-1"), "'restore/disks' must be an array of 1 to 64 disk ids"},
      {restore_with("disks", json::Array{"disk-1", "../disk"}), "'restore/disks' must be a plain name"},
      {restore_with("disks", json::Array{"disk-1", 2}), "'restore/disks' is expected as string"},
      {restore_with("disks", json::Array{"disk-1", "disk-1"}), "disk disk-1 is named twice"},
  };
  // Every case must throw -32602 with a message that starts with "Invalid params: " followed by
  // its text.
  for (const Case& c : cases) {
    int code = 0;
    std::string message = refusal([&] { jobs.start(c.params); }, &code);
    EXPECT_EQ(-32602, code) << c.params.dump();
    EXPECT_EQ(0u, message.find(std::string("Invalid params: ") + c.message)) << c.params.dump() << " -> " << message;
  }
  // Nothing may be written and the script must never run for any refused request, not even the
  // check.
  EXPECT_EQ(0u, entries(settings_.dir)) << "nothing written";
  EXPECT_FALSE(ran_anything()) << "nothing run";
  EXPECT_TRUE(jobs.list()["jobs"].empty());

  // Plain ids, and a display name of any printable text, make a job.
  json::Value started = jobs.start(backup({{"vm_id", "3f2a-9c:01_x.y"}, {"user_id", "u-1"}, {"vm_name", "web 1 (ünïcode)"}}));
  EXPECT_EQ("Console full backup of web 1 (ünïcode)", started["name"]);
  wait_end(jobs, started["job_id"]);
  EXPECT_EQ(1u, entries(settings_.dir));
}

TEST_F(Console_Start_Test, ADefinitionTheCheckRefusesLeavesNoFolder) {
  // The check writes a prefixed line to stderr and exits 2.
  stand_in("exit 0", "echo \"cloudos-job: $4: member 'retry' is not an object\" >&2; exit 2");
  Console_Jobs jobs(settings_);
  ASSERT_TRUE(jobs.open());
  int code = 0;
  std::string message = refusal([&] { jobs.start(backup({{"vm_id", "vm-1"}, {"user_id", "u-1"}})); }, &code);
  EXPECT_EQ(-32602, code);
  // The refusal is -32602 and keeps only the text after the script's "cloudos-job: ...:" prefix.
  EXPECT_EQ("Invalid job definition: member 'retry' is not an object", message);
  EXPECT_TRUE(ran_anything()) << "the check ran";
  // The check ran, yet the job folder made for it is removed and nothing is listed.
  EXPECT_EQ(0u, entries(settings_.dir)) << "its folder is gone";
  EXPECT_TRUE(jobs.list()["jobs"].empty());
}

// Each case maps how the script ends to a state and outcome. Exit 0 gives COMPLETED even when the
// printed end event says CANCELING. Exit 3 gives CANCELED even when the event says COMPLETED. Exit
// 4 gives SKIPPED when a SKIPPED event was printed, and IDLE when nothing was printed. Exit 1 and
// a kill by signal give FAILED.
TEST_F(Console_Start_Test, AnEndedJobsStateFollowsItsExitCode) {
  struct Case {
    const char* name;
    const char* run;  // what the job prints and how it exits
    const char* state;
    const char* outcome;
  } cases[] = {
      {"a cancel that raced the end", "echo '{\"event\":\"end\",\"state\":\"CANCELING\",\"outcome\":\"succeeded\"}'; exit 0",
       "COMPLETED", "succeeded"},
      {"an end that says more than the exit", "echo '{\"event\":\"end\",\"state\":\"COMPLETED\",\"outcome\":\"succeeded\"}'; exit 3",
       "CANCELED", "canceled"},
      {"a skipped job", "echo '{\"event\":\"end\",\"state\":\"SKIPPED\",\"outcome\":\"not run\"}'; exit 4", "SKIPPED",
       "not run"},
      {"a precondition that failed", "exit 4", "IDLE", "not run"},
      {"a state that is no end", "echo '{\"event\":\"end\",\"state\":\"RUNNING\",\"outcome\":\"succeeded\"}'; exit 1",
       "FAILED", "failed"},
      {"killed", "kill -9 $$", "FAILED", "failed"},
  };
  for (const Case& c : cases) {
    stand_in(c.run);
    std::string id;
    {
      Console_Jobs jobs(settings_);
      ASSERT_TRUE(jobs.open());
      id = jobs.start(backup({{"vm_id", "vm-1"}, {"user_id", "u-1"}}))["job_id"];
      json::Value s = wait_end(jobs, id);
      EXPECT_EQ(c.state, s["state"]) << c.name << ": " << s.dump();
      EXPECT_EQ(c.outcome, s["outcome"]) << c.name;
    }
    json::Value result;
    // The job's own folder keeps result.json with the final state.
    std::ifstream in(settings_.dir + "/" + id + "/result.json");
    ASSERT_TRUE(json::load(std::string(std::istreambuf_iterator<char>(in), {}), result)) << c.name;
    EXPECT_EQ(c.state, result["state"]) << c.name;
    // A later run of the service says the same.
    Console_Jobs later(settings_);
    ASSERT_TRUE(later.open());
    json::Value s = later.status(id);
    EXPECT_EQ(c.state, s["state"]) << c.name;
    EXPECT_EQ(c.outcome, s["outcome"]) << c.name;
  }
}

// Sets the history limit to 5 and plants one old job with started 1, along with its activity
// record. open() is expected to remove both. Twelve jobs then run one after another, and only the
// newest five remain.
TEST_F(Console_Start_Test, TheHistoryKeepsTheNewestJobsOnly) {
  settings_.keep_jobs = 5;
  // A job of long ago, from an earlier run of the service, with its
  // shared records.
  const std::string old_id = "console-19700101-000000-1";
  ASSERT_EQ(0, ::mkdir(settings_.dir.c_str(), 0700));
  ASSERT_EQ(0, ::mkdir((settings_.dir + "/" + old_id).c_str(), 0700));
  std::ofstream(settings_.dir + "/" + old_id + "/job.json")
      << R"({"job_id":")" << old_id << R"(","name":"old","type":"backup_full","started":1})";
  // The activity folder of the old job, named by its id, under the path Path_Conf::map returns.
  std::string activity = Path_Conf::map("/var/opt/lumetra/quorvel3/$COMPONENT/act/job") + "/" + old_id;
  ASSERT_TRUE(std::filesystem::create_directories(activity));
  std::ofstream(activity + "/activity") << std::string(4096, '\0');

  Console_Jobs jobs(settings_);
  ASSERT_TRUE(jobs.open());
  EXPECT_FALSE(std::filesystem::exists(settings_.dir + "/" + old_id)) << "older than keep_days";
  EXPECT_FALSE(std::filesystem::exists(activity)) << "its shared records go with it";
  std::vector<std::string> ids;
  // Each job is awaited before the next starts, so they end in order and ids.back() is the newest.
  for (int i = 0; i < 12; ++i) {
    ids.push_back(jobs.start(backup({{"vm_id", "vm-" + std::to_string(i)}, {"user_id", "u-1"}}))["job_id"]);
    wait_end(jobs, ids.back());
  }
  json::Value listed = jobs.list()["jobs"];
  ASSERT_EQ(5u, listed.size()) << listed.dump();
  EXPECT_EQ(ids.back(), listed[0]["job_id"]) << "newest first";
  EXPECT_EQ(5u, entries(settings_.dir));
  // With 12 jobs and a limit of 5, ids[0] to ids[6] are gone from both status and disk.
  for (std::size_t i = 0; i + 5 < ids.size(); ++i) {
    EXPECT_NE(std::string::npos, refusal([&] { jobs.status(ids[i]); }).find("unknown job")) << ids[i];
    EXPECT_FALSE(std::filesystem::exists(settings_.dir + "/" + ids[i])) << ids[i];
  }
  // The five that remain are ids[7] to ids[11], and each ended as succeeded.
  for (std::size_t i = ids.size() - 5; i < ids.size(); ++i) EXPECT_EQ("succeeded", jobs.status(ids[i])["outcome"]);
}

// The service's stop cancels its jobs and kills one still running after
// the grace, but not while a VM of it rolls its disks back: cut off there,
// the disks would be left half rolled back.
TEST_F(Console_Start_Test, AStopDoesNotKillAJobWhileItRollsBackAVM) {
  // A job that takes no notice of the cancel.
  stand_in("trap '' INT; while :; do sleep 0.1; done");
  // With a grace of 0, a stop would kill the job at once if nothing held it back.
  settings_.stop_grace_seconds = 0;
  Console_Jobs jobs(settings_);
  ASSERT_TRUE(jobs.open());
  json::Value started = jobs.start(backup({{"vm_id", "vm-1"}, {"user_id", "u-1"}}));
  const std::string id = started["job_id"];
  // Opens the progress record that the service reads for this job and VM, so the test can set the
  // VM's state itself.
  cloudos::VM_Progress_Handle progress;
  ASSERT_EQ(0, progress.open(id.c_str(), "vm-1", true, true, 0750));
  progress->state = STATE_ROLLING_BACK;
  // status() shows the state written through the handle, which confirms the service reads this
  // record.
  ASSERT_EQ("ROLLING_BACK", jobs.status(id)["vms"][0]["state"]) << jobs.status(id);
  std::atomic<bool> stopped(false);
  // stop() blocks until its jobs end, so it runs on its own thread while this one watches the
  // flag.
  std::thread stopper([&] {
    jobs.stop();
    stopped = true;
  });
  // After 2 s with a grace of 0, a stop that still has not returned shows that the kill is being
  // held off.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(stopped.load()) << "killed while its VM rolled back";
  // The script ignores INT and loops for ever, so only a kill can end it once the state leaves
  // ROLLING_BACK.
  progress->state = STATE_FAILED;  // the rollback is over
  // Gives the stop up to 30 s, polling every 20 ms, before the test calls it stuck.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!stopped.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(stopped.load()) << "the stop did not end once the rollback was over";
  stopper.join();
  // After stop() returns, the job is reported as no longer running.
  EXPECT_FALSE(jobs.status(id)["running"].get<bool>());
}

}  // namespace
