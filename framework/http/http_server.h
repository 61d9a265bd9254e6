// The HTTP(S) server of every daemon we run (backupd, the simulators): an
// httplib server whose connections pass a gate before a worker sees them.
//
// The gate is one thread that waits, for all new connections at once, until
// each has sent its whole header block (TLS handshake included). A
// connection whose header block grows past `max_header_bytes` is answered
// 431, one that has not sent it within `header_timeout_ms` of its accept is
// answered 408, and both are closed; only complete requests reach the
// `workers`. So slow or endless header blocks neither grow memory nor hold
// the workers that serve everybody else. The request body must then arrive
// within `request_timeout_ms` of the accept and may be at most
// `max_body_bytes` long (413 past it, before anything is read). Each
// connection serves one request ("Connection: close").
//
// Routes and handlers are httplib's. stop() (or the destructor) stops the
// gate, the accept loop and the workers, in that order; any thread may call
// it once listen_after_bind() runs on another thread.
#ifndef FRAMEWORK_HTTP_HTTP_SERVER_H
#define FRAMEWORK_HTTP_HTTP_SERVER_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <httplib.h>

// What HTTP_Server allows one request.
struct HTTP_Server_Limits {
  std::size_t max_header_bytes = 64u << 10;  // request line and header fields
  int header_timeout_ms = 10000;             // accept to the end of the header block
  int request_timeout_ms = 60000;            // accept to the last byte of the body
  int write_timeout_ms = 10000;              // each write of the reply
  std::size_t max_body_bytes = 16u << 20;
  std::size_t workers = 8;
  std::size_t max_waiting = 512;  // connections in the gate; more are answered 503
};

class HTTP_Server : public httplib::Server {
 public:
  using Limits = HTTP_Server_Limits;

  // Plain HTTP.
  explicit HTTP_Server(const Limits& limits);
  HTTP_Server();
  // HTTPS with a PEM certificate (chain) and its private key; is_valid() is
  // false when they cannot be loaded.
  HTTP_Server(const std::string& cert_file, const std::string& key_file,
              const Limits& limits = Limits());
  ~HTTP_Server() override;

  bool is_valid() const override;
  const Limits& limits() const { return limits_; }

  // Stops the gate, the accept loop and the workers; joins them.
  void stop();

  class Gate;
  class Workers;

 private:
  bool process_and_close_socket(socket_t sock) override;
  void init_i();
  void start_threads_i();

  Limits limits_;
  bool valid_ = true;
  void* ssl_ctx_ = nullptr;  // SSL_CTX when serving HTTPS
  std::mutex threads_mutex_;  // guards the making and stopping of the threads
  std::unique_ptr<Workers> workers_;
  std::unique_ptr<Gate> gate_;
};

#endif
