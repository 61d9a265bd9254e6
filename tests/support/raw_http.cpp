/*
 * Wraps one blocking TCP socket to the loopback address with a full send, timed and non-waiting
 * receives and a half-close, plus a parser for a reply's status code. A failed socket or connect
 * leaves fd_ at -1, which every method treats as a closed connection.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

Raw_Connection::Raw_Connection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Raw_Connection::~Raw_Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Raw_Connection::send(const std::string& bytes) {
  std::size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // The loop is needed because send may write only part of the buffer. MSG_NOSIGNAL makes a
    // closed peer an error return instead of SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

std::string Raw_Connection::receive(int timeout_ms) {
  std::string out;
  // The deadline is fixed once, so the whole call waits at most timeout_ms in total, not per read.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // A return of 0 means the peer closed the connection, which ends the read together with errors
    // and poll timeouts.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string Raw_Connection::available() {
  std::string out;
  char buffer[4096];
  ssize_t n;
  // MSG_DONTWAIT makes recv fail as soon as nothing is buffered, which ends the loop without
  // blocking.
  while (fd_ >= 0 && (n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void Raw_Connection::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

int raw_status(const std::string& reply) {
  // "HTTP/1.1 408 Request Timeout" gives atoi("408") = 408. Another version, or a text shorter
  // than 12 bytes such as "HTTP/1.1 40", gives 0.
  if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || reply.size() < 12) return 0;
  return std::atoi(reply.substr(9, 3).c_str());
}
