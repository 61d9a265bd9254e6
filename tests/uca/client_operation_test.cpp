// UCA client against the simulator: the asynchronous operations (snapshot
// create, release and delete, power), their delivery results, and password
// decryption.
#include <gtest/gtest.h>

#include <functional>

#include "tests/uca/sim_fixture.h"

namespace {

using namespace uca_test;
using cloudos::UCA_RESTful_Client;
using Power_Action = UCA_RESTful_Client::Power_Action;

// Operation and delivery paths sit under center/v2.0; decrypt sits under storage/v2.0.
const char* const CREATE = "/uca/center/v2.0/operation/create";
const char* const RELEASE = "/uca/center/v2.0/operation/release";
const char* const POWER = "/uca/center/v2.0/operation/power";
const char* const DECRYPT = "/uca/storage/v2.0/system/decrypt";
// RECEIVED and RECEIVED_DEL are the two acknowledgement Message texts; the tests below show which
// calls accept which.
const std::string RECEIVED = "请求已接收";
const std::string RECEIVED_DEL = "请求已经接收";

// Builds an envelope with the given Status and Message and a null Detail, the shape the release
// and power routes answer with.
std::string status_reply(const std::string& status, const std::string& message) {
  return json::dump(json::Object{{"Status", status}, {"Message", message}, {"Detail", nullptr}});
}

// Fixture with helpers that follow an operation from its request id to its delivery result.
class Operations : public Sim_Test {
 protected:
  // Polls the delivery of `request_id` until it is completed (at most 5
  // polls); its last result.
  cloudos::Deliver_Result wait_delivery(const std::string& request_id) {
    cloudos::Deliver_Result r;
    for (int i = 0; i < 5; ++i) {
      // Clearing on each round keeps fields from an earlier poll out of the result.
      r.clear();
      EXPECT_TRUE(client().query_deliver_result(request_id, r));
      // The last result is returned even if it never completed, so the caller's check reports the
      // state it reached.
      if (r.work_exec_state == "completed") break;
    }
    return r;
  }

  // The request id header of the last request; it must be what the
  // operation handed back.
  void expect_request_headers(const sim::Sim_Request& r, const std::string& request_id,
                              const std::string& user_id) {
    // An ASSERT inside a void helper returns only from the helper; the test itself goes on.
    ASSERT_NE(nullptr, r.header("X-Request-Id"));
    EXPECT_EQ(request_id, *r.header("X-Request-Id"));
    // Each operation hands back a 36-character id and sends that same id as X-Request-Id.
    EXPECT_EQ(36u, request_id.size());
    ASSERT_NE(nullptr, r.header("X-User-Id"));
    EXPECT_EQ(user_id, *r.header("X-User-Id"));
  }
};

// ---- create_snapshot --------------------------------------------------------

TEST_F(Operations, CreateSnapshotSendsBodyAndHeaders) {
  // Fields in order: instance id, instance name, user id, description, disk id; the expected body
  // below shows where each one lands.
  cloudos::Create_Snapshot_Req req{"i-1", "web01", "u-1", "nightly", "disk-2"};
  std::string request_id;
  ASSERT_TRUE(client().create_snapshot(request_id, req));
  auto r = sent().at(0);
  EXPECT_EQ("POST", r.method);
  EXPECT_EQ(CREATE, r.path);
  EXPECT_EQ("", r.query);
  expect_request_headers(r, request_id, "u-1");
  // The body is keyed by instance id, with a fixed resource type and Location "storage".
  EXPECT_EQ(parse(R"({"i-1":{"ResourceType":"UNICLOUD::ECS::Snapshot","Properties":{
                "DiskId":"disk-2","InstanceName":"web01","Description":"nightly","Location":"storage"}}})"),
            parse(r.body));

  // Once the delivery completes, the simulator lists the new snapshot of disk-2 as available.
  cloudos::Deliver_Result d = wait_delivery(request_id);
  EXPECT_EQ("completed", d.work_exec_state);
  EXPECT_EQ("i-1", d.instance_id);
  EXPECT_EQ("u-1", d.operator_id);

  json::Value snaps;
  ASSERT_TRUE(client().list_snap("disk-2", "u-1", snaps));
  ASSERT_EQ(1u, snaps["rows"].size());
  EXPECT_EQ("available", snaps["rows"][0]["Status"]);
}

