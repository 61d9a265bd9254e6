// One VM restore in the servant, run in-process on the lab: disks come back
// equal to their content at backup time; a running VM is stopped and
// started again; failures and cancels leave every disk as it was; the plan
// over hand-made catalog rows.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "backup/restore_fixture.h"
#include "cloudos/servant/vm_restore.h"
#include "cloudos/vm_progress_info.h"
#include "framework/catalog/backup_set.h"
#include "framework/catalog/restful_catalog_operator.h"
#include "framework/ceph/ceph_image.h"
#include "framework/http/http_request.h"
#include "framework/http/json_restful_client.h"
#include "framework/job/job_state.h"

namespace {

// Full and incremental chains, with and without "valid_data_backup" in the
// full set: each disk comes back equal to its snapshot at backup time after
// the disks were overwritten with other data.
TEST_F(VM_Restore_Test, FullSetAndIncrementalChainRestoreEveryDiskToItsBackup) {
  for (bool valid_data : {false, true}) {
    SCOPED_TRACE(valid_data ? "valid data" : "whole disks");
    const std::string resource = valid_data ? "res-r-valid" : "res-r-whole";
    const Lab_VM& vm = lab_->vm("vm-2");
    json::Value full = backup(resource + "-f", resource, "vm-2", JOB_DEF_SUBTYPE_FULL, valid_data);
    ASSERT_TRUE(full.is_object());
    Contents at_full = contents("vm-2", full["snapshot_id"]);
    // Changes for the incremental: new data in both disks, a range of
    // the second one discarded.
    write(vm.disks[0].image, 1 << 20, 3 << 20, 'a');
    write(vm.disks[1].image, 9 << 20, 1 << 20, 'b');
    {
      ceph::Ceph_Image img;
      ASSERT_TRUE(lab_->ceph().open_image(vm.disks[1].image, img, false));
      ASSERT_TRUE(img.discard(16 << 20, 4 << 20));
    }
    json::Value inc = backup(resource + "-i", resource, "vm-2", JOB_DEF_SUBTYPE_INCREMENTAL, valid_data);
    ASSERT_EQ("INCREMENTAL", inc["backup_type"]);
    Contents at_inc = contents("vm-2", inc["snapshot_id"]);

    overwrite("vm-2", 'z');
    bool ok = false;
    json::Value result = restore(restore_params(resource + "-r1", resource, "vm-2", inc["set_uuid"]), &ok);
    ASSERT_TRUE(ok) << result;
    EXPECT_EQ(0, result["code"]);
    EXPECT_EQ(full["set_size"].get<std::uint64_t>() + inc["set_size"].get<std::uint64_t>(), result["set_size"]);
    EXPECT_EQ(full["source_size"].get<std::uint64_t>() + inc["source_size"].get<std::uint64_t>(),
              result["source_size"]);
    EXPECT_GT(result["storage_size"].get<std::uint64_t>(), 0u);
    EXPECT_EQ("vm-2", result["vm_id"]);
    EXPECT_EQ("host-1", result["host_id"]);
    expect_contents("vm-2", at_inc, "the incremental backup");
    EXPECT_TRUE(rollback_snaps("vm-2").empty());

    overwrite("vm-2", 'y');
    result = restore(restore_params(resource + "-r2", resource, "vm-2", full["set_uuid"]), &ok);
    ASSERT_TRUE(ok) << result;
    expect_contents("vm-2", at_full, "the full backup");
    EXPECT_TRUE(rollback_snaps("vm-2").empty());
    // The progress record ends complete.
    cloudos::VM_Progress_Handle progress;
    ASSERT_EQ(0, progress.open((resource + "-r2").c_str(), "vm-2", false, true, 0750));
    EXPECT_EQ(STATE_COMPLETED, progress->state);
    EXPECT_EQ(progress->total_bytes, progress->processed_bytes);
    EXPECT_EQ(2, progress->processed_virtual_disk_count);
  }
}

// A running VM is stopped before the first write and started after the
// last; a powered-off VM is neither.
TEST_F(VM_Restore_Test, OnlyARunningVMIsStoppedAndStartedAgain) {
  struct Row {
    const char* domain_state;
    std::vector<std::string> actions;
  } rows[] = {{"running", {"stop", "start"}}, {"poweroff", {}}};
  json::Value full = backup("pw-f", "res-pw", "vm-1", JOB_DEF_SUBTYPE_FULL);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.domain_state);
    set_domain_state("vm-1", row.domain_state);
    clear_requests();
    bool ok = false;
    json::Value result = restore(restore_params(std::string("pw-") + row.domain_state, "res-pw", "vm-1",
                                                full["set_uuid"]), &ok);
    ASSERT_TRUE(ok) << result;
    EXPECT_EQ(row.actions, power_actions());
    EXPECT_EQ(row.domain_state, domain_state("vm-1"));
  }
}

