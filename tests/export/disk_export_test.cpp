// The built `cloudosctl pool export` against a backupd served in-process and
// two pools written by the real image writer: a full set (two disks with
// data, one empty disk, only allocated ranges stored for the first) and an
// incremental set in another pool that overwrites some ranges, zeros among
// them. Each disk comes back as the chosen set holds it; every refusal
// (damaged object, names leaving the pool, data past the disk, missing
// disk or set) fails with one line naming the cause and leaves no file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>

#include "agent/backupd/backupd_db.h"
#include "agent/backupd/backupd_server.h"
#include "framework/catalog/backup_set.h"
#include "framework/catalog/restful_catalog_operator.h"
#include "framework/storage/client_io_ex.h"
#include "framework/storage/image_block_writer.h"
#include "identity/temp_dir.h"

namespace {

// K is one KiB, so the sizes below read as counts of KiB.
const std::uint64_t K = 1024;
// KEY is the access key backupd accepts, and both the catalog client and the command's config
// present it.
const char* const KEY = "export-test-key";
const char* const RESOURCE = "src-1";
const char* const HOST = "chost-1";

// status is the exit code, or -1 when the child did not exit normally.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  // Bytes are drawn from 1 to 255, so data made from them never contains a zero block and every
  // stored zero in these tests is deliberate. The same seed always gives the same bytes.
  for (char& c : out) c = static_cast<char>(rng() % 255 + 1);  // never a zero byte
  return out;
}

// `image` with the ranges `blocks` replaced by `fill` (read at the same offsets).
std::string overlay(std::string image, const std::vector<Block>& blocks, const std::string& fill) {
  // Copies fill's bytes over each block at the same offset, so fill must reach the highest block
  // end. For example, block {64K, 8K} copies fill[64K, 72K) over image[64K, 72K).
  for (const Block& b : blocks) image.replace(b.offset, b.length, fill, b.offset, b.length);
  return image;
}

json::Value disk_json(const std::string& id, std::uint64_t kib) {
  // One catalog disk entry with Size in KiB. A 64 KiB disk is therefore 65536 bytes, the figure
  // quoted in the past-the-end refusal.
  return {{"Detail",
           {{"DiskId", id}, {"DiskName", "disk-" + id}, {"Size", kib}, {"SizeUnit", "KiB"},
            {"Status", "in-use"}, {"ServerId", "stor-1"}, {"ServerType", "onestor"},
            {"UserId", "user-1"}, {"StoragePool", "rbd"}}}};
}

// Writes `blocks` of `image` as object `path` of a set's folder `uri` in the
// pool at `root_url`, as a VM backup does.
void write_object(const std::string& root_url, const std::string& uri, const std::string& path,
                  const std::vector<Block>& blocks, const std::string& image,
                  const std::string& set_uuid, int compression) {
  // The pool root goes in as an option, while the connection goes to the set's folder under it, or
  // to the root itself when uri is empty.
  Client_IO_Base::Options options;
  options.compression_method = compression;
  options.extra[Client_IO_Base::POOL_ROOT_OPTION] = root_url;
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(uri.empty() ? root_url : root_url + "/" + uri, options)) << io.error();
  io.no_replace(true);
  ASSERT_TRUE(io.open(path, Client_IO::MODE_WRITE, 0, 0)) << io.error();
  Image_Block_Writer writer(io);
  ASSERT_TRUE(writer.init(65536, 4096, 1, image.size()));
  ASSERT_TRUE(writer.write_superblock(set_uuid, set_uuid, 0, nullptr, 0)) << io.error();
  ASSERT_TRUE(writer.add_blocks(blocks));
  // Serves bytes straight from the in-memory image: it points data at the offset and reports the
  // length, capped at 65536 bytes per call.
  auto read = [&](const char*& data, std::uint64_t length, std::uint64_t offset) -> std::int64_t {
    data = image.data() + offset;
    return static_cast<std::int64_t>(std::min<std::uint64_t>(length, 65536));
  };
  ASSERT_TRUE(writer.write_blocks(nullptr, read)) << io.error();
  ASSERT_TRUE(io.close()) << io.error();
}

// Sum of the block lengths, which is the piece size the catalog records; d1's first chunk gives
// 64K + 100K = 164K.
std::uint64_t total(const std::vector<Block>& blocks) {
  std::uint64_t n = 0;
  for (const Block& b : blocks) n += b.length;
  return n;
}

