// The parts of a VM backup that need no cluster: chunk split, snapshot
// names, rate limits shared out, the set's catalog document, and the pool
// client's set folder and no-replace writes.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cloudos/servant/vm_backup.h"
#include "framework/catalog/backup_set.h"
#include "framework/storage/client_io_ex.h"
#include "framework/util/pretty_formatter.h"
#include "identity/temp_dir.h"
#include "support/log_capture.h"

namespace {

using cloudos::VM_Backup;

// Builds a VM_Backup whose params set only the per-disk worker count, the backup type and the
// reserve-snapshot flag; every other field keeps its default.
VM_Backup make(int workers, Job_Definition_Subtype type = JOB_DEF_SUBTYPE_FULL, bool reserve = false) {
  cloudos::Backup_Params p;
  p.parallel_workers_per_disk_ = workers;
  p.backup_type_ = type;
  p.reserve_snapshot_ = reserve;
  return VM_Backup(p);
}

// Each row lists the blocks to split and the chunks expected. With four workers, five 4 KiB blocks
// come out as chunks of 2, 2 and 1 blocks plus an empty fourth chunk, while three blocks stay in
// one chunk. In the cut row, 4 blocks over 2 workers give 2 blocks each, so the range at 8*K4 is
// cut at 9*K4.
TEST(VM_Backup_Split, ChunksHoldEqualShares) {
  const std::uint64_t K4 = 4096;
  struct Row {
    std::string name;
    int workers;
    std::vector<Block> blocks;
    std::vector<std::vector<Block>> chunks;
  } rows[] = {
      {"five blocks over four workers", 4, {{0, 5 * K4}},
       {{{0, 2 * K4}}, {{2 * K4, 2 * K4}}, {{4 * K4, K4}}, {}}},
      {"three blocks: fewer than four, one chunk", 4, {{0, 3 * K4}}, {{{0, 3 * K4}}}},
      {"unsorted ranges split across chunks", 2, {{10 * K4, 2 * K4}, {0, K4}, {4 * K4, K4}},
       {{{0, K4}, {4 * K4, K4}}, {{10 * K4, 2 * K4}}}},
      {"a range cut in two", 2, {{0, K4}, {8 * K4, 3 * K4}},
       {{{0, K4}, {8 * K4, K4}}, {{9 * K4, 2 * K4}}}},
  };
  for (const Row& row : rows) {
    VM_Backup backup = make(row.workers);
    VM_Backup::Task task;
    task.disk.disk_name = "sda";
    VM_Backup::Chunks chunks;
    // A failed ASSERT inside the loop ends the whole test, so later rows are not run.
    ASSERT_TRUE(backup.split_blocks(row.blocks, chunks, task)) << row.name;
    ASSERT_EQ(row.chunks.size(), chunks.size()) << row.name;
    // The task's chunk_cnt counts every chunk returned, the empty one in the first row included.
    EXPECT_EQ(static_cast<int>(row.chunks.size()), task.chunk_cnt.load()) << row.name;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(row.chunks[i], chunks[i]->blks) << row.name << " chunk " << i;
      std::uint64_t size = 0;
      // A chunk's size is the sum of its block lengths, so an empty chunk must report 0.
      for (const Block& b : row.chunks[i]) size += b.length;
      EXPECT_EQ(size, chunks[i]->size) << row.name;
      // Each chunk carries its position in the result and a pointer back to the task passed in.
      EXPECT_EQ(static_cast<int>(i), chunks[i]->index);
      EXPECT_EQ(&task, chunks[i]->task);
    }
  }
}

// Each row's condition is the exact text of the failed check that split_blocks must log once
// before returning false.
TEST(VM_Backup_Split, RefusesWhatCannotBeSplit) {
  struct Row {
    int workers;
    std::vector<Block> blocks;
    std::string condition;
  } rows[] = {
      {2, {}, "blocks is empty"},
      {0, {{0, 4096}}, "params_.parallel_workers_per_disk_(0) <= 0"},
      {2, {{0, 4097}}, "total_bytes % options::CLOUDOS_DATA_BLOCK_SIZE is true"},
  };
  for (const Row& row : rows) {
    VM_Backup backup = make(row.workers);
    VM_Backup::Task task;
    VM_Backup::Chunks chunks;
    // A fresh capture in each iteration keeps one row's check failures from being counted in the
    // next.
    Log_Capture log;
    EXPECT_FALSE(backup.split_blocks(row.blocks, chunks, task));
    EXPECT_EQ(1u, log.check_failures(row.condition)) << row.condition << log.dump();
  }
}