// The create reply must name the request id that was sent, so these rows
// run against a server whose one route echoes the X-Request-Id header into
// a reply built from the row ("$ID" stands for the header).
TEST(Create_Snapshot_Replies, SuccessRule) {
  // Success needs status 200, a TaskId equal to the sent request id and a State of exactly
  // "received"; another id, another state or other case fails with no log line, while missing or
  // mistyped members and non-200 replies log the reply text.
  struct Row {
    int status;
    std::string body;
    bool ok;
    std::string line;  // empty: no log line
  } rows[] = {
      {200, R"({"Detail":{"TaskId":"$ID","State":"received"}})", true, ""},
      {200, R"({"Detail":{"TaskId":"another-id","State":"received"}})", false, ""},
      {200, R"({"Detail":{"TaskId":"$ID","State":"accepted"}})", false, ""},
      {200, R"({"Detail":{"TaskId":"$ID","State":"Received"}})", false, ""},
      {200, R"({"Detail":{"State":"received"}})", false,
       "Invalid response of create snapshot request $ID, $REPLY: JSON member 'TaskId' not exist in JSON!.\n"},
      {200, R"({"Detail":{"TaskId":"$ID","State":1}})", false,
       "Invalid response of create snapshot request $ID, $REPLY: JSON member 'State' has a value of the "
       "wrong type (integer) or out of range.\n"},
      {200, R"({"Detail":"received"})", false,
       "Invalid response of create snapshot request $ID, $REPLY: JSON member 'Detail' has a value of "
       "the wrong type (string) or out of range.\n"},
      {500, R"({"Status":"Failed","Message":"no"})", false,
       "Failed to create snapshot: response message ($REPLY), response status (500).\n"},
  };
  // Replaces every "$ID" in the text with the id, searching from the start each time.
  auto with_id = [](std::string text, const std::string& id) {
    for (std::string::size_type at; (at = text.find("$ID")) != std::string::npos;) text.replace(at, 3, id);
    return text;
  };
  for (const Row& row : rows) {
    // A fresh server per row with empty state and only the create route, whose reply is built from
    // the header the client actually sent.
    sim::Sim_Server server(json::Object{}, {});
    server.route("POST", CREATE, [&](const sim::Sim_Call& call, json::Value&) {
      return sim::Sim_Reply::json_reply(row.status, parse(with_id(row.body, *call.header("X-Request-Id"))));
    });
    ASSERT_GT(server.start(), 0);
    cloudos::UCA_Entry entry;
    entry.uca_host = "127.0.0.1";
    entry.uca_port = static_cast<std::uint16_t>(server.port());
    UCA_RESTful_Client client(entry);

    Log_Capture log;
    std::string request_id;
    EXPECT_EQ(row.ok, client.create_snapshot(request_id, {"i-1", "web01", "u-1", "", "disk-1"})) << row.body;
    // The request id is filled even when the call fails, so the expected line can name it.
    ASSERT_EQ(36u, request_id.size());
    if (row.line.empty()) {
      EXPECT_TRUE(log.lines().empty()) << row.body << log.dump();
      continue;
    }
    std::string line = with_id(row.line, request_id);
    // $ID is replaced first so the $REPLY text shows the real id.
    line.replace(line.find("$REPLY"), 6, reply_text(with_id(row.body, request_id)));
    EXPECT_TRUE(log.has(LM_ERROR, line)) << "want: " << line << "got: " << log.dump();
  }
}

// An empty instance id fails its check while the body is built, so nothing is sent and request_id
// stays empty.
TEST_F(Operations, CreateSnapshotWithoutInstanceSendsNothing) {
  Log_Capture log;
  std::string request_id;
  EXPECT_FALSE(client().create_snapshot(request_id, cloudos::Create_Snapshot_Req{"", "n", "u-1", "", "disk-1"}));
  EXPECT_EQ(1u, log.check_failures("instance_id is empty"));
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to marshall create snapshot request to JSON.\n"));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ("", request_id);
}

// ---- release and delete -----------------------------------------------------

