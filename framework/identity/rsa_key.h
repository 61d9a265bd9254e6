// An RSA key (private, or public only) held by OpenSSL. Copies share the
// one key object; an empty key is false.
#ifndef FRAMEWORK_IDENTITY_RSA_KEY_H
#define FRAMEWORK_IDENTITY_RSA_KEY_H

#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

class RSA_Key {
 public:
  RSA_Key() = default;

  // PEM text or file of a private key (PKCS#1 or PKCS#8, unencrypted).
  // False (logged) when it cannot be read or is not an RSA key.
  bool load_private_pem(const std::string& pem);
  bool load_private_pem_file(const std::string& path);
  // PEM text or file of a public key (SubjectPublicKeyInfo).
  bool load_public_pem(const std::string& pem);
  bool load_public_pem_file(const std::string& path);

  // A new key of `bits` bits, e.g. for tests and labs.
  static RSA_Key generate(int bits = 2048);

  bool has_private() const { return has_private_; }
  // The public half as PEM text (empty for an empty key).
  std::string public_pem() const;
  // The private key as PKCS#8 PEM text (empty without a private key).
  std::string private_pem() const;

  EVP_PKEY* get() const { return key_.get(); }
  explicit operator bool() const { return static_cast<bool>(key_); }

 private:
  bool accept_i(EVP_PKEY* key, bool has_private, const char* what);

  std::shared_ptr<EVP_PKEY> key_;
  bool has_private_ = false;
};

#endif
