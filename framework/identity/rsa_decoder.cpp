/*
 * Builds an RSA_Decoder by checking the padding and the key, base64-decoding when asked, then
 * running OpenSSL's two-step decrypt. Every failure is logged and leaves valid_ false and data_
 * empty.
 */
#include "framework/identity/rsa_decoder.h"

#include <openssl/evp.h>

#include <ace/Log_Msg.h>

#include "framework/identity/base64.h"
#include "framework/identity/rsa_oaep.h"

RSA_Decoder::RSA_Decoder(const std::string& input, const RSA_Key& key, bool base64, int padding) {
  if (padding != PADDING_OAEP_SHA256) {
    ACE_ERROR((LM_ERROR, "Failed to decrypt: unknown RSA padding %d.\n", padding));
    return;
  }
  if (!key || !key.has_private()) {
    ACE_ERROR((LM_ERROR, "Failed to decrypt: no private key.\n"));
    return;
  }
  std::string cipher;
  if (!base64) {
    cipher = input;
  } else if (!base64_decode(input, cipher)) {
    ACE_ERROR((LM_ERROR, "Failed to decrypt: the ciphertext is not base64.\n"));
    return;
  }
  EVP_PKEY_CTX* ctx = rsa_oaep_ctx(key, true);
  if (ctx == nullptr) return;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(cipher.data());
  size_t out_len = 0;
  // The first call, with a null buffer, only sizes the output to an upper bound. The second writes
  // the plaintext and sets out_len to its real length, which the resize then uses.
  if (EVP_PKEY_decrypt(ctx, nullptr, &out_len, in, cipher.size()) == 1) {
    secure_string plain(out_len, '\0');
    if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(&plain[0]), &out_len, in,
                         cipher.size()) == 1) {
      plain.resize(out_len);
      data_.swap(plain);
      valid_ = true;
    }
  }
  // Covers a failure of either OpenSSL call; the context is freed on every path that created it.
  if (!valid_) ACE_ERROR((LM_ERROR, "Failed to decrypt: %s\n", openssl_error_text().c_str()));
  EVP_PKEY_CTX_free(ctx);
}
