// UCA client against the simulator: descriptions of single resources, the
// requests they send, their argument checks and their failures.
#include <gtest/gtest.h>

#include <functional>

#include "tests/uca/sim_fixture.h"

namespace {

using namespace uca_test;
using cloudos::UCA_RESTful_Client;

using Describe = Sim_Test;

// Host lookups put the id in the query under the lowercase key "id" and, unlike the storage
// describes below, send no X-Request-Id header.
TEST_F(Describe, Host) {
  cloudos::Host host;
  ASSERT_TRUE(client().desc_host("h-1", host));
  EXPECT_EQ("node-a", host.host_name);
  EXPECT_EQ("cluster one", host.cluster_name);
  EXPECT_EQ("zone one", host.zone_name);
  // sent() lists the recorded requests in send order; at(0) throws when nothing was sent, so a
  // call that never reached the simulator fails the test instead of reading an empty list.
  auto r = sent().at(0);
  EXPECT_EQ("/uca/compute/v3.0/host/describe", r.path);
  EXPECT_EQ("id=h-1", r.query);
  // header() returns a pointer that is null when the request lacks that header, which is how
  // absence is asserted here and below.
  EXPECT_EQ(nullptr, r.header("X-Request-Id"));
}

// desc_vm takes the instance id and then the user id, and both go into the query as instanceId and
// userId; the user id is not sent as an X-User-Id header.
TEST_F(Describe, VM) {
  cloudos::VM vm;
  ASSERT_TRUE(client().desc_vm("i-1", "u-1", vm));
  EXPECT_EQ("web01", vm.domain_name);
  EXPECT_EQ(cloudos::VM::Domain_State::RUNNING, vm.domain_state);
  ASSERT_EQ(2u, vm.disks.size());
  EXPECT_EQ("rbd/disk-1", vm.disks[0].disk_path);
  EXPECT_EQ("node-a", vm.host.host_name);
  EXPECT_EQ("h-1", vm.host_ip.host_id);
  auto r = sent().at(0);
  EXPECT_EQ("/uca/compute/v3.0/domain/describe", r.path);
  EXPECT_EQ("instanceId=i-1&userId=u-1", r.query);
  EXPECT_EQ(nullptr, r.header("X-User-Id"));
}

// Storage describes carry the common headers: an X-Request-Id and the user id as X-User-Id.
TEST_F(Describe, DiskCarriesCommonHeaders) {
  cloudos::Disk disk;
  ASSERT_TRUE(client().desc_disk("disk-1", "u-1", disk));
  EXPECT_EQ(40u, disk.size);
  // size_in_bytes() scales the size by 1024^3: 40 * 1073741824 = 42949672960.
  EXPECT_EQ(42949672960ULL, disk.size_in_bytes());
  EXPECT_EQ("srv-1", disk.server_id);
  EXPECT_EQ("rbd", disk.storage_pool);
  ASSERT_EQ(1u, disk.attach_infos.size());
  EXPECT_EQ("h-1", disk.attach_infos[0].host_id);
  auto r = sent().at(0);
  EXPECT_EQ("/uca/storage/v2.0/disk/describe", r.path);
  // Storage queries use capitalised keys such as DiskId, while compute queries use "id" or camel
  // case.
  EXPECT_EQ("DiskId=disk-1", r.query);
  ASSERT_NE(nullptr, r.header("X-Request-Id"));
  // Only the length is checked; 36 is the length of a UUID in its hyphenated text form, 32 hex
  // digits plus 4 hyphens.
  EXPECT_EQ(36u, r.header("X-Request-Id")->size());
  EXPECT_EQ("u-1", *r.header("X-User-Id"));
}

// desc_snap takes the user id before the snapshot id, the reverse of desc_disk, so swapping the
// two strings still compiles but asks for the wrong resource.
TEST_F(Describe, SnapshotCarriesCommonHeaders) {
  cloudos::Snapshot snap;
  ASSERT_TRUE(client().desc_snap("u-1", "snap-2", snap));
  EXPECT_EQ("snap-2", snap.snapshot_id);
  EXPECT_EQ("disk-1", snap.source_disk_id);
  // storage is tested for presence before it is dereferenced with ->.
  ASSERT_TRUE(snap.storage);
  EXPECT_EQ("srv-1", snap.storage->server_id);
  auto r = sent().at(0);
  EXPECT_EQ("/uca/storage/v2.0/snapshot/describe", r.path);
  EXPECT_EQ("SnapshotId=snap-2", r.query);
  EXPECT_EQ("u-1", *r.header("X-User-Id"));
  EXPECT_NE(nullptr, r.header("X-Request-Id"));
}

// The storage server id goes into the path rather than the query, so the query stays empty.
TEST_F(Describe, StorageServer) {
  cloudos::Stor_Server stor;
  ASSERT_TRUE(client().desc_stor("srv-1", stor));
  EXPECT_EQ("onestor-a", stor.server.server_name);
  EXPECT_EQ(8443, stor.server.manage_port);
  EXPECT_EQ("3.2", stor.server.version);
  ASSERT_EQ(1u, stor.pools.size());
  EXPECT_EQ("rbd", stor.pools[0].pool_name);
  EXPECT_EQ(1u, stor.gateways.size());
  EXPECT_EQ("/uca/storage/v2.0/storage/server/srv-1/describe", sent().at(0).path);
  EXPECT_EQ("", sent().at(0).query);
}

// An id is one path segment: it cannot reach another path or add a query.
// One that is not a plain name is refused before anything is sent.
TEST_F(Describe, StorageServerIdStaysInItsSegment) {
  // sent says whether the id should reach the simulator; a false row must be refused locally with
  // an error line.
  struct Row {
    std::string id;
    bool sent;
  } rows[] = {
      {"../../compute/v3.0/application/ping?x=1", false}, {"a/b", false}, {"..", false}, {".", false},
      {"a#b", true}, {"a?x=1", true}, {"...", true}, {"a b%2F", true},
  };
  for (const Row& row : rows) {
    // Each row starts with an empty request log, so sent() holds only that row's request.
    server().clear_requests();
    // A fresh capture per row keeps one row's error line from satisfying a later row.
    Log_Capture log;
    cloudos::Stor_Server stor;
    // Every row fails, the sent ones included, so the return value alone can't tell a refusal from
    // a reply; the request log and the error line do.
    EXPECT_FALSE(client().desc_stor(row.id, stor)) << row.id;
    auto reqs = sent();
    // The refused ids are the ones containing '/' or equal to "." or ".."; "..." is made only of
    // dots but is neither of those two, so it is sent.
    if (!row.sent) {
      EXPECT_TRUE(reqs.empty()) << row.id;
      EXPECT_TRUE(log.has(LM_ERROR, "Refused stor server id '" + row.id + "': not a plain name.\n"))
          << log.dump();
      continue;
    }
    ASSERT_EQ(1u, reqs.size()) << row.id;
    // The recorded path holds the id exactly as given and the query is empty, so '#' and '?' did
    // not end the path and "%2F" did not turn into a slash on the way.
    EXPECT_EQ("/uca/storage/v2.0/storage/server/" + row.id + "/describe", reqs[0].path) << row.id;
    EXPECT_EQ("", reqs[0].query) << row.id;
  }
}

// Each describe gets the same 404 reply; the error lines differ per call, and only the host and
// delivery-result lines include the reply text and the status.
TEST_F(Describe, FailuresOfTheCall) {
  const std::string not_found = R"({"Status":"Failed","Message":"gone","Detail":null})";
  struct Row {
    std::string path;
    std::function<bool(UCA_RESTful_Client&)> call;
    std::string line;
  } rows[] = {
      {"/uca/compute/v3.0/host/describe",
       [](UCA_RESTful_Client& c) { cloudos::Host h; return c.desc_host("h-1", h); },
       "Failed to get the information of host h-1: response message(" + reply_text(not_found) +
           "), response status(404).\n"},
      {"/uca/compute/v3.0/domain/describe",
       [](UCA_RESTful_Client& c) { cloudos::VM v; return c.desc_vm("i-1", "u-1", v); },
       "Failed to get the information of VM i-1\n"},
      {"/uca/storage/v2.0/disk/describe",
       [](UCA_RESTful_Client& c) { cloudos::Disk d; return c.desc_disk("disk-1", "u-1", d); },
       "Failed to get the description of Disk disk-1.\n"},
      {"/uca/storage/v2.0/snapshot/describe",
       [](UCA_RESTful_Client& c) { cloudos::Snapshot s; return c.desc_snap("u-1", "snap-1", s); },
       "Failed to get the description of Snapshot snap-1.\n"},
      {"/uca/storage/v2.0/storage/server/srv-1/describe",
       [](UCA_RESTful_Client& c) { cloudos::Stor_Server s; return c.desc_stor("srv-1", s); },
       "Failed to get the description of stor server srv-1.\n"},
      {"/uca/center/v2.0/delivery/describe",
       [](UCA_RESTful_Client& c) { cloudos::Deliver_Result r; return c.query_deliver_result("req-1", r); },
       "Failed to get deliver result: response message (" + reply_text(not_found) +
           "), response status (404).\n"},
  };
  for (const Row& row : rows) {
    // fault sets the reply for the next request to that path, so each row's call sees the 404.
    fault(row.path, 404, not_found);
    Log_Capture log;
    EXPECT_FALSE(row.call(client())) << row.path;
    EXPECT_TRUE(log.has(LM_ERROR, row.line)) << "want: " << row.line << "got: " << log.dump();
  }
}

// A reply that arrives but does not load fails with the record's message.
TEST_F(Describe, RepliesThatDoNotLoad) {
  {
    // A Success envelope whose Detail lacks members fails while the Disk record loads, and the log
    // names the first missing member, DiskName.
    fault("/uca/storage/v2.0/disk/describe", 200, R"({"Status":"Success","Detail":{"DiskId":"disk-1"}})");
    Log_Capture log;
    cloudos::Disk d;
    EXPECT_FALSE(client().desc_disk("disk-1", "u-1", d));
    EXPECT_TRUE(log.has(LM_ERROR, "Failed to parse Disk from JSON: JSON member 'DiskName' not exist in JSON!\n"))
        << log.dump();
  }
  {
    // With no Detail at all, desc_vm still returns false but writes nothing to the log.
    fault("/uca/compute/v3.0/domain/describe", 200, R"({"Status":"Success"})");
    Log_Capture log;
    cloudos::VM v;
    EXPECT_FALSE(client().desc_vm("i-1", "u-1", v));
    EXPECT_TRUE(log.lines().empty()) << log.dump();
  }
}

// Each empty argument is caught by a check before any request goes out; the check logs exactly one
// failure and the call logs nothing else.
TEST_F(Describe, ArgumentChecks) {
  struct Row {
    std::function<bool(UCA_RESTful_Client&)> call;
    std::string condition;
  } rows[] = {
      {[](UCA_RESTful_Client& c) { cloudos::Host h; return c.desc_host("", h); }, "host_id is empty"},
      {[](UCA_RESTful_Client& c) { cloudos::VM v; return c.desc_vm("", "u-1", v); }, "inst_id is empty"},
      {[](UCA_RESTful_Client& c) { cloudos::VM v; return c.desc_vm("i-1", "", v); }, "user_id is empty"},
      {[](UCA_RESTful_Client& c) { cloudos::VM v; return c.desc_vm("", "", v); }, "inst_id is empty"},
      {[](UCA_RESTful_Client& c) { cloudos::Disk d; return c.desc_disk("", "u-1", d); }, "disk_id is empty"},
      {[](UCA_RESTful_Client& c) { cloudos::Disk d; return c.desc_disk("disk-1", "", d); }, "user_id is empty"},
      {[](UCA_RESTful_Client& c) { cloudos::Snapshot s; return c.desc_snap("u-1", "", s); }, "snap_id is empty"},
      {[](UCA_RESTful_Client& c) { cloudos::Stor_Server s; return c.desc_stor("", s); }, "stor_id is empty"},
      {[](UCA_RESTful_Client& c) { cloudos::Deliver_Result r; return c.query_deliver_result("", r); },
       "request_id is empty"},
  };
  // When both VM ids are empty only "inst_id is empty" is reported, so the instance id is checked
  // first and checking stops at the first failure.
  for (const Row& row : rows) {
    Log_Capture log;
    EXPECT_FALSE(row.call(client())) << row.condition;
    EXPECT_EQ(1u, log.check_failures(row.condition)) << log.dump();
    EXPECT_EQ(1u, log.lines().size()) << log.dump();
  }
  EXPECT_TRUE(sent().empty());
}

}  // namespace
