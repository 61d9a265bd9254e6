#include "framework/http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <ace/Log_Msg.h>

namespace {

using Clock = std::chrono::steady_clock;

const std::size_t READ_PIECE = 4096;

// Threads of the server write to sockets that peers may have closed: a
// broken pipe must be an error code, not a signal that ends the process.
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000000));
}

// Waits until `fd` is ready for `events` or `ms` pass; false on timeout or error.
bool wait_fd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// One accepted connection on its way from the gate to a worker.
struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  bool handshaken = false;
  short want = POLLIN;     // what the TLS layer waits for
  std::string head;        // bytes received so far: the header block, perhaps more
  std::size_t used = 0;    // bytes of `head` the request reader has taken
  Clock::time_point accepted;

  ~Connection() {
    if (ssl != nullptr) {
      if (handshaken) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  bool complete() const { return head.find("\r\n\r\n") != std::string::npos; }

  // Best effort: a short answer to a connection refused by the gate.
  void refuse(int status, const char* reason) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (ssl != nullptr) {
      if (handshaken) SSL_write(ssl, text.data(), static_cast<int>(text.size()));
    } else {
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
};

enum Progress { MORE, READY, GONE };

// The Content-Length of a complete header block (0 when it has none); an
// unreadable one counts as endless.
std::uint64_t announced_length(const std::string& head) {
  std::string::size_type end = head.find("\r\n\r\n");
  std::string::size_type line = head.find("\r\n");
  while (line != std::string::npos && line < end) {
    line += 2;
    std::string::size_type next = head.find("\r\n", line);
    std::string field = head.substr(line, next - line);
    std::string::size_type colon = field.find(':');
    if (colon == 14) {
      std::string name = field.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name == "content-length") {
        std::string value = field.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) {
          return UINT64_MAX;
        }
        return std::stoull(value);
      }
    }
    line = next;
  }
  return 0;
}

// A header block holds text: control characters other than tab, CR and LF
// (NUL above all, which would cut a value short where it is read as a C
// string) refuse the request.
bool clean_header_block(const std::string& head) {
  std::string::size_type end = head.find("\r\n\r\n");
  for (std::string::size_type i = 0; i < end && i < head.size(); ++i) {
    unsigned char u = static_cast<unsigned char>(head[i]);
    if ((u < 0x20 && u != '\t' && u != '\r' && u != '\n') || u == 0x7F) return false;
  }
  return true;
}

// Reads what is there without blocking, at most a piece past `limit`
// bytes: READY once the header block is complete, GONE when the peer
// closed or failed.
Progress advance(Connection& c, std::size_t limit) {
  char buffer[READ_PIECE];
  if (c.ssl != nullptr && !c.handshaken) {
    int r = SSL_accept(c.ssl);
    if (r != 1) {
      int e = SSL_get_error(c.ssl, r);
      if (e == SSL_ERROR_WANT_READ) { c.want = POLLIN; return MORE; }
      if (e == SSL_ERROR_WANT_WRITE) { c.want = POLLOUT; return MORE; }
      ERR_clear_error();
      return GONE;
    }
    c.handshaken = true;
    c.want = POLLIN;
  }
  for (;;) {
    long n;
    if (c.ssl != nullptr) {
      int r = SSL_read(c.ssl, buffer, sizeof buffer);
      if (r <= 0) {
        int e = SSL_get_error(c.ssl, r);
        if (e == SSL_ERROR_WANT_READ) { c.want = POLLIN; return MORE; }
        if (e == SSL_ERROR_WANT_WRITE) { c.want = POLLOUT; return MORE; }
        ERR_clear_error();
        return GONE;
      }
      n = r;
    } else {
      n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return MORE;
      if (n <= 0) return GONE;
    }
    std::size_t from = c.head.size() < 3 ? 0 : c.head.size() - 3;
    c.head.append(buffer, static_cast<std::size_t>(n));
    std::string::size_type end = c.head.find("\r\n\r\n", from);
    if (end != std::string::npos) return end + 4 <= limit ? READY : MORE;
    if (c.head.size() > limit) return MORE;  // refused by the caller
    if (static_cast<std::size_t>(n) < sizeof buffer && c.ssl == nullptr) return MORE;
  }
}

// The request as httplib reads it: first what the gate received, then the
// socket, within the request's deadline.
class Gated_Stream : public httplib::Stream {
 public:
  Gated_Stream(Connection& c, Clock::time_point read_deadline, int write_timeout_ms)
      : c_(c), read_deadline_(read_deadline), write_timeout_ms_(write_timeout_ms) {}

