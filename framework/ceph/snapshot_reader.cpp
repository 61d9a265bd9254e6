/*
 * Serves reads of one RBD image either straight through librbd or from a deque of asynchronous
 * reads started ahead of them. read_i picks between following a plan (fill_plan_i) and growing
 * with a sequential run (fill_i); both start windows through start_window_i. The serve step then
 * either views or copies, drops spent windows and refills. Window buffers are recycled through
 * spare_. Every path that discards windows first waits for their reads, since librbd writes into
 * the buffers until then.
 */
#include "framework/ceph/snapshot_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <ace/Log_Msg.h>

#include "framework/ceph/librbd_wrapper.h"
#include "framework/ceph/rados_connection.h"

namespace ceph {
namespace details {

namespace {
// Floor and granularity of the window size: configure rounds every window size up to a multiple of
// this.
const size_t MIN_WINDOW = 64 << 10;
}

Snapshot_Reader::Snapshot_Reader(rbd_image_t image, std::uint64_t size, const std::string& name,
                                 bool read_ahead)
    : image_(image), size_(size), name_(name), read_ahead_(read_ahead) {}

Snapshot_Reader::~Snapshot_Reader() {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_i(0, true);
}

void Snapshot_Reader::configure(size_t window, unsigned windows) {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_i(0, true);
  // The spare buffers have the old window size, so they are freed rather than reused for possibly
  // larger windows.
  spare_.clear();
  // Example: window 100000 gives (100000 + 65535) / 65536 = 2, so 131072; window 0 gives 0 and is
  // raised to 65536.
  window_ = std::max(MIN_WINDOW, (window + MIN_WINDOW - 1) / MIN_WINDOW * MIN_WINDOW);
  max_windows_ = windows;
  plan_at_ = 0;
}

void Snapshot_Reader::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_i(0, true);
  spare_.clear();
  plan_.clear();
  plan_at_ = 0;
  // With next_ at 0, only a read at offset 0 continues a run afterwards.
  next_ = 0;
  run_ = 0;
}

void Snapshot_Reader::plan(std::vector<Block> extents) {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_i(0, true);
  plan_.clear();
  for (const Block& b : extents) {
    // Empty extents and those at or past the image end are skipped and the rest clipped: with size
    // 10 MiB, extent (9 MiB, 4 MiB) becomes (9 MiB, 1 MiB).
    if (b.length == 0 || b.offset >= size_) continue;
    Block e(b.offset, std::min(b.length, size_ - b.offset));
    // Ascending and apart, as promised; anything else ends the plan there.
    if (!plan_.empty() && e.offset < plan_.back().end()) break;
    // Example: (0, 1 MiB) then (512 KiB, 1 MiB) keeps only the first extent.
    plan_.push_back(e);
  }
  plan_at_ = 0;
}

// Touches no mutable state, so read_i can call it after unlocking and direct reads from several
// threads overlap.
ssize_t Snapshot_Reader::direct_read_i(std::uint64_t offset, size_t length, char* buffer, int op_flags) const {
  ssize_t r = Librbd_Wrapper::instance().rbd_read2(image_, offset, length, buffer, op_flags);
  if (r < 0) {
    ACE_ERROR((LM_ERROR, "Failed to read %s at offset %Q length %Q: %s.\n", name_.c_str(),
               static_cast<ACE_UINT64>(offset), static_cast<ACE_UINT64>(length), error_text(int(r)).c_str()));
  }
  return r;
}

ssize_t Snapshot_Reader::read(std::uint64_t offset, size_t length, char* buffer, int op_flags) {
  return read_i(offset, length, buffer, nullptr, op_flags);
}

ssize_t Snapshot_Reader::read_view(std::uint64_t offset, size_t length, char* buffer, const char*& data,
                                   int op_flags) {
  // data starts at buffer so that a copy or direct read leaves it pointing at the bytes read;
  // view_i moves it into a window.
  data = buffer;
  return read_i(offset, length, buffer, &data, op_flags);
}

ssize_t Snapshot_Reader::read_i(std::uint64_t offset, size_t length, char* buffer, const char** view,
                                int op_flags) {
  // Returns 0 without touching the windows or the run state.
  if (length == 0 || offset >= size_) return 0;
  length = static_cast<size_t>(std::min<std::uint64_t>(length, size_ - offset));
  const std::uint64_t end = offset + length;

  std::unique_lock<std::mutex> lock(mutex_);
  // Served from the windows: straight out of the one holding it all when
  // the caller takes a view (that window stays until the next call: only
  // those before it are dropped), else copied.
  auto serve = [&](auto&& refill) -> ssize_t {
    // A negative result from view_i skips the copy and is returned as it is.
    ssize_t r = view != nullptr ? view_i(offset, end, *view) : 0;
    const bool viewed = r > 0;
    if (r == 0) r = copy_i(offset, end, buffer, op_flags);
    if (r >= 0) {
      drop_i(viewed ? offset : end, false);
      // Refilling after the drop lets the freed slots under max_windows_ take new windows.
      refill();
    }
    return r;
  };
  // With a plan the run test is bypassed: windows follow the extents whatever the order of the
  // reads.
  if (read_ahead_ && max_windows_ != 0 && !plan_.empty()) {
    next_ = end;
    // Windows wholly before this read go first, so their slots can hold the extents it needs.
    drop_i(offset, false);
    fill_plan_i(offset, op_flags);
    return serve([&] { fill_plan_i(end, op_flags); });
  }
  const bool sequential = offset == next_;
  const bool covered = covers_i(offset);
  run_ = sequential ? run_ + length : length;
  next_ = end;
  // A read breaking the run, or at least a window long, goes direct unless a window covers its
  // offset, so one-off and large reads cost no extra I/O.
  if (!read_ahead_ || max_windows_ == 0 || (!covered && (!sequential || length >= window_))) {
    lock.unlock();
    return direct_read_i(offset, length, buffer, op_flags);
  }

  // Keep as much in flight beyond this read as was read in this run.
  const std::uint64_t ahead = std::min<std::uint64_t>(run_, std::uint64_t(window_) * max_windows_);
  // When offset lies outside the windows, they are all dropped, since they cannot serve this run.
  drop_i(offset, !covered);
  // First read of 64 KiB at 0: fill_i(0, 128 KiB, 64 KiB) starts one 128 KiB window holding this
  // read and the next.
  fill_i(offset, end + ahead, length, op_flags);
  return serve([&] { fill_i(end, end + ahead, length, op_flags); });
}

ssize_t Snapshot_Reader::view_i(std::uint64_t offset, std::uint64_t end, const char*& view) {
  for (Window& w : windows_) {
    // Windows ascend, so once one starts past offset no later one can hold it.
    if (w.offset > offset) break;
    if (end > w.end()) continue;
    if (!wait_i(w)) {
      ssize_t r = w.result;
      ACE_ERROR((LM_ERROR, "Failed to read %s at offset %Q length %Q: %s.\n", name_.c_str(),
                 static_cast<ACE_UINT64>(w.offset), static_cast<ACE_UINT64>(w.length),
                 error_text(int(r)).c_str()));
      drop_i(0, true);
      return r;
    }
    view = w.data.get() + (offset - w.offset);
    return ssize_t(end - offset);
  }
  return 0;
}

ssize_t Snapshot_Reader::copy_i(std::uint64_t offset, std::uint64_t end, char* out, int op_flags) {
  std::uint64_t pos = offset;
  auto it = windows_.begin();
  while (pos < end) {
    while (it != windows_.end() && it->end() <= pos) ++it;
    if (it == windows_.end() || it->offset > pos) {
      // No window for this part (all windows busy ahead of a long read, or
      // a part the plan leaves out): read up to the next window directly.
      std::uint64_t stop = it == windows_.end() ? end : std::min(end, it->offset);
      ssize_t r = direct_read_i(pos, size_t(stop - pos), out, op_flags);
      if (r < 0) return r;
      // Zero bytes from librbd ends the copy with the count so far.
      if (r == 0) break;
      pos += std::uint64_t(r);
      out += r;
      continue;
    }
    if (!wait_i(*it)) {
      ssize_t r = it->result;
      ACE_ERROR((LM_ERROR, "Failed to read %s at offset %Q length %Q: %s.\n", name_.c_str(),
                 static_cast<ACE_UINT64>(it->offset), static_cast<ACE_UINT64>(it->length),
                 error_text(int(r)).c_str()));
      drop_i(0, true);
      // Bytes already copied are discarded; only the error is returned.
      return r;
    }
    size_t n = size_t(std::min(end, it->end()) - pos);
    std::memcpy(out, it->data.get() + (pos - it->offset), n);
    pos += n;
    out += n;
  }
  return ssize_t(pos - offset);
}

bool Snapshot_Reader::covers_i(std::uint64_t offset) const {
  return !windows_.empty() && offset >= windows_.front().offset && offset < windows_.back().end();
}

void Snapshot_Reader::fill_i(std::uint64_t from, std::uint64_t until, size_t min_piece, int op_flags) {
  // Continuing from the last window keeps the windows contiguous; from applies only when none
  // exist.
  std::uint64_t at = windows_.empty() ? from : windows_.back().end();
  until = std::min(until, size_);
  while (windows_.size() < max_windows_ && at < until) {
    // Example with 4 MiB windows, at 3 MiB and until 10 MiB: windows 3 to 4, 4 to 8 and 8 to 10
    // MiB; min_piece keeps a piece at least as long as the read unless a bound cuts it.
    std::uint64_t piece = std::min<std::uint64_t>(window_, std::max<std::uint64_t>(until - at, min_piece));
    std::uint64_t boundary = (at / window_ + 1) * window_;
    std::uint64_t stop = std::min({at + piece, boundary, size_});
    // A failed start stops filling; copy_i reads that part directly.
    if (!start_window_i(at, size_t(stop - at), op_flags)) return;
    at = stop;
  }
}

void Snapshot_Reader::fill_plan_i(std::uint64_t from, int op_flags) {
  std::uint64_t at = windows_.empty() ? from : std::max(from, windows_.back().end());
  while (plan_at_ < plan_.size() && plan_[plan_at_].end() <= at) ++plan_at_;
  while (plan_at_ < plan_.size() && windows_.size() < max_windows_) {
    const Block& e = plan_[plan_at_];
    std::uint64_t start = std::max(at, e.offset);
    std::uint64_t boundary = (start / window_ + 1) * window_;
    // Example with 4 MiB windows and extent (3 MiB, 6 MiB): windows 3 to 4, 4 to 8 and 8 to 9 MiB.
    std::uint64_t stop = std::min({e.end(), boundary, start + window_});
    if (!start_window_i(start, size_t(stop - start), op_flags)) return;
    at = stop;
    // A partly started extent keeps plan_at_, so the next call resumes inside it.
    if (stop == e.end()) ++plan_at_;
  }
}

bool Snapshot_Reader::start_window_i(std::uint64_t offset, size_t length, int op_flags) {
  Librbd_Wrapper& rbd = Librbd_Wrapper::instance();
  Window w;
  w.offset = offset;
  w.length = length;
  // Callers never ask for more than window_ bytes, so any spare buffer fits.
  if (!spare_.empty()) {
    w.data = std::move(spare_.back());
    spare_.pop_back();
  } else {
    w.data.reset(new char[window_]);
  }
  int r = rbd.rbd_aio_create_completion(nullptr, nullptr, &w.completion);
  if (r >= 0) {
    r = rbd.rbd_aio_read2(image_, w.offset, w.length, w.data.get(), w.completion, op_flags);
    // No window will own this completion, so it is released here.
    if (r < 0) rbd.rbd_aio_release(w.completion);
  }
  if (r < 0) {
    // Not fatal: the part is read directly when it is needed.
    ACE_ERROR((LM_WARNING, "Failed to start a read of %s at offset %Q: %s.\n", name_.c_str(),
               static_cast<ACE_UINT64>(offset), error_text(r).c_str()));
    spare_.push_back(std::move(w.data));
    return false;
  }
  windows_.push_back(std::move(w));
  return true;
}

bool Snapshot_Reader::wait_i(Window& w) {
  // A null completion means the result is already stored, so later waits return it again.
  if (w.completion != nullptr) {
    Librbd_Wrapper& rbd = Librbd_Wrapper::instance();
    rbd.rbd_aio_wait_for_complete(w.completion);
    w.result = rbd.rbd_aio_get_return_value(w.completion);
    rbd.rbd_aio_release(w.completion);
    w.completion = nullptr;
    if (w.result >= 0 && size_t(w.result) < w.length) {
      // A window never passes the image's end and librbd reads holes as
      // zeros, so a short count means data that did not arrive: an error,
      // never zeros in its place.
      ACE_ERROR((LM_ERROR, "Short read of %s at offset %Q: %Q of %Q bytes.\n", name_.c_str(),
                 static_cast<ACE_UINT64>(w.offset), static_cast<ACE_UINT64>(w.result),
                 static_cast<ACE_UINT64>(w.length)));
      w.result = -EIO;
    }
  }
  return w.result >= 0;
}

void Snapshot_Reader::drop_i(std::uint64_t offset, bool all) {
  while (!windows_.empty() && (all || windows_.front().end() <= offset)) {
    Window& w = windows_.front();
    wait_i(w);  // the buffer belongs to librbd until its read completes
    // At most max_windows_ buffers are kept spare; the rest are freed with their window.
    if (spare_.size() < max_windows_) spare_.push_back(std::move(w.data));
    windows_.pop_front();
  }
}

}  // namespace details
}  // namespace ceph
