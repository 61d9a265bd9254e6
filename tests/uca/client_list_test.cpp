// UCA client against the simulator: ping, the paging rules of listings and
// the rows of hosts, VMs and storage servers.
#include <gtest/gtest.h>

#include "tests/uca/sim_fixture.h"

namespace {

using namespace uca_test;

// Paths used to inject faults and to compare recorded requests; compute paths sit under v3.0 and
// storage paths under v2.0.
const char* const PING = "/uca/compute/v3.0/application/ping";
const char* const ZONES = "/uca/compute/v3.0/zone/list";
const char* const HOSTS = "/uca/compute/v3.0/host/list";
const char* const VMS = "/uca/compute/v3.0/domain/list";
const char* const SNAPS = "/uca/storage/v2.0/snapshot/list";
const char* const STORS = "/uca/storage/v2.0/storage/server/list";

// Takes the simulator's small seed state and replaces its zones with n records z-1 … z-n, so
// zones_state(45) yields z-1 to z-45 and zones_state(0) an empty array.
json::Value zones_state(size_t n) {
  json::Value state = small_state();
  json::Array zones;
  for (size_t i = 1; i <= n; ++i) zones.push_back(json::Object{{"ZoneId", "z-" + std::to_string(i)}});
  state["uca"]["zones"] = zones;
  return state;
}

// Collects the query strings in send order, so a whole paging sequence can be compared in one
// check.
std::vector<std::string> queries(const std::vector<sim::Sim_Request>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.query);
  return out;
}

// ---- ping -------------------------------------------------------------------

using Ping = Sim_Test;

TEST_F(Ping, SendsOneBareGet) {
  EXPECT_TRUE(client().ping());
  auto reqs = sent();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ("GET", reqs[0].method);
  EXPECT_EQ(PING, reqs[0].path);
  EXPECT_EQ("", reqs[0].query);
  EXPECT_EQ(nullptr, reqs[0].header("X-Request-Id"));
  // Bool conversion makes its own ping; the request count above was read first, so this extra
  // request does not change it.
  EXPECT_TRUE(static_cast<bool>(client()));
}

// A ping needs status 200, a JSON object, Status "Success" and Detail "pong": a wrong status or an
// unparsable body gives the generic line, a valid envelope with the wrong Status or Detail logs
// its Message, and a malformed envelope logs the loader's reason.
TEST_F(Ping, FailedReplies) {
  struct Row {
    int status;
    std::string body;
    std::string line;
  } rows[] = {
      {500, R"({"Status":"Success","Message":"m","Detail":"pong"})", "Failed to ping the UCA server.\n"},
      {200, "pong", "Failed to ping the UCA server.\n"},
      {200, R"({"Status":"Success","Message":"busy","Detail":"ping"})", "The UCA ping failed : busy.\n"},
      {200, R"({"Status":"Failed","Message":"down","Detail":"pong"})", "The UCA ping failed : down.\n"},
      {200, R"({"Status":"Success","Message":"m"})",
       "The UCA ping failed due to an invalid response: JSON member 'Detail' not exist in JSON!.\n"},
      {200, R"({"Status":"Success","Message":7,"Detail":"pong"})",
       "The UCA ping failed due to an invalid response: JSON member 'Message' has a value of the "
       "wrong type (integer) or out of range.\n"},
      {200, R"(["Success"])",
       "The UCA ping failed due to an invalid response: JSON value is not an object but array.\n"},
  };
  // The first row has a body that would pass yet fails on status 500, so the status is judged
  // before the body counts.
  for (const Row& row : rows) {
    fault(PING, row.status, row.body);
    Log_Capture log;
    EXPECT_FALSE(client().ping()) << row.body;
    EXPECT_TRUE(log.has(LM_ERROR, row.line)) << row.body << "\n" << log.dump();
  }
}

// fault changes only the next reply: the first conversion sees "pang" and fails, and the second
// reaches the simulator's own reply and succeeds.
TEST_F(Ping, OperatorBoolNeedsPong) {
  fault(PING, 200, R"({"Status":"Success","Message":"","Detail":"pang"})");
  EXPECT_FALSE(static_cast<bool>(client()));
  EXPECT_TRUE(static_cast<bool>(client()));

  cloudos::UCA_Entry closed;
  // Port 1 on loopback is expected to refuse the connection, so the bool conversion fails in
  // transport and logs the generic ping line.
  closed.uca_host = "127.0.0.1";
  closed.uca_port = 1;
  cloudos::UCA_RESTful_Client unreachable(closed);
  Log_Capture log;
  EXPECT_FALSE(static_cast<bool>(unreachable));
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to ping the UCA server.\n"));
}

