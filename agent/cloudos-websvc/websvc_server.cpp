/*
 * Serves the console over HTTP or HTTPS: JSON-RPC at POST /rpc, metrics at GET /metrics, and the
 * console's static files from a configured directory. A pre-routing hook checks the bearer token
 * on every request except GET of a static file, and the /rpc route resolves the token again to get
 * the caller it passes to the dispatcher. The calls must run in order: construct, bind() to check
 * the configuration and take the port, start() to serve on a thread of its own, and stop(), which
 * the destructor also calls.
 */
#include "agent/cloudos-websvc/websvc_server.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <chrono>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <ace/Log_Msg.h>

#include "framework/http/http_server.h"
#include "framework/util/strings.h"

const char* const Websvc_Server::PATH = "/rpc";

namespace {

const char* const METRICS_PATH = "/metrics";

// The token of an "Authorization: Bearer <token>" value; false for any
// other scheme.
bool bearer_token(const std::string& value, std::string& token) {
  static const char SCHEME[] = "Bearer";
  const size_t n = sizeof SCHEME - 1;
  // The scheme is matched without regard to case and must be followed by a space; spaces around
  // the token are trimmed. For example, "bearer  abc " gives "abc", while "Bearer" alone or
  // "Bearer   " gives false.
  if (value.size() <= n || ::strncasecmp(value.c_str(), SCHEME, n) != 0 || value[n] != ' ') return false;
  size_t start = value.find_first_not_of(' ', n);
  if (start == std::string::npos) return false;
  size_t end = value.find_last_not_of(' ');
  token = value.substr(start, end + 1 - start);
  return true;
}

// The framework server's bounds from the configuration: every wait on a
// client (its header block, its whole request, each write of the reply)
// ends after the configured seconds.
HTTP_Server::Limits limits_of(const Agent_Config::Websvc& options) {
  HTTP_Server::Limits l;
  // Seconds are turned into milliseconds, and the same bound is used for header, request and write
  // waits.
  const int ms = static_cast<int>(options.timeout_seconds) * 1000;
  l.header_timeout_ms = ms;
  l.request_timeout_ms = ms;
  l.write_timeout_ms = ms;
  l.max_body_bytes = static_cast<std::size_t>(options.max_body_bytes);
  l.workers = options.threads;
  return l;
}

}  // namespace

Websvc_Server::Websvc_Server(const Websvc_Dispatcher& dispatcher, const Agent_Config::Websvc& options,
                             const Websvc_Accounts* accounts)
    : dispatcher_(dispatcher), options_(options), accounts_(accounts) {
  // Without an account store, one is built from the configured token alone, so that token is the
  // only one accepted.
  if (accounts_ == nullptr) {
    own_accounts_.reset(new Websvc_Accounts(std::string(), options_.token.str()));
    accounts_ = own_accounts_.get();
  }
  // A certificate file in the configuration is what selects HTTPS.
  tls_ = !options_.tls_cert_file.empty();
  if (tls_) {
    server_.reset(new HTTP_Server(options_.tls_cert_file, options_.tls_key_file, limits_of(options_)));
  } else {
    server_.reset(new HTTP_Server(limits_of(options_)));
  }
  routes_i();
}

Websvc_Server::~Websvc_Server() { stop(); }

bool Websvc_Server::authorized_i(const httplib::Request& req, Websvc_Accounts::Caller& caller) const {
  // With no token configured, every request that needs one is refused.
  if (options_.token.empty() || !req.has_header("Authorization")) return false;
  std::string token;
  if (!bearer_token(req.get_header_value("Authorization"), token)) return false;
  return accounts_->authenticate(token, caller);
}

bool Websvc_Server::bind() {
  if (options_.token.empty()) {
    ACE_ERROR((LM_ERROR, "The web service needs a token: set websvc.token in the agent configuration.\n"));
    return false;
  }
  if (!server_->is_valid()) {
    ACE_ERROR((LM_ERROR, "Failed to set up the web service (TLS certificate %s or key %s).\n",
               options_.tls_cert_file.c_str(), options_.tls_key_file.c_str()));
    return false;
  }
  if (!tls_) {
    const std::string& h = options_.host;
    // Loopback hosts get no warning; any other host served without TLS does.
    if (h.compare(0, 4, "127.") != 0 && h != "localhost" && h != "::1") {
      ACE_DEBUG((LM_WARNING, "The web service listens on %s without TLS: its token travels in clear.\n",
                 h.c_str()));
    }
  }
  // Port 0 asks for any free port, and the chosen one is kept in port_ for the caller to read.
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host.c_str());
    if (port_ > 0) return true;
  } else if (server_->bind_to_port(options_.host.c_str(), options_.port)) {
    port_ = options_.port;
    return true;
  }
  port_ = 0;
  ACE_ERROR((LM_ERROR, "Failed to listen on %s:%d.\n", options_.host.c_str(), static_cast<int>(options_.port)));
  return false;
}

