#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "backupd/backupd_fixture.h"
#include "framework/agent/agent_config.h"
#include "framework/catalog/cloudos_catalog.h"
#include "framework/catalog/pool_info.h"
#include "framework/catalog/restful_catalog_operator.h"
#include "framework/upstream/upstream_json_restful_client.h"
#include "framework/storage/compression.h"
#include "http/test_server.h"
#include "support/log_capture.h"

namespace {

// Installs an agent configuration pointing at the fixture's daemon.
struct Agent_Guard {
  std::shared_ptr<const Agent_Config> saved = Agent_Config::current();
  Agent_Guard(int port, const char* key) {
    Agent_Config c;
    c.host_uuid = Backupd_Fixture::HOST;
    c.agent_uuid = Backupd_Fixture::AGENT;
    c.access_key = std::string(key);
    c.backupd.host = "127.0.0.1";
    c.backupd.port = static_cast<std::uint16_t>(port);
    Agent_Config::install(c);
  }
  // Reinstalls the saved configuration and drops this thread's daemon
  // client, so no kept-alive connection outlives the test's daemon.
  ~Agent_Guard() {
    Agent_Config::install(*saved);
    Upstream_JSON_RESTful_Client::release();
  }
};

json::Value set_doc(const std::string& uuid, const std::string& incarnation, std::int64_t start) {
  return json::Object{{"set_uuid", uuid}, {"resource_uuid", "r"}, {"host_id", "h"}, {"vm_id", "v"},
                      {"backup_type", uuid == incarnation ? "FULL" : "INCREMENTAL"},
                      {"incarnation", incarnation}, {"start_time", start}, {"end_time", start + 1},
                      {"vm_config", json::Object()}, {"vm_disks", json::Array()},
                      {"source_size", 10}, {"set_size", 5}, {"snapshot_id", "s-" + uuid},
                      {"pieces", json::Array()}, {"storages", json::Array()},
                      {"pool_uuid", "pool-1"}, {"uri", "host-1"}};
}

struct Dumpable {
  json::Value doc;
  json::Value dump() const { return doc; }
};

class Catalog_Client_Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fx.ok); }
  Backupd_Fixture fx;
};

TEST_F(Catalog_Client_Test, CommitsAndReadsBothViews) {
  RESTful_Catalog_Operator op("127.0.0.1", fx.port(), false, Backupd_Fixture::ACCESS_KEY, -1, 0);
  ASSERT_TRUE(op);
  ASSERT_TRUE(op.commit(set_doc("f1", "f1", 10), true));
  ASSERT_TRUE(op.commit(Dumpable{set_doc("i1", "f1", 20)}, true));
  ASSERT_TRUE(op.commit(set_doc("i2", "f1", 30), true));

  json::Value rows;
  ASSERT_TRUE(op.get_view("cloudos", "catalogs",
                          json::Object{{"resource_uuid", "r"}, {"host_id", "h"}, {"vm_id", "v"}}, rows));
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ("i2", rows[0]["set_uuid"]);
  EXPECT_EQ("s-i2", rows[0]["snapshot_id"]);
  EXPECT_EQ("f1", rows[0]["incarnation"]);

  ASSERT_TRUE(op.get_view("cloudos", "restore",
                          json::Object{{"resource_uuid", "r"}, {"host_id", "h"}, {"vm_id", "v"},
                                       {"set_uuid", "i1"}},
                          rows));
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("f1", rows[0]["set_uuid"]);
  EXPECT_EQ("i1", rows[1]["set_uuid"]);
}

