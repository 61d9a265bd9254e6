// Ceph_Config: ceph.conf text to client options.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "framework/ceph/ceph_config.h"
#include "support/log_capture.h"

namespace {

// A case that fails must leave the options that were there before, so `expected` is ignored then.
struct Parse_Case {
  const char* name;
  const char* text;
  const char* client_id;
  bool ok;
  json::Object expected;  // when ok
  const char* error;      // logged at LM_ERROR when not ok
};

// Lets the cases write the expected options inline as brace lists.
json::Object opts(std::initializer_list<std::pair<const std::string, json::Value>> list) {
  return json::Object(list);
}

TEST(Ceph_Config_Test, parses_sections_keys_values_and_comments) {
  const Parse_Case cases[] = {
      {"global options, keys with spaces become underscores",
       "[global]\nfsid = 1234\nmon host = [v2:127.0.0.1:3300]\nauth client required = cephx\n", "admin", true,
       opts({{"fsid", "1234"}, {"mon_host", "[v2:127.0.0.1:3300]"}, {"auth_client_required", "cephx"}}), ""},
      {"dashes, runs of blanks and underscores are one underscore",
       "[global]\n  mon-host=a\nrbd  __cache = false\n", "", true,
       opts({{"mon_host", "a"}, {"rbd_cache", "false"}}), ""},
      {"client sections override global; other clients and daemons skipped",
       "[client.admin]\nkeyring = /own\n[global]\nkeyring = /global\nlog file = /g\n[client]\nlog file = /c\n"
       "[client.other]\nkeyring = /other\n[mon]\nmon data = /m\n[osd.0]\nosd data = /o\n",
       "admin", true, opts({{"keyring", "/own"}, {"log_file", "/c"}}), ""},
      {"without a client id only [global] and [client] apply",
       "[global]\na = 1\n[client]\nb = 2\n[client.admin]\na = 3\n", "", true, opts({{"a", "1"}, {"b", "2"}}), ""},
      {"comment lines, trailing comments, blank lines, CRLF",
       "# head\r\n; also\r\n\r\n[global] # section comment\r\nmon host = 10.0.0.1 # primary\r\nkey = "
       "AQB+/9== ; secret\r\n",
       "", true, opts({{"mon_host", "10.0.0.1"}, {"key", "AQB+/9=="}}), ""},
      {"quoted value keeps comment characters and escaped quotes",
       "[global]\nx = \"a # b ; c \\\"q\\\"\" # trailing\n", "", true, opts({{"x", "a # b ; c \"q\""}}), ""},
      {"line continuation joins lines", "[global]\nmon host = 1.1.1.1,\\\n2.2.2.2\n", "", true,
       opts({{"mon_host", "1.1.1.1,2.2.2.2"}}), ""},
      {"empty value, later duplicate wins", "[global]\na =\nb = 1\nb = 2\n", "", true, opts({{"a", ""}, {"b", "2"}}),
       ""},
      {"empty text", "", "", true, json::Object(), ""},
      {"option before any section", "mon host = x\n[global]\n", "", false, {},
       "Option mon_host outside any section in Ceph configuration, line 1.\n"},
      {"line without '='", "[global]\nmon host x\n", "", false, {}, "Malformed option in Ceph configuration, line 2.\n"},
      {"empty key", "[global]\n = v\n", "", false, {}, "Malformed option in Ceph configuration, line 2.\n"},
      {"unterminated quote", "[global]\n\nk = \"abc\n", "", false, {}, "Malformed option in Ceph configuration, line 3.\n"},
      {"text after a quoted value", "[global]\nk = \"abc\" def\n", "", false, {},
       "Malformed option in Ceph configuration, line 2.\n"},
      {"unterminated section header", "[global\nk = v\n", "", false, {},
       "Malformed section header in Ceph configuration, line 1: [global\n"},
      {"empty section name", "[ ]\n", "", false, {}, "Malformed section header in Ceph configuration, line 1: [ ]\n"},
  };
  for (const Parse_Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log_Capture log;
    ceph::Ceph_Config config;
    // Set before parsing so the failure branch can show that a failed parse keeps the old options.
    // The success branch expects exactly c.expected, so a successful parse replaces them all.
    config.set("kept", "when parsing fails");
    EXPECT_EQ(c.ok, config.parse(c.text, c.client_id));
    if (c.ok) {
      EXPECT_EQ(json::Value(c.expected), json::Value(config.options()));
    } else {
      EXPECT_EQ(json::Value(opts({{"kept", "when parsing fails"}})), json::Value(config.options()));
      EXPECT_TRUE(log.has(LM_ERROR, c.error)) << log.dump();
    }
  }
}

// Section header errors echo the line, but option lines may carry a secret. The failing "key:"
// line must not appear in any log text.
TEST(Ceph_Config_Test, a_malformed_line_is_not_echoed_because_it_may_hold_the_key) {
  Log_Capture log;
  ceph::Ceph_Config config;
  EXPECT_FALSE(config.parse("[global]\nkey: AQBsecretsecret\n"));
  EXPECT_EQ(std::string::npos, log.dump().find("AQBsecret")) << log.dump();
}

// Lookups normalise keys the same way as parsing, so "mon  host" finds mon_host. erase reports
// false when the key is already gone.
TEST(Ceph_Config_Test, set_get_erase_use_normalised_keys) {
  ceph::Ceph_Config config;
  config.set("rbd cache", "false");
  config.set("mon-host", "127.0.0.1");
  std::string value;
  ASSERT_TRUE(config.get("rbd_cache", value));
  EXPECT_EQ("false", value);
  ASSERT_TRUE(config.get("mon host", value));
  EXPECT_EQ("127.0.0.1", value);
  EXPECT_FALSE(config.get("key", value));
  EXPECT_TRUE(config.has("mon_host"));
  EXPECT_TRUE(config.erase("mon  host"));
  EXPECT_FALSE(config.has("mon_host"));
  EXPECT_FALSE(config.erase("mon_host"));
  EXPECT_EQ(json::Value(opts({{"rbd_cache", "false"}})), json::Value(config.options()));
}

// Booleans and numbers become their text, "false" and "15". The nested object is dropped, not
// stored.
TEST(Ceph_Config_Test, from_json_object_turns_scalars_into_strings) {
  ceph::Ceph_Config config(opts({{"rbd cache", false}, {"client_mount_timeout", 15}, {"mon_host", "h"},
                                 {"nested", json::Object()}}));
  EXPECT_EQ(json::Value(opts({{"rbd_cache", "false"}, {"client_mount_timeout", "15"}, {"mon_host", "h"}})),
            json::Value(config.options()));
}

TEST(Ceph_Config_Test, load_reads_a_file_and_fails_on_a_missing_one) {
  char path[] = "/tmp/ceph_config_testXXXXXX";
  // mkstemp gives a unique path. The descriptor is closed at once because the text is written
  // through an ofstream on the same path.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "[global]\nmon host = h\n[client.backup]\nkey = k\n";
  ceph::Ceph_Config config;
  // The client id "backup" selects [client.backup], so its key joins the [global] options.
  EXPECT_TRUE(config.load(path, "backup"));
  EXPECT_EQ(json::Value(opts({{"mon_host", "h"}, {"key", "k"}})), json::Value(config.options()));
  std::remove(path);
  Log_Capture log;
  EXPECT_FALSE(config.load(path, "backup"));
  // Checking a count of 1 shows the missing file is reported once, with the system's error text.
  EXPECT_EQ(1u, log.count(LM_ERROR, std::string("Failed to read Ceph configuration ") + path +
                                        ": No such file or directory.\n"))
      << log.dump();
}

}  // namespace
