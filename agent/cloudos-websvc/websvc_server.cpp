#include "agent/cloudos-websvc/websvc_server.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <ace/Log_Msg.h>

const char* const Websvc_Server::PATH = "/rpc";

namespace {

std::string digest(const std::string& text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

// The token of an "Authorization: Bearer <token>" value; false for any
// other scheme.
bool bearer_token(const std::string& value, std::string& token) {
  static const char SCHEME[] = "Bearer";
  const size_t n = sizeof SCHEME - 1;
  if (value.size() <= n || ::strncasecmp(value.c_str(), SCHEME, n) != 0 || value[n] != ' ') return false;
  size_t start = value.find_first_not_of(' ', n);
  if (start == std::string::npos) return false;
  size_t end = value.find_last_not_of(' ');
  token = value.substr(start, end + 1 - start);
  return true;
}

// A fixed set of threads taking connections from a queue of bounded
// length: when the queue is full the accepting thread waits, and further
// connections wait in the listen backlog.
class Bounded_Pool : public httplib::TaskQueue {
 public:
  Bounded_Pool(size_t threads, size_t queue_max) : queue_max_(queue_max) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work_i(); });
  }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return jobs_.size() < queue_max_; });
    jobs_.push_back(std::move(fn));
    ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      shutdown_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void work_i() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return shutdown_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // shut down, nothing left
        fn = std::move(jobs_.front());
        jobs_.pop_front();
        room_.notify_one();
      }
      fn();
    }
  }

  const size_t queue_max_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool shutdown_ = false;
};

}  // namespace

Websvc_Server::Websvc_Server(const Websvc_Dispatcher& dispatcher, const Agent_Config::Websvc& options)
    : dispatcher_(dispatcher), options_(options) {
  if (!options_.token.empty()) token_digest_ = digest(options_.token.str());
  tls_ = !options_.tls_cert_file.empty();
  if (tls_) {
    server_.reset(new httplib::SSLServer(options_.tls_cert_file.c_str(), options_.tls_key_file.c_str()));
  } else {
    server_.reset(new httplib::Server());
  }
  routes_i();
}

Websvc_Server::~Websvc_Server() { stop(); }

bool Websvc_Server::authorized_i(const httplib::Request& req) const {
  if (token_digest_.empty() || !req.has_header("Authorization")) return false;
  std::string token;
  if (!bearer_token(req.get_header_value("Authorization"), token)) return false;
  std::string presented = digest(token);
  return CRYPTO_memcmp(token_digest_.data(), presented.data(), token_digest_.size()) == 0;
}

bool Websvc_Server::bind() {
  if (token_digest_.empty()) {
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
    if (h.compare(0, 4, "127.") != 0 && h != "localhost" && h != "::1") {
      ACE_DEBUG((LM_WARNING, "The web service listens on %s without TLS: its token travels in clear.\n",
                 h.c_str()));
    }
  }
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
  if (options_.www_dir.empty() || name.find("..") != std::string::npos) return;
  std::string path = options_.www_dir + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st;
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
  const size_t threads = options_.threads;
  s.new_task_queue = [threads] { return new Bounded_Pool(threads, 4 * threads); };
  s.set_payload_max_length(static_cast<size_t>(options_.max_body_bytes));
  s.set_read_timeout(static_cast<time_t>(options_.timeout_seconds), 0);
  s.set_write_timeout(static_cast<time_t>(options_.timeout_seconds), 0);
  s.set_keep_alive_timeout(std::min<time_t>(5, options_.timeout_seconds));
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The console's own files are public; what they call is not.
    if (req.method == "GET" && req.path != PATH) return httplib::Server::HandlerResponse::Unhandled;
    if (authorized_i(req)) return httplib::Server::HandlerResponse::Unhandled;
    ACE_DEBUG((LM_WARNING, "Refused %s %s from %s: missing or wrong token.\n", req.method.c_str(),
               req.path.c_str(), req.remote_addr.c_str()));
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer");
    return httplib::Server::HandlerResponse::Handled;
  });
  s.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string why = "unknown exception";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    ACE_ERROR((LM_ERROR, "Failed to serve %s %s: %s\n", req.method.c_str(), req.path.c_str(), why.c_str()));
    res.status = 500;
    res.set_content("", "text/plain");
  });
  s.Get(R"(/([A-Za-z0-9_][A-Za-z0-9._-]{0,127})?)", [this](const httplib::Request& req, httplib::Response& res) {
    serve_file_i(req.matches[1].length() == 0 ? std::string("index.html") : std::string(req.matches[1]), res);
  });
  s.Post(PATH, [this](const httplib::Request& req, httplib::Response& res) {
    std::string reply;
    if (!dispatcher_.dispatch(req.body, reply)) {
      res.status = 204;
      return;
    }
    res.status = 200;
    res.set_content(reply, "application/json");
  });
}
