// The console's jobs on the lab: definitions made from the lab's template
// and refused before anything runs when a request or the job's own check
// says no; a backup and a restore run by the real cloudos-job to success;
// a cancel; the limit on running jobs; the jobs of an earlier run listed
// again.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/cloudos-websvc/console_jobs.h"
#include "backup/job_fixture.h"

namespace {

class Console_Jobs_Test : public Backup_Job_Test {
 protected:
  // When no lab is available lab_ stays null and the settings are left unfilled; the test body
  // then does not run.
  void SetUp() override {
    Backup_Job_Test::SetUp();
    if (lab_ == nullptr) return;
    // The pid plus a counter gives every test its own job directory, so one test's list() never
    // sees another's jobs, even across parallel processes.
    static int n = 0;
    settings_.dir = lab_->dir + "/console-jobs-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    settings_.template_file = lab_->desc["jobs"]["backup_full"].get<std::string>();
    settings_.program = lab_->cloudos_job;
    settings_.config_path = lab_->agent_config;
    settings_.module_path = lab_->module;
    settings_.stop_grace_seconds = 30;
  }

  // A copy of the lab's template with `changes` merged in, as the template.
  void template_with(const json::Value& changes) {
    // The changed template is written beside settings_.dir, not inside it, so checks that the
    // directory is empty are not affected.
    json::Value t = read_json(settings_.template_file);
    t.merge_patch(changes);
    settings_.template_file = settings_.dir + ".template.json";
    std::ofstream(settings_.template_file) << t.dump(2);
  }

