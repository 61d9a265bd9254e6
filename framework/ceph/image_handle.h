// Opening and closing librbd image handles.
//
// librbd 16 finishes an open, and any refresh of an image's state, on one
// of its own threads: it wakes the caller and only then takes the image's
// state lock once more. An image closed right after such a step can be
// freed before that thread gets the lock (seen as aborts in the tests,
// with opens closed within microseconds on a loaded machine). Callers
// therefore note the time of every librbd call on a handle that may end
// with such a step (opening, snapshot and metadata calls; not reads,
// whose I/O follows any refresh they start), and close_image() waits
// until the last one is SETTLE_TIME old.
#ifndef FRAMEWORK_CEPH_IMAGE_HANDLE_H
#define FRAMEWORK_CEPH_IMAGE_HANDLE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <rbd/librbd.h>

namespace ceph {
namespace details {

constexpr std::chrono::milliseconds SETTLE_TIME{100};

// Nanoseconds of the steady clock, for "last call" stamps.
std::int64_t steady_ns();

inline void stamp(std::atomic<std::int64_t>& last_call) { last_call.store(steady_ns(), std::memory_order_relaxed); }

// rbd_open (or rbd_open_read_only) of `image` at snapshot `snap` (null: the
// head): librbd's result, `handle` set on success. Stamps `last_call`.
int open_image(rados_ioctx_t io, const std::string& image, const char* snap, bool read_only,
               rbd_image_t& handle, std::atomic<std::int64_t>& last_call);

// Waits for SETTLE_TIME after `last_call`, then rbd_close; a failure is
// logged as a warning with `name`.
void close_image(rbd_image_t handle, const std::atomic<std::int64_t>& last_call, const std::string& name);

}  // namespace details
}  // namespace ceph

#endif
