// The backup daemon's HTTP interface (routes in docs/backupd.md) over a
// Backupd_DB. It listens on 127.0.0.1 only. Every request must carry the
// header X-Access-Key with one of the configured keys; any other request
// is answered 401 with an empty body before any route runs. Requests are
// bounded as HTTP_Server bounds them (header block, body, time); a body
// longer than MAX_BODY_BYTES is answered 413 and one that is not JSON, or
// nests deeper than json::MAX_DEPTH, 400, before any route looks at it.
#ifndef AGENT_BACKUPD_BACKUPD_SERVER_H
#define AGENT_BACKUPD_BACKUPD_SERVER_H

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/backupd/backupd_db.h"
#include "framework/util/secure_string.h"

class HTTP_Server;
namespace httplib {
class Request;
class Response;
}  // namespace httplib

class Backupd_Server {
 public:
  static const char* const ACCESS_KEY_HEADER;  // "X-Access-Key"
  static const std::size_t MAX_BODY_BYTES;     // 8 MiB
  static const std::size_t MAX_ALERTS_PER_POST;  // 1000

  // `keys`: the accepted access keys (empty ones are ignored). With a
  // certificate and key file the server speaks HTTPS.
  Backupd_Server(Backupd_DB& db, const std::vector<secure_string>& keys,
                 const std::string& tls_cert_file = std::string(),
                 const std::string& tls_key_file = std::string());
  ~Backupd_Server();

  // Binds 127.0.0.1:`port` (0: a free port). False (logged) on failure.
  bool bind(int port);
  int port() const { return port_; }
  // Serves until stop(); blocks.
  bool run();
  // Serves on a thread of its own; returns once requests are accepted.
  bool start();
  // Stops serving and joins the thread start() made.
  void stop();

 private:
  void routes_i();
  bool authorized_i(const httplib::Request& request) const;
  // POST /d2/r/job/alerts with an array: the alerts stored at once.
  void post_alerts_i(const std::string& job_id, const json::Value& alerts, httplib::Response& res);

  Backupd_DB& db_;
  std::vector<std::string> key_digests_;
  std::unique_ptr<HTTP_Server> server_;
  std::thread thread_;
  int port_ = 0;
};

#endif
