// One VM backup in the servant, run in-process on the lab: what it stores,
// what it records in the catalog, which snapshots stay, and how it falls
// back, fails and cancels.
#include <algorithm>

#include <gtest/gtest.h>

#include "backup/backup_fixture.h"
#include "framework/ceph/ceph_image.h"
#include "framework/job/job_state.h"

namespace {

// The keys that every catalog set row must carry; the full-backup test checks each one.
const char* const ROW_KEYS[] = {"set_uuid", "backup_type", "incarnation", "vm_config", "vm_disks",
                                "source_size", "set_size", "snapshot_id", "pieces", "storages",
                                "pool_uuid", "uri", "start_time", "end_time"};

// Prefix test: a shorter `s` gives false, and an empty prefix always matches.
bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Adds direct edits to lab images (writes, discards, snapshot removal) and a check of restored
// data to Backup_Test's run, params and sets helpers.
class VM_Backup_Test : public Backup_Test {
 protected:
  // Writes `length` bytes of a pattern at `offset` of a lab image.
  void write(const std::string& image, std::uint64_t offset, std::uint64_t length, char seed) {
    ceph::Ceph_Image img;
    ASSERT_TRUE(lab_->ceph().open_image(image, img, false));
    std::vector<char> data(length);
    // The pattern mixes the byte index with the 4 KiB block index: for seed 3 and i = 4096, 3 +
    // 28672 + 1 = 28676, which wraps to byte 4.
    for (std::uint64_t i = 0; i < length; ++i) data[i] = static_cast<char>(seed + i * 7 + (i >> 12));
    ASSERT_EQ(static_cast<ssize_t>(length), img.write(offset, length, data.data()));
  }
  void discard(const std::string& image, std::uint64_t offset, std::uint64_t length) {
    ceph::Ceph_Image img;
    ASSERT_TRUE(lab_->ceph().open_image(image, img, false));
    // Deallocates the range; the tests expect it to read back as zeros afterwards.
    ASSERT_TRUE(img.discard(offset, length));
  }
  void remove_snapshot(const std::string& image, const std::string& name) {
    ceph::Ceph_Image img;
    ASSERT_TRUE(lab_->ceph().open_image(image, img, false));
    ASSERT_TRUE(img.remove_snapshot(name));
  }
  // Every disk of `vm_id` laid out from `chain` equals the disk at `snapshot`
  // ("" for the head).
  void expect_chain_equals(const std::vector<json::Value>& chain, const std::string& vm_id,
                           const std::string& snapshot) {
    for (const Lab_Disk& disk : lab_->vm(vm_id).disks) {
      // lay_out builds disk.size bytes of disk.id from the sets in chain order, full first and
      // then incrementals; the result is compared with the image read at `snapshot`.
      std::vector<char> stored = lay_out(chain, disk.id, disk.size);
      std::vector<char> source = read_image(disk.image, snapshot, disk.size);
      EXPECT_TRUE(stored == source) << disk.image << " differs from its backup";
    }
  }
};

TEST_F(VM_Backup_Test, FullBackupStoresEveryDiskAsItsSnapshotAndRecordsTheSet) {
  const Lab_VM& vm = lab_->vm("vm-2");
  bool ok = false;
  // First run: a full backup whose snapshot is kept for the next run, as the assertions below
  // show.
  json::Value result = run(params("full-1", "res-full-1", "vm-2", JOB_DEF_SUBTYPE_FULL, true), &ok);
  ASSERT_TRUE(ok) << result;
  std::uint64_t source = vm.disks[0].size + vm.disks[1].size;
  EXPECT_EQ(0, result["code"]);
  EXPECT_EQ(source, result["source_size"]);
  // set_size equals the source size because whole disks are stored, while storage_size must be
  // compressed below it.
  EXPECT_EQ(source, result["set_size"]);  // whole disks
  EXPECT_GT(result["storage_size"].get<std::uint64_t>(), 0u);
  EXPECT_LT(result["storage_size"].get<std::uint64_t>(), source);  // zstd on the lab's mix
  EXPECT_EQ("vm-2", result["vm_id"]);
  EXPECT_EQ("db-01", result["vm_name"]);
  EXPECT_EQ("host-1", result["host_id"]);

  json::Array rows = sets("res-full-1", "vm-2");
  ASSERT_EQ(1u, rows.size());
  const json::Value& row = rows[0];
  for (const char* key : ROW_KEYS) EXPECT_TRUE(row.contains(key)) << key;
  EXPECT_EQ("FULL", row["backup_type"]);
  // A full set is its own incarnation.
  EXPECT_EQ(row["set_uuid"], row["incarnation"]);
  EXPECT_EQ(lab_->host_uuid, row["uri"]);
  EXPECT_EQ(lab_->pool_uuid, row["pool_uuid"]);
  EXPECT_EQ(lab_->pool_uuid, row["storages"][0]["pool_uuid"]);
  EXPECT_EQ("reborn", row["storages"][0]["extras"]["code_name"]);
  EXPECT_EQ(2u, row["vm_disks"].size());
  std::string snap = row["snapshot_id"];
  EXPECT_TRUE(starts_with(snap, "inc-quorvel3-vm-2-")) << snap;  // reserved for the next run
  for (const Lab_Disk& disk : vm.disks) {
    // Each disk is left with exactly one snapshot, the reserved one.
    EXPECT_EQ(std::vector<std::string>{snap}, snapshots(disk.image)) << disk.image;
  }
  expect_chain_equals({row}, "vm-2", snap);
  // A successful run leaves no partial objects.
  EXPECT_TRUE(partial_objects().empty());

  // Without reservation and with only the allocated ranges: nothing is
  // left on the cluster (the reserved snapshot above is not this run's
  // base, so it goes too), and the set still holds the disks exactly.
  result = run(params("full-2", "res-full-2", "vm-2", JOB_DEF_SUBTYPE_FULL, false, true), &ok);
  ASSERT_TRUE(ok) << result;
  EXPECT_LT(result["set_size"].get<std::uint64_t>(), source);
  rows = sets("res-full-2", "vm-2");
  ASSERT_EQ(1u, rows.size());
  // An unreserved snapshot has no "inc-" prefix and is removed once the run finishes.
  EXPECT_TRUE(starts_with(rows[0]["snapshot_id"], "quorvel3-vm-2-")) << rows[0]["snapshot_id"];
  for (const Lab_Disk& disk : vm.disks) EXPECT_TRUE(snapshots(disk.image).empty()) << disk.image;
  // The set is compared with the head, because no snapshot is left and nothing writes in between.
  expect_chain_equals({rows[0]}, "vm-2", "");
}

TEST_F(VM_Backup_Test, IncrementalStoresOnlyTheChangesAndTakesOverAsBase) {
  const Lab_VM& vm = lab_->vm("vm-2");
  const Lab_Disk& sys = vm.disks[0];
  const Lab_Disk& data = vm.disks[1];
  bool ok = false;
  json::Value result = run(params("inc-full", "res-inc", "vm-2", JOB_DEF_SUBTYPE_FULL, true), &ok);
  ASSERT_TRUE(ok) << result;
  json::Value full = sets("res-inc", "vm-2").at(0);

  // 64 KiB starting 100 bytes into MiB 1 ends 65636 bytes in, which touches 17 blocks of 4 KiB, so
  // 68 KiB count as changed.
  write(sys.image, (1 << 20) + 100, 64 << 10, 3);  // unaligned: stored as whole 4 KiB blocks
  write(sys.image, 20 << 20, 4096, 5);
  write(sys.image, 40 << 20, 128 << 10, 9);
  discard(data.image, 0, 1 << 20);  // the lab's first MiB is data: it must come back as zeros

  result = run(params("inc-1", "res-inc", "vm-2", JOB_DEF_SUBTYPE_INCREMENTAL), &ok);
  ASSERT_TRUE(ok) << result;
  json::Array rows = sets("res-inc", "vm-2");
  ASSERT_EQ(2u, rows.size());
  const json::Value& inc = rows[0];
  EXPECT_EQ("INCREMENTAL", inc["backup_type"]);
  // The incremental links to its full base through incarnation.
  EXPECT_EQ(full["set_uuid"], inc["incarnation"]);
  // 68 KiB + 4 KiB + 128 KiB + 1 MiB discarded = 69632 + 4096 + 131072 + 1048576 = 1253376 bytes.
  std::uint64_t changed = (68 << 10) + 4096 + (128 << 10) + (1 << 20);
  EXPECT_EQ(changed, inc["set_size"]);
  EXPECT_EQ(changed, result["set_size"]);
  std::string snap = inc["snapshot_id"];
  EXPECT_TRUE(starts_with(snap, "inc-quorvel3-vm-2-")) << snap;
  EXPECT_NE(full["snapshot_id"], inc["snapshot_id"]);
  for (const Lab_Disk& disk : vm.disks) {
    EXPECT_EQ(std::vector<std::string>{snap}, snapshots(disk.image)) << disk.image;  // base replaced
  }
  // The full set laid out with the incremental on top must equal the disks at the new snapshot.
  expect_chain_equals({full, inc}, "vm-2", snap);
  std::vector<char> zeros(1 << 20, 0);
  std::vector<char> first = read_image(data.image, snap, 1 << 20);
  // The discarded first MiB must read back as zeros at the new snapshot, not as the old data.
  EXPECT_TRUE(first == zeros);

  // No change at all: a set without pieces, and the chain still holds.
  result = run(params("inc-2", "res-inc", "vm-2", JOB_DEF_SUBTYPE_INCREMENTAL), &ok);
  ASSERT_TRUE(ok) << result;
  rows = sets("res-inc", "vm-2");
  ASSERT_EQ(3u, rows.size());
  // A run with no changes records a set with no pieces and a size of zero.
  EXPECT_TRUE(rows[0]["pieces"].empty());
  EXPECT_EQ(0u, rows[0]["set_size"]);
  // Runs follow each other without waiting for the next second: this one
  // may have started in the second of the base it replaces, and still has
  // a name of its own.
  std::string idle = rows[0]["snapshot_id"];
  EXPECT_NE(snap, idle);
  // The idle run's snapshot replaces the earlier base on every disk.
  for (const Lab_Disk& disk : vm.disks) {
    EXPECT_EQ(std::vector<std::string>{idle}, snapshots(disk.image)) << disk.image;
  }
}

// The clean-up runs on every disk at once: each loses the snapshots earlier
// runs left, and keeps the ones that are not the system's.
TEST_F(VM_Backup_Test, LeftoversOfEarlierRunsGoFromEveryDiskAndOthersStay) {
  const Lab_VM& vm = lab_->vm("vm-2");
  for (const Lab_Disk& disk : vm.disks) {
    // Every existing snapshot is removed first, so only the four planted below are present.
    for (const std::string& name : snapshots(disk.image)) remove_snapshot(disk.image, name);
    ceph::Ceph_Image img;
    ASSERT_TRUE(lab_->ceph().open_image(disk.image, img, false));
    // One snapshot of each kind: a plain leftover, an "inc-" one, a "rollback-" one, and one that
    // is not the system's.
    for (const char* name : {"quorvel3-vm-2-1", "inc-quorvel3-vm-2-2", "rollback-quorvel3-vm-2-3", "keep-me"}) {
      ASSERT_TRUE(img.new_snapshot(name)) << name;
    }
  }
  bool ok = false;
  json::Value result = run(params("leftovers", "res-leftovers", "vm-2", JOB_DEF_SUBTYPE_FULL, true), &ok);
  ASSERT_TRUE(ok) << result;
  std::string snap = sets("res-leftovers", "vm-2").at(0)["snapshot_id"];
  for (const Lab_Disk& disk : vm.disks) {
    std::vector<std::string> left = snapshots(disk.image);
    std::sort(left.begin(), left.end());
    // The plain and "inc-" leftovers are removed; the rollback snapshot and keep-me stay, next to
    // this run's own snapshot.
    std::vector<std::string> expected{snap, "keep-me", "rollback-quorvel3-vm-2-3"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, left) << disk.image;
    // The two survivors are removed, so each disk keeps only this run's snapshot.
    remove_snapshot(disk.image, "keep-me");
    remove_snapshot(disk.image, "rollback-quorvel3-vm-2-3");
  }
}

TEST_F(VM_Backup_Test, IncrementalFallsBackToFullWhenItsBaseIsNotUsable) {
  const Lab_VM& vm = lab_->vm("vm-2");
  // Each row gives a case name, whether a full base is made first, an optional spoil step applied
  // to that base, and the log text the fallback must produce.
  struct Row {
    std::string name;
    bool make_base;
    std::function<void(cloudos::Backup_Params& base, const json::Value& base_row)> spoil;
    std::string log;
  } rows[] = {
      {"no base set", false, nullptr,
       "Failed to extract a base backup set, rollback to full backup.\n"},
      {"base in another pool", true, nullptr,
       "Can't do incrementally backup: incrementally backup must be in the same storage pool.\n"},
      {"base snapshot missing on one disk", true,
       [&](cloudos::Backup_Params&, const json::Value& base_row) {
         remove_snapshot(vm.disks[1].image, base_row["snapshot_id"]);
       },
       "The last snapshot doesn't exist, rollback to full backup.\n"},
      {"one disk changed whole", true,
       [&](cloudos::Backup_Params&, const json::Value&) {
         write(vm.disks[0].image, 8 << 20, 4096, 1);  // a small change on the first disk
         write(vm.disks[1].image, 0, vm.disks[1].size, 2);
       },
       "The changed blocks of disk 'db-01-data' id 'disk-3' is the whole disk, rollback to full backup.\n"},
  };
  int n = 0;
  for (const Row& row : rows) {
    // Each row gets its own resource, so its incremental sees only its own base, or none at all.
    std::string res = "res-fallback-" + std::to_string(++n);
    bool ok = false;
    if (row.make_base) {
      cloudos::Backup_Params base = params("fb-base-" + std::to_string(n), res, "vm-2",
                                           JOB_DEF_SUBTYPE_FULL, true);
      // The base is recorded in a different pool, so the incremental must reject it as a base.
      if (row.name == "base in another pool") base.catalog_["pool_uuid"] = "another-pool";
      json::Value result = run(base, &ok);
      ASSERT_TRUE(ok) << row.name << result;
      // The spoil step receives the base's params and its catalog row, taken as the newest set.
      if (row.spoil) row.spoil(base, sets(res, "vm-2").at(0));
    }
    Log_Capture log;
    json::Value result = run(params("fb-" + std::to_string(n), res, "vm-2", JOB_DEF_SUBTYPE_INCREMENTAL), &ok);
    ASSERT_TRUE(ok) << row.name << result;
    // The level of the fallback message is not checked: warning, info or error all pass.
    EXPECT_TRUE(log.has(LM_WARNING, row.log) || log.has(LM_INFO, row.log) || log.has(LM_ERROR, row.log))
        << row.name;
    json::Value set = sets(res, "vm-2").at(0);
    EXPECT_EQ("FULL", set["backup_type"]) << row.name;
    EXPECT_EQ(set["set_uuid"], set["incarnation"]) << row.name;
    // Recorded as full, so it holds every disk whole, whatever fell back.
    EXPECT_EQ(set["source_size"], set["set_size"]) << row.name;
    std::string snap = set["snapshot_id"];
    // Even after the fallback, the snapshot is reserved with the "inc-" prefix for the next run.
    EXPECT_TRUE(starts_with(snap, "inc-quorvel3-")) << row.name << snap;
    // The objects are named for the type they hold, and for their set.
    std::string path = set["pieces"][0]["path"];
    EXPECT_NE(std::string::npos, path.find("_FULL_" + set["set_uuid"].get<std::string>() + "_")) << path;
    expect_chain_equals({set}, "vm-2", snap);
  }
}

TEST_F(VM_Backup_Test, ASnapshotThatCannotBeTakenFailsTheRunAndRemovesTheOthers) {
  const Lab_VM& vm = lab_->vm("vm-2");
  // The second disk is the one made to refuse a new snapshot.
  const std::string& blocked = vm.disks[1].image;
  for (const Lab_Disk& disk : vm.disks) {
    for (const std::string& name : snapshots(disk.image)) remove_snapshot(disk.image, name);
  }
  {
    ceph::Ceph_Image img;
    ASSERT_TRUE(lab_->ceph().open_image(blocked, img, false));
    ASSERT_TRUE(img.new_snapshot("foreign-keep"));
  }
  // The image takes no further snapshot.
  ASSERT_EQ(0, Lab::run("/usr/bin/rbd", {"-c", lab_->ceph_conf, "snap", "limit", "set", "--limit", "1", blocked}));
  Log_Capture log;
  // `ok` starts true, so the EXPECT_FALSE below shows that run() set it.
  bool ok = true;
  json::Value result = run(params("snapfail", "res-snapfail", "vm-2", JOB_DEF_SUBTYPE_FULL, true), &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(1, result["code"]);
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to create snapshots.\n")) << log.dump();
  // The snapshot the run took on the first disk has been removed, and the foreign one on the
  // blocked disk stays.
  EXPECT_TRUE(snapshots(vm.disks[0].image).empty());
  EXPECT_EQ(std::vector<std::string>{"foreign-keep"}, snapshots(blocked));
  EXPECT_TRUE(sets("res-snapfail", "vm-2").empty());
  // The limit is cleared and the foreign snapshot removed, so the image is left as it was before
  // the test.
  EXPECT_EQ(0, Lab::run("/usr/bin/rbd", {"-c", lab_->ceph_conf, "snap", "limit", "clear", blocked}));
  remove_snapshot(blocked, "foreign-keep");
}

TEST_F(VM_Backup_Test, CancelStopsTheRunAndKeepsTheBase) {
  const Lab_VM& vm = lab_->vm("vm-2");
  struct Row {
    const char* name;
    const char* trigger;  // the log line at which the job is canceled
    const char* log;
  } rows[] = {
      {"while listing changed blocks", "Calculating changed blocks", "Failed to prepare chunks.\n"},
      {"while copying", "Start backup chunk", "The backup has been canceled.\n"},
  };
  int n = 0;
  for (const Row& row : rows) {
    std::string res = "res-cancel-" + std::to_string(++n);
    bool ok = false;
    json::Value result = run(params("cancel-base-" + std::to_string(n), res, "vm-2", JOB_DEF_SUBTYPE_FULL, true), &ok);
    ASSERT_TRUE(ok) << result;
    // The base snapshot from the full run must still be the only snapshot after the cancel.
    std::string base = sets(res, "vm-2").at(0)["snapshot_id"];
    // A 4 MiB change gives the incremental work to do, with a seed that differs per row.
    write(vm.disks[0].image, 0, 4 << 20, static_cast<char>(n));

    std::string def = "cancel-" + std::to_string(n);
    cloudos::Backup_Params p = params(def, res, "vm-2", JOB_DEF_SUBTYPE_INCREMENTAL);
    Log_Hook log;
    log.hook = [&](const std::string& line) {
      // The hook runs inside run()'s logging, so the job is set to canceling while the run is
      // still in progress, at the trigger line.
      if (line.find(row.trigger) != std::string::npos) job_state(def, JOB_STATE_CANCELING);
    };
    result = run(p, &ok);
    EXPECT_FALSE(ok) << row.name;
    EXPECT_EQ(1, result["code"]) << row.name;
    EXPECT_TRUE(log.has(LM_ERROR, row.log) || log.has(LM_WARNING, row.log)) << row.name << log.dump();
    // No new set is recorded; only the base remains.
    EXPECT_EQ(1u, sets(res, "vm-2").size()) << row.name;
    EXPECT_TRUE(partial_objects().empty()) << row.name;
    for (const Lab_Disk& disk : vm.disks) {
      EXPECT_EQ(std::vector<std::string>{base}, snapshots(disk.image)) << row.name << disk.image;
    }
  }
}

TEST_F(VM_Backup_Test, BackToBackRunsKeepBothSets) {
  bool ok = false;
  // Two full runs into the same resource, one straight after the other.
  json::Value first = run(params("b2b-1", "res-b2b", "vm-1", JOB_DEF_SUBTYPE_FULL, true), &ok);
  ASSERT_TRUE(ok) << first;
  json::Value second = run(params("b2b-2", "res-b2b", "vm-1", JOB_DEF_SUBTYPE_FULL, true), &ok);
  ASSERT_TRUE(ok) << second;
  json::Array rows = sets("res-b2b", "vm-1");
  ASSERT_EQ(2u, rows.size());
  EXPECT_NE(rows[0]["snapshot_id"], rows[1]["snapshot_id"]);
  std::vector<std::string> paths;
  for (const json::Value& row : rows) {
    for (const json::Value& piece : row["pieces"]) paths.push_back(piece["path"]);
  }
  std::sort(paths.begin(), paths.end());
  // On the sorted list, adjacent_find finds any duplicate, so end() means every piece path is
  // unique across both sets.
  EXPECT_EQ(paths.end(), std::adjacent_find(paths.begin(), paths.end()));
  // Each set still reads back whole (each object carries its own set's uuid).
  expect_chain_equals({rows[1]}, "vm-1", "");
  expect_chain_equals({rows[0]}, "vm-1", "");
}

}  // namespace
