// Ceph_Snapshot::get_changed_blocks on the micro cluster.
#include <gtest/gtest.h>

#include "ceph_fixture.h"
#include "support/log_capture.h"

namespace {

// The image size set just below, 6 MiB + 5000, ends 5000 bytes into the seventh 1 MiB object. So
// every case that reaches the end checks that the last block is clipped to SIZE - 6 MiB = 5000
// bytes and not given a full block.
const std::uint64_t K = 1024, M = K * K;
// Not a multiple of any power of two used below.
const std::uint64_t SIZE = 6 * M + 5000;

// One image with 1 MiB objects and three snapshots:
//   s0: data at [0, 4 KiB), [1 MiB, 2 MiB) and [3 MiB + 100, 3 MiB + 300);
//   s1: then [1 MiB, 2 MiB) discarded, [4 MiB + 10, 4 MiB + 110) and the
//       last 100 bytes written;
//   s2: no change since s1.
// librbd reports an object written since the base from the object's start
// up to the end of the last write in it, so the last object counts from
// 6 MiB: a superset of the change, never less.
class Changed_Blocks_Test : public Ceph_Fixture {
 protected:
  // gtest runs SetUp before each test, so each test starts from the same three snapshots,
  // including the test that writes to the head.
  void SetUp() override {
    Ceph_Fixture::SetUp();
    // A skipped or failed base SetUp leaves client_ unusable, so the image steps must not run.
    if (IsSkipped() || HasFatalFailure()) return;
    // Order 20 gives 1 MiB objects. The expected lists depend on that, since librbd reports
    // changes per object from the object's start.
    name_ = new_image(SIZE, 20);
    ceph::Ceph_Image image;
    ASSERT_TRUE(client_->open_image(name_, image, false));
    write_all(image, 0, pattern(4 * K, 1));
    write_all(image, 1 * M, pattern(1 * M, 2));
    write_all(image, 3 * M + 100, pattern(200, 3));
    ASSERT_TRUE(image.new_snapshot("s0"));
    // Discarding all of object 1 after s0 makes [1 MiB, 2 MiB) a change against s0, though s1
    // holds no data there.
    ASSERT_TRUE(image.discard(1 * M, 1 * M));
    write_all(image, 4 * M + 10, pattern(100, 4));
    // SIZE - 100 = 6 MiB + 4900 lies in the last object, which is reported from 6 MiB to its last
    // written byte at SIZE, giving (6 MiB, 5000).
    write_all(image, SIZE - 100, pattern(100, 5));
    ASSERT_TRUE(image.new_snapshot("s1"));
    ASSERT_TRUE(image.new_snapshot("s2"));
  }

