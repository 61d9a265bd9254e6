#include "framework/ceph/image_write_queue.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <ace/Log_Msg.h>

#include "framework/ceph/ceph_image.h"
#include "framework/ceph/librbd_wrapper.h"
#include "framework/ceph/rados_connection.h"

namespace ceph {

using details::error_text;

namespace {

// True unless the image's rbd_disable_zero_copy_writes is known to be on:
// with it on, rbd_aio_write2 copies the caller's bytes before it returns.
bool must_copy(Ceph_Image& image, rbd_image_t handle) {
  if (handle == nullptr) return true;
  Librbd_Wrapper& rbd = Librbd_Wrapper::instance();
  int max = 256;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<rbd_config_option_t> options(static_cast<size_t>(max));
    int r = rbd.rbd_config_image_list(handle, options.data(), &max);
    if (r == -ERANGE) continue;  // `max` now holds the count needed
    if (r < 0) {
      ACE_ERROR((LM_WARNING, "Failed to read the configuration of RBD image %s: %s; writes are copied.\n",
                 image.image_name().c_str(), error_text(r).c_str()));
      return true;
    }
    bool copy = true;
    for (int i = 0; i < max; ++i) {
      if (std::strcmp(options[size_t(i)].name, "rbd_disable_zero_copy_writes") == 0) {
        copy = std::strcmp(options[size_t(i)].value, "true") != 0;
      }
    }
    rbd.rbd_config_image_list_cleanup(options.data(), max);
    return copy;
  }
  return true;
}

}  // namespace

Image_Write_Queue::Image_Write_Queue(Ceph_Image& image, std::uint64_t max_bytes, int op_flags)
    : image_(image),
      max_bytes_(max_bytes),
      op_flags_(op_flags),
      size_(image.is_open() ? image.size() : 0),
      copies_(must_copy(image, image.image_)) {}

Image_Write_Queue::~Image_Write_Queue() {
  // The buffers belong to librbd until their writes complete.
  while (!pending_.empty()) finish_oldest_i();
}

bool Image_Write_Queue::write(std::uint64_t offset, size_t length, const void* data) {
  return start_i(offset, length, static_cast<const char*>(data));
}

bool Image_Write_Queue::zero(std::uint64_t offset, std::uint64_t length) {
  return start_i(offset, static_cast<size_t>(length), nullptr);
}

bool Image_Write_Queue::start_i(std::uint64_t offset, size_t length, const char* data) {
  const char* verb = data != nullptr ? "write" : "zero";
  if (failed_) return false;
  if (length == 0) return true;
  if (image_.image_ == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to %s an RBD image: the image is not open.\n", verb));
    failed_ = true;
    return false;
  }
  if (offset > size_ || length > size_ - offset) {
    // librbd would cut the write short at the image's end: what is cut off
    // would be lost, so nothing of it is written.
    ACE_ERROR((LM_ERROR, "Failed to %s RBD image %s at offset %Q length %Q: the image ends at %Q.\n", verb,
               image_.image_name().c_str(), static_cast<ACE_UINT64>(offset), static_cast<ACE_UINT64>(length),
               static_cast<ACE_UINT64>(size_)));
    failed_ = true;
    return false;
  }
  // Zeroing holds no buffer: it counts only towards the operations.
  const std::uint64_t bytes_held = data != nullptr ? length : 0;
  while (!pending_.empty() && (in_flight_ + bytes_held > max_bytes_ || pending_.size() >= MAX_OPERATIONS)) {
    finish_oldest_i();
  }
  if (failed_) return false;

  Pending p;
  p.offset = offset;
  p.length = length;
  p.held = bytes_held;
  p.zero = data == nullptr;
  if (data != nullptr && copies_) {
    // Reuse a finished write's buffer when it is large enough.
    auto fit =
        std::find_if(spare_.begin(), spare_.end(), [length](const Pending& s) { return s.capacity >= length; });
    if (fit != spare_.end()) {
      p.data = std::move(fit->data);
      p.capacity = fit->capacity;
      spare_.erase(fit);
    } else {
      p.data.reset(new char[length]);
      p.capacity = length;
    }
    std::memcpy(p.data.get(), data, length);
    data = p.data.get();
  }

  Librbd_Wrapper& rbd = Librbd_Wrapper::instance();
  int r = rbd.rbd_aio_create_completion(nullptr, nullptr, &p.completion);
  if (r >= 0) {
    r = data != nullptr ? rbd.rbd_aio_write2(image_.image_, offset, length, data, p.completion, op_flags_)
                        : rbd.rbd_aio_write_zeroes(image_.image_, offset, length, p.completion, 0, 0);
    if (r < 0) rbd.rbd_aio_release(p.completion);
  }
  if (r < 0) {
    ACE_ERROR((LM_ERROR, "Failed to %s RBD image %s at offset %Q length %Q: %s.\n", verb,
               image_.image_name().c_str(), static_cast<ACE_UINT64>(offset), static_cast<ACE_UINT64>(length),
               error_text(r).c_str()));
    failed_ = true;
    return false;
  }
  in_flight_ += bytes_held;
  pending_.push_back(std::move(p));
  return true;
}

bool Image_Write_Queue::wait_all() {
  while (!pending_.empty()) finish_oldest_i();
  return !failed_;
}

void Image_Write_Queue::finish_oldest_i() {
  Pending p = std::move(pending_.front());
  pending_.pop_front();
  in_flight_ -= p.held;
  const char* verb = p.zero ? "zero" : "write";
  Librbd_Wrapper& rbd = Librbd_Wrapper::instance();
  rbd.rbd_aio_wait_for_complete(p.completion);
  ssize_t r = rbd.rbd_aio_get_return_value(p.completion);
  rbd.rbd_aio_release(p.completion);
  p.completion = nullptr;
  if (!failed_ && r < 0) {
    ACE_ERROR((LM_ERROR, "Failed to %s RBD image %s at offset %Q length %Q: %s.\n", verb,
               image_.image_name().c_str(), static_cast<ACE_UINT64>(p.offset), static_cast<ACE_UINT64>(p.length),
               error_text(int(r)).c_str()));
    failed_ = true;
  } else if (!failed_ && r > 0 && static_cast<std::uint64_t>(r) != p.length) {
    // An asynchronous write reports 0 or its whole length when it is done.
    ACE_ERROR((LM_ERROR, "Failed to %s RBD image %s at offset %Q length %Q: only %Q bytes were written.\n", verb,
               image_.image_name().c_str(), static_cast<ACE_UINT64>(p.offset), static_cast<ACE_UINT64>(p.length),
               static_cast<ACE_UINT64>(r)));
    failed_ = true;
  }
  // A buffer is kept for reuse while the kept ones and those in flight stay
  // within the bytes allowed in flight: the queue never holds more.
  if (!p.data) return;
  std::uint64_t kept = in_flight_;
  for (const Pending& s : spare_) kept += s.capacity;
  if (kept + p.capacity <= max_bytes_) spare_.push_back(std::move(p));
}

}  // namespace ceph
