// Rate limiting of one pool connection. The bucket fills at the rate in
// force and holds at most one second of it, so a connection may burst one
// second's worth after a pause and then keeps to the rate. Callers pass the
// clock in, which keeps the arithmetic testable; not thread-safe (one per
// connection).
#ifndef FRAMEWORK_STORAGE_TOKEN_BUCKET_H
#define FRAMEWORK_STORAGE_TOKEN_BUCKET_H

#include <cstdint>

class Token_Bucket {
 public:
  // Takes `bytes` at `now` (seconds of a monotonic clock) under `rate`
  // bytes per second and returns how long the caller must wait before the
  // bytes may move. rate 0 means unlimited: no wait, and the bucket starts
  // full when a limit comes back.
  double take(std::uint64_t bytes, std::uint64_t rate, double now);

  // Seconds of waiting handed out so far.
  double total_wait() const { return total_wait_; }

 private:
  double tokens_ = 0;
  double last_ = 0;
  std::uint64_t rate_ = 0;
  bool started_ = false;
  double total_wait_ = 0;
};

#endif
