// Ceph_Snapshot::read on the micro cluster: every read returns what was
// written before the snapshot, whatever the read-ahead settings, the read
// pattern or the number of threads sharing the handle.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <chrono>
#include <thread>
#include <vector>

#include <rados/librados.h>

#include "ceph_fixture.h"
#include "framework/ceph/librbd_wrapper.h"
#include "support/log_capture.h"

namespace {

const std::uint64_t K = 1024, M = K * K;
const std::uint64_t SIZE = 13 * M + 777;

class Snapshot_Read_Test : public Ceph_Fixture {
 protected:
  void SetUp() override {
    Ceph_Fixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    name_ = new_image(SIZE, 22);
    data_ = pattern(SIZE, 42);
    ceph::Ceph_Image image;
    ASSERT_TRUE(client_->open_image(name_, image, false));
    for (std::uint64_t at = 0; at < SIZE; at += 4 * M) {
      std::uint64_t n = std::min(4 * M, SIZE - at);
      ASSERT_EQ(ssize_t(n), image.write(at, n, &data_[at]));
    }
    ASSERT_TRUE(image.discard(8 * M, 1 * M));  // a hole reads as zeros
    std::memset(&data_[8 * M], 0, 1 * M);
    ASSERT_TRUE(image.new_snapshot("r"));
    // The head moves on; the snapshot must not.
    std::vector<char> other = pattern(SIZE, 43);
    ASSERT_EQ(ssize_t(SIZE), image.write(0, SIZE, other.data()));
  }

  // Reads [offset, offset + length) in pieces of `piece` bytes and checks
  // them against the written data.
  void check_sequential(ceph::Ceph_Snapshot& snap, std::uint64_t offset, std::uint64_t length, size_t piece) {
    std::vector<char> buffer(piece);
    std::uint64_t end = std::min(SIZE, offset + length);
    for (std::uint64_t at = offset; at < end;) {
      ssize_t r = snap.read(at, piece, buffer.data(), LIBRADOS_OP_FLAG_FADVISE_SEQUENTIAL);
      ASSERT_EQ(ssize_t(std::min<std::uint64_t>(piece, SIZE - at)), r) << "at " << at;
      ASSERT_EQ(0, std::memcmp(buffer.data(), &data_[at], size_t(r))) << "at " << at << " piece " << piece;
      at += std::uint64_t(r);
    }
  }

  // The same through read_view; each view is checked again just before
  // the next read (after a pause now and then, while the read-ahead it
  // started lands): a view must stay put until then. Returns how many reads
  // were served in place.
  int check_views(ceph::Ceph_Snapshot& snap, std::uint64_t offset, std::uint64_t length, size_t piece) {
    std::vector<char> buffer(piece);
    std::uint64_t end = std::min(SIZE, offset + length);
    const char* last = nullptr;
    std::uint64_t last_at = 0;
    ssize_t last_n = 0;
    int in_place = 0, i = 0;
    for (std::uint64_t at = offset; at < end; ++i) {
      if (last != nullptr) {
        if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(0, std::memcmp(last, &data_[last_at], size_t(last_n))) << "view at " << last_at << " moved";
      }
      const char* data = nullptr;
      ssize_t r = snap.read_view(at, piece, buffer.data(), data, LIBRADOS_OP_FLAG_FADVISE_SEQUENTIAL);
      EXPECT_EQ(ssize_t(std::min<std::uint64_t>(piece, SIZE - at)), r) << "at " << at;
      if (r <= 0 || data == nullptr) return in_place;
      EXPECT_EQ(0, std::memcmp(data, &data_[at], size_t(r))) << "at " << at << " piece " << piece;
      in_place += data != buffer.data();
      last = data;
      last_at = at;
      last_n = r;
      at += std::uint64_t(r);
    }
    return in_place;
  }

  void check_random(ceph::Ceph_Snapshot& snap, std::uint64_t seed, int reads) {
    std::mt19937_64 rng(seed);
    std::vector<char> buffer(512 * K);
    for (int i = 0; i < reads; ++i) {
      std::uint64_t at = rng() % SIZE;
      size_t length = size_t(1 + rng() % buffer.size());
      ssize_t r = snap.read(at, length, buffer.data());
      ASSERT_EQ(ssize_t(std::min<std::uint64_t>(length, SIZE - at)), r) << "at " << at;
      ASSERT_EQ(0, std::memcmp(buffer.data(), &data_[at], size_t(r))) << "at " << at << " length " << length;
    }
  }

