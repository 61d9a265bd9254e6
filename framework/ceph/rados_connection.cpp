#include "framework/ceph/rados_connection.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include <ace/Log_Msg.h>

#include "framework/ceph/librados_wrapper.h"
#include "framework/ceph/librbd_wrapper.h"

namespace ceph {
namespace details {

namespace {

// Options applied before the caller's, so the caller (the storage
// server's Ceph configuration) may override them: no client-side caching,
// and no endless wait on a dead cluster. librados waits five minutes for
// the monitors when connecting, and forever for a monitor command or an
// OSD operation (a read of a stuck placement group): each is bounded here,
// and an operation past its bound fails with ETIMEDOUT.
const char* const DEFAULT_OPTIONS[][2] = {
    {"rbd_cache", "false"},
    {"client_mount_timeout", "30"},
    {"rados_mon_op_timeout", "60"},
    {"rados_osd_op_timeout", "120"},
};

bool option_text(const json::Value& v, std::string& text) {
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_boolean()) {
    text = v.get<bool>() ? "true" : "false";
  } else if (v.is_number()) {
    text = v.dump();
  } else {
    return false;
  }
  return true;
}

bool set_option(rados_t cluster, const std::string& key, const std::string& value) {
  int r = Librados_Wrapper::instance().rados_conf_set(cluster, key.c_str(), value.c_str());
  if (r == -ENOENT) {
    // Options meant for other Ceph components ("client_cache") are harmless:
    // said once per process, not at every connection.
    static std::mutex mutex;
    static std::set<std::string> told;
    std::lock_guard<std::mutex> guard(mutex);
    if (told.insert(key).second) {
      ACE_DEBUG((LM_DEBUG, "Ignoring Ceph option %s: librados does not know it.\n", key.c_str()));
    }
    return true;
  }
  if (r < 0) {
    // The value is not logged: it may be the key.
    ACE_ERROR((LM_ERROR, "Failed to set Ceph option %s: %s.\n", key.c_str(), error_text(r).c_str()));
    return false;
  }
  return true;
}

}  // namespace

std::string error_text(int r) {
  char buffer[128];
  // GNU strerror_r: returns the text, maybe not in buffer.
  return std::string(::strerror_r(r < 0 ? -r : r, buffer, sizeof buffer));
}

std::shared_ptr<Rados_Connection> Rados_Connection::connect(const std::string& client_id,
                                                            const json::Object& config,
                                                            bool ceph_log_to_stderr) {
  if (!Librados_Wrapper::instance().open() || !Librbd_Wrapper::instance().open()) {
    ACE_ERROR((LM_ERROR, "Failed to load the Ceph client libraries.\n"));
    return nullptr;
  }
  Librados_Wrapper& rados = Librados_Wrapper::instance();
  const std::string prefix = "client.";
  std::string name = client_id.compare(0, prefix.size(), prefix) == 0 ? client_id : prefix + client_id;
  if (name == prefix) {
    ACE_ERROR((LM_ERROR, "Failed to connect to Ceph: empty client id.\n"));
    return nullptr;
  }

  rados_t cluster = nullptr;
  int r = rados.rados_create2(&cluster, "ceph", name.c_str(), 0);
  if (r < 0) {
    ACE_ERROR((LM_ERROR, "Failed to create Ceph client %s: %s.\n", name.c_str(), error_text(r).c_str()));
    return nullptr;
  }
  bool ok = true;
  for (const auto& kv : DEFAULT_OPTIONS) {
    if (config.count(kv[0]) == 0) ok = ok && set_option(cluster, kv[0], kv[1]);
  }
  if (!ceph_log_to_stderr) {
    ok = ok && set_option(cluster, "log_to_stderr", "false") && set_option(cluster, "err_to_stderr", "false");
  }
  for (const auto& kv : config) {
    std::string value;
    if (!option_text(kv.second, value)) {
      ACE_ERROR((LM_WARNING, "Ignoring Ceph option %s: its value is not a string, number or boolean.\n",
                 kv.first.c_str()));
      continue;
    }
    ok = ok && set_option(cluster, kv.first, value);
  }
  if (!ok) {
    rados.rados_shutdown(cluster);
    return nullptr;
  }

  r = rados.rados_connect(cluster);
  if (r < 0) {
    auto mon = config.find("mon_host");
    std::string mon_host = mon != config.end() && mon->second.is_string() ? mon->second.get<std::string>() : "";
    ACE_ERROR((LM_ERROR, "Failed to connect to Ceph cluster (mon_host '%s') as %s: %s.\n", mon_host.c_str(),
               name.c_str(), error_text(r).c_str()));
    rados.rados_shutdown(cluster);
    return nullptr;
  }
  return std::shared_ptr<Rados_Connection>(new Rados_Connection(cluster, name));
}

Rados_Connection::~Rados_Connection() {
  Librados_Wrapper& rados = Librados_Wrapper::instance();
  for (auto& kv : pools_) rados.rados_ioctx_destroy(kv.second);
  rados.rados_shutdown(cluster_);
}

bool Rados_Connection::option(const std::string& key, std::string& value) const {
  char buffer[256];
  int r = Librados_Wrapper::instance().rados_conf_get(cluster_, key.c_str(), buffer, sizeof buffer);
  if (r < 0) {
    ACE_ERROR((LM_ERROR, "Failed to read Ceph option %s: %s.\n", key.c_str(), error_text(r).c_str()));
    return false;
  }
  value = buffer;
  return true;
}

rados_ioctx_t Rados_Connection::new_io_context(const std::string& pool, int& error) {
  rados_ioctx_t io = nullptr;
  error = Librados_Wrapper::instance().rados_ioctx_create(cluster_, pool.c_str(), &io);
  return error < 0 ? nullptr : io;
}

rados_ioctx_t Rados_Connection::io_context(const std::string& pool) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pools_.find(pool);
  if (it != pools_.end()) return it->second;
  rados_ioctx_t io = nullptr;
  int r = Librados_Wrapper::instance().rados_ioctx_create(cluster_, pool.c_str(), &io);
  if (r < 0) {
    ACE_ERROR((LM_ERROR, "Failed to open Ceph pool %s as %s: %s.\n", pool.c_str(), client_name_.c_str(),
               error_text(r).c_str()));
    return nullptr;
  }
  pools_[pool] = io;
  return io;
}

}  // namespace details
}  // namespace ceph