// A corrupted object, a cancel between layers and a cancel during a layer
// fail the restore, and every disk is as it was before the restore.
TEST_F(VM_Restore_Test, FailuresAndCancelsLeaveEveryDiskAsItWas) {
  const Lab_VM& vm = lab_->vm("vm-2");
  json::Value full = backup("fl-f", "res-fl", "vm-2", JOB_DEF_SUBTYPE_FULL);
  write(vm.disks[0].image, 2 << 20, 2 << 20, 'c');
  write(vm.disks[1].image, 5 << 20, 2 << 20, 'd');
  json::Value inc = backup("fl-i", "res-fl", "vm-2", JOB_DEF_SUBTYPE_INCREMENTAL);
  ASSERT_EQ("INCREMENTAL", inc["backup_type"]);

  enum Fault { CORRUPT, CANCEL_BETWEEN_LAYERS, CANCEL_IN_LAYER };
  struct Row {
    const char* name;
    Fault fault;
    const char* message;
  } rows[] = {{"corrupted object", CORRUPT, "Failed to read data from pool"},
              {"cancel between layers", CANCEL_BETWEEN_LAYERS, "User canceled the restore job.\n"},
              {"cancel during a layer", CANCEL_IN_LAYER, "The restore job is canceled.\n"}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    overwrite("vm-2", static_cast<char>('k' + n));
    Contents before = contents("vm-2");
    const std::string def_id = "fl-r" + std::to_string(n++);
    cloudos::Restore_Params p = restore_params(def_id, "res-fl", "vm-2", inc["set_uuid"]);

    std::string file = object_file(inc, vm.disks[1].id);
    std::string saved;
    Log_Hook log;
    if (row.fault == CORRUPT) {
      // One byte in the middle of the last layer's object of the second disk.
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      ASSERT_TRUE(f.good()) << file;
      std::stringstream all;
      all << f.rdbuf();
      saved = all.str();
      ASSERT_GT(saved.size(), 1024u);
      std::string bad = saved;
      bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x5a);
      f.seekp(0);
      f.write(bad.data(), static_cast<std::streamsize>(bad.size()));
    } else {
      const std::string trigger = row.fault == CANCEL_BETWEEN_LAYERS ? "Successfully restore the chunk piece"
                                                                       : "Start restore the chunk piece";
      log.hook = [&, def_id, trigger](const std::string& line) {
        if (line.find(trigger) != std::string::npos) job_state(def_id, JOB_STATE_CANCELING);
      };
    }
    bool ok = true;
    json::Value result;
    {
      cloudos::VM_Restore worker(p);
      worker.power_poll_seconds_ = 0;
      // Pieces pause a little so that the cancel between layers lands after
      // the first piece and before the next layer starts.
      worker.piece_pause_ms_ = row.fault == CANCEL_BETWEEN_LAYERS ? 300 : 0;
      ok = worker.restore(result);
    }
    if (!saved.empty()) std::ofstream(file, std::ios::binary | std::ios::trunc) << saved;
    EXPECT_FALSE(ok);
    EXPECT_EQ(1, result["code"]);
    EXPECT_TRUE(logged(log, row.message)) << log.dump();
    EXPECT_TRUE(logged(log, "Due to the failure of restore, start rollback VM vm-2\n"));
    expect_contents("vm-2", before, "the disk before the restore");
    EXPECT_TRUE(rollback_snaps("vm-2").empty());
  }
}

// A final start that fails leaves a successful result and the rollback
// snapshots in place.
TEST_F(VM_Restore_Test, AFailedFinalStartKeepsTheRollbackSnapshotsAndSucceeds) {
  json::Value full = backup("fs-f", "res-fs", "vm-1", JOB_DEF_SUBTYPE_FULL);
  set_domain_state("vm-1", "running");
  sim_state([](json::Value& uca) { uca["settings"]["failed_actions"] = {{"start", "host has no memory left"}}; });
  Log_Capture log;
  bool ok = false;
  json::Value result = restore(restore_params("fs-r", "res-fs", "vm-1", full["set_uuid"]), &ok);
  EXPECT_TRUE(ok) << result;
  EXPECT_EQ(0, result["code"]);
  EXPECT_TRUE(logged(log, "Failed to start vm vm-1, error host has no memory left\n")) << log.dump();
  std::vector<std::string> kept = rollback_snaps("vm-1");
  EXPECT_EQ(1u, kept.size());
  EXPECT_TRUE(logged(log, "keep the rollback snapshot"));
  remove_snaps(kept);
}

