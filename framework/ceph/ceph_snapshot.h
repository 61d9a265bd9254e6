// An open RBD snapshot, read-only data, made by Ceph_Client::open_snapshot
// or Ceph_Image::new_snapshot. It keeps the client's connection alive.
//
// Reads are served with read-ahead (see snapshot_reader.h): sequential
// reads of any size run at the speed of large asynchronous reads, with at
// most 16 MiB of buffers per snapshot handle by default.
//
// A snapshot removed while it is open reads as zeros in librbd. The handle
// therefore watches the image's header (librbd does that only for handles
// not opened in its read-only mode, so snapshots are opened without it; a
// client whose caps refuse that gets a read-only handle and a warning).
// Once a header change is announced, each read checks that the snapshot
// still exists, and after it is gone every read fails with -ENOENT. Reads
// that complete before the announcement arrives (milliseconds) cannot be
// told apart; the next read fails.
//
// Thread-safety: read and get_changed_blocks may be called from several
// threads on one handle, and every read is correct. Read-ahead follows one
// sequential stream per handle, so threads that each read their own range
// go faster with a handle each; sharing a handle is correct but slower.
#ifndef FRAMEWORK_CEPH_CEPH_SNAPSHOT_H
#define FRAMEWORK_CEPH_CEPH_SNAPSHOT_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <rbd/librbd.h>

#include "framework/storage/block.h"

namespace ceph {

namespace details {
class Rados_Connection;
class Snapshot_Reader;
}  // namespace details

class Ceph_Snapshot {
 public:
  // Called while changed blocks are listed (once before, then after each
  // extent librbd reports); return true to cancel the listing.
  using Cancel_Callback = std::function<bool()>;

  Ceph_Snapshot();
  ~Ceph_Snapshot();
  Ceph_Snapshot(const Ceph_Snapshot&) = delete;
  Ceph_Snapshot& operator=(const Ceph_Snapshot&) = delete;

  bool is_open() const { return image_ != nullptr; }
  void close();

  // "pool/image", the snapshot name (empty for an image's head opened by
  // an IMAGE URI) and "ceph://pool/image@snap".
  const std::string& image_name() const { return image_name_; }
  const std::string& snapshot_name() const { return snapshot_name_; }
  std::string uri() const;
  // Size of the image when the snapshot was taken.
  std::uint64_t size() const { return size_; }

  // Reads up to `length` bytes at `offset` into `buffer` with librados op
  // flags (e.g. LIBRADOS_OP_FLAG_FADVISE_SEQUENTIAL): the count read (short
  // only at the end of the image, 0 past it) or a negative errno (logged),
  // -ENOENT once the snapshot is known to be removed.
  ssize_t read(std::uint64_t offset, size_t length, void* buffer, int op_flags = 0);
  // The same, leaving the bytes where the read-ahead put them when it can:
  // `data` points at them (valid until the next read of this handle) or at
  // `buffer`, which holds them. For one reader per handle.
  ssize_t read_view(std::uint64_t offset, size_t length, void* buffer, const char*& data, int op_flags = 0);

  // Read-ahead tuning: window size in bytes and number of windows (0: off).
  void set_read_ahead(size_t window, unsigned windows);
  // The extents the next reads will cover, ascending and apart: the
  // read-ahead follows them across their gaps (a snapshot only).
  void plan_reads(std::vector<Block> extents);
  // Ends a run of reads: the read-ahead's reads in flight are waited for
  // and its buffers freed; the handle stays open for another run.
  void end_reads();

  // The blocks to copy from this snapshot, in `blocks`:
  // - with a `base` snapshot name: every extent changed since the base,
  //   discarded extents included (they read as zeros and must be copied);
  // - without a base and with `valid_data_only`: the allocated extents;
  // - without a base otherwise: the whole range.
  // Blocks are aligned outward to 2^`power` bytes, clipped to the image
  // size, sorted and merged. `range` limits the listing; its length 0
  // means "to the end of the image", so Block(0, 0) is the whole image.
  // False (logged) when listing fails or `callback` cancels it.
  bool get_changed_blocks(const std::string& base, std::vector<Block>& blocks, int power, const Block& range,
                          bool valid_data_only, const Cancel_Callback& callback = Cancel_Callback()) const;

 private:
  friend class Ceph_Client;
  friend class Ceph_Image;
  bool open_i(const std::shared_ptr<details::Rados_Connection>& connection, const std::string& pool,
              const std::string& image, const std::string& snapshot);
  // read() (`view` null) or read_view(), with the checks of a removed
  // snapshot before and after.
  ssize_t read_i(std::uint64_t offset, size_t length, char* buffer, const char** view, int op_flags);
  // After a header change: false (logged once) when the snapshot is gone.
  bool check_still_exists_i();

  std::shared_ptr<details::Rados_Connection> connection_;
  rbd_image_t image_ = nullptr;
  mutable std::atomic<std::int64_t> last_call_{0};  // see image_handle.h
  std::unique_ptr<details::Snapshot_Reader> reader_;
  std::uint64_t watch_handle_ = 0;
  bool watching_ = false;
  std::atomic<bool> header_changed_{false};  // set by librbd's update watch
  std::atomic<bool> removed_{false};
  std::mutex check_mutex_;
  std::string pool_;
  std::string image_name_;
  std::string snapshot_name_;
  std::uint64_t size_ = 0;
};

}  // namespace ceph

#endif