// A run may start in the second whose name a snapshot the disks still hold
// carries (the base its predecessor kept moments ago, or a leftover that
// could not be removed): it takes the next free second, never that name.
TEST(VM_Backup_Names, ASnapshotNameNeverRepeatsOneTheDisksHold) {
  // The format takes the VM name and then the second.
  const char* format = "inc-quorvel3-%s-%lu";
  struct Row {
    const char* name;
    std::set<std::string> taken;
    const char* expected;
  } rows[] = {
      {"nothing held", {}, "inc-quorvel3-vm_1-1700000000"},
      {"other seconds held", {"inc-quorvel3-vm_1-1699999999", "quorvel3-vm_1-1700000000"},
       "inc-quorvel3-vm_1-1700000000"},
      {"the start second held", {"inc-quorvel3-vm_1-1700000000"}, "inc-quorvel3-vm_1-1700000001"},
      {"the next seconds held too",
       {"inc-quorvel3-vm_1-1700000000", "inc-quorvel3-vm_1-1700000001", "inc-quorvel3-vm_1-1700000002"},
       "inc-quorvel3-vm_1-1700000003"},
      {"another VM's name", {"inc-quorvel3-vm_2-1700000000"}, "inc-quorvel3-vm_1-1700000000"},
  };
  for (const Row& row : rows) {
    // unique_snap_id is static and is called here without a VM_Backup.
    EXPECT_EQ(row.expected, VM_Backup::unique_snap_id(format, "vm_1", 1700000000, row.taken)) << row.name;
  }
}

TEST(VM_Backup_Rates, TheJobLimitIsSharedOut) {
  // The job-wide limit is divided among the channels and rounded up. Limit 10 over 3 channels
  // gives 4 each, 1000 over 2 gives 500, and one channel keeps the whole 10.
  struct Row {
    int channels;
    std::uint64_t limit, each;
  } rows[] = {{3, 10, 4}, {1, 10, 10}, {2, 1000, 500}};
  for (const Row& row : rows) {
    cloudos::Backup_Params p;
    // The first field of the rate control is the limit that is read back later as
    // max_bytes_per_second.
    p.client_io_opts_.rate_controls.push_back({row.limit, 0, 24 * 60});
    VM_Backup backup(p);
    backup.correct_client_rate_limits(row.channels);
    EXPECT_EQ(row.each, backup.params().client_io_opts_.rate_controls[0].max_bytes_per_second)
        << row.channels;
  }
  // Zero channels must be refused with exactly one logged check failure.
  VM_Backup backup = make(2);
  Log_Capture log;
  backup.correct_client_rate_limits(0);
  EXPECT_EQ(1u, log.check_failures("channels(0) <= 0")) << log.dump();
}

