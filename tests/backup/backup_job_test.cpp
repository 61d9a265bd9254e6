// cloudos-job with the real module on the lab: the lab's own job
// definitions back up its VMs (full, then incremental) through real
// servant processes, and Ctrl-C mid-copy cancels cleanly.
#include <signal.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backup/backup_fixture.h"
#include "framework/ceph/ceph_image.h"
#include "framework/http/http_request.h"
#include "framework/http/json_restful_client.h"
#include "framework/upstream/upstream_json_restful_client.h"
#include "framework/servant/child_process.h"

namespace {

json::Value read_json(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return json::Value::parse(text.str());
}

class Backup_Job_Test : public Backup_Test {
 protected:
  struct Outcome {
    int exit_code = -1;
    std::vector<json::Value> events;
    std::vector<std::string> err;
    std::vector<json::Value> of(const std::string& event) const {
      std::vector<json::Value> found;
      for (const json::Value& e : events) {
        if (e.value("event", "") == event) found.push_back(e);
      }
      return found;
    }
  };

  // Runs cloudos-job --json on `definition`; `on_event` sees each event as
  // it comes, with the job's pid.
  Outcome job(const std::string& definition,
              const std::function<void(const json::Value&, pid_t)>& on_event = nullptr) {
    Child_Process child;
    Child_Process::Options options;
    options.program = lab_->cloudos_job;
    options.args = {"--config", lab_->agent_config, "--json", definition};
    EXPECT_TRUE(child.spawn(options));
    Outcome o;
    child.communicate(
        "",
        [&](const std::string& line) {
          json::Value event = json::Value::parse(line, nullptr, false);
          if (event.is_discarded()) return;
          o.events.push_back(event);
          if (on_event) on_event(event, child.pid());
        },
        [&](const std::string& line) { o.err.push_back(line); });
    int status = child.status();
    o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
  }

  json::Array alerts(const std::string& job_id) {
    JSON_RESTful_Client client;
    EXPECT_TRUE(Upstream_JSON_RESTful_Client::setup(client, lab_->backupd_host, lab_->backupd_port,
                                                    false, lab_->access_key));
    HTTP_Request request("GET", "/d2/r/job/alerts", false);
    request.append_query("job_id", job_id);
    json::Value reply;
    EXPECT_TRUE(client.get(request, &reply));
    return reply.is_object() && reply.contains("rows") ? reply["rows"].get<json::Array>() : json::Array();
  }

  // A copy of the lab's definition `name` with `changes` merged in.
  std::string definition(const std::string& name, const json::Value& changes) {
    json::Value def = read_json(lab_->desc["jobs"][name].get<std::string>());
    def.merge_patch(changes);
    std::string path = lab_->dir + "/jobs/test-" + def["id"].get<std::string>() + ".json";
    std::ofstream(path) << def.dump(2);
    return path;
  }
};

TEST_F(Backup_Job_Test, FullThenIncrementalThroughServants) {
  std::string full = definition("backup_full", {{"id", "job-full"}, {"source", {{"id", "res-job"}}}});
  Outcome o = job(full);
  ASSERT_EQ(0, o.exit_code) << [&] { std::string s; for (auto& l : o.err) s += l + "\n"; return s; }();
  // Progress per VM, ending completed.
  for (const char* vm : {"vm-1", "vm-2"}) {
    bool completed = false;
    for (const json::Value& e : o.of("progress")) {
      if (e["vm_id"] == vm && e["state"] == "COMPLETED" && e["processed_bytes"] == e["total_bytes"]) completed = true;
    }
    EXPECT_TRUE(completed) << vm;
  }
  std::vector<json::Value> end = o.of("end");
  ASSERT_EQ(1u, end.size());
  EXPECT_EQ("succeeded", end[0]["outcome"]);
  ASSERT_EQ(2u, end[0]["cloudos"].size());
  for (const json::Value& h : end[0]["cloudos"]) EXPECT_EQ(true, h["succeeded"]);
  json::Array stored = alerts("job-full");
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(end[0]["alerts"].size(), stored.size());
  ASSERT_EQ(1u, sets("res-job", "vm-1").size());

  const Lab_Disk& disk = lab_->vm("vm-1").disks[0];
  {
    ceph::Ceph_Image img;
    ASSERT_TRUE(lab_->ceph().open_image(disk.image, img, false));
    std::vector<char> data(1 << 20, 'x');
    ASSERT_EQ(ssize_t(data.size()), img.write(4 << 20, data.size(), data.data()));
  }
  std::string inc = definition("backup_incremental", {{"id", "job-inc"}, {"source", {{"id", "res-job"}}}});
  o = job(inc);
  ASSERT_EQ(0, o.exit_code);
  json::Array rows = sets("res-job", "vm-1");
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("INCREMENTAL", rows[0]["backup_type"]);
  EXPECT_EQ(std::uint64_t(1 << 20), rows[0]["set_size"]);
  EXPECT_EQ(0u, sets("res-job", "vm-2")[0]["set_size"]);  // vm-2 did not change
}

TEST_F(Backup_Job_Test, CtrlCMidCopyCancelsCleanly) {
  // Slow enough that the interrupt lands while the chunks are copied.
  std::string path = definition(
      "backup_full", {{"id", "job-ctrlc"},
                      {"source", {{"id", "res-ctrlc"}}},
                      {"max_rate_limits", json::Array{{{"max_bytes_per_second", 2 << 20}}}}});
  std::map<std::string, std::vector<std::string>> before;
  for (const Lab_VM& vm : lab_->vms) {
    for (const Lab_Disk& disk : vm.disks) before[disk.image] = snapshots(disk.image);
  }
  bool interrupted = false;
  Outcome o = job(path, [&](const json::Value& e, pid_t pid) {
    if (!interrupted && e.value("event", "") == "progress" &&
        e.value("processed_bytes", std::uint64_t(0)) > 0) {
      interrupted = true;
      ::kill(pid, SIGINT);
    }
  });
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(3, o.exit_code);
  std::vector<json::Value> end = o.of("end");
  ASSERT_EQ(1u, end.size());
  EXPECT_EQ("canceled", end[0]["outcome"]);
  EXPECT_TRUE(sets("res-ctrlc", "vm-1").empty());
  EXPECT_TRUE(sets("res-ctrlc", "vm-2").empty());
  EXPECT_TRUE(partial_objects().empty());
  // The canceled run's snapshots are gone; what was there before stays.
  for (const auto& image : before) EXPECT_EQ(image.second, snapshots(image.first)) << image.first;
}

}  // namespace