class Cloudosctl_Export : public ::testing::Test {
 protected:
  // Registers two pools in backupd's database, the first with a zstd option, and starts an
  // in-process server. It then writes a config that points the command at that server, and finally
  // writes and commits the two-set chain.
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("pool1"));
    std::filesystem::create_directories(dir_.file("pool2"));
    std::filesystem::create_directories(dir_.file("outside"));
    std::string error;
    ASSERT_TRUE(db_.open(dir_.file("backupd.db")));
    ASSERT_TRUE(db_.put_pool({{"uuid", "pool-1"}, {"name", "first"}, {"url", pool_url(1)},
                              {"options", {{"compression", "zstd"}}}}, error)) << error;
    ASSERT_TRUE(db_.put_pool({{"uuid", "pool-2"}, {"name", "second"}, {"url", pool_url(2)},
                              {"options", json::Object()}}, error)) << error;
    server_.reset(new Backupd_Server(db_, {secure_string(KEY)}));
    // bind(0) takes a free port, and port() reads it back for the config and for catalog commits.
    ASSERT_TRUE(server_->bind(0) && server_->start());
    json::Value config = {{"host_uuid", "agent-host-1"}, {"agent_uuid", "agent-1"},
                          {"access_key", KEY}, {"private_key_file", "agent.key"},
                          {"backupd", {{"host", "127.0.0.1"}, {"port", server_->port()}}}};
    config_ = dir_.write("agent.json", json::dump(config));
    ::chmod(config_.c_str(), 0600);
    write_chain();
  }

  void TearDown() override {
    // server_ stays null when SetUp failed before creating it.
    if (server_) server_->stop();
  }

  std::string pool_url(int n) const { return "file://" + dir_.file("pool" + std::to_string(n)); }

  // The disks of vm-1 at the time of each set, and the chain that holds them.
  void write_chain() {
    const std::string a = random_bytes(1024 * K, 1), b = random_bytes(1024 * K, 2);
    // d1 at full-backup time is zeros except its three allocated ranges, which take bytes from a.
    d1_full_ = overlay(std::string(1024 * K, '\0'), d1_allocated_, a);
    // d2 is random data with a 64K zero run at 100K. The full set stores that run as data, yet the
    // exported file may leave it as a hole.
    d2_full_ = overlay(random_bytes(512 * K, 3), {{100 * K, 64 * K}}, std::string(512 * K, '\0'));
    // d1 at incremental time has two ranges replaced from b. Then 4K at 132K, inside an allocated
    // range, is zeroed.
    d1_inc_ = overlay(overlay(d1_full_, {{64 * K, 8 * K}, {600 * K, 48 * K}}, b), {{132 * K, 4 * K}},
                      std::string(1024 * K, '\0'));
    // d2 at incremental time differs only in its first 4K.
    d2_inc_ = overlay(d2_full_, {{0, 4 * K}}, b);
    // d3 is 256 KiB in the catalog, but no set stores a piece of it.
    json::Array disks{disk_json("d1", 1024), disk_json("d2", 512), disk_json("d3", 256)};

    // The full set stores only d1's allocated ranges, in two chunks, and d2 whole.
    std::vector<Block> d1_chunk0{d1_allocated_[0], d1_allocated_[1]}, d1_chunk1{d1_allocated_[2]};
    const std::string full_dir = "/vm-1/inst/";
    write_object(pool_url(1), "host-1", full_dir + "disk-d1_d1_20250101000000_FULL_0.zst", d1_chunk0,
                 d1_full_, "set-full", COMPR_ZSTD);
    write_object(pool_url(1), "host-1", full_dir + "disk-d1_d1_20250101000000_FULL_1.zst", d1_chunk1,
                 d1_full_, "set-full", COMPR_ZSTD);
    write_object(pool_url(1), "host-1", full_dir + "disk-d2_d2_20250101000000_FULL_0.zst",
                 {{0, 512 * K}}, d2_full_, "set-full", COMPR_ZSTD);
    // Both sets name set-full as their incarnation, which ties the incremental set to this one.
    commit("vm-1", "set-full", "FULL", "set-full", 100, "pool-1", "host-1",
           {{full_dir + "disk-d1_d1_20250101000000_FULL_0.zst", total(d1_chunk0), "d1"},
            {full_dir + "disk-d1_d1_20250101000000_FULL_1.zst", total(d1_chunk1), "d1"},
            {full_dir + "disk-d2_d2_20250101000000_FULL_0.zst", 512 * K, "d2"}},
           disks);

    // The incremental set lies in the other pool, at its root.
    std::vector<Block> d1_changed{{64 * K, 8 * K}, {132 * K, 4 * K}, {600 * K, 48 * K}};
    write_object(pool_url(2), "", "/vm-1/inst/disk-d1_d1_20250102000000_INCREMENTAL_0", d1_changed,
                 d1_inc_, "set-inc", COMPR_NONE);
    write_object(pool_url(2), "", "/vm-1/inst/disk-d2_d2_20250102000000_INCREMENTAL_0", {{0, 4 * K}},
                 d2_inc_, "set-inc", COMPR_NONE);
    // The pieces of set-inc have an empty uri, so their paths are taken from the root of pool-2.
    commit("vm-1", "set-inc", "INCREMENTAL", "set-full", 200, "pool-2", "",
           {{"/vm-1/inst/disk-d1_d1_20250102000000_INCREMENTAL_0", total(d1_changed), "d1"},
            {"/vm-1/inst/disk-d2_d2_20250102000000_INCREMENTAL_0", 4 * K, "d2"}},
           disks);
  }

  void commit(const std::string& vm, const std::string& set_uuid, const std::string& type,
              const std::string& incarnation, std::int64_t start, const std::string& pool,
              const std::string& uri, const std::vector<Backup_Piece>& pieces,
              const json::Array& disks) {
    // Builds a catalog record and commits it to backupd through the REST catalog client. set_ids
    // holds only the incarnation, and end_time is 10 seconds after start.
    CloudOS_Backup_Set set;
    set.set_uuid = set_uuid;
    set.resource_uuid = RESOURCE;
    set.host_id = HOST;
    set.vm_id = set.instance_id = vm;
    set.vm_name = vm;
    set.backup_type = type;
    set.incarnation = incarnation;
    set.set_ids = {incarnation};
    set.start_time = start;
    set.end_time = start + 10;
    set.vm_config = json::Object{{"Detail", json::Object{{"DomainId", vm}}}};
    set.vm_disks = disks;
    set.snapshot_id = "quorvel3-" + set_uuid;
    set.pieces = pieces;
    set.uri = uri;
    set.add_storage(pool, 0, json::Object{{"code_name", "reborn"}});
    RESTful_Catalog_Operator catalog("127.0.0.1", server_->port(), false, KEY);
    ASSERT_TRUE(catalog.commit(set));
  }

  // Forks and runs the built command with 'pool' before args, sending stdout and stderr to files
  // in the temp dir that each run truncates. 127 is the exit code when exec fails, and a child
  // killed by a signal is reported as -1.
  Outcome run(const std::vector<std::string>& args) {
    std::string out = dir_.file("stdout"), err = dir_.file("stderr");
    pid_t pid = ::fork();
    if (pid == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> argv{const_cast<char*>(CLOUDOSCTL_BINARY), const_cast<char*>("pool")};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(CLOUDOSCTL_BINARY, argv.data());
      ::_exit(127);
    }
    Outcome r;
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }

  Outcome export_disk(const std::string& vm, const std::string& set, const std::string& disk,
                      const std::string& out) {
    // The resource and host flags always match the committed sets, so only VM, set, disk and
    // output vary between cases.
    return run({"export", "--config", config_, "--resource-uuid", RESOURCE, "--host-id", HOST,
                "--vm-id", vm, "--set-uuid", set, "--disk", disk, out});
  }

  Temp_Dir dir_;
  Backupd_DB db_;
  std::unique_ptr<Backupd_Server> server_;
  std::string config_;
  // Three allocated ranges totalling 64 + 100 + 200 = 364 KiB of d1's 1 MiB.
  const std::vector<Block> d1_allocated_{{0, 64 * K}, {128 * K, 100 * K}, {512 * K, 200 * K}};
  std::string d1_full_, d2_full_, d1_inc_, d2_inc_;
};

