/*
 * Runs backupd in-process through Backupd_Fixture and drives it over HTTP on 127.0.0.1. Each
 * Backupd_Test gets a fresh catalog, seed and server, and SetUp fails the test when the fixture is
 * not ok. call() sends one request, with an optional key header and JSON body, on a new client,
 * and gathers the status, the raw body and the parsed JSON. set_doc() builds backup set documents
 * whose times and ids come from its arguments. The seed-loader and TLS tests open their own
 * database and server without the fixture.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <iterator>
#include <string>
#include <vector>

#include "backupd/backupd_fixture.h"
#include "onestor/self_signed.h"
#include "framework/http/json_restful_client.h"
#include "framework/identity/rsa_decoder.h"
#include "support/log_capture.h"
#include "support/raw_http.h"

namespace {

struct Reply {
  // What send returned: false for refused requests, which the 401 cases rely on.
  bool ok = false;
  int status = 0;
  std::string body;
  json::Value json;
};

// A null key sends no X-Access-Key header at all, which is different from an empty header.
Reply call(int port, const std::string& method, const std::string& uri, const char* key,
           const json::Value* body = nullptr) {
  JSON_RESTful_Client client("127.0.0.1", port, false);
  HTTP_Request request(method, uri);
  if (key != nullptr) request.headers().put("X-Access-Key", key);
  CGI_Response response;
  Reply r;
  r.ok = client.send(request, body, &response, &r.json);
  r.status = response.status();
  r.body = response.body();
  return r;
}

// incarnation names the full set that heads the chain, and end_time is start + 30. For example,
// set_doc("s1", ..., 100) ends at 130, the value the commit test expects to stand.
json::Value set_doc(const std::string& set_uuid, const std::string& vm, const std::string& type,
                    const std::string& incarnation, std::int64_t start) {
  return json::Object{
      {"set_uuid", set_uuid},
      {"resource_uuid", "res-1"},
      {"host_id", "chost-1"},
      {"vm_id", vm},
      {"backup_type", type},
      {"incarnation", incarnation},
      {"start_time", start},
      {"end_time", start + 30},
      {"vm_config", json::Object{{"Detail", json::Object{{"Name", vm}}}}},
      {"vm_disks", json::Array{json::Object{{"Detail", json::Object{{"DiskId", "d1"}}}}}},
      {"source_size", 1048576},
      {"set_size", 65536},
      {"snapshot_id", "quorvel3-" + set_uuid},
      {"pieces", json::Array{json::Object{{"path", "/h/" + vm + "/d1_0"}, {"size", 65536}, {"object", "d1"}}}},
      {"storages", json::Array{json::Object{{"pool_uuid", "pool-1"}, {"size", 4096}}}},
      {"pool_uuid", "pool-1"},
      {"uri", "host-1"}};
}

std::vector<std::string> set_uuids(const json::Value& reply) {
  std::vector<std::string> out;
  for (const json::Value& row : reply.at("rows")) out.push_back(row.at("set_uuid").get<std::string>());
  return out;
}

class Backupd_Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fx.ok); }
  Backupd_Fixture fx;
};

// Seven routes times six bad keys gives 42 requests. The unknown route also gets 401, so the key
// is checked before routing. The bad keys include a prefix, an extension, an empty value and a
// case change, so only exact matches pass.
TEST_F(Backupd_Test, RequestsWithoutTheRightKeyGet401AndNothingElse) {
  json::Value set = set_doc("s1", "vm-1", "FULL", "s1", 100);
  struct Row {
    const char* method;
    std::string uri;
    const json::Value* body;
  };
  const std::vector<Row> routes = {
      {"GET", "/d2/r/cloudos/host?uuid=host-1", nullptr},
      {"GET", "/d2/r/cloudos/storage?uuid=stor-1&host_uuid=host-1&agent_uuid=agent-1&with_password=true", nullptr},
      {"GET", "/d2/r/pool?uuid=pool-1", nullptr},
      {"POST", "/d2/r/catalog/cloudos", &set},
      {"GET", "/d2/r/catalog/cloudos/catalogs?resource_uuid=res-1&host_id=chost-1&vm_id=vm-1", nullptr},
      {"GET", "/d2/r/job/alerts?job_id=j1", nullptr},
      {"GET", "/no/such/route", nullptr},
  };
  const std::vector<const char*> bad_keys = {nullptr, "", "wrong", "test-access-key2",
                                             "test-access-ke", "TEST-ACCESS-KEY"};
  for (const Row& route : routes) {
    for (const char* key : bad_keys) {
      Reply r = call(fx.port(), route.method, route.uri, key, route.body);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(401, r.status) << route.uri << " key=" << (key ? key : "(none)");
      EXPECT_EQ("", r.body) << route.uri;
    }
  }
  // Nothing was committed by the refused POSTs.
  Reply view = call(fx.port(), "GET", routes[4].uri, Backupd_Fixture::ACCESS_KEY);
  ASSERT_TRUE(view.ok);
  EXPECT_TRUE(view.json.at("rows").empty());
  // Both configured keys are accepted.
  for (const char* key : {Backupd_Fixture::ACCESS_KEY, Backupd_Fixture::NODE_KEY}) {
    EXPECT_EQ(200, call(fx.port(), "GET", routes[0].uri, key).status) << key;
  }
}

// An unknown host gives 200 with empty rows; only a missing uuid parameter is a 400.
TEST_F(Backupd_Test, ServesTheSeededPlatformEntriesOfAHost) {
  Reply r = call(fx.port(), "GET", "/d2/r/cloudos/host?uuid=host-1", Backupd_Fixture::ACCESS_KEY);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(1u, r.json["rows"].size());
  json::Value row = r.json["rows"][0];
  EXPECT_EQ("entry-1", row["uuid"]);
  EXPECT_EQ("127.0.0.1", row["uca_host"]);
  EXPECT_EQ(8443, row["uca_port"]);
  EXPECT_EQ("lab", row["name"]);
  EXPECT_EQ("chan-1", row["agent_channel_uuid"]);
  EXPECT_EQ(json::Value(json::Object{{"zone", "z1"}}), row["extended_attrs"]);
  EXPECT_TRUE(row["id"].is_number_integer());

  Reply none = call(fx.port(), "GET", "/d2/r/cloudos/host?uuid=host-9", Backupd_Fixture::ACCESS_KEY);
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.json["rows"].empty());
  Reply missing = call(fx.port(), "GET", "/d2/r/cloudos/host", Backupd_Fixture::ACCESS_KEY);
  EXPECT_EQ(400, missing.status);
  EXPECT_EQ("missing query parameter 'uuid'", missing.json["message"]);
}

TEST_F(Backupd_Test, StoragePasswordTravelsEncryptedForTheAgentKey) {
  const std::string uri = "/d2/r/cloudos/storage?uuid=stor-1&host_uuid=host-1&agent_uuid=agent-1";
  Reply with = call(fx.port(), "GET", uri + "&with_password=true", Backupd_Fixture::ACCESS_KEY);
  ASSERT_TRUE(with.ok);
  ASSERT_EQ(1u, with.json["rows"].size());
  json::Value row = with.json["rows"][0];
  EXPECT_EQ("stor-1", row["server_id"]);
  EXPECT_EQ("onestor", row["server_type"]);
  EXPECT_EQ("admin", row["username"]);
  EXPECT_EQ("7.1", row["version"]);
  EXPECT_EQ(9443, row["extended_attrs"]["manage_port"]);
  // Only with_password=true adds this member, and it holds the sealed text, which must differ from
  // the plain password.
  ASSERT_TRUE(row["password"].is_string());
  std::string sealed = row["password"];
  EXPECT_EQ(std::string::npos, sealed.find(Backupd_Fixture::STOR_PASSWORD));
  RSA_Decoder opened(sealed, Backupd_Fixture::agent_key(), true, 1);
  ASSERT_TRUE(opened.valid());
  EXPECT_EQ(Backupd_Fixture::STOR_PASSWORD, opened.data().str());

  // Neither the database file nor a reply without with_password holds it.
  Reply without = call(fx.port(), "GET", uri, Backupd_Fixture::ACCESS_KEY);
  ASSERT_TRUE(without.ok);
  EXPECT_FALSE(without.json["rows"][0].contains("password"));
  // With a catalog that is not this file, the stream fails and bytes stays empty, so the check
  // passes trivially.
  std::ifstream in(fx.dir.file("backupd.db"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string::npos, bytes.find(Backupd_Fixture::STOR_PASSWORD));

  // Listing by host, or by the platform entry, gives both storages.
  for (const char* host : {"host-1", "entry-1"}) {
    Reply all = call(fx.port(), "GET", std::string("/d2/r/cloudos/storage?host_uuid=") + host,
                     Backupd_Fixture::ACCESS_KEY);
    ASSERT_TRUE(all.ok);
    EXPECT_EQ(2u, all.json["rows"].size()) << host;
  }
}

TEST_F(Backupd_Test, ServesPoolsByUuid) {
  Reply r = call(fx.port(), "GET", "/d2/r/pool?uuid=pool-1", Backupd_Fixture::ACCESS_KEY);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(1u, r.json["rows"].size());
  EXPECT_EQ("file:///srv/pool", r.json["rows"][0]["url"]);
  EXPECT_EQ("zstd", r.json["rows"][0]["options"]["compression"]);
  Reply none = call(fx.port(), "GET", "/d2/r/pool?uuid=pool-9", Backupd_Fixture::ACCESS_KEY);
  EXPECT_TRUE(none.ok && none.json["rows"].empty());
}

// Catalogs lists newest first by start_time: e (500), d (400), c (300), b (200), a (100). Restore
// lists the chain from its full set up to the asked set, oldest first, and is empty for another
// VM's set or an unknown one.
TEST_F(Backupd_Test, ViewsOrderTheCommittedSets) {
  // Two chains of vm-1 (full a then b, full c then d), committed out of
  // time order, and one set of another VM.
  const std::vector<json::Value> sets = {
      set_doc("b", "vm-1", "INCREMENTAL", "a", 200), set_doc("a", "vm-1", "FULL", "a", 100),
      set_doc("c", "vm-1", "FULL", "c", 300),        set_doc("x", "vm-2", "FULL", "x", 350),
      set_doc("d", "vm-1", "INCREMENTAL", "c", 400), set_doc("e", "vm-1", "INCREMENTAL", "c", 500)};
  for (const json::Value& s : sets) {
    Reply r = call(fx.port(), "POST", "/d2/r/catalog/cloudos", Backupd_Fixture::ACCESS_KEY, &s);
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(201, r.status);
  }
  const std::string vm1 = "resource_uuid=res-1&host_id=chost-1&vm_id=vm-1";
  Reply cats = call(fx.port(), "GET", "/d2/r/catalog/cloudos/catalogs?" + vm1, Backupd_Fixture::ACCESS_KEY);
  ASSERT_TRUE(cats.ok);
  EXPECT_EQ((std::vector<std::string>{"e", "d", "c", "b", "a"}), set_uuids(cats.json));
  // sets[5] is e, the newest set, and must come back unchanged.
  EXPECT_EQ(sets[5], cats.json["rows"][0]) << "a row is the committed document";

  struct Row {
    std::string set;
    std::vector<std::string> chain;
  };
  const std::vector<Row> rows = {
      {"a", {"a"}}, {"b", {"a", "b"}}, {"c", {"c"}}, {"d", {"c", "d"}}, {"e", {"c", "d", "e"}},
      {"x", {}},  // another VM's set under vm-1's filter
      {"zz", {}}};
  for (const Row& row : rows) {
    Reply r = call(fx.port(), "GET", "/d2/r/catalog/cloudos/restore?" + vm1 + "&set_uuid=" + row.set,
                   Backupd_Fixture::ACCESS_KEY);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(row.chain, set_uuids(r.json)) << row.set;
  }
}

// Each row edits one member of a fresh s1 document, either erasing it or replacing it, and expects
// a 400 carrying that exact message. Nothing is committed by these, so s1 is still new afterwards.
TEST_F(Backupd_Test, CommitRefusesIncompleteAndRepeatedSets) {
  struct Row {
    const char* member;
    json::Value value;  // null erases
    std::string message;
  };
  const std::vector<Row> rows = {
      {"uri", nullptr, "JSON member 'uri' not exist in JSON!"},
      {"set_uuid", "", "JSON member 'set_uuid' is empty"},
      {"pieces", json::Array{json::Object{{"path", "/p"}}}, "JSON member 'size' not exist in JSON!"},
      {"vm_disks", json::Object(), "JSON member 'vm_disks' has a value of the wrong type (object) or out of range"},
      {"start_time", "100", "JSON member 'start_time' has a value of the wrong type (string) or out of range"},
  };
  for (const Row& row : rows) {
    json::Value s = set_doc("s1", "vm-1", "FULL", "s1", 100);
    if (row.value.is_null()) s.erase(row.member);
    else s[row.member] = row.value;
    Reply r = call(fx.port(), "POST", "/d2/r/catalog/cloudos", Backupd_Fixture::ACCESS_KEY, &s);
    EXPECT_EQ(400, r.status) << row.member;
    EXPECT_EQ(row.message, r.json["message"]) << row.member;
  }
  json::Value s = set_doc("s1", "vm-1", "FULL", "s1", 100);
  EXPECT_EQ(201, call(fx.port(), "POST", "/d2/r/catalog/cloudos", Backupd_Fixture::ACCESS_KEY, &s).status);
  // The same document again (a retry after a lost reply) is answered as
  // recorded; another document under the same set uuid is a conflict.
  Reply again = call(fx.port(), "POST", "/d2/r/catalog/cloudos", Backupd_Fixture::ACCESS_KEY, &s);
  EXPECT_EQ(200, again.status);
  EXPECT_EQ(json::Value(json::Object{{"set_uuid", "s1"}, {"repeated", true}}), again.json);
  // Changing end_time from 130 to 999 makes it a different document under the same uuid.
  s["end_time"] = 999;
  Reply other = call(fx.port(), "POST", "/d2/r/catalog/cloudos", Backupd_Fixture::ACCESS_KEY, &s);
  EXPECT_EQ(409, other.status);
  EXPECT_EQ("another backup set s1 exists", other.json["message"]);
  Reply cats = call(fx.port(), "GET",
                    "/d2/r/catalog/cloudos/catalogs?resource_uuid=res-1&host_id=chost-1&vm_id=vm-1",
                    Backupd_Fixture::ACCESS_KEY);
  ASSERT_EQ(1u, cats.json["rows"].size());
  // 130 is start 100 + 30, from the first commit.
  EXPECT_EQ(130, cats.json["rows"][0]["end_time"]) << "the first commit stands";
}

// Alerts come back per job, in posting order; j2's alert stays out of j1's list.
TEST_F(Backupd_Test, JobAlertsArePerJobInOrder) {
  json::Value a1 = {{"level", 7}, {"code", 1}, {"params", json::Array{"vm-1"}}};
  json::Value a2 = {{"level", 3}, {"code", 2}, {"params", json::Array{}}};
  json::Value b1 = {{"level", 5}, {"code", 3}, {"params", json::Array{}}};
  for (auto p : {std::make_pair("j1", &a1), std::make_pair("j1", &a2), std::make_pair("j2", &b1)}) {
    Reply r = call(fx.port(), "POST", std::string("/d2/r/job/alerts?job_id=") + p.first,
                   Backupd_Fixture::ACCESS_KEY, p.second);
    ASSERT_EQ(201, r.status) << r.body;
  }
  // A body that is not an object is refused and adds nothing, so j1 still has 2 rows.
  json::Value not_object = json::Array{1};
  EXPECT_EQ(400, call(fx.port(), "POST", "/d2/r/job/alerts?job_id=j1", Backupd_Fixture::ACCESS_KEY,
                      &not_object).status);
  Reply r = call(fx.port(), "GET", "/d2/r/job/alerts?job_id=j1", Backupd_Fixture::ACCESS_KEY);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(2u, r.json["rows"].size());
  EXPECT_EQ(1, r.json["rows"][0]["code"]);
  EXPECT_EQ(json::Array{"vm-1"}, r.json["rows"][0]["params"].get<json::Array>());
  EXPECT_EQ(2, r.json["rows"][1]["code"]);
}

// Several alerts in one POST are stored in one transaction: all or none,
// each key once.
TEST_F(Backupd_Test, AnArrayOfAlertsIsStoredAtOnce) {
  // Each alert's key is its only parameter, so the stored rows show which alert was kept.
  auto alert = [](const char* key) {
    return json::Value{{"level", 7}, {"code", 1}, {"params", json::Array{key}}, {"key", key}};
  };
  json::Value too_many = json::Array();
  // MAX_ALERTS_PER_POST + 1 elements, one past the limit.
  for (std::size_t i = 0; i <= Backupd_Server::MAX_ALERTS_PER_POST; ++i) too_many.push_back(alert("k"));
  struct Row {
    const char* what;
    json::Value body;
    int status;
    // Rows run in order on one job, so stored counts carry over: 3, 3, 4, 4, 4, 4. The status is
    // 201 only when every alert is new; any repeat gives 200. For c and d, c repeats and d is new,
    // so there are 2 ids, 1 repeat and 200.
    std::size_t ids, repeated, stored;  // after the request
  } rows[] = {
      {"three new", json::Array{alert("a"), alert("b"), alert("c")}, 201, 3, 0, 3},
      {"the same again", json::Array{alert("a"), alert("b"), alert("c")}, 200, 3, 3, 3},
      {"one new among stored ones", json::Array{alert("c"), alert("d")}, 200, 2, 1, 4},
      {"a non-object element: none stored", json::Array{alert("e"), 1}, 400, 0, 0, 4},
      {"empty", json::Array(), 400, 0, 0, 4},
      {"too many", too_many, 400, 0, 0, 4},
  };
  for (const Row& row : rows) {
    Reply r = call(fx.port(), "POST", "/d2/r/job/alerts?job_id=jb", Backupd_Fixture::ACCESS_KEY, &row.body);
    EXPECT_EQ(row.status, r.status) << row.what << ": " << r.body;
    if (row.ids > 0) {
      EXPECT_EQ(row.ids, r.json["alert_ids"].size()) << row.what;
      // A missing "repeated" member counts as 0.
      EXPECT_EQ(row.repeated, r.json.value("repeated", std::size_t(0))) << row.what;
    }
    Reply stored = call(fx.port(), "GET", "/d2/r/job/alerts?job_id=jb", Backupd_Fixture::ACCESS_KEY);
    EXPECT_EQ(row.stored, stored.json["rows"].size()) << row.what;
  }
  Reply stored = call(fx.port(), "GET", "/d2/r/job/alerts?job_id=jb", Backupd_Fixture::ACCESS_KEY);
  ASSERT_EQ(4u, stored.json["rows"].size());
  // d was stored last, so it sorts fourth.
  EXPECT_EQ("d", stored.json["rows"][3]["key"]);
}

TEST_F(Backupd_Test, DeepOrOversizedBodiesAreRefusedAndTheDaemonServesOn) {
  std::string deep;
  // 100000 nested objects, far past the depth that not_json names.
  for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
  deep += "1" + std::string(100000, '}');
  const std::string key = std::string("X-Access-Key: ") + Backupd_Fixture::ACCESS_KEY + "\r\n";
  struct Row {
    const char* name;
    std::string request;
    int status;
    std::string body;
    bool cut = false;  // the client ends its side after the request
  };
  auto post = [&](const std::string& target, const std::string& body, std::size_t length) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n" + body;
  };
  const std::string not_json = R"({"message":"the body is not JSON: nested deeper than 128 levels"})";
  const std::string alert_post = "POST /d2/r/job/alerts?job_id=j1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key;
  json::Value set = set_doc("big", "vm-1", "FULL", "big", 100);
  // Notes alone is MAX_SET_DOCUMENT_BYTES long, so the whole document goes past that bound.
  set["vm_config"]["Detail"]["Notes"] = std::string(Backupd_DB::MAX_SET_DOCUMENT_BYTES, 'n');
  const std::string big_set = json::dump(set);
  const std::vector<Row> rows = {
      {"deep alert", post("/d2/r/job/alerts?job_id=j1", deep, deep.size()), 400, not_json},
      {"deep set", post("/d2/r/catalog/cloudos", deep, deep.size()), 400, not_json},
      {"deep array", post("/d2/r/catalog/cloudos", std::string(1 << 20, '['), 1 << 20), 400, not_json},
      {"set document past its bound", post("/d2/r/catalog/cloudos", big_set, big_set.size()), 413,
       R"({"message":"the backup set document is larger than 4194304 bytes"})"},
      // Refused from its Content-Length, before the body is read.
      {"oversized set", post("/d2/r/catalog/cloudos", "[", Backupd_Server::MAX_BODY_BYTES + 1), 413, ""},
      // Framed wrongly or not at all: answered at once, with the
      // connection left open (a reader waiting for more would answer
      // nothing until the request's time is up).
      {"neither length nor chunks: an empty body", alert_post + "\r\n", 400,
       R"({"message":"the body is not JSON: )"},
      {"a negative chunk size", alert_post + "Transfer-Encoding: chunked\r\n\r\n-5\r\n{}\r\n", 400, ""},
      {"a chunk size of 2^63 - 1", alert_post + "Transfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\n{}", 413, ""},
      {"a coding other than chunked", alert_post + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 501,
       ""},
      {"a length longer than what is sent before the client ends", post("/d2/r/job/alerts?job_id=j1", "{}", 10), 400, "",
       true},
  };
  for (const Row& row : rows) {
    Raw_Connection c(fx.port());
    ASSERT_TRUE(c.ok());
    c.send(row.request);
    // Closes only the sending side, so the server sees EOF before the 10 bytes promised by
    // Content-Length while the reply can still arrive.
    if (row.cut) c.shutdown_write();
    std::string reply = c.receive(30000);
    EXPECT_EQ(row.status, raw_status(reply)) << row.name << ": " << reply.substr(0, 200);
    // Bodies are matched as the start of the payload after the header block; the empty-body case
    // checks only that prefix.
    if (!row.body.empty()) {
      EXPECT_NE(std::string::npos, reply.find("\r\n\r\n" + row.body)) << row.name << ": " << reply;
    }
    // After each bad request, a normal keyed request must still get 200.
    Reply alive = call(fx.port(), "GET", "/d2/r/cloudos/host?uuid=host-1", Backupd_Fixture::ACCESS_KEY);
    EXPECT_EQ(200, alive.status) << row.name;
  }
  Reply alerts = call(fx.port(), "GET", "/d2/r/job/alerts?job_id=j1", Backupd_Fixture::ACCESS_KEY);
  // None of the malformed alert posts stored anything for j1.
  EXPECT_TRUE(alerts.json["rows"].empty());
}

TEST_F(Backupd_Test, SlowOrCutHeaderBlocksNeitherHoldTheWorkersNorPassAsAKey) {
  // Twelve connections dripping a header block hold no worker: the keyed
  // requests are answered while they drip.
  std::vector<std::unique_ptr<Raw_Connection>> slow;
  // Each slow connection sends "G", then the drip thread adds "E" every 500 ms, so no header block
  // ever completes.
  for (int i = 0; i < 12; ++i) {
    slow.emplace_back(new Raw_Connection(fx.port()));
    ASSERT_TRUE(slow.back()->ok());
    slow.back()->send("G");
  }
  std::atomic<bool> done{false};
  std::thread drip([&] {
    while (!done) {
      for (auto& c : slow) c->send("E");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  // Three keyed requests must succeed while all twelve are still dripping.
  for (int i = 0; i < 3; ++i) {
    JSON_RESTful_Client client("127.0.0.1", fx.port(), false, false);
    client.set_timeouts(0, 20000);
    client.set_header("X-Access-Key", Backupd_Fixture::ACCESS_KEY);
    json::Value reply;
    EXPECT_TRUE(client.get("/d2/r/cloudos/host?uuid=host-1", &reply)) << i;
  }
  done = true;
  drip.join();

  // The key followed by a NUL byte and more is not the key.
  Raw_Connection cut(fx.port());
  ASSERT_TRUE(cut.ok());
  // The key, then a NUL byte, then "tail": this must be a 400 that carries no seeded data.
  cut.send("GET /d2/r/cloudos/host?uuid=host-1 HTTP/1.1\r\nHost: x\r\nX-Access-Key: " +
           std::string(Backupd_Fixture::ACCESS_KEY) + std::string(1, '\0') + "tail\r\n\r\n");
  std::string reply = cut.receive(10000);
  EXPECT_EQ(400, raw_status(reply)) << reply;
  EXPECT_EQ(std::string::npos, reply.find("entry-1")) << reply;
}

// Each row edits a fresh seed through a JSON pointer. A null value erases the member from its
// parent; for "/storages/1/server_type", the parent is "/storages/1" and the member is
// "server_type". Every failure logs one line, and host-1 must still have no entries, so a failed
// load commits nothing.
TEST(Backupd_Seed, ABadRowLeavesTheDatabaseUntouched) {
  Temp_Dir dir;
  Backupd_DB db;
  ASSERT_TRUE(db.open(test_catalog::fresh(dir)));
  struct Row {
    const char* pointer;
    json::Value value;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"/storages/1/server_type", nullptr,
       "Failed to load seed: storages[1]: JSON member 'server_type' not exist in JSON!\n"},
      {"/storages/0/password", 5, "Failed to load seed: storages[0]: JSON member 'password' is not a string\n"},
      {"/pools/0/url", "", "Failed to load seed: pools[0]: JSON member 'url' is empty\n"},
      {"/uca_entries/1/uca_port", 70000,
       "Failed to load seed: uca_entries[1]: JSON member 'uca_port' has a value of the wrong type (integer) or out of range\n"},
      {"/pools", json::Object(), "Failed to load seed: 'pools' must be an array.\n"},
  };
  for (const Row& row : rows) {
    json::Value seed = Backupd_Fixture::seed();
    json::Value::json_pointer ptr(row.pointer);
    if (row.value.is_null()) seed.at(ptr.parent_pointer()).erase(ptr.back());
    else seed[ptr] = row.value;
    Log_Capture log;
    EXPECT_FALSE(load_backupd_seed(db, seed, Backupd_Fixture::agent_key())) << row.pointer;
    EXPECT_TRUE(log.has(LM_ERROR, row.line)) << log.dump();
    json::Value entries;
    ASSERT_TRUE(db.uca_entries("host-1", entries));
    EXPECT_TRUE(entries.empty()) << row.pointer << ": rolled back";
  }
  // Loading twice replaces rows instead of adding them.
  ASSERT_TRUE(load_backupd_seed(db, Backupd_Fixture::seed(), Backupd_Fixture::agent_key()));
  ASSERT_TRUE(load_backupd_seed(db, Backupd_Fixture::seed(), Backupd_Fixture::agent_key()));
  json::Value storages;
  // After two loads there are 2 storages rather than 4.
  ASSERT_TRUE(db.storages("", "host-1", false, storages));
  EXPECT_EQ(2u, storages.size());
}

}  // namespace

namespace {

TEST(Backupd_Tls, ServesHttpsWithItsCertificate) {
  Temp_Dir dir;
  std::string cert, key;
  ASSERT_TRUE(onestor_test::make_self_signed(dir, cert, key));
  Backupd_DB db;
  ASSERT_TRUE(db.open(test_catalog::fresh(dir)));
  ASSERT_TRUE(load_backupd_seed(db, Backupd_Fixture::seed(), Backupd_Fixture::agent_key()));
  // Given a certificate and key, the server serves TLS, and here it accepts only the one access
  // key.
  Backupd_Server server(db, {secure_string(Backupd_Fixture::ACCESS_KEY)}, cert, key);
  ASSERT_TRUE(server.bind(0));
  ASSERT_TRUE(server.start());
  {
    JSON_RESTful_Client client("127.0.0.1", server.port(), true);
    client.set_tls(cert, true);
    client.set_header("X-Access-Key", Backupd_Fixture::ACCESS_KEY);
    json::Value reply;
    ASSERT_TRUE(client.get("/d2/r/cloudos/host?uuid=host-1", &reply));
    EXPECT_EQ("entry-1", reply["rows"][0]["uuid"]);

    JSON_RESTful_Client plain("127.0.0.1", server.port(), false);
    plain.set_header("X-Access-Key", Backupd_Fixture::ACCESS_KEY);
    // A plain-HTTP client fails against the TLS port.
    EXPECT_FALSE(plain.get("/d2/r/cloudos/host?uuid=host-1", &reply)) << "no plain HTTP on a TLS port";
  }
  // Both clients were destroyed when their block ended, before the server stops.
  server.stop();
}

}  // namespace