  // The job's status once it ended (at most `seconds`).
  json::Value wait_end(Console_Jobs& jobs, const std::string& id, int seconds = 180) {
    // Polls status every 200 ms until "running" is false. On timeout it records a non-fatal
    // failure and returns the last status, so the caller's own checks still report.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    json::Value s;
    do {
      s = jobs.status(id);
      if (!s["running"].get<bool>()) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "job " << id << " still runs: " << s.dump();
    return s;
  }

  // The message of the Console_Error `call` throws; "" when it does not.
  static std::string refusal(const std::function<void()>& call, int* code = nullptr) {
    // Only Console_Error is caught; any other exception reaches gtest. When call succeeds, code is
    // left untouched and "" is returned.
    try {
      call();
    } catch (const Console_Error& e) {
      if (code != nullptr) *code = e.code();
      return e.what();
    }
    return "";
  }

  // Start parameters for one lab VM, taking its id, user and name from the lab.
  json::Value backup_of(const std::string& vm_id, const std::string& type = "backup_full") {
    const Lab_VM& vm = lab_->vm(vm_id);
    return {{"type", type}, {"vms", json::Array{{{"vm_id", vm.id}, {"user_id", vm.user_id}, {"vm_name", vm.name}}}}};
  }

  Console_Jobs::Settings settings_;
};

TEST_F(Console_Jobs_Test, RequestsThatCannotMakeAJobAreRefusedBeforeAnythingRuns) {
  Console_Jobs jobs(settings_);
  ASSERT_TRUE(jobs.open());
  const Lab_VM& vm = lab_->vm("vm-2");
  json::Value restore = {{"set_uuid", "no-such-set"}, {"vm_id", vm.id}, {"host_id", vm.host_id},
                         {"user_id", vm.user_id}};
  struct Case {
    json::Value params;
    const char* message;
  } cases[] = {
      {json::Array(), "params type must be object"},
      {{{"type", "backup"}}, "'type' must be backup_full, backup_incremental or restore"},
      {{{"type", "backup_full"}, {"vms", json::Array()}}, "'vms' must be an array of 1 to 64 VMs"},
      {{{"type", "backup_full"}, {"vms", json::Array{{{"vm_id", 7}, {"user_id", "u"}}}}},
       "'vms/vm_id' is expected as string"},
      {{{"type", "backup_full"}, {"vms", json::Array{{{"vm_id", "a"}, {"user_id", "u"}}, {{"vm_id", "a"}, {"user_id", "u"}}}}},
       "VM a is named twice"},
      {{{"type", "backup_full"}, {"vms", json::Array{{{"vm_id", "a\nb"}, {"user_id", "u"}}}}},
       "'vms/vm_id' holds a control character"},
      {{{"type", "backup_full"}, {"vms", json::Array{{{"vm_id", std::string(129, 'a')}, {"user_id", "u"}}}}},
       "'vms/vm_id' must hold 1 to 128 characters"},
      {{{"type", "backup_full"}, {"vms", backup_of("vm-2")["vms"]}, {"options", {{"pre_action", "rm -rf /"}}}},
       "unknown option 'pre_action'"},
      {{{"type", "backup_full"}, {"vms", backup_of("vm-2")["vms"]}, {"options", {{"compression", "GZIP"}}}},
       "option 'compression' must be"},
      {{{"type", "backup_full"}, {"vms", backup_of("vm-2")["vms"]}, {"options", {{"parallel_vms", 0}}}},
       "option 'parallel_vms' must be a whole number within 1..16"},
      {{{"type", "restore"}}, "'restore' is expected as object"},
      {{{"type", "restore"}, {"restore", {{"vm_id", vm.id}}}}, "'restore/set_uuid' is expected as string"},
      {{{"type", "restore"}, {"restore", restore}}, "backup set no-such-set of VM vm-2 is not in the catalog"},
      // Ids that are not plain names, and members no start has.
      {{{"type", "backup_full"}, {"vms", json::Array{{{"vm_id", "$(touch M)"}, {"user_id", vm.user_id}}}}},
       "'vms/vm_id' must be a plain name"},
      {{{"type", "backup_full"}, {"vms", json::Array{{{"vm_id", "vm-2; touch M"}, {"user_id", vm.user_id}}}}},
       "'vms/vm_id' must be a plain name"},
      {{{"type", "backup_full"}, {"vms", json::Array{{{"vm_id", "../vm-2"}, {"user_id", vm.user_id}}}}},
       "'vms/vm_id' must be a plain name"},
      {{{"type", "backup_full"}, {"vms", json::Array{{{"vm_id", "/etc/passwd"}, {"user_id", vm.user_id}}}}},
       "'vms/vm_id' must be a plain name"},
      {{{"type", "backup_full"}, {"vms", json::Array{{{"vm_id", ".."}, {"user_id", vm.user_id}}}}},
       "'vms/vm_id' must be a plain name"},
      {{{"type", "backup_full"}, {"vms", json::Array{{{"vm_id", vm.id}, {"user_id", vm.user_id}, {"pre_action", "x"}}}}},
       "unknown member 'vms/pre_action'"},
      {{{"type", "backup_full"}, {"vms", backup_of("vm-2")["vms"]}, {"post_action", "x"}}, "unknown member 'post_action'"},
  };
  // Each case must be refused with code -32602. The message is matched with find, so an expected
  // text such as "option 'compression' must be" may be just a prefix.
  for (const Case& c : cases) {
    int code = 0;
    std::string message = refusal([&] { jobs.start(c.params); }, &code);
    EXPECT_NE(std::string::npos, message.find(c.message)) << c.params.dump() << " -> " << message;
    EXPECT_EQ(-32602, code) << c.params.dump();
  }
  EXPECT_TRUE(jobs.list()["jobs"].empty());
  EXPECT_TRUE(std::filesystem::is_empty(settings_.dir)) << "nothing written";

  // A definition the job itself refuses (its template says so): the job's
  // own line, and no job.
  template_with({{"retry", {{"count", "twice"}}}});
  // A new Console_Jobs is built, so it is given the settings with the changed template path.
  Console_Jobs strict(settings_);
  ASSERT_TRUE(strict.open());
  std::string message = refusal([&] { strict.start(backup_of("vm-2")); });
  EXPECT_EQ(0u, message.find("Invalid job definition: ")) << message;
  EXPECT_NE(std::string::npos, message.find("count")) << message;
  EXPECT_TRUE(strict.list()["jobs"].empty());
  EXPECT_TRUE(std::filesystem::is_empty(settings_.dir)) << "the refused job's folder is gone";
  // The status of an unknown id is refused as well.
  EXPECT_NE(std::string::npos, refusal([&] { strict.status("console-none"); }).find("unknown job"));
}

TEST_F(Console_Jobs_Test, ABackupAndARestoreOfItsSetRunToSuccess) {
  Console_Jobs jobs(settings_);
  ASSERT_TRUE(jobs.open());
  // The resource id comes from the lab's backup_full template.
  ASSERT_EQ("src-web", jobs.resource()["id"]) << jobs.resource();
  json::Value params = backup_of("vm-2");
  params["options"] = {{"compression", "ZSTD"}, {"parallel_vms", 1}, {"parallel_workers_per_disk", 2}};
  json::Value started = jobs.start(params);
  std::string id = started["job_id"];
  // The name is made from the job type and the VM's name; vm-2 is named db-01 in the lab.
  EXPECT_EQ("Console full backup of db-01", started["name"]);
  // The definition written under the job's folder carries the job id, FULL subtype, the lab pool
  // as target, and the options as given.
  json::Value def = read_json(settings_.dir + "/" + id + "/definition.json");
  EXPECT_EQ(id, def["id"]);
  EXPECT_EQ("FULL", def["subtype"]);
  EXPECT_EQ(lab_->pool_uuid, def["target"]["id"]);
  EXPECT_EQ(2, def["options"]["parallel_workers_per_disk"]);

  json::Value s = wait_end(jobs, id);
  ASSERT_EQ("succeeded", s["outcome"]) << s.dump(2);
  EXPECT_EQ("COMPLETED", s["state"]);
  EXPECT_EQ(0, s["exit_code"]);
  ASSERT_EQ(1u, s["vms"].size());
  const json::Value& v = s["vms"][0];
  EXPECT_EQ("db-01", v["vm_name"]);
  EXPECT_EQ("COMPLETED", v["state"]);
  EXPECT_EQ(v["total_bytes"], v["processed_bytes"]);
  EXPECT_EQ(2, v["disks"]);
  // vm-2 has two disks, and both must be reported processed.
  EXPECT_EQ(2, v["processed_disks"]);
  EXPECT_FALSE(s["alerts"].empty());
  for (const json::Value& a : s["alerts"]) EXPECT_FALSE(a.value("message", "").empty()) << a;
  struct stat st;
  // The job's own log is kept in its folder and must not be empty.
  ASSERT_EQ(0, ::stat((settings_.dir + "/" + id + "/job.log").c_str(), &st));
  EXPECT_GT(st.st_size, 0);

  json::Array rows = sets("src-web", "vm-2");
  ASSERT_FALSE(rows.empty());
  const Lab_VM& vm = lab_->vm("vm-2");
  json::Value set = rows[0];
  auto at_backup = std::map<std::string, std::vector<char>>();
  // Bytes of each disk at the set's snapshot; after the restore, the head must equal them.
  for (const Lab_Disk& d : vm.disks) at_backup[d.image] = read_image(d.image, set["snapshot_id"], d.size);

  // A disk the set does not hold is refused before anything runs (the
  // list below holds the two jobs only).
  std::string refused = refusal([&] {
    jobs.start({{"type", "restore"},
                {"restore", {{"set_uuid", set["set_uuid"]}, {"vm_id", vm.id}, {"host_id", vm.host_id},
                             {"user_id", vm.user_id}, {"disks", json::Array{vm.disks[0].id, "disk-x"}}}}});
  });
  EXPECT_NE(std::string::npos,
            refused.find("disk disk-x is not a disk of backup set " + set["set_uuid"].get<std::string>() + "."))
      << refused;

  // Without a "disks" member, every disk of the set is restored.
  json::Value r = jobs.start({{"type", "restore"},
                              {"restore", {{"set_uuid", set["set_uuid"]}, {"vm_id", vm.id}, {"host_id", vm.host_id},
                                           {"user_id", vm.user_id}, {"vm_name", vm.name}, {"host_name", vm.host_name}}}});
  json::Value rs = wait_end(jobs, r["job_id"]);
  ASSERT_EQ("succeeded", rs["outcome"]) << rs.dump(2);
  for (const Lab_Disk& d : vm.disks) EXPECT_TRUE(read_image(d.image, "", d.size) == at_backup[d.image]) << d.image;

  // Newest first.
  json::Value list = jobs.list();
  ASSERT_EQ(2u, list["jobs"].size());
  // The restore started last, so it heads the list.
  EXPECT_EQ(r["job_id"], list["jobs"][0]["job_id"]);
}

TEST_F(Console_Jobs_Test, ACancelEndsARunningJobAndTheLimitHoldsUntilThen) {
  // Slow enough to be caught running.
  template_with({{"max_rate_limits", json::Array{{{"max_bytes_per_second", 1 << 20}}}}});
  // With one running job allowed, a second start is refused with code -32000 until the first ends.
  settings_.max_running = 1;
  std::string id;
  {
    Console_Jobs jobs(settings_);
    ASSERT_TRUE(jobs.open());
    id = jobs.start(backup_of("vm-1"))["job_id"];
    int code = 0;
    EXPECT_NE(std::string::npos, refusal([&] { jobs.start(backup_of("vm-2")); }, &code).find("Too many jobs running"));
    EXPECT_EQ(-32000, code);
    // Running, with its VM's progress sized, before the cancel.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    json::Value s;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      s = jobs.status(id);
    } while ((s["vms"].empty() || s["vms"][0]["state"] != "RUNNING") && s["running"].get<bool>() &&
             std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(s["running"].get<bool>()) << s.dump(2);
    // While running, the outcome is null and "ended" is 0.
    EXPECT_EQ(json::Value(), s["outcome"]);
    EXPECT_EQ(0, s["ended"]);
    EXPECT_EQ(true, jobs.cancel(id)["canceling"]);
    s = wait_end(jobs, id);
    EXPECT_EQ("canceled", s["outcome"]) << s.dump(2);
    EXPECT_EQ("CANCELED", s["state"]);
    EXPECT_EQ(3, s["exit_code"]);
    for (const json::Value& v : s["vms"]) EXPECT_NE("RUNNING", v["state"]) << v;
    // Once the job has ended, a second cancel is refused.
    EXPECT_NE(std::string::npos, refusal([&] { jobs.cancel(id); }).find("is not running"));
    // The canceled run must not have committed a set: either vm-1 has none, or its newest set
    // started before this job.
    EXPECT_TRUE(sets("src-web", "vm-1").empty() ||
                sets("src-web", "vm-1")[0]["start_time"].get<std::int64_t>() < s["started"].get<std::int64_t>());

    // A job cut off by the end of the service: stop() cancels it.
    id = jobs.start(backup_of("vm-1"))["job_id"];
    // The pause lets the second job start before jobs is destroyed at the closing brace.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  // A later run of the service lists both from their directories, and one
  // whose end was never written as not known.
  std::filesystem::create_directory(settings_.dir + "/console-19700101-000000-1");
  // (Started an hour ago: within the kept history, and before the others.)
  std::ofstream(settings_.dir + "/console-19700101-000000-1/job.json")
      << R"({"job_id":"console-19700101-000000-1","name":"cut","type":"backup_full","started":)"
      << std::time(nullptr) - 3600 << "}";
  Console_Jobs later(settings_);
  ASSERT_TRUE(later.open());
  json::Value list = later.list()["jobs"];
  // The list is newest first: the job cut off by the end of the service, then the first canceled
  // job, then the hand-made one, whose start an hour ago makes it the oldest.
  ASSERT_EQ(3u, list.size()) << list.dump(2);
  EXPECT_EQ(id, list[0]["job_id"]);
  EXPECT_EQ("canceled", list[0]["outcome"]) << list[0].dump(2);
  EXPECT_EQ("canceled", list[1]["outcome"]);
  EXPECT_EQ("failed", list[2]["outcome"]);
  EXPECT_FALSE(list[2]["running"].get<bool>());
  EXPECT_NE(std::string::npos, list[2]["log"].back().get<std::string>().find("its end is not known"));
}

}  // namespace
