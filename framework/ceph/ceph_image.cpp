/*
 * Wraps one open librbd image handle. open_i binds it to a shared RADOS connection and a pool, and
 * every other call fails with a log while no handle is open. The snapshot listing feeds
 * list_snapshot, is_snapshot_exist and the size lookup that rollback needs; rollback rescales
 * librbd's progress from objects to bytes. size(), the snapshot calls and the metadata calls
 * record each call with details::stamp(last_call_), and close() passes that to
 * details::close_image. Both the destructor and open_i call close(), which resets every field, so
 * a reused object never mixes two images.
 */
#include "framework/ceph/ceph_image.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <ace/Log_Msg.h>

#include "framework/ceph/ceph_snapshot.h"
#include "framework/ceph/image_handle.h"
#include "framework/ceph/librbd_wrapper.h"
#include "framework/ceph/rados_connection.h"

namespace ceph {

using details::error_text;

namespace {

// Errors that another attempt cannot cure.
bool is_permanent(int r) {
  // remove_snapshot gives up at once on these errors; any other error is tried again while
  // attempts remain.
  return r == -ENOENT || r == -EROFS || r == -EINVAL || r == -EPERM || r == -EACCES;
}

bool valid_snapshot_name(const std::string& name) {
  // '/' and '@' separate pool, image and snapshot in names like "pool/image@snap", so a snapshot
  // name holding either could not be addressed later.
  return !name.empty() && name.find_first_of("/@") == std::string::npos;
}

// librbd counts a rollback in objects; callers get bytes of the snapshot.
struct Rollback_Context {
  // Points at the caller's callback, which may be empty; rollback_progress checks that on every
  // report.
  const Ceph_Image::Progress_Callback* progress;
  std::uint64_t bytes;
  // Starts at all ones, so if librbd never reports, rollback still sends a final report.
  std::uint64_t last_done;
  bool stopped;
};

int rollback_progress(uint64_t done, uint64_t total, void* arg) {
  auto* ctx = static_cast<Rollback_Context*>(arg);
  if (!*ctx->progress || total == 0) return 0;
  // The 128-bit product cannot overflow, and done is capped at total: for 8 GiB, done 3 of total 4
  // objects gives 6 GiB.
  std::uint64_t bytes = std::uint64_t((unsigned __int128)ctx->bytes * std::min(done, total) / total);
  ctx->last_done = bytes;
  if (!(*ctx->progress)(bytes, ctx->bytes)) {
    ctx->stopped = true;
    // A negative return makes librbd abandon the rollback; stopped tells the caller's stop apart
    // from a real failure.
    return -ECANCELED;
  }
  return 0;
}

}  // namespace

Ceph_Image::~Ceph_Image() { close(); }

void Ceph_Image::close() {
  if (image_ != nullptr) {
    // The handle is cleared right after, so a second close() does nothing.
    details::close_image(image_, last_call_, image_name_);
    image_ = nullptr;
  }
  connection_.reset();
  pool_.clear();
  image_name_.clear();
  read_only_ = false;
}

bool Ceph_Image::open_i(const std::shared_ptr<details::Rados_Connection>& connection, const std::string& pool,
                        const std::string& image, bool read_only) {
  // Closing first means a failed open leaves the object empty, not holding the previous image.
  close();
  const std::string name = pool + "/" + image;
  rados_ioctx_t io = connection->io_context(pool);
  if (io == nullptr) return false;
  rbd_image_t handle = nullptr;
  int r = details::open_image(io, image, nullptr, read_only, handle, last_call_);
  if (r < 0) {
    ACE_ERROR((LM_ERROR, "Failed to open RBD image %s: %s.\n", name.c_str(), error_text(r).c_str()));
    return false;
  }
  // Fields are filled only after librbd succeeds, so image_ stays null on every failure path.
  connection_ = connection;
  image_ = handle;
  pool_ = pool;
  image_name_ = name;
  read_only_ = read_only;
  return true;
}

// 0 comes back both on failure and for an image of size zero; only the log tells them apart.
std::uint64_t Ceph_Image::size() const {
  if (image_ == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to get the size of an RBD image: the image is not open.\n"));
    return 0;
  }
  std::uint64_t size = 0;
  int r = Librbd_Wrapper::instance().rbd_get_size(image_, &size);
  details::stamp(last_call_);
  if (r < 0) {
    ACE_ERROR((LM_ERROR, "Failed to get the size of RBD image %s: %s.\n", image_name_.c_str(), error_text(r).c_str()));
    return 0;
  }
  return size;
}

// Returns librbd's result unchanged, bytes written or a negative errno, and -EBADF when no image
// is open.
ssize_t Ceph_Image::write(std::uint64_t offset, size_t length, const void* data, int op_flags) {
  if (image_ == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to write an RBD image: the image is not open.\n"));
    return -EBADF;
  }
  ssize_t r = Librbd_Wrapper::instance().rbd_write2(image_, offset, length, static_cast<const char*>(data), op_flags);
  if (r < 0) {
    ACE_ERROR((LM_ERROR, "Failed to write RBD image %s at offset %Q length %Q: %s.\n", image_name_.c_str(),
               static_cast<ACE_UINT64>(offset), static_cast<ACE_UINT64>(length), error_text(int(r)).c_str()));
  }
  return r;
}

bool Ceph_Image::discard(std::uint64_t offset, std::uint64_t length) {
  if (image_ == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to discard in an RBD image: the image is not open.\n"));
    return false;
  }
  int r = Librbd_Wrapper::instance().rbd_discard(image_, offset, length);
  if (r < 0) {
    ACE_ERROR((LM_ERROR, "Failed to discard RBD image %s at offset %Q length %Q: %s.\n", image_name_.c_str(),
               static_cast<ACE_UINT64>(offset), static_cast<ACE_UINT64>(length), error_text(r).c_str()));
    return false;
  }
  return true;
}

bool Ceph_Image::flush() {
  if (image_ == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to flush an RBD image: the image is not open.\n"));
    return false;
  }
  int r = Librbd_Wrapper::instance().rbd_flush(image_);
  if (r < 0) {
    ACE_ERROR((LM_ERROR, "Failed to flush RBD image %s: %s.\n", image_name_.c_str(), error_text(r).c_str()));
    return false;
  }
  return true;
}

bool Ceph_Image::new_snapshot(const std::string& name) {
  if (image_ == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to create snapshot %s: the image is not open.\n", name.c_str()));
    return false;
  }
  if (!valid_snapshot_name(name)) {
    ACE_ERROR((LM_ERROR, "Invalid snapshot name '%s' for RBD image %s.\n", name.c_str(), image_name_.c_str()));
    return false;
  }
  int r = Librbd_Wrapper::instance().rbd_snap_create(image_, name.c_str());
  details::stamp(last_call_);
  // -EEXIST gets its own message, so a duplicate name is told apart from other failures.
  if (r == -EEXIST) {
    ACE_ERROR((LM_ERROR, "Snapshot %s of RBD image %s already exists.\n", name.c_str(), image_name_.c_str()));
    return false;
  }
  if (r < 0) {
    ACE_ERROR((LM_ERROR, "Failed to create snapshot %s of RBD image %s: %s.\n", name.c_str(), image_name_.c_str(),
               error_text(r).c_str()));
    return false;
  }
  return true;
}

bool Ceph_Image::new_snapshot(const std::string& name, Ceph_Snapshot& snapshot) {
  snapshot.close();
  if (!new_snapshot(name)) return false;
  // The image part is image_name_ without "pool/": with pool "rbd" and image_name_ "rbd/vm1" it
  // opens snapshot `name` of "vm1".
  return snapshot.open_i(connection_, pool_, image_name_.substr(pool_.size() + 1), name);
}

bool Ceph_Image::snapshots_i(std::vector<Snapshot_Info>& snaps) const {
  snaps.clear();
  if (image_ == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to list snapshots: the image is not open.\n"));
    return false;
  }
  Librbd_Wrapper& rbd = Librbd_Wrapper::instance();
  // Starts with room for 16; on -ERANGE librbd puts the count it needs into max, and the loop
  // tries again with max + 1 entries.
  int max = 16;
  for (;;) {
    std::vector<rbd_snap_info_t> infos(size_t(max) + 1);
    int n = rbd.rbd_snap_list(image_, infos.data(), &max);
    details::stamp(last_call_);
    if (n == -ERANGE) continue;  // `max` now holds the count needed
    if (n < 0) {
      ACE_ERROR((LM_ERROR, "Failed to list snapshots of RBD image %s: %s.\n", image_name_.c_str(),
                 error_text(n).c_str()));
      return false;
    }
    // Names are copied into std::string before rbd_snap_list_end frees the names in librbd's
    // entries.
    for (int i = 0; i < n; ++i) snaps.push_back(Snapshot_Info{infos[size_t(i)].id, infos[size_t(i)].size,
                                                              infos[size_t(i)].name});
    rbd.rbd_snap_list_end(infos.data());
    // Sorted by snapshot id, so callers get an order that does not depend on librbd's listing
    // order.
    std::sort(snaps.begin(), snaps.end(),
              [](const Snapshot_Info& a, const Snapshot_Info& b) { return a.id < b.id; });
    return true;
  }
}

bool Ceph_Image::list_snapshot(std::vector<std::string>& names) const {
  names.clear();
  std::vector<Snapshot_Info> snaps;
  if (!snapshots_i(snaps)) return false;
  for (const Snapshot_Info& s : snaps) names.push_back(s.name);
  return true;
}

bool Ceph_Image::is_snapshot_exist(const std::string& name, bool& exists) const {
  std::vector<std::string> names;
  if (!list_snapshot(names)) return false;
  // The return value reports whether the listing worked; exists is left untouched when it did not.
  exists = std::find(names.begin(), names.end(), name) != names.end();
  return true;
}

bool Ceph_Image::remove_snapshot(const std::string& name, int retries) {
  if (image_ == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to remove snapshot %s: the image is not open.\n", name.c_str()));
    return false;
  }
  // retries counts attempts after the first, and the wait grows by one second each time: with
  // retries 2, attempts start at about 0, 1 and 3 seconds.
  for (int attempt = 0;; ++attempt) {
    int r = Librbd_Wrapper::instance().rbd_snap_remove(image_, name.c_str());
    details::stamp(last_call_);
    if (r >= 0) return true;
    // A missing snapshot is a failure and is never tried again.
    if (r == -ENOENT) {
      ACE_ERROR((LM_ERROR, "Snapshot %s of RBD image %s does not exist.\n", name.c_str(), image_name_.c_str()));
      return false;
    }
    if (attempt >= retries || is_permanent(r)) {
      ACE_ERROR((LM_ERROR, "Failed to remove snapshot %s of RBD image %s: %s.\n", name.c_str(),
                 image_name_.c_str(), error_text(r).c_str()));
      return false;
    }
    ACE_ERROR((LM_WARNING, "Failed to remove snapshot %s of RBD image %s: %s; trying again in %d seconds.\n",
               name.c_str(), image_name_.c_str(), error_text(r).c_str(), attempt + 1));
    ::sleep(unsigned(attempt + 1));
  }
}

bool Ceph_Image::rollback(const std::string& name, const Progress_Callback& progress) {
  if (image_ == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to roll back to snapshot %s: the image is not open.\n", name.c_str()));
    return false;
  }
  std::uint64_t bytes = 0;
  // The byte total reported is the snapshot's own size, not the head's.
  if (!snapshot_size_i(name, bytes)) return false;
  Rollback_Context ctx{&progress, bytes, ~std::uint64_t(0), false};
  int r = Librbd_Wrapper::instance().rbd_snap_rollback_with_progress(image_, name.c_str(), rollback_progress, &ctx);
  details::stamp(last_call_);
  if (r < 0) {
    if (ctx.stopped) {
      ACE_ERROR((LM_WARNING, "Rollback of RBD image %s to snapshot %s stopped by its caller.\n",
                 image_name_.c_str(), name.c_str()));
    } else {
      ACE_ERROR((LM_ERROR, "Failed to roll back RBD image %s to snapshot %s: %s.\n", image_name_.c_str(),
                 name.c_str(), error_text(r).c_str()));
    }
    return false;
  }
  // librbd's last report may fall short of the total; the caller's does not.
  if (progress && ctx.last_done != bytes) progress(bytes, bytes);
  return true;
}

bool Ceph_Image::snapshot_size_i(const std::string& name, std::uint64_t& size) const {
  std::vector<Snapshot_Info> snaps;
  if (!snapshots_i(snaps)) return false;
  for (const Snapshot_Info& s : snaps) {
    // A name not among the listed snapshots is logged as a rollback failure with ENOENT's text.
    if (s.name == name) {
      size = s.size;
      return true;
    }
  }
  ACE_ERROR((LM_ERROR, "Failed to roll back RBD image %s to snapshot %s: %s.\n", image_name_.c_str(),
             name.c_str(), error_text(-ENOENT).c_str()));
  return false;
}

bool Ceph_Image::get_metadata(const std::string& key, std::string& value, bool& exists) const {
  exists = false;
  if (image_ == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to read metadata of an RBD image: the image is not open.\n"));
    return false;
  }
  // Our values are short; a longer one is refused rather than grown into.
  std::vector<char> buffer(4096);
  // length goes in as the buffer's size and comes back holding the value's length.
  size_t length = buffer.size();
  int r = Librbd_Wrapper::instance().rbd_metadata_get(image_, key.c_str(), buffer.data(), &length);
  details::stamp(last_call_);
  // A missing key is success, with exists left false.
  if (r == -ENOENT) return true;
  if (r < 0) {
    ACE_ERROR((LM_ERROR, "Failed to read metadata '%s' of RBD image %s: %s.\n", key.c_str(), image_name_.c_str(),
               error_text(r).c_str()));
    return false;
  }
  // strnlen stops at the terminating NUL and is bounded by the buffer, so an unterminated value
  // cannot run past it.
  value.assign(buffer.data(), strnlen(buffer.data(), std::min(length, buffer.size())));
  exists = true;
  return true;
}

bool Ceph_Image::set_metadata(const std::string& key, const std::string& value) {
  if (image_ == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to write metadata of an RBD image: the image is not open.\n"));
    return false;
  }
  int r = Librbd_Wrapper::instance().rbd_metadata_set(image_, key.c_str(), value.c_str());
  details::stamp(last_call_);
  if (r < 0) {
    ACE_ERROR((LM_ERROR, "Failed to write metadata '%s' of RBD image %s: %s.\n", key.c_str(), image_name_.c_str(),
               error_text(r).c_str()));
    return false;
  }
  return true;
}

bool Ceph_Image::remove_metadata(const std::string& key) {
  if (image_ == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to remove metadata of an RBD image: the image is not open.\n"));
    return false;
  }
  int r = Librbd_Wrapper::instance().rbd_metadata_remove(image_, key.c_str());
  details::stamp(last_call_);
  // Removing a key that is not there counts as success.
  if (r < 0 && r != -ENOENT) {
    ACE_ERROR((LM_ERROR, "Failed to remove metadata '%s' of RBD image %s: %s.\n", key.c_str(), image_name_.c_str(),
               error_text(r).c_str()));
    return false;
  }
  return true;
}

}  // namespace ceph
