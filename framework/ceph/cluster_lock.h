// An exclusive lock on one RADOS object, held by one job of this process
// and renewed by a thread of its own, so that a holder that dies loses it
// once its time to live has passed. The lock's cookie names its owner: the
// host, the process (pid and start time, so a reused pid is told apart) and
// the job. A holder of this host whose process is gone is broken at once;
// a holder of another host only by the lock's expiry.
//
// The locked object may carry a few small attributes that its holder sets
// (state that must outlive a killed holder, read by the next one).
//
// Thread-safety: one thread uses an instance; renewal runs on an internal
// thread, and lost() may be read from any thread.
#ifndef FRAMEWORK_CEPH_CLUSTER_LOCK_H
#define FRAMEWORK_CEPH_CLUSTER_LOCK_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <rados/librados.h>

namespace ceph {

namespace details {
class Rados_Connection;
}

// Who holds a lock (or took a snapshot): a process of a host, for a job.
struct Lock_Owner {
  std::string host;
  long pid = 0;
  std::uint64_t start = 0;  // the process's start time, in clock ticks after boot
  std::string job;

  // "host|pid|start|job".
  std::string text() const;
  // From text(); false when `text` is not one.
  static bool parse(const std::string& text, Lock_Owner& owner);
  // This process, for `job`.
  static Lock_Owner self(const std::string& job);
  // True when the owner is a process of this host that no longer runs.
  bool gone_here() const;
  // True when the owner is this very process.
  bool is_self() const;
};

class Cluster_Lock {
 public:
  enum Result { TAKEN, BUSY, FAILED };

  Cluster_Lock() = default;
  ~Cluster_Lock();
  Cluster_Lock(const Cluster_Lock&) = delete;
  Cluster_Lock& operator=(const Cluster_Lock&) = delete;

  // Takes the lock for `job`, held `ttl_seconds` past each renewal. A lock
  // left by a process of this host that is gone is broken first. BUSY with
  // `holder` set when another owner holds it; FAILED (logged) when the
  // cluster cannot be asked.
  Result lock(const std::string& job, int ttl_seconds, Lock_Owner& holder);
  // Releases the lock (when held) and stops the renewal.
  void unlock();
  bool held() const { return held_; }
  // True once a renewal failed: the lock may be another owner's by now.
  bool lost() const { return lost_.load(); }
  const std::string& object_name() const { return oid_; }

  // Attributes of the locked object. A missing one gives true with `exists`
  // false; removing one that is not there succeeds.
  bool get_attr(const std::string& name, std::string& value, bool& exists) const;
  bool set_attr(const std::string& name, const std::string& value);
  bool remove_attr(const std::string& name);

 private:
  friend class Ceph_Client;
  bool open_i(const std::shared_ptr<details::Rados_Connection>& connection, const std::string& pool,
              const std::string& oid);
  int take_i(std::uint8_t flags);
  // The cookie and client of the current holder; false when none or unknown.
  bool holder_i(std::string& client, std::string& cookie) const;
  void renew_loop_i();

  std::shared_ptr<details::Rados_Connection> connection_;
  rados_ioctx_t io_ = nullptr;
  std::string pool_;
  std::string oid_;
  std::string cookie_;
  int ttl_ = 0;
  bool held_ = false;
  std::atomic<bool> lost_{false};
  std::thread renewer_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
};

}  // namespace ceph

#endif