TEST(Backup_Set, DumpIsTheCatalogDocument) {
  cloudos::VM_Backup::Task task;
  CloudOS_Backup_Set set;
  set.set_uuid = "s-1";
  set.resource_uuid = "res";
  set.host_id = "h-1";
  set.vm_id = "vm-1";
  set.backup_type = "FULL";
  set.incarnation = "s-1";
  set.set_ids = {"s-1"};
  set.snapshot_id = "quorvel3-vm-1-1";
  // url_below_root keeps only the part of the URI under the pool root, so the document's "uri" is
  // "host-1".
  set.uri = url_below_root("file:///pool/host-1", "file:///pool/");
  set.pieces.push_back({"/vm/vm/sda_d1_t_FULL_0.zst", 4096, "d1"});
  set.add_storage("pool-1", 100, {{"code_name", "reborn"}});
  json::Object doc = set.dump();
  EXPECT_EQ("host-1", doc["uri"]);
  EXPECT_EQ("pool-1", doc["pool_uuid"]);
  EXPECT_EQ((json::Value{{{"path", "/vm/vm/sda_d1_t_FULL_0.zst"}, {"size", 4096}, {"object", "d1"}}}),
            doc["pieces"]);
  EXPECT_EQ((json::Value{{{"pool_uuid", "pool-1"}, {"size", 100}, {"extras", {{"code_name", "reborn"}}}}}),
            doc["storages"]);
  json::Array storages = doc["storages"].get<json::Array>();
  EXPECT_EQ("pool-1", Backup_Set_Storage_Selector(storages, Backup_Set_Storage_Selector::M_SOURCE).pool_uuid());
  // With no storages, the selector yields an empty pool uuid.
  EXPECT_EQ("", Backup_Set_Storage_Selector(json::Array(), Backup_Set_Storage_Selector::M_SOURCE).pool_uuid());
  struct Row {
    std::string url, root, below;
  } rows[] = {{"file:///pool/host-1", "file:///pool", "host-1"},
              {"file:///pool/a/b/", "file:///pool", "a/b"},
              {"file:///pool", "file:///pool", ""},
              {"file:///pool2/x", "file:///pool", ""}};
  for (const Row& r : rows) EXPECT_EQ(r.below, url_below_root(r.url, r.root)) << r.url;
  // Values under 1024 stay in bytes. 3<<29 is 1610612736, which is 1.5 GiB in base 1024, and
  // 2000000 in base 1000 is 2.0 MB.
  EXPECT_EQ("0 B", Pretty_Formatter().format(0));
  EXPECT_EQ("1023 B", Pretty_Formatter().format(1023));
  EXPECT_EQ("1.5 GiB", Pretty_Formatter(Pretty_Formatter::BASE_BINARY).format(3ull << 29));
  EXPECT_EQ("2.0 MB", Pretty_Formatter(Pretty_Formatter::BASE_DECIMAL).format(2000000));
}

TEST(Pool_Folder, AConnectionBelowThePoolRootCreatesItsFolderOnlyInsideThePool) {
  Temp_Dir dir;
  std::string root = "file://" + dir.path();
  Client_IO_Base::Options options;
  // The pool root is given to connect through the options' extra map. Without it, connect only
  // accepts a folder that already exists.
  options.extra[Client_IO_Base::POOL_ROOT_OPTION] = root;
  std::filesystem::create_directory(dir.path() + "/elsewhere");
  // The link points out of the folder tree that the "link/inside" row would create.
  std::filesystem::create_symlink(dir.path() + "/elsewhere", dir.path() + "/link");
  struct Row {
    std::string url;
    bool root_known;
    bool ok;
  } rows[] = {
      {root + "/host-1", true, true},
      {root + "/a/b/c", true, true},
      {root + "/host-2", false, false},       // no root named: the folder must exist
      {root + "/../outside", true, false},
      {root + "/link/inside", true, false},   // a symbolic link is never followed
      {"file:///other/host-1", true, false},  // not below the root
  };
  for (const Row& row : rows) {
    Client_IO_Ex io;
    Log_Capture log;
    // The log is captured for each row so that refused connects do not clutter the test output.
    EXPECT_EQ(row.ok, io.connect(row.url, row.root_known ? options : Client_IO_Base::Options())) << row.url;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/host-1"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/a/b/c"));
  // The ".." row must not have created anything outside the temporary directory.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/../outside"));
  // "elsewhere" staying empty shows that no folder was made through the symbolic link.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/elsewhere"));
}

TEST(Pool_Folder, ANoReplaceWriterNeverOverwritesAnObject) {
  Temp_Dir dir;
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect("file://" + dir.path(), Client_IO_Base::Options()));
  // With no_replace set, a second object of the same name must fail instead of replacing the
  // first.
  io.no_replace(true);
  ASSERT_TRUE(io.open("/vm/obj", Client_IO::MODE_WRITE));
  ASSERT_TRUE(io.write("first", 5));
  ASSERT_TRUE(io.close());
  ASSERT_TRUE(io.open("/vm/obj", Client_IO::MODE_WRITE));
  // Open and write both succeed for the second object; the conflict only shows up when close
  // finishes the object.
  ASSERT_TRUE(io.write("second", 6));
  // The capture absorbs the error that the failing close is expected to log.
  Log_Capture log;
  EXPECT_FALSE(io.close());
  // find returning 0 means the error text begins with this message.
  EXPECT_EQ(0u, io.error().find("cannot finish object '/vm/obj' (an object of that name exists)")) << io.error();
  std::ifstream in(dir.path() + "/vm/obj");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ("first", text);
  // Exactly one entry under /vm means the refused write left no extra file behind next to the
  // object.
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.path() + "/vm"),
                             std::filesystem::directory_iterator()));
}

}  // namespace