// The constructor only stores the entry, which uca_entry() hands back; nothing reaches the server
// until ping() or a bool conversion.
TEST_F(Ping, ConstructionSendsNothing) {
  cloudos::UCA_Entry entry;
  entry.uca_host = "127.0.0.1";
  entry.uca_port = static_cast<std::uint16_t>(server().port());
  entry.name = "platform";
  cloudos::UCA_RESTful_Client c(entry);
  EXPECT_EQ("platform", c.uca_entry().name);
  EXPECT_TRUE(sent().empty());
}

// ---- paging -------------------------------------------------------------------

using Paging = Sim_Test;

// 45 zones at the client's page size of 20 give pages of 20, 20 and 5, so three requests with
// current=1, 2, 3 go out in order and their rows are concatenated.
TEST_F(Paging, FollowsPagesInOrder) {
  start(zones_state(45));
  json::Value result;
  ASSERT_TRUE(client().list_zone(result));
  EXPECT_EQ((std::vector<std::string>{"current=1&size=20", "current=2&size=20", "current=3&size=20"}),
            queries(sent()));
  ASSERT_EQ(45u, result["rows"].size());
  for (size_t i = 0; i < 45; ++i) EXPECT_EQ("z-" + std::to_string(i + 1), result["rows"][i]["ZoneId"]);
  // total is the server's Total, not a count of rows; the next test shows the two can differ.
  EXPECT_EQ(45u, result["total"]);
}

// Pages 0 still makes one request, and its Records and Total are kept as sent, so one record comes
// back beside a total of 7.
TEST_F(Paging, ZeroPagesMakesOneRequest) {
  fault(ZONES, 200,
        R"({"Status":"Success","Detail":{"Size":20,"Pages":0,"Current":1,"Total":7,"Records":[{"a":1}]}})");
  json::Value result;
  ASSERT_TRUE(client().list_zone(result));
  EXPECT_EQ(1u, sent().size());
  EXPECT_EQ(parse(R"({"rows":[{"a":1}],"total":7})"), result);

  // start() begins again with new state and an empty request log, so sent() below holds only the
  // cluster request; an empty state lists no rows and a total of 0.
  start(parse(R"({"uca":{}})"));
  ASSERT_TRUE(client().list_cluster(result));
  EXPECT_EQ(1u, sent().size());
  EXPECT_EQ("/uca/compute/v3.0/cluster/list", sent()[0].path);
  EXPECT_EQ(parse(R"({"rows":[],"total":0})"), result);
}

// The next request asks for the server's "Current" plus one with the
// server's "Size".
TEST_F(Paging, NextPageFollowsServerCurrentAndSize) {
  // The injected first reply claims Size 50, Current 2 and Pages 3 with one record "x", so the
  // client asks for current=3&size=50; page 3 of 50 over 120 zones holds z-101 … z-120, giving 1 +
  // 20 = 21 rows, and Current 3 reaching Pages 3 ends the loop.
  start(zones_state(120));
  fault(ZONES, 200,
        R"({"Detail":{"Size":50,"Pages":3,"Current":2,"Total":120,"Records":[{"ZoneId":"x"}]}})");
  json::Value result;
  ASSERT_TRUE(client().list_zone(result));
  EXPECT_EQ((std::vector<std::string>{"current=1&size=20", "current=3&size=50"}), queries(sent()));
  ASSERT_EQ(21u, result["rows"].size());
  EXPECT_EQ("x", result["rows"][0]["ZoneId"]);
  EXPECT_EQ("z-101", result["rows"][1]["ZoneId"]);
}

// Only Detail's paging members are read, so a "Failed" Status beside a valid Detail still counts
// as success.
TEST_F(Paging, EnvelopeStatusIsNotRead) {
  fault(ZONES, 200,
        R"({"Status":"Failed","Message":"no","Detail":{"Size":20,"Pages":1,"Current":1,"Total":1,"Records":[]}})");
  json::Value result;
  EXPECT_TRUE(client().list_zone(result));
}

