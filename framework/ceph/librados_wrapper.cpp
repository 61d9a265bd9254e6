/*
 * Loads librados once per process and resolves each listed function into the singleton's pointers.
 * An atomic flag marks success only after every pointer and the file name are set.
 */
#include "framework/ceph/librados_wrapper.h"

#include <ace/Log_Msg.h>

#include "framework/ceph/library_loader.h"

namespace ceph {

Librados_Wrapper& Librados_Wrapper::instance() {
  static Librados_Wrapper wrapper;
  return wrapper;
}

bool Librados_Wrapper::open(const char* dir, const char* name) {
  // The check without the lock serves the common case. The check under the lock makes two racing
  // first calls load only once.
  if (is_open()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (is_open()) return true;

  std::string file = details::library_file(dir, name, DEFAULT_LIBRARY);
  void* handle = details::load_library(file);
  if (handle == nullptr) return false;

  bool complete = true;
#define CEPH_RESOLVE(f)                                                             \
  f = reinterpret_cast<decltype(f)>(details::find_symbol(handle, #f, file)); \
  complete = complete && f != nullptr;
  CEPH_LIBRADOS_FUNCTIONS(CEPH_RESOLVE)
#undef CEPH_RESOLVE
  if (!complete) {
// Clearing every pointer after a missing symbol leaves no half-filled set for a later open()
// retry.
#define CEPH_RESET(f) f = nullptr;
    CEPH_LIBRADOS_FUNCTIONS(CEPH_RESET)
#undef CEPH_RESET
    ACE_ERROR((LM_ERROR, "Failed to load %s: the library lacks functions it must provide.\n", file.c_str()));
    return false;
  }
  int major = 0, minor = 0, extra = 0;
  rados_version(&major, &minor, &extra);
  ACE_DEBUG((LM_DEBUG, "Loaded %s (librados %d.%d.%d).\n", file.c_str(), major, minor, extra));
  file_ = file;
  // This release pairs with is_open()'s acquire, so a thread that sees true also sees the pointers
  // and file_.
  opened_.store(true, std::memory_order_release);
  return true;
}

}  // namespace ceph
