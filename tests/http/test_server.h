// An httplib server on an ephemeral 127.0.0.1 port, served by a thread of
// its own for the life of the object; plain or TLS.
#ifndef TESTS_HTTP_TEST_SERVER_H
#define TESTS_HTTP_TEST_SERVER_H

#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

class Test_Server {
 public:
  // Plain HTTP.
  Test_Server();
  // TLS with the given PEM certificate and key files.
  Test_Server(const std::string& cert_file, const std::string& key_file);
  ~Test_Server();

  httplib::Server& http() { return *server_; }
  // Binds and starts serving; the port, or -1.
  int start();
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
};

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
int closed_port();

// A self-signed certificate for "127.0.0.1" (subject alternative name
// IP:127.0.0.1) and its key, written as PEM files into a temporary
// directory removed with the object.
class Self_Signed_Cert {
 public:
  Self_Signed_Cert();
  ~Self_Signed_Cert();
  bool ok() const { return ok_; }
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }

 private:
  std::string dir_;
  std::string cert_file_;
  std::string key_file_;
  bool ok_ = false;
};

#endif
