// One connection to a Ceph cluster as one client: the librados handle and
// the I/O contexts of the pools used through it, opened on first use. It is
// shared (std::shared_ptr) by the Ceph_Client that made it and by every
// image and snapshot opened through it, so those stay usable after the
// client object is gone; the last owner shuts the connection down.
//
// Thread-safe: io_context() may be called from many threads.
#ifndef FRAMEWORK_CEPH_RADOS_CONNECTION_H
#define FRAMEWORK_CEPH_RADOS_CONNECTION_H

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <rados/librados.h>

#include "framework/json/json.h"

namespace ceph {
namespace details {

class Rados_Connection {
 public:
  // Connects as client.<client_id> with the options of `config`, after
  // loading the Ceph libraries if nobody has. Null (logged) on failure.
  static std::shared_ptr<Rados_Connection> connect(const std::string& client_id, const json::Object& config,
                                                   bool ceph_log_to_stderr);
  ~Rados_Connection();

  // The I/O context of `pool`; null (logged) when the pool cannot be opened.
  rados_ioctx_t io_context(const std::string& pool);

  // A new I/O context of `pool` that the caller owns (and destroys with
  // rados_ioctx_destroy), for settings of its own such as a namespace.
  // Null with `error` (an errno value) when the pool cannot be opened.
  rados_ioctx_t new_io_context(const std::string& pool, int& error);

  // "client.<id>".
  const std::string& client_name() const { return client_name_; }

  // The value librados uses for option `key`. False (logged) when it does
  // not know the option.
  bool option(const std::string& key, std::string& value) const;

 private:
  Rados_Connection(rados_t cluster, const std::string& client_name)
      : cluster_(cluster), client_name_(client_name) {}
  Rados_Connection(const Rados_Connection&) = delete;
  Rados_Connection& operator=(const Rados_Connection&) = delete;

  rados_t cluster_;
  std::string client_name_;
  std::mutex mutex_;
  std::map<std::string, rados_ioctx_t> pools_;
};

// Text of a negative Ceph return code (an errno value).
std::string error_text(int r);

}  // namespace details
}  // namespace ceph

#endif
