// An open RBD image (its head, writable unless opened read-only), made by
// Ceph_Client::open_image. It keeps the client's connection alive, so it
// may outlive the Ceph_Client object that opened it.
//
// Thread-safety: size, write, discard and the snapshot queries may be
// called from several threads at once; opening and closing may not race
// with anything else.
#ifndef FRAMEWORK_CEPH_CEPH_IMAGE_H
#define FRAMEWORK_CEPH_CEPH_IMAGE_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <rbd/librbd.h>

namespace ceph {

class Ceph_Snapshot;
namespace details {
class Rados_Connection;
}

class Ceph_Image {
 public:
  // Progress of a rollback: bytes done and the total; return true to go on,
  // false to ask librbd to stop.
  using Progress_Callback = std::function<bool(std::uint64_t done, std::uint64_t total)>;

  Ceph_Image() = default;
  ~Ceph_Image();
  Ceph_Image(const Ceph_Image&) = delete;
  Ceph_Image& operator=(const Ceph_Image&) = delete;

  bool is_open() const { return image_ != nullptr; }
  void close();

  // "pool/image".
  const std::string& image_name() const { return image_name_; }
  bool read_only() const { return read_only_; }

  // Current size in bytes; 0 (logged) when it cannot be read.
  std::uint64_t size() const;

  // Writes `length` bytes of `data` at `offset` with librados op flags
  // (LIBRADOS_OP_FLAG_*): the count written or a negative errno (logged).
  ssize_t write(std::uint64_t offset, size_t length, const void* data, int op_flags = 0);
  // Releases [offset, offset + length): it reads as zeros afterwards.
  bool discard(std::uint64_t offset, std::uint64_t length);
  // Returns once every write so far is stored by the cluster.
  bool flush();

  // Creates snapshot `name` of the image; fails when the name exists.
  bool new_snapshot(const std::string& name);
  // The same, and opens the new snapshot read-only into `snapshot`.
  bool new_snapshot(const std::string& name, Ceph_Snapshot& snapshot);
  // The names of the image's snapshots, oldest first.
  bool list_snapshot(std::vector<std::string>& names) const;
  // True with `exists` set when the snapshot list could be read.
  bool is_snapshot_exist(const std::string& name, bool& exists) const;
  // Removes snapshot `name`, trying up to `retries` more times (1, 2, ...
  // seconds apart) when librbd fails; a missing snapshot fails at once.
  bool remove_snapshot(const std::string& name, int retries = 0);
  // Brings the image's content back to that of snapshot `name`. Progress
  // is reported in bytes of the snapshot; the last call has done == total.
  bool rollback(const std::string& name, const Progress_Callback& progress = Progress_Callback());

  // Image metadata: short texts kept by key in the image's header. A key
  // that is not there gives true with `exists` false; removing one that is
  // not there succeeds.
  bool get_metadata(const std::string& key, std::string& value, bool& exists) const;
  bool set_metadata(const std::string& key, const std::string& value);
  bool remove_metadata(const std::string& key);

 private:
  friend class Ceph_Client;
  friend class Image_Write_Queue;
  bool open_i(const std::shared_ptr<details::Rados_Connection>& connection, const std::string& pool,
              const std::string& image, bool read_only);

  struct Snapshot_Info {
    std::uint64_t id;
    std::uint64_t size;
    std::string name;
  };
  // The image's snapshots, oldest first.
  bool snapshots_i(std::vector<Snapshot_Info>& snaps) const;
  // Size of snapshot `name`; false (logged as a failed rollback) if absent.
  bool snapshot_size_i(const std::string& name, std::uint64_t& size) const;

  std::shared_ptr<details::Rados_Connection> connection_;
  rbd_image_t image_ = nullptr;
  mutable std::atomic<std::int64_t> last_call_{0};  // see image_handle.h
  std::string pool_;
  std::string image_name_;
  bool read_only_ = false;
};

}  // namespace ceph

#endif