// The client stops after 99 requests and warns on reaching that limit: 3000 zones (150 pages) stop
// at 99, 1980 zones (exactly 99 pages) still warn because the 99th request was made, and 1960
// zones (98 pages) finish without a warning.
TEST_F(Paging, RequestLimit) {
  struct Row {
    size_t zones;
    size_t requests;
    bool warned;
  } rows[] = {{3000, 99, true}, {1980, 99, true}, {1960, 98, false}};
  const std::string warning =
      "The request of api /uca/compute/v3.0/zone/list exceeded the maximum iterate limit.\n";
  for (const Row& row : rows) {
    start(zones_state(row.zones));
    Log_Capture log;
    json::Value result;
    ASSERT_TRUE(client().list_zone(result)) << row.zones;
    auto reqs = sent();
    ASSERT_EQ(row.requests, reqs.size()) << row.zones;
    EXPECT_EQ("current=" + std::to_string(row.requests) + "&size=20", reqs.back().query);
    // Rows come 20 per request, e.g. 99 * 20 = 1980, while total keeps the server's figure, 3000
    // in the first row.
    EXPECT_EQ(row.requests * 20, result["rows"].size());
    EXPECT_EQ(row.zones, result["total"]);
    EXPECT_EQ(row.warned ? 1u : 0u, log.count(LM_WARNING, warning)) << row.zones;
  }
}

// One failed page fails the whole listing: a non-200 or unparsable reply logs the reply and the
// status, while a 200 whose Detail lacks or mistypes a paging member logs the JSON Pointer path
// that failed.
TEST_F(Paging, FailedPages) {
  const std::string invalid = "Failed to list instance in UCA server: the response ";
  auto page = [](const std::string& detail) { return R"({"Status":"Success","Detail":)" + detail + "}"; };
  struct Row {
    int status;
    std::string body;
    std::string reason;  // empty: a transport failure
  } rows[] = {
      {503, R"({"Status":"Failed","Message":"busy"})", ""},
      {200, "<html>", ""},
      {200, page(R"({"Pages":1,"Current":1,"Total":1,"Records":[]})"),
       "JSON Pointer path '/Detail/Size' not exist in JSON!"},
      {200, page(R"({"Size":20,"Current":1,"Total":1,"Records":[]})"),
       "JSON Pointer path '/Detail/Pages' not exist in JSON!"},
      {200, page(R"({"Size":20,"Pages":1,"Total":1,"Records":[]})"),
       "JSON Pointer path '/Detail/Current' not exist in JSON!"},
      {200, page(R"({"Size":20,"Pages":1,"Current":1,"Records":[]})"),
       "JSON Pointer path '/Detail/Total' not exist in JSON!"},
      {200, page(R"({"Size":20,"Pages":1,"Current":1,"Total":1})"),
       "JSON Pointer path '/Detail/Records' not exist in JSON!"},
      {200, page(R"({"Size":-1,"Pages":1,"Current":1,"Total":1,"Records":[]})"),
       "JSON Pointer path '/Detail/Size' has a value of the wrong type (integer) or out of range"},
      {200, page(R"({"Size":20,"Pages":1,"Current":1,"Total":1,"Records":{}})"),
       "JSON Pointer path '/Detail/Records' has a value of the wrong type (object) or out of range"},
  };
  for (const Row& row : rows) {
    // Restarting gives each row a fresh request log, so the count below is this row's alone.
    start(zones_state(30));
    // The first page is fine; the second is broken.
    fault(ZONES, 200, R"({"Detail":{"Size":20,"Pages":2,"Current":1,"Total":30,"Records":[]}})");
    // Faults on one path queue up: this one serves the second request, after the good first page.
    fault(ZONES, row.status, row.body);
    Log_Capture log;
    json::Value result;
    EXPECT_FALSE(client().list_zone(result)) << row.body;
    // Exactly two requests: paging stops at the broken page instead of going on.
    EXPECT_EQ(2u, sent().size());
    std::string line;
    if (row.reason.empty()) {
      json::Value reply;
      // The expected text re-dumps a body that parses and uses "null" for one that doesn't, such
      // as "<html>".
      std::string text = json::load(row.body, reply) ? JSON_Dump(reply).str() : "null";
      line = "Failed to list instnace in UCA server: response message(" + text +
             "), response status(" + std::to_string(row.status) + ").\n";
    } else {
      // Size -1 counts as out of range and an object in Records as the wrong type, so Size must be
      // a non-negative integer and Records an array.
      line = invalid + reply_text(row.body) + " is invalid: " + row.reason + "\n";
    }
    EXPECT_TRUE(log.has(LM_ERROR, line)) << "want: " << line << "got: " << log.dump();
  }
}

