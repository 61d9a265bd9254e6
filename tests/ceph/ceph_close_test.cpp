// Closing images and snapshots right after opening, writing to or
// snapshotting them, from several threads at once on a machine kept busy:
// the load under which librbd 16 was seen to abort when an image was freed
// while its own thread still finished the last step (the closing wait in
// framework/ceph/image_handle.h guards that). Every step must succeed and
// the process must live.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "ceph_fixture.h"

namespace {

const std::uint64_t M = 1024 * 1024;
const int THREADS = 4;
const int CYCLES = 10;  // rounds of every kind of step per thread

using Ceph_Close_Test = Ceph_Fixture;

TEST_F(Ceph_Close_Test, images_and_snapshots_closed_right_after_opening_under_load) {
  std::string name = new_image(4 * M);
  {
    ceph::Ceph_Image image;
    ASSERT_TRUE(client_->open_image(name, image, false));
    write_all(image, 0, pattern(64 * 1024, 7));
    ASSERT_TRUE(image.new_snapshot("settle"));
  }
  std::vector<std::string> names;  // one image per thread to write and snapshot
  for (int t = 0; t < THREADS; ++t) names.push_back(new_image(1 * M));
  const std::vector<char> block = pattern(4096, 9);
  // Keep every core busy, so that librbd's threads get preempted.
  std::atomic<bool> done(false);
  std::vector<std::thread> burners;
  unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < 2 * cores; ++i) {
    burners.emplace_back([&done] {
      volatile std::uint64_t spin = 0;
      while (!done.load(std::memory_order_relaxed)) spin = spin + 1;
    });
  }
  std::atomic<int> failures(0);
  std::vector<std::thread> workers;
  for (int t = 0; t < THREADS; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < CYCLES; ++i) {
        ceph::Ceph_Snapshot snapshot;
        if (!client_->open_snapshot("ceph://" + name + "@settle", snapshot, true)) ++failures;
        snapshot.close();
        ceph::Ceph_Image image;
        if (!client_->open_image(name, image, t % 2 == 0)) ++failures;
        image.close();
        // A write takes the exclusive lock, a new snapshot refreshes the
        // image: both end on librbd's threads too.
        std::string own = names[t];
        if (!client_->open_image(own, image, false)) ++failures;
        if (image.write(std::uint64_t(i % 64) * 4096, 4096, block.data()) != 4096) ++failures;
        image.close();
        if (!client_->open_image(own, image, false)) ++failures;
        std::string snap = "s" + std::to_string(i);
        if (!image.new_snapshot(snap)) ++failures;
        image.close();
        if (!client_->open_image(own, image, false) || !image.remove_snapshot(snap)) ++failures;
        image.close();
      }
    });
  }
  for (std::thread& w : workers) w.join();
  done = true;
  for (std::thread& b : burners) b.join();
  EXPECT_EQ(0, failures.load());
}

}  // namespace
