// cloudos-job with the real module on the lab: the lab's own job
// definitions back up its VMs (full, then incremental) through real
// servant processes, Ctrl-C mid-copy cancels cleanly, and a restore job
// brings the disks back to the newest sets.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backup/job_fixture.h"
#include "framework/ceph/ceph_image.h"
#include "framework/http/http_request.h"
#include "framework/http/json_restful_client.h"
#include "framework/upstream/upstream_json_restful_client.h"
#include "framework/servant/child_process.h"

namespace {

TEST_F(Backup_Job_Test, FullThenIncrementalThroughServants) {
  std::string full = definition("backup_full", {{"id", "job-full"}, {"source", {{"id", "res-job"}}}});
  Outcome o = job(full);
  // The lambda joins the job's stderr lines, so a nonzero exit prints the job's own output.
  ASSERT_EQ(0, o.exit_code) << [&] { std::string s; for (auto& l : o.err) s += l + "\n"; return s; }();
  // Progress per VM, ending completed.
  for (const char* vm : {"vm-1", "vm-2"}) {
    bool completed = false;
    // One COMPLETED progress event for the VM with processed equal to total is enough; earlier
    // progress events for that VM do not matter.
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
  // The stored alerts for the job must match, in number, the alerts the end event lists.
  json::Array stored = alerts("job-full");
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(end[0]["alerts"].size(), stored.size());
  ASSERT_EQ(1u, sets("res-job", "vm-1").size());

  const Lab_Disk& disk = lab_->vm("vm-1").disks[0];
  {
    ceph::Ceph_Image img;
    // Writes 1 MiB of 'x' at offset 4 MiB into the head of vm-1's first disk after the full set,
    // so the incremental should carry exactly that range.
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
  // 1 << 20 is the size of the write above; the incremental set holds only the changed bytes.
  EXPECT_EQ(std::uint64_t(1 << 20), rows[0]["set_size"]);
  EXPECT_EQ(0u, sets("res-job", "vm-2")[0]["set_size"]);  // vm-2 did not change
}

TEST_F(Backup_Job_Test, CtrlCMidCopyCancelsCleanly) {
  // A full set first: its kept snapshots are the base of the next incremental.
  ASSERT_EQ(0, job(definition("backup_full", {{"id", "job-ctrlc-0"}, {"source", {{"id", "res-ctrlc"}}}})).exit_code);
  // Slow enough that the interrupt lands while the chunks are copied.
  std::string path = definition(
      "backup_full", {{"id", "job-ctrlc"},
                      {"source", {{"id", "res-ctrlc"}}},
                      {"max_rate_limits", json::Array{{{"max_bytes_per_second", 2 << 20}}}}});
  // Snapshot names of every lab image after the first full set, compared after the canceled run.
  std::map<std::string, std::vector<std::string>> before;
  for (const Lab_VM& vm : lab_->vms) {
    for (const Lab_Disk& disk : vm.disks) before[disk.image] = snapshots(disk.image);
  }
  bool interrupted = false;
  // The callback sees each event with the job's pid. On the first progress event with
  // processed_bytes above zero it sends SIGINT once, so the interrupt arrives during copying; the
  // 2 MiB/s limit keeps copying slow enough for that.
  Outcome o = job(path, [&](const json::Value& e, pid_t pid) {
    if (!interrupted && e.value("event", "") == "progress" &&
        e.value("processed_bytes", std::uint64_t(0)) > 0) {
      interrupted = true;
      ::kill(pid, SIGINT);
    }
  });
  ASSERT_TRUE(interrupted);
  // A canceled job exits with 3. The checks below require that neither VM gained a set and that no
  // ".part-" file is left in the pool.
  EXPECT_EQ(3, o.exit_code);
  std::vector<json::Value> end = o.of("end");
  ASSERT_EQ(1u, end.size());
  EXPECT_EQ("canceled", end[0]["outcome"]);
  EXPECT_EQ(1u, sets("res-ctrlc", "vm-1").size());
  EXPECT_EQ(1u, sets("res-ctrlc", "vm-2").size());
  EXPECT_TRUE(partial_objects().empty());
  // The canceled run's snapshots are gone and the earlier ones all stay:
  // the base of the next incremental is removed only once a new set is
  // committed.
  for (auto& image : before) {
    std::vector<std::string> now = snapshots(image.first);
    // Both lists are sorted, so only the set of names is compared, not the listing order.
    std::sort(now.begin(), now.end());
    std::sort(image.second.begin(), image.second.end());
    EXPECT_EQ(image.second, now) << image.first;
  }
  // An incremental after the cancel must succeed for both VMs, which shows the kept snapshots
  // still serve as its base.
  ASSERT_EQ(0, job(definition("backup_incremental", {{"id", "job-ctrlc-i"}, {"source", {{"id", "res-ctrlc"}}}}))
                   .exit_code);
  for (const char* vm : {"vm-1", "vm-2"}) EXPECT_EQ("INCREMENTAL", sets("res-ctrlc", vm)[0]["backup_type"]) << vm;
}

TEST_F(Backup_Job_Test, RestoreOfTheLatestSetsThroughServants) {
  // The servants this job starts poll power requests and go on after each
  // piece without the system's waits.
  ::setenv("CLOUDOS_RESTORE_POWER_POLL_SECONDS", "0", 1);
  ::setenv("CLOUDOS_RESTORE_PIECE_PAUSE_MS", "0", 1);
  std::string full = definition("backup_full", {{"id", "job-rfull"}, {"source", {{"id", "res-rjob"}}}});
  ASSERT_EQ(0, job(full).exit_code);
  const Lab_Disk& changed = lab_->vm("vm-1").disks[0];
  {
    ceph::Ceph_Image img;
    ASSERT_TRUE(lab_->ceph().open_image(changed.image, img, false));
    // 2 MiB of 'r' at offset 6 MiB changes vm-1's first disk between the full and the incremental,
    // so its newest set is incremental and a restore must combine both.
    std::vector<char> data(2 << 20, 'r');
    ASSERT_EQ(ssize_t(data.size()), img.write(6 << 20, data.size(), data.data()));
  }
  std::string inc = definition("backup_incremental", {{"id", "job-rinc"}, {"source", {{"id", "res-rjob"}}}});
  ASSERT_EQ(0, job(inc).exit_code);

  // Each VM's newest set (rows[0]) becomes one restore entry. Each disk's expected bytes are read
  // from that set's snapshot, and the whole head is then overwritten with 'j', so only a complete
  // restore can match.
  json::Array entries;
  std::map<std::string, std::vector<char>> want;
  for (const Lab_VM& vm : lab_->vms) {
    json::Array rows = sets("res-rjob", vm.id);
    ASSERT_FALSE(rows.empty());
    entries.push_back({{"source_host_id", vm.host_id}, {"source_host_name", vm.host_name},
                       {"source_vm_id", vm.id}, {"source_vm_name", vm.name},
                       {"source_user_id", vm.user_id}, {"catalog_uuid", rows[0]["set_uuid"]}});
    for (const Lab_Disk& disk : vm.disks) {
      want[disk.image] = read_image(disk.image, rows[0]["snapshot_id"], disk.size);
      ceph::Ceph_Image img;
      ASSERT_TRUE(lab_->ceph().open_image(disk.image, img, false));
      std::vector<char> junk(disk.size, 'j');
      ASSERT_EQ(ssize_t(junk.size()), img.write(0, junk.size(), junk.data()));
    }
  }
  // Starts from the sample restore definition in the source tree and fills its ids, host, agent
  // and pool from the lab.
  json::Value def = read_json(std::string(CLOUDOS_SOURCE_DIR) + "/docs/samples/restore-job.json");
  def["id"] = "job-restore";
  def["host"] = lab_->host_uuid;
  def["agents"] = json::Array{lab_->agent_uuid};
  def["source"]["id"] = "res-rjob";
  def["source"]["pool_uuid"] = lab_->pool_uuid;
  def["source"]["entries"] = entries;
  std::string path = lab_->dir + "/jobs/test-job-restore.json";
  // The temporary stream is flushed and closed at the end of this statement, before job() reads
  // the file.
  std::ofstream(path) << def.dump(2);

  Outcome o = job(path);
  ASSERT_EQ(0, o.exit_code) << [&] { std::string s; for (auto& l : o.err) s += l + "\n"; return s; }();
  for (const Lab_VM& vm : lab_->vms) {
    bool completed = false;
    for (const json::Value& e : o.of("progress")) {
      if (e["vm_id"] == vm.id && e["state"] == "COMPLETED" && e["processed_bytes"] == e["total_bytes"]) {
        completed = true;
      }
    }
    EXPECT_TRUE(completed) << vm.id;
  }
  std::vector<json::Value> end = o.of("end");
  ASSERT_EQ(1u, end.size());
  EXPECT_EQ("succeeded", end[0]["outcome"]);
  ASSERT_EQ(2u, end[0]["cloudos"].size());
  for (const json::Value& h : end[0]["cloudos"]) EXPECT_EQ(true, h["successed"]);
  for (const Lab_VM& vm : lab_->vms) {
    for (const Lab_Disk& disk : vm.disks) {
      // An empty snapshot reads the head, which must equal the snapshot bytes read before the junk
      // write.
      EXPECT_TRUE(read_image(disk.image, "", disk.size) == want[disk.image]) << disk.image;
    }
  }
}

}  // namespace