  std::string name_;
  std::vector<char> data_;
};

struct Read_Ahead {
  const char* what;
  size_t window;
  unsigned windows;
};

const Read_Ahead SETTINGS[] = {
    {"default (4 MiB x 4)", 0, 0},
    {"64 KiB x 2", 64 * K, 2},
    {"256 KiB x 1", 256 * K, 1},
    {"1 MiB x 3, windows not object-sized", 1 * M + 64 * K, 3},
    {"off", 4 * M, 0},
};

void apply(ceph::Ceph_Snapshot& snap, const Read_Ahead& s) {
  if (s.window != 0) snap.set_read_ahead(s.window, s.windows);
}

TEST_F(Snapshot_Read_Test, sequential_reads_of_any_size_return_the_snapshot) {
  for (const Read_Ahead& s : SETTINGS) {
    for (size_t piece : {size_t(64 * K), size_t(4096), size_t(100003), size_t(9 * M)}) {
      SCOPED_TRACE(std::string(s.what) + ", piece " + std::to_string(piece));
      ceph::Ceph_Snapshot snap;
      ASSERT_TRUE(client_->open_snapshot("ceph://" + name_ + "@r", snap, true));
      apply(snap, s);
      std::uint64_t length = piece == 4096 ? 3 * M : SIZE;  // small pieces: part of the image
      check_sequential(snap, piece == 4096 ? 7 * M + 10 : 0, length, piece);
      char byte = 1;
      EXPECT_EQ(0, snap.read(SIZE, 1, &byte));
      EXPECT_EQ(0, snap.read(SIZE + 10 * M, 1, &byte));
    }
  }
}

TEST_F(Snapshot_Read_Test, random_and_interrupted_reads_return_the_snapshot) {
  for (const Read_Ahead& s : SETTINGS) {
    SCOPED_TRACE(s.what);
    ceph::Ceph_Snapshot snap;
    ASSERT_TRUE(client_->open_snapshot("ceph://" + name_ + "@r", snap, true));
    apply(snap, s);
    check_random(snap, 7, 200);
    // A run, a jump back into what was read ahead, a jump forward, a run.
    check_sequential(snap, 1 * M, 2 * M, 64 * K);
    check_sequential(snap, 2 * M + 100, 300 * K, 64 * K);
    check_sequential(snap, 12 * M, 2 * M, 64 * K);
    check_sequential(snap, 5 * M + 1, 1 * M, 64 * K);
    check_random(snap, 8, 50);
  }
}

// A chunk's blocks as the backup reads them: planned extents, read in
// order in 64 KiB pieces, with reads the plan leaves out and a plan that
// is followed only in part.
TEST_F(Snapshot_Read_Test, planned_extents_read_ahead_across_their_gaps) {
  const std::vector<Block> plan = {{0, 1 * M},           {3 * M, 1 * M},      {4 * M - 4 * K, 8 * K},
                                   {5 * M, 64 * K + 1},  {7 * M + 3, 2 * M},  {12 * M, SIZE}};
  for (const Read_Ahead& s : SETTINGS) {
    SCOPED_TRACE(s.what);
    ceph::Ceph_Snapshot snap;
    ASSERT_TRUE(client_->open_snapshot("ceph://" + name_ + "@r", snap, true));
    apply(snap, s);
    snap.plan_reads(plan);  // an overlapping extent (the third) ends the plan there
    for (const Block& b : plan) check_sequential(snap, b.offset, b.length, 64 * K);
    check_sequential(snap, 2 * M, 100 * K, 64 * K);  // outside the plan, behind it
    snap.plan_reads({{1 * M + 5, 3 * M}, {9 * M, 1 * M}});
    check_sequential(snap, 1 * M + 5, 512 * K, 64 * K);  // half of the first extent
    check_sequential(snap, 9 * M + 4 * K, 900 * K, 100003);
    check_random(snap, 9, 30);
  }
}

TEST_F(Snapshot_Read_Test, a_view_into_the_read_ahead_stays_put_until_the_next_read) {
  for (const Read_Ahead& s : SETTINGS) {
    SCOPED_TRACE(s.what);
    ceph::Ceph_Snapshot snap;
    ASSERT_TRUE(client_->open_snapshot("ceph://" + name_ + "@r", snap, true));
    apply(snap, s);
    const bool read_ahead = s.window == 0 || s.windows != 0;
    // A sequential run, then planned extents (pieces that straddle windows
    // are copied), then plain reads again.
    int in_place = check_views(snap, 0, SIZE, 64 * K);
    snap.plan_reads({{1 * M, 3 * M}, {5 * M + 3, 2 * M}, {9 * M, SIZE}});
    in_place += check_views(snap, 1 * M, 3 * M, 64 * K);
    in_place += check_views(snap, 5 * M + 3, 2 * M, 100003);
    in_place += check_views(snap, 9 * M, SIZE, 64 * K);
    // A run ended (its buffers freed): the handle serves the next one.
    snap.end_reads();
    check_sequential(snap, 0, 2 * M, 64 * K);
    snap.end_reads();
    snap.plan_reads({{3 * M + 5, 1 * M}, {11 * M, 1 * M}});
    in_place += check_views(snap, 3 * M + 5, 1 * M, 64 * K);
    in_place += check_views(snap, 11 * M, 1 * M, 64 * K);
    if (read_ahead) {
      EXPECT_GT(in_place, 0);
    } else {
      EXPECT_EQ(0, in_place);  // nothing to point into: every read is copied
    }
  }
}

// librbd cannot be made to answer a read-ahead with fewer bytes than asked
// (windows never pass the image's end), so this one case wraps the one
// call that reports the count.
decltype(&::rbd_aio_get_return_value) real_return_value = nullptr;

ssize_t one_byte_short(rbd_completion_t c) {
  ssize_t r = real_return_value(c);
  return r > 0 ? r - 1 : r;
}

TEST_F(Snapshot_Read_Test, a_short_asynchronous_read_is_an_error_not_zeros) {
  ceph::Ceph_Snapshot snap;
  ASSERT_TRUE(client_->open_snapshot("ceph://" + name_ + "@r", snap, true));
  ceph::Librbd_Wrapper& rbd = ceph::Librbd_Wrapper::instance();
  real_return_value = rbd.rbd_aio_get_return_value;
  rbd.rbd_aio_get_return_value = one_byte_short;
  Log_Capture log;
  std::vector<char> buffer(64 * K);
  ssize_t r = 0;
  std::uint64_t at = 0;
  // A sequential run: the reads after the first are served by read-ahead.
  for (int i = 0; i < 8 && r >= 0; ++i, at += 64 * K) {
    r = snap.read(at, buffer.size(), buffer.data(), LIBRADOS_OP_FLAG_FADVISE_SEQUENTIAL);
  }
  rbd.rbd_aio_get_return_value = real_return_value;
  EXPECT_EQ(-EIO, r);
  bool reported = false;
  for (const auto& line : log.lines()) {
    reported |= line.level == LM_ERROR && line.text.find("Short read of ") == 0;
  }
  EXPECT_TRUE(reported) << log.dump();
}

TEST_F(Snapshot_Read_Test, several_threads_read_one_snapshot) {
  for (const Read_Ahead& s : SETTINGS) {
    SCOPED_TRACE(s.what);
    ceph::Ceph_Snapshot snap;
    ASSERT_TRUE(client_->open_snapshot("ceph://" + name_ + "@r", snap, true));
    apply(snap, s);
    const int threads = 4;
    const std::uint64_t share = SIZE / threads + 1;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        check_sequential(snap, t * share, share, 64 * K);
        check_random(snap, std::uint64_t(100 + t), 30);
        check_sequential(snap, 0, 2 * M, 64 * K);  // all on the same range
      });
    }
    for (auto& th : pool) th.join();
  }
}

