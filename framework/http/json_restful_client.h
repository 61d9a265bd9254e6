// A JSON client of one HTTP(S) server over libcurl. One client owns one curl
// easy handle, so its connection is kept alive between calls and its
// cookies live (per client, never shared) until clear_cookie() or the end
// of the client. One client is used by one thread at a time.
//
// A call succeeds when a reply arrived with a 2xx status and a body that
// parses as JSON. Every failure (refused connection, timeout, TLS failure,
// status outside 2xx, body that is not JSON, invalid header) returns false
// and logs one LM_ERROR line with the method, the URL without its query
// (queries may carry secrets) and the reason; nothing throws. The reply is
// replaced by the body's JSON when the body is JSON (also on a non-2xx
// status, so callers can log what the server said), and by null otherwise.
// A response object, when given, receives the status (0 when no reply
// arrived), header fields and body text.
//
// Defaults: connect timeout 10 s, whole-request timeout 120 s, reply bodies
// of at most 8 MiB (a longer one ends the transfer and fails the call);
// TLS verifies the server certificate and its name against the system's CA
// store. Reply bodies are parsed with json::load, so their nesting is
// bounded too.
#ifndef FRAMEWORK_HTTP_JSON_RESTFUL_CLIENT_H
#define FRAMEWORK_HTTP_JSON_RESTFUL_CLIENT_H

#include <cstddef>
#include <string>

#include "framework/http/cgi.h"
#include "framework/http/http_headers.h"
#include "framework/http/http_request.h"
#include "framework/json/json.h"

class JSON_RESTful_Client {
 public:
  static constexpr long DEFAULT_CONNECT_TIMEOUT_MS = 10000;
  static constexpr long DEFAULT_REQUEST_TIMEOUT_MS = 120000;
  static constexpr std::size_t DEFAULT_MAX_REPLY_BYTES = 8u << 20;

  // Bound to host:port, over TLS when `ssl`. With `keep_alive` false every
  // call opens a fresh connection (cookies are kept either way).
  JSON_RESTful_Client(const std::string& host, int port, bool ssl, bool keep_alive = true);
  // Unbound: calls fail until reset() names a server.
  explicit JSON_RESTful_Client(bool keep_alive = true);
  ~JSON_RESTful_Client();

  JSON_RESTful_Client(JSON_RESTful_Client&& other) noexcept;
  JSON_RESTful_Client& operator=(JSON_RESTful_Client&& other) noexcept;
  JSON_RESTful_Client(const JSON_RESTful_Client&) = delete;
  JSON_RESTful_Client& operator=(const JSON_RESTful_Client&) = delete;

  // Rebinds to another server; cookies, persistent headers, TLS and timeout
  // settings stay. False (and the client unbound) when host is empty or
  // port is outside 1..65535.
  bool reset(const std::string& host, int port, bool ssl);

  // True when the client has its curl handle and is bound to a server.
  explicit operator bool() const;

  // GET of `uri` (path with optional query, sent as given).
  bool get(const std::string& uri, json::Value* reply);
  bool get(const HTTP_Request& request, json::Value* reply);
  bool get(const HTTP_Request& request, CGI_Response& response, json::Value* reply);
  // POST of `body` as JSON text (no body when null), with Content-Type
  // "application/json".
  bool post(const HTTP_Request& request, const json::Value* body, CGI_Response& response,
            json::Value* reply);
  bool post(const HTTP_Request& request, const json::Value* body, json::Value* reply);
  // Any method: the request's own method, with `body` sent when not null.
  // `response` and `reply` may be null.
  bool send(const HTTP_Request& request, const json::Value* body, CGI_Response* response,
            json::Value* reply);

  // A header field sent with every request of this client (a request's own
  // field of the same name wins). False when the name or value is invalid.
  bool set_header(const std::string& name, const std::string& value);
  bool remove_header(const std::string& name);
  const HTTP_Headers& persistent_headers() const { return headers_; }

  // Empties this client's cookie jar.
  void clear_cookie();

  // With streaming on, request bodies go out with chunked transfer encoding
  // instead of a Content-Length (off by default).
  void streaming(bool on) { streaming_ = on; }
  bool streaming() const { return streaming_; }

  // Timeouts in milliseconds; 0 or less restores the default.
  void set_timeouts(long connect_ms, long request_ms);
  long connect_timeout_ms() const { return connect_timeout_ms_; }
  long request_timeout_ms() const { return request_timeout_ms_; }

  // Largest reply body kept; a longer reply fails the call with
  // "the reply body exceeds N bytes". 0 restores the default.
  void set_max_reply_bytes(std::size_t bytes);
  std::size_t max_reply_bytes() const { return max_reply_bytes_; }

  // TLS trust: `ca_file` (PEM) replaces the system CA store when not
  // empty; `verify` false accepts any certificate and name for this client
  // only (an explicit opt-out, logged at LM_WARNING on the first call).
  void set_tls(const std::string& ca_file, bool verify = true);
  const std::string& ca_file() const { return ca_file_; }
  bool verify_peer() const { return verify_; }

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  bool ssl() const { return ssl_; }
  // "http://host:port" or "https://host:port" ("[host]" for IPv6).
  std::string base_url() const;

 private:
  bool perform_i(const HTTP_Request& request, const json::Value* body, CGI_Response& response,
                 json::Value* reply);
  void release_i();

  void* curl_ = nullptr;
  std::string host_;
  int port_ = 0;
  bool ssl_ = false;
  bool keep_alive_ = true;
  bool streaming_ = false;
  bool warned_unverified_ = false;
  long connect_timeout_ms_ = DEFAULT_CONNECT_TIMEOUT_MS;
  long request_timeout_ms_ = DEFAULT_REQUEST_TIMEOUT_MS;
  std::size_t max_reply_bytes_ = DEFAULT_MAX_REPLY_BYTES;
  std::string ca_file_;
  bool verify_ = true;
  HTTP_Headers headers_;
};

#endif
