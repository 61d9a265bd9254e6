/*
 * Drives the simulator's operation calls (power, snapshot create and snapshot release) and checks
 * how each accepted request becomes a delivery whose state is read back through the delivery
 * describe call. Each test starts a fresh simulator from a state built by platform(), posts an
 * operation carrying a user id and a request id, then polls. The processing_polls setting fixes
 * how many delivery describes report "processing" before one reports "completed" and the resource
 * takes its new state. Refused requests are checked to leave no delivery and no changed resource
 * behind, and the decrypt call is checked against the state's password table.
 */
#include <string>

#include "sim_fixture.h"

namespace {

// Builds a state with one zone, cluster, host and storage server, and two VMs owned by different
// users: vm-1 of u1 with disks d1 and d2, and vm-2 of u2 with d3. It also holds one snapshot of d1
// and a one-entry password table. `polls` and `release_message` go into settings, and the tests
// expect the Message of an accepted operation to equal release_message.
json::Value platform(std::uint64_t polls, const std::string& release_message = "请求已接收") {
  json::Value uca = {
      {"settings", {{"processing_polls", polls}, {"release_message", release_message}}},
      {"zones", {{{"ZoneId", "z1"}}}},
      {"clusters", {{{"ClusterId", "c1"}}}},
      {"hosts", {{{"HostId", "h1"}}}},
      {"storage_servers", {{{"ServerId", "s1"}}}},
      {"vms",
       {{{"InstanceId", "vm-1"}, {"UserId", "u1"}, {"DomainState", "running"},
         {"Disks", {{{"DiskId", "d1"}}, {{"DiskId", "d2"}}}}},
        {{"InstanceId", "vm-2"}, {"UserId", "u2"}, {"Disks", {{{"DiskId", "d3"}}}}}}},
      {"snapshots", {{{"SnapshotId", "snap-a"}, {"SourceDiskId", "d1"}}}},
      {"passwords", {{"c2VjcmV0", "secret"}}}};
  return {{"uca", uca}};
}

// A power body holds a single resource keyed by the VM id, with the Action in its Properties; the
// refusal table edits copies of it so that each copy breaks one rule.
json::Value power_body(const std::string& vm, const std::string& action) {
  return {{vm, {{"ResourceType", "UNICLOUD::ECS::Instance"}, {"Properties", {{"Action", action}}}}}};
}

// A release body is keyed by the snapshot id and its Properties must stay empty, which the
// "release properties" row breaks.
json::Value release_body(const std::string& snap) {
  return {{snap, {{"ResourceType", "UNICLOUD::ECS::Snapshot"}, {"Properties", json::Object()}}}};
}

// A create body is keyed by the VM that owns the disk; the rows below show that the disk must
// belong to that VM and that Location must be "storage".
json::Value create_body(const std::string& vm, const std::string& disk) {
  return {{vm,
           {{"ResourceType", "UNICLOUD::ECS::Snapshot"},
            {"Properties",
             {{"DiskId", disk}, {"InstanceName", "nightly"}, {"Description", "by test"},
              {"Location", "storage"}}}}}};
}

class Operations : public Sim_Fixture {
 protected:
  json::Value post(const std::string& path, const json::Value& body, int* status,
                   const std::string& user, const std::string& request_id) {
    return call("POST", path, status, &body, user, request_id);
  }
  json::Value vm(const std::string& id, const std::string& user) {
    // Returns only the Instance object without checking the status, so callers compare its fields
    // directly.
    return get("/uca/compute/v3.0/domain/describe?instanceId=" + id + "&userId=" + user)["Detail"]["Instance"];
  }
  // Every call counts as one poll of the delivery, so reading the state also advances it; the
  // loops below depend on that.
  std::string delivery_state(const std::string& request_id) {
    json::Value d = get("/uca/center/v2.0/delivery/describe?id=" + request_id);
    return d["Detail"]["Workflow"]["WorkExecState"];
  }
};

TEST_F(Operations, PowerGoesThroughProcessingAndChangesTheDomainState) {
  // With 0 polls the first describe already reports completion. start() replaces the simulator on
  // each pass, so no delivery or VM state carries over between counts.
  for (std::uint64_t polls : {0, 1, 3}) {
    SCOPED_TRACE("processing_polls " + std::to_string(polls));
    start(platform(polls));
    int status = 0;
    json::Value reply = post("/uca/center/v2.0/operation/power", power_body("vm-1", "stop"), &status, "u1", "req-1");
    ASSERT_EQ(200, status) << reply;
    EXPECT_EQ("Success", reply["Status"]);
    EXPECT_EQ("请求已接收", reply["Message"]);
    // The task id echoes the X-Request-Id header, which is why the later describes ask for
    // "req-1".
    EXPECT_EQ("req-1", reply["Detail"]["TaskId"]);
    EXPECT_EQ("received", reply["Detail"]["State"]);
    // Reading the VM does not use up a poll: each pass reads it twice, yet the delivery still
    // needs exactly `polls` describes. Until then the DomainState keeps its old value and the
    // WorkState shows "processing".
    for (std::uint64_t i = 0; i < polls; ++i) {
      EXPECT_EQ("processing", vm("vm-1", "u1")["WorkState"]);
      EXPECT_EQ("running", vm("vm-1", "u1")["DomainState"]);
      EXPECT_EQ("processing", delivery_state("req-1")) << "poll " << i;
    }
    EXPECT_EQ("completed", delivery_state("req-1"));
    // Completion is sticky: a second describe after it still reports "completed".
    EXPECT_EQ("completed", delivery_state("req-1"));
    EXPECT_EQ("poweroff", vm("vm-1", "u1")["DomainState"]);
    EXPECT_EQ("available", vm("vm-1", "u1")["WorkState"]);

    json::Value d = get("/uca/center/v2.0/delivery/describe?id=req-1");
    EXPECT_EQ("vm-1", d["Detail"]["Resources"][0]["InstanceId"]);
    EXPECT_EQ("vm-1", d["Detail"]["Workflow"]["MasterResourceId"]);
    // The Operator comes from the X-User-Id header sent with the operation.
    EXPECT_EQ("u1", d["Detail"]["Workflow"]["Operator"]);
    EXPECT_EQ("z1", d["Detail"]["Workflow"]["ZoneId"]);
    EXPECT_EQ("", d["Detail"]["Workflow"]["ErrMsg"]);

    // A new request id starts a new delivery that counts its polls from the beginning again.
    post("/uca/center/v2.0/operation/power", power_body("vm-1", "start"), &status, "u1", "req-2");
    ASSERT_EQ(200, status);
    for (std::uint64_t i = 0; i < polls; ++i) EXPECT_EQ("processing", delivery_state("req-2"));
    EXPECT_EQ("completed", delivery_state("req-2"));
    EXPECT_EQ("running", vm("vm-1", "u1")["DomainState"]);
  }
}

TEST_F(Operations, SnapshotsAreCreatedAndReleasedThroughDeliveries) {
  start(platform(1, "请求已经接收"));
  int status = 0;
  json::Value reply = post("/uca/center/v2.0/operation/create", create_body("vm-1", "d2"), &status, "u1", "c-1");
  ASSERT_EQ(200, status) << reply;
  EXPECT_EQ("received", reply["Detail"]["State"]);
  EXPECT_EQ("c-1", reply["Detail"]["TaskId"]);
  json::Value d = get("/uca/center/v2.0/delivery/describe?id=c-1");
  // The id of the new snapshot is not in the reply; it is only reachable through the delivery's
  // MasterResourceId.
  const std::string snap_id = d["Detail"]["Workflow"]["MasterResourceId"];
  EXPECT_EQ("processing", d["Detail"]["Workflow"]["WorkExecState"]);

  // Snapshot describes carry a user id and a request id derived from the snapshot id. They do not
  // advance the delivery, which only the delivery describe does.
  auto describe = [&](const std::string& id, int* st) {
    return get("/uca/storage/v2.0/snapshot/describe?SnapshotId=" + id, st, "u1", "x-" + id);
  };
  json::Value snap = describe(snap_id, &status);
  ASSERT_EQ(200, status);
  EXPECT_EQ("creating", snap["Detail"]["Status"]);
  EXPECT_EQ("nightly", snap["Detail"]["SnapshotName"]);
  EXPECT_EQ("by test", snap["Detail"]["Description"]);
  EXPECT_EQ("d2", snap["Detail"]["SourceDiskId"]);
  EXPECT_EQ("completed", delivery_state("c-1"));
  EXPECT_EQ("available", describe(snap_id, &status)["Detail"]["Status"]);
  json::Value list = get("/uca/storage/v2.0/snapshot/list?DiskId=d2&PageNumber=1&PageSize=10", &status, "u1", "l-1");
  ASSERT_EQ(1u, list["Detail"]["Records"].size());
  EXPECT_EQ(snap_id, list["Detail"]["Records"][0]["SnapshotId"]);

  // After a release the snapshot reads "deleting" until its delivery completes; after that a
  // describe gives 404 and the disk's listing no longer counts it.
  reply = post("/uca/center/v2.0/operation/release", release_body(snap_id), &status, "u1", "r-1");
  ASSERT_EQ(200, status) << reply;
  EXPECT_EQ("Success", reply["Status"]);
  EXPECT_EQ("请求已经接收", reply["Message"]);
  EXPECT_EQ("deleting", describe(snap_id, &status)["Detail"]["Status"]);
  EXPECT_EQ("processing", delivery_state("r-1"));
  EXPECT_EQ("completed", delivery_state("r-1"));
  describe(snap_id, &status);
  EXPECT_EQ(404, status);
  list = get("/uca/storage/v2.0/snapshot/list?DiskId=d2", &status, "u1", "l-2");
  EXPECT_EQ(0u, list["Detail"]["Total"].get<std::uint64_t>());
}

// Every row sends request id "p" and breaks one rule. Because none of them may start an operation,
// a delivery describe of "p" must still give 404 afterwards.
TEST_F(Operations, MalformedOrForeignOperationsAreRefused) {
  start(platform(1));
  json::Value wrong_type = power_body("vm-1", "stop");
  wrong_type["vm-1"]["ResourceType"] = "UNICLOUD::ECS::Snapshot";
  json::Value two = power_body("vm-1", "stop");
  two["vm-2"] = two["vm-1"];
  json::Value not_empty = release_body("snap-a");
  not_empty["snap-a"]["Properties"]["x"] = 1;
  json::Value wrong_location = create_body("vm-1", "d1");
  wrong_location["vm-1"]["Properties"]["Location"] = "local";
  struct Row {
    const char* what;
    const char* path;
    json::Value body;
    std::string user, request_id;
    int status;
  } rows[] = {
      {"no request id", "/uca/center/v2.0/operation/power", power_body("vm-1", "stop"), "u1", "", 400},
      {"no user id", "/uca/center/v2.0/operation/power", power_body("vm-1", "stop"), "", "p", 400},
      {"unknown action", "/uca/center/v2.0/operation/power", power_body("vm-1", "reboot"), "u1", "p", 400},
      {"wrong resource type", "/uca/center/v2.0/operation/power", wrong_type, "u1", "p", 400},
      {"two resources", "/uca/center/v2.0/operation/power", two, "u1", "p", 400},
      {"unknown vm", "/uca/center/v2.0/operation/power", power_body("vm-9", "stop"), "u1", "p", 404},
      {"other user's vm", "/uca/center/v2.0/operation/power", power_body("vm-2", "stop"), "u1", "p", 403},
      {"release properties", "/uca/center/v2.0/operation/release", not_empty, "u1", "p", 400},
      {"unknown snapshot", "/uca/center/v2.0/operation/release", release_body("snap-z"), "u1", "p", 404},
      {"location", "/uca/center/v2.0/operation/create", wrong_location, "u1", "p", 400},
      {"disk of another vm", "/uca/center/v2.0/operation/create", create_body("vm-1", "d3"), "u1", "p", 400},
      {"unknown disk", "/uca/center/v2.0/operation/create", create_body("vm-1", "d9"), "u1", "p", 404},
  };
  // Each refusal must carry both its own HTTP status and a "Failed" Status in the body.
  for (const Row& r : rows) {
    int status = 0;
    json::Value reply = post(r.path, r.body, &status, r.user, r.request_id);
    EXPECT_EQ(r.status, status) << r.what << ": " << reply;
    EXPECT_EQ("Failed", reply["Status"]) << r.what;
  }
  // Nothing above started an operation or changed the platform.
  int status = 0;
  get("/uca/center/v2.0/delivery/describe?id=p", &status);
  EXPECT_EQ(404, status);
  EXPECT_EQ("available", vm("vm-1", "u1")["WorkState"]);

  // A request id names one operation only.
  post("/uca/center/v2.0/operation/power", power_body("vm-1", "stop"), &status, "u1", "once");
  EXPECT_EQ(200, status);
  // Reusing a request id gives 409, even though the action differs from the first request.
  post("/uca/center/v2.0/operation/power", power_body("vm-1", "start"), &status, "u1", "once");
  EXPECT_EQ(409, status);
}

TEST_F(Operations, DecryptAnswersThePasswordTable) {
  start(platform(1));
  struct Row {
    const char* query;
    int status;
    const char* result;  // "Status"
    const char* message;
    json::Value detail;
  } rows[] = {{"Password=c2VjcmV0", 200, "Success", "操作成功", "secret"},
              {"Password=", 200, "Success", "操作成功", ""},
              {"Password=bm9wZQ%3D%3D", 200, "Failed", "解密失败", ""},
              {"", 400, "Failed", nullptr, nullptr}};
  for (const Row& r : rows) {
    int status = 0;
    json::Value reply = get(std::string("/uca/storage/v2.0/system/decrypt?") + r.query, &status);
    EXPECT_EQ(r.status, status) << r.query;
    EXPECT_EQ(r.result, reply["Status"]) << r.query;
    // The 400 row leaves its message unchecked, and its null detail is compared against the
    // reply's Detail as a JSON null.
    if (r.message != nullptr) {
      EXPECT_EQ(r.message, reply["Message"]) << r.query;
    }
    EXPECT_EQ(r.detail, reply["Detail"]) << r.query;
  }
}

}  // namespace
