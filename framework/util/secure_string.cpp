/*
 * Overwrites memory with OPENSSL_cleanse; null pointers and zero lengths do nothing.
 */
#include "framework/util/secure_string.h"

#include <openssl/crypto.h>

namespace secure_details {
void wipe(void* p, std::size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}
}  // namespace secure_details
