// What keeps a VM's data safe, on the lab's cluster. Each case is a fault
// that once ended in a reported success over lost data: a disk size taken
// from UCA, leftover rollback snapshots, a failed chunk removing another
// set's object, a restore that stopped the VM before checking what it would
// read, a chain with a missing set, and two jobs on one VM at once.
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "backup/restore_fixture.h"
#include "cloudos/servant/vm_backup.h"
#include "framework/alert/error_id.h"
#include "framework/ceph/ceph_client.h"
#include "framework/ceph/cluster_lock.h"
#include "framework/storage/client_io_ex.h"

namespace {

class Data_Safety_Test : public VM_Restore_Test {
 protected:
  // Describes disk `disk_id` to UCA clients as `size` `unit`.
  void describe_disk(const std::string& disk_id, std::int64_t size, const std::string& unit) {
    sim_state([&](json::Value& uca) {
      for (json::Value& vm : uca["vms"]) {
        for (json::Value& disk : vm["Disks"]) {
          if (disk["DiskId"] == disk_id) {
            disk["Size"] = size;
            disk["SizeUnit"] = unit;
          }
        }
      }
    });
  }
  static bool has_alert(const json::Value& result, std::uint64_t id) {
    Error_ID want(id);
    for (const json::Value& a : result.value("alerts", json::Array())) {
      if (a.value("code", 0ULL) == want.code() && a.value("flags", 0ULL) == want.flags()) return true;
    }
    return false;
  }
  void rbd(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-c", lab_->ceph_conf};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_EQ(0, Lab::run("/usr/bin/rbd", all)) << args[0];
  }
  // A pid that belonged to a process of this host that has ended.
  static long dead_pid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
  }
  std::string image_metadata_key(const std::string& snap) { return "cloudos.rollback." + snap; }
};

// A full backup reads each disk's size from its snapshot, whatever UCA says
// (a unit it does not know, none at all, a size too small or too large):
// the set holds every byte, records the real size, raises an alert, and
// restores the disk whole.
TEST_F(Data_Safety_Test, TheDiskSizeIsTheSnapshotsNotUCAs) {
  const Lab_Disk& disk = lab_->vm("vm-1").disks[0];
  const std::int64_t mib = static_cast<std::int64_t>(disk.size >> 20);
  struct Row {
    std::int64_t size;
    const char* unit;
    bool valid_data;
  } rows[] = {{mib, "MB", false}, {0, "GiB", false}, {mib - 4, "MiB", true}, {1, "TiB", false}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.size) + " " + row.unit);
    const std::string res = "res-size-" + std::to_string(n++);
    describe_disk(disk.id, row.size, row.unit);
    bool ok = false;
    json::Value result = run(params(res + "-f", res, "vm-1", JOB_DEF_SUBTYPE_FULL, true, row.valid_data), &ok);
    ASSERT_TRUE(ok) << result;
    EXPECT_TRUE(has_alert(result, AGENT_CLOUDOS_WARNING_DISK_SIZE_MISMATCH)) << result;
    json::Value set = sets(res, "vm-1").at(0);
    EXPECT_EQ(disk.size, set["disk_sizes"][disk.id].get<std::uint64_t>());
    EXPECT_EQ(disk.size, set["source_size"].get<std::uint64_t>());
    if (!row.valid_data) {
      EXPECT_EQ(disk.size, set["set_size"].get<std::uint64_t>());
    }
    Contents at = contents("vm-1", set["snapshot_id"]);
    overwrite("vm-1", static_cast<char>('a' + n));
    result = restore(restore_params(res + "-r", res, "vm-1", set["set_uuid"]), &ok);
    ASSERT_TRUE(ok) << result;
    expect_contents("vm-1", at, "the backup");
  }
}