// ---- hosts ------------------------------------------------------------------

using Hosts = Sim_Test;

// Host records become rows with snake_case keys plus "type":"HostSystem" and "has_children":true;
// the first request asks for page 1 of 20.
TEST_F(Hosts, RowShape) {
  json::Value result;
  ASSERT_TRUE(client().list_host(result));
  EXPECT_EQ("current=1&size=20", sent().at(0).query);
  ASSERT_EQ(3u, result["rows"].size());
  EXPECT_EQ(3u, result["total"]);
  EXPECT_EQ(parse(R"({"zone_id":"z-1","zone_name":"zone one","cluster_name":"cluster one",
                      "host_desc":"rack 4 left","host_id":"h-1","host_name":"node-a",
                      "host_type":"CVK","type":"HostSystem","has_children":true})"),
            result["rows"][0]);
}

// The query keeps hosts it matches by description, name or id, case-sensitively; a null or an
// empty query keeps all of them, and total counts the rows kept.
TEST_F(Hosts, QueryKeepsMatchingHosts) {
  struct Row {
    const char* query;  // null: none given
    std::vector<std::string> ids;
  } rows[] = {
      {nullptr, {"h-1", "h-2", "h-3"}},
      {"", {"h-1", "h-2", "h-3"}},
      {"rack", {"h-1"}},        // description only
      {"node-b", {"h-2"}},      // name
      {"h-3", {"h-3"}},         // id
      {"node", {"h-1", "h-2", "h-3"}},
      {"RACK", {}},             // case-sensitive
      {"nothing", {}},
  };
  for (const Row& row : rows) {
    // q outlives the call so a pointer to it can be passed; the null row passes nullptr instead.
    std::string q = row.query != nullptr ? row.query : "";
    json::Value result;
    ASSERT_TRUE(client().list_host(result, row.query != nullptr ? &q : nullptr));
    std::vector<std::string> ids;
    for (const auto& r : result["rows"]) ids.push_back(r["host_id"]);
    EXPECT_EQ(row.ids, ids) << q;
    EXPECT_EQ(row.ids.size(), result["total"]) << q;
  }
}

// A failed listing leaves result at its previous value: the string "untouched" survives both a
// record missing HostType and a 500 reply. The first record, a string, is skipped; the second, an
// object, is the one that fails.
TEST_F(Hosts, BadRecordLeavesResultUntouched) {
  fault(HOSTS, 200,
        R"({"Detail":{"Size":20,"Pages":1,"Current":1,"Total":2,"Records":[
           "not an object",
           {"ZoneId":"z","ZoneName":"z","ClusterName":"c","HostDesc":"d","HostId":"h","HostName":"n"}]}})");
  Log_Capture log;
  json::Value result = "untouched";
  EXPECT_FALSE(client().list_host(result));
  EXPECT_EQ(json::Value("untouched"), result);
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to list host: JSON member 'HostType' not exist in JSON!\n"))
      << log.dump();

  fault(HOSTS, 500, R"({"Status":"Failed"})");
  EXPECT_FALSE(client().list_host(result));
  EXPECT_EQ(json::Value("untouched"), result);
}

// Non-object records are dropped, and total counts the rows kept (1), not the reply's Total (9),
// unlike the zone listing.
TEST_F(Hosts, NonObjectRecordsAreSkipped) {
  fault(HOSTS, 200,
        R"({"Detail":{"Size":20,"Pages":1,"Current":1,"Total":9,"Records":[7,
           {"ZoneId":"z","ZoneName":"z","ClusterName":"c","HostDesc":"d","HostId":"h","HostName":"n",
            "HostType":"t"}]}})");
  json::Value result;
  ASSERT_TRUE(client().list_host(result));
  EXPECT_EQ(1u, result["rows"].size());
  EXPECT_EQ(1u, result["total"]);
}

// ---- VMs --------------------------------------------------------------------

using VMs = Sim_Test;

