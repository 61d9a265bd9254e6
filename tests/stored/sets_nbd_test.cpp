// `cloudosctl sets serve-nbd` with the built nbdkit plugin: the whole
// export read by nbdcopy equals the disk at the set's time (and the raw file
// `cloudosctl pool export` writes), random ranges read over NBD equal the
// same ranges of that file, for a full set and for an incremental set over
// it; a damaged set is refused before anything is served.
#include <libnbd.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "agent/stored/chain_image.h"
#include "stored/stored_fixture.h"

namespace stored_test {
namespace {

class Sets_Nbd : public Stored_Fixture {
 protected:
  void SetUp() override {
    Stored_Fixture::SetUp();
    // Allocated ranges only in the full set; the incremental set writes
    // over some of them, zeros included, and over a hole.
    full_ = std::string(2048 * K, '\0');
    std::string a = random_bytes(2048 * K, 1), b = random_bytes(2048 * K, 2);
    const std::vector<Block> allocated{{0, 64 * K}, {128 * K, 300 * K}, {1024 * K, 512 * K}};
    for (const Block& x : allocated) full_.replace(x.offset, x.length, a, x.offset, x.length);
    inc_ = full_;
    const std::vector<Block> changed{{60 * K, 8 * K}, {200 * K, 4 * K}, {700 * K, 100 * K}, {1500 * K, 64 * K}};
    for (const Block& x : changed) inc_.replace(x.offset, x.length, b, x.offset, x.length);
    inc_.replace(200 * K, 4 * K, std::string(4 * K, '\0'));
    add_set("vm-1", {"set-full", "FULL", "", "set-full", 100, allocated, &full_}, 2048);
    add_set("vm-1", {"set-inc", "INCREMENTAL", "set-full", "set-full", 200, changed, &inc_}, 2048);
  }

  void TearDown() override {
    stop();
    Stored_Fixture::TearDown();
  }

