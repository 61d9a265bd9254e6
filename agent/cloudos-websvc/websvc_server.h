// The web service's HTTP side: JSON-RPC 2.0 by POST on /rpc, answered by a
// Websvc_Dispatcher, behind a bearer token, and the console's files by GET
// (`/` is index.html, `/<name>` a file of the configured directory; no
// token, since the page asks for it).
//
// Every other request must carry "Authorization: Bearer <token>" with a
// token of an account (Websvc_Accounts; the configured token is the
// built-in admin's), compared in constant time; any other request is
// answered 401 with an empty body before anything else runs. The account
// goes with the request to the dispatcher, which checks its role.
// `GET /metrics` serves the metrics text (when set) to any account. A body larger
// than the configured limit is answered 413 without being read. It runs on
// the framework's HTTP_Server: a connection reaches a worker only once its
// whole request (header block and body) has arrived, within the configured
// seconds; each write of a reply has that long too. Requests run on a fixed pool of `threads` workers, so one slow
// call (a platform that is slow to answer) holds one worker and the others
// go on. Each connection serves one request. With a certificate and
// key configured it speaks HTTPS only.
#ifndef AGENT_CLOUDOS_WEBSVC_WEBSVC_SERVER_H
#define AGENT_CLOUDOS_WEBSVC_WEBSVC_SERVER_H

#include <memory>
#include <string>
#include <thread>

#include <functional>

#include "agent/cloudos-websvc/websvc_accounts.h"
#include "agent/cloudos-websvc/websvc_dispatcher.h"
#include "framework/agent/agent_config.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib
class HTTP_Server;

class Websvc_Server {
 public:
  static const char* const PATH;  // "/rpc"
  static const size_t MAX_FILE_BYTES = 8u << 20;

  // `options`: the configuration's websvc section. The dispatcher must
  // outlive the server.
  // `accounts` (null: the configured token only) must outlive the server.
  Websvc_Server(const Websvc_Dispatcher& dispatcher, const Agent_Config::Websvc& options,
                const Websvc_Accounts* accounts = nullptr);
  ~Websvc_Server();
  Websvc_Server(const Websvc_Server&) = delete;
  Websvc_Server& operator=(const Websvc_Server&) = delete;

  // Binds the configured host and port (0: a free port). False (logged)
  // without a token, with a certificate that does not load, or when the
  // address cannot be bound.
  bool bind();
  int port() const { return port_; }
  bool tls() const { return tls_; }
  // The text of GET /metrics (Prometheus text format); set before start().
  void set_metrics(std::function<std::string()> metrics) { metrics_ = std::move(metrics); }
  // Serves on a thread of its own; returns once requests are accepted.
  bool start();
  // Stops serving, lets running requests end and joins the threads.
  void stop();

 private:
  void routes_i();
  bool authorized_i(const httplib::Request& request, Websvc_Accounts::Caller& caller) const;
  void serve_file_i(const std::string& name, httplib::Response& res) const;

  const Websvc_Dispatcher& dispatcher_;
  Agent_Config::Websvc options_;
  std::unique_ptr<Websvc_Accounts> own_accounts_;
  const Websvc_Accounts* accounts_;
  std::function<std::string()> metrics_;
  bool tls_ = false;
  std::unique_ptr<HTTP_Server> server_;
  std::thread thread_;
  int port_ = 0;
};

#endif
