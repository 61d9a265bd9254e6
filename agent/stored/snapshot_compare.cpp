/*
 * Compares one disk of a stored set, rebuilt through its chain, byte for byte with the cluster
 * snapshot the set records, and writes the outcome into a JSON object. It finds the disk's image
 * path and snapshot id, opens that snapshot, plans the chain with make_chain_plan, then reads both
 * sides piece by piece. Outcomes are skipped, failed, differs with the first differing offset, or
 * equal with the bytes compared.
 */
#include "agent/stored/snapshot_compare.h"

#include <cstring>
#include <vector>

#include "agent/stored/chain_image.h"
#include "framework/ceph/ceph_snapshot.h"

namespace stored {

namespace {

// 4 << 20 = 4 MiB per step, the size of both buffers.
const std::uint64_t PIECE = 4 << 20;

}  // namespace

void compare_with_snapshot(Set_Catalog& catalog, const VM_Ref& vm, const Set_Row& set, const std::string& disk_id,
                           ceph::Ceph_Client& client, json::Object& out) {
  out = json::Object{{"disk_id", disk_id}, {"snapshot", set.snapshot_id}};
  auto path = set.disk_paths.find(disk_id);
  if (path == set.disk_paths.end() || set.snapshot_id.empty()) {
    out["outcome"] = "skipped";
    out["why"] = "the set records no image or snapshot of the disk";
    return;
  }
  out["image"] = path->second;
  ceph::Ceph_Snapshot snapshot;
  if (!client.open_snapshot("ceph://" + path->second + "@" + set.snapshot_id, snapshot, true)) {
    out["outcome"] = "skipped";
    out["why"] = "the cluster does not keep snapshot " + set.snapshot_id + " of " + path->second;
    return;
  }
  Chain_Plan plan;
  Chain_Image image;
  std::string why;
  // `why` is set only by make_chain_plan; when image.open fails instead, the image's own error is
  // reported.
  if (!make_chain_plan(catalog, vm, set.set_uuid, disk_id, plan, why) || !image.open(plan)) {
    out["outcome"] = "failed";
    out["why"] = why.empty() ? image.error() : why;
    return;
  }
  std::vector<char> stored(PIECE), live(PIECE);
  for (std::uint64_t at = 0; at < plan.size; at += PIECE) {
    // The last piece may be short: a 10 MiB plan reads 4, 4, then 2 MiB.
    std::uint64_t n = std::min(PIECE, plan.size - at);
    if (!image.read(stored.data(), n, at, why)) {
      out["outcome"] = "failed";
      out["why"] = why;
      return;
    }
    ssize_t got = snapshot.read(at, n, live.data());
    if (got != static_cast<ssize_t>(n)) {
      out["outcome"] = "failed";
      out["why"] = "cannot read the snapshot at offset " + std::to_string(at);
      return;
    }
    if (std::memcmp(stored.data(), live.data(), n) != 0) {
      // memcmp only says the piece differs; the scan finds the byte, so a mismatch at byte 5 of
      // the piece at 4 MiB reports 4194309.
      std::uint64_t i = 0;
      while (i < n && stored[i] == live[i]) ++i;
      out["outcome"] = "differs";
      out["first_difference"] = at + i;
      return;
    }
  }
  // A plan of size 0 compares nothing and still reports equal with 0 bytes.
  out["outcome"] = "equal";
  out["bytes"] = plan.size;
}

}  // namespace stored
