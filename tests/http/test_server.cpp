#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

Test_Server::Test_Server() : server_(new httplib::Server) {}

Test_Server::Test_Server(const std::string& cert_file, const std::string& key_file)
    : server_(new httplib::SSLServer(cert_file.c_str(), key_file.c_str())) {}

// The server is stopped first so listen_after_bind returns and the join cannot block.
Test_Server::~Test_Server() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Returns -1 if binding fails. Otherwise it polls in 1 ms steps until the listener runs, so
// callers can connect as soon as it returns.
int Test_Server::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return -1;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

// Binds without listening and then closes, so the port is free and a connection to it is refused.
// Returns -1 if bind or getsockname fails.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

namespace {

// Writes the key when one is given and otherwise the certificate. The key is written without
// encryption, so the server can load it without a passphrase.
bool write_pem(const std::string& path, EVP_PKEY* key, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = key != nullptr ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                           : PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  return ok;
}

}  // namespace

Self_Signed_Cert::Self_Signed_Cert() {
  char tmpl[] = "/tmp/cloudos-tls-XXXXXX";
  // If no directory is made, the file names stay empty and the destructor removes nothing.
  if (::mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  cert_file_ = dir_ + "/cert.pem";
  key_file_ = dir_ + "/key.pem";

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) {
    EVP_PKEY_free(key);
    X509_free(cert);
    return;
  }
  // Version value 2 selects X.509 v3, which the extensions need. Validity starts a minute back and
  // lasts a day.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject and the key signs its own certificate. CA:TRUE with keyCertSign lets
  // clients use this file as a CA file, and the IP SAN matches 127.0.0.1.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  const char* exts[][2] = {{"subjectAltName", "IP:127.0.0.1"},
                           {"basicConstraints", "critical,CA:TRUE"},
                           {"keyUsage", "critical,digitalSignature,keyCertSign"}};
  bool ok = true;
  for (auto& e : exts) {
    X509_EXTENSION* ext = X509V3_EXT_nconf(nullptr, &ctx, e[0], e[1]);
    ok = ok && ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
  }
  // ok is chained so a failed step skips the later ones, while the key and certificate are freed
  // on every path.
  ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  ok = ok && write_pem(key_file_, key, nullptr) && write_pem(cert_file_, nullptr, cert);
  EVP_PKEY_free(key);
  X509_free(cert);
  ok_ = ok;
}

Self_Signed_Cert::~Self_Signed_Cert() {
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}