// A rollback snapshot that cannot be taken on one disk: nothing is
// written, the VM runs again, and the other disk's snapshot is removed.
TEST_F(VM_Restore_Test, ARollbackSnapshotThatCannotBeTakenWritesNothing) {
  const Lab_VM& vm = lab_->vm("vm-2");
  json::Value full = backup("rs-f", "res-rs", "vm-2", JOB_DEF_SUBTYPE_FULL);
  overwrite("vm-2", 'q');
  Contents before = contents("vm-2");
  set_domain_state("vm-2", "running");
  clear_requests();
  // The second disk already holds as many snapshots as it may: its
  // rollback snapshot is refused by the cluster.
  const std::string& blocked = vm.disks[1].image;
  int have = static_cast<int>(snapshots(blocked).size());
  ASSERT_EQ(0, Lab::run("/usr/bin/rbd", {"-c", lab_->ceph_conf, "snap", "limit", "set", "--limit",
                                         std::to_string(have), blocked}));
  Log_Capture log;
  bool ok = true;
  json::Value result = restore(restore_params("rs-r", "res-rs", "vm-2", full["set_uuid"]), &ok);
  EXPECT_EQ(0, Lab::run("/usr/bin/rbd", {"-c", lab_->ceph_conf, "snap", "limit", "clear", blocked}));
  EXPECT_FALSE(ok);
  EXPECT_EQ(1, result["code"]);
  EXPECT_TRUE(logged(log, "Failed to take rollback snapshots for VM vm-2.\n")) << log.dump();
  expect_contents("vm-2", before, "the disk before the restore");
  EXPECT_TRUE(rollback_snaps("vm-2").empty());
  EXPECT_EQ((std::vector<std::string>{"stop", "start"}), power_actions());
  EXPECT_EQ("running", domain_state("vm-2"));
}

