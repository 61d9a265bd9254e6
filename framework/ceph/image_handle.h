// Opening and closing librbd image handles.
//
// What the closing wait guards: librbd 16 (Debian's 16.2.15, librbd.so.1
// 1.16.0, the version the tests run) ends an open, and any refresh of an
// image's state, in ImageState::complete_action_unlock() on one of its own
// threads: it completes the waiting caller first and only then takes the
// ImageState lock once more to start the next queued action. An image
// closed (and freed) in that window leaves that thread locking freed
// memory. The window is a few instructions wide; it was seen as aborts in
// the changed-block tests on a loaded machine, where a snapshot is opened
// and closed with nothing in between, but later runs without the wait
// (tests/ceph/ceph_close_test.cpp with thousands of open, write, snapshot
// and close cycles on busy cores) did not show it again. Callers note the
// time of every librbd call on a handle that may end with such a step
// (opening, snapshot and metadata calls; not reads, whose I/O follows any
// refresh they start), and close_image() waits until the last one is
// SETTLE_TIME old: a handle closed later than that pays nothing. Drop the
// wait only with a librbd whose complete_action_unlock() no longer touches
// the image after completing its caller.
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