TEST_F(Cloudosctl_Export, EachDiskComesBackAsTheChosenSetHoldsIt) {
  // most_allocated is the data left non-zero plus 8 KiB of slack. For d1 incremental, 364K plus
  // the 8K written at 64K, minus the 4K zeroed at 132K, gives 368K; for d2, 512K minus its 64K
  // zero run gives 448K.
  struct Row {
    std::string set, disk;
    const std::string* expect;  // null: all zeros
    std::uint64_t size;
    std::size_t layers;
    std::uint64_t most_allocated;  // bytes the file may occupy on disk
  } rows[] = {
      {"set-full", "d1", &d1_full_, 1024 * K, 1, 364 * K + 8 * K},  // holes where nothing is stored
      {"set-full", "d2", &d2_full_, 512 * K, 1, 448 * K + 8 * K},   // stored zeros are holes too
      {"set-inc", "d1", &d1_inc_, 1024 * K, 2, 368 * K + 8 * K},    // zeros written over data
      {"set-inc", "d2", &d2_inc_, 512 * K, 2, 448 * K + 8 * K},
      {"set-inc", "d3", nullptr, 256 * K, 0, 0},  // no set stores anything of it
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.set + " " + row.disk);
    std::string out = dir_.file(row.set + "-" + row.disk + ".raw");
    Outcome r = export_disk("vm-1", row.set, row.disk, out);
    ASSERT_EQ(0, r.status) << r.err;
    json::Value summary = json::Value::parse(r.out);
    // The summary on stdout gives the output path, the disk size and one entry per layer: one for
    // the full set, two for the incremental, none for d3.
    EXPECT_EQ(out, summary["out"]);
    EXPECT_EQ(row.size, summary["size"].get<std::uint64_t>());
    EXPECT_EQ(row.layers, summary["layers"].size());
    std::string image = read_file(out);
    ASSERT_EQ(row.size, image.size());
    EXPECT_TRUE(image == (row.expect ? *row.expect : std::string(row.size, '\0')))
        << "the file differs from the disk at backup time";
    struct stat st;
    ASSERT_EQ(0, ::stat(out.c_str(), &st));
    // st_blocks counts 512-byte units, so this bounds the space the file really occupies and shows
    // that unstored and zero ranges were left as holes.
    EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, row.most_allocated);
  }
}