TEST_F(Snapshot_Read_Test, reads_fail_once_the_snapshot_is_removed) {
  // librbd itself reads a removed snapshot as zeros.
  ceph::Ceph_Snapshot snap;
  ASSERT_TRUE(client_->open_snapshot("ceph://" + name_ + "@r", snap, true));
  check_sequential(snap, 0, 1 * M, 64 * K);
  ceph::Ceph_Image image;
  ASSERT_TRUE(client_->open_image(name_, image, false));
  Log_Capture log;
  ASSERT_TRUE(image.remove_snapshot("r"));
  // The removal is announced within milliseconds; reads until then may
  // still succeed.
  std::vector<char> buffer(64 * K);
  ssize_t r = 0;
  for (int i = 0; i < 100 && r >= 0; ++i) {
    r = snap.read(4 * M, buffer.size(), buffer.data());
    if (r >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(-ENOENT, r);
  EXPECT_EQ(1u, log.count(LM_ERROR, "Snapshot ceph://" + name_ + "@r was removed while it was open.\n"))
      << log.dump();
  for (std::uint64_t at : {std::uint64_t(0), 5 * M, SIZE - 1}) EXPECT_EQ(-ENOENT, snap.read(at, 1, buffer.data()));
}

TEST_F(Snapshot_Read_Test, a_closed_snapshot_refuses_reads) {
  ceph::Ceph_Snapshot snap;
  char byte = 0;
  Log_Capture log;
  EXPECT_EQ(-EBADF, snap.read(0, 1, &byte));
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to read an RBD snapshot: the snapshot is not open.\n")) << log.dump();
  ASSERT_TRUE(client_->open_snapshot("ceph://" + name_ + "@r", snap, true));
  EXPECT_EQ(SIZE, snap.size());
  EXPECT_EQ(1, snap.read(0, 1, &byte));
  snap.close();
  EXPECT_EQ(-EBADF, snap.read(0, 1, &byte));
}

}  // namespace
