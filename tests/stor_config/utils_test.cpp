/*
 * Table tests of helpers from the servant utilities: the keyring regex, the refinement and masking
 * of a Ceph configuration, and the truncation of ids into file-name-safe text of at most 102 bytes
 * without splitting a UTF-8 sequence.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cloudos/servant/utils.h"

namespace {

TEST(Keyring_Regex, OnlyAWholeSingleSectionMatches) {
  struct Row {
    std::string text;
    bool match;
    std::string name, key;
  };
  // Accepted: leading whitespace, blank lines before the key line, spaces around '=', and '/', '+'
  // and '=' inside the key. Rejected: a trailing newline, a further line, a space after ']', '-'
  // in the key, a dot in the client name, a section that is not a client, a tab in place of a line
  // break, and empty text.
  const std::vector<Row> rows = {
      {"[client.admin]\n\tkey = AQB/x+y0==", true, "admin", "AQB/x+y0=="},
      {"[client.admin]\nkey=K", true, "admin", "K"},
      {"  \n [client.backup_1]\n   key   =   Zm9v", true, "backup_1", "Zm9v"},
      {"[client.admin]\n\tkey = K\n", false, "", ""},
      {"[client.admin]\n\tkey = K\n\tcaps mon = \"allow r\"", false, "", ""},
      {"[client.admin] \n\tkey = K", false, "", ""},
      {"[client.admin]\n\tkey = K-1", false, "", ""},
      {"[client.ad.min]\n\tkey = K", false, "", ""},
      {"[client.admin]\n\n\tkey = K", true, "admin", "K"},
      {"[mon.]\n\tkey = K", false, "", ""},
      {"[client.admin]\tkey = K", false, "", ""},
      {"", false, "", ""},
  };
  for (const Row& row : rows) {
    std::smatch m;
    bool matched = std::regex_match(row.text, m, cloudos::KEYRING_REGEX);
    EXPECT_EQ(row.match, matched) << row.text;
    if (matched) {
      // Group 1 is the client name after "client." and group 2 is the key.
      EXPECT_EQ(row.name, m[1].str()) << row.text;
      EXPECT_EQ(row.key, m[2].str()) << row.text;
    }
  }
}

TEST(Refine_Ceph_Conf, KeepsOnlyTheMonitorsAndRouteAndTurnsCachesOff) {
  ::unsetenv(cloudos::CEPH_CUSTOM_CONFIG_PATH);
  // fsid and key are dropped, mon_host and the route flag keep their values, and both cache flags
  // are forced to "false" whatever they were before.
  json::Object raw{{"mon_host", "a,b"}, {"fsid", "f"}, {"key", "K"}, {"rbd_cache", "true"},
                   {"ms_async_connect_dont_route", "false"}, {"client_cache", "true"}};
  EXPECT_EQ((json::Object{{"mon_host", "a,b"}, {"ms_async_connect_dont_route", "false"},
                          {"client_cache", "false"}, {"rbd_cache", "false"}}),
            cloudos::refine_ceph_conf(raw));
  // An empty input still gains both cache flags.
  EXPECT_EQ((json::Object{{"client_cache", "false"}, {"rbd_cache", "false"}}), cloudos::refine_ceph_conf({}));
  json::Object set{{"client_cache", "true"}, {"rbd_cache", "true"}};
  cloudos::disable_cache(set);
  cloudos::set_rbd_no_cache(set);
  EXPECT_EQ((json::Object{{"client_cache", "true"}, {"rbd_cache", "true"}}), set) << "present keys stay";
  EXPECT_EQ("{\"key\":\"******\",\"mon_host\":\"m\"}",
            cloudos::masked_conf_text(json::Object{{"key", "SECRET"}, {"mon_host", "m"}}));
}

TEST(Truncate_Id, FileNameSafeAndAtMost102Characters) {
  // '/' and ':' are each replaced by '_'.
  EXPECT_EQ("quorvel3-vm_01_disk", cloudos::truncate_id("quorvel3-vm/01:disk"));
  std::string long_id(150, 'a');
  long_id[101] = 'b';
  long_id[102] = 'c';
  // With 'b' at index 101 and 'c' at index 102, the 102-byte cut ends at 'b'.
  std::string cut = cloudos::truncate_id(long_id);
  EXPECT_EQ(102u, cut.size());
  EXPECT_EQ('b', cut.back());
  // An id of exactly 102 bytes comes back whole.
  EXPECT_EQ(std::string(102, 'x'), cloudos::truncate_id(std::string(102, 'x')));
  EXPECT_EQ("a_b", cloudos::filenamify("a/b"));
}

TEST(Truncate_Id, NeverCutsAUtf8Character) {
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", clef = "\xF0\x9D\x84\x9E";
  struct Row {
    std::string in;
    std::string out;
  } rows[] = {
      // A character across the 102nd byte goes whole.
      {std::string(101, 'a') + e_acute + "z", std::string(101, 'a')},
      {std::string(100, 'a') + e_acute + "z", std::string(100, 'a') + e_acute},
      {std::string(100, 'a') + euro, std::string(100, 'a')},
      {std::string(99, 'a') + euro + "z", std::string(99, 'a') + euro},
      {std::string(99, 'a') + clef, std::string(99, 'a')},
      {std::string(98, 'a') + clef + clef, std::string(98, 'a') + clef},
      {std::string(34, 'a') + euro + euro + euro + std::string(60, 'b'),
       std::string(34, 'a') + euro + euro + euro + std::string(59, 'b')},
  };
  // For example, 101 'a' plus the two-byte é spans bytes 102 and 103, so the é is dropped whole
  // and 101 bytes remain; with 100 'a' the é ends exactly at byte 102 and is kept. The last row is
  // 34 + 9 + 60 = 103 bytes and loses one 'b'.
  for (const Row& r : rows) EXPECT_EQ(r.out, cloudos::truncate_id(r.in)) << r.in;
}

}  // namespace