// hostId comes first in the query, before the paging pair; VM records become rows with
// "type":"VirtualMachine" and "has_children":false.
TEST_F(VMs, RowShapeAndQueryOrder) {
  json::Value result;
  ASSERT_TRUE(client().list_vm("h-1", result));
  EXPECT_EQ("hostId=h-1&current=1&size=20", sent().at(0).query);
  ASSERT_EQ(2u, result["rows"].size());
  EXPECT_EQ(2u, result["total"]);
  EXPECT_EQ(parse(R"({"deleted":false,"zone_id":"z-1","host_id":"h-1","user_id":"u-1",
                      "os_type":"linux","instance_id":"i-1","instance_name":"web01",
                      "description":"front end","created_at":"2024-01-01 00:00:00",
                      "updated_at":"2024-01-01 00:00:00","running_time":3600,
                      "type":"VirtualMachine","has_children":false})"),
            result["rows"][0]);
}

// Filtering is case-sensitive as for hosts: "web" keeps i-1 but "Web" keeps nothing, and an empty
// query keeps both VMs.
TEST_F(VMs, QueryKeepsMatchingVMs) {
  struct Row {
    std::string query;
    std::vector<std::string> ids;
  } rows[] = {{"", {"i-1", "i-2"}}, {"i-2", {"i-2"}}, {"web", {"i-1"}}, {"base", {"i-2"}}, {"Web", {}}};
  for (const Row& row : rows) {
    json::Value result;
    ASSERT_TRUE(client().list_vm("h-1", result, &row.query));
    std::vector<std::string> ids;
    for (const auto& r : result["rows"]) ids.push_back(r["instance_id"]);
    EXPECT_EQ(row.ids, ids) << row.query;
    EXPECT_EQ(row.ids.size(), result["total"]);
  }
}

// The host id is percent-encoded (space as %20, & as %26, = as %3D), so it stays one value instead
// of adding parameters; no VMs are on such a host.
TEST_F(VMs, HostIdIsEncoded) {
  json::Value result;
  ASSERT_TRUE(client().list_vm("h 1&x=y", result));
  EXPECT_EQ("hostId=h%201%26x%3Dy&current=1&size=20", sent().at(0).query);
  EXPECT_TRUE(result["rows"].empty());
}

// An empty host id fails its check before anything is sent; a record whose RunningTime is the
// string "1" is rejected for its type.
TEST_F(VMs, Failures) {
  {
    Log_Capture log;
    json::Value result;
    EXPECT_FALSE(client().list_vm("", result));
    EXPECT_EQ(1u, log.check_failures("host_id is empty")) << log.dump();
    EXPECT_TRUE(sent().empty());
  }
  fault(VMS, 200, R"({"Detail":{"Size":20,"Pages":1,"Current":1,"Total":1,"Records":[
      {"IsDeleted":false,"ZoneId":"z","HostId":"h","UserId":"u","OsType":"o","InstanceId":"i",
       "DomainName":"n","DomainDesc":"d","CreatedAt":"c","UpdatedAt":"u","RunningTime":"1"}]}})");
  Log_Capture log;
  json::Value result;
  EXPECT_FALSE(client().list_vm("h-1", result));
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to list VM: JSON member 'RunningTime' has a value of the wrong "
                                "type (string) or out of range\n"))
      << log.dump();
}

// ---- snapshots --------------------------------------------------------------

using Snapshots = Sim_Test;

// The 23 added snapshots of disk-1 plus the seed's disk-1 snapshots make 25 rows, which at 20 per
// page take two requests; "other", on disk-2, is filtered out.
TEST_F(Snapshots, EveryPageCarriesTheSameHeaders) {
  json::Value state = small_state();
  for (int i = 3; i <= 25; ++i) {
    state["uca"]["snapshots"].push_back(
        json::Object{{"SnapshotId", "snap-" + std::to_string(i)}, {"SourceDiskId", "disk-1"}});
  }
  state["uca"]["snapshots"].push_back(json::Object{{"SnapshotId", "other"}, {"SourceDiskId", "disk-2"}});
  start(state);
  json::Value result;
  ASSERT_TRUE(client().list_snap("disk-1", "u-1", result));
  auto reqs = sent();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ("DiskId=disk-1&PageNumber=1&PageSize=20", reqs[0].query);
  EXPECT_EQ("DiskId=disk-1&PageNumber=2&PageSize=20", reqs[1].query);
  for (const auto& r : reqs) {
    EXPECT_EQ("/uca/storage/v2.0/snapshot/list", r.path);
    ASSERT_NE(nullptr, r.header("X-Request-Id"));
    EXPECT_EQ(36u, r.header("X-Request-Id")->size());
    // Both pages carry one request id: it is made once per listing, not once per request.
    EXPECT_EQ(*reqs[0].header("X-Request-Id"), *r.header("X-Request-Id"));
    ASSERT_NE(nullptr, r.header("X-User-Id"));
    EXPECT_EQ("u-1", *r.header("X-User-Id"));
  }
  EXPECT_EQ(25u, result["rows"].size());
  EXPECT_EQ(25u, result["total"]);
  EXPECT_EQ("snap-1", result["rows"][0]["SnapshotId"]);

  // A second listing uses a new request id.
  server().clear_requests();
  ASSERT_TRUE(client().list_snap("disk-1", "u-1", result));
  // reqs was copied before the log was cleared, so it still holds the first listing's id to
  // compare against.
  EXPECT_NE(*reqs[0].header("X-Request-Id"), *sent().at(0).header("X-Request-Id"));
}