TEST_F(Catalog_Client_Test, FailuresAreReportedNotHidden) {
  struct Row {
    const char* name;
    std::string key;
    std::string view;
    json::Object query;
    std::string line;
  };
  const json::Object q{{"resource_uuid", "r"}, {"host_id", "h"}, {"vm_id", "v"}};
  const std::vector<Row> rows = {
      {"wrong key", "nope", "catalogs", q, "Failed to query catalog view catalogs: status 401, null\n"},
      {"unknown view", Backupd_Fixture::ACCESS_KEY, "everything", q,
       "Failed to query catalog view everything: status 404, null\n"},
      {"missing filter", Backupd_Fixture::ACCESS_KEY, "catalogs", json::Object{{"resource_uuid", "r"}},
       "Failed to query catalog view catalogs: status 400, {\"message\":\"missing query parameter 'host_id'\"}\n"},
      {"non-string filter", Backupd_Fixture::ACCESS_KEY, "catalogs", json::Object{{"vm_id", 5}},
       "Failed to query catalog view catalogs: 'vm_id' is not a string.\n"},
  };
  for (const Row& row : rows) {
    RESTful_Catalog_Operator op("127.0.0.1", fx.port(), false, row.key, -1, 0);
    Log_Capture log;
    json::Value out = "untouched";
    EXPECT_FALSE(op.get_view("cloudos", row.view, row.query, out)) << row.name;
    EXPECT_EQ("untouched", out) << row.name;
    EXPECT_TRUE(log.has(LM_ERROR, row.line)) << row.name << ": " << log.dump();
  }
  RESTful_Catalog_Operator op("127.0.0.1", fx.port(), false, Backupd_Fixture::ACCESS_KEY, -1, 0);
  json::Value bad = set_doc("x", "x", 1);
  bad.erase("uri");
  Log_Capture log;
  EXPECT_FALSE(op.commit(bad, true));
  EXPECT_TRUE(log.has(LM_ERROR,
                      "Failed to commit backup set: status 400, {\"message\":\"JSON member 'uri' not exist in JSON!\"}\n"))
      << log.dump();
  Log_Capture no_key;
  RESTful_Catalog_Operator keyless("127.0.0.1", fx.port(), false, "", -1, 0);
  EXPECT_FALSE(keyless);
  EXPECT_TRUE(no_key.has(LM_ERROR, "Failed to set up the backupd client: no usable access key.\n"));
}

TEST_F(Catalog_Client_Test, ALostCommitReplyIsRetriedAndWhatHappenedIsReported) {
  // In front of the daemon: every commit reaches it, and the reply to the
  // first one of each row is lost (500).
  Test_Server front;
  std::atomic<int> posts{0};
  front.http().Post("/d2/r/catalog/cloudos", [&](const httplib::Request& req, httplib::Response& res) {
    httplib::Client daemon("127.0.0.1", fx.port());
    auto r = daemon.Post("/d2/r/catalog/cloudos", {{"X-Access-Key", Backupd_Fixture::ACCESS_KEY}},
                         req.body, "application/json");
    if (++posts == 1 || !r) {
      res.status = 500;
      return;
    }
    res.status = r->status;
    res.set_content(r->body, "application/json");
  });
  ASSERT_GT(front.start(), 0);
  const json::Value stored = set_doc("s1", "s1", 10);
  json::Value other = stored;
  other["end_time"] = 99;
  struct Row {
    const char* name;
    json::Value document;
    bool ok;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"stored, reply lost", stored, true, "Backup set s1 was already committed with the same document.\n"},
      {"another document, reply lost", other, false,
       "Failed to commit backup set: status 409, {\"message\":\"another backup set s1 exists\"}\n"},
  };
  for (const Row& row : rows) {
    posts = 0;
    RESTful_Catalog_Operator op("127.0.0.1", front.port(), false, Backupd_Fixture::ACCESS_KEY, -1, 30);
    Log_Capture log;
    EXPECT_EQ(row.ok, op.commit(row.document)) << row.name;
    EXPECT_EQ(2, posts.load()) << row.name;
    EXPECT_TRUE(log.has(row.ok ? LM_INFO : LM_ERROR, row.line)) << row.name << ": " << log.dump();
  }
  RESTful_Catalog_Operator op("127.0.0.1", fx.port(), false, Backupd_Fixture::ACCESS_KEY, -1, 0);
  json::Value rows_out;
  ASSERT_TRUE(op.get_view("cloudos", "catalogs",
                          json::Object{{"resource_uuid", "r"}, {"host_id", "h"}, {"vm_id", "v"}}, rows_out));
  ASSERT_EQ(1u, rows_out.size());
  EXPECT_EQ(stored, rows_out[0]) << "the first document stands";
}

