// A self-signed certificate for 127.0.0.1, made at test time.
#ifndef TESTS_ONESTOR_SELF_SIGNED_H
#define TESTS_ONESTOR_SELF_SIGNED_H

#include <cstdio>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "framework/identity/rsa_key.h"
#include "identity/temp_dir.h"

namespace onestor_test {

// Writes a self-signed certificate for 127.0.0.1 and its key into `dir`.
inline bool make_self_signed(const Temp_Dir& dir, std::string& cert_file, std::string& key_file) {
  // A 2048-bit key; if generation fails, nothing is written and the result is false.
  RSA_Key key = RSA_Key::generate(2048);
  if (!key) return false;
  X509* x = X509_new();
  // Serial 1, valid from now for 3600 seconds, long enough for a test run.
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The issuer name equals the subject name and the signature uses the same key, which is what
  // makes the certificate self-signed.
  X509_set_issuer_name(x, name);
  // A failed signature is kept in ok, but both files are still written; the caller sees only
  // false.
  bool ok = X509_sign(x, key.get(), EVP_sha256()) > 0;
  cert_file = dir.file("sim.crt");
  key_file = dir.write("sim.key", key.private_pem());
  FILE* f = std::fopen(cert_file.c_str(), "w");
  ok = ok && f != nullptr && PEM_write_X509(f, x) == 1;
  if (f != nullptr) std::fclose(f);
  // The certificate object is freed on every path that follows key generation.
  X509_free(x);
  return ok;
}

}  // namespace onestor_test

#endif
