// A seeded backupd and a OneStor simulator, both in-process, with the agent
// configuration installed for them: the daemon's endpoint and key, and the
// private key that opens the storage passwords the daemon sends.
#ifndef TESTS_WEBSVCS_LOOKUP_FIXTURE_H
#define TESTS_WEBSVCS_LOOKUP_FIXTURE_H

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backupd/backupd_fixture.h"
#include "framework/agent/agent_config.h"
#include "framework/upstream/upstream_json_restful_client.h"
#include "onestor/onestor_fixture.h"

class Lookup_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.ok);
    ASSERT_GT(sim_.port, 0);
    saved_ = Agent_Config::current();
    install(Backupd_Fixture::agent_key(), Backupd_Fixture::ACCESS_KEY);
  }
  void TearDown() override {
    Agent_Config::install(*saved_);
    Upstream_JSON_RESTful_Client::release();
  }

  // Installs a configuration for the daemon with `key` as the agent's key.
  void install(const RSA_Key& key, const char* access_key) {
    std::string key_file = daemon_.dir.write("agent-" + std::to_string(++keys_) + ".pem", key.private_pem());
    ::chmod(key_file.c_str(), 0600);
    Agent_Config c;
    c.host_uuid = Backupd_Fixture::HOST;
    c.agent_uuid = Backupd_Fixture::AGENT;
    c.access_key = std::string(access_key);
    c.private_key_file = key_file;
    c.backupd.host = "127.0.0.1";
    c.backupd.port = static_cast<std::uint16_t>(daemon_.port());
    Agent_Config::install(c);
  }

  static json::Value sim_state() {
    json::Value s = onestor_test::onestor_state();
    s["onestor"]["users"].push_back({{"username", "admin"}, {"password", Backupd_Fixture::STOR_PASSWORD}});
    s["onestor"]["users"].erase(0);  // the seed's admin password is the one that counts
    return s;
  }

  Backupd_Fixture daemon_;
  onestor_test::Sim sim_{sim_state()};
  std::shared_ptr<const Agent_Config> saved_;
  int keys_ = 0;
};

#endif
