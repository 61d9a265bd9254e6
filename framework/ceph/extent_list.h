// The shaping of changed-block lists: extents reported by librbd become
// sorted, disjoint blocks whose ends lie on multiples of 2^power, except
// that nothing reaches past the image's end.
#ifndef FRAMEWORK_CEPH_EXTENT_LIST_H
#define FRAMEWORK_CEPH_EXTENT_LIST_H

#include <cstdint>
#include <vector>

#include "framework/storage/block.h"

namespace ceph {

// Aligns every block of `blocks` outward to 2^power bytes, clips it to
// [0, limit), drops empty ones, sorts them and merges overlapping or
// touching blocks. `power` must be below 64.
void align_and_merge(std::vector<Block>& blocks, unsigned power, std::uint64_t limit);

}  // namespace ceph

#endif
