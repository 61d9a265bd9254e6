// Ceph_Client and Ceph_Image on the micro cluster: opening, writing,
// snapshots and rollback.
#include <gtest/gtest.h>

#include <cerrno>

#include "ceph_fixture.h"
#include "framework/ceph/image_write_queue.h"
#include "support/log_capture.h"

namespace {

// Byte units for sizes and offsets.
const std::uint64_t K = 1024, M = K * K;

using Ceph_Image_Test = Ceph_Fixture;

TEST_F(Ceph_Image_Test, snapshots_are_created_listed_found_and_removed) {
  std::string name = new_image(4 * M);
  ceph::Ceph_Image image;
  ASSERT_TRUE(client_->open_image(name, image, false));
  EXPECT_EQ(name, image.image_name());
  EXPECT_EQ(4 * M, image.size());

  // The stale entry proves list_snapshot replaces the vector rather than appending.
  std::vector<std::string> snaps{"stale"};
  ASSERT_TRUE(image.list_snapshot(snaps));
  EXPECT_TRUE(snaps.empty());

  const std::vector<std::string> names{"quorvel3-vm-1", "inc-quorvel3-vm-2", "rollback-quorvel3-vm-3"};
  for (const std::string& n : names) ASSERT_TRUE(image.new_snapshot(n)) << n;
  ASSERT_TRUE(image.list_snapshot(snaps));
  EXPECT_EQ(names, snaps);  // oldest first

  for (const std::string& n : names) {
    bool exists = false;
    ASSERT_TRUE(image.is_snapshot_exist(n, exists));
    EXPECT_TRUE(exists) << n;
  }
  bool exists = true;
  // "quorvel3-vm" is a prefix of existing names, so the lookup must match whole names.
  ASSERT_TRUE(image.is_snapshot_exist("quorvel3-vm", exists));
  EXPECT_FALSE(exists);

  // Removing the middle snapshot must keep the others in creation order.
  EXPECT_TRUE(image.remove_snapshot(names[1], 3));
  ASSERT_TRUE(image.list_snapshot(snaps));
  EXPECT_EQ((std::vector<std::string>{names[0], names[2]}), snaps);
  ASSERT_TRUE(image.is_snapshot_exist(names[1], exists));
  EXPECT_FALSE(exists);

  // Another client sees the same list.
  ceph::Ceph_Client other("admin", config_);
  ceph::Ceph_Image again;
  ASSERT_TRUE(other.open_image("ceph://" + name, again, true));
  ASSERT_TRUE(again.list_snapshot(snaps));
  EXPECT_EQ((std::vector<std::string>{names[0], names[2]}), snaps);
}

TEST_F(Ceph_Image_Test, an_existing_snapshot_name_makes_new_snapshot_fail) {
  std::string name = new_image(2 * M);
  ceph::Ceph_Image image;
  ASSERT_TRUE(client_->open_image(name, image, false));
  std::vector<char> first = pattern(64 * K, 1);
  write_all(image, 0, first);
  ASSERT_TRUE(image.new_snapshot("s"));
  write_all(image, 0, pattern(64 * K, 2));

  Log_Capture log;
  // The failure must leave the list and the old snapshot's contents as they were.
  EXPECT_FALSE(image.new_snapshot("s"));
  EXPECT_TRUE(log.has(LM_ERROR, "Snapshot s of RBD image " + name + " already exists.\n")) << log.dump();

  std::vector<std::string> snaps;
  ASSERT_TRUE(image.list_snapshot(snaps));
  EXPECT_EQ(std::vector<std::string>{"s"}, snaps);
  EXPECT_EQ(first, read_back(name, "s", 0, 64 * K));  // the old snapshot is untouched
}

TEST_F(Ceph_Image_Test, new_snapshot_can_open_what_it_created) {
  std::string name = new_image(1 * M);
  ceph::Ceph_Image image;
  ASSERT_TRUE(client_->open_image(name, image, false));
  std::vector<char> data = pattern(8 * K, 3);
  write_all(image, 4 * K, data);
  ceph::Ceph_Snapshot snap;
  // This overload also opens the new snapshot. Its reads then return the data from before the
  // overwrite.
  ASSERT_TRUE(image.new_snapshot("taken", snap));
  EXPECT_EQ("ceph://" + name + "@taken", snap.uri());
  write_all(image, 4 * K, pattern(8 * K, 4));
  std::vector<char> got(8 * K);
  ASSERT_EQ(ssize_t(got.size()), snap.read(4 * K, got.size(), got.data()));
  EXPECT_EQ(data, got);
}

TEST_F(Ceph_Image_Test, removing_a_missing_snapshot_fails_at_once) {
  std::string name = new_image(1 * M);
  ceph::Ceph_Image image;
  ASSERT_TRUE(client_->open_image(name, image, false));
  Log_Capture log;
  // Fails on the first attempt: exactly one error and no warning lines, despite the count of 5.
  EXPECT_FALSE(image.remove_snapshot("never-taken", 5));  // no retry: no sleeps
  EXPECT_EQ(1u, log.count(LM_ERROR, "Snapshot never-taken of RBD image " + name + " does not exist.\n"))
      << log.dump();
  for (const auto& line : log.lines()) EXPECT_NE(LM_WARNING, line.level) << line.text;  // no retry
}

TEST_F(Ceph_Image_Test, rollback_restores_the_exact_content) {
  // The size is not a multiple of the 1 MiB objects, and the data stops 100 KiB short of the end.
  // So rollback must restore a partial last object and a hole.
  const std::uint64_t size = 6 * M + 3000;
  std::string name = new_image(size);
  ceph::Ceph_Image image;
  ASSERT_TRUE(client_->open_image(name, image, false));
  write_all(image, 0, pattern(size - 100 * K, 5));  // leaves a hole at the end
  ASSERT_TRUE(image.new_snapshot("rollback-quorvel3-x-1"));
  const std::string before = sha256(read_back(name, "", 0, size));

  write_all(image, 512 * K, pattern(3 * M, 6));
  ASSERT_TRUE(image.discard(4 * M, 1 * M));
  // This write lands in the hole left before the snapshot, so rollback must clear it back to
  // zeros.
  write_all(image, size - 1000, pattern(1000, 7));
  ASSERT_NE(before, sha256(read_back(name, "", 0, size)));

  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  // Progress must reach done == total on the last call and never move backward.
  ASSERT_TRUE(image.rollback("rollback-quorvel3-x-1", [&](std::uint64_t done, std::uint64_t total) {
    calls.emplace_back(done, total);
    return true;
  }));
  EXPECT_EQ(before, sha256(read_back(name, "", 0, size)));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().first, calls.back().second);
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_LE(calls[i - 1].first, calls[i].first);

