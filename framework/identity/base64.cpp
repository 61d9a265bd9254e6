/*
 * Converts byte strings to and from padded base64 with OpenSSL's block functions. base64_decode
 * first checks the length, alphabet and padding, which those functions leave to the caller.
 */
#include "framework/identity/base64.h"

#include <openssl/evp.h>

std::string base64_encode(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes; 5 bytes give 4*2+1 = 9, and the returned 8 trims the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

bool base64_decode(const std::string& text, std::string& bytes) {
  if (text.size() % 4 != 0) return false;
  if (text.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
      std::string::npos) {
    return false;
  }
  std::string::size_type pad = 0;
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  if (text.find('=') < text.size() - pad) return false;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts every group as three bytes, padding included, so the pad is taken off:
  // an 8-character text ending in "==" yields 6 and keeps 4.
  out.resize(static_cast<size_t>(n) - pad);
  bytes.swap(out);
  return true;
}
