// Encrypts a short secret for the holder of an RSA key (its public half is
// enough), with the padding RSA_Decoder opens. The result is base64 text or
// raw bytes.
#ifndef FRAMEWORK_IDENTITY_RSA_ENCODER_H
#define FRAMEWORK_IDENTITY_RSA_ENCODER_H

#include <string>

#include "framework/identity/rsa_decoder.h"
#include "framework/identity/rsa_key.h"

class RSA_Encoder {
 public:
  // Encrypts at once; failures are logged and leave the encoder invalid.
  RSA_Encoder(const std::string& plain, const RSA_Key& key, bool base64 = true,
              int padding = RSA_Decoder::PADDING_OAEP_SHA256);

  bool valid() const { return valid_; }
  explicit operator bool() const { return valid_; }
  const std::string& data() const { return data_; }

 private:
  bool valid_ = false;
  std::string data_;
};

#endif
