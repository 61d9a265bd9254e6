// One simulator serving UCA and OneStor (the storage server's management
// port is the simulator's own), a seeded backupd, the agent configuration
// for that daemon, and the UCA client, daemon client and storage cache a
// servant worker holds.
#ifndef TESTS_STOR_CONFIG_PLATFORM_FIXTURE_H
#define TESTS_STOR_CONFIG_PLATFORM_FIXTURE_H

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backupd/backupd_fixture.h"
#include "cloudos/job/storage_cache.h"
#include "cloudos/servant/utils.h"
#include "cloudos/uca/uca_restful_client.h"
#include "framework/agent/agent_config.h"
#include "framework/upstream/upstream_json_restful_client.h"
#include "framework/identity/rsa_encoder.h"
#include "onestor/onestor_fixture.h"
#include "sim/core/sim_server.h"

class Platform_Test : public ::testing::Test {
 protected:
  static constexpr const char* STOR = "stor-1";

  // UCA knows stor-1 (password "ENC-1" decrypts to the OneStor password);
  // OneStor has cluster stor-1 with the test conf and keyring.
  static json::Value state() {
    json::Value s = onestor_test::onestor_state();
    s["onestor"]["users"] = json::Array{{{"username", "admin"}, {"password", Backupd_Fixture::STOR_PASSWORD}}};
    s["uca"] = json::Value::parse(R"({
      "zones": [{"ZoneId": "z-1"}],
      "storage_servers": [{"ServerId": "stor-1", "ManagePort": "self", "ManageProtocol": "http",
                           "Username": "admin", "PwdHash": "ENC-1"}],
      "passwords": {"ENC-1": "onestor-p@ss", "ENC-EMPTY": ""}})");
    return s;
  }

  void SetUp() override { start(state()); }

  void TearDown() override {
    if (saved_) {
      Agent_Config::install(*saved_);
      Upstream_JSON_RESTful_Client::release();
    }
    uca_.reset();
    if (sim_) sim_->stop();
  }

  // (Re)starts the simulator with `s` and binds the clients to it.
  void start(json::Value s) {
    ASSERT_TRUE(daemon_.ok);
    cache_.reset();
    uca_.reset();  // closes its connection first: the server waits for open ones
    if (sim_) sim_->stop();
    sim_.reset(new sim::Sim_Server(std::move(s)));
    port_ = sim_->start();
    ASSERT_GT(port_, 0) << sim_->error();
    cloudos::UCA_Entry entry;
    entry.uca_host = "127.0.0.1";
    entry.uca_port = static_cast<std::uint16_t>(port_);
    uca_.reset(new cloudos::UCA_RESTful_Client(entry));
    cache_.reset(new cloudos::Storage_Cache);
    cache_->client(uca_.get());
    upstream_.reset(new JSON_RESTful_Client(true));
    ASSERT_TRUE(Upstream_JSON_RESTful_Client::setup(*upstream_, "127.0.0.1", daemon_.port(), false,
                                                    Backupd_Fixture::ACCESS_KEY));
    if (!saved_) {
      saved_ = Agent_Config::current();
      std::string key_file = daemon_.dir.write("agent.pem", Backupd_Fixture::agent_key().private_pem());
      ::chmod(key_file.c_str(), 0600);
      Agent_Config c;
      c.host_uuid = Backupd_Fixture::HOST;
      c.agent_uuid = Backupd_Fixture::AGENT;
      c.access_key = std::string(Backupd_Fixture::ACCESS_KEY);
      c.private_key_file = key_file;
      c.backupd.host = "127.0.0.1";
      c.backupd.port = static_cast<std::uint16_t>(daemon_.port());
      Agent_Config::install(c);
    }
  }

  // Replaces the daemon's row of stor-1 (its password sealed for the agent).
  void daemon_row(json::Object row) {
    row["host_uuid"] = Backupd_Fixture::HOST;
    row["server_id"] = STOR;
    row["server_type"] = "onestor";
    auto pw = row.find("password");
    if (pw != row.end()) {
      row["password_rsa"] = RSA_Encoder(pw->second.get<std::string>(), Backupd_Fixture::agent_key()).data();
      row.erase("password");
    }
    std::string error;
    ASSERT_TRUE(daemon_.db.put_storage(row, error)) << error;
  }

  bool derive(std::string& client_id, json::Object& config) {
    const std::string stor = STOR, host = Backupd_Fixture::HOST, agent = Backupd_Fixture::AGENT;
    cloudos::Ceph_Param param{stor, host, agent, *uca_, *upstream_, *cache_};
    return cloudos::load_ceph_config(param, client_id, config);
  }

  size_t sent(const std::string& path) const {
    size_t n = 0;
    for (const sim::Sim_Request& r : sim_->requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  Backupd_Fixture daemon_;
  std::unique_ptr<sim::Sim_Server> sim_;
  int port_ = 0;
  std::unique_ptr<cloudos::UCA_RESTful_Client> uca_;
  std::unique_ptr<cloudos::Storage_Cache> cache_;
  std::unique_ptr<JSON_RESTful_Client> upstream_;
  std::shared_ptr<const Agent_Config> saved_;
};

#endif
