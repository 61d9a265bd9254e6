#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "framework/agent/agent_config.h"
#include "framework/agent/websocket_options.h"
#include "framework/identity/host_manager.h"
#include "identity/temp_dir.h"
#include "support/log_capture.h"

namespace {

json::Value valid_config() {
  return json::Value::parse(R"({
    "host_uuid": "host-1", "agent_uuid": "agent-1",
    "access_key": "ak-secret", "node_access_key": "nak-secret", "on_backupd": true,
    "private_key_file": "keys/agent.pem",
    "backupd": {"host": "127.0.0.1", "port": 8600, "ssl": true},
    "root_dir": "/tmp/root/",
    "tls": {"ca_file": "/etc/ca.pem", "allow_unverified": ["127.0.0.1:9443"]}
  })");
}

// Restores the process-wide configuration after a test that installs one.
struct Config_Guard {
  std::shared_ptr<const Agent_Config> saved = Agent_Config::current();
  ~Config_Guard() { Agent_Config::install(*saved); }
};

TEST(Agent_Config, LoadsEveryMemberAndResolvesRelativeKeyFiles) {
  Agent_Config c;
  ASSERT_TRUE(c.load(valid_config(), "/etc/agent"));
  EXPECT_EQ("host-1", c.host_uuid);
  EXPECT_EQ("agent-1", c.agent_uuid);
  EXPECT_EQ("ak-secret", c.access_key.str());
  EXPECT_EQ("nak-secret", c.node_access_key.str());
  EXPECT_TRUE(c.on_backupd);
  EXPECT_EQ("/etc/agent/keys/agent.pem", c.private_key_file);
  EXPECT_EQ("127.0.0.1", c.backupd.host);
  EXPECT_EQ(8600, c.backupd.port);
  EXPECT_TRUE(c.backupd.ssl);
  EXPECT_EQ("/tmp/root", c.root_dir);
  EXPECT_EQ("/etc/ca.pem", c.tls_ca_file);
  EXPECT_TRUE(c.tls_unverified_allowed("127.0.0.1", 9443));
  EXPECT_FALSE(c.tls_unverified_allowed("127.0.0.1", 9444));
  EXPECT_FALSE(c.tls_unverified_allowed("localhost", 9443));
}

TEST(Agent_Config, OptionalMembersKeepTheirDefaults) {
  json::Value v = valid_config();
  for (const char* k : {"node_access_key", "on_backupd", "root_dir", "tls"}) v.erase(k);
  v["backupd"].erase("ssl");
  Agent_Config c;
  ASSERT_TRUE(c.load(v, "/x"));
  EXPECT_EQ("", c.node_access_key.str());
  EXPECT_FALSE(c.on_backupd);
  EXPECT_EQ("/", c.root_dir);
  EXPECT_FALSE(c.backupd.ssl);
  EXPECT_EQ("", c.tls_ca_file);
  EXPECT_TRUE(c.tls_allow_unverified.empty());
}

TEST(Agent_Config, RefusesBadDocuments) {
  struct Row {
    const char* pointer;  // member to change ("" for the whole document)
    json::Value value;    // new value; null erases the member
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"", json::Value::array(), "JSON value is not an object but array"},
      {"/host_uuid", nullptr, "JSON member 'host_uuid' not exist in JSON!"},
      {"/agent_uuid", "", "JSON member 'agent_uuid' is empty"},
      {"/access_key", nullptr, "JSON member 'access_key' not exist in JSON!"},
      {"/access_key", "", "JSON member 'access_key' is empty"},
      {"/on_backupd", "yes", "JSON member 'on_backupd' has a value of the wrong type (string) or out of range"},
      {"/private_key_file", nullptr, "JSON member 'private_key_file' not exist in JSON!"},
      {"/backupd", nullptr, "JSON member 'backupd' not exist in JSON!"},
      {"/backupd/host", nullptr, "JSON member 'host' not exist in JSON!"},
      {"/backupd/port", "8600", "JSON member 'port' has a value of the wrong type (string) or out of range"},
      {"/backupd/port", 70000, "JSON member 'port' has a value of the wrong type (integer) or out of range"},
      {"/backupd/port", 0, "JSON member 'backupd/port' is 0"},
      {"/root_dir", "relative/dir", "JSON member 'root_dir' must be an absolute path"},
      {"/tls/allow_unverified", json::Value::array({"127.0.0.1"}),
       "JSON member 'tls/allow_unverified' holds \"127.0.0.1\", expected \"host:port\""},
      {"/tls/allow_unverified", json::Value::array({"h:80x"}),
       "JSON member 'tls/allow_unverified' holds \"h:80x\", expected \"host:port\""},
      {"/tls/allow_unverified", json::Value::array({443}),
       "JSON member 'tls/allow_unverified' holds 443, expected \"host:port\""},
  };
  for (const Row& row : rows) {
    json::Value v = valid_config();
    json::Value::json_pointer ptr(row.pointer);
    if (std::string(row.pointer).empty()) {
      v = row.value;
    } else if (row.value.is_null()) {
      v.at(ptr.parent_pointer()).erase(ptr.back());
    } else {
      v[ptr] = row.value;
    }
    Log_Capture log;
    Agent_Config c;
    EXPECT_FALSE(c.load(v, "/x")) << row.pointer;
    EXPECT_TRUE(log.has(LM_ERROR, "Failed to load agent configuration: " + row.reason + "\n"))
        << row.pointer << ": " << log.dump();
  }
}