  bool is_readable() const override {
    return c_.used < c_.head.size() || (c_.ssl != nullptr && SSL_pending(c_.ssl) > 0) ||
           wait_fd(c_.fd, POLLIN, ms_until(read_deadline_));
  }
  bool is_writable() const override { return wait_fd(c_.fd, POLLOUT, write_timeout_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.used < c_.head.size()) {
      std::size_t take = std::min(size, c_.head.size() - c_.used);
      std::memcpy(ptr, c_.head.data() + c_.used, take);
      c_.used += take;
      return static_cast<ssize_t>(take);
    }
    for (;;) {
      if (c_.ssl != nullptr) {
        int r = SSL_read(c_.ssl, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
        if (r > 0) return r;
        int e = SSL_get_error(c_.ssl, r);
        ERR_clear_error();
        short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (events == 0) return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        if (!wait_fd(c_.fd, events, ms_until(read_deadline_))) return -1;
      } else {
        ssize_t n = ::recv(c_.fd, ptr, size, MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!wait_fd(c_.fd, POLLIN, ms_until(read_deadline_))) return -1;
      }
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      if (c_.ssl != nullptr) {
        int r = SSL_write(c_.ssl, ptr + done, static_cast<int>(std::min<size_t>(size - done, 1 << 30)));
        if (r > 0) {
          done += static_cast<size_t>(r);
          continue;
        }
        int e = SSL_get_error(c_.ssl, r);
        ERR_clear_error();
        short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (events == 0 || !wait_fd(c_.fd, events, write_timeout_ms_)) return -1;
      } else {
        ssize_t n = ::send(c_.fd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          done += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!wait_fd(c_.fd, POLLOUT, write_timeout_ms_)) return -1;
      }
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_i(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_i(::getsockname, ip, port);
  }
  socket_t socket() const override { return c_.fd; }

 private:
  void address_i(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (get(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  Connection& c_;
  Clock::time_point read_deadline_;
  int write_timeout_ms_;
};

// httplib deletes the task queue it is given when its accept loop ends;
// this one only forwards, so the workers live as long as the server.
class Forwarding_Queue : public httplib::TaskQueue {
 public:
  explicit Forwarding_Queue(std::function<void(std::function<void()>)> to) : to_(std::move(to)) {}
  void enqueue(std::function<void()> fn) override { to_(std::move(fn)); }
  void shutdown() override {}

 private:
  std::function<void(std::function<void()>)> to_;
};

}  // namespace

// A fixed set of threads running queued jobs; shutdown() lets the queued
// jobs run, then joins.
class HTTP_Server::Workers {
 public:
  explicit Workers(std::size_t n) {
    for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i) {
      threads_.emplace_back([this] { run_i(); });
    }
  }
  ~Workers() { shutdown(); }

  void enqueue(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!stopping_) {
        jobs_.push_back(std::move(job));
        job = nullptr;
      }
    }
    if (job) job();  // stopping: run here so nothing is dropped unanswered
    cond_.notify_one();
  }

  void shutdown() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    cond_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void run_i() {
    block_sigpipe();
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// The thread that holds connections until their header block is complete.
class HTTP_Server::Gate {
 public:
  using Ready = std::function<void(std::unique_ptr<Connection>)>;

  Gate(const Limits& limits, Ready ready) : limits_(limits), ready_(std::move(ready)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run_i(); });
  }
  ~Gate() {
    stop();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  // Takes the connection; refuses it (503) when the gate is full or stopped.
  void add(std::unique_ptr<Connection> c) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!stopping_ && count_ < limits_.max_waiting && wake_[1] >= 0) {
        ++count_;
        incoming_.push_back(std::move(c));
      }
    }
    if (c) {
      c->refuse(503, "Service Unavailable");
      return;
    }
    char one = 1;
    (void)!::write(wake_[1], &one, 1);
  }