// The disk id is checked before the user id, so with both empty only the disk id is reported.
TEST_F(Snapshots, ArgumentChecks) {
  struct Row {
    std::string disk_id, user_id, condition;
  } rows[] = {{"", "u-1", "disk_id is empty"}, {"disk-1", "", "user_id is empty"}, {"", "", "disk_id is empty"}};
  for (const Row& row : rows) {
    Log_Capture log;
    json::Value result;
    EXPECT_FALSE(client().list_snap(row.disk_id, row.user_id, result));
    EXPECT_EQ(1u, log.check_failures(row.condition)) << log.dump();
    EXPECT_EQ(1u, log.lines().size()) << log.dump();
  }
  EXPECT_TRUE(sent().empty());
}

// A user id holding CR LF cannot be a header value, so the call refuses it before anything is
// sent.
TEST_F(Snapshots, UserIdThatCannotBeAHeaderIsRefused) {
  Log_Capture log;
  json::Value result;
  EXPECT_FALSE(client().list_snap("disk-1", "u-1\r\nX-Evil: 1", result));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(log.has(LM_ERROR, "Invalid UCA user id, it cannot be sent as a header.\n")) << log.dump();
}

// ---- storage servers ----------------------------------------------------------

using Storages = Sim_Test;

// The storage server list is one unpaged request; the second server's version comes back as an
// empty string and its port as 9443.
TEST_F(Storages, RowShape) {
  json::Value result;
  ASSERT_TRUE(client().list_stor(result));
  ASSERT_EQ(1u, sent().size());
  EXPECT_EQ(STORS, sent()[0].path);
  EXPECT_EQ("", sent()[0].query);
  EXPECT_EQ(2u, result["total"]);
  EXPECT_EQ(parse(R"({"server_id":"srv-1","server_name":"onestor-a","server_type":"onestor",
                      "username":"admin","manage_ip":"127.0.0.1","manage_port":8443,
                      "manage_protocol":"http","version":"3.2","created_at":"2024-01-01 00:00:00",
                      "updated_at":"2024-01-01 00:00:00"})"),
            result["rows"][0]);
  EXPECT_EQ("", result["rows"][1]["version"]);
  EXPECT_EQ(9443, result["rows"][1]["manage_port"]);
}

// A 500 logs only the reply text, without the status; Detail must be an array, and each record
// needs UpdatedAt.
TEST_F(Storages, Failures) {
  struct Row {
    int status;
    std::string body;
    std::string line;
  } rows[] = {
      {500, R"({"Status":"Failed"})", R"(Failed to list storage server: response message({"Status":"Failed"}).)" "\n"},
      {200, R"({"Detail":{}})",
       "Failed to list Stor Server: JSON Pointer path '/Detail' has a value of the wrong type (object) or out of range\n"},
      {200, R"({"Detail":[{"ServerId":"s","ServerName":"n","ServerType":"t","ManageIp":"i","ManagePort":1,
                "ManageProtocol":"p","Username":"u","CreatedAt":"c"}]})",
       "Failed to list Stor Server: JSON member 'UpdatedAt' not exist in JSON!\n"},
  };
  for (const Row& row : rows) {
    fault(STORS, row.status, row.body);
    Log_Capture log;
    json::Value result;
    EXPECT_FALSE(client().list_stor(result));
    EXPECT_TRUE(log.has(LM_ERROR, row.line)) << row.line << log.dump();
  }
}


}  // namespace
