// The agent configuration's "websvc" section: defaults, members, and the
// values it refuses.
#include <gtest/gtest.h>

#include "framework/agent/agent_config.h"
#include "support/log_capture.h"

namespace {

// Checks that Agent_Config::load gives the websvc section its defaults when the section is absent,
// takes every member as written, and refuses bad values with one exact logged reason each.
// with_websvc builds an otherwise complete, valid configuration around an optional websvc value,
// so only that section varies between cases. A relative tls_cert_file is resolved against the
// directory passed to load, while an absolute tls_key_file is kept as is. Each case loads into a
// fresh Agent_Config, and each refused row gets its own log capture.
json::Value with_websvc(const json::Value& websvc) {
  json::Value c = {{"host_uuid", "host-1"}, {"agent_uuid", "agent-1"}, {"access_key", "k"},
                   {"private_key_file", "agent.pem"}, {"backupd", {{"host", "127.0.0.1"}, {"port", 8600}}}};
  // A null argument leaves the member out entirely rather than setting it to JSON null, which is
  // how the defaults case is built.
  if (!websvc.is_null()) c["websvc"] = websvc;
  return c;
}

TEST(Websvc_Config, DefaultsAndMembers) {
  Agent_Config defaults;
  ASSERT_TRUE(defaults.load(with_websvc(json::Value()), "/etc/agent"));
  EXPECT_EQ("127.0.0.1", defaults.websvc.host);
  EXPECT_EQ(8610, defaults.websvc.port);
  EXPECT_TRUE(defaults.websvc.token.empty());
  EXPECT_EQ("", defaults.websvc.tls_cert_file);
  EXPECT_EQ(8u, defaults.websvc.threads);
  // 1u << 20 is 1048576 bytes.
  EXPECT_EQ(1u << 20, defaults.websvc.max_body_bytes);
  EXPECT_EQ(10u, defaults.websvc.timeout_seconds);

  Agent_Config c;
  ASSERT_TRUE(c.load(with_websvc({{"host", "::1"}, {"port", 0}, {"token", "tok"}, {"tls_cert_file", "svc.crt"},
                                  {"tls_key_file", "/keys/svc.key"}, {"threads", 2}, {"max_body_bytes", 4096},
                                  {"timeout_seconds", 30}}),
                     "/etc/agent"));
  EXPECT_EQ("::1", c.websvc.host);
  // Port 0 loads without complaint; only a value beyond the port range, such as 70000 in the rows
  // below, is refused.
  EXPECT_EQ(0, c.websvc.port);
  EXPECT_EQ("tok", c.websvc.token.str());
  // The relative "svc.crt" is joined to the directory "/etc/agent" given to load.
  EXPECT_EQ("/etc/agent/svc.crt", c.websvc.tls_cert_file);
  EXPECT_EQ("/keys/svc.key", c.websvc.tls_key_file);
  EXPECT_EQ(2u, c.websvc.threads);
  EXPECT_EQ(4096u, c.websvc.max_body_bytes);
  EXPECT_EQ(30u, c.websvc.timeout_seconds);
}

TEST(Websvc_Config, RefusedValues) {
  // Type and range failures name the bare member ('port', 'token'), while the later checks name
  // the full path ('websvc/host'); each reason must match the log exactly.
  struct Row {
    json::Value websvc;
    const char* reason;
  } rows[] = {
      {"on", "JSON member 'websvc' has a value of the wrong type (string) or out of range"},
      {{{"host", ""}}, "JSON member 'websvc/host' is empty"},
      {{{"port", 70000}}, "JSON member 'port' has a value of the wrong type (integer) or out of range"},
      {{{"token", ""}}, "JSON member 'websvc/token' is empty"},
      {{{"token", 5}}, "JSON member 'token' has a value of the wrong type (integer) or out of range"},
      {{{"tls_key_file", "k.pem"}},
       "JSON members 'websvc/tls_cert_file' and 'websvc/tls_key_file' go together"},
      {{{"threads", 0}}, "JSON member 'websvc/threads' must be within 1..64"},
      {{{"max_body_bytes", 100}}, "JSON member 'websvc/max_body_bytes' must be within 1024..67108864"},
      {{{"timeout_seconds", 0}}, "JSON member 'websvc/timeout_seconds' must be within 1..300"},
  };
  for (const Row& row : rows) {
    // Declared inside the loop, so each row's check sees a fresh capture.
    Log_Capture log;
    Agent_Config c;
    EXPECT_FALSE(c.load(with_websvc(row.websvc))) << row.reason;
    // The expected line is the fixed prefix, the row's reason and a newline; on a mismatch, dump()
    // shows what was captured.
    EXPECT_TRUE(log.has(LM_ERROR, std::string("Failed to load agent configuration: ") + row.reason + "\n"))
        << log.dump();
  }
}

}  // namespace
