/*
 * Opens RBD images, snapshots and cluster locks through one RADOS connection per client, which
 * connection_i() creates on first need. Clients with the same id, options and log flag reuse one
 * live connection through a process-wide registry of weak pointers, so a connection lives only as
 * long as something holds it. Each open call first checks its name, then gets the connection, then
 * hands it to the target's open_i.
 */
#include "framework/ceph/ceph_client.h"

#include <iterator>
#include <map>

#include <ace/Log_Msg.h>

#include "framework/ceph/cluster_lock.h"
#include "framework/ceph/librbd_wrapper.h"
#include "framework/ceph/rados_connection.h"
#include "framework/ceph/uri_components.h"

namespace ceph {

namespace {

// Parses an image name for open_image, create_image and remove_image.
bool parse_image_name(const std::string& name, URI_Components& uri) {
  // URI_Components decides which forms parse; only a result of type IMAGE is accepted here, so a
  // snapshot URI is refused.
  if (!uri.parse(name) || uri.type() != URI_Components::IMAGE) {
    ACE_ERROR((LM_ERROR, "Invalid RBD image name '%s', expected pool/image.\n", name.c_str()));
    return false;
  }
  return true;
}

}  // namespace

Ceph_Client::Ceph_Client(const std::string& client_id, const json::Object& config, bool ceph_log_to_stderr)
    : client_id_(client_id), config_(config), ceph_log_to_stderr_(ceph_log_to_stderr) {}

Ceph_Client::Ceph_Client(const std::string& client_id, const Ceph_Config& config, bool ceph_log_to_stderr)
    : Ceph_Client(client_id, config.options(), ceph_log_to_stderr) {}

Ceph_Client::~Ceph_Client() = default;

std::shared_ptr<details::Rados_Connection> Ceph_Client::connection_i() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A client that already holds its connection never touches the registry.
  if (connection_) return connection_;
  // Clients of one cluster, as one Ceph user with the same options, share
  // one live connection in the process: a connection costs its own threads,
  // buffers and a round of authentication.
  static std::mutex shared_mutex;
  static std::map<std::string, std::weak_ptr<details::Rados_Connection>> shared;
  // The key joins id, serialised options and log flag with newlines, e.g. "admin\n{...}\n0", so
  // two clients share a connection only when all three match.
  const std::string key = client_id_ + '\n' + json::dump(config_) + (ceph_log_to_stderr_ ? "\n1" : "\n0");
  // This lock is taken while mutex_ is held, so the order is always the client's mutex first, then
  // the registry's.
  std::lock_guard<std::mutex> shared_lock(shared_mutex);
  // Expired entries are pruned on each pass through here, so the map drops the keys of connections
  // nobody holds any more.
  for (auto it = shared.begin(); it != shared.end();) {
    it = it->second.expired() ? shared.erase(it) : std::next(it);
  }
  auto found = shared.find(key);
  // lock() can still give null if the last holder lets go after pruning; the connect below covers
  // that case.
  if (found != shared.end()) connection_ = found->second.lock();
  if (!connection_) {
    connection_ = details::Rados_Connection::connect(client_id_, config_, ceph_log_to_stderr_);
    // Only a successful connection is registered; a failure leaves connection_ null, so a later
    // call tries again.
    if (connection_) shared[key] = connection_;
  }
  return connection_;
}

bool Ceph_Client::connect() { return connection_i() != nullptr; }

bool Ceph_Client::is_connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_ != nullptr;
}

bool Ceph_Client::open_image(const std::string& name, Ceph_Image& image, bool read_only) {
  // The target is closed first, so on any failure it is left closed rather than still holding an
  // earlier image.
  image.close();
  URI_Components uri;
  if (!parse_image_name(name, uri)) return false;
  auto connection = connection_i();
  if (!connection) return false;
  return image.open_i(connection, uri.pool(), uri.image(), read_only);
}

bool Ceph_Client::open_lock(const std::string& pool, const std::string& oid, Cluster_Lock& lock) {
  if (pool.empty() || oid.empty()) {
    ACE_ERROR((LM_ERROR, "Invalid lock object '%s/%s'.\n", pool.c_str(), oid.c_str()));
    return false;
  }
  auto connection = connection_i();
  if (!connection) return false;
  return lock.open_i(connection, pool, oid);
}

bool Ceph_Client::open_snapshot(const std::string& uri_text, Ceph_Snapshot& snapshot, bool read_only) {
  snapshot.close();
  // Only INVALID is refused, so a plain image URI passes as well; Ceph_Snapshot::open_i decides
  // how to open that.
  URI_Components uri(uri_text);
  if (uri.type() == URI_Components::INVALID) {
    ACE_ERROR((LM_ERROR, "Invalid RBD snapshot URI '%s', expected ceph://pool/image@snap.\n", uri_text.c_str()));
    return false;
  }
  auto connection = connection_i();
  if (!connection) return false;
  return snapshot.open_i(connection, uri.pool(), uri.image(), uri.snapshot());
}

bool Ceph_Client::create_image(const std::string& name, std::uint64_t size, int order) {
  URI_Components uri;
  if (!parse_image_name(name, uri)) return false;
  auto connection = connection_i();
  if (!connection) return false;
  rados_ioctx_t io = connection->io_context(uri.pool());
  if (io == nullptr) return false;
  // rbd_create takes the order by pointer; 0 leaves the choice to the cluster.
  int r = Librbd_Wrapper::instance().rbd_create(io, uri.image().c_str(), size, &order);
  if (r < 0) {
    ACE_ERROR((LM_ERROR, "Failed to create RBD image %s: %s.\n", name.c_str(), details::error_text(r).c_str()));
    return false;
  }
  return true;
}

bool Ceph_Client::remove_image(const std::string& name) {
  URI_Components uri;
  if (!parse_image_name(name, uri)) return false;
  auto connection = connection_i();
  if (!connection) return false;
  rados_ioctx_t io = connection->io_context(uri.pool());
  if (io == nullptr) return false;
  // librbd refuses an image that still has snapshots, and that error is logged with librbd's text
  // like any other.
  int r = Librbd_Wrapper::instance().rbd_remove(io, uri.image().c_str());
  if (r < 0) {
    ACE_ERROR((LM_ERROR, "Failed to remove RBD image %s: %s.\n", name.c_str(), details::error_text(r).c_str()));
    return false;
  }
  return true;
}

}  // namespace ceph
