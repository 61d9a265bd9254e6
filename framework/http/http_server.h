// The HTTP(S) server of every daemon we run (backupd, the simulators): an
// httplib server whose connections pass a gate before a worker sees them.
//
// The gate is one thread that waits, for all new connections at once, until
// each has sent its whole request: header block (TLS handshake included),
// then body. A connection whose header block grows past `max_header_bytes`
// (or has one field line past the reader's 8 KiB) is answered 431, one that
// has not sent it within `header_timeout_ms` of its accept is answered 408,
// and both are closed. The body is framed as RFC 9112 says: by
// Content-Length, by chunks (Transfer-Encoding "chunked" alone; any other
// coding is 501), or, with neither, as empty; malformed framing is 400 at
// once, a body past `max_body_bytes` 413 (before it is read), one not in
// within `request_timeout_ms` of the accept 408, one cut short by the
// client 400. Only whole requests reach the `workers`, which read them from
// memory: so slow or endless senders neither grow memory past the bounds
// nor hold the workers that serve everybody else. An "Expect:
// 100-continue" is answered by the gate. Each connection serves one request
// ("Connection: close").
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
  // Bytes the gate holds for all its connections together (at least twice
  // max_body_bytes); past it, bodies are not read until others leave.
  std::size_t max_buffered_bytes = 64u << 20;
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
