// cloudos-job end to end: the test plug-in's job sends its VMs to real
// cloudos-servant processes; the exit status, output and end report follow
// success, failure, cancel, abort and refused definitions.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "framework/json/json.h"
#include "framework/records/job_activity.h"
#include "framework/servant/child_process.h"
#include "servant/process_fixture.h"

namespace {

struct Outcome {
  int status = -1;
  std::vector<std::string> out;
  std::vector<std::string> err;

  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  // The JSON lines of stdout with the given "event".
  std::vector<json::Value> events(const std::string& event) const {
    std::vector<json::Value> found;
    for (const std::string& line : out) {
      json::Value v;
      if (json::load(line, v) && v.is_object() && v.value("event", "") == event) found.push_back(v);
    }
    return found;
  }
  bool err_has(const std::string& text) const {
    for (const std::string& line : err) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

class Cloudos_Job : public ::testing::Test {
 protected:
  // A definition of the test plug-in's job with these VMs.
  std::string definition(const std::string& id, const json::Array& vms, json::Object extra = {}) {
    json::Object d{{"id", id},
                   {"name", "e2e"},
                   {"type", "BACKUP"},
                   {"host", "host-1"},
                   {"agents", json::Array{"agent-1"}},
                   {"source", json::Object{{"id", "src-1"}, {"name", "test"}, {"vms", vms}}},
                   {"options", json::Object{{"parallel", 2}, {"marker_dir", markers_}}}};
    for (const auto& kv : extra) d[kv.first] = kv.second;
    return home_.write(id + ".json", json::dump(d));
  }

  // Runs cloudos-job; `during`, when given, runs on its own thread with the
  // job's pid while the job runs.
  Outcome run(const std::string& def, bool json_lines = true,
              const std::string& module = TEST_PLUGIN_PATH,
              const std::function<void(pid_t)>& during = nullptr) {
    Child_Process::Options options;
    options.program = CLOUDOS_JOB_PATH;
    options.args = {"--config", home_.config(), "--module", module};
    if (json_lines) options.args.push_back("--json");
    options.args.push_back(def);
    Child_Process child;
    Outcome o;
    EXPECT_TRUE(child.spawn(options));
    std::thread helper;
    if (during) helper = std::thread(during, child.pid());
    child.communicate("", [&o](const std::string& l) { o.out.push_back(l); },
                      [&o](const std::string& l) { o.err.push_back(l); });
    if (helper.joinable()) helper.join();
    o.status = child.status();
    return o;
  }

  static json::Object vm(const std::string& id, const std::string& action, json::Object extra = {}) {
    extra["id"] = id;
    extra["name"] = "web-" + id;
    extra["action"] = action;
    return extra;
  }

  Process_Fixture home_;
  std::string markers_ = home_.make_dir("markers");
};

TEST_F(Cloudos_Job, ASucceedingJobExitsZeroWithItsResultAndFinalProgress) {
  Outcome o = run(definition("ok", {vm("vm-1", "succeed", {{"bytes", 1000}, {"disks", 2}}),
                                    vm("vm-2", "succeed", {{"bytes", 500}})}));
  EXPECT_EQ(0, o.exit_code());
  std::vector<json::Value> end = o.events("end");
  ASSERT_EQ(1u, end.size());
  EXPECT_EQ("succeeded", end[0]["outcome"]);
  EXPECT_EQ("COMPLETED", end[0]["state"]);
  ASSERT_TRUE(end[0]["cloudos"].is_array());
  EXPECT_EQ(2u, end[0]["cloudos"].size());
  EXPECT_TRUE(end[0]["alerts"].is_array());
  int finals = 0;
  for (const json::Value& p : o.events("progress")) {
    if (!p["final"].get<bool>()) continue;
    ++finals;
    EXPECT_EQ("COMPLETED", p["state"]);
    EXPECT_EQ(p["total_bytes"], p["processed_bytes"]);
    EXPECT_EQ(p["disks"], p["processed_disks"]);
    if (p["vm_id"] == "vm-1") {
      EXPECT_EQ(1000u, p["total_bytes"]);
    }
  }
  EXPECT_EQ(2, finals);
  EXPECT_TRUE(o.err_has("web-vm-1: test handler: succeed vm-1")) << "servant log lines reach the job log";
}

TEST_F(Cloudos_Job, AFailedVMFailsTheJob) {
  Outcome o = run(definition("bad", {vm("vm-1", "succeed"),
                                     vm("vm-2", "fail", {{"log_error", "Failed to open image 'rbd/b': No such file."}})}));
  EXPECT_EQ(1, o.exit_code());
  std::vector<json::Value> end = o.events("end");
  ASSERT_EQ(1u, end.size());
  EXPECT_EQ("failed", end[0]["outcome"]);
  EXPECT_EQ("failed; 1 of 2 VM(s) failed", end[0]["summary"]);
  // The failed VM is in the result with the first error its servant logged.
  bool recorded = false;
  for (const json::Value& r : end[0]["cloudos"]) {
    if (r["vm_id"] != "vm-2") continue;
    recorded = true;
    EXPECT_EQ(1, r["code"]);
    EXPECT_EQ("Failed to open image 'rbd/b': No such file.", r["error"]);
  }
  EXPECT_TRUE(recorded) << end[0];
  for (const json::Value& p : o.events("progress")) {
    if (p["final"].get<bool>()) {
      EXPECT_EQ(p["vm_id"] == "vm-1" ? "COMPLETED" : "FAILED", p["state"]);
    }
  }
}

TEST_F(Cloudos_Job, AServantKilledOnceIsRetriedByTheDefinition) {
  Outcome o = run(definition("retry", {vm("vm-1", "die_once")},
                             {{"retry", json::Object{{"count", 1}, {"interval", 0}}}}));
  EXPECT_EQ(0, o.exit_code());
  EXPECT_TRUE(o.err_has("Servant of task web-vm-1 died without answering: signal 9; retry 1 of 1"));
  Outcome again = run(definition("no-retry", {vm("vm-2", "crash")}));
  EXPECT_EQ(1, again.exit_code());
  EXPECT_TRUE(again.err_has("Servant of task web-vm-2 died without answering: signal 6."));
}

TEST_F(Cloudos_Job, PlainOutputNamesTheEndResultAndAlerts) {
  Outcome o = run(definition("plain", {vm("vm-1", "succeed", {{"bytes", 2048}})}), false);
  EXPECT_EQ(0, o.exit_code());
  ASSERT_GE(o.out.size(), 5u);
  EXPECT_EQ("job e2e started", o.out.front());
  EXPECT_EQ("job e2e: succeeded", o.out[o.out.size() - 4]);
  EXPECT_EQ("  vm web-vm-1 (vm-1): succeeded", o.out[o.out.size() - 3]);
  EXPECT_EQ(0u, o.out[o.out.size() - 2].find("cloudos: [{"));
  EXPECT_EQ("alerts: 0", o.out.back());
  bool progress_line = false;
  for (const std::string& line : o.out) {
    progress_line = progress_line || (line.find("web-vm-1") == 0 && line.find("COMPLETED") != std::string::npos &&
                                      line.find("2.0 KiB / 2.0 KiB") != std::string::npos);
  }
  EXPECT_TRUE(progress_line);
}

// The plain end: the outcome line names failed VMs and an incremental that
// fell back to full; one line per VM (a failure with its first error);
// alerts in words.
TEST_F(Cloudos_Job, PlainEndSaysWhichVMsFailedOrFellBackAndWhy) {
  struct Row {
    const char* id;
    const char* subtype;
    json::Array vms;
    std::vector<std::string> end;  // from the outcome line to "cloudos: ...", excluded
  } rows[] = {
      {"fell-back", "INCREMENTAL",
       {vm("vm-1", "succeed", {{"backup_type", "FULL"}}), vm("vm-2", "succeed", {{"backup_type", "INCREMENTAL"}})},
       {"job e2e: succeeded; the incremental backup fell back to a full backup for web-vm-1",
        "  vm web-vm-1 (vm-1): succeeded, FULL", "  vm web-vm-2 (vm-2): succeeded, INCREMENTAL"}},
      {"full-asked", "FULL", {vm("vm-1", "succeed", {{"backup_type", "FULL"}})},
       {"job e2e: succeeded", "  vm web-vm-1 (vm-1): succeeded, FULL"}},
      {"one-failed", "FULL",
       {vm("vm-1", "fail", {{"log_error", "Failed to create snapshot 'quorvel3-1': Permission denied."}})},
       {"job e2e: failed; 1 of 1 VM(s) failed",
        "  vm web-vm-1 (vm-1): failed: Failed to create snapshot 'quorvel3-1': Permission denied."}},
  };
  for (const Row& row : rows) {
    Outcome o = run(definition(row.id, row.vms, {{"subtype", row.subtype}}), false);
    auto first = std::find(o.out.begin(), o.out.end(), row.end.front());
    ASSERT_NE(o.out.end(), first) << row.id << ": no outcome line";
    std::vector<std::string> got(first, std::find_if(first, o.out.end(), [](const std::string& l) {
                                   return l.compare(0, 9, "cloudos: ") == 0;
                                 }));
    // The VMs end in any order.
    std::sort(got.begin() + 1, got.end());
    EXPECT_EQ(row.end, got) << row.id;
  }
}

TEST_F(Cloudos_Job, CtrlCCancelsAcrossProcessesAndExitsThree) {
  std::string started = markers_ + "/vm-1.started";
  Outcome o = run(definition("cancel", {vm("vm-1", "wait_cancel"), vm("vm-2", "succeed")},
                             {{"options", json::Object{{"parallel", 1}, {"marker_dir", markers_}}}}),
                  true, TEST_PLUGIN_PATH, [&](pid_t pid) {
                    if (Process_Fixture::eventually([&] { return Process_Fixture::exists(started); })) {
                      ::kill(pid, SIGINT);
                    }
                  });
  EXPECT_EQ(3, o.exit_code());
  std::vector<json::Value> notes = o.events("note");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ("cloudos-job: canceling the job (press Ctrl-C again to abort)", notes[0]["text"]);
  std::vector<json::Value> end = o.events("end");
  ASSERT_EQ(1u, end.size());
  EXPECT_EQ("canceled", end[0]["outcome"]);
  EXPECT_EQ("CANCELED", end[0]["state"]);
  EXPECT_FALSE(Process_Fixture::exists(markers_ + "/vm-2.started")) << "no servant starts after the cancel";
}

TEST_F(Cloudos_Job, ASecondCtrlCAbortsAndTheServantsGoWithTheJob) {
  std::string started = markers_ + "/vm-1.started";
  Outcome o = run(definition("abort", {vm("vm-1", "hold")}), true, TEST_PLUGIN_PATH, [&](pid_t pid) {
    if (Process_Fixture::eventually([&] { return Process_Fixture::exists(started); })) {
      ::kill(pid, SIGINT);
      // The second Ctrl-C comes once the first has made the job CANCELING.
      Job_Activity_Handle activity;
      Process_Fixture::eventually([&] {
        return (activity.is_open() || activity.open("abort", false, true, 0750) == 0) &&
               activity->state.load() == JOB_STATE_CANCELING;
      });
      ::kill(pid, SIGINT);
    }
  });
  EXPECT_EQ(130, o.exit_code());
  pid_t servant = static_cast<pid_t>(std::atol(Process_Fixture::read(started).c_str()));
  ASSERT_GT(servant, 0);
  EXPECT_TRUE(Process_Fixture::eventually([&] { return ::kill(servant, 0) != 0 && errno == ESRCH; }))
      << "the held servant outlived its job";
}

TEST_F(Cloudos_Job, RefusedInputIsOneLineAndExitTwo) {
  json::Object no_name{{"id", "x"}, {"type", "BACKUP"}, {"host", "h"}, {"agents", json::Array{"a"}},
                       {"source", json::Object()}, {"options", json::Object()}};
  std::string malformed = home_.write("malformed.json", json::dump(no_name));
  std::string not_json = home_.write("not-json.json", "{\"id\": \n");
  struct Row {
    std::string def;
    std::string module;
    std::string line;
  } rows[] = {
      {malformed, TEST_PLUGIN_PATH, "cloudos-job: " + malformed + ": JSON member 'name' not exist in JSON!"},
      {definition("standby", {vm("vm-1", "succeed")}, {{"type", "STANDBY"}}), TEST_PLUGIN_PATH,
       "cloudos-job: " + home_.dir() + "/standby.json: the module runs no STANDBY job"},
      {definition("src", {vm("vm-1", "succeed")}), "/nonexistent/lib.so", ""},
  };
  for (const Row& row : rows) {
    Outcome o = run(row.def, true, row.module);
    EXPECT_EQ(2, o.exit_code()) << row.def;
    ASSERT_EQ(1u, o.err.size()) << row.def;
    if (!row.line.empty()) {
      EXPECT_EQ(row.line, o.err[0]);
    } else {
      EXPECT_EQ(0u, o.err[0].find("cloudos-job: cannot load the module: /nonexistent/lib.so")) << o.err[0];
    }
    EXPECT_TRUE(o.out.empty());
  }
  // Text that is not a definition is refused the same way, whatever it
  // holds: a number too large for a double aborted the process once.
  std::string huge = home_.write("huge.json", "{\"id\": \"h\", \"options\": {\"parallel\": 1e999}}");
  std::string deep = home_.write("deep.json", std::string(100000, '['));
  struct Text_Row {
    std::string def;
    std::string start;
  } texts[] = {
      {not_json, "cloudos-job: " + not_json + ": not JSON: parse error at line 2"},
      {huge, "cloudos-job: " + huge + ": not JSON: number overflow parsing '1e999'"},
      {deep, "cloudos-job: " + deep + ": not JSON: nested deeper than 128 levels"},
  };
  for (const Text_Row& row : texts) {
    Outcome o = run(row.def);
    EXPECT_EQ(2, o.exit_code()) << row.def;
    ASSERT_EQ(1u, o.err.size()) << row.def;
    EXPECT_EQ(0u, o.err[0].find(row.start)) << o.err[0];
  }
}

// --check reads a definition with the real module as a run would and
// refuses, in one line naming it and where it is, any member the
// definition does not define: at the top level, in its objects, in the
// source, its entries and the options.
TEST_F(Cloudos_Job, CheckRefusesUnknownMembersAnywhereNamingWhere) {
  json::Value backup = json::Value::parse(Process_Fixture::read(std::string(SOURCE_DIR) + "/docs/samples/backup-job.json"));
  json::Value restore =
      json::Value::parse(Process_Fixture::read(std::string(SOURCE_DIR) + "/docs/samples/restore-job.json"));
  struct Row {
    const char* name;
    json::Value sample;
    const char* pointer;  // where the member goes; empty: none (the sample as it is)
    const char* member;
    const char* line;     // after "cloudos-job: FILE: "; empty: valid
  } rows[] = {
      {"backup", backup, "", "", ""},
      {"restore", restore, "", "", ""},
      {"top", backup, "", "pre_actoin", "unknown member 'pre_actoin'"},
      {"retry", backup, "/retry", "cout", "unknown member 'cout' in 'retry'"},
      {"target", backup, "/target", "uid", "unknown member 'uid' in 'target'"},
      {"rate", backup, "/max_rate_limits/0", "form", "unknown member 'form' in 'max_rate_limits/0'"},
      {"options", backup, "/options", "paralel_vms", "unknown member 'paralel_vms' in 'options'"},
      {"source", backup, "/source", "entrys", "unknown member 'entrys' in 'source'"},
      {"entry", backup, "/source/entries/1", "instnce_id", "unknown member 'instnce_id' in 'source/entries/1'"},
      {"r-options", restore, "/options", "overwrite", "unknown member 'overwrite' in 'options'"},
      {"r-entry", restore, "/source/entries/0", "catalog", "unknown member 'catalog' in 'source/entries/0'"},
      // A member of the other type's documents is unknown here.
      {"r-source", restore, "/source", "valid_data_backup", "unknown member 'valid_data_backup' in 'source'"},
  };
  for (const Row& row : rows) {
    json::Value def = row.sample;
    def["id"] = std::string("check-") + row.name;
    if (*row.member != '\0') def[json::Value::json_pointer(row.pointer)][row.member] = 1;
    std::string path = home_.write(std::string("check-") + row.name + ".json", json::dump(def));
    Child_Process::Options options;
    options.program = CLOUDOS_JOB_PATH;
    options.args = {"--config", home_.config(), "--module", LIBCLOUDOS_PATH, "--check", path};
    Child_Process child;
    Outcome o;
    ASSERT_TRUE(child.spawn(options));
    child.communicate("", [&o](const std::string& l) { o.out.push_back(l); },
                      [&o](const std::string& l) { o.err.push_back(l); });
    o.status = child.status();
    if (*row.line == '\0') {
      EXPECT_EQ(0, o.exit_code()) << row.name << ": " << (o.err.empty() ? "" : o.err[0]);
      EXPECT_EQ(std::vector<std::string>{"cloudos-job: " + path + ": the definition is valid"}, o.out) << row.name;
    } else {
      EXPECT_EQ(2, o.exit_code()) << row.name;
      EXPECT_EQ(std::vector<std::string>{"cloudos-job: " + path + ": " + row.line}, o.err) << row.name;
      EXPECT_TRUE(o.out.empty()) << row.name;
    }
  }
}

TEST_F(Cloudos_Job, APreconditionThatFailsLeavesTheJobIdleAndExitsFour) {
  Outcome o = run(definition("idle", {vm("vm-1", "succeed")}, {{"precondition", "exit 1"}}), false);
  EXPECT_EQ(4, o.exit_code());
  EXPECT_EQ("job e2e: not run (IDLE)", o.out[o.out.size() - 3]);
  EXPECT_FALSE(Process_Fixture::exists(markers_ + "/vm-1.started"));
}

TEST_F(Cloudos_Job, TheRealModuleRunsItsBackupJobWhichFailsWithoutAPlatform) {
  Outcome o = run(definition("module", {}), true, LIBCLOUDOS_PATH);
  EXPECT_EQ(1, o.exit_code());
  EXPECT_TRUE(o.err_has("Failed to get UCA login info."));
  std::vector<json::Value> end = o.events("end");
  ASSERT_EQ(1u, end.size());
  EXPECT_EQ("failed", end[0]["outcome"]);
}

}  // namespace
