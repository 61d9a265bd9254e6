// Raw HTTP over a loopback TCP connection, for requests that a well-behaved
// client cannot send: malformed or oversized header blocks, bytes dripped
// slowly, connections left open.
#ifndef TESTS_SUPPORT_RAW_HTTP_H
#define TESTS_SUPPORT_RAW_HTTP_H

#include <string>

// One connection to 127.0.0.1:port; closed with the object.
class Raw_Connection {
 public:
  explicit Raw_Connection(int port);
  ~Raw_Connection();
  Raw_Connection(const Raw_Connection&) = delete;
  Raw_Connection& operator=(const Raw_Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Sends all of `bytes`; false when the peer is gone.
  bool send(const std::string& bytes);
  // Reads until the peer closes or `timeout_ms` pass; what arrived.
  std::string receive(int timeout_ms);
  // What has arrived so far, without waiting.
  std::string available();
  // Ends the sending side (the peer reads the end of the stream).
  void shutdown_write();

 private:
  int fd_ = -1;
};

// The status code of an HTTP reply text ("HTTP/1.1 408 ..."), 0 when none.
int raw_status(const std::string& reply);

#endif
