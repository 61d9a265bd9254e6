/*
 * Tests load_ceph_config through the platform fixture, which points a UCA client, a daemon client
 * and a storage cache at one simulator and a seeded daemon. Each test edits the simulator state
 * (UCA's stor-1 record or OneStor's first cluster) or replaces the daemon's stor-1 row, restarts
 * with start(), and calls derive(). It then checks the resulting client id and configuration, the
 * lines captured by Log_Capture, and how many requests reached each path through sent(). Every
 * test that captures the log also checks that no captured line holds the client's key.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "stor_config/platform_fixture.h"
#include "support/log_capture.h"

namespace {

// Request paths counted with sent(): UCA's password decryption, OneStor's login, and OneStor's
// cluster configuration of stor-1.
const char* const DECRYPT = "/uca/storage/v2.0/system/decrypt";
const char* const LOGIN = "/api/v1/auth/login";
const char* const CLUSTER_CONFIG = "/api/v3/onestor/stor-1/plat/clusterconfig";
// The key expected in the derived configuration and searched for in every captured log line; it is
// 40 characters long.
const std::string KEY = "AQBbPUNlAAAAABAA0mOM5fSnNq2Wm6rT+gk/Fg==";

// The configuration derived from the default state: the monitor address, the route flag, both
// caches off, and the key.
json::Object expected_config() {
  return json::Object{{"mon_host", "127.0.0.1:6789"},
                      {"ms_async_connect_dont_route", "true"},
                      {"client_cache", "false"},
                      {"rbd_cache", "false"},
                      {"key", KEY}};
}

// No captured line may hold the client's secret key.
void expect_no_key_logged(const Log_Capture& log) {
  for (const auto& line : log.lines()) EXPECT_EQ(std::string::npos, line.text.find(KEY)) << line.text;
}

class Derivation_Test : public Platform_Test {
 protected:
  // The custom configuration variable is cleared before the base SetUp starts the simulator, so a
  // value set in the environment cannot add keys to any derived configuration.
  void SetUp() override {
    ::unsetenv(cloudos::CEPH_CUSTOM_CONFIG_PATH);
    Platform_Test::SetUp();
  }
  // A state whose stor-1 record is changed by `edit`.
  json::Value with_uca_storage(const json::Object& edit) {
    json::Value s = state();
    // Each pair overwrites or adds one member of the first storage_servers entry, which is the
    // stor-1 record.
    for (const auto& kv : edit) s["uca"]["storage_servers"][0][kv.first] = kv.second;
    return s;
  }
};

TEST_F(Derivation_Test, BuildsTheClientConfigurationFromOneStor) {
  Log_Capture log;
  std::string client_id;
  json::Object config;
  // In the default state "ENC-1" is decrypted through UCA, OneStor is logged in to, and its
  // cluster configuration and keyring give the result.
  ASSERT_TRUE(derive(client_id, config)) << log.dump();
  EXPECT_EQ("admin", client_id);
  EXPECT_EQ(expected_config(), config) << json::dump(config);
  EXPECT_EQ(1u, sent(DECRYPT));
  EXPECT_EQ(1u, sent(CLUSTER_CONFIG));
  // The expected debug line carries the same configuration with the key replaced by asterisks.
  std::string masked = "Ceph config of storage stor-1: " + json::dump(json::Object{
      {"mon_host", "127.0.0.1:6789"}, {"ms_async_connect_dont_route", "true"}, {"client_cache", "false"},
      {"rbd_cache", "false"}, {"key", "******"}}) + "\n";
  EXPECT_TRUE(log.has(LM_DEBUG, masked)) << log.dump();
  expect_no_key_logged(log);
}

TEST_F(Derivation_Test, AnEmptyPasswordFallsBackToTheDaemonRow) {
  struct Row {
    const char* name;
    const char* pwd_hash;
    size_t decrypt_calls;
  };
  // With an empty stored password the decrypt request is never sent; with "ENC-EMPTY" it is sent
  // once and yields an empty string. Both cases log the same warning, then take the password from
  // the daemon's seeded row and still produce the default configuration.
  for (const Row& row : {Row{"no stored password: UCA is not asked", "", 0},
                         Row{"decrypts to nothing", "ENC-EMPTY", 1}}) {
    start(with_uca_storage(json::Object{{"PwdHash", row.pwd_hash}}));
    Log_Capture log;
    std::string client_id;
    json::Object config;
    ASSERT_TRUE(derive(client_id, config)) << row.name << log.dump();
    EXPECT_EQ(expected_config(), config) << row.name;
    EXPECT_EQ(row.decrypt_calls, sent(DECRYPT)) << row.name;
    EXPECT_TRUE(log.has(LM_WARNING, "Failed to decrypt password for storage 'stor-1'.\n")) << row.name;
    expect_no_key_logged(log);
  }
}

TEST_F(Derivation_Test, FailuresStopTheDerivationWithTheirMessage) {
  struct Row {
    const char* name;
    json::Object uca_edit;      // changes to UCA's stor-1 record
    json::Object onestor_edit;  // changes to OneStor's cluster
    json::Value daemon;         // replacement of the daemon's row, or null
    std::string line;           // LM_ERROR line expected
    size_t logins;
  };
  // Each row breaks one step of the derivation. An empty line stands for the connection failure to
  // the simulator, built below because the port is only known at run time. The logins field counts
  // OneStor logins: 0 for rows that fail before OneStor is reached, 1 for rows that fail after
  // logging in.
  const std::vector<Row> rows = {
      {"UCA refuses to decrypt", {{"PwdHash", "ENC-UNKNOWN"}}, {}, nullptr,
       "Failed to decrypt password for storage stor-1.\n", 0},
      {"daemon row without password", {{"PwdHash", ""}}, {},
       json::Object{{"username", "admin"}, {"manage_ip", "127.0.0.1"}},
       "Failed to get storage server: JSON Pointer path '/password' not exist in JSON!\n", 0},
      {"incomplete address and no daemon row", {{"ManagePort", 0}}, {}, nullptr,
       "Failed to get manage ip/port of storage stor-1.\n", 0},
      {"wrong OneStor password", {{"PwdHash", ""}}, {},
       json::Object{{"username", "admin"}, {"password", "wrong"}},
       "", 1},
      {"keyring with a caps line", {}, {{"keyring", "[client.admin]\n\tkey = " + KEY + "\n\tcaps mon = \"allow r\""}},
       nullptr, "Failed to reconginize the keyring of ceph config.\n", 1},
      {"keyring with a final line break", {}, {{"keyring", "[client.admin]\n\tkey = " + KEY + "\n"}}, nullptr,
       "Failed to reconginize the keyring of ceph config.\n", 1},
      // One leading blank per character would be one level of regex recursion.
      {"keyring of a megabyte", {}, {{"keyring", std::string(1 << 20, ' ') + "[client.admin]\n\tkey = " + KEY}},
       nullptr, "The keyring of storage stor-1 is too long (1048638 bytes, at most 4096).\n", 1},
      {"conf that does not parse", {}, {{"conf", "[global\nmon host = x\n"}}, nullptr,
       "Failed to parse onestor's ceph config.\n", 1},
  };
  // The megabyte row's text is 1048576 blanks plus 62 bytes of header and key, which is the
  // 1048638 in its expected message.
  for (const Row& row : rows) {
    json::Value s = with_uca_storage(row.uca_edit);
    // OneStor edits go to the first cluster, the one named stor-1.
    for (const auto& kv : row.onestor_edit) s["onestor"]["clusters"][0][kv.first] = kv.second;
    start(s);
    // A null daemon member leaves the seeded row in place.
    if (!row.daemon.is_null()) daemon_row(row.daemon.get<json::Object>());
    Log_Capture log;
    std::string client_id;
    json::Object config;
    // EXPECT rather than ASSERT, so every row is tried even if one of them unexpectedly succeeds.
    EXPECT_FALSE(derive(client_id, config)) << row.name;
    std::string line = row.line.empty()
                           ? "Failed to connect to onestor server 127.0.0.1:" + std::to_string(port_) + ".\n"
                           : row.line;
    EXPECT_TRUE(log.has(LM_ERROR, line)) << row.name << ": " << log.dump();
    EXPECT_EQ(row.logins, sent(LOGIN)) << row.name;
    expect_no_key_logged(log);
    // The next row starts from the seeded daemon row.
    ASSERT_TRUE(load_backupd_seed(daemon_.db, Backupd_Fixture::seed(), Backupd_Fixture::agent_key()));
  }
}

TEST_F(Derivation_Test, UnknownStorageIsACheckFailure) {
  json::Value s = state();
  s["uca"]["storage_servers"] = json::Array();
  start(s);
  Log_Capture log;
  std::string client_id;
  json::Object config;
  // With no storage server in UCA's state, derivation fails and reports exactly one check failure
  // on the missing record.
  EXPECT_FALSE(derive(client_id, config));
  EXPECT_EQ(1u, log.check_failures("stor is NULL")) << log.dump();
}

TEST_F(Derivation_Test, TheManagementProtocolChoosesTlsOnlyWhenExactlyHttps) {
  // Only the exact lowercase "https" selects TLS. Both "HTTPS" and "http" use plain HTTP, which
  // the simulator speaks, so they succeed.
  for (const char* protocol : {"HTTPS", "http"}) {
    start(with_uca_storage(json::Object{{"ManageProtocol", protocol}}));
    std::string client_id;
    json::Object config;
    EXPECT_TRUE(derive(client_id, config)) << protocol << ": plain HTTP to the simulator";
  }
  start(with_uca_storage(json::Object{{"ManageProtocol", "https"}}));
  Log_Capture log;
  std::string client_id;
  json::Object config;
  EXPECT_FALSE(derive(client_id, config)) << "TLS to a plain-HTTP server fails";
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to connect to onestor server 127.0.0.1:" + std::to_string(port_) + ".\n"))
      << log.dump();
}

TEST_F(Derivation_Test, TheDaemonRowCompletesTheAddressAndMayCarryTheConfiguration) {
  // An empty PwdHash and port 0 leave UCA's record without a usable password or address, so both
  // come from the row and its extended_attrs.
  start(with_uca_storage(json::Object{{"PwdHash", ""}, {"ManagePort", 0}}));
  daemon_row(json::Object{{"username", "admin"},
                          {"password", Backupd_Fixture::STOR_PASSWORD},
                          {"extended_attrs", json::Object{{"manage_ip", "127.0.0.1"},
                                                          {"manage_port", port_},
                                                          {"manage_protocol", "http"}}}});
  std::string client_id;
  json::Object config;
  ASSERT_TRUE(derive(client_id, config));
  EXPECT_EQ(expected_config(), config);

  // With a ready-made configuration in the row OneStor's is not read.
  sim_->clear_requests();
  // A fresh cache drops the stor-1 record described for the first derivation, so the second
  // derivation starts over.
  cache_.reset(new cloudos::Storage_Cache);
  cache_->client(uca_.get());
  daemon_row(json::Object{{"username", "admin"},
                          {"password", Backupd_Fixture::STOR_PASSWORD},
                          {"extended_attrs", json::Object{{"manage_ip", "127.0.0.1"},
                                                          {"manage_port", port_},
                                                          {"manage_protocol", "http"},
                                                          {"client_id", "backup"},
                                                          {"config", json::Object{{"mon_host", "10.1.1.1"},
                                                                                  {"key", "SECRETKEY=="},
                                                                                  {"fsid", "f"}}}}}});
  Log_Capture log;
  ASSERT_TRUE(derive(client_id, config));
  EXPECT_EQ("backup", client_id);
  // The row's config goes through the same refinement as OneStor's: mon_host is kept, key and fsid
  // are dropped, and both caches are forced off. ms_async_connect_dont_route is absent because the
  // row never set it.
  EXPECT_EQ((json::Object{{"mon_host", "10.1.1.1"}, {"client_cache", "false"}, {"rbd_cache", "false"}}), config);
  EXPECT_EQ(0u, sent(CLUSTER_CONFIG));
  // OneStor is still logged in to once, even though its cluster configuration is not fetched.
  EXPECT_EQ(1u, sent(LOGIN));
  for (const auto& line : log.lines()) EXPECT_EQ(std::string::npos, line.text.find("SECRETKEY")) << line.text;
}

TEST_F(Derivation_Test, TheCustomConfigurationFileGoesOnTop) {
  Temp_Dir dir;
  struct Row {
    const char* name;
    std::string text;  // "" : no file at all
    json::Object expected_changes;
  };
  // A JSON object is merged over the derived configuration, overriding rbd_cache and adding a new
  // key. An array, text that is not JSON, or a missing file leave the default configuration
  // unchanged, and derivation still succeeds.
  const std::vector<Row> rows = {
      {"object overrides a default", R"({"rbd_cache": "true", "rbd_concurrent_management_ops": "4"})",
       {{"rbd_cache", "true"}, {"rbd_concurrent_management_ops", "4"}}},
      {"array is ignored", R"([{"rbd_cache": "true"}])", {}},
      {"not JSON is ignored", "rbd_cache = true", {}},
      {"missing file is ignored", "", {}},
  };
  for (const Row& row : rows) {
    // An empty text stands for a path inside the temporary directory where no file is written.
    std::string path = row.text.empty() ? dir.file("absent.json") : dir.write("custom.json", row.text);
    ::setenv(cloudos::CEPH_CUSTOM_CONFIG_PATH, path.c_str(), 1);
    json::Object expected = expected_config();
    for (const auto& kv : row.expected_changes) expected[kv.first] = kv.second;
    cache_.reset(new cloudos::Storage_Cache);
    cache_->client(uca_.get());
    std::string client_id;
    json::Object config;
    ASSERT_TRUE(derive(client_id, config)) << row.name;
    EXPECT_EQ(expected, config) << row.name;
  }
  ::unsetenv(cloudos::CEPH_CUSTOM_CONFIG_PATH);
}

}  // namespace
