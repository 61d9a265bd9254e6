// align_and_merge: shaping of changed-block lists.
#include <gtest/gtest.h>

#include "framework/ceph/extent_list.h"

namespace {

// power is the log2 of the alignment unit (12 gives 4 KiB bounds), and limit is the end past which
// extents are clipped or dropped.
struct Extent_Case {
  const char* name;
  std::vector<Block> in;
  unsigned power;
  std::uint64_t limit;
  std::vector<Block> out;
};

TEST(Extent_List_Test, aligns_outward_clips_sorts_and_merges) {
  const std::uint64_t K = 1024, M = K * K;
  // "extent across a bound": bytes 8191 and 8192 lie in two units, giving {4K, 8K}. "clipped to
  // the limit": {10M-100, 50} grows to {10M-4K, 4K}, and the end is cut to 10M-10. "large power":
  // with 4 MiB units, 1M and 3M+5 share [0, 4M) and 5M adds [4M, 8M). "no wrap": the start rounds
  // down to 3 << 62, and rounding the end up would pass 2^64, so the limit bounds it.
  const Extent_Case cases[] = {
      {"nothing", {}, 12, 10 * M, {}},
      {"aligned extent unchanged", {{4 * K, 8 * K}}, 12, 10 * M, {{4 * K, 8 * K}}},
      {"unaligned extent grows to 4 KiB bounds", {{4 * K + 1, 10}}, 12, 10 * M, {{4 * K, 4 * K}}},
      {"extent across a bound covers both units", {{8 * K - 1, 2}}, 12, 10 * M, {{4 * K, 8 * K}}},
      {"touching extents merge", {{0, 4 * K}, {4 * K, 4 * K}}, 12, 10 * M, {{0, 8 * K}}},
      {"extents touching after alignment merge", {{100, 10}, {5000, 10}}, 12, 10 * M, {{0, 8 * K}}},
      {"gap of one unit stays", {{0, 4 * K}, {8 * K, 4 * K}}, 12, 10 * M, {{0, 4 * K}, {8 * K, 4 * K}}},
      {"unsorted and overlapping", {{64 * K, 4 * K}, {0, 100}, {60 * K, 8 * K}, {1, 1}}, 12, 10 * M,
       {{0, 4 * K}, {60 * K, 8 * K}}},
      {"contained extent", {{0, 64 * K}, {4 * K, 4 * K}}, 12, 10 * M, {{0, 64 * K}}},
      {"empty extents dropped", {{4 * K, 0}, {8 * K, 1}}, 12, 10 * M, {{8 * K, 4 * K}}},
      {"clipped to the limit", {{10 * M - 100, 50}}, 12, 10 * M - 10, {{10 * M - 4 * K, 4 * K - 10}}},
      {"extent past the limit clipped", {{10 * M - 10, 100}}, 12, 10 * M, {{10 * M - 4 * K, 4 * K}}},
      {"extent at or after the limit dropped", {{10 * M, 4 * K}, {11 * M, 1}}, 12, 10 * M, {}},
      {"large power merges neighbours", {{1 * M, 1}, {3 * M + 5, 1}, {5 * M, 1}}, 22, 10 * M, {{0, 8 * M}}},
      {"power 0 keeps byte extents", {{3, 2}, {5, 1}, {9, 1}}, 0, 100, {{3, 3}, {9, 1}}},
      {"no wrap near the top of the range", {{~std::uint64_t(0) - 10, 5}}, 62, ~std::uint64_t(0) - 1,
       {{std::uint64_t(3) << 62, (~std::uint64_t(0) - 1) - (std::uint64_t(3) << 62)}}},
  };
  for (const Extent_Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Block> blocks = c.in;
    // align_and_merge rewrites the vector in place. The size is checked with ASSERT first so that
    // the indexed loop stays within both vectors.
    ceph::align_and_merge(blocks, c.power, c.limit);
    ASSERT_EQ(c.out.size(), blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(c.out[i].offset, blocks[i].offset) << i;
      EXPECT_EQ(c.out[i].length, blocks[i].length) << i;
    }
  }
}

}  // namespace
