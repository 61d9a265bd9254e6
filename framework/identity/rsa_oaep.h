// Shared by RSA_Decoder and RSA_Encoder: the OpenSSL context of RSA-OAEP
// with SHA-256 (digest and MGF1), and OpenSSL's last error as text.
#ifndef FRAMEWORK_IDENTITY_RSA_OAEP_H
#define FRAMEWORK_IDENTITY_RSA_OAEP_H

#include <string>

#include "framework/identity/rsa_key.h"

typedef struct evp_pkey_ctx_st EVP_PKEY_CTX;

// A context of `key` for decryption (or encryption); null (logged) on error.
EVP_PKEY_CTX* rsa_oaep_ctx(const RSA_Key& key, bool decrypt);
// Pops OpenSSL's error queue into one line of text.
std::string openssl_error_text();

#endif