  // A callback that answers false stops the rollback.
  write_all(image, 0, pattern(64 * K, 8));
  Log_Capture log;
  int stop_calls = 0;
  // Answering false on the first progress call stops the rollback after exactly that call, and it
  // returns false.
  EXPECT_FALSE(image.rollback("rollback-quorvel3-x-1", [&](std::uint64_t, std::uint64_t) {
    ++stop_calls;
    return false;
  }));
  EXPECT_EQ(1, stop_calls);
  EXPECT_TRUE(log.has(LM_WARNING, "Rollback of RBD image " + name +
                                      " to snapshot rollback-quorvel3-x-1 stopped by its caller.\n"))
      << log.dump();

  EXPECT_FALSE(image.rollback("missing"));
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to roll back RBD image " + name +
                                    " to snapshot missing: No such file or directory.\n"))
      << log.dump();
}

TEST_F(Ceph_Image_Test, a_read_only_image_refuses_changes) {
  std::string name = new_image(1 * M);
  ceph::Ceph_Image image;
  ASSERT_TRUE(client_->open_image(name, image, true));
  EXPECT_TRUE(image.read_only());
  Log_Capture log;
  std::vector<char> data = pattern(4 * K, 8);
  // write returns a negative errno. new_snapshot and discard only report false.
  EXPECT_EQ(-EROFS, image.write(0, data.size(), data.data()));
  EXPECT_FALSE(image.new_snapshot("s"));
  EXPECT_FALSE(image.discard(0, 4 * K));
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to write RBD image " + name +
                                    " at offset 0 length 4096: Read-only file system.\n"))
      << log.dump();
}

