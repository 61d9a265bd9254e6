// Job alerts: recorded on the job and delivered to a real backupd (served
// in-process on loopback), by write_job_alert and by the Alerter's commit.
#include <gtest/gtest.h>

#include "backupd/backupd_fixture.h"
#include "cloudos/servant/alerter.h"
#include "framework/agent/agent_config.h"
#include "framework/alert/error_id.h"
#include "framework/alert/job_alert.h"
#include "framework/catalog/upstream_json_restful_client.h"
#include "framework/http/json_restful_client.h"
#include "support/log_capture.h"

namespace {

class Job_Alerts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backupd_.ok);
    install(backupd_.port());
  }
  void TearDown() override {
    Upstream_JSON_RESTful_Client::release();
    Agent_Config::install(Agent_Config());
  }

  void install(int port) {
    Agent_Config config;
    config.host_uuid = "host-1";
    config.agent_uuid = "agent-1";
    config.access_key = secure_string(Backupd_Fixture::ACCESS_KEY);
    config.backupd.host = "127.0.0.1";
    config.backupd.port = static_cast<std::uint16_t>(port);
    config.root_dir = backupd_.dir.path();
    Agent_Config::install(config);
  }

  // The alerts backupd holds for `job_id`.
  json::Array delivered(const std::string& job_id) {
    JSON_RESTful_Client client("127.0.0.1", backupd_.port(), false);
    client.set_header("X-Access-Key", Backupd_Fixture::ACCESS_KEY);
    HTTP_Request request("GET", "/d2/r/job/alerts");
    request.append_query("job_id", job_id);
    json::Value reply;
    EXPECT_TRUE(client.get(request, &reply));
    return reply.contains("rows") ? reply["rows"].get<json::Array>() : json::Array();
  }

  static Job_Definition_Ptr definition(const std::string& id) {
    auto d = std::make_shared<Job_Definition>();
    d->id_ = id;
    return d;
  }

  Backupd_Fixture backupd_;
};

TEST_F(Job_Alerts, EachAlertIsRecordedAndDeliveredUnderTheDefinitionId) {
  Job job(definition("job-a"));
  ASSERT_TRUE(write_job_alert(job, 7, 0x15, 0x32F, json::Array{"web", "vm-1"}, 2));
  ASSERT_EQ(1u, job.alerts().size());
  json::Array rows = delivered("job-a");
  ASSERT_EQ(1u, rows.size());
  json::Value sent = job.alerts()[0];
  for (const char* member : {"id", "level", "code", "flags", "params", "count", "time"}) {
    EXPECT_EQ(sent[member], rows[0][member]) << member;
  }
  EXPECT_EQ(2, rows[0]["count"]);
  EXPECT_TRUE(delivered("job-b").empty());
}

TEST_F(Job_Alerts, TheAlerterCommitsItsListToBackupd) {
  Job job(definition("job-c"));
  cloudos::Alerter alerter;
  alerter.success_backup_vm("web", "vm-1");
  alerter.failed_to_add_entry();
  alerter.commit(job);
  json::Array rows = delivered("job-c");
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ(static_cast<std::uint64_t>(AGENT_CLOUDOS_INFO_SUCCESS_BACKUP_VM), rows[0]["id"]);
  EXPECT_EQ(json::Value(json::Array{"web", "vm-1"}), rows[0]["params"]);
  EXPECT_EQ(static_cast<std::uint64_t>(AGENT_CLOUDOS_ERROR_FAILED_TO_ADD_ENTRY), rows[1]["id"]);
}

TEST_F(Job_Alerts, AnAlertBackupdDoesNotTakeStaysOnTheJob) {
  struct Row {
    int port;  // 0: the fixture's
    const char* key;
    int status;
  } rows[] = {{0, "wrong-key", 401}, {1, Backupd_Fixture::ACCESS_KEY, 0}};
  for (const Row& row : rows) {
    Log_Capture log;
    Agent_Config config = *Agent_Config::current();
    config.access_key = secure_string(row.key);
    config.backupd.port = static_cast<std::uint16_t>(row.port == 0 ? backupd_.port() : row.port);
    Agent_Config::install(config);
    Job job(definition("job-d"));
    EXPECT_FALSE(write_job_alert(job, 3, 0xD, 0, json::Array{"web"}, 1));
    EXPECT_EQ(1u, job.alerts().size());
    EXPECT_TRUE(log.has(LM_ERROR, "Failed to deliver alert of job job-d to backupd, HTTP status " +
                                      std::to_string(row.status) + ".\n"))
        << log.dump();
  }
  install(backupd_.port());
  EXPECT_TRUE(delivered("job-d").empty());
}

TEST_F(Job_Alerts, AJobWithoutDefinitionOnlyRecords) {
  Job job;
  ASSERT_TRUE(write_job_alert(job, 3, 0xD, 0, json::Array{"web"}, 0));
  ASSERT_EQ(1u, job.alerts().size());
  EXPECT_EQ(1, job.alerts()[0]["count"]) << "at least one occurrence";
  Log_Capture log;
  EXPECT_FALSE(write_job_alert(job, 3, 0xD, 0, json::Array{"web", 5}, 1));
  EXPECT_TRUE(log.has(LM_ERROR, "Invalid alert parameter: 5 is not a string.\n")) << log.dump();
  EXPECT_EQ(1u, job.alerts().size());
}

}  // namespace