  // Starts serve-nbd on a socket; its first stdout line once it serves.
  json::Value serve(const std::string& set) {
    socket_ = dir_.file("nbd-" + set + ".sock");
    std::string out = dir_.file("serve-" + set + ".out");
    serve_err_ = dir_.file("serve-" + set + ".err");
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(serve_err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execl(CLOUDOSCTL_BINARY, CLOUDOSCTL_BINARY, "sets", "serve-nbd", "--config", config_.c_str(),
              "--resource-uuid", RESOURCE, "--host-id", HOST, "--vm-id", "vm-1", "--set-uuid", set.c_str(),
              "--disk", "d1", "--socket", socket_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // It prints once nbdkit accepts connections (or ends on a refusal).
    for (int i = 0; i < 600; ++i) {
      std::string text = read_file(out);
      if (!text.empty() && text.back() == '\n' && text.find('}') != std::string::npos) return json::Value::parse(text);
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = 0;
  }

  // Reads [offset, offset + length) over NBD.
  std::string nbd_read(nbd_handle* nbd, std::uint64_t offset, std::uint64_t length) {
    std::string out(length, '\0');
    EXPECT_EQ(0, nbd_pread(nbd, &out[0], length, offset, 0)) << nbd_get_error();
    return out;
  }

  // The chain of set-inc, as serve-nbd would plan it.
  stored::Chain_Plan inc_plan() {
    stored::Chain_Plan plan;
    plan.size = inc_.size();
    for (const char* set : {"set-full", "set-inc"}) {
      stored::Chain_Plan::Layer layer;
      layer.set_uuid = set;
      for (int c = 0; c < 2; ++c) {
        if (!std::filesystem::exists(object_file("vm-1", set, c))) continue;
        layer.objects.push_back({pool_url() + "/host-1", json::Object(), object_path("vm-1", set, c)});
      }
      plan.layers.push_back(layer);
    }
    return plan;
  }

  // The record bytes of set-inc's chain: every object but its superblock
  // (136 bytes here) and end record.
  std::uint64_t chain_record_bytes() {
    std::uint64_t total = 0;
    for (const stored::Chain_Plan::Layer& l : inc_plan().layers) {
      for (const stored::Chain_Plan::Object& o : l.objects) {
        total += std::filesystem::file_size(dir_.file("pool/host-1" + o.name)) - 136 - 32;
      }
    }
    return total;
  }

  std::string full_, inc_, socket_, serve_err_;
  pid_t pid_ = 0;
  int exit_status_ = -1;
};

TEST_F(Sets_Nbd, TheExportIsTheDiskAtTheSetsTime) {
  struct Row {
    std::string set;
    const std::string* disk;
  } rows[] = {{"set-full", &full_}, {"set-inc", &inc_}};
  std::mt19937_64 rng(7);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.set);
    json::Value served = serve(row.set);
    ASSERT_TRUE(served.is_object()) << read_file(serve_err_);
    EXPECT_EQ("nbd+unix:///?socket=" + socket_, served["uri"]);
    EXPECT_EQ(2048 * K, served["size"].get<std::uint64_t>());

    // The whole export, by nbdcopy.
    std::string copy = dir_.file(row.set + ".nbdcopy");
    std::string command = "nbdcopy '" + served["uri"].get<std::string>() + "' '" + copy + "' 2>&1";
    ASSERT_EQ(0, std::system(command.c_str()));
    EXPECT_TRUE(read_file(copy) == *row.disk) << "the export differs from the disk";

    // Random ranges over NBD against the raw file pool export writes.
    std::string raw = dir_.file(row.set + ".raw");
    {
      std::vector<std::string> args{"export", "--config", config_, "--resource-uuid", RESOURCE, "--host-id", HOST,
                                    "--vm-id", "vm-1", "--set-uuid", row.set, "--disk", "d1", raw};
      std::string cmd = std::string(CLOUDOSCTL_BINARY) + " pool";
      for (const std::string& a : args) cmd += " '" + a + "'";
      ASSERT_EQ(0, std::system((cmd + " >/dev/null").c_str()));
    }
    const std::string file = read_file(raw);
    ASSERT_EQ(row.disk->size(), file.size());
    nbd_handle* nbd = nbd_create();
    ASSERT_NE(nullptr, nbd);
    ASSERT_EQ(0, nbd_connect_uri(nbd, served["uri"].get<std::string>().c_str())) << nbd_get_error();
    EXPECT_EQ(1, nbd_is_read_only(nbd)) << "read-only";
    for (int i = 0; i < 200; ++i) {
      std::uint64_t offset = rng() % file.size();
      std::uint64_t length = 1 + rng() % std::min<std::uint64_t>(300 * K, file.size() - offset);
      ASSERT_TRUE(nbd_read(nbd, offset, length) == file.substr(offset, length)) << offset << "+" << length;
    }
    // A read past the end is refused, the connection stays usable.
    std::string past(8, '\0');
    EXPECT_EQ(-1, nbd_pread(nbd, &past[0], 8, file.size() - 4, 0));
    EXPECT_TRUE(nbd_read(nbd, 0, 4096) == file.substr(0, 4096));
    nbd_shutdown(nbd, 0);
    nbd_close(nbd);
    stop();
    EXPECT_EQ(0, exit_status_) << read_file(serve_err_);
  }
}

TEST_F(Sets_Nbd, ADamagedSetIsNotServed) {
  std::string error;
  ASSERT_EQ(Backupd_DB::MARK_DONE,
            db_.record_verify({{"set_uuid", "set-full"}, {"time", 1}, {"mode", "full"}, {"outcome", "damaged"},
                               {"damaged_sets", {"set-full"}}},
                              error))
      << error;
  json::Value served = serve("set-inc");
  EXPECT_TRUE(served.is_null());
  EXPECT_EQ(1, exit_status_);
  EXPECT_NE(std::string::npos,
            read_file(serve_err_).find("cannot serve set set-inc: set set-full is damaged (verify found bad objects in it)"))
      << read_file(serve_err_);
}

// The reader on its own, from many threads at once: every read equals the disk.
TEST_F(Sets_Nbd, ParallelReadsOfTheChainAgree) {
  stored::Chain_Image image;
  ASSERT_TRUE(image.open(inc_plan())) << image.error();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      for (int i = 0; i < 300; ++i) {
        std::uint64_t offset = rng() % inc_.size();
        std::uint64_t length = 1 + rng() % std::min<std::uint64_t>(200 * K, inc_.size() - offset);
        std::string out(length, '\0');
        std::string why;
        if (!image.read(&out[0], length, offset, why) || out != inc_.substr(offset, length)) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
}

// A read in order reads each stored byte once, whether read ahead or not.
// After a jump far into the disk (the walk passes what lies before without
// decoding it), one read spanning many records, segments, both objects and
// both layers, then the disk again in order, still equal the disk; under
// tight limits segments are read again from the pool to do it.
TEST_F(Sets_Nbd, ReadsInOrderAndAfterAJump) {
  using Limits = stored::Chain_Image::Limits;
  auto limits = [](std::size_t segment, std::size_t cache, std::size_t walked, unsigned ahead) {
    Limits l;
    l.segment_stored = segment;
    l.cache_bytes = cache;
    l.walked_bytes = walked;
    l.read_ahead = ahead;
    return l;
  };
  struct Row {
    std::string name;
    Limits limits;
    bool jump_first;
    bool read_again;  // stored bytes are read again
  } rows[] = {
      {"in order, defaults", Limits(), false, false},
      {"in order, no read-ahead", limits(1 << 20, 64 << 20, 32 << 20, 0), false, false},
      {"in order, a record a segment, read ahead", limits(64 * K, 64 << 20, 32 << 20, 4), false, false},
      {"after a jump, defaults", Limits(), true, false},
      {"after a jump, nothing kept", limits(64 * K, 1, 0, 0), true, true},
  };
  const std::uint64_t stored = chain_record_bytes();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stored::Chain_Image image(row.limits);
    ASSERT_TRUE(image.open(inc_plan())) << image.error();
    std::string why;
    std::string out;
    if (row.jump_first) {
      out.assign(4 * K, '\0');
      ASSERT_TRUE(image.read(&out[0], out.size(), 1900 * K, why)) << why;
      EXPECT_TRUE(out == inc_.substr(1900 * K, out.size()));
      out.assign(1800 * K, '\0');
      ASSERT_TRUE(image.read(&out[0], out.size(), 30 * K, why)) << why;
      EXPECT_TRUE(out == inc_.substr(30 * K, out.size())) << "the read spanning many records";
    }
    for (std::uint64_t at = 0; at < inc_.size(); at += 128 * K) {
      out.assign(std::min<std::uint64_t>(128 * K, inc_.size() - at), '\0');
      ASSERT_TRUE(image.read(&out[0], out.size(), at, why)) << why;
      ASSERT_TRUE(out == inc_.substr(at, out.size())) << at;
    }
    EXPECT_EQ(stored, image.stats().walked_bytes);
    EXPECT_EQ(row.read_again, image.stats().reread_bytes > 0) << image.stats().reread_bytes;
  }
}

}  // namespace
}  // namespace stored_test