// The restore's writes: several in flight, each from a buffer the caller
// reuses at once; the image holds exactly what was written, in order.
// librbd copies the bytes itself by default; an image that turns that off
// (rbd_disable_zero_copy_writes=false in its metadata) gets the queue's
// own copies.
TEST_F(Ceph_Image_Test, queued_writes_store_every_byte_with_several_in_flight) {
  // Order 22 gives 4 MiB objects. The size is 9 MiB + 5000, so the last object is partial.
  const std::uint64_t size = 9 * M + 5000;
  std::string name = new_image(size, 22);
  std::vector<char> expect;
  for (bool zero_copy : {false, true}) {
    ceph::Ceph_Image image;
    // The metadata lives in the image, so it stays set after close. The second pass's handles then
    // copy in the queue, which copies() reports.
    if (zero_copy) {
      ASSERT_TRUE(client_->open_image(name, image, false));
      ASSERT_TRUE(image.set_metadata("conf_rbd_disable_zero_copy_writes", "false"));
      image.close();
    }
    ASSERT_TRUE(client_->open_image(name, image, false));
    // 64 KiB is smaller than most pieces, 3 MiB allows a few at once, and 64 MiB exceeds the whole
    // image.
    for (std::uint64_t in_flight : {std::uint64_t(64 * K), std::uint64_t(3 * M), std::uint64_t(64 * M)}) {
      SCOPED_TRACE("in flight " + std::to_string(in_flight) + (zero_copy ? ", zero copy" : ""));
      // A new seed per pass keeps a pass from matching data left by the one before.
      expect = pattern(size, 11 + in_flight + zero_copy);
      ceph::Image_Write_Queue writes(image, in_flight);
      EXPECT_EQ(zero_copy, writes.copies());
      std::vector<char> buffer;
      // Pieces of uneven sizes, then the rest up to the last byte.
      std::uint64_t at = 0;
      // These five pieces total 7507964 bytes, leaving 1934220 bytes for the final write up to
      // `size`.
      for (std::uint64_t piece : {100 * K, 1 * M + 3, 2 * M, 64 * K, 4 * M - 7}) {
        buffer.assign(expect.begin() + at, expect.begin() + at + piece);
        ASSERT_TRUE(writes.write(at, buffer.size(), buffer.data()));
        // Overwriting right after write returns proves the bytes were taken at call time, not when
        // the write completes.
        std::fill(buffer.begin(), buffer.end(), 'x');  // copied by librbd or the queue
        at += piece;
      }
      // The last write uses `expect` directly, which outlives the queue.
      ASSERT_TRUE(writes.write(at, size - at, &expect[at]));
      EXPECT_TRUE(writes.wait_all());
      // The image is flushed after wait_all, before the bytes are read back through a fresh
      // handle.
      EXPECT_TRUE(image.flush());
      EXPECT_EQ(sha256(expect), sha256(read_back(name, "", 0, size)));
    }
  }
}

TEST_F(Ceph_Image_Test, a_queued_write_that_fails_fails_every_later_call) {
  std::string name = new_image(2 * M);
  std::vector<char> data = pattern(64 * K, 12);
  {
    // Past the end: refused whole, nothing of it written.
    ceph::Ceph_Image image;
    ASSERT_TRUE(client_->open_image(name, image, false));
    ceph::Image_Write_Queue writes(image, 1 * M);
    Log_Capture log;
    // A write past the end is refused before anything is sent. Every later write and wait_all then
    // fail too.
    EXPECT_FALSE(writes.write(2 * M - 4 * K, data.size(), data.data()));
    EXPECT_FALSE(writes.write(0, data.size(), data.data()));
    EXPECT_FALSE(writes.wait_all());
    EXPECT_TRUE(log.has(LM_ERROR, "Failed to write RBD image " + name + " at offset " +
                                      std::to_string(2 * M - 4 * K) + " length 65536: the image ends at " +
                                      std::to_string(2 * M) + ".\n"))
        << log.dump();
    // The refused write left the first 64 KiB untouched, still zeros.
    EXPECT_EQ(std::vector<char>(64 * K, 0), read_back(name, "", 0, 64 * K));
  }
  {
    // Refused by the cluster (a read-only handle): reported, not counted.
    ceph::Ceph_Image image;
    ASSERT_TRUE(client_->open_image(name, image, true));
    ceph::Image_Write_Queue writes(image, 1 * M);
    Log_Capture log;
    // The cluster's refusal may come after write returns true, so the failure may show only in
    // wait_all. Either way the next write fails.
    bool started = writes.write(0, data.size(), data.data());
    EXPECT_FALSE(started && writes.wait_all());
    EXPECT_FALSE(writes.write(64 * K, data.size(), data.data()));
    EXPECT_TRUE(log.has(LM_ERROR, "Failed to write RBD image " + name +
                                      " at offset 0 length 65536: Read-only file system.\n"))
        << log.dump();
  }
}