TEST_F(Operations, RemoveSnapReleasesIt) {
  std::string request_id;
  // remove_snap takes the request id, the snapshot id, then the user id; its body is keyed by
  // snapshot id with empty Properties.
  ASSERT_TRUE(client().remove_snap(request_id, "snap-1", "u-1"));
  auto r = sent().at(0);
  EXPECT_EQ(RELEASE, r.path);
  expect_request_headers(r, request_id, "u-1");
  EXPECT_EQ(parse(R"({"snap-1":{"ResourceType":"UNICLOUD::ECS::Snapshot","Properties":{}}})"), parse(r.body));
  EXPECT_EQ("completed", wait_delivery(request_id).work_exec_state);
  cloudos::Snapshot gone;
  // Describing the released snapshot logs an error, and this capture holds it.
  Log_Capture quiet;
  EXPECT_FALSE(client().desc_snap("u-1", "snap-1", gone));
}

// del_snap takes the user id, the snapshot id, then the request id, and posts the same release
// body as remove_snap; the release_message setting makes the simulator acknowledge with
// RECEIVED_DEL.
TEST_F(Operations, DelSnapSendsTheSameRelease) {
  json::Value state = small_state();
  state["uca"]["settings"] = json::Object{{"release_message", RECEIVED_DEL}};
  start(state);
  std::string request_id;
  ASSERT_TRUE(client().del_snap("u-1", "snap-2", request_id));
  auto r = sent().at(0);
  EXPECT_EQ("POST", r.method);
  EXPECT_EQ(RELEASE, r.path);
  expect_request_headers(r, request_id, "u-1");
  EXPECT_EQ(parse(R"({"snap-2":{"ResourceType":"UNICLOUD::ECS::Snapshot","Properties":{}}})"), parse(r.body));
}

// Release and delete share one route: each accepts either acknowledgement
// text, since one platform answers both the same way.
TEST_F(Operations, ReleaseAcknowledgements) {
  // Both calls accept either acknowledgement under Success; another message or a Failed status
  // makes remove_snap log the reply while del_snap fails silently, and a missing Message is logged
  // by both in different wording.
  struct Row {
    std::string body;
    bool remove_ok;
    std::string remove_line;
    bool del_ok;
    std::string del_line;  // empty: no log line
  } rows[] = {
      {status_reply("Success", RECEIVED), true, "", true, ""},
      {status_reply("Success", RECEIVED_DEL), true, "", true, ""},
      {status_reply("Success", "请求已拒绝"), false, "Failed to remove snapshot snap-1, invalid response $REPLY\n",
       false, ""},
      {status_reply("Failed", RECEIVED), false, "Failed to remove snapshot snap-1, invalid response $REPLY\n",
       false, ""},
      {R"({"Status":"Success"})", false,
       "Failed to remove snapshot snap-1, the response is $REPLY: JSON Pointer path '/Message' not exist in JSON!\n",
       false, "Failed to delete snapshot: JSON member 'Message' not exist in JSON!\n"},
  };
  for (const Row& row : rows) {
    std::string text = reply_text(row.body);
    for (bool remove : {true, false}) {
      // Each fault serves one reply, so it is set again before every call.
      fault(RELEASE, 200, row.body);
      Log_Capture log;
      std::string request_id;
      bool ok = remove ? client().remove_snap(request_id, "snap-1", "u-1")
                       : client().del_snap("u-1", "snap-1", request_id);
      EXPECT_EQ(remove ? row.remove_ok : row.del_ok, ok) << row.body << remove;
      std::string line = remove ? row.remove_line : row.del_line;
      if (line.empty()) {
        EXPECT_TRUE(log.lines().empty()) << row.body << log.dump();
        continue;
      }
      if (line.find("$REPLY") != std::string::npos) line.replace(line.find("$REPLY"), 6, text);
      EXPECT_TRUE(log.has(LM_ERROR, line)) << "want: " << line << "got: " << log.dump();
    }
  }
  // The count 2 serves the 502 to both calls below, and each call logs its own generic line.
  fault(RELEASE, 502, "{}", 2);
  Log_Capture log;
  std::string request_id;
  EXPECT_FALSE(client().remove_snap(request_id, "snap-1", "u-1"));
  EXPECT_FALSE(client().del_snap("u-1", "snap-1", request_id));
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to remove snapshot snap-1.\n"));
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to delete snapshot snap-1.\n"));
}

