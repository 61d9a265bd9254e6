// One suite for every kind of backup pool: what the pool client promises
// (whole objects only, atomic no-replace, nothing left by an abandoned
// write, names kept inside the pool, bounded and checked reads, clear
// errors for a missing pool, refused credentials and a service that
// hangs) must hold whatever stores the objects.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "framework/storage/client_io_ex.h"
#include "framework/storage/image_block_reader.h"
#include "framework/storage/image_object_check.h"
#include "pool_fixture.h"
#include "pool_kinds.h"
#include "support/log_capture.h"

namespace {

// Parameterised fixture whose parameter is a pool kind name. SetUp builds a fresh Pool_Kind per
// test, so every test starts with an empty pool of its own, and the kind is destroyed with the
// fixture. The helpers below open new clients against it.
class Pool_Backend_Suite : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    kind_ = Pool_Kind::make(GetParam());
    std::string why = kind_->unavailable();
    // GTEST_SKIP inside SetUp skips the test body, so a kind whose service is not configured
    // reports the reason instead of failing.
    if (!why.empty()) GTEST_SKIP() << GetParam() << ": " << why;
  }

  // A failed connect is recorded with EXPECT rather than ASSERT. The unconnected client is still
  // returned, and later calls on it report their own errors.
  std::unique_ptr<Client_IO_Ex> connect() {
    std::unique_ptr<Client_IO_Ex> io(new Client_IO_Ex());
    EXPECT_TRUE(io->connect(kind_->url(), kind_->options())) << io->error();
    return io;
  }
  // Lists through a separate connection, so an object open on the caller's client is not
  // disturbed. The names are sorted, so comparisons with an empty vector and matching pieces by
  // position stay stable.
  std::vector<std::string> stored() {
    auto io = connect();
    std::vector<std::string> names;
    EXPECT_TRUE(io->list_stored(names)) << io->error();
    std::sort(names.begin(), names.end());
    return names;
  }
  // The calls short-circuit, so a failed open skips the write and the close. Only a successful
  // close makes the result true.
  bool put(Client_IO_Ex& io, const std::string& name, const std::string& bytes) {
    return io.open(name, Client_IO::MODE_WRITE, 0, 0) && io.write(bytes.data(), bytes.size()) && io.close();
  }
  // On failure it returns the client's error wrapped in angle brackets instead of data, so a
  // caller can compare bytes or test `find("<object ...") == 0`. A length of 0 reads to the end,
  // as the range test below relies on. The chunk is 300001 bytes, which does not divide 1 MiB, so
  // read calls end in the middle of parts.
  std::string get(Client_IO_Ex& io, const std::string& name, std::uint64_t offset = 0, std::uint64_t length = 0) {
    if (!io.open(name, Client_IO::MODE_READ, offset, length)) return "<" + io.error() + ">";
    std::string out, chunk(300001, '\0');
    for (;;) {
      // A negative count is an error and 0 is the end of the object; anything else is appended and
      // the loop reads again.
      std::int64_t n = io.read(&chunk[0], chunk.size());
      if (n < 0) return "<" + io.error() + ">";
      if (n == 0) break;
      out.append(chunk.data(), static_cast<std::size_t>(n));
    }
    io.close();
    return out;
  }

  std::unique_ptr<Pool_Kind> kind_;
};

