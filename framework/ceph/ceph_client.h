// A client of one Ceph cluster: connects as client.<id> with a set of
// Ceph options and opens RBD images and snapshots by name.
//
// The options are a JSON object of strings (Ceph_Config::options(), or the
// configuration the module derives for a storage server): "mon_host",
// "key" or "keyring", and any other librados option. Client-side caching
// is off unless the options turn it on ("rbd_cache"); options librados
// does not know (such as "client_cache") are ignored.
//
// The connection is made on first use and shared with every image and
// snapshot opened, which may outlive the client. Pool I/O contexts are
// opened on demand and kept. Thread-safe.
#ifndef FRAMEWORK_CEPH_CEPH_CLIENT_H
#define FRAMEWORK_CEPH_CEPH_CLIENT_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "framework/ceph/ceph_config.h"
#include "framework/ceph/ceph_image.h"
#include "framework/ceph/ceph_snapshot.h"
#include "framework/json/json.h"

namespace ceph {

namespace details {
class Rados_Connection;
}

class Cluster_Lock;

class Ceph_Client {
 public:
  // `client_id` is the name after "client." ("admin"). With
  // `ceph_log_to_stderr` the Ceph libraries' own log goes to stderr.
  Ceph_Client(const std::string& client_id, const json::Object& config, bool ceph_log_to_stderr = false);
  Ceph_Client(const std::string& client_id, const Ceph_Config& config, bool ceph_log_to_stderr = false);
  ~Ceph_Client();
  Ceph_Client(const Ceph_Client&) = delete;
  Ceph_Client& operator=(const Ceph_Client&) = delete;

  // Connects now; the open calls do it when needed. False (logged) on
  // failure; a later call tries again.
  bool connect();
  bool is_connected() const;
  const std::string& client_id() const { return client_id_; }

  // Opens the head of image "pool/image" (or "ceph://pool/image").
  bool open_image(const std::string& name, Ceph_Image& image, bool read_only);
  // Opens snapshot "ceph://pool/image@snap" (the prefix may be left out).
  // A snapshot's data is read-only whatever `read_only` says (see
  // ceph_snapshot.h for how it is opened). An image URI opens the image's
  // head as a read-only view without read-ahead, for listing changes up
  // to now.
  bool open_snapshot(const std::string& uri, Ceph_Snapshot& snapshot, bool read_only);

  // Creates image "pool/image" of `size` bytes with objects of 2^`order`
  // bytes (0: the cluster default).
  bool create_image(const std::string& name, std::uint64_t size, int order = 0);
  // Removes image "pool/image"; it must have no snapshots.
  bool remove_image(const std::string& name);

  // Makes `lock` the lock of RADOS object `oid` in `pool` (not taken yet).
  bool open_lock(const std::string& pool, const std::string& oid, Cluster_Lock& lock);

 private:
  std::shared_ptr<details::Rados_Connection> connection_i();

  const std::string client_id_;
  const json::Object config_;  // may hold the key: never logged
  const bool ceph_log_to_stderr_;
  mutable std::mutex mutex_;
  std::shared_ptr<details::Rados_Connection> connection_;
};

}  // namespace ceph

#endif