// Each empty argument is reported once, and neither call sends anything.
TEST_F(Operations, DelSnapArgumentChecks) {
  Log_Capture log;
  std::string request_id;
  EXPECT_FALSE(client().del_snap("", "snap-1", request_id));
  EXPECT_FALSE(client().del_snap("u-1", "", request_id));
  EXPECT_EQ(1u, log.check_failures("user_id is empty"));
  EXPECT_EQ(1u, log.check_failures("snap_id is empty"));
  EXPECT_TRUE(sent().empty());
}

// ---- power ------------------------------------------------------------------

TEST_F(Operations, PowerStopThenStart) {
  // Rows run in order on i-2, stop and then start; after each delivery completes, the VM's state
  // shows the action's effect.
  struct Row {
    Power_Action action;
    const char* word;
    cloudos::VM::Domain_State after;
  } rows[] = {{Power_Action::STOP, "stop", cloudos::VM::Domain_State::POWEROFF},
              {Power_Action::START, "start", cloudos::VM::Domain_State::RUNNING}};
  for (const Row& row : rows) {
    server().clear_requests();
    std::string request_id;
    ASSERT_TRUE(client().power(request_id, "i-2", "u-1", row.action));
    auto r = sent().at(0);
    EXPECT_EQ("POST", r.method);
    EXPECT_EQ(POWER, r.path);
    expect_request_headers(r, request_id, "u-1");
    json::Value body = json::Object{
        {"i-2", json::Object{{"ResourceType", "UNICLOUD::ECS::Instance"},
                             {"Properties", json::Object{{"Action", row.word}}}}}};
    EXPECT_EQ(body, parse(r.body));
    EXPECT_EQ("completed", wait_delivery(request_id).work_exec_state);
    cloudos::VM vm;
    ASSERT_TRUE(client().desc_vm("i-2", "u-1", vm));
    EXPECT_EQ(row.after, vm.domain_state) << row.word;
  }
}

