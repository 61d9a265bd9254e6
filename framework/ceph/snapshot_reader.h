// Read-ahead over one open RBD image handle, for Ceph_Snapshot::read.
//
// The backup reads a snapshot front to back in pieces of at most 64 KiB;
// librbd serves each synchronous read with its own round trip, which is a
// fraction of the throughput of large reads. When a read continues where
// the previous one ended, the reader keeps asynchronous reads ("windows")
// in flight ahead of it and serves the following reads from them. The
// distance read ahead grows with the length of the sequential run (up to
// `windows` × `window` bytes), so short extents cost little extra I/O.
// Windows never cross a multiple of `window` (4 MiB, the default RBD
// object), and at most `windows` buffers of `window` bytes exist per
// reader. A read that neither continues the run nor falls inside the
// windows is passed straight to librbd.
//
// A caller that knows which extents it will read (a chunk of changed or
// allocated blocks) says so with plan(): windows then follow those extents
// from the start, across the gaps between them, instead of growing with
// each sequential run; a run of 1 MiB extents would otherwise pay a round
// trip or more for every extent.
//
// Only for immutable data (a snapshot): windows are never invalidated.
// Thread-safe: reads may come from several threads; read-ahead reads are
// served under one mutex, direct reads run in parallel. A sequential
// stream per thread gets read-ahead only with one reader per thread.
#ifndef FRAMEWORK_CEPH_SNAPSHOT_READER_H
#define FRAMEWORK_CEPH_SNAPSHOT_READER_H

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <rbd/librbd.h>

#include "framework/storage/block.h"

namespace ceph {
namespace details {

class Snapshot_Reader {
 public:
  static const size_t DEFAULT_WINDOW = 4 << 20;
  static const unsigned DEFAULT_WINDOWS = 4;

  // `image` stays owned by the caller and must outlive the reader.
  // `read_ahead` false: every read goes straight to librbd.
  Snapshot_Reader(rbd_image_t image, std::uint64_t size, const std::string& name, bool read_ahead);
  ~Snapshot_Reader();

  // Window size (rounded up to 64 KiB) and count; 0 windows turns
  // read-ahead off. Waits for the reads in flight.
  void configure(size_t window, unsigned windows);

  // Ends a run of reads: waits for the reads in flight, frees every
  // buffer and forgets the plan. The next read starts afresh.
  void release();

  // Reads up to `length` bytes at `offset` into `buffer`: the count read
  // (short only at the end of the image, 0 at or past it) or a negative
  // errno (logged).
  ssize_t read(std::uint64_t offset, size_t length, char* buffer, int op_flags);

  // The same without a copy where it can: `data` points into the window
  // that holds every byte read (valid until the next call on this reader,
  // which keeps that window until then), or at `buffer`, where the bytes
  // were copied or read.
  ssize_t read_view(std::uint64_t offset, size_t length, char* buffer, const char*& data, int op_flags);

  // The extents the next reads will cover, ascending and apart (empty: no
  // plan). Reads outside the plan are still served, directly. Waits for the
  // reads in flight.
  void plan(std::vector<Block> extents);

 private:
  struct Window {
    std::uint64_t offset = 0;
    size_t length = 0;
    std::unique_ptr<char[]> data;
    rbd_completion_t completion = nullptr;
    ssize_t result = 0;
    std::uint64_t end() const { return offset + length; }
  };

  ssize_t read_i(std::uint64_t offset, size_t length, char* buffer, const char** view, int op_flags);
  ssize_t direct_read_i(std::uint64_t offset, size_t length, char* buffer, int op_flags) const;
  // Serves [offset, end) from the window holding all of it, if any: `view`
  // set and the count returned; 0 when no window holds it all; a negative
  // errno (logged, windows dropped) when that window's read failed.
  ssize_t view_i(std::uint64_t offset, std::uint64_t end, const char*& view);
  bool covers_i(std::uint64_t offset) const;
  // Copies [offset, end) from the windows (reading directly what they do
  // not hold) into `out`: the count or a negative errno.
  ssize_t copy_i(std::uint64_t offset, std::uint64_t end, char* out, int op_flags);
  // Starts windows from the end of the last one (or `from`) until `until`.
  void fill_i(std::uint64_t from, std::uint64_t until, size_t min_piece, int op_flags);
  // Starts windows along the plan from `from` (or the end of the last
  // window), each within one extent and one window-aligned range.
  void fill_plan_i(std::uint64_t from, int op_flags);
  // Starts the read of [offset, offset + length) as the last window.
  bool start_window_i(std::uint64_t offset, size_t length, int op_flags);
  // Waits for the window's read; false (not logged) when it failed.
  bool wait_i(Window& w);
  // Drops the windows that end at or before `offset` (all when `all`).
  void drop_i(std::uint64_t offset, bool all);

  rbd_image_t image_;
  const std::uint64_t size_;
  const std::string name_;
  const bool read_ahead_;

  std::mutex mutex_;
  size_t window_ = DEFAULT_WINDOW;
  unsigned max_windows_ = DEFAULT_WINDOWS;
  std::deque<Window> windows_;  // ascending; contiguous unless a plan is set
  std::vector<std::unique_ptr<char[]>> spare_;
  std::uint64_t next_ = 0;  // where the last read ended
  std::uint64_t run_ = 0;   // bytes read sequentially up to next_
  std::vector<Block> plan_;
  size_t plan_at_ = 0;  // the first extent not wholly in a window
};

}  // namespace details
}  // namespace ceph

#endif
