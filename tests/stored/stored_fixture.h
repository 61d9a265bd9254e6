// A backupd served in-process over a SQLite catalog (or PostgreSQL under
// tests/backupd/with_postgresql.sh), a file pool, and a VM
// whose chains are written by the real image writer, for the tests of
// `cloudosctl sets` verify, prune and serve-nbd run as the built binary.
#ifndef TESTS_STORED_STORED_FIXTURE_H
#define TESTS_STORED_STORED_FIXTURE_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "agent/backupd/backupd_db.h"
#include "agent/backupd/backupd_server.h"
#include "framework/catalog/backup_set.h"
#include "framework/catalog/restful_catalog_operator.h"
#include "framework/storage/client_io_ex.h"
#include "framework/storage/image_block_writer.h"
#include "backupd/test_catalog.h"
#include "identity/temp_dir.h"

namespace stored_test {

const std::uint64_t K = 1024;
const char* const KEY = "stored-test-key";
const char* const RESOURCE = "src-1";
const char* const HOST = "chost-1";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  json::Value json() const { return json::Value::parse(out.empty() ? "null" : out); }
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng() % 255 + 1);  // never a zero byte
  return out;
}

inline json::Value disk_json(const std::string& id, std::uint64_t kib) {
  return {{"Detail", {{"DiskId", id}, {"DiskName", "disk-" + id}, {"Size", kib}, {"SizeUnit", "KiB"}}}};
}

// One set to write: its blocks of the disk image `image` per disk.
struct New_Set {
  std::string set_uuid;
  std::string type;  // FULL or INCREMENTAL
  std::string base;  // the set it builds on ("" for a full set)
  std::string incarnation;
  std::int64_t start = 0;
  std::vector<Block> blocks;  // of disk d1; written as two objects (two chunks)
  const std::string* image = nullptr;
};