TEST(Agent_Config, FileErrorsAreLogged) {
  Temp_Dir dir;
  struct Row {
    std::string path;
    std::string line;
  };
  const std::vector<Row> rows = {
      {dir.file("missing.json"),
       "Failed to open agent configuration " + dir.file("missing.json") +
           ": No such file or directory\n"},
      {dir.write("bad.json", "{\"host_uuid\": "),
       "Failed to parse agent configuration " + dir.file("bad.json") +
           ": not JSON (parse error at line 1, column 15: syntax error while parsing value - "
           "unexpected end of input; expected '[', '{', or a literal).\n"},
      {dir.write("huge.json", "{\"host_uuid\": \"h\", \"backupd\": {\"port\": 1e999}}"),
       "Failed to parse agent configuration " + dir.file("huge.json") +
           ": not JSON (number overflow parsing '1e999').\n"},
      {dir.write("deep.json", std::string(100000, '[')),
       "Failed to parse agent configuration " + dir.file("deep.json") +
           ": not JSON (nested deeper than 128 levels).\n"},
  };
  for (const Row& row : rows) {
    Log_Capture log;
    Agent_Config c;
    EXPECT_FALSE(c.load_file(row.path));
    EXPECT_TRUE(log.has(LM_ERROR, row.line)) << log.dump();
  }
}

TEST(Agent_Config, InitFromEnvironmentFeedsHostManagerAndEndpoint) {
  Config_Guard guard;
  Temp_Dir dir;
  std::string path = dir.write("agent.json", json::dump(valid_config()));
  ::setenv("CLOUDOS_AGENT_CONFIG", path.c_str(), 1);
  bool ok = Agent_Config::init();
  ::unsetenv("CLOUDOS_AGENT_CONFIG");
  ASSERT_TRUE(ok);
  EXPECT_EQ("host-1", Host_Manager::instance().uuid());
  EXPECT_EQ("agent-1", Host_Manager::instance().agent_uuid());
  EXPECT_EQ("ak-secret", Host_Manager::instance().access_key());
  EXPECT_EQ("nak-secret", Host_Manager::instance().node_access_key());
  EXPECT_TRUE(Host_Manager::instance().on_backupd());
  EXPECT_EQ("127.0.0.1", WebSocket_Options::instance().host());
  EXPECT_EQ(8600, WebSocket_Options::instance().port());
  EXPECT_TRUE(WebSocket_Options::instance().ssl());
  EXPECT_EQ(dir.path() + "/keys/agent.pem", Agent_Config::current()->private_key_file);
}

TEST(Agent_Config, InitWithoutAnyPathFails) {
  Config_Guard guard;
  ::unsetenv("CLOUDOS_AGENT_CONFIG");
  Log_Capture log;
  EXPECT_FALSE(Agent_Config::init());
  EXPECT_TRUE(log.has(LM_ERROR,
                      "No agent configuration: give its path or set CLOUDOS_AGENT_CONFIG.\n"));
}

}  // namespace