bool Websvc_Server::start() {
  if (port_ == 0) return false;
  // Refused unless bind() succeeded. The loop waits until the server reports running, so requests
  // can be accepted once start() returns.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void Websvc_Server::stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void Websvc_Server::serve_file_i(const std::string& name, httplib::Response& res) const {
  // Only plain names (no '/', no leading '.') reach here; the file must be
  // a regular file of the directory itself, not a link out of it.
  res.status = 404;
  // The status is 404 unless the file is fully read below, so every early return answers "not
  // found".
  if (options_.www_dir.empty() || name.find("..") != std::string::npos) return;
  std::string path = options_.www_dir + "/" + name;
  // Opened without waiting (a FIFO would block an open for reading until a
  // writer comes) and checked on the descriptor, then read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // O_NOFOLLOW makes the open fail when the name is a symbolic link.
  if (fd < 0) return;
  struct stat st;
  // Non-regular files and files above MAX_FILE_BYTES are refused, and the size is taken from the
  // same descriptor that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(MAX_FILE_BYTES)) {
    ::close(fd);
    return;
  }
  std::string body(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < body.size()) {
    ssize_t n = ::read(fd, &body[got], body.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // A read that ends short of the size fstat gave, for example because the file shrank, is
  // answered 404.
  if (got != body.size()) return;
  static const struct {
    const char* suffix;
    const char* type;
  } TYPES[] = {{".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
               {".css", "text/css; charset=utf-8"},   {".png", "image/png"},
               {".svg", "image/svg+xml"},              {".ico", "image/x-icon"},
               {".json", "application/json"}};
  const char* type = "application/octet-stream";
  for (const auto& t : TYPES) {
    size_t n = std::strlen(t.suffix);
    // The suffix must be shorter than the name, so a file named just ".js" falls back to
    // application/octet-stream.
    if (name.size() > n && name.compare(name.size() - n, n, t.suffix) == 0) type = t.type;
  }
  res.status = 200;
  res.set_header("Content-Security-Policy", "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-cache");
  res.set_content(body, type);
}

void Websvc_Server::routes_i() {
  httplib::Server& s = *server_;
  // Static files fetched with GET pass without a token. Every other request, including GET /rpc
  // and GET /metrics and any other method, needs a valid token or is answered 401 with a
  // WWW-Authenticate challenge before any route runs.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The console's own files are public; what they call is not.
    if (req.method == "GET" && req.path != PATH && req.path != METRICS_PATH) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    Websvc_Accounts::Caller caller;
    if (authorized_i(req, caller)) return httplib::Server::HandlerResponse::Unhandled;
    ACE_DEBUG((LM_WARNING, "Refused %s %s from %s: missing or wrong token.\n", log_text(req.method).c_str(),
               log_text(req.path).c_str(), log_text(req.remote_addr).c_str()));
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Any exception escaping a route is logged and answered 500 with an empty body, so exception
  // text never reaches the client.
  s.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string why = "unknown exception";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    ACE_ERROR((LM_ERROR, "Failed to serve %s %s: %s\n", log_text(req.method).c_str(), log_text(req.path).c_str(),
               log_text(why).c_str()));
    res.status = 500;
    res.set_content("", "text/plain");
  });
  s.Get(METRICS_PATH, [this](const httplib::Request&, httplib::Response& res) {
    // With no metrics source set, /metrics answers 404.
    if (!metrics_) {
      res.status = 404;
      return;
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(metrics_(), "text/plain; version=0.0.4; charset=utf-8");
  });
  // Matches "/" or a single path segment of at most 128 characters that starts with a letter,
  // digit or underscore and contains no slash; "/" serves index.html.
  s.Get(R"(/([A-Za-z0-9_][A-Za-z0-9._-]{0,127})?)", [this](const httplib::Request& req, httplib::Response& res) {
    serve_file_i(req.matches[1].length() == 0 ? std::string("index.html") : std::string(req.matches[1]), res);
  });
  s.Post(PATH, [this](const httplib::Request& req, httplib::Response& res) {
    Websvc_Accounts::Caller caller;
    if (!authorized_i(req, caller)) {  // checked before routing; a token revoked since is refused
      res.status = 401;
      return;
    }
    std::string reply;
    // A false result means only notifications were sent, so the answer is 204 with no body.
    if (!dispatcher_.dispatch(req.body, reply, &caller)) {
      res.status = 204;
      return;
    }
    res.status = 200;
    res.set_content(reply, "application/json");
  });
}