class Stored_Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("pool"));
    std::string error;
    const std::string location = test_catalog::fresh(dir_);
    ASSERT_FALSE(location.empty());
    ASSERT_TRUE(db_.open(location));
    ASSERT_TRUE(db_.put_pool({{"uuid", "pool-1"}, {"name", "first"}, {"url", pool_url()},
                              {"options", {{"compression", "zstd"}}}}, error)) << error;
    server_.reset(new Backupd_Server(db_, {secure_string(KEY)}));
    ASSERT_TRUE(server_->bind(0) && server_->start());
    json::Value config = {{"host_uuid", "agent-host-1"}, {"agent_uuid", "agent-1"}, {"access_key", KEY},
                          {"private_key_file", "agent.key"},
                          {"backupd", {{"host", "127.0.0.1"}, {"port", server_->port()}}}};
    config_ = dir_.write("agent.json", json::dump(config));
    ::chmod(config_.c_str(), 0600);
  }

  void TearDown() override {
    if (server_) server_->stop();
  }

  std::string pool_url() const { return "file://" + dir_.file("pool"); }
  // The object of chunk `chunk` of a set's disk d1, below the pool.
  static std::string object_path(const std::string& vm, const std::string& set_uuid, int chunk) {
    return "/" + vm + "/inst/disk-d1_d1_" + set_uuid + "_" + std::to_string(chunk) + ".zst";
  }
  std::string object_file(const std::string& vm, const std::string& set_uuid, int chunk) const {
    return dir_.file("pool/host-1" + object_path(vm, set_uuid, chunk));
  }

  // Writes `blocks` of `image` as one object, as a VM backup does.
  void write_object(const std::string& path, const std::vector<Block>& blocks, const std::string& image,
                    const std::string& set_uuid) {
    Client_IO_Base::Options options;
    options.compression_method = COMPR_ZSTD;
    options.extra[Client_IO_Base::POOL_ROOT_OPTION] = pool_url();
    Client_IO_Ex io;
    ASSERT_TRUE(io.connect(pool_url() + "/host-1", options)) << io.error();
    io.no_replace(true);
    ASSERT_TRUE(io.open(path, Client_IO::MODE_WRITE, 0, 0)) << io.error();
    Image_Block_Writer writer(io);
    ASSERT_TRUE(writer.init(65536, 4096, 1, image.size()));
    ASSERT_TRUE(writer.write_superblock(set_uuid, set_uuid, 0, nullptr, 0)) << io.error();
    ASSERT_TRUE(writer.add_blocks(blocks));
    auto read = [&](const char*& data, std::uint64_t length, std::uint64_t offset) -> std::int64_t {
      data = image.data() + offset;
      return static_cast<std::int64_t>(std::min<std::uint64_t>(length, 65536));
    };
    ASSERT_TRUE(writer.write_blocks(nullptr, read)) << io.error();
    ASSERT_TRUE(io.close()) << io.error();
  }

  // Writes and commits a set of VM `vm` (disk d1 of `disk_kib` KiB): its
  // sorted blocks split in two chunks, as a backup splits them.
  void add_set(const std::string& vm, const New_Set& wanted, std::uint64_t disk_kib = 1024) {
    std::vector<Block> chunks[2];
    std::uint64_t total = 0, half = 0;
    for (const Block& b : wanted.blocks) total += b.length;
    for (const Block& b : wanted.blocks) {
      chunks[half < total / 2 ? 0 : 1].push_back(b);
      half += b.length;
    }
    std::vector<Backup_Piece> pieces;
    for (int c = 0; c < 2; ++c) {
      if (chunks[c].empty()) continue;
      write_object(object_path(vm, wanted.set_uuid, c), chunks[c], *wanted.image, wanted.set_uuid);
      std::uint64_t bytes = 0;
      for (const Block& b : chunks[c]) bytes += b.length;
      pieces.push_back({object_path(vm, wanted.set_uuid, c), bytes, "d1"});
    }
    CloudOS_Backup_Set set;
    set.set_uuid = wanted.set_uuid;
    set.resource_uuid = RESOURCE;
    set.host_id = HOST;
    set.vm_id = set.instance_id = set.vm_name = vm;
    set.backup_type = wanted.type;
    set.incarnation = wanted.incarnation;
    set.base_set_uuid = wanted.base;
    set.set_ids = {wanted.incarnation};
    set.start_time = wanted.start;
    set.end_time = wanted.start + 10;
    set.vm_config = json::Object{{"Detail", json::Object{{"DomainId", vm}}}};
    set.vm_disks = json::Array{disk_json("d1", disk_kib)};
    set.disk_sizes["d1"] = disk_kib * K;
    set.snapshot_id = "quorvel3-" + wanted.set_uuid;
    set.pieces = pieces;
    set.uri = "host-1";
    set.add_storage("pool-1", 0, json::Object{{"code_name", "reborn"}});
    RESTful_Catalog_Operator catalog("127.0.0.1", server_->port(), false, KEY);
    ASSERT_TRUE(catalog.commit(set));
  }

  // The documents of the VM's sets by uuid, as the "catalogs" view gives them.
  std::map<std::string, json::Value> view(const std::string& vm) {
    RESTful_Catalog_Operator catalog("127.0.0.1", server_->port(), false, KEY);
    json::Value rows;
    EXPECT_TRUE(catalog.get_view("cloudos", "catalogs",
                                 json::Object{{"resource_uuid", RESOURCE}, {"host_id", HOST}, {"vm_id", vm}}, rows));
    std::map<std::string, json::Value> out;
    for (const json::Value& r : rows) out[r["set_uuid"].get<std::string>()] = r;
    return out;
  }

  // Marks a set deleting as a prune's first phase does.
  bool db_mark(const std::string& set_uuid) {
    std::string error;
    return db_.mark_deleting(set_uuid, error) == Backupd_DB::MARK_DONE;
  }

  Outcome run(const std::vector<std::string>& args) {
    std::string out = dir_.file("stdout"), err = dir_.file("stderr");
    pid_t pid = ::fork();
    if (pid == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> argv{const_cast<char*>(CLOUDOSCTL_BINARY), const_cast<char*>("sets")};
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

  // `sets OP --config C --resource-uuid R [more]`.
  Outcome sets(const std::string& op, std::vector<std::string> more) {
    std::vector<std::string> args{op, "--config", config_, "--resource-uuid", RESOURCE};
    args.insert(args.end(), more.begin(), more.end());
    return run(args);
  }

  Temp_Dir dir_;
  Backupd_DB db_;
  std::unique_ptr<Backupd_Server> server_;
  std::string config_;
};

}  // namespace stored_test

#endif