// A restore of one disk of an incremental chain writes that disk back to
// the set and leaves the other disk exactly as it is (not zeroed, not
// rolled back); a disk the set does not have is refused before the VM is
// stopped.
TEST_F(VM_Restore_Test, AOneDiskRestoreWritesOnlyThatDisk) {
  const Lab_VM& vm = lab_->vm("vm-2");
  ASSERT_EQ(2u, vm.disks.size());
  json::Value full = backup("od-f", "res-od", "vm-2", JOB_DEF_SUBTYPE_FULL);
  write(vm.disks[0].image, 1 << 20, 2 << 20, 'e');
  write(vm.disks[1].image, 6 << 20, 2 << 20, 'f');
  json::Value inc = backup("od-i", "res-od", "vm-2", JOB_DEF_SUBTYPE_INCREMENTAL);
  ASSERT_EQ("INCREMENTAL", inc["backup_type"]);
  Contents at_inc = contents("vm-2", inc["snapshot_id"]);

  overwrite("vm-2", 'o');
  Contents before = contents("vm-2");
  set_domain_state("vm-2", "running");
  clear_requests();
  cloudos::Restore_Params p = restore_params("od-r1", "res-od", "vm-2", inc["set_uuid"]);
  p.disks_ = {vm.disks[1].id};
  bool ok = false;
  json::Value result = restore(p, &ok);
  ASSERT_TRUE(ok) << result;
  Contents now = contents("vm-2");
  EXPECT_TRUE(now[vm.disks[1].image] == at_inc[vm.disks[1].image]) << "the chosen disk is not the backup's";
  EXPECT_TRUE(now[vm.disks[0].image] == before[vm.disks[0].image]) << "the other disk was touched";
  EXPECT_TRUE(rollback_snaps("vm-2").empty());
  EXPECT_EQ((std::vector<std::string>{"stop", "start"}), power_actions());
  cloudos::VM_Progress_Handle progress;
  ASSERT_EQ(0, progress.open("od-r1", "vm-2", false, true, 0750));
  EXPECT_EQ(STATE_COMPLETED, progress->state);
  EXPECT_EQ(1, progress->virtual_disk_count);
  EXPECT_EQ(1, progress->processed_virtual_disk_count);

  // A disk id the set does not hold: nothing is stopped or written.
  overwrite("vm-2", 'p');
  before = contents("vm-2");
  clear_requests();
  p = restore_params("od-r2", "res-od", "vm-2", inc["set_uuid"]);
  p.disks_ = {vm.disks[0].id, "disk-not-in-set"};
  Log_Capture log;
  result = restore(p, &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(logged(log, "Failed to restore VM '" + vm.name +
                              "': disk 'disk-not-in-set' is not a disk of backup set " +
                              inc["set_uuid"].get<std::string>() + " (its disks: "))
      << log.dump();
  EXPECT_TRUE(power_actions().empty()) << "the VM was stopped";
  EXPECT_EQ("running", domain_state("vm-2"));
  expect_contents("vm-2", before, "the disks before the refused restore");
}

// The disk export reads a set's chain from backupd and the pool alone: its
// file equals the disk's snapshot at that backup.
TEST_F(VM_Restore_Test, TheDiskExportEqualsTheSnapshotOfTheChosenSet) {
  const Lab_VM& vm = lab_->vm("vm-2");
  json::Value full = backup("ex-f", "res-ex", "vm-2", JOB_DEF_SUBTYPE_FULL, true);
  // The incremental run replaces the full set's snapshot: read it now.
  std::map<std::string, Contents> at;
  at[full["set_uuid"]] = contents("vm-2", full["snapshot_id"]);
  write(vm.disks[1].image, 3 << 20, 5 << 20, 'x');
  json::Value inc = backup("ex-i", "res-ex", "vm-2", JOB_DEF_SUBTYPE_INCREMENTAL);
  at[inc["set_uuid"]] = contents("vm-2", inc["snapshot_id"]);
  for (const json::Value* set : {&full, &inc}) {
    for (const Lab_Disk& disk : vm.disks) {
      std::string out = lab_->dir + "/export-" + (*set)["set_uuid"].get<std::string>() + "-" + disk.id + ".raw";
      std::vector<std::string> lines;
      ASSERT_EQ(0, Lab::run(lab_->cloudosctl, {"pool", "export", "--config", lab_->agent_config, "--resource-uuid",
                                               "res-ex", "--host-id", vm.host_id, "--vm-id", vm.id, "--set-uuid",
                                               (*set)["set_uuid"], "--disk", disk.id, out},
                            &lines));
      std::ifstream in(out, std::ios::binary);
      std::vector<char> exported((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(exported == at[(*set)["set_uuid"]][disk.image]) << out;
      std::remove(out.c_str());
    }
  }
}

// The plan over hand-made rows: which pieces become tasks, which disks are
// skipped or refused, and how pools are resolved.
class Restore_Plan_Test : public VM_Restore_Test {
 protected:
  // A set row of vm-2 with `pieces` (disk id or "" for none, path) and the
  // disks `disks` in "vm_disks", committed under `resource`.
  std::string commit(const std::string& resource, const std::string& type, const std::string& incarnation,
                     std::int64_t start, const std::vector<std::pair<std::string, std::string>>& pieces,
                     const std::vector<std::string>& disks, const std::string& uri) {
    const Lab_VM& vm = lab_->vm("vm-2");
    CloudOS_Backup_Set set;
    set.set_uuid = uuid_text();
    set.name = "plan";
    set.agent = lab_->agent_uuid;
    set.job_id = set.definition_id = "plan";
    set.resource_uuid = resource;
    set.host_uuid = set.agent_host_uuid = lab_->host_uuid;
    set.host_id = vm.host_id;
    set.host_name = vm.host_name;
    set.vm_id = set.instance_id = vm.id;
    set.domain_id = vm.id;
    set.vm_name = vm.name;
    set.backup_type = type;
    set.incarnation = incarnation.empty() ? set.set_uuid : incarnation;
    set.set_ids.push_back(set.incarnation);
    set.start_time = start;
    set.end_time = start;
    set.source_size = 100;
    set.snapshot_id = "none";
    set.vm_config = vm_config_;
    for (const std::string& d : disks) set.vm_disks.push_back(disk_raw_.at(d));
    for (const auto& piece : pieces) set.pieces.push_back({piece.second, 4096, piece.first});
    set.set_size = 4096 * pieces.size();
    set.add_storage(lab_->pool_uuid, 1, json::Object{{"code_name", "reborn"}});
    set.uri = uri;
    RESTful_Catalog_Operator catalog(lab_->backupd_host, lab_->backupd_port, false, lab_->access_key);
    EXPECT_TRUE(catalog.commit(set, true));
    return set.set_uuid;
  }
  std::string uuid_text() {
    static int n = 0;
    char text[40];
    std::snprintf(text, sizeof text, "0a0b0c0d-0000-4000-8000-%012d", ++n);
    return text;
  }

  json::Object vm_config_;
  std::map<std::string, json::Object> disk_raw_;
};

TEST_F(Restore_Plan_Test, PiecesBecomeTasksPerLayerAndDisk) {
  // Real VM and disk records, as a backup stores them.
  json::Value full = backup("plan-src", "res-plan-src", "vm-2", JOB_DEF_SUBTYPE_FULL);
  vm_config_ = full["vm_config"].get<json::Object>();
  for (const json::Value& d : full["vm_disks"]) disk_raw_[d.at(json::Value::json_pointer("/Detail/DiskId")).get<std::string>()] = d.get<json::Object>();
  // disk-1 belongs to vm-1: a row that names it for vm-2 names a detached disk.
  {
    json::Value other = backup("plan-src1", "res-plan-src1", "vm-1", JOB_DEF_SUBTYPE_FULL);
    disk_raw_["disk-1"] = other["vm_disks"][0].get<json::Object>();
  }
  struct Row {
    const char* name;
    // layers: pieces and disks
    std::vector<std::vector<std::pair<std::string, std::string>>> pieces;
    std::vector<std::vector<std::string>> disks;
    bool ok;
    const char* message;
    std::vector<std::tuple<int, std::string, int>> tasks;  // layer, disk, pieces
  } rows[] = {
      {"two layers, pieces indexed per disk and row",
       {{{"disk-2", "/a0"}, {"disk-3", "/b0"}, {"disk-2", "/a1"}}, {{"disk-3", "/b1"}}},
       {{"disk-2", "disk-3"}, {"disk-2", "disk-3"}},
       true,
       "Successfully prepare disks for restore VM 'vm-2'",
       {{0, "disk-2", 2}, {0, "disk-3", 1}, {1, "disk-3", 1}}},
      {"a disk deleted since: skipped in every layer",
       {{{"disk-2", "/a0"}, {"disk-3", "/b0"}}, {{"disk-2", "/a1"}}},
       {{"disk-2", "disk-3"}, {"disk-2"}},
       true,
       "Skip restore the deleted disk disk-3.\n",
       {{0, "disk-2", 1}, {1, "disk-2", 1}}},
      {"a piece without a disk id: skipped",
       {{{"disk-2", "/a0"}, {"", "/x0"}}},
       {{"disk-2", "disk-3"}},
       true,
       "Skip restore the deleted disk nullptr.\n",
       {{0, "disk-2", 1}}},
      {"a disk not attached to the VM: refused",
       {{{"disk-2", "/a0"}, {"disk-1", "/c0"}}},
       {{"disk-2", "disk-1"}},
       false,
       "Failed to restore deleted disk disk-1.\n",
       {}},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string resource = "res-plan-" + std::to_string(n++);
    std::string incarnation, last;
    for (std::size_t layer = 0; layer < row.pieces.size(); ++layer) {
      last = commit(resource, layer == 0 ? "FULL" : "INCREMENTAL", incarnation,
                    1700000000 + static_cast<std::int64_t>(layer), row.pieces[layer], row.disks[layer],
                    "folder-" + std::to_string(layer));
      if (layer == 0) incarnation = last;
    }
    cloudos::Restore_Params p = restore_params("plan-r" + std::to_string(n), resource, "vm-2", last);
    cloudos::VM_Restore worker(p);
    Log_Capture log;
    ASSERT_TRUE(worker.init());
    ASSERT_TRUE(worker.get_catalogs());
    EXPECT_EQ(row.ok, worker.prepare_disks());
    EXPECT_TRUE(logged(log, row.message)) << log.dump();
    if (!row.ok) continue;
    std::vector<std::tuple<int, std::string, int>> tasks;
    for (const auto& task : worker.tasks()) {
      tasks.emplace_back(task->layer, task->source_disk.disk_id, static_cast<int>(task->pieces.size()));
      for (std::size_t i = 0; i < task->pieces.size(); ++i) EXPECT_EQ(static_cast<int>(i), task->pieces[i]->index);
    }
    std::sort(tasks.begin(), tasks.end());
    EXPECT_EQ(row.tasks, tasks);
    EXPECT_EQ(static_cast<int>(row.pieces.size()), worker.layers());
    // Every layer uses the one pool, resolved once, with the first row's folder.
    ASSERT_EQ(1u, worker.pools().size());
    EXPECT_EQ(lab_->pool_url + "/folder-0", worker.pools().begin()->second.url);
  }
}

}  // namespace
