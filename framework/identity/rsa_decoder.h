// Decrypts one RSA ciphertext with a private key: the decoder is built from
// the ciphertext (base64 text, or raw bytes) and the key, and holds the
// plain bytes in a wiping string. Padding PADDING_OAEP_SHA256 is RSA-OAEP
// with SHA-256 for both the digest and MGF1, the form the backup daemon
// encrypts with (RSA_Encoder).
#ifndef FRAMEWORK_IDENTITY_RSA_DECODER_H
#define FRAMEWORK_IDENTITY_RSA_DECODER_H

#include <cstddef>
#include <string>

#include "framework/identity/rsa_key.h"
#include "framework/util/secure_string.h"

class RSA_Decoder {
 public:
  enum Padding { PADDING_OAEP_SHA256 = 1 };

  // Decrypts at once; failures (bad base64, no private key, unknown
  // padding, a ciphertext the key does not open) are logged and leave the
  // decoder invalid.
  RSA_Decoder(const std::string& input, const RSA_Key& key, bool base64 = true,
              int padding = PADDING_OAEP_SHA256);

  bool valid() const { return valid_; }
  explicit operator bool() const { return valid_; }
  const secure_string& data() const { return data_; }
  std::size_t size() const { return data_.size(); }

 private:
  bool valid_ = false;
  secure_string data_;
};

#endif
