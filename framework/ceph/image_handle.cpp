/*
 * Opens librbd image handles and stamps the time of each open. Closing sleeps until SETTLE_TIME
 * has passed since the caller's last stamp.
 */
#include "framework/ceph/image_handle.h"

#include <thread>

#include <ace/Log_Msg.h>

#include "framework/ceph/librbd_wrapper.h"
#include "framework/ceph/rados_connection.h"

namespace ceph {
namespace details {

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int open_image(rados_ioctx_t io, const std::string& image, const char* snap, bool read_only,
               rbd_image_t& handle, std::atomic<std::int64_t>& last_call) {
  Librbd_Wrapper& rbd = Librbd_Wrapper::instance();
  handle = nullptr;
  int r = read_only ? rbd.rbd_open_read_only(io, image.c_str(), &handle, snap)
                    : rbd.rbd_open(io, image.c_str(), &handle, snap);
  // The stamp is taken whether or not the open succeeded.
  stamp(last_call);
  // On failure the handle stays null, so callers may test it instead of the result.
  if (r < 0) handle = nullptr;
  return r;
}

void close_image(rbd_image_t handle, const std::atomic<std::int64_t>& last_call, const std::string& name) {
  // E.g. with a last stamp at t: a close at t + 30 ms sleeps 70 ms, and a close at t + 150 ms does
  // not sleep.
  std::int64_t settled = last_call.load(std::memory_order_relaxed) +
                         std::chrono::duration_cast<std::chrono::nanoseconds>(SETTLE_TIME).count();
  std::int64_t now = steady_ns();
  if (now < settled) std::this_thread::sleep_for(std::chrono::nanoseconds(settled - now));
  int r = Librbd_Wrapper::instance().rbd_close(handle);
  if (r < 0) ACE_ERROR((LM_WARNING, "Failed to close RBD image %s: %s.\n", name.c_str(), error_text(r).c_str()));
}

}  // namespace details
}  // namespace ceph