TEST_F(Cloudosctl_Export, RefusalsNameTheCauseAndLeaveNoFile) {
  // A valid object outside every pool, for names that try to reach it.
  write_object("file://" + dir_.path(), "outside", "obj.img", {{0, 8 * K}}, random_bytes(64 * K, 5),
               "set-x", COMPR_NONE);
  std::filesystem::create_directories(dir_.file("pool1/host-1/vm-link"));
  // A symlink inside pool1 that points at that object, for a name that stays in the pool while its
  // target does not.
  std::filesystem::create_symlink(dir_.file("outside/obj.img"), dir_.file("pool1/host-1/vm-link/d1.img"));
  auto one_piece = [&](const std::string& vm, const std::string& uri, const std::string& path,
                       std::uint64_t size, std::uint64_t disk_kib) {
    // Commits a one-piece FULL set for vm in pool-1, whose only disk d1 has disk_kib KiB.
    commit(vm, "set-" + vm, "FULL", "set-" + vm, 100, "pool-1", uri, {{path, size, "d1"}},
           json::Array{disk_json("d1", disk_kib)});
  };
  auto object_in_pool1 = [&](const std::string& vm, const std::vector<Block>& blocks) {
    write_object(pool_url(1), "host-1", "/" + vm + "/d1.img", blocks, random_bytes(1024 * K, 6),
                 "set-" + vm, COMPR_ZSTD);
  };
  struct Row {
    std::string name;
    std::function<void()> setup;
    std::string vm, set, disk;
    std::vector<std::string> texts;  // all found in the last line of stderr
  } rows[] = {
      {"a flipped byte",
       [&] {
         object_in_pool1("vm-dmg", {{0, 200 * K}});
         std::string file = dir_.file("pool1/host-1/vm-dmg/d1.img"), bytes = read_file(file);
         // Flips one bit in the middle of an object the writer produced correctly, so only the
         // export's own damage check can catch it.
         bytes[bytes.size() / 2] ^= 0x01;
         std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
         one_piece("vm-dmg", "host-1", "/vm-dmg/d1.img", 200 * K, 1024);
       },
       "vm-dmg", "set-vm-dmg", "d1",
       {"object 'host-1/vm-dmg/d1.img' of set set-vm-dmg in pool " + pool_url(1) + " is refused: ",
        "image object is damaged: record "}},
      {"'..' in a piece's path",
       [&] { one_piece("vm-up", "host-1", "../../outside/obj.img", 8 * K, 64); },
       "vm-up", "set-vm-up", "d1", {"cannot read object 'host-1/../../outside/obj.img'", "'..' is not allowed"}},
      {"'..' in a set's folder",
       [&] { one_piece("vm-uri", "../outside", "obj.img", 8 * K, 64); },
       "vm-uri", "set-vm-uri", "d1", {"cannot read object '../outside/obj.img'", "'..' is not allowed"}},
      {"a symbolic link out of the pool",
       [&] { one_piece("vm-link", "host-1", "/vm-link/d1.img", 8 * K, 64); },
       "vm-link", "set-vm-link", "d1",
       {"cannot read object 'host-1/vm-link/d1.img'", "'d1.img' is a symbolic link"}},
      {"a missing object",
       [&] { one_piece("vm-gone", "host-1", "/vm-gone/d1.img", 8 * K, 64); },
       "vm-gone", "set-vm-gone", "d1", {"cannot read object 'host-1/vm-gone/d1.img'"}},
      {"data past the end of the disk",
       [&] {
         object_in_pool1("vm-big", {{0, 4 * K}, {512 * K, 4 * K}});
         // The object holds a block at 512K while the catalog makes d1 64 KiB, so offset 524288
         // lies past its 65536 bytes.
         one_piece("vm-big", "host-1", "/vm-big/d1.img", 8 * K, 64);
       },
       "vm-big", "set-vm-big", "d1",
       {"object 'host-1/vm-big/d1.img' of set set-vm-big", "holds data at offset 524288 past the end of disk d1 (65536 bytes)"}},
      {"less data than the catalog records",
       [&] {
         object_in_pool1("vm-short", {{0, 8 * K}});
         // The object stores 8K while the piece records 12K, quoted as 8192 and 12288.
         one_piece("vm-short", "host-1", "/vm-short/d1.img", 12 * K, 1024);
       },
       "vm-short", "set-vm-short", "d1", {"holds 8192 bytes of disk d1, the catalog records 12288"}},
      {"a disk the set does not have", [] {}, "vm-1", "set-inc", "d9",
       {"disk d9 is not in set set-inc (its disks: d1, d2, d3)"}},
      {"a set backupd does not know", [] {}, "vm-1", "set-none", "d1",
       {"backupd has no set set-none of VM vm-1 (resource src-1, host chost-1)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.setup();
    std::string out = dir_.file("refused.raw");
    Outcome r = export_disk(row.vm, row.set, row.disk, out);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    ASSERT_FALSE(r.err.empty());
    // Takes stderr's last line by searching for the previous newline from before the trailing one.
    // With a single line rfind returns npos, and npos + 1 wraps to 0, which keeps the whole text.
    std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_EQ(0u, last.find("cloudosctl: ")) << r.err;
    for (const std::string& text : row.texts) EXPECT_NE(std::string::npos, last.find(text)) << r.err;
    // access fails when the file does not exist, so a non-zero result shows no partial output was
    // left.
    EXPECT_NE(0, ::access(out.c_str(), F_OK)) << "a refused export leaves no file";
  }
}

TEST_F(Cloudosctl_Export, NeverOverwritesAFile) {
  std::string out = dir_.write("taken.raw", "keep me");
  Outcome r = export_disk("vm-1", "set-inc", "d1", out);
  EXPECT_EQ(1, r.status);
  // The existing file is reported with the system's error text, and its content stays intact.
  EXPECT_NE(std::string::npos, r.err.find("cloudosctl: cannot create '" + out + "': File exists\n")) << r.err;
  EXPECT_EQ("keep me", read_file(out));
}

TEST_F(Cloudosctl_Export, UsageErrors) {
  struct Row {
    std::vector<std::string> args;
    int status;
  } rows[] = {
      {{"export", "--help"}, 0},
      {{"export", "--config", config_, "--resource-uuid", RESOURCE, "--host-id", HOST, "--vm-id",
        "vm-1", "--set-uuid", "set-inc", dir_.file("x.raw")},
       2},  // no --disk
      {{"export", "--config", config_, "--resource-uuid", RESOURCE, "--host-id", HOST, "--vm-id",
        "vm-1", "--set-uuid", "set-inc", "--disk", "d1"},
       2},  // no OUT
  };
  for (const Row& row : rows) {
    // --help exits with 0, and a missing --disk or output path is a usage error with status 2.
    EXPECT_EQ(row.status, run(row.args).status) << row.args.size();
  }
  // The run without --disk must not have created its output.
  EXPECT_NE(0, ::access(dir_.file("x.raw").c_str(), F_OK));
}

}  // namespace