TEST_F(Catalog_Client_Test, TheCatalogsViewSendsOnlyWhatIsAskedFor) {
  RESTful_Catalog_Operator op("127.0.0.1", fx.port(), false, Backupd_Fixture::ACCESS_KEY, -1, 0);
  for (int i = 0; i < 5; ++i) {
    std::string uuid = "s" + std::to_string(i);
    ASSERT_TRUE(op.commit(set_doc(uuid, "s0", 10 + i)));
  }
  const json::Object vm{{"resource_uuid", "r"}, {"host_id", "h"}, {"vm_id", "v"}};
  struct Row {
    const char* limit;  // null: none
    bool ok;
    std::vector<std::string> sets;
  };
  const std::vector<Row> rows = {
      {nullptr, true, {"s4", "s3", "s2", "s1", "s0"}},
      {"1", true, {"s4"}},
      {"3", true, {"s4", "s3", "s2"}},
      {"0", true, {"s4", "s3", "s2", "s1", "s0"}},
      {"-1", false, {}},
      {"many", false, {}},
  };
  for (const Row& row : rows) {
    json::Object query = vm;
    if (row.limit != nullptr) query["limit"] = row.limit;
    json::Value out;
    Log_Capture log;
    EXPECT_EQ(row.ok, op.get_view("cloudos", "catalogs", query, out)) << row.limit;
    if (!row.ok) continue;
    std::vector<std::string> got;
    for (const json::Value& r : out) got.push_back(r["set_uuid"]);
    EXPECT_EQ(row.sets, got) << (row.limit ? row.limit : "none");
  }
}

TEST_F(Catalog_Client_Test, UpstreamClientFollowsTheInstalledConfiguration) {
  {
    Agent_Guard agent(fx.port(), Backupd_Fixture::ACCESS_KEY);
    json::Value reply;
    ASSERT_TRUE(fetch_cloudos_hosts(Upstream_JSON_RESTful_Client::instance(), "host-1", reply));
    EXPECT_EQ("entry-1", reply["rows"][0]["uuid"]);
    ASSERT_TRUE(fetch_cloudos_storages(Upstream_JSON_RESTful_Client::instance(), "stor-1", "host-1",
                                       "agent-1", true, reply));
    EXPECT_TRUE(reply["rows"][0]["password"].is_string());
  }
  {
    Agent_Guard agent(fx.port(), "another-key");
    json::Value reply;
    Log_Capture log;
    EXPECT_FALSE(fetch_cloudos_hosts(Upstream_JSON_RESTful_Client::instance(), "host-1", reply));
    EXPECT_TRUE(log.has(LM_ERROR, "HTTP GET http://127.0.0.1:" + std::to_string(fx.port()) +
                                      "/d2/r/cloudos/host failed: status 401.\n"))
        << log.dump();
  }
}

TEST_F(Catalog_Client_Test, PoolInfoSetsUpClientOptions) {
  Agent_Guard agent(fx.port(), Backupd_Fixture::ACCESS_KEY);
  Pool_Info info;
  ASSERT_TRUE(get_pool_info("pool-1", info));
  EXPECT_EQ("pool-1", info.uuid);
  EXPECT_EQ("lab pool", info.name);
  EXPECT_EQ("file:///srv/pool", info.url);

  Log_Capture log;
  EXPECT_FALSE(get_pool_info("pool-9", info));
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to fetch storage pool pool-9: JSON Pointer path '/rows/0' not exist in JSON!\n"))
      << log.dump();
  EXPECT_EQ("pool-1", info.uuid) << "a failed lookup leaves the record alone";

  struct Row {
    json::Object options;
    bool ok;
    int method, level;
  };
  const std::vector<Row> rows = {
      {json::Object{{"compression", "zstd"}}, true, COMPR_ZSTD, 4},
      {json::Object{{"compression", "LZOP"}, {"compression_level", 9}}, true, COMPR_LZOP, 9},
      {json::Object{{"compression", "none"}}, true, COMPR_NONE, 4},
      {json::Object{}, true, COMPR_AUTO, 4},
      {json::Object{{"compression", "bogus"}}, false, COMPR_AUTO, 4},
      {json::Object{{"compression", 3}}, false, COMPR_AUTO, 4},
      {json::Object{{"compression", "zstd"}, {"compression_level", "high"}}, false, COMPR_AUTO, 4},
  };
  for (const Row& row : rows) {
    Client_IO_Base::Options options;
    options.compression_method = COMPR_AUTO;
    options.compression_level = 4;
    Pool_Info p;
    p.uuid = "p";
    p.options = row.options;
    EXPECT_EQ(row.ok, set_options_by_pool(options, p)) << json::dump(row.options);
    EXPECT_EQ(row.method, options.compression_method) << json::dump(row.options);
    EXPECT_EQ(row.level, options.compression_level) << json::dump(row.options);
  }
}

}  // namespace