// A restore refuses, before it stops the VM, a disk whose size is not the
// one the set recorded (librbd's short write past the end of a shrunk disk
// once counted as written), and an old set that records 0 bytes for a disk
// that holds data. Nothing is written and the VM keeps running.
TEST_F(Data_Safety_Test, ARestoreRefusesADiskOfAnotherSizeBeforeTheStop) {
  const Lab_Disk& disk = lab_->vm("vm-1").disks[0];
  json::Value full = backup("sz-f", "res-sz", "vm-1", JOB_DEF_SUBTYPE_FULL);
  ASSERT_TRUE(full.is_object());
  // A set written before the sizes were recorded, whose UCA size was 0:
  // the same pieces, no "disk_sizes", a disk of 0 "MB".
  json::Value old = full;
  old["set_uuid"] = "0a0b0c0d-0000-4000-8000-00000000f00d";
  old["incarnation"] = old["set_uuid"];
  old.erase("disk_sizes");
  old["pieces"] = json::Array();
  old["vm_disks"][0]["Detail"]["SizeUnit"] = "MB";
  old["start_time"] = full["start_time"].get<std::int64_t>() + 10;
  {
    RESTful_Catalog_Operator catalog(lab_->backupd_host, lab_->backupd_port, false, lab_->access_key);
    ASSERT_TRUE(catalog.commit(old, true));
  }
  set_domain_state("vm-1", "running");
  struct Row {
    const char* name;
    const char* size;  // the disk's size for the row ("" leaves it)
    std::string set;
    const char* message;
  } rows[] = {{"a shrunk disk", "36M", full["set_uuid"], "holds 37748736 bytes, backup set"},
              {"a grown disk", "44M", full["set_uuid"], "holds 46137344 bytes, backup set"},
              {"a set that records 0 bytes", "", old["set_uuid"], "records a size of 0 bytes for disk"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (*row.size != '\0') rbd({"resize", "--allow-shrink", "--size", row.size, disk.image});
    Contents before;
    if (*row.size == '\0') before = contents("vm-1");
    clear_requests();
    Log_Capture log;
    bool ok = true;
    json::Value result = restore(restore_params("sz-r", "res-sz", "vm-1", row.set), &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(logged(log, row.message)) << log.dump();
    EXPECT_TRUE(power_actions().empty()) << "the VM was stopped";
    EXPECT_EQ("running", domain_state("vm-1"));
    EXPECT_TRUE(rollback_snaps("vm-1").empty());
    if (*row.size != '\0') rbd({"resize", "--allow-shrink", "--size", std::to_string(disk.size >> 20) + "M", disk.image});
    if (*row.size == '\0') expect_contents("vm-1", before, "the disk before the restore");
  }
}

// Rollback snapshots left on a disk: one whose owner is not recorded makes
// the restore refuse and name it; a kept one is left alone; one taken by a
// restore whose process is gone is rolled back to first and removed.
TEST_F(Data_Safety_Test, LeftoverRollbackSnapshotsAreAdoptedOnlyWhenTheirRestoreIsProvenGone) {
  const Lab_VM& vm = lab_->vm("vm-1");
  const Lab_Disk& disk = vm.disks[0];
  json::Value full = backup("lo-f", "res-lo", "vm-1", JOB_DEF_SUBTYPE_FULL);
  Contents at_backup = contents("vm-1", full["snapshot_id"]);
  const std::string snap = "rollback-quorvel3-" + vm.id + "-1000000001";
  enum Kind { UNKNOWN, KEPT, TAKEN_DEAD };
  struct Row {
    const char* name;
    Kind kind;
    bool ok;
    const char* message;
  } rows[] = {
      {"an owner not recorded", UNKNOWN, false, "whose owner is not recorded"},
      {"a kept snapshot", KEPT, true, "Leaving the kept rollback snapshot"},
      {"a restore whose process is gone", TAKEN_DEAD, true, "of an interrupted restore: rolling back to it first"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    overwrite("vm-1", static_cast<char>('m' + n));
    Contents at_snap = contents("vm-1");
    {
      ceph::Ceph_Image img;
      ASSERT_TRUE(lab_->ceph().open_image(disk.image, img, false));
      ceph::Lock_Owner owner = ceph::Lock_Owner::self("job-gone");
      owner.pid = dead_pid();
      if (row.kind == KEPT) {
        ASSERT_TRUE(img.set_metadata(image_metadata_key(snap), "kept|" + owner.text()));
      }
      if (row.kind == TAKEN_DEAD) {
        ASSERT_TRUE(img.set_metadata(image_metadata_key(snap), "taken|" + owner.text()));
      }
      ASSERT_TRUE(img.new_snapshot(snap));
    }
    // Written after the snapshot: what a later restore must not roll back.
    overwrite("vm-1", static_cast<char>('q' + n));
    Contents now = contents("vm-1");
    Log_Capture log;
    bool ok = !row.ok;
    json::Value result = restore(restore_params("lo-r" + std::to_string(n++), "res-lo", "vm-1", full["set_uuid"]), &ok);
    EXPECT_EQ(row.ok, ok) << result;
    EXPECT_TRUE(logged(log, row.message)) << log.dump();
    std::vector<std::string> left = rollback_snaps("vm-1");
    if (row.kind == UNKNOWN) {
      EXPECT_TRUE(logged(log, snap)) << "the message names the snapshot";
      expect_contents("vm-1", now, "the disk before the refused restore");
      EXPECT_EQ(1u, left.size());
    } else {
      expect_contents("vm-1", at_backup, "the backup");
    }
    if (row.kind == KEPT) {
      EXPECT_EQ(std::vector<std::string>{disk.image + "@" + snap}, left);
    }
    if (row.kind == TAKEN_DEAD) {
      EXPECT_TRUE(left.empty());
    }
    remove_snaps(left);
    ceph::Ceph_Image img;
    ASSERT_TRUE(lab_->ceph().open_image(disk.image, img, false));
    img.remove_metadata(image_metadata_key(snap));
  }
}

// An interrupted restore left its rollback snapshot on a disk that a
// one-disk restore leaves alone: the VM would run on that half-written disk,
// so the restore refuses before it stops the VM and names the disk; a
// restore that takes that disk too rolls it back first.
TEST_F(Data_Safety_Test, AOneDiskRestoreRefusesWhileAnotherDiskHoldsAnInterruptedRestore) {
  const Lab_VM& vm = lab_->vm("vm-2");
  ASSERT_EQ(2u, vm.disks.size());
  json::Value full = backup("oi-f", "res-oi", "vm-2", JOB_DEF_SUBTYPE_FULL);
  Contents at_backup = contents("vm-2", full["snapshot_id"]);
  const std::string snap = "rollback-quorvel3-" + vm.id + "-1000000002";
  const Lab_Disk& left_alone = vm.disks[0];
  {
    ceph::Ceph_Image img;
    ASSERT_TRUE(lab_->ceph().open_image(left_alone.image, img, false));
    ceph::Lock_Owner owner = ceph::Lock_Owner::self("job-gone");
    owner.pid = dead_pid();
    ASSERT_TRUE(img.set_metadata(image_metadata_key(snap), "taken|" + owner.text()));
    ASSERT_TRUE(img.new_snapshot(snap));
  }
  overwrite("vm-2", 'h');
  Contents before = contents("vm-2");
  set_domain_state("vm-2", "running");
  clear_requests();
  cloudos::Restore_Params p = restore_params("oi-r1", "res-oi", "vm-2", full["set_uuid"]);
  p.disks_ = {vm.disks[1].id};
  Log_Capture log;
  bool ok = true;
  json::Value result = restore(p, &ok);
  EXPECT_FALSE(ok) << result;
  EXPECT_TRUE(logged(log, "which this restore leaves alone, holds the rollback snapshot '" + snap +
                              "' of an interrupted restore (job job-gone)"))
      << log.dump();
  EXPECT_TRUE(power_actions().empty()) << "the VM was stopped";
  expect_contents("vm-2", before, "the disks before the refused restore");
  EXPECT_EQ(std::vector<std::string>{left_alone.image + "@" + snap}, rollback_snaps("vm-2"));

  // Both disks: the interrupted one is rolled back first, then restored.
  p = restore_params("oi-r2", "res-oi", "vm-2", full["set_uuid"]);
  p.disks_ = {vm.disks[1].id, vm.disks[0].id};
  result = restore(p, &ok);
  EXPECT_TRUE(ok) << result;
  expect_contents("vm-2", at_backup, "the backup");
  EXPECT_TRUE(rollback_snaps("vm-2").empty());
}

// A restore whose final start fails keeps its snapshots, marked kept: the
// next restore neither adopts them (which would roll back everything written
// since) nor stops on them.
TEST_F(Data_Safety_Test, SnapshotsKeptByARefusedStartAreNeverRolledBackTo) {
  json::Value full = backup("ks-f", "res-ks", "vm-1", JOB_DEF_SUBTYPE_FULL);
  Contents at_backup = contents("vm-1", full["snapshot_id"]);
  set_domain_state("vm-1", "running");
  sim_state([](json::Value& uca) { uca["settings"]["failed_actions"] = {{"start", "host has no memory left"}}; });
  bool ok = false;
  json::Value result = restore(restore_params("ks-r1", "res-ks", "vm-1", full["set_uuid"]), &ok);
  ASSERT_TRUE(ok) << result;
  EXPECT_EQ(1u, result["kept_snapshots"].size()) << result;
  EXPECT_NE("", result["vm_left_powered_off"]) << result;
  EXPECT_TRUE(has_alert(result, AGENT_CLOUDOS_ERROR_VM_LEFT_POWERED_OFF)) << result;
  EXPECT_TRUE(has_alert(result, AGENT_CLOUDOS_WARNING_ROLLBACK_SNAPSHOT_KEPT)) << result;
  std::vector<std::string> kept = rollback_snaps("vm-1");
  ASSERT_EQ(1u, kept.size());
  sim_state([](json::Value& uca) { uca["settings"].erase("failed_actions"); });
  set_domain_state("vm-1", "running");
  // The VM ran on and wrote: a restore of another set must not go back to
  // the kept snapshot first.
  write(lab_->vm("vm-1").disks[0].image, 1 << 20, 1 << 20, 'w');
  result = restore(restore_params("ks-r2", "res-ks", "vm-1", full["set_uuid"]), &ok);
  ASSERT_TRUE(ok) << result;
  expect_contents("vm-1", at_backup, "the backup");
  EXPECT_EQ(kept, rollback_snaps("vm-1"));
  remove_snaps(kept);
}

// Before the VM is stopped, every object the restore needs is opened and
// checked: a missing object, one cut short, one of another set, and a chain
// whose middle set is gone each fail the restore with the VM untouched.
TEST_F(Data_Safety_Test, ARestoreChecksEveryObjectAndLinkBeforeTheStop) {
  const Lab_VM& vm = lab_->vm("vm-2");
  json::Value full = backup("ck-f", "res-ck", "vm-2", JOB_DEF_SUBTYPE_FULL);
  write(vm.disks[0].image, 2 << 20, 1 << 20, 'c');
  json::Value inc1 = backup("ck-i1", "res-ck", "vm-2", JOB_DEF_SUBTYPE_INCREMENTAL);
  write(vm.disks[1].image, 3 << 20, 1 << 20, 'd');
  json::Value inc2 = backup("ck-i2", "res-ck", "vm-2", JOB_DEF_SUBTYPE_INCREMENTAL);
  ASSERT_EQ("INCREMENTAL", inc2["backup_type"]);
  EXPECT_EQ(inc1["set_uuid"], inc2["base_set_uuid"]);
  EXPECT_EQ(full["set_uuid"], inc1["base_set_uuid"]);
  EXPECT_FALSE(full.contains("base_set_uuid"));
  const std::string full_object = object_file(full, vm.disks[0].id);
  const std::string inc_object = object_file(inc2, vm.disks[1].id);
  ASSERT_FALSE(full_object.empty());
  ASSERT_FALSE(inc_object.empty());
  const std::string db = lab_->dir + "/backupd.db";

  struct Row {
    const char* name;
    std::function<void()> fault;
    std::function<void()> mend;
    const char* message;
  } rows[] = {
      {"a missing object",
       [&] { std::filesystem::rename(full_object, full_object + ".away"); },
       [&] { std::filesystem::rename(full_object + ".away", full_object); }, "does not exist in the pool"},
      {"an object cut short",
       [&] {
         std::filesystem::copy_file(inc_object, inc_object + ".whole");
         std::filesystem::resize_file(inc_object, std::filesystem::file_size(inc_object) - 40);
       },
       [&] { std::filesystem::rename(inc_object + ".whole", inc_object); }, "no end record"},
      {"an object of another set",
       [&] {
         std::filesystem::rename(inc_object, inc_object + ".own");
         std::filesystem::copy_file(object_file(inc1, vm.disks[1].id).empty() ? full_object
                                                                            : object_file(inc1, vm.disks[1].id),
                                    inc_object);
       },
       [&] { std::filesystem::rename(inc_object + ".own", inc_object); }, "belongs to backup set"},
      {"the middle set missing from the catalog",
       [&] {
         ASSERT_EQ(0, Lab::run("/usr/bin/sqlite3", {db, "UPDATE backup_sets SET vm_id = 'gone' WHERE set_uuid = '" +
                                                           inc1["set_uuid"].get<std::string>() + "'"}));
       },
       [&] {
         ASSERT_EQ(0, Lab::run("/usr/bin/sqlite3", {db, "UPDATE backup_sets SET vm_id = 'vm-2' WHERE set_uuid = '" +
                                                           inc1["set_uuid"].get<std::string>() + "'"}));
       },
       "which is missing from the catalog"},
  };
  set_domain_state("vm-2", "running");
  overwrite("vm-2", 'o');
  Contents before = contents("vm-2");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.fault();
    clear_requests();
    Log_Capture log;
    bool ok = true;
    json::Value result = restore(restore_params("ck-r", "res-ck", "vm-2", inc2["set_uuid"]), &ok);
    row.mend();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(logged(log, row.message)) << log.dump();
    EXPECT_TRUE(power_actions().empty()) << "the VM was stopped";
    expect_contents("vm-2", before, "the disks before the restore");
    EXPECT_TRUE(rollback_snaps("vm-2").empty());
  }
  // Mended, the chain restores.
  Contents at_inc2 = contents("vm-2", inc2["snapshot_id"]);
  bool ok = false;
  json::Value result = restore(restore_params("ck-ok", "res-ck", "vm-2", inc2["set_uuid"]), &ok);
  ASSERT_TRUE(ok) << result;
  expect_contents("vm-2", at_inc2, "the second incremental backup");
}

// A chunk whose object name is taken fails, and removes nothing: the object
// under that name belongs to someone else. Object names carry the set's
// uuid, so two sets never meet there.
TEST_F(Data_Safety_Test, AFailedChunkNeverRemovesAnObjectItDidNotWrite) {
  cloudos::Backup_Params p = params("nm-f", "res-nm", "vm-1", JOB_DEF_SUBTYPE_FULL);
  cloudos::VM_Backup worker(p);
  ASSERT_TRUE(worker.init());
  ASSERT_TRUE(worker.prepare_disks());
  ASSERT_TRUE(cloudos::VM_Backup::open_ceph_libs());
  ASSERT_TRUE(worker.create_disk_snapshots(false));
  ASSERT_TRUE(worker.read_disk_sizes());
  ASSERT_TRUE(worker.prepare_chunks());
  cloudos::VM_Backup::Task& task = *worker.tasks().at(0);
  const cloudos::VM_Backup::Chunk_var& chunk = task.chunks.at(0);
  EXPECT_NE(std::string::npos, chunk->remote_path.find(worker.set_uuid()));
  // Another's object under the chunk's name.
  const std::string file = lab_->pool_dir + "/" + lab_->host_uuid + chunk->remote_path;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream(file) << "another set's object";
  EXPECT_EQ(Task_Base::CODE_FAILED, worker.backup_i(task, chunk));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ("another set's object", text);
  for (const std::string& part : partial_objects()) {
    EXPECT_EQ(std::string::npos, part.find(worker.set_uuid())) << "left behind: " << part;
  }
  std::filesystem::remove(file);
  worker.clear_rsrcs();
}

// One job at a time per VM: while a restore holds the VM, a backup and a
// second restore of it fail at once, with no snapshot taken and nothing
// written; the VM's lock held by a process of this host that is gone is
// broken at once.
TEST_F(Data_Safety_Test, ASecondJobOnALockedVMFailsAtOnceAndTouchesNothing) {
  const Lab_VM& vm = lab_->vm("vm-1");
  json::Value full = backup("lk-f", "res-lk", "vm-1", JOB_DEF_SUBTYPE_FULL);
  std::vector<std::string> snaps_before = snapshots(vm.disks[0].image);
  overwrite("vm-1", 'l');
  Contents before = contents("vm-1");
  ceph::Cluster_Lock held;
  ceph::Lock_Owner holder;
  {
    // The lock as a running job of another process holds it.
    ASSERT_TRUE(lab_->ceph().open_lock("rbd", "cloudos_vm_lock.vm-1", held));
    ASSERT_EQ(ceph::Cluster_Lock::TAKEN, held.lock("job-running", 60, holder));
  }
  struct Row {
    const char* name;
    bool restore;
  } rows[] = {{"a backup", false}, {"a restore", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Log_Capture log;
    bool ok = true;
    json::Value result = row.restore ? restore(restore_params("lk-r", "res-lk", "vm-1", full["set_uuid"]), &ok)
                                     : run(params("lk-b", "res-lk", "vm-1", JOB_DEF_SUBTYPE_FULL), &ok);
    EXPECT_FALSE(ok) << result;
    EXPECT_TRUE(logged(log, "VM " + vm.name + " is being backed up or restored by job job-running.\n")) << log.dump();
    EXPECT_EQ(snaps_before, snapshots(vm.disks[0].image));
    expect_contents("vm-1", before, "the disk before the refused job");
  }
  held.unlock();
  // A dead holder of this host: broken, and the job goes on.
  ASSERT_EQ(0, Lab::run("/usr/bin/rados",
                        {"-c", lab_->ceph_conf, "-p", "rbd", "lock", "get", "cloudos_vm_lock.vm-1", "cloudos.job",
                         "--lock-cookie", ceph::Lock_Owner::self("").host + "|" + std::to_string(dead_pid()) + "|1|job-dead",
                         "--lock-duration", "600"}));
  bool ok = false;
  json::Value result = restore(restore_params("lk-r2", "res-lk", "vm-1", full["set_uuid"]), &ok);
  EXPECT_TRUE(ok) << result;
  expect_contents("vm-1", contents("vm-1", full["snapshot_id"]), "the backup");
}

}  // namespace