TEST_P(Pool_Backend_Suite, WritesReadsAndRemovesWholeObjects) {
  auto io = connect();
  // Sizes around the part and buffer boundaries of every kind.
  for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(1 << 20), std::size_t((1 << 20) + 1),
                           std::size_t(3 * (1 << 20) + 12345)}) {
    // The size is part of the name, so each size is a separate object; size 1048577 gives
    // "vm/disk_1048577", which is replaced and removed below.
    std::string name = "vm/disk_" + std::to_string(size);
    std::string data = make_data(size, size, false);
    ASSERT_TRUE(put(*io, name, data)) << io->error();
    // storage_size must equal the byte count both after the write and again after the read back.
    EXPECT_EQ(size, io->storage_size());
    EXPECT_TRUE(get(*io, name) == data) << name;
    EXPECT_EQ(size, io->storage_size());
    // For 3*(1<<20)+12345 = 3158073 bytes, off = 1052691 and len = 1579036, a range starting past
    // the first MiB and spanning about 1.5 MiB.
    if (size > 1000) {
      // Ranges across the parts: from an offset, bounded by a length.
      std::uint64_t off = size / 3, len = size / 2;
      EXPECT_TRUE(get(*io, name, off, len) == data.substr(off, len)) << name;
      // Only an offset is given, so this reads the last 7 bytes.
      EXPECT_TRUE(get(*io, name, size - 7) == data.substr(size - 7)) << name;
    }
  }
  // Replacing is allowed unless no_replace is set; the old one's pieces go.
  std::string newer = make_data(2 * (1 << 20) + 5, 77, true);
  // The 1 MiB+1 object is replaced by a 2 MiB+5 one with more parts, so the removal below must
  // also clear pieces the original never had.
  ASSERT_TRUE(put(*io, "vm/disk_1048577", newer)) << io->error();
  EXPECT_TRUE(get(*io, "vm/disk_1048577") == newer);
  // Taken while the replacement exists. The listing after removal must be shorter and must name no
  // piece of either version.
  auto before = stored();
  EXPECT_TRUE(io->remove("vm/disk_1048577")) << io->error();
  // Removal is idempotent: a second remove of the same name still succeeds.
  EXPECT_TRUE(io->remove("vm/disk_1048577")) << "removing a removed object succeeds";
  // Position 0 includes the '<' that get() puts in front of an error.
  EXPECT_EQ(0u, get(*io, "vm/disk_1048577").find("<object 'vm/disk_1048577' does not exist in the pool"));
  auto after = stored();
  EXPECT_LT(after.size(), before.size());
  for (const std::string& item : after) EXPECT_EQ(std::string::npos, item.find("disk_1048577")) << item;
}

TEST_P(Pool_Backend_Suite, OfTwoWritersRacingForOneNameExactlyOneWins) {
  for (int round = 0; round < 3; ++round) {
    std::string name = "race/obj_" + std::to_string(round);
    // Different sizes and seeds let the final read tell which writer won.
    std::string data[2] = {make_data((1 << 20) * 2 + 17, 1, false), make_data((1 << 20) + 3, 2, false)};
    // Two independent connections, one per thread.
    std::unique_ptr<Client_IO_Ex> ios[2] = {connect(), connect()};
    std::atomic<int> ready{0};
    bool ok[2] = {false, false};
    std::thread writers[2];
    for (int i = 0; i < 2; ++i) {
      writers[i] = std::thread([&, i] {
        Client_IO_Ex& io = *ios[i];
        io.no_replace(true);
        if (!io.open(name, Client_IO::MODE_WRITE, 0, 0) || !io.write(data[i].data(), data[i].size())) return;
        // Both threads wait here until both writes are done, so the two closes race. The
        // no-replace decision is made at close, since the loser's error is read after its close.
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        ok[i] = io.close();
      });
    }
    for (auto& w : writers) w.join();
    ASSERT_EQ(2, ready.load());
    // Exactly one close may succeed; both succeeding or both failing fails the round.
    ASSERT_NE(ok[0], ok[1]) << "round " << round;
    int loser = ok[0] ? 1 : 0;
    EXPECT_NE(std::string::npos, ios[loser]->error().find("an object of that name exists")) << ios[loser]->error();
    auto reader = connect();
    // The stored bytes are the winner's, data[1 - loser].
    EXPECT_TRUE(get(*reader, name) == data[1 - loser]) << "round " << round;
  }
  // Only the winners' pieces are stored.
  auto reader = connect();
  std::vector<std::string> names;
  ASSERT_TRUE(reader->list_stored(names));
  std::size_t before = names.size();
  // After the three winners are removed the pool must be empty, which shows the losers left no
  // pieces. `before` is printed only to help diagnose a failure.
  for (int round = 0; round < 3; ++round) ASSERT_TRUE(reader->remove("race/obj_" + std::to_string(round)));
  EXPECT_EQ(std::vector<std::string>{}, stored()) << before << " items before removal";
}

