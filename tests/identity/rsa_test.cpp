#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "framework/agent/agent_config.h"
#include "framework/identity/base64.h"
#include "framework/identity/host_manager.h"
#include "framework/identity/rsa_decoder.h"
#include "framework/identity/rsa_encoder.h"
#include "identity/temp_dir.h"
#include "support/log_capture.h"

namespace {

// One key pair for the whole file: generating RSA keys is slow.
const RSA_Key& test_key() {
  static RSA_Key key = RSA_Key::generate(2048);
  return key;
}

TEST(Base64, RoundTripsAndRefusesNonBase64) {
  for (std::string bytes : {std::string(), std::string("a"), std::string("ab"),
                            std::string("abc"), std::string("\0\xff\x10 z", 5)}) {
    std::string back;
    ASSERT_TRUE(base64_decode(base64_encode(bytes), back));
    EXPECT_EQ(bytes, back);
  }
  EXPECT_EQ("YWJj", base64_encode("abc"));
  std::string out;
  for (const char* bad : {"YWJ", "YW=j", "YWJj\n", "Y*Jj", "===="}) {
    EXPECT_FALSE(base64_decode(bad, out)) << bad;
  }
}

TEST(RSA_Decoder, OpensWhatTheEncoderSealsWithTheAgentKeyFile) {
  Temp_Dir dir;
  ASSERT_TRUE(test_key());
  std::string key_file = dir.write("agent.pem", test_key().private_pem());
  ::chmod(key_file.c_str(), 0600);
  auto saved = Agent_Config::current();
  Agent_Config config = *saved;
  config.private_key_file = key_file;
  Agent_Config::install(config);

  RSA_Key from_file = Host_Manager::instance().private_key();
  ASSERT_TRUE(from_file);
  EXPECT_TRUE(from_file.has_private());

  RSA_Key public_only;
  ASSERT_TRUE(public_only.load_public_pem(test_key().public_pem()));
  EXPECT_FALSE(public_only.has_private());

  for (std::string secret : {std::string("p@ss w0rd"), std::string("x"), std::string(190, 'k')}) {
    RSA_Encoder sealed(secret, public_only);
    ASSERT_TRUE(sealed.valid());
    EXPECT_NE(secret, sealed.data());
    RSA_Decoder opened(sealed.data(), from_file, true, 1);
    ASSERT_TRUE(opened.valid());
    EXPECT_EQ(secret, opened.data().str());
  }
  Agent_Config::install(*saved);
}

TEST(RSA_Decoder, RefusesWhatItCannotOpen) {
  RSA_Key other = RSA_Key::generate(2048);
  RSA_Key public_only;
  ASSERT_TRUE(public_only.load_public_pem(test_key().public_pem()));
  std::string sealed = RSA_Encoder("secret", test_key()).data();
  std::string raw;
  ASSERT_TRUE(base64_decode(sealed, raw));
  std::string flipped = raw;
  flipped[flipped.size() / 2] ^= 0x01;

  // The same secret sealed with PKCS#1 v1.5 padding must not be accepted.
  std::string v15;
  {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(test_key().get(), nullptr);
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING));
    size_t n = 0;
    ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>("secret"), 6));
    v15.resize(n);
    ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(&v15[0]), &n,
                                  reinterpret_cast<const unsigned char*>("secret"), 6));
    v15.resize(n);
    EVP_PKEY_CTX_free(ctx);
  }

  struct Row {
    const char* name;
    std::string input;
    RSA_Key key;
    bool base64;
    int padding;
    std::string line;  // "" when the reason comes from OpenSSL
  };
  const std::vector<Row> rows = {
      {"another key", sealed, other, true, 1, ""},
      {"public key only", sealed, public_only, true, 1, "Failed to decrypt: no private key.\n"},
      {"empty key", sealed, RSA_Key(), true, 1, "Failed to decrypt: no private key.\n"},
      {"not base64", "not base64!", test_key(), true, 1,
       "Failed to decrypt: the ciphertext is not base64.\n"},
      {"tampered", flipped, test_key(), false, 1, ""},
      {"PKCS#1 v1.5 padding", v15, test_key(), false, 1, ""},
      {"unknown padding", sealed, test_key(), true, 4, "Failed to decrypt: unknown RSA padding 4.\n"},
  };
  for (const Row& row : rows) {
    Log_Capture log;
    RSA_Decoder d(row.input, row.key, row.base64, row.padding);
    EXPECT_FALSE(d.valid()) << row.name;
    EXPECT_EQ(0u, d.size()) << row.name;
    if (!row.line.empty()) {
      EXPECT_TRUE(log.has(LM_ERROR, row.line)) << row.name << log.dump();
    } else {
      EXPECT_EQ(1u, log.lines().size()) << row.name << log.dump();
    }
  }
  // The right key still opens the untouched ciphertext.
  EXPECT_EQ("secret", RSA_Decoder(raw, test_key(), false, 1).data().str());
}

TEST(RSA_Key, ReportsUnreadableKeys) {
  Temp_Dir dir;
  struct Row {
    std::string file;
    std::string line_prefix;
  };
  const std::vector<Row> rows = {
      {dir.file("missing.pem"), "Failed to open private key file " + dir.file("missing.pem")},
      {dir.write("junk.pem", "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n"),
       "Failed to read private key: "},
  };
  for (const Row& row : rows) {
    Log_Capture log;
    RSA_Key key;
    EXPECT_FALSE(key.load_private_pem_file(row.file));
    EXPECT_FALSE(key);
    bool found = false;
    for (const auto& l : log.lines()) found |= l.level == LM_ERROR && l.text.rfind(row.line_prefix, 0) == 0;
    EXPECT_TRUE(found) << log.dump();
  }
}

}  // namespace
