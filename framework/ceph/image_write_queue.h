// Writes (and zeroing) to an open RBD image with several in flight.
//
// A synchronous write of a few MiB waits for every OSD that stores it
// before the caller can prepare the next; this queue starts each write
// asynchronously and returns, so the caller decodes the next data while
// librbd writes. The caller's bytes are free again when write() returns:
// librbd copies them itself unless the image's rbd_disable_zero_copy_writes
// is off, and only then (or when the setting cannot be read) does the
// queue copy them. At most `max_bytes` of writes and MAX_OPERATIONS
// operations are in flight: one that would pass either first waits for
// the oldest ones. The first failure is logged with its range; every later
// call then fails, and wait_all() reports it, so a caller never counts a
// failed write as done.
//
// A write past the image's end (its size when the queue was made) is
// refused whole: librbd would cut it short.
//
// One queue per thread; the image must stay open while writes are in
// flight (the destructor waits for them).
#ifndef FRAMEWORK_CEPH_IMAGE_WRITE_QUEUE_H
#define FRAMEWORK_CEPH_IMAGE_WRITE_QUEUE_H

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <rbd/librbd.h>

namespace ceph {

class Ceph_Image;

class Image_Write_Queue {
 public:
  // `op_flags` as for Ceph_Image::write; `max_bytes` at least one write's
  // length (a longer write goes alone).
  Image_Write_Queue(Ceph_Image& image, std::uint64_t max_bytes, int op_flags = 0);
  ~Image_Write_Queue();
  Image_Write_Queue(const Image_Write_Queue&) = delete;
  Image_Write_Queue& operator=(const Image_Write_Queue&) = delete;

  // Copies [data, data + length) and starts writing it at `offset`. False
  // when this or an earlier write failed (logged once).
  bool write(std::uint64_t offset, size_t length, const void* data);
  // Starts making [offset, offset + length) read as zeros (whole objects
  // released, parts of objects written with zeros). False as for write().
  // Operations in flight together are not ordered: the caller keeps them
  // apart, or waits in between.
  bool zero(std::uint64_t offset, std::uint64_t length);
  // Waits for every write started; false when any of them failed.
  bool wait_all();
  bool failed() const { return failed_; }
  // Whether the queue copies the bytes (librbd would not).
  bool copies() const { return copies_; }

 private:
  // Operations in flight at most, whatever their bytes.
  static const size_t MAX_OPERATIONS = 16;

  struct Pending {
    std::uint64_t offset = 0;
    size_t length = 0;
    std::uint64_t held = 0;  // bytes counted in flight
    bool zero = false;
    std::unique_ptr<char[]> data;
    size_t capacity = 0;
    rbd_completion_t completion = nullptr;
  };
  // Starts a write of `data`, or zeroing when it is null.
  bool start_i(std::uint64_t offset, size_t length, const char* data);
  // Waits for the oldest write and checks its result.
  void finish_oldest_i();

  Ceph_Image& image_;
  const std::uint64_t max_bytes_;
  const int op_flags_;
  const std::uint64_t size_;  // the image's, when the queue was made
  const bool copies_;
  std::deque<Pending> pending_;
  std::uint64_t in_flight_ = 0;
  std::vector<Pending> spare_;  // buffers of finished writes, for reuse
  bool failed_ = false;
};

}  // namespace ceph

#endif
