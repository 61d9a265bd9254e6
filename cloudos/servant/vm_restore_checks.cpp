// VM_Restore: what is checked before the VM is stopped or a disk touched:
// the links of the chain, and every stored object the restore will read.
#include <map>

#include <ace/Log_Msg.h>

#include "cloudos/servant/utils.h"
#include "cloudos/servant/vm_restore.h"
#include "framework/ceph/ceph_image.h"
#include "framework/storage/client_io_ex.h"
#include "framework/storage/image_object_check.h"

namespace cloudos {

namespace {

// Returns the member as a string. A non-object row, a missing member or a non-string value all
// give "".
std::string member(const json::Value& row, const char* name) {
  if (!row.is_object()) return std::string();
  auto it = row.find(name);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The first row must be a full set: a non-empty set_uuid equal to its own incarnation. Each later
// row's base_set_uuid, if present, must equal the previous row's set_uuid. Example: F, I1(base F),
// I2(base I1) passes; F, I2(base I1) fails at the second row. An empty cats_ passes.
bool VM_Restore::check_chain() const {
  const std::string& vm = params_.source_vm_name_;
  for (std::size_t i = 0; i < cats_.size(); ++i) {
    const json::Value& row = cats_[i];
    std::string set_uuid = member(row, "set_uuid");
    if (i == 0) {
      if (set_uuid.empty() || set_uuid != member(row, "incarnation")) {
        ACE_ERROR((LM_ERROR,
                   "Failed to restore VM '%s': the chain of backup set %s is broken: its full backup set %s is "
                   "missing from the catalog.\n",
                   vm.c_str(), params_.catalog_uuid_.c_str(), member(row, "incarnation").c_str()));
        return false;
      }
      continue;
    }
    // Sets written before the link was recorded carry none.
    std::string base = member(row, "base_set_uuid");
    std::string before = member(cats_[i - 1], "set_uuid");
    if (!base.empty() && base != before) {
      ACE_ERROR((LM_ERROR,
                 "Failed to restore VM '%s': the chain of backup set %s is broken: set %s was taken against set %s, "
                 "which is missing from the catalog.\n",
                 vm.c_str(), params_.catalog_uuid_.c_str(), set_uuid.c_str(), base.c_str()));
      return false;
    }
  }
  return true;
}

// Two passes. First, every stored object is read and checked against its set and recorded size.
// Second, each restore disk's current size is compared with the size the selected set implies.
// Nothing is written. The first mismatch is logged and returns false.
bool VM_Restore::check_objects() {
  // The disk sizes the stored objects give, newest layer first.
  std::map<std::string, std::uint64_t> object_sizes;
  // Walks layers newest first, so object_sizes keeps the newest object's image size for each disk.
  for (int layer = layers_ - 1; layer >= 0; --layer) {
    auto range = tasks_.get_layer_range(layer);
    for (auto it = range.first; it != range.second; ++it) {
      for (const Restore_Disk_Piece_var& piece : (*it)->pieces) {
        // Empty pieces are not read. Each other piece connects its own Client_IO_Ex to its pool.
        if (piece->size == 0) continue;
        Client_IO_Ex io;
        Image_Object_Summary summary;
        std::string why;
        if (!io.connect(piece->pool->url, piece->pool->client_io_opts)) {
          ACE_ERROR((LM_ERROR, "Failed to restore VM '%s': the backup pool %s cannot be read: %s\n",
                     target_vm_.domain_name.c_str(), piece->pool->url.c_str(), io.error().c_str()));
          return false;
        }
        if (!check_image_object(io, piece->remote_path, summary, why)) {
          ACE_ERROR((LM_ERROR, "Failed to restore VM '%s': a stored object of backup set %s cannot be used: %s\n",
                     target_vm_.domain_name.c_str(), piece->set_uuid.c_str(), why.c_str()));
          return false;
        }
        const image_format::Superblock& sb = summary.superblock;
        // A piece with no set uuid skips the ownership check.
        if (!piece->set_uuid.empty() && sb.set_uuid != piece->set_uuid) {
          ACE_ERROR((LM_ERROR,
                     "Failed to restore VM '%s': object '%s' belongs to backup set %s, not to set %s that names it.\n",
                     target_vm_.domain_name.c_str(), piece->remote_path.c_str(), sb.set_uuid.c_str(),
                     piece->set_uuid.c_str()));
          return false;
        }
        // A zero on either side means unknown, and the comparison is skipped.
        if (piece->disk_size != 0 && sb.image_size != 0 && sb.image_size != piece->disk_size) {
          ACE_ERROR((LM_ERROR,
                     "Failed to restore VM '%s': object '%s' holds an image of %Q bytes, backup set %s recorded "
                     "%Q bytes for disk %s.\n",
                     target_vm_.domain_name.c_str(), piece->remote_path.c_str(),
                     static_cast<ACE_UINT64>(sb.image_size), piece->set_uuid.c_str(),
                     static_cast<ACE_UINT64>(piece->disk_size), piece->disk_id.c_str()));
          return false;
        }
        if (sb.image_size != 0 && object_sizes.count(piece->disk_id) == 0) object_sizes[piece->disk_id] = sb.image_size;
      }
    }
  }

  // The size of each disk at the selected set: as the set recorded it,
  // else as its newest object says, else as UCA described it then.
  std::map<std::string, std::uint64_t> described;
  json::Array vm_disks;
  if (!cats_.empty() && cats_.back().is_object()) {
    auto it = cats_.back().find("vm_disks");
    if (it != cats_.back().end() && it->is_array()) vm_disks = it->get<json::Array>();
  }
  for (const json::Value& raw : vm_disks) {
    Disk disk;
    // Only entries that parse as a Disk contribute, keyed by the parsed disk id.
    if (disk << raw) described[disk.disk_id] = disk.size_in_bytes();
  }
  // Each disk's image is opened (and closed, which waits librbd's settle
  // time) on its own thread: the disks are checked at once.
  std::map<std::string, std::uint64_t> wanted;
  for (const std::string& disk_id : restore_disks_) {
    // The precedence is the recorded size, then the newest object's size, then the catalog's
    // description. With none of these, the wanted size stays 0.
    std::uint64_t want = 0;
    if (recorded_sizes_.count(disk_id) != 0) {
      want = recorded_sizes_.at(disk_id);
    } else if (object_sizes.count(disk_id) != 0) {
      want = object_sizes.at(disk_id);
    } else if (described.count(disk_id) != 0) {
      want = described.at(disk_id);
    }
    wanted[disk_id] = want;
  }
  std::map<std::string, std::uint64_t> sizes;
  // The map gets every key before the threads start. Each thread then only assigns its own key
  // through at(), so the map's structure never changes while they run.
  for (const std::string& disk_id : restore_disks_) sizes[disk_id] = 0;
  bool opened = on_every_disk_at_once(restore_disks_, [this, &sizes](const std::string& disk_id) {
    // prepare_disks has already described every restore disk, so at() finds it.
    const Disk& disk = disks_.at(disk_id);
    ceph::Ceph_Image img;
    if (!open_image(disk.server_id, disk, img)) {
      ACE_ERROR((LM_ERROR, "Failed to open image of disk '%s'.\n", disk.disk_id.c_str()));
      return false;
    }
    sizes.at(disk_id) = img.size();
    return true;
  });
  if (!opened) return false;
  for (const std::string& disk_id : restore_disks_) {
    const Disk& disk = disks_.at(disk_id);
    const std::uint64_t want = wanted.at(disk_id);
    const std::uint64_t have = sizes.at(disk_id);
    // Recorded before the comparison, so disks checked before a failing one keep their sizes.
    checked_sizes_[disk_id] = have;
    // A set that recorded 0 bytes for a disk that holds data is refused outright. A 0 against 0
    // passes.
    if (want == 0 && have != 0) {
      ACE_ERROR((LM_ERROR,
                 "Failed to restore VM '%s': backup set %s records a size of 0 bytes for disk '%s' id '%s', which "
                 "holds %Q bytes: the set holds none of its data.\n",
                 target_vm_.domain_name.c_str(), params_.catalog_uuid_.c_str(), disk.disk_name.c_str(),
                 disk.disk_id.c_str(), static_cast<ACE_UINT64>(have)));
      return false;
    }
    // Any other difference is refused. Example: the set records 10 GiB and the disk now holds 12
    // GiB.
    if (want != have) {
      ACE_ERROR((LM_ERROR,
                 "Failed to restore VM '%s': disk '%s' id '%s' holds %Q bytes, backup set %s recorded %Q bytes for "
                 "it: restore into a disk of the recorded size.\n",
                 target_vm_.domain_name.c_str(), disk.disk_name.c_str(), disk.disk_id.c_str(),
                 static_cast<ACE_UINT64>(have), params_.catalog_uuid_.c_str(), static_cast<ACE_UINT64>(want)));
      return false;
    }
  }
  ACE_DEBUG((LM_INFO, "Checked every stored object and disk size of VM '%s' before the restore.\n",
             target_vm_.domain_name.c_str()));
  return true;
}

}  // namespace cloudos