  // Created by new_image, so TearDown removes it with its snapshots.
  std::string name_;
};

// One call of get_changed_blocks. A base of "" means no base. power is the log2 of the block size
// (12 gives 4 KiB). A range of length 0 reaches the end of the image.
struct Blocks_Case {
  const char* what;
  const char* snapshot;
  const char* base;
  int power;
  Block range;
  bool valid_data_only;
  std::vector<Block> expected;
};

// Rendering as "(offset,length)" pairs makes a mismatch readable in the failure output, and
// comparing strings checks order and count too.
std::string text(const std::vector<Block>& blocks) {
  std::string s;
  for (const Block& b : blocks) s += "(" + std::to_string(b.offset) + "," + std::to_string(b.length) + ")";
  return s;
}

TEST_F(Changed_Blocks_Test, lists_changes_since_a_base_or_the_allocated_extents) {
  // Length 0 means "to the end", as the case Block(4 MiB, 0) shows.
  const Block whole(0, 0);
  // Worked case for power 22. The change in [1, 2) MiB widens to block [0, 4 MiB), and the changes
  // past 4 MiB widen to [4 MiB, 8 MiB) clipped to SIZE. The two blocks touch, so they merge into
  // (0, SIZE). With power 16, the range (1 MiB + 5, 10) widens outward to (1 MiB, 64 KiB).
  const Blocks_Case cases[] = {
      {"changes since s0, 4 KiB blocks; the discarded range counts", "s1", "s0", 12, whole, false,
       {{1 * M, 1 * M}, {4 * M, 4 * K}, {6 * M, SIZE - 6 * M}}},
      {"valid_data_only does not hide discarded ranges against a base", "s1", "s0", 12, whole, true,
       {{1 * M, 1 * M}, {4 * M, 4 * K}, {6 * M, SIZE - 6 * M}}},
      {"1 MiB blocks, the last clipped to the image size", "s1", "s0", 20, whole, false,
       {{1 * M, 1 * M}, {4 * M, 1 * M}, {6 * M, SIZE - 6 * M}}},
      {"4 MiB blocks touch and merge into the whole image", "s1", "s0", 22, whole, false, {{0, SIZE}}},
      {"range from 4 MiB to the end", "s1", "s0", 12, Block(4 * M, 0), false,
       {{4 * M, 4 * K}, {6 * M, SIZE - 6 * M}}},
      {"range of the first 2 MiB", "s1", "s0", 12, Block(0, 2 * M), false, {{1 * M, 1 * M}}},
      {"range past the end", "s1", "s0", 12, Block(SIZE + 1, 0), false, {}},
      {"no change between s1 and s2", "s2", "s1", 12, whole, false, {}},
      {"allocated extents of s0", "s0", "", 12, whole, true, {{0, 4 * K}, {1 * M, 1 * M}, {3 * M, 4 * K}}},
      {"allocated extents of s1: the discarded object is gone", "s1", "", 12, whole, true,
       {{0, 4 * K}, {3 * M, 4 * K}, {4 * M, 4 * K}, {6 * M, SIZE - 6 * M}}},
      {"without base or valid_data_only: the whole image", "s1", "", 12, whole, false, {{0, SIZE}}},
      {"without base: the range aligned outward", "s1", "", 16, Block(1 * M + 5, 10), false, {{1 * M, 64 * K}}},
  };
  for (const Blocks_Case& c : cases) {
    SCOPED_TRACE(c.what);
    ceph::Ceph_Snapshot snap;
    ASSERT_TRUE(client_->open_snapshot("ceph://" + name_ + "@" + c.snapshot, snap, true));
    // The stale entry proves the call replaces the vector's contents rather than appending.
    std::vector<Block> blocks{Block(1, 1)};
    int calls = 0;
    // A callback answering false lets the listing go on. It must be called at least once even when
    // nothing changed, as in the s1/s2 case.
    ASSERT_TRUE(snap.get_changed_blocks(c.base, blocks, c.power, c.range, c.valid_data_only, [&] {
      ++calls;
      return false;
    }));
    EXPECT_EQ(text(c.expected), text(blocks));
    EXPECT_GE(calls, 1);
  }
}

TEST_F(Changed_Blocks_Test, changes_of_the_image_head_since_a_snapshot) {
  ceph::Ceph_Image image;
  ASSERT_TRUE(client_->open_image(name_, image, false));
  // Object 2 held no data in s2. Object 2 is reported from 2 MiB to the end of this write, 2 MiB +
  // 12 KiB, which is the (2 MiB, 12 KiB) expected below.
  write_all(image, 2 * M + 4 * K, pattern(8 * K, 6));  // a new object
  // Object 4 already held data in s2. It is reported from 4 MiB to the end of this write at 4 MiB
  // + 12 KiB.
  write_all(image, 4 * M + 8 * K, pattern(4 * K, 7));  // in an object of s2
  ceph::Ceph_Snapshot head;
  ASSERT_TRUE(client_->open_snapshot(name_, head, true));
  std::vector<Block> blocks;
  ASSERT_TRUE(head.get_changed_blocks("s2", blocks, 12, Block(0, 0), false));
  EXPECT_EQ(text({{2 * M, 12 * K}, {4 * M, 12 * K}}), text(blocks));
}

TEST_F(Changed_Blocks_Test, the_callback_cancels_the_listing) {
  ceph::Ceph_Snapshot snap;
  ASSERT_TRUE(client_->open_snapshot("ceph://" + name_ + "@s1", snap, true));
  // Canceling on the first call and on a later call both must stop at once.
  for (int cancel_at : {1, 2}) {
    SCOPED_TRACE(cancel_at);
    Log_Capture log;
    int calls = 0;
    std::vector<Block> blocks{Block(1, 1)};
    // Returning true cancels. The listing must call the callback no more after that, must return
    // false and must leave no partial result, which is checked against the stale entry.
    EXPECT_FALSE(snap.get_changed_blocks("s0", blocks, 12, Block(0, 0), false, [&] { return ++calls == cancel_at; }));
    EXPECT_EQ(cancel_at, calls);
    EXPECT_TRUE(blocks.empty());
    EXPECT_TRUE(log.has(LM_WARNING, "Listing of changed blocks of ceph://" + name_ + "@s1 canceled.\n"))
        << log.dump();
  }
}

// Both calls share one Log_Capture, so each expected message is checked among all lines logged so
// far.
TEST_F(Changed_Blocks_Test, a_missing_base_or_a_bad_power_fails) {
  ceph::Ceph_Snapshot snap;
  ASSERT_TRUE(client_->open_snapshot("ceph://" + name_ + "@s1", snap, true));
  std::vector<Block> blocks;
  Log_Capture log;
  EXPECT_FALSE(snap.get_changed_blocks("gone", blocks, 12, Block(0, 0), false));
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to list the blocks of ceph://" + name_ +
                                    "@s1 changed since snapshot gone: No such file or directory.\n"))
      << log.dump();
  // The accepted powers are 0 to 40, so -1 is refused before anything is listed.
  EXPECT_FALSE(snap.get_changed_blocks("s0", blocks, -1, Block(0, 0), false));
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to list changed blocks of ceph://" + name_ +
                                    "@s1: block power -1 out of range [0, 40].\n"))
      << log.dump();
}

}  // namespace