TEST_F(Ceph_Image_Test, an_image_outlives_the_client_that_opened_it) {
  std::string name = new_image(1 * M);
  ceph::Ceph_Image image;
  {
    // The client is built from the options object and destroyed at the end of the block. The image
    // handle must keep working without it.
    ceph::Ceph_Client client("admin", config_.options());
    ASSERT_TRUE(client.open_image(name, image, false));
  }
  std::vector<char> data = pattern(16 * K, 9);
  write_all(image, 8 * K, data);
  EXPECT_EQ(data, read_back(name, "", 8 * K, 16 * K));
}

struct Open_Case {
  const char* what;
  std::string name;
  bool snapshot;
  std::string error;
};

TEST_F(Ceph_Image_Test, open_fails_on_bad_names_and_missing_objects) {
  std::string name = new_image(1 * M);
  const Open_Case cases[] = {
      {"not an image name", "rbd", false, "Invalid RBD image name 'rbd', expected pool/image.\n"},
      {"a snapshot is not an image", name + "@s", false,
       "Invalid RBD image name '" + name + "@s', expected pool/image.\n"},
      {"missing image", "rbd/no-such-image", false,
       "Failed to open RBD image rbd/no-such-image: No such file or directory.\n"},
      {"missing pool", "no-such-pool/x", false,
       "Failed to open Ceph pool no-such-pool as client.admin: No such file or directory.\n"},
      {"bad snapshot URI", "ceph://rbd", true, "Invalid RBD snapshot URI 'ceph://rbd', expected ceph://pool/image@snap.\n"},
      {"missing snapshot", "ceph://" + name + "@nope", true,
       "Failed to open RBD snapshot ceph://" + name + "@nope: No such file or directory.\n"},
  };
  // Every failed open leaves the handle closed and logs the case's error.
  for (const Open_Case& c : cases) {
    SCOPED_TRACE(c.what);
    Log_Capture log;
    if (c.snapshot) {
      ceph::Ceph_Snapshot snap;
      EXPECT_FALSE(client_->open_snapshot(c.name, snap, true));
      EXPECT_FALSE(snap.is_open());
    } else {
      ceph::Ceph_Image image;
      EXPECT_FALSE(client_->open_image(c.name, image, false));
      EXPECT_FALSE(image.is_open());
    }
    EXPECT_TRUE(log.has(LM_ERROR, c.error)) << log.dump();
  }
}

struct Connect_Case {
  const char* what;
  std::string key;        // option to change
  std::string value;      // "" removes it
  std::string error_start;
};

TEST_F(Ceph_Image_Test, connect_fails_with_a_wrong_key_or_without_monitors) {
  std::string mon_host;
  ASSERT_TRUE(config_.get("mon_host", mon_host));
  // The key's first characters are later searched for in every log line.
  const Connect_Case cases[] = {
      {"wrong key", "key", "AQBQWP9lAAAAABAAqy4MiDeFbOf0+pQXCWqXmA==",
       "Failed to connect to Ceph cluster (mon_host '" + mon_host + "') as client.admin: "},
      {"no monitors", "mon_host", "", "Failed to connect to Ceph cluster (mon_host '') as client.admin: "},
  };
  for (const Connect_Case& c : cases) {
    SCOPED_TRACE(c.what);
    ceph::Ceph_Config config = config_;
    // The keyring is erased so that only the wrong key can be used to authenticate.
    if (c.key == "key") config.erase("keyring");
    if (c.value.empty()) {
      config.erase(c.key);
    } else {
      config.set(c.key, c.value);
    }
    // A short mount timeout keeps the failing connects brief.
    config.set("client_mount_timeout", "5");
    Log_Capture log;
    ceph::Ceph_Client client("admin", config);
    EXPECT_FALSE(client.connect());
    EXPECT_FALSE(client.is_connected());
    ceph::Ceph_Image image;
    // Opening must fail on a client whose connect failed.
    EXPECT_FALSE(client.open_image("rbd/x", image, true));
    bool found = false;
    for (const auto& line : log.lines()) {
      // Only the prefix is compared; the rest of the message carries the library's error text.
      if (line.level == LM_ERROR && line.text.compare(0, c.error_start.size(), c.error_start) == 0) found = true;
      EXPECT_EQ(std::string::npos, line.text.find("AQBQWP9l")) << line.text;  // the key is never logged
    }
    EXPECT_TRUE(found) << log.dump();
  }
}

}  // namespace
