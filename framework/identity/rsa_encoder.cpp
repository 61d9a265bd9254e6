/*
 * Builds an RSA_Encoder with the same OAEP context that RSA_Decoder uses, so a key with only its
 * public half is enough. It keeps the ciphertext raw or as base64 text; any failure is logged and
 * leaves it invalid.
 */
#include "framework/identity/rsa_encoder.h"

#include <openssl/evp.h>

#include <ace/Log_Msg.h>

#include "framework/identity/base64.h"
#include "framework/identity/rsa_oaep.h"

RSA_Encoder::RSA_Encoder(const std::string& plain, const RSA_Key& key, bool base64, int padding) {
  if (padding != RSA_Decoder::PADDING_OAEP_SHA256) {
    ACE_ERROR((LM_ERROR, "Failed to encrypt: unknown RSA padding %d.\n", padding));
    return;
  }
  if (!key) {
    ACE_ERROR((LM_ERROR, "Failed to encrypt: no key.\n"));
    return;
  }
  EVP_PKEY_CTX* ctx = rsa_oaep_ctx(key, false);
  if (ctx == nullptr) return;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(plain.data());
  size_t out_len = 0;
  // A sizing call, then the encrypting call, as in the decoder. OAEP output is as long as the
  // key's modulus, so a 2048-bit key gives 256 bytes, or 344 base64 characters.
  if (EVP_PKEY_encrypt(ctx, nullptr, &out_len, in, plain.size()) == 1) {
    std::string cipher(out_len, '\0');
    if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(&cipher[0]), &out_len, in,
                         plain.size()) == 1) {
      cipher.resize(out_len);
      data_ = base64 ? base64_encode(cipher) : cipher;
      valid_ = true;
    }
  }
  if (!valid_) ACE_ERROR((LM_ERROR, "Failed to encrypt: %s\n", openssl_error_text().c_str()));
  EVP_PKEY_CTX_free(ctx);
}
