// The librbd C API, loaded with dlopen once per process. Callers go
// through instance() after a successful open(); each member below is a
// pointer to the C function of the same name.
//
// Thread-safety: open() may be called from any thread, any number of times;
// the first success loads the library and resolves every function, later
// calls return true at once. The pointers never change after that.
#ifndef FRAMEWORK_CEPH_LIBRBD_WRAPPER_H
#define FRAMEWORK_CEPH_LIBRBD_WRAPPER_H

#include <atomic>
#include <mutex>
#include <string>

#include <rbd/librbd.h>

// Every librbd function the Ceph access layer calls.
#define CEPH_LIBRBD_FUNCTIONS(X) \
  X(rbd_version) \
  X(rbd_create) \
  X(rbd_remove) \
  X(rbd_open) \
  X(rbd_open_read_only) \
  X(rbd_close) \
  X(rbd_get_size) \
  X(rbd_read2) \
  X(rbd_write2) \
  X(rbd_discard) \
  X(rbd_flush) \
  X(rbd_aio_create_completion) \
  X(rbd_aio_read2) \
  X(rbd_aio_write2) \
  X(rbd_aio_write_zeroes) \
  X(rbd_config_image_list) \
  X(rbd_config_image_list_cleanup) \
  X(rbd_aio_wait_for_complete) \
  X(rbd_aio_get_return_value) \
  X(rbd_aio_release) \
  X(rbd_snap_create) \
  X(rbd_snap_list) \
  X(rbd_snap_list_end) \
  X(rbd_snap_exists) \
  X(rbd_snap_remove) \
  X(rbd_snap_rollback_with_progress) \
  X(rbd_diff_iterate2) \
  X(rbd_update_watch) \
  X(rbd_update_unwatch) \
  X(rbd_metadata_get) \
  X(rbd_metadata_set) \
  X(rbd_metadata_remove)

namespace ceph {

class Librbd_Wrapper {
 public:
  static constexpr const char* DEFAULT_LIBRARY = "librbd.so.1";

  static Librbd_Wrapper& instance();

  // Loads the library `name` (default "librbd.so.1") from `dir` (default:
  // the dynamic linker's search, so LD_LIBRARY_PATH decides). False, with
  // the missing library or symbol logged, when it cannot be loaded; a later
  // call tries again.
  bool open(const char* dir = nullptr, const char* name = nullptr);
  bool is_open() const { return opened_.load(std::memory_order_acquire); }
  // The file that was loaded (empty before open succeeds).
  const std::string& file() const { return file_; }

#define CEPH_DECLARE_POINTER(f) decltype(&::f) f = nullptr;
  CEPH_LIBRBD_FUNCTIONS(CEPH_DECLARE_POINTER)
#undef CEPH_DECLARE_POINTER

 private:
  Librbd_Wrapper() = default;
  Librbd_Wrapper(const Librbd_Wrapper&) = delete;
  Librbd_Wrapper& operator=(const Librbd_Wrapper&) = delete;

  std::mutex mutex_;
  std::atomic<bool> opened_{false};
  std::string file_;
};

}  // namespace ceph

#endif
