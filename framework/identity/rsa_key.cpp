/*
 * Loads, generates and exports RSA keys held as OpenSSL EVP_PKEY objects, and supplies the OAEP
 * context and error text shared by the encoder and decoder. Each loader parses into a fresh
 * EVP_PKEY and hands it to accept_i. Only accept_i takes ownership, rejects non-RSA keys and sets
 * has_private_. Exports write PEM into a memory BIO and copy its bytes out.
 */
#include "framework/identity/rsa_key.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <ace/Log_Msg.h>

#include "framework/identity/rsa_oaep.h"
#include "framework/util/secure_string.h"

std::string openssl_error_text() {
  // Only the oldest queued error is reported; the rest of the queue is cleared so it does not show
  // up in a later message.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

EVP_PKEY_CTX* rsa_oaep_ctx(const RSA_Key& key, bool decrypt) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  // The steps short-circuit in order: init must come before the padding settings, and MGF1 is set
  // to SHA-256 explicitly alongside the OAEP digest.
  bool ok = ctx != nullptr &&
            (decrypt ? EVP_PKEY_decrypt_init(ctx) : EVP_PKEY_encrypt_init(ctx)) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1;
  if (!ok) {
    ACE_ERROR((LM_ERROR, "Failed to set up RSA-OAEP: %s\n", openssl_error_text().c_str()));
    // Also reached with ctx null, which OpenSSL's free functions accept.
    EVP_PKEY_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

namespace {

bool read_file(const std::string& path, secure_string& out) {
  std::ifstream in(path.c_str(), std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  // Reads the whole file in binary mode.
  text << in.rdbuf();
  out = text.str();
  return true;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data gives the bytes written so far; a non-positive count yields an empty string.
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

bool RSA_Key::accept_i(EVP_PKEY* key, bool has_private, const char* what) {
  if (key == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to read %s: %s\n", what, openssl_error_text().c_str()));
    return false;
  }
  // The caller has passed ownership, so a non-RSA key is freed here.
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    ACE_ERROR((LM_ERROR, "Failed to read %s: not an RSA key.\n", what));
    return false;
  }
  // Copies of this RSA_Key share the object, and EVP_PKEY_free runs when the last copy goes. A
  // load that fails before this point keeps the previous key and has_private_.
  key_.reset(key, EVP_PKEY_free);
  has_private_ = has_private;
  return true;
}

bool RSA_Key::load_private_pem(const std::string& pem) {
  // The BIO reads pem in place, and it is freed right after parsing.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return accept_i(nullptr, true, "private key");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return accept_i(key, true, "private key");
}

bool RSA_Key::load_private_pem_file(const std::string& path) {
  secure_string pem;
  if (!read_file(path, pem)) {
    ACE_ERROR((LM_ERROR, "Failed to open private key file %s: %m\n", path.c_str()));
    return false;
  }
  return load_private_pem(pem.str());
}

bool RSA_Key::load_public_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return accept_i(nullptr, false, "public key");
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return accept_i(key, false, "public key");
}

bool RSA_Key::load_public_pem_file(const std::string& path) {
  secure_string pem;
  if (!read_file(path, pem)) {
    ACE_ERROR((LM_ERROR, "Failed to open public key file %s: %m\n", path.c_str()));
    return false;
  }
  return load_public_pem(pem.str());
}

RSA_Key RSA_Key::generate(int bits) {
  RSA_Key out;
  // A failed generation gives a null key, which accept_i logs, and an empty RSA_Key is returned.
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  out.accept_i(key, true, "generated key");
  return out;
}

std::string RSA_Key::public_pem() const {
  if (!key_) return std::string();
  BIO* bio = BIO_new(BIO_s_mem());
  std::string text;
  // Also works for a private key, writing only its public half.
  if (bio != nullptr && PEM_write_bio_PUBKEY(bio, key_.get()) == 1) text = bio_text(bio);
  BIO_free(bio);
  return text;
}

std::string RSA_Key::private_pem() const {
  if (!key_ || !has_private_) return std::string();
  BIO* bio = BIO_new(BIO_s_mem());
  std::string text;
  // With a null cipher and no callbacks, the PEM is written unencrypted.
  if (bio != nullptr &&
      PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    text = bio_text(bio);
  }
  BIO_free(bio);
  return text;
}
