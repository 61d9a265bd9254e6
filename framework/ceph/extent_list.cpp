/*
 * Widens each block to 2^power-byte boundaries inside [0, limit), sorts the results and joins any
 * that overlap or touch, then swaps the result into the caller's vector.
 */
#include "framework/ceph/extent_list.h"

#include <algorithm>

namespace ceph {

void align_and_merge(std::vector<Block>& blocks, unsigned power, std::uint64_t limit) {
  const std::uint64_t unit = std::uint64_t(1) << power;
  const std::uint64_t mask = ~(unit - 1);
  std::vector<Block> aligned;
  aligned.reserve(blocks.size());
  for (const Block& b : blocks) {
    if (b.length == 0 || b.offset >= limit) continue;
    std::uint64_t begin = b.offset & mask;
    // Clipping the length to limit - offset first keeps offset + length from overflowing.
    std::uint64_t end = std::min(limit, b.offset + std::min(b.length, limit - b.offset));
    std::uint64_t down = end & mask;
    // Round the end up without wrapping: past the limit means the limit.
    if (down != end) end = (limit - down <= unit) ? limit : down + unit;
    aligned.emplace_back(begin, end - begin);
  }
  std::sort(aligned.begin(), aligned.end());

  std::vector<Block> merged;
  merged.reserve(aligned.size());
  for (const Block& b : aligned) {
    // Using <= here merges touching blocks as well as overlapping ones.
    if (!merged.empty() && b.offset <= merged.back().end()) {
      Block& last = merged.back();
      last.length = std::max(last.end(), b.end()) - last.offset;
    } else {
      merged.push_back(b);
    }
  }
  blocks.swap(merged);
}

}  // namespace ceph
