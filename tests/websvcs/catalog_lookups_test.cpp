/*
 * Checks the catalog lookups used by the web-service agent: finding a platform entry by host id or
 * by its own uuid, reading one storage row with its password opened by the agent key, and adding
 * storage versions to OneStor rows. Lookup_Test provides the catalog, an install() that swaps the
 * agent key and access key, and a OneStor simulator in sim_ that listens on sim_.port. Log_Capture
 * records what each call logs. The tests settle which failures stay silent, which are logged and
 * at what level, and that one bad storage row leaves the other rows and the overall result alone.
 */
#include <gtest/gtest.h>

#include "cloudos/websvcs_agent/catalog_lookups.h"
#include "support/log_capture.h"
#include "websvcs/lookup_fixture.h"

namespace {

using cloudos::fetch_storages_version;
using cloudos::load_uca_entry;
using cloudos::query_stor_server;

// One lookup by host id fills every field of the entry, including extended_attrs parsed as an
// object; a positive id shows that a stored row was read.
TEST_F(Lookup_Test, LoadsThePlatformEntryOfAHost) {
  cloudos::UCA_Entry entry;
  ASSERT_TRUE(load_uca_entry("host-1", entry));
  EXPECT_EQ("entry-1", entry.uuid);
  EXPECT_EQ("127.0.0.1", entry.uca_host);
  EXPECT_EQ(8443, entry.uca_port);
  EXPECT_EQ("chan-1", entry.agent_channel_uuid);
  EXPECT_EQ(json::Object({{"zone", "z1"}}), entry.extended_attrs);
  EXPECT_GT(entry.id, 0);
}

// Either key names the same entry: host-1 and entry-1 both give entry-1, and host-2 and entry-2
// both give entry-2.
TEST_F(Lookup_Test, APlatformEntryIsAlsoFoundByItsOwnUuid) {
  struct Row {
    const char* key;
    const char* entry;
  } rows[] = {{"host-1", "entry-1"}, {"entry-1", "entry-1"}, {"entry-2", "entry-2"}, {"host-2", "entry-2"}};
  for (const Row& row : rows) {
    cloudos::UCA_Entry entry;
    ASSERT_TRUE(load_uca_entry(row.key, entry)) << row.key;
    EXPECT_EQ(row.entry, entry.uuid) << row.key;
  }
}

// An unknown key is a quiet miss: both calls return false, the out value keeps what it held, and
// nothing at all is logged.
TEST_F(Lookup_Test, EmptyRowsFailWithoutALogLine) {
  Log_Capture log;
  cloudos::UCA_Entry entry;
  EXPECT_FALSE(load_uca_entry("host-9", entry));
  json::Value row = "untouched";
  EXPECT_FALSE(query_stor_server("stor-9", "host-1", "agent-1", row, Upstream_JSON_RESTful_Client::instance()));
  EXPECT_EQ("untouched", row);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// A wrong access key makes the catalog refuse. Unlike an empty answer, this failure is logged, and
// the storage message ends with the reply it got, null here.
TEST_F(Lookup_Test, RefusedRequestsAreLogged) {
  install(Backupd_Fixture::agent_key(), "not-the-key");
  Log_Capture log;
  cloudos::UCA_Entry entry;
  EXPECT_FALSE(load_uca_entry("host-1", entry));
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to fetch CloudOS host info of host host-1.\n")) << log.dump();
  json::Value row;
  EXPECT_FALSE(query_stor_server("stor-1", "host-1", "agent-1", row, Upstream_JSON_RESTful_Client::instance()));
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to fetch information fo CloudOS stor 'stor-1': null.\n")) << log.dump();
}

// The stored password comes back opened with the agent key, and manage_port is reported inside
// extended_attrs.
TEST_F(Lookup_Test, StorageRowArrivesWithItsPasswordOpened) {
  json::Value row;
  ASSERT_TRUE(query_stor_server("stor-1", "host-1", "agent-1", row, Upstream_JSON_RESTful_Client::instance()));
  EXPECT_EQ("stor-1", row["server_id"]);
  EXPECT_EQ("admin", row["username"]);
  EXPECT_EQ(Backupd_Fixture::STOR_PASSWORD, row["password"]);
  EXPECT_EQ(9443, row["extended_attrs"]["manage_port"]);

  // A row without a password is returned as it is.
  json::Value nfs;
  ASSERT_TRUE(query_stor_server("stor-2", "host-1", "agent-1", nfs, Upstream_JSON_RESTful_Client::instance()));
  EXPECT_EQ("nfs", nfs["server_type"]);
  EXPECT_FALSE(nfs.contains("password"));
}

// A freshly generated agent key cannot open the password sealed for the fixture's key, so the
// whole query fails and logs it under the function's own wording.
TEST_F(Lookup_Test, APasswordSealedForAnotherKeyFails) {
  install(RSA_Key::generate(2048), Backupd_Fixture::ACCESS_KEY);
  Log_Capture log;
  json::Value row;
  EXPECT_FALSE(query_stor_server("stor-1", "host-1", "agent-1", row, Upstream_JSON_RESTful_Client::instance()));
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to encode password of CloudOS stor 'stor-1'.\n")) << log.dump();
}

// Of three rows, only the first is an onestor row that has a port and an object extended_attrs.
// The nfs row is skipped without a log line. The third row lacks manage_port, logs one error and
// is skipped. None of this makes the call fail.
TEST_F(Lookup_Test, VersionsOnlyForOneStorRowsThatCanBeRead) {
  json::Value stores = json::Object{{"rows", json::Array{
      json::Object{{"server_id", "stor-1"}, {"server_type", "onestor"}, {"manage_ip", "127.0.0.1"},
                   {"manage_port", sim_.port}, {"manage_protocol", "http"}, {"extended_attrs", json::Object()}},
      json::Object{{"server_id", "stor-2"}, {"server_type", "nfs"}, {"manage_ip", "127.0.0.1"},
                   {"manage_port", sim_.port}, {"manage_protocol", "http"}},
      json::Object{{"server_id", "stor-1"}, {"server_type", "onestor"}, {"manage_ip", "127.0.0.1"},
                   {"manage_protocol", "http"}}}}};
  Log_Capture log;
  // Errors in single rows do not turn the overall result false.
  ASSERT_TRUE(fetch_storages_version("host-1", "agent-1", stores));
  EXPECT_EQ("7.1", stores["rows"][0]["extended_attrs"]["storage_version"]);
  EXPECT_FALSE(stores["rows"][1].contains("extended_attrs"));
  EXPECT_FALSE(stores["rows"][2].contains("extended_attrs"));
  EXPECT_EQ(1u, log.count(LM_ERROR, "Failed to fetch storage versions: JSON member 'manage_port' not exist in JSON!\n"))
      << log.dump();
  // The general failure line is kept for a version call that fails, so it must not show up here.
  EXPECT_FALSE(log.has(LM_ERROR, "Failed to fetch storage versions.\n"));
  // Only the first row reached OneStor: one login and one version call.
  EXPECT_EQ(2u, sim_.server->requests().size());
}

// Each non-object extended_attrs (a string, an array, a number) is left exactly as it was, logs
// one error, and does not stop the next row from getting its version.
TEST_F(Lookup_Test, ARowWhoseExtendedAttrsIsNoObjectIsSkipped) {
  for (json::Value attrs : {json::Value("text"), json::Value(json::Array{1}), json::Value(7)}) {
    json::Value stores = json::Object{{"rows", json::Array{
        json::Object{{"server_id", "stor-1"}, {"server_type", "onestor"}, {"manage_ip", "127.0.0.1"},
                     {"manage_port", sim_.port}, {"manage_protocol", "http"}, {"extended_attrs", attrs}},
        json::Object{{"server_id", "stor-1"}, {"server_type", "onestor"}, {"manage_ip", "127.0.0.1"},
                     {"manage_port", sim_.port}, {"manage_protocol", "http"}}}}};
    Log_Capture log;
    ASSERT_TRUE(fetch_storages_version("host-1", "agent-1", stores)) << attrs;
    EXPECT_EQ(attrs, stores["rows"][0]["extended_attrs"]);
    EXPECT_EQ("7.1", stores["rows"][1]["extended_attrs"]["storage_version"]) << attrs;
    EXPECT_EQ(1u, log.count(LM_ERROR, "Failed to fetch storage versions: JSON member 'extended_attrs' is "
                                      "not an object\n"))
        << log.dump();
  }
}

TEST_F(Lookup_Test, AVersionThatCannotBeReadLeavesTheRowAlone) {
  // The simulator answers the next version request with 500.
  sim_.fault("/api/v3/onestor/stor-1/plat/version", 500, "down");
  json::Value stores = json::Object{{"rows", json::Array{
      json::Object{{"server_id", "stor-1"}, {"server_type", "onestor"}, {"manage_ip", "127.0.0.1"},
                   {"manage_port", sim_.port}, {"manage_protocol", "http"}}}}};
  Log_Capture log;
  // A failed version call still returns true; only the row goes without extended_attrs, and the
  // general line is logged at error level.
  ASSERT_TRUE(fetch_storages_version("host-1", "agent-1", stores));
  EXPECT_FALSE(stores["rows"][0].contains("extended_attrs"));
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to fetch storage versions.\n")) << log.dump();

  // A reply with no rows member is the one case here that returns false, and it is logged at info
  // level, not error.
  json::Value no_rows = json::Object{{"total", 0}};
  Log_Capture info;
  EXPECT_FALSE(fetch_storages_version("host-1", "agent-1", no_rows));
  EXPECT_TRUE(info.has(LM_INFO, "Failed to fetch storage versions.\n"));
}

}  // namespace