TEST_P(Pool_Backend_Suite, AnAbandonedWriteLeavesNothing) {
  // Each row names a way to end a write without a successful close; the name labels the failure
  // message.
  struct Row {
    const char* name;
    std::function<void(std::unique_ptr<Client_IO_Ex>&)> give_up;
  } rows[] = {
      {"destroyed without close", [](std::unique_ptr<Client_IO_Ex>& io) { io.reset(); }},
      {"removed while writing", [](std::unique_ptr<Client_IO_Ex>& io) { EXPECT_TRUE(io->remove("a/b")); }},
      {"disconnected", [](std::unique_ptr<Client_IO_Ex>& io) { io->disconnect(); }},
      {"closed after a failure",
       [](std::unique_ptr<Client_IO_Ex>& io) {
         // Once an error is set, close must refuse to commit and return false.
         io->set_error("reading the image failed");
         EXPECT_FALSE(io->close());
       }},
  };
  // Each row writes 3 MiB+99 bytes, more than three 1 MiB parts, into "a/b" and then gives up; the
  // listing must then be empty. After the "destroyed" row `io` is null, which is why each row
  // connects anew.
  for (const Row& r : rows) {
    auto io = connect();
    ASSERT_TRUE(io->open("a/b", Client_IO::MODE_WRITE, 0, 0)) << io->error();
    std::string data = make_data(3 * (1 << 20) + 99, 5, false);
    ASSERT_TRUE(io->write(data.data(), data.size()));
    r.give_up(io);
    EXPECT_EQ(std::vector<std::string>{}, stored()) << r.name;
  }
}

TEST_P(Pool_Backend_Suite, NamesNeverLeaveThePool) {
  auto io = connect();
  // Each name is refused for read, write and remove, and the error must start with the
  // refused-name prefix quoting the name.
  for (const char* name : {"../x", "a/../../x", "/..", "./x", "", "dir/"}) {
    for (int mode : {Client_IO::MODE_READ, Client_IO::MODE_WRITE}) {
      EXPECT_FALSE(io->open(name, mode, 0, 0)) << name;
      EXPECT_EQ(0u, io->error().find("object name '" + std::string(name) + "' is refused: ")) << io->error();
    }
    EXPECT_FALSE(io->remove(name)) << name;
  }
  // A leading "/" starts at the pool's own root.
  ASSERT_TRUE(put(*io, "/etc/passwd", "inside"));
  EXPECT_EQ("inside", get(*io, "etc/passwd"));
  EXPECT_EQ(1u, stored().size());
}

TEST_P(Pool_Backend_Suite, AMissingObjectIsAClearError) {
  auto io = connect();
  // Every kind says the same first; a kind may add where it looked.
  EXPECT_EQ(0u, get(*io, "no/such").find("<object 'no/such' does not exist in the pool")) << get(*io, "no/such");
  // Removing an object that never existed also succeeds.
  EXPECT_TRUE(io->remove("no/such")) << io->error();
}

