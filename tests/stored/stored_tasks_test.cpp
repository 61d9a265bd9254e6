// The web service's verify and prune tasks: each runs the built cloudosctl
// against an in-process backupd and ends with the command's JSON result
// (the verify with its progress); requests that would reach the command
// line with anything but plain ids and known members are refused.
#include <chrono>
#include <thread>

#include "agent/cloudos-websvc/console_jobs.h"
#include "agent/cloudos-websvc/stored_tasks.h"
#include "framework/jsonrpc/json_rpc.h"
#include "stored/stored_fixture.h"

namespace stored_test {
namespace {

// Each test starts with one committed full set of vm-1 and a keep_last 1 policy for RESOURCE,
// stored through the built binary. The set's only block, {0, 256 KiB}, starts while half is 0,
// below total/2 = 128 KiB, so add_set puts it in chunk 0, leaves chunk 1 empty and writes a single
// object.
class Stored_Tasks_Test : public Stored_Fixture {
 protected:
  void SetUp() override {
    Stored_Fixture::SetUp();
    image_ = random_bytes(256 * K, 1);
    add_set("vm-1", {"set-full", "FULL", "", "set-full", 100, {{0, 256 * K}}, &image_}, 256);
    // A prune needs a stored policy to apply, so setup stops here unless the policy command exits
    // with 0.
    ASSERT_EQ(0, sets("policy", {"--set", "{\"keep_last\": 1}"}).status);
  }

  // Polls the task every 50 ms, up to 600 times (about 30 s). It returns the last status even when
  // the task has not ended, so callers must assert "ended" themselves.
  json::Value finish(Stored_Tasks& tasks, const json::Value& started) {
    json::Value status;
    for (int i = 0; i < 600; ++i) {
      status = tasks.status(started["task_id"]);
      if (status["state"] == "ended") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status;
  }

  std::string image_;
};

TEST_F(Stored_Tasks_Test, VerifyAndPruneRunToTheirResults) {
  // The console source {"id": RESOURCE} supplies the resource_uuid for requests that give none, as
  // the prune below does.
  Stored_Tasks tasks(CLOUDOSCTL_BINARY, config_, json::Object{{"id", RESOURCE}});
  // A sample of 50 lies inside the 1..100 range that the refusal test enforces.
  json::Value verify = finish(tasks, tasks.start("verify", {{"host_id", HOST}, {"vm_id", "vm-1"}, {"sample", 50}}));
  ASSERT_EQ("ended", verify["state"]);
  EXPECT_EQ(0, verify["exit_status"]);
  EXPECT_EQ("ok", verify["result"]["outcome"]);
  EXPECT_EQ("sample", verify["result"]["sets"][0]["mode"]);
  EXPECT_EQ("vm-1", verify["progress"]["vm_id"]);

  json::Value prune = finish(tasks, tasks.start("prune", json::Value()));  // the console's source, a dry run
  ASSERT_EQ("ended", prune["state"]);
  EXPECT_EQ(0, prune["exit_status"]);
  EXPECT_EQ(true, prune["result"]["dry_run"]);
  EXPECT_EQ(RESOURCE, prune["result"]["resource_uuid"]);
  tasks.stop();
}

// The console source is null here, so a prune without a resource_uuid has nothing to fall back on.
// The last row depends on that.
TEST_F(Stored_Tasks_Test, RequestsBeyondPlainIdsAreRefused) {
  Stored_Tasks tasks(CLOUDOSCTL_BINARY, config_, json::Value());
  struct Row {
    std::string operation;
    json::Value params;
    std::string message;
  } rows[] = {
      {"verify", {{"resource_uuid", RESOURCE}, {"vm", "x"}}, "unknown member 'vm'"},
      {"verify", {{"resource_uuid", "--config=/etc/passwd"}}, "'resource_uuid' is expected as an id"},
      {"verify", {{"resource_uuid", RESOURCE}, {"host_id", "../h"}}, "'host_id' is expected as an id"},
      {"verify", {{"resource_uuid", RESOURCE}, {"sample", 0}}, "'sample' must be a whole number within 1..100"},
      {"prune", {{"resource_uuid", RESOURCE}, {"dry_run", "no"}}, "'dry_run' must be true or false"},
      {"prune", json::Object(), "'resource_uuid' is expected as an id"},  // no console source
  };
  // Each row must throw Console_Error with the invalid-params code and a message containing
  // row.message. A start that returns normally counts as a failure.
  for (const Row& row : rows) {
    SCOPED_TRACE(json::dump(row.params));
    try {
      tasks.start(row.operation, row.params);
      ADD_FAILURE() << "started";
    } catch (const Console_Error& e) {
      EXPECT_EQ(JSON_RPC_INVALID_PARAMS, e.code());
      EXPECT_NE(std::string::npos, std::string(e.what()).find(row.message)) << e.what();
    }
  }
}

}  // namespace
}  // namespace stored_test
