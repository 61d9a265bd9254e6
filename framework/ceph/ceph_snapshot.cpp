/*
 * Opens, reads and lists the changed blocks of an RBD snapshot or image head through librbd.
 * open_i opens the image at the snapshot, reads its size, registers an update watch whose callback
 * sets header_changed_, and hands the handle to a Snapshot_Reader that serves every read. read and
 * read_view both go through read_i, which refuses reads once removed_ is set and, after a header
 * change, asks check_still_exists_i (under check_mutex_) whether the snapshot is still there.
 * get_changed_blocks gathers extents with rbd_diff_iterate2 and collect_extent, then aligns and
 * merges them. close undoes open_i: reader first, then the watch, the image and the connection.
 */
#include "framework/ceph/ceph_snapshot.h"

#include <cerrno>

#include <ace/Log_Msg.h>

#include "framework/ceph/extent_list.h"
#include "framework/ceph/image_handle.h"
#include "framework/ceph/librbd_wrapper.h"
#include "framework/ceph/rados_connection.h"
#include "framework/ceph/snapshot_reader.h"
#include "framework/ceph/uri_components.h"

namespace ceph {

using details::error_text;

namespace {

// State handed through librbd's void* argument to collect_extent for one diff iteration; canceled
// records that the callback asked to stop, so later reports are refused and the caller can tell a
// cancel from a failure.
struct Diff_Context {
  std::vector<Block>* extents;
  bool with_base;
  const Ceph_Snapshot::Cancel_Callback* callback;
  bool canceled;
};

// Diff callback: keeps the extent when it still holds data or when a base is given, then polls the
// cancel callback after each extent; returning -ECANCELED makes librbd stop the iteration.
int collect_extent(uint64_t offset, size_t length, int exists, void* arg) {
  auto* ctx = static_cast<Diff_Context*>(arg);
  // Against a base, an extent that no longer exists was discarded (or
  // zeroed) since: its zeros must be copied too.
  if (ctx->canceled) return -ECANCELED;  // librbd may still report a few
  // Without a base (the allocated-extents case), extents reported with exists == 0 are holes and
  // are skipped.
  if (ctx->with_base || exists) ctx->extents->emplace_back(offset, length);
  if (*ctx->callback && (*ctx->callback)()) {
    ctx->canceled = true;
    return -ECANCELED;
  }
  return 0;
}

// Update-watch callback: it only sets the flag; the existence query runs later on a reading
// thread, in check_still_exists_i.
void note_header_update(void* arg) { static_cast<std::atomic<bool>*>(arg)->store(true); }

}  // namespace

Ceph_Snapshot::Ceph_Snapshot() = default;

Ceph_Snapshot::~Ceph_Snapshot() { close(); }

void Ceph_Snapshot::close() {
  // The reader goes first, before the watch and the image it reads from are torn down.
  reader_.reset();  // waits for its reads in flight
  if (watching_) {
    int r = Librbd_Wrapper::instance().rbd_update_unwatch(image_, watch_handle_);
    if (r < 0) ACE_ERROR((LM_WARNING, "Failed to stop watching %s: %s.\n", uri().c_str(), error_text(r).c_str()));
    watching_ = false;
  }
  // Cleared so that a reopened handle does not inherit a removal seen on the previous one.
  header_changed_ = false;
  removed_ = false;
  if (image_ != nullptr) {
    details::close_image(image_, last_call_, uri());
    image_ = nullptr;
  }
  connection_.reset();
  pool_.clear();
  image_name_.clear();
  snapshot_name_.clear();
  size_ = 0;
}

std::string Ceph_Snapshot::uri() const {
  return std::string(URI_Components::SCHEME) + image_name_ + (snapshot_name_.empty() ? "" : "@" + snapshot_name_);
}

bool Ceph_Snapshot::open_i(const std::shared_ptr<details::Rados_Connection>& connection, const std::string& pool,
                           const std::string& image, const std::string& snapshot) {
  // Reopening an open handle first releases everything it held.
  close();
  image_name_ = pool + "/" + image;
  snapshot_name_ = snapshot;
  const std::string name = uri();
  rados_ioctx_t io = connection->io_context(pool);
  if (io == nullptr) return false;
  Librbd_Wrapper& rbd = Librbd_Wrapper::instance();
  // A null snapshot name opens the image's head.
  const char* snap = snapshot.empty() ? nullptr : snapshot.c_str();
  rbd_image_t handle = nullptr;
  // A snapshot is opened without librbd's read-only mode, whatever
  // `read_only` says: only then does librbd watch the image's header, which
  // tells us when the snapshot is removed. Its data stays read-only.
  bool watch = !snapshot.empty();
  // The fourth argument is librbd's read-only mode: false for a snapshot so that the header watch
  // works, true for a head.
  int r = details::open_image(io, image, snap, !watch, handle, last_call_);
  // Caps that refuse the writable open report EPERM or EACCES; the open is then retried read-only
  // and without the watch.
  if (watch && (r == -EPERM || r == -EACCES)) {
    ACE_ERROR((LM_WARNING, "Opening %s read-only (%s): its removal will not be noticed.\n", name.c_str(),
               error_text(r).c_str()));
    watch = false;
    r = details::open_image(io, image, snap, true, handle, last_call_);
  }
  if (r < 0) {
    ACE_ERROR((LM_ERROR, "Failed to open RBD snapshot %s: %s.\n", name.c_str(), error_text(r).c_str()));
    close();
    return false;
  }
  std::uint64_t size = 0;
  r = rbd.rbd_get_size(handle, &size);
  if (r < 0) {
    ACE_ERROR((LM_ERROR, "Failed to get the size of RBD snapshot %s: %s.\n", name.c_str(), error_text(r).c_str()));
    // handle is not yet stored in image_, so close() would not close it; it is closed here
    // explicitly.
    details::close_image(handle, last_call_, name);
    close();
    return false;
  }
  if (watch) {
    r = rbd.rbd_update_watch(handle, &watch_handle_, note_header_update, &header_changed_);
    if (r < 0) {
      ACE_ERROR((LM_ERROR, "Failed to watch %s: %s.\n", name.c_str(), error_text(r).c_str()));
      details::close_image(handle, last_call_, name);
      close();
      return false;
    }
    watching_ = true;
  }
  // Members are set only after every step has succeeded, so any failed open leaves the handle
  // closed.
  connection_ = connection;
  image_ = handle;
  pool_ = pool;
  size_ = size;
  // An image's head changes under us: no read-ahead there.
  reader_.reset(new details::Snapshot_Reader(handle, size, name, !snapshot.empty()));
  return true;
}

ssize_t Ceph_Snapshot::read(std::uint64_t offset, size_t length, void* buffer, int op_flags) {
  return read_i(offset, length, static_cast<char*>(buffer), nullptr, op_flags);
}

ssize_t Ceph_Snapshot::read_view(std::uint64_t offset, size_t length, void* buffer, const char*& data,
                                 int op_flags) {
  // data starts out pointing at buffer, for the case where the reader copies into it instead of
  // exposing its own bytes.
  data = static_cast<const char*>(buffer);
  return read_i(offset, length, static_cast<char*>(buffer), &data, op_flags);
}

ssize_t Ceph_Snapshot::read_i(std::uint64_t offset, size_t length, char* buffer, const char** view,
                              int op_flags) {
  // reader_ exists exactly while the handle is open, so it stands for is_open here.
  if (!reader_) {
    ACE_ERROR((LM_ERROR, "Failed to read an RBD snapshot: the snapshot is not open.\n"));
    return -EBADF;
  }
  // Once the removal is known, reads fail without calling librbd.
  if (removed_) return -ENOENT;
  // Not stamped: a refresh a read may start ends before the read's I/O.
  ssize_t r = view != nullptr ? reader_->read_view(offset, length, buffer, *view, op_flags)
                              : reader_->read(offset, length, buffer, op_flags);
  // Checked after the data arrived, so the answer covers it.
  if (r >= 0 && header_changed_.load(std::memory_order_relaxed) && !check_still_exists_i()) return -ENOENT;
  return r;
}

// Serialised by check_mutex_, so concurrent readers make one rbd_snap_exists call per announced
// change; exchange clears the flag, and a later notification sets it again for a fresh check.
bool Ceph_Snapshot::check_still_exists_i() {
  std::lock_guard<std::mutex> lock(check_mutex_);
  if (removed_) return false;
  // Another thread may already have handled this change.
  if (!header_changed_.exchange(false)) return true;
  bool exists = false;
  int r = Librbd_Wrapper::instance().rbd_snap_exists(image_, snapshot_name_.c_str(), &exists);
  details::stamp(last_call_);  // may have refreshed the image
  if (r < 0) {
    // A failed query fails this read but does not mark the snapshot removed.
    header_changed_ = true;  // ask again on the next read
    ACE_ERROR((LM_ERROR, "Failed to check that %s still exists: %s.\n", uri().c_str(), error_text(r).c_str()));
    return false;
  }
  if (!exists) {
    removed_ = true;
    ACE_ERROR((LM_ERROR, "Snapshot %s was removed while it was open.\n", uri().c_str()));
  }
  return exists;
}

void Ceph_Snapshot::set_read_ahead(size_t window, unsigned windows) {
  if (reader_) reader_->configure(window, windows);
}

void Ceph_Snapshot::plan_reads(std::vector<Block> extents) {
  if (reader_) reader_->plan(std::move(extents));
}

void Ceph_Snapshot::end_reads() {
  if (reader_) reader_->release();
}

bool Ceph_Snapshot::get_changed_blocks(const std::string& base, std::vector<Block>& blocks, int power,
                                       const Block& range, bool valid_data_only,
                                       const Cancel_Callback& callback) const {
  blocks.clear();
  if (image_ == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to list changed blocks: the snapshot is not open.\n"));
    return false;
  }
  // Powers 0 to 40 give blocks of 1 byte up to 1 TiB; align_and_merge receives the power as
  // unsigned.
  if (power < 0 || power > 40) {
    ACE_ERROR((LM_ERROR, "Failed to list changed blocks of %s: block power %d out of range [0, 40].\n",
               uri().c_str(), power));
    return false;
  }
  if (callback && callback()) {
    ACE_ERROR((LM_WARNING, "Listing of changed blocks of %s canceled.\n", uri().c_str()));
    return false;
  }
  // A range starting at or past the end is empty: success with no blocks.
  if (range.offset >= size_) return true;
  const std::uint64_t begin = range.offset;
  // Example: with size 100, range (90, 0) gives length 10, and range (90, 50) is clipped to 10 as
  // well.
  const std::uint64_t length = range.length == 0 ? size_ - begin : std::min(range.length, size_ - begin);
  std::vector<Block> extents;
  // Whole-range case: no librbd call, only the clipped range as one extent.
  if (base.empty() && !valid_data_only) {
    extents.emplace_back(begin, length);
  } else {
    Diff_Context ctx{&extents, !base.empty(), &callback, false};
    // include_parent is 1 and whole_object 0; a null base diffs from the image's creation, so only
    // allocated extents are reported.
    int r = Librbd_Wrapper::instance().rbd_diff_iterate2(image_, base.empty() ? nullptr : base.c_str(), begin,
                                                         length, 1, 0, collect_extent, &ctx);
    details::stamp(last_call_);
    // Checked before r, because librbd returns the callback's -ECANCELED as its own result; a
    // cancel is thus logged as a cancel, not a failure.
    if (ctx.canceled) {
      ACE_ERROR((LM_WARNING, "Listing of changed blocks of %s canceled.\n", uri().c_str()));
      return false;
    }
    if (r < 0) {
      if (base.empty()) {
        ACE_ERROR((LM_ERROR, "Failed to list the allocated blocks of %s: %s.\n", uri().c_str(),
                   error_text(r).c_str()));
      } else {
        ACE_ERROR((LM_ERROR, "Failed to list the blocks of %s changed since snapshot %s: %s.\n", uri().c_str(),
                   base.c_str(), error_text(r).c_str()));
      }
      return false;
    }
  }
  align_and_merge(extents, unsigned(power), size_);
  // The result is swapped in only on success, so blocks stays empty on every failing path.
  blocks.swap(extents);
  return true;
}

}  // namespace ceph