// An action with no word, UNKNOWN (logged as 2) or a value such as 7, is refused before sending
// and leaves request_id empty; power_action_to_str returns null for UNKNOWN.
TEST_F(Operations, PowerActionWithoutWordSendsNothing) {
  struct Row {
    Power_Action action;
    std::string line;
  } rows[] = {{Power_Action::UNKNOWN, "Invalid power action 2.\n"},
              {static_cast<Power_Action>(7), "Invalid power action 7.\n"}};
  for (const Row& row : rows) {
    Log_Capture log;
    std::string request_id;
    EXPECT_FALSE(client().power(request_id, "i-1", "u-1", row.action));
    EXPECT_TRUE(log.has(LM_ERROR, row.line)) << log.dump();
    EXPECT_EQ("", request_id);
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_STREQ("start", UCA_RESTful_Client::power_action_to_str(Power_Action::START));
  EXPECT_STREQ("stop", UCA_RESTful_Client::power_action_to_str(Power_Action::STOP));
  EXPECT_EQ(nullptr, UCA_RESTful_Client::power_action_to_str(Power_Action::UNKNOWN));
}

// The RECEIVED_DEL message that release accepts fails for power, as does a Failed status; a 500
// logs a generic line naming the action word, and a reply without Status logs the pointer path.
TEST_F(Operations, PowerFailures) {
  struct Row {
    int status;
    std::string body;
    std::string line;
  } rows[] = {
      {500, "{}", "Failed to turn VM's power state to stop, VM=i-1.\n"},
      {200, status_reply("Success", RECEIVED_DEL), "Failed to power VM i-1, invalid response $REPLY\n"},
      {200, status_reply("Failed", RECEIVED), "Failed to power VM i-1, invalid response $REPLY\n"},
      {200, R"({"Message":"x"})",
       "Failed to power stop VM i-1, the response is $REPLY: JSON Pointer path '/Status' not exist in JSON!\n"},
  };
  for (const Row& row : rows) {
    fault(POWER, row.status, row.body);
    Log_Capture log;
    std::string request_id;
    EXPECT_FALSE(client().power(request_id, "i-1", "u-1", Power_Action::STOP));
    std::string line = row.line;
    if (line.find("$REPLY") != std::string::npos) line.replace(line.find("$REPLY"), 6, reply_text(row.body));
    EXPECT_TRUE(log.has(LM_ERROR, line)) << "want: " << line << "got: " << log.dump();
  }
  Log_Capture log;
  std::string request_id;
  // Clearing first lets the check below see only these two argument-check calls.
  server().clear_requests();
  EXPECT_FALSE(client().power(request_id, "", "u-1", Power_Action::STOP));
  EXPECT_FALSE(client().power(request_id, "i-1", "", Power_Action::STOP));
  EXPECT_EQ(1u, log.check_failures("inst_id is empty"));
  EXPECT_EQ(1u, log.check_failures("user_id is empty"));
  EXPECT_TRUE(sent().empty());
}

// ---- delivery ---------------------------------------------------------------

TEST_F(Operations, DeliveryGoesFromProcessingToCompleted) {
  // The first poll after a power request sees "processing", with the instance as master resource
  // and its zone; later polls reach "completed".
  std::string request_id;
  ASSERT_TRUE(client().power(request_id, "i-1", "u-1", Power_Action::STOP));
  cloudos::Deliver_Result first;
  ASSERT_TRUE(client().query_deliver_result(request_id, first));
  EXPECT_EQ("processing", first.work_exec_state);
  EXPECT_EQ("i-1", first.master_resource_id);
  EXPECT_EQ("z-1", first.zone_id);
  auto r = sent().back();
  EXPECT_EQ("/uca/center/v2.0/delivery/describe", r.path);
  // The delivery query names the request id under the key "id".
  EXPECT_EQ("id=" + request_id, r.query);
  EXPECT_EQ("completed", wait_delivery(request_id).work_exec_state);
}

// ---- decrypt ----------------------------------------------------------------

TEST_F(Operations, Decrypt) {
  // The cipher text travels in the query as Password, with no request id header.
  secure_string plain;
  ASSERT_TRUE(client().decrypt(secure_string("ENC-1"), plain));
  EXPECT_EQ("plain-1", plain.str());
  EXPECT_EQ(DECRYPT, sent().at(0).path);
  EXPECT_EQ("Password=ENC-1", sent().at(0).query);
  EXPECT_EQ(nullptr, sent().at(0).header("X-Request-Id"));
}

// Each failure leaves the output as it was: the reply needs status Success with the expected
// success Message, and a number in Detail is rejected as the wrong type.
TEST_F(Operations, DecryptFailuresLeavePasswordUnchanged) {
  struct Row {
    int status;
    std::string body;
    std::string line;
  } rows[] = {
      {200, R"({"Status":"Success","Message":"other","Detail":"p"})",
       "Failed to decrypt password: invalid response status Success, message other.\n"},
      {200, R"({"Status":"Failed","Message":"操作成功","Detail":"p"})",
       "Failed to decrypt password: invalid response status Failed, message 操作成功.\n"},
      {200, R"({"Status":"Success","Message":"操作成功"})",
       "Failed to decrypt password: error in extract JSON JSON Pointer path '/Detail' not exist in JSON!\n"},
      {200, R"({"Status":"Success","Message":"操作成功","Detail":5})",
       "Failed to decrypt password: error in extract JSON JSON Pointer path '/Detail' has a value of the "
       "wrong type (integer) or out of range\n"},
      {403, R"({"Status":"Failed"})",
       R"(Failed to decrypt password: response message ({"Status":"Failed"}), response status (403).)" "\n"},
  };
  for (const Row& row : rows) {
    fault(DECRYPT, row.status, row.body);
    Log_Capture log;
    secure_string plain("before");
    EXPECT_FALSE(client().decrypt(secure_string("ENC-1"), plain)) << row.body;
    EXPECT_EQ("before", plain.str());
    EXPECT_TRUE(log.has(LM_ERROR, row.line)) << "want: " << row.line << "got: " << log.dump();
  }
  // The simulator's own refusal of an unknown cipher text.
  secure_string plain("before");
  Log_Capture log;
  // An unknown cipher text fails at the simulator and also leaves the output unchanged.
  EXPECT_FALSE(client().decrypt(secure_string("ENC-unknown"), plain));
  EXPECT_EQ("before", plain.str());
}

}  // namespace