  void stop() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopping_ && !thread_.joinable()) return;
      stopping_ = true;
    }
    if (wake_[1] >= 0) {
      char one = 1;
      (void)!::write(wake_[1], &one, 1);
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run_i() {
    block_sigpipe();
    std::vector<std::unique_ptr<Connection>> waiting;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stopping_) return;  // `waiting` closes what it holds
        for (auto& c : incoming_) waiting.push_back(std::move(c));
        incoming_.clear();
      }
      Clock::time_point next = Clock::now() + std::chrono::seconds(60);
      fds.assign(1, pollfd{wake_[0], POLLIN, 0});
      for (auto& c : waiting) {
        fds.push_back(pollfd{c->fd, c->want, 0});
        next = std::min(next, c->accepted + std::chrono::milliseconds(limits_.header_timeout_ms));
      }
      int n = ::poll(fds.data(), fds.size(), ms_until(next));
      if (n < 0 && errno != EINTR) {
        ACE_ERROR((LM_ERROR, "HTTP server: waiting for requests failed: %m\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (n > 0 && (fds[0].revents & POLLIN)) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      std::vector<std::unique_ptr<Connection>> kept;
      std::size_t done = 0;
      Clock::time_point now = Clock::now();
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        std::unique_ptr<Connection>& c = waiting[i];
        Progress p = MORE;
        if (n > 0 && fds[i + 1].revents != 0) p = advance(*c, limits_.max_header_bytes);
        if (p == READY && !clean_header_block(c->head)) {
          c->refuse(400, "Bad Request");
        } else if (p == READY && announced_length(c->head) > limits_.max_body_bytes) {
          // Refused before a byte of it is read (the reader would drain it).
          c->refuse(413, "Payload Too Large");
        } else if (p == READY) {
          ready_(std::move(c));
        } else if (p == GONE) {
        } else if (c->head.size() > limits_.max_header_bytes) {
          c->refuse(431, "Request Header Fields Too Large");
        } else if (now >= c->accepted + std::chrono::milliseconds(limits_.header_timeout_ms)) {
          c->refuse(408, "Request Timeout");
        } else {
          kept.push_back(std::move(c));
          continue;
        }
        ++done;
      }
      waiting.swap(kept);
      if (done > 0) {
        std::lock_guard<std::mutex> guard(mutex_);
        count_ -= done;
      }
    }
  }

  const Limits& limits_;
  Ready ready_;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> incoming_;
  std::size_t count_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

HTTP_Server::HTTP_Server(const Limits& limits) : limits_(limits) { init_i(); }

HTTP_Server::HTTP_Server() : HTTP_Server(Limits()) {}

HTTP_Server::HTTP_Server(const std::string& cert_file, const std::string& key_file,
                         const Limits& limits)
    : limits_(limits) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  valid_ = ctx != nullptr && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
           SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_check_private_key(ctx) == 1;
  ERR_clear_error();
  if (ctx != nullptr) SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ssl_ctx_ = ctx;
  init_i();
}

void HTTP_Server::init_i() {
  set_payload_max_length(limits_.max_body_bytes);
  // The threads start with the accept loop (listen_after_bind), so they
  // take that thread's signal mask, as httplib's own workers would.
  new_task_queue = [this] {
    start_threads_i();
    return new Forwarding_Queue([this](std::function<void()> fn) { workers_->enqueue(std::move(fn)); });
  };
}

void HTTP_Server::start_threads_i() {
  std::lock_guard<std::mutex> guard(threads_mutex_);
  if (workers_) return;
  workers_.reset(new Workers(limits_.workers));
  gate_.reset(new Gate(limits_, [this](std::unique_ptr<Connection> c) {
    std::shared_ptr<Connection> shared(std::move(c));
    workers_->enqueue([this, shared] {
      Gated_Stream stream(*shared, shared->accepted + std::chrono::milliseconds(limits_.request_timeout_ms),
                          limits_.write_timeout_ms);
      bool closed = false;
      process_request(stream, true, closed, nullptr);
    });
  }));
}

HTTP_Server::~HTTP_Server() {
  stop();
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

bool HTTP_Server::is_valid() const { return valid_; }

void HTTP_Server::stop() {
  std::lock_guard<std::mutex> guard(threads_mutex_);
  if (gate_) gate_->stop();
  httplib::Server::stop();
  if (workers_) workers_->shutdown();
}

bool HTTP_Server::process_and_close_socket(socket_t sock) {
  std::unique_ptr<Connection> c(new Connection);
  c->fd = sock;
  c->accepted = Clock::now();
  int flags = ::fcntl(sock, F_GETFL);
  if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  if (ssl_ctx_ != nullptr) {
    c->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    if (c->ssl == nullptr || SSL_set_fd(c->ssl, sock) != 1) return false;
  }
  gate_->add(std::move(c));
  return true;
}
