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

// How a request's body is delimited (RFC 9112 section 6).
enum Framing { NO_BODY, LENGTH, CHUNKED };

// Where a chunked body stands, scanned as its bytes arrive.
struct Chunk_Scan {
  enum Step { SIZE, DATA, DATA_END, TRAILER } step = SIZE;
  std::size_t at = 0;         // next byte of the connection's buffer to look at
  std::uint64_t left = 0;     // data bytes of the current chunk still to come
  std::uint64_t data = 0;     // data bytes of every chunk so far
  std::size_t overhead = 0;   // size lines, line ends and trailer fields so far
  std::size_t trailer_at = 0;  // where the trailer section starts
};

// One accepted connection on its way from the gate to a worker.
struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  bool handshaken = false;
  short want = POLLIN;     // what the TLS layer waits for
  std::string head;        // bytes received so far: the header block, then the body
  std::size_t used = 0;    // bytes of `head` the request reader has taken
  Clock::time_point accepted;
  std::size_t body_at = 0;  // where the body starts in `head`; 0 while the header block is incomplete
  Framing framing = NO_BODY;
  std::uint64_t length = 0;  // the body's length when framed by Content-Length
  Chunk_Scan chunks;
  bool expects_continue = false;  // the client waits for "100 Continue" before its body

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

  // Best effort: a short reply without waiting (a refusal, or the interim
  // "100 Continue").
  void send_now(const std::string& text) {
    if (ssl != nullptr) {
      if (handshaken) SSL_write(ssl, text.data(), static_cast<int>(text.size()));
    } else {
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }

  // A short answer to a connection refused by the gate.
  void refuse(int status, const char* reason) {
    send_now("HTTP/1.1 " + std::to_string(status) + " " + reason +
             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
};

enum Progress { MORE, GONE, CLOSED };  // CLOSED: the peer ended its side

// The longest header field line the request reader takes (httplib's
// CPPHTTPLIB_HEADER_MAX_LENGTH, CRLF included): a longer one is refused here
// with 431, never handed on to be misread as a malformed request.
const std::size_t MAX_FIELD_LINE = 8192;
// The longest chunk size line (with its extensions).
const std::size_t MAX_CHUNK_LINE = 1024;

const char* reason_of(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

std::string lower(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

std::string trimmed(const std::string& text) {
  std::string::size_type from = text.find_first_not_of(" \t");
  if (from == std::string::npos) return std::string();
  return text.substr(from, text.find_last_not_of(" \t") + 1 - from);
}

// Reads the header block of `c` (complete, ending at `end`) for how its
// body is delimited; 0, or the status that refuses the request: 400 for a
// control byte, a malformed field, a Content-Length that is not one
// decimal number or comes with Transfer-Encoding; 431 for a field line
// longer than the reader takes; 501 for a transfer coding other than
// "chunked" alone; 413 for a length past `max_body`. Drops an
// "Expect: 100-continue" field, which the gate answers itself.
int read_framing(Connection& c, std::string::size_type end, std::uint64_t max_body) {
  for (std::string::size_type i = 0; i < end; ++i) {
    unsigned char u = static_cast<unsigned char>(c.head[i]);
    if ((u < 0x20 && u != '\t' && u != '\r' && u != '\n') || u == 0x7F) return 400;
  }
  std::string length_text, coding;
  int codings = 0;
  std::string::size_type line = c.head.find("\r\n");
  while (line < end) {
    line += 2;
    std::string::size_type next = c.head.find("\r\n", line);
    if (next - line + 2 > MAX_FIELD_LINE) return 431;
    std::string field = c.head.substr(line, next - line);
    std::string::size_type colon = field.find(':');
    if (colon == std::string::npos || colon == 0 || field.find_first_of(" \t") < colon) return 400;
    std::string name = lower(field.substr(0, colon));
    std::string value = trimmed(field.substr(colon + 1));
    if (name == "content-length") {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return 400;
      if (!length_text.empty() && value != length_text) return 400;
      length_text = value;
    } else if (name == "transfer-encoding") {
      ++codings;
      coding = lower(value);
    } else if (name == "expect" && lower(value) == "100-continue") {
      c.expects_continue = true;
      c.head.erase(line, next + 2 - line);
      end -= next + 2 - line;
      line -= 2;  // the line end before the next field
      continue;
    }
    line = next;
  }
  c.body_at = end + 4;
  if (codings > 0) {
    if (!length_text.empty()) return 400;
    if (codings > 1 || coding != "chunked") return 501;
    c.framing = CHUNKED;
    c.chunks.at = c.body_at;
    return 0;
  }
  if (length_text.empty()) {
    c.framing = NO_BODY;  // no body, whatever the method (RFC 9112 section 6.3)
    return 0;
  }
  length_text.erase(0, std::min(length_text.find_first_not_of('0'), length_text.size() - 1));
  if (length_text.size() > 19 || std::stoull(length_text) > max_body) return 413;
  c.framing = LENGTH;
  c.length = std::stoull(length_text);
  return 0;
}

// Follows a chunked body through the bytes received so far: 0 with
// `complete` set once the last chunk and the trailer section are in, 0
// while more must come, or the status that refuses it (400 malformed,
// 413 past `max_body` data bytes or `max_overhead` bytes of framing).
int scan_chunks(Connection& c, std::uint64_t max_body, std::size_t max_overhead, bool& complete) {
  Chunk_Scan& s = c.chunks;
  std::string& h = c.head;
  complete = false;
  for (;;) {
    if (s.step == Chunk_Scan::DATA) {
      std::uint64_t take = std::min<std::uint64_t>(s.left, h.size() - s.at);
      s.at += static_cast<std::size_t>(take);
      s.left -= take;
      if (s.left > 0) return 0;
      s.step = Chunk_Scan::DATA_END;
    }
    if (s.step == Chunk_Scan::DATA_END) {
      if (h.size() - s.at < 2) return 0;
      if (h.compare(s.at, 2, "\r\n") != 0) return 400;
      s.at += 2;
      s.overhead += 2;
      s.step = Chunk_Scan::SIZE;
    }
    std::string::size_type eol = h.find("\r\n", s.at);
    std::size_t line_limit = s.step == Chunk_Scan::SIZE ? MAX_CHUNK_LINE : MAX_FIELD_LINE;
    if (eol == std::string::npos) return h.size() - s.at > line_limit ? 400 : 0;
    if (eol - s.at + 2 > line_limit) return 400;
    std::string text = h.substr(s.at, eol - s.at);
    s.at = eol + 2;
    s.overhead += text.size() + 2;
    if (s.overhead > max_overhead) return 413;
    if (s.step == Chunk_Scan::TRAILER) {
      if (text.empty()) {
        // Trailer fields are dropped (the reader behind takes none).
        c.head.erase(s.trailer_at, s.at - 2 - s.trailer_at);
        s.at = s.trailer_at + 2;
        complete = true;
        return 0;
      }
      std::string::size_type colon = text.find(':');
      if (colon == std::string::npos || colon == 0 || text.find_first_of(" \t") < colon) return 400;
      continue;
    }
    // chunk-size [ chunk-ext ]: hexadecimal digits only, no sign.
    std::string size = trimmed(text.substr(0, text.find(';')));
    if (size.empty() || size.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return 400;
    size.erase(0, std::min(size.find_first_not_of('0'), size.size() - 1));
    if (size.size() > 16) return 413;
    std::uint64_t n = std::stoull(size, nullptr, 16);
    if (n > max_body - s.data) return 413;
    s.data += n;
    s.left = n;
    s.step = n == 0 ? Chunk_Scan::TRAILER : Chunk_Scan::DATA;
    s.trailer_at = s.at;
  }
}

// Reads what is there without blocking, until the buffer holds more than
// `limit` bytes: GONE when the connection failed, CLOSED when the peer
// ended its side.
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
  while (c.head.size() <= limit) {
    long n;
    if (c.ssl != nullptr) {
      int r = SSL_read(c.ssl, buffer, sizeof buffer);
      if (r <= 0) {
        int e = SSL_get_error(c.ssl, r);
        if (e == SSL_ERROR_WANT_READ) { c.want = POLLIN; return MORE; }
        if (e == SSL_ERROR_WANT_WRITE) { c.want = POLLOUT; return MORE; }
        ERR_clear_error();
        return e == SSL_ERROR_ZERO_RETURN ? CLOSED : GONE;
      }
      n = r;
    } else {
      n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return MORE;
      if (n < 0) return GONE;
      if (n == 0) return CLOSED;
    }
    c.head.append(buffer, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < sizeof buffer && c.ssl == nullptr) return MORE;
  }
  return MORE;
}

// The request as httplib reads it: exactly the bytes the gate received
// (header block and whole body), then the end of the stream; replies go to
// the socket.
class Gated_Stream : public httplib::Stream {
 public:
  Gated_Stream(Connection& c, int write_timeout_ms) : c_(c), write_timeout_ms_(write_timeout_ms) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return wait_fd(c_.fd, POLLOUT, write_timeout_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    std::size_t take = std::min(size, c_.head.size() - c_.used);
    std::memcpy(ptr, c_.head.data() + c_.used, take);
    c_.used += take;
    return static_cast<ssize_t>(take);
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

// The thread that holds connections until their whole request is in.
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
  // The bytes `c` may hold: its header block, then its body with what
  // frames it.
  std::size_t read_limit_i(const Connection& c) const {
    if (c.body_at == 0) return limits_.max_header_bytes;
    if (c.framing == LENGTH) return c.body_at + static_cast<std::size_t>(c.length) - 1;
    if (c.framing == CHUNKED) return c.body_at + limits_.max_body_bytes + limits_.max_header_bytes;
    return c.body_at - 1;
  }

  Clock::time_point deadline_i(const Connection& c) const {
    return c.accepted + std::chrono::milliseconds(c.body_at == 0 ? limits_.header_timeout_ms
                                                                   : limits_.request_timeout_ms);
  }

  // Where the request of `c` stands after a read: 0 with `complete` set
  // once the whole request is in (the buffer then holds exactly it), 0
  // while more must come, or the status that refuses it.
  int examine_i(Connection& c, bool& complete) {
    complete = false;
    if (c.body_at == 0) {
      std::string::size_type end = c.head.find("\r\n\r\n");
      if (end == std::string::npos || end + 4 > limits_.max_header_bytes) {
        return c.head.size() > limits_.max_header_bytes ? 431 : 0;
      }
      int status = read_framing(c, end, limits_.max_body_bytes);
      if (status != 0) return status;
    }
    std::size_t request_end = c.body_at;
    if (c.framing == LENGTH) {
      request_end = c.body_at + static_cast<std::size_t>(c.length);
      complete = c.head.size() >= request_end;
    } else if (c.framing == CHUNKED) {
      int status = scan_chunks(c, limits_.max_body_bytes, limits_.max_header_bytes, complete);
      if (status != 0) return status;
      request_end = c.chunks.at;
    } else {
      complete = true;
    }
    if (complete) {
      c.head.resize(request_end);  // one request per connection: nothing after it is read
    } else if (c.expects_continue) {
      c.expects_continue = false;
      c.send_now("HTTP/1.1 100 Continue\r\n\r\n");
    }
    return 0;
  }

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
      // Bodies wait in memory: past the bound for all of them together,
      // connections that are sending one are not read until others leave.
      std::size_t held = 0;
      for (auto& c : waiting) held += c->head.size();
      const bool full = held >= std::max(limits_.max_buffered_bytes, 2 * limits_.max_body_bytes);
      Clock::time_point next = Clock::now() + std::chrono::seconds(60);
      fds.assign(1, pollfd{wake_[0], POLLIN, 0});
      for (auto& c : waiting) {
        fds.push_back(pollfd{c->fd, static_cast<short>(full && c->body_at != 0 ? 0 : c->want), 0});
        next = std::min(next, deadline_i(*c));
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
        int status = 0;
        bool complete = false;
        // TLS may hold decrypted bytes that no poll announces: read on
        // while it does and the request may take them.
        while (n > 0 && fds[i + 1].revents != 0) {
          p = advance(*c, read_limit_i(*c));
          if (p == GONE) break;
          status = examine_i(*c, complete);
          if (status != 0 || complete || p != MORE || c->ssl == nullptr || SSL_pending(c->ssl) == 0 ||
              c->head.size() > read_limit_i(*c)) {
            break;
          }
        }
        // More than the request may take and still not whole: a chunked
        // body whose framing runs past its bound.
        if (status == 0 && !complete && c->body_at != 0 && c->head.size() > read_limit_i(*c)) status = 413;
        if (status != 0) {
          c->refuse(status, reason_of(status));
        } else if (complete) {
          ready_(std::move(c));
        } else if (p == GONE) {
        } else if (p == CLOSED) {
          // Ended before the request did: nothing will complete it.
          if (!c->head.empty()) c->refuse(400, "Bad Request");
        } else if (now >= deadline_i(*c)) {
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
      Gated_Stream stream(*shared, limits_.write_timeout_ms);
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