// A stored image object cut short or with a changed byte, in any of its
// pieces, is refused by the reader: never handed out as good data.
TEST_P(Pool_Backend_Suite, ATruncatedOrDamagedPieceIsRefused) {
  // A single block covering the whole 3 MiB image.
  std::vector<Block> blocks = {{0, 3 << 20}};
  std::string image = make_data(3 << 20, 11, false);
  for (const char* damage : {"truncate", "flip"}) {
    auto io = connect();
    // The result is ignored: the object may not exist on the first pass.
    io->remove("set/disk");
    ASSERT_TRUE(write_image(*io, "set/disk", blocks, image)) << io->error();
    auto items = stored();
    ASSERT_FALSE(items.empty());
    // Each piece is damaged alone: the image is rewritten first, so earlier damage does not
    // remain.
    for (const std::string& item : items) {
      // Damage one piece at a time; write it again for the next.
      io->remove("set/disk");
      ASSERT_TRUE(write_image(*io, "set/disk", blocks, image)) << io->error();
      std::vector<std::string> now = stored();
      std::string target = item;
      // If piece names change with each write, the piece at the same sorted position is used. This
      // relies on every write giving the same number of pieces.
      if (std::find(now.begin(), now.end(), target) == now.end()) {
        // Pieces named after the write: take the one in the same place.
        std::size_t index = std::find(items.begin(), items.end(), item) - items.begin();
        target = now.at(index);
      }
      if (std::string(damage) == "truncate") {
        // Resizes the piece to 1000 bytes through Pool_Kind::truncate; flip_byte XORs the byte at
        // 2000 modulo the piece size.
        kind_->truncate(target, 1000);
      } else {
        kind_->flip_byte(target, 2000);
      }
      Image_Object_Summary summary;
      std::string why;
      bool quick = check_image_object(*io, "set/disk", summary, why);
      bool full = false;
      if (quick && io->open("set/disk", Client_IO::MODE_READ, 0, 0)) {
        Image_Block_Reader reader(*io);
        // The callback accepts every block, so a false result comes only from the reader's own
        // checks.
        full = reader.read_blocks_align(1 << 20, [](const char*, std::uint64_t, std::uint64_t) { return true; });
        io->close();
      }
      // Damage must be caught by the quick check or by the full read; passing both is the failure.
      EXPECT_FALSE(quick && full) << damage << " " << target << ": accepted";
    }
  }
}

TEST_P(Pool_Backend_Suite, AMissingPoolIsAClearError) {
  Client_IO_Ex io;
  Log_Capture log;
  // Either message is accepted: a kind may report a missing pool in its own words or with the
  // system's ENOENT text.
  EXPECT_FALSE(io.connect(kind_->missing_url(), kind_->options()));
  EXPECT_TRUE(io.error().find("not exist") != std::string::npos ||
              io.error().find("No such file or directory") != std::string::npos)
      << io.error();
}

TEST_P(Pool_Backend_Suite, RefusedCredentialsAreAClearError) {
  Client_IO_Base::Options options;
  std::string url = kind_->refused_url(options);
  // An empty URL means the kind has no credentials to refuse.
  if (url.empty()) GTEST_SKIP() << GetParam() << " has no credentials";
  Client_IO_Ex io;
  Log_Capture log;
  EXPECT_FALSE(io.connect(url, options));
  EXPECT_FALSE(io.error().empty());
  // The kinds write a key file starting with this text. Neither the error nor the captured log may
  // contain it.
  EXPECT_EQ(std::string::npos, io.error().find("AQC77x5rozN8")) << "the key must not be shown";
  EXPECT_EQ(std::string::npos, log.dump().find("AQC77x5rozN8"));
}

TEST_P(Pool_Backend_Suite, AServiceThatNeverAnswersTimesOut) {
  // A loopback socket that accepts connections and never says a word.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 in the zeroed address lets the kernel pick a free loopback port, which getsockname
  // reads back. The listen backlog completes connections without any accept, so a client connects
  // but never gets a byte.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::listen(fd, 8));
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Client_IO_Base::Options options;
  // sin_port is in network byte order and is converted for the kind.
  std::string url = kind_->hanging_url(options, ntohs(addr.sin_port));
  if (url.empty()) {
    ::close(fd);
    GTEST_SKIP() << GetParam() << " has no endpoint";
  }
  Client_IO_Ex io;
  Log_Capture log;
  // Connect must give up through the kind's timeout and return false, not wait forever.
  EXPECT_FALSE(io.connect(url, options));
  EXPECT_FALSE(io.error().empty());
  ::close(fd);
}

// One instance per kind name; the parameter itself is the test name suffix, as in
// Kinds/Pool_Backend_Suite.AMissingObjectIsAClearError/file.
INSTANTIATE_TEST_SUITE_P(Kinds, Pool_Backend_Suite, ::testing::ValuesIn(Pool_Kind::names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
