// The catalog below HTTP, on the engine the suite runs against: schema
// versions and migrations, several connections (as several backupd
// processes have) racing for one set or one alert key, and a database
// server that goes away and comes back.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "agent/backupd/backupd_db.h"
#include "agent/backupd/catalog_engine.h"
#include "agent/backupd/catalog_schema.h"
#include "backupd/backupd_fixture.h"
#include "backupd/test_catalog.h"
#include "support/log_capture.h"

namespace {

json::Value set_doc(const std::string& set_uuid, std::int64_t start, std::int64_t end_time) {
  return json::Object{{"set_uuid", set_uuid},      {"resource_uuid", "res-1"},
                      {"host_id", "chost-1"},      {"vm_id", "vm-1"},
                      {"backup_type", "FULL"},     {"incarnation", set_uuid},
                      {"start_time", start},       {"end_time", end_time},
                      {"vm_config", json::Object()}, {"vm_disks", json::Array()},
                      {"source_size", 1048576},    {"set_size", 65536},
                      {"snapshot_id", "snap-" + set_uuid},
                      {"pieces", json::Array{json::Object{{"path", "/h/vm-1/d1_0"}, {"size", 65536}}}},
                      {"storages", json::Array()}, {"pool_uuid", "pool-1"},
                      {"uri", "host-1"}};
}

std::vector<std::string> catalog_of(Backupd_DB& db, const std::string& vm) {
  std::vector<std::string> out;
  Backupd_DB::View_Cursor cursor;
  std::string document;
  while (db.next_catalog("res-1", "chost-1", vm, 0, cursor, document) == Backupd_DB::ROW) {
    out.push_back(json::Value::parse(document)["set_uuid"].get<std::string>());
  }
  return out;
}

int stored_version(const std::string& location) {
  std::unique_ptr<Catalog_Engine> engine = open_catalog_engine(location);
  std::vector<Catalog_Engine::Row> rows;
  std::string error;
  if (!engine || !engine->run("SELECT version FROM schema_version", {}, &rows, error) || rows.size() != 1) {
    return -1;
  }
  return std::stoi(rows[0][0]);
}

TEST(Catalog_Schema, ACatalogWrittenBeforeVersioningIsUpgradedInPlace) {
  // Written by the backupd before this schema had versions: the sample
  // seed, a full and an incremental set of vm-1, and job-1's alerts (the
  // first with key "vm-1/disk").
  Temp_Dir dir;
  const std::string file = dir.file("catalog.db");
  std::filesystem::copy_file(std::string(SOURCE_DIR) + "/tests/backupd/data/catalog-unversioned.db", file);
  for (int start = 0; start < 2; ++start) {
    Backupd_DB db;
    ASSERT_TRUE(db.open("sqlite:" + file)) << "start " << start;
    EXPECT_EQ(CATALOG_SCHEMA_VERSION, stored_version("sqlite:" + file));
    json::Value entries;
    ASSERT_TRUE(db.uca_entries("6b1f0a52-3c1e-4c52-9d0e-2f4a8c7d9e01", entries));
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("lab platform", entries[0]["name"]);
    EXPECT_EQ((std::vector<std::string>{"incr-1", "full-1"}), catalog_of(db, "vm-1"));
    std::int64_t id = 0;
    EXPECT_EQ(Backupd_DB::ALERT_REPEATED,
              db.add_alert("job-1", json::Object{{"code", 7}, {"key", "vm-1/disk"}}, id));
    EXPECT_EQ(1, id) << "the stored alert keeps its key";
  }
  Backupd_DB db;
  ASSERT_TRUE(db.open("sqlite:" + file));
  std::string error;
  EXPECT_EQ(Backupd_DB::COMMITTED, db.commit_set(set_doc("full-2", 300, 330), error)) << error;
  EXPECT_EQ((std::vector<std::string>{"full-2", "incr-1", "full-1"}), catalog_of(db, "vm-1"));
}

TEST(Catalog_Schema, ACatalogOfANewerSchemaIsRefused) {
  Temp_Dir dir;
  const std::string location = test_catalog::fresh(dir);
  ASSERT_NE("", location);
  {
    Backupd_DB db;
    ASSERT_TRUE(db.open(location));
  }
  {
    std::unique_ptr<Catalog_Engine> engine = open_catalog_engine(location);
    std::string error;
    ASSERT_TRUE(engine && engine->run("UPDATE schema_version SET version = ?1",
                                      {static_cast<std::int64_t>(CATALOG_SCHEMA_VERSION + 1)},
                                      nullptr, error));
  }
  Log_Capture log;
  Backupd_DB db;
  EXPECT_FALSE(db.open(location));
  const std::string line = "Refused the catalog: its schema is at version " +
                           std::to_string(CATALOG_SCHEMA_VERSION + 1) +
                           ", newer than this backupd knows (" +
                           std::to_string(CATALOG_SCHEMA_VERSION) +
                           "). Run a backupd of that version or later.\n";
  EXPECT_TRUE(log.has(LM_ERROR, line)) << log.dump();
  EXPECT_EQ(CATALOG_SCHEMA_VERSION + 1, stored_version(location)) << "left as it was";
}

// Several connections over one catalog, as several backupd processes:
// each opens (and migrates) at the same moment, then all race for the
// same set uuid and the same alert key.
TEST(Catalog_Shared, ConnectionsRacingForOneSetOrKeyAgreeOnOneWinner) {
  Temp_Dir dir;
  const std::string location = test_catalog::fresh(dir);
  ASSERT_NE("", location);
  const int N = 6;
  std::vector<std::unique_ptr<Backupd_DB>> dbs;
  for (int i = 0; i < N; ++i) dbs.emplace_back(new Backupd_DB);
  {
    std::vector<char> opened(N, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i) threads.emplace_back([&, i] { opened[i] = dbs[i]->open(location); });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < N; ++i) ASSERT_TRUE(opened[i]) << i;
  }
  struct Row {
    const char* name;
    bool same_document;  // every connection sends the very same document
    Backupd_DB::Commit_Result others;
  };
  const std::vector<Row> rows = {{"same", true, Backupd_DB::REPEATED},
                                 {"different", false, Backupd_DB::DUPLICATE}};
  for (const Row& row : rows) {
    std::vector<Backupd_DB::Commit_Result> results(N);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i) {
      threads.emplace_back([&, i] {
        std::string error;
        results[i] = dbs[i]->commit_set(set_doc(row.name, 100, row.same_document ? 130 : 130 + i), error);
      });
    }
    for (std::thread& t : threads) t.join();
    int committed = 0;
    for (int i = 0; i < N; ++i) {
      if (results[i] == Backupd_DB::COMMITTED) ++committed;
      else EXPECT_EQ(row.others, results[i]) << row.name << " " << i;
    }
    EXPECT_EQ(1, committed) << row.name;
  }
  EXPECT_EQ((std::vector<std::string>{"different", "same"}).size(), catalog_of(*dbs[0], "vm-1").size());

  std::vector<Backupd_DB::Alert_Result> added(N);
  std::vector<std::int64_t> ids(N, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    threads.emplace_back([&, i] {
      added[i] = dbs[i]->add_alert("job-1", json::Object{{"code", 3}, {"key", "vm-1/d1"}}, ids[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  int first = 0;
  for (int i = 0; i < N; ++i) {
    if (added[i] == Backupd_DB::ALERT_ADDED) ++first;
    else EXPECT_EQ(Backupd_DB::ALERT_REPEATED, added[i]) << i;
    EXPECT_EQ(ids[0], ids[i]) << "every caller is told the one stored alert";
  }
  EXPECT_EQ(1, first);
  json::Value alerts;
  ASSERT_TRUE(dbs[0]->alerts("job-1", alerts));
  EXPECT_EQ(1u, alerts.size());
}

TEST(Catalog_Shared, SeedsLoadedAtOnceLeaveOneRowPerKey) {
  Temp_Dir dir;
  const std::string location = test_catalog::fresh(dir);
  ASSERT_NE("", location);
  const int N = 4;
  std::vector<std::unique_ptr<Backupd_DB>> dbs;
  for (int i = 0; i < N; ++i) {
    dbs.emplace_back(new Backupd_DB);
    ASSERT_TRUE(dbs.back()->open(location));
  }
  std::vector<char> loaded(N, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    threads.emplace_back([&, i] {
      loaded[i] = load_backupd_seed(*dbs[i], Backupd_Fixture::seed(), Backupd_Fixture::agent_key());
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < N; ++i) EXPECT_TRUE(loaded[i]) << i;
  json::Value entries, storages, pools;
  ASSERT_TRUE(dbs[0]->uca_entries("host-1", entries));
  ASSERT_TRUE(dbs[0]->storages("", "host-1", false, storages));
  ASSERT_TRUE(dbs[0]->pools("pool-1", pools));
  EXPECT_EQ(1u, entries.size());
  EXPECT_EQ(2u, storages.size());
  EXPECT_EQ(1u, pools.size());
}

// Sets that started in the same second follow their commit order in both
// views, each step of a view going on from where the last row was.
TEST(Catalog_Views, SetsOfOneSecondComeInCommitOrder) {
  Temp_Dir dir;
  const std::string location = test_catalog::fresh(dir);
  ASSERT_NE("", location);
  Backupd_DB db;
  ASSERT_TRUE(db.open(location));
  auto incremental = [](const std::string& uuid, std::int64_t start) {
    json::Value doc = set_doc(uuid, start, start + 10);
    doc["backup_type"] = "INCREMENTAL";
    doc["incarnation"] = "f";
    return doc;
  };
  const std::vector<json::Value> sets = {set_doc("f", 100, 110), incremental("i1", 200), incremental("i2", 200),
                                         incremental("i3", 200), incremental("i4", 300)};
  for (const json::Value& set : sets) {
    std::string error;
    ASSERT_EQ(Backupd_DB::COMMITTED, db.commit_set(set, error)) << error;
  }
  EXPECT_EQ((std::vector<std::string>{"i4", "i3", "i2", "i1", "f"}), catalog_of(db, "vm-1"));
  struct Row {
    std::string set;
    std::vector<std::string> chain;
  };
  const std::vector<Row> rows = {{"f", {"f"}},
                                 {"i1", {"f", "i1"}},
                                 {"i2", {"f", "i1", "i2"}},
                                 {"i3", {"f", "i1", "i2", "i3"}},
                                 {"i4", {"f", "i1", "i2", "i3", "i4"}}};
  for (const Row& row : rows) {
    std::vector<std::string> chain;
    Backupd_DB::View_Cursor cursor;
    std::string document;
    while (db.next_in_chain("res-1", "chost-1", "vm-1", row.set, cursor, document) == Backupd_DB::ROW) {
      chain.push_back(json::Value::parse(document)["set_uuid"].get<std::string>());
    }
    EXPECT_EQ(row.chain, chain) << row.set;
  }
}

TEST(Catalog_Fault, AStoppedServerFailsTheCommitClearlyAndALaterOneSucceeds) {
  if (!test_catalog::on_postgresql()) GTEST_SKIP() << "a database server to stop: the PostgreSQL run";
  Temp_Dir dir;
  const std::string location = test_catalog::fresh(dir);
  ASSERT_NE("", location);
  Backupd_DB db;
  ASSERT_TRUE(db.open(location));
  ASSERT_TRUE(test_catalog::server("stop"));
  std::string error;
  {
    Log_Capture log;
    EXPECT_EQ(Backupd_DB::FAILED, db.commit_set(set_doc("s1", 100, 130), error));
    EXPECT_EQ(0u, error.find("the catalog database failed to record the set: ")) << error;
    const bool says_why = error.find("the catalog database is unreachable") != std::string::npos ||
                          error.find("cannot connect to the catalog database") != std::string::npos;
    EXPECT_TRUE(says_why) << error;
  }
  ASSERT_TRUE(test_catalog::server("start"));
  error.clear();
  EXPECT_EQ(Backupd_DB::COMMITTED, db.commit_set(set_doc("s1", 100, 130), error)) << error;
  EXPECT_EQ(std::vector<std::string>{"s1"}, catalog_of(db, "vm-1")) << "recorded once";
}

TEST(Catalog_Secret, TheDatabasePasswordIsNeverInALocationOrALog) {
  struct Row {
    std::string location;
    std::string shown;
  };
  const std::vector<Row> rows = {
      {"postgresql://backup:s3cr%40t@db.example:5432/catalog", "postgresql://backup:******@db.example:5432/catalog"},
      {"postgresql://backup@db.example/catalog?password=s3cr&sslmode=require",
       "postgresql://backup@db.example/catalog?password=******&sslmode=require"},
      {"postgresql://backup@db.example/catalog", "postgresql://backup@db.example/catalog"},
      {"sqlite:/var/opt/cloudos/backupd.db", "sqlite:/var/opt/cloudos/backupd.db"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.shown, masked_location(row.location));

  // A location holding a password is refused before any connection, and
  // the line that says so masks it.
  Log_Capture log;
  EXPECT_EQ(nullptr, open_catalog_engine(rows[0].location));
  EXPECT_TRUE(log.has(LM_ERROR,
                      "Refused the catalog location " + rows[0].shown +
                          ": it holds a password, which would show in the process list; give it in"
                          " BACKUPD_DB_PASSWORD_FILE or BACKUPD_DB_PASSWORD.\n"))
      << log.dump();
  EXPECT_EQ(std::string::npos, log.dump().find("s3cr")) << log.dump();
}

}  // namespace
