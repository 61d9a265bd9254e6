// The librados C API, loaded with dlopen once per process. Callers go
// through instance() after a successful open(); each member below is a
// pointer to the C function of the same name.
//
// Thread-safety: open() may be called from any thread, any number of times;
// the first success loads the library and resolves every function, later
// calls return true at once. The pointers never change after that.
#ifndef FRAMEWORK_CEPH_LIBRADOS_WRAPPER_H
#define FRAMEWORK_CEPH_LIBRADOS_WRAPPER_H

#include <atomic>
#include <mutex>
#include <string>

#include <rados/librados.h>

// Every librados function the Ceph access layer calls.
#define CEPH_LIBRADOS_FUNCTIONS(X) \
  X(rados_version)                 \
  X(rados_create2)                 \
  X(rados_conf_set)                \
  X(rados_conf_get)                \
  X(rados_connect)                 \
  X(rados_shutdown)                \
  X(rados_ioctx_create)            \
  X(rados_ioctx_destroy)           \
  X(rados_lock_exclusive)          \
  X(rados_unlock)                  \
  X(rados_list_lockers)            \
  X(rados_break_lock)              \
  X(rados_getxattr)                \
  X(rados_setxattr)                \
  X(rados_rmxattr)                 \
  X(rados_ioctx_set_namespace)     \
  X(rados_read)                    \
  X(rados_write_full)              \
  X(rados_aio_create_completion2)  \
  X(rados_aio_write_full)          \
  X(rados_aio_wait_for_complete)   \
  X(rados_aio_get_return_value)    \
  X(rados_aio_release)             \
  X(rados_remove)                  \
  X(rados_stat)                    \
  X(rados_create_write_op)         \
  X(rados_release_write_op)        \
  X(rados_write_op_create)         \
  X(rados_write_op_write_full)     \
  X(rados_write_op_setxattr)       \
  X(rados_write_op_operate)        \
  X(rados_nobjects_list_open)      \
  X(rados_nobjects_list_next)      \
  X(rados_nobjects_list_close)

namespace ceph {

class Librados_Wrapper {
 public:
  static constexpr const char* DEFAULT_LIBRARY = "librados.so.2";

  static Librados_Wrapper& instance();

  // Loads the library `name` (default "librados.so.2") from `dir` (default:
  // the dynamic linker's search, so LD_LIBRARY_PATH decides). False, with
  // the missing library or symbol logged, when it cannot be loaded; a later
  // call tries again.
  bool open(const char* dir = nullptr, const char* name = nullptr);
  bool is_open() const { return opened_.load(std::memory_order_acquire); }
  // The file that was loaded (empty before open succeeds).
  const std::string& file() const { return file_; }

#define CEPH_DECLARE_POINTER(f) decltype(&::f) f = nullptr;
  CEPH_LIBRADOS_FUNCTIONS(CEPH_DECLARE_POINTER)
#undef CEPH_DECLARE_POINTER

 private:
  Librados_Wrapper() = default;
  Librados_Wrapper(const Librados_Wrapper&) = delete;
  Librados_Wrapper& operator=(const Librados_Wrapper&) = delete;

  std::mutex mutex_;
  std::atomic<bool> opened_{false};
  std::string file_;
};

}  // namespace ceph

#endif
