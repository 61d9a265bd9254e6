// Job alerts: recorded on the job and delivered to a real backupd (served
// in-process on loopback), by write_job_alert and by the Alerter's commit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "backupd/backupd_fixture.h"
#include "cloudos/servant/alerter.h"
#include "framework/agent/agent_config.h"
#include "framework/alert/error_id.h"
#include "framework/alert/job_alert.h"
#include "framework/upstream/upstream_json_restful_client.h"
#include "framework/http/json_restful_client.h"
#include "http/test_server.h"
#include "support/log_capture.h"

namespace {

// Each test runs against its own in-process backupd. SetUp stops at once if that daemon did not
// come up, and then points the agent config at it. TearDown releases the upstream client and
// installs a default config, so no settings carry over to the next test.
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
    // Reads back straight from backupd with its access key. A reply without "rows" yields an empty
    // array, and a failed GET is flagged but still returns that empty array.
    JSON_RESTful_Client client("127.0.0.1", backupd_.port(), false);
    client.set_header("X-Access-Key", Backupd_Fixture::ACCESS_KEY);
    HTTP_Request request("GET", "/d2/r/job/alerts");
    request.append_query("job_id", job_id);
    json::Value reply;
    EXPECT_TRUE(client.get(request, &reply));
    return reply.contains("rows") ? reply["rows"].get<json::Array>() : json::Array();
  }

  // Only the id is set, so every other member, including the retry time, keeps its default.
  static Job_Definition_Ptr definition(const std::string& id) {
    auto d = std::make_shared<Job_Definition>();
    d->id_ = id;
    return d;
  }

  Backupd_Fixture backupd_;
};

// The arguments after the job are passed straight through. The test checks that the copy kept on
// the job and the row stored by backupd agree.
TEST_F(Job_Alerts, EachAlertIsRecordedAndDeliveredUnderTheDefinitionId) {
  Job job(definition("job-a"));
  ASSERT_TRUE(write_job_alert(job, 7, 0x15, 0x32F, json::Array{"web", "vm-1"}, 2));
  ASSERT_EQ(1u, job.alerts().size());
  json::Array rows = delivered("job-a");
  ASSERT_EQ(1u, rows.size());
  json::Value sent = job.alerts()[0];
  // Every member is compared one by one, and the streamed name shows which one differed.
  for (const char* member : {"id", "level", "code", "flags", "params", "count", "time"}) {
    EXPECT_EQ(sent[member], rows[0][member]) << member;
  }
  EXPECT_EQ(2, rows[0]["count"]);
  // Rows are stored per definition id, so another id reads nothing.
  EXPECT_TRUE(delivered("job-b").empty());
}

// Two alerts are queued on the Alerter, and nothing is sent until commit(job). The rows come back
// in the order the alerts were added, each with its own id and params.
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

// Two refusals: a wrong key, which the log reports as HTTP 401, and port 1, which the log reports
// as status 0. In both, write_job_alert returns false, the alert still stays on the job, and one
// error line names the count and the status.
TEST_F(Job_Alerts, AnAlertBackupdDoesNotTakeStaysOnTheJob) {
  struct Row {
    // Port 0 in a row is not used as a port; it stands for the fixture's daemon.
    int port;  // 0: the fixture's
    const char* key;
    int status;
  } rows[] = {{0, "wrong-key", 401}, {1, Backupd_Fixture::ACCESS_KEY, 0}};
  for (const Row& row : rows) {
    Log_Capture log;
    // The current config is copied so that only the key and the port change for this row.
    Agent_Config config = *Agent_Config::current();
    config.access_key = secure_string(row.key);
    config.backupd.port = static_cast<std::uint16_t>(row.port == 0 ? backupd_.port() : row.port);
    Agent_Config::install(config);
    Job job(definition("job-d"));
    EXPECT_FALSE(write_job_alert(job, 3, 0xD, 0, json::Array{"web"}, 1));
    EXPECT_EQ(1u, job.alerts().size());
    EXPECT_TRUE(log.has(LM_ERROR, "Failed to deliver 1 alert(s) of job job-d to backupd, HTTP status " +
                                      std::to_string(row.status) + ".\n"))
        << log.dump();
  }
  // The right key and port are restored before reading back; neither row left anything stored
  // under job-d.
  install(backupd_.port());
  EXPECT_TRUE(delivered("job-d").empty());
}

TEST_F(Job_Alerts, ARetriedPostIsStoredOnce) {
  // In front of backupd: every POST reaches it, and the reply to the first
  // is lost (500); the delivery tries again with the same key.
  Test_Server front;
  // Counts every POST the front server receives.
  std::atomic<int> posts{0};
  // Each POST is forwarded to backupd with the access key. The first reply is then replaced by
  // 500, even though backupd has stored that request, so the retry resends alerts backupd already
  // holds.
  front.http().Post("/d2/r/job/alerts", [&](const httplib::Request& req, httplib::Response& res) {
    httplib::Client daemon("127.0.0.1", backupd_.port());
    auto r = daemon.Post(("/d2/r/job/alerts?job_id=" + req.get_param_value("job_id")).c_str(),
                         {{"X-Access-Key", Backupd_Fixture::ACCESS_KEY}}, req.body, "application/json");
    // A failed forward also answers 500 rather than passing on a missing reply.
    if (++posts == 1 || !r) {
      res.status = 500;
      return;
    }
    res.status = r->status;
    res.set_content(r->body, "application/json");
  });
  ASSERT_GT(front.start(), 0);
  install(front.port());
  auto d = definition("job-e");
  // A retry time is set so the delivery may try again after the lost reply.
  d->max_seconds_retry_ = 30;
  Job job(d);
  cloudos::Alerter alerter;
  alerter.success_backup_vm("web", "vm-1");
  alerter.failed_to_add_entry();
  alerter.commit(job);
  // Exactly two POSTs: the lost one and one retry that carries both alerts together.
  EXPECT_EQ(2, posts.load()) << "one lost reply, one retry of both alerts";
  install(backupd_.port());
  json::Array rows = delivered("job-e");
  ASSERT_EQ(2u, rows.size());
  // Keys are the run id plus the alert's 1-based position, for example run_id-1 and run_id-2.
  // Because the retry resends the same keys, backupd keeps two rows, not four.
  EXPECT_EQ(job.run_id() + "-1", rows[0]["key"]);
  EXPECT_EQ(job.run_id() + "-2", rows[1]["key"]);

  // backupd itself: the same key again is the same alert.
  JSON_RESTful_Client client("127.0.0.1", backupd_.port(), false);
  // Reposting row 0 directly to backupd returns 200 with the same alert_id, and the row count
  // stays at 2.
  client.set_header("X-Access-Key", Backupd_Fixture::ACCESS_KEY);
  HTTP_Request request("POST", "/d2/r/job/alerts?job_id=job-e");
  CGI_Response response;
  json::Value reply;
  json::Value again = rows[0];
  ASSERT_TRUE(client.post(request, &again, response, &reply));
  EXPECT_EQ(200, response.status());
  EXPECT_EQ(rows[0]["alert_id"], reply["alert_id"]);
  EXPECT_EQ(2u, delivered("job-e").size());
}

TEST_F(Job_Alerts, ADaemonThatNeverAnswersHoldsTheDeliveryOnceNotPerAlert) {
  // A daemon that takes connections and never answers.
  std::mutex mutex;
  // The handler counts the POST and then blocks until the test releases it or 120 s pass.
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> posts{0};
  Test_Server hung;
  hung.http().Post("/d2/r/job/alerts", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mutex);
    ++posts;
    // wait_for gives up the mutex while it waits, so the test thread can take it to set
    // `released`.
    cv.wait_for(lock, std::chrono::seconds(120), [&] { return released; });
    res.status = 500;
  });
  ASSERT_GT(hung.start(), 0);
  install(hung.port());
  // No retry time: the delivery's deadline is its floor (MIN_SECONDS),
  // shared by all five alerts.
  Job job(definition("job-f"));
  // Five alerts go into one commit with no retry time set.
  cloudos::Alerter alerter;
  for (int i = 0; i < 5; ++i) alerter.success_backup_vm("web", "vm-" + std::to_string(i));
  Log_Capture log;
  // commit returns once the deadline passes, while the handler is still blocked. Releasing it
  // afterwards lets the server shut down.
  alerter.commit(job);
  {
    std::lock_guard<std::mutex> guard(mutex);
    released = true;
  }
  cv.notify_all();
  // Nothing was taken, so all five alerts remain recorded on the job.
  EXPECT_EQ(5u, job.alerts().size()) << "every alert stays on the job";
  EXPECT_EQ(1, posts.load()) << "no attempt starts after the deadline";
  // The five alerts go in one request, cut at the deadline.
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to deliver 5 alert(s) of job job-f to backupd, HTTP status 0.\n"))
      << log.dump();
}

// Drives Job_Alert_Delivery directly: add() records on the job and flush() sends. The first flush
// reaches backupd; the second, aimed at port 1, fails with status 0. The job ends up holding both
// alerts, while backupd holds only the first.
TEST_F(Job_Alerts, AFlushThatFailsLeavesItsAlertsOnTheJob) {
  Job job(definition("job-g"));
  Job_Alert_Delivery delivery(job);
  ASSERT_TRUE(delivery.add(3, 0xD, 0, json::Array{"web"}, 1));
  ASSERT_TRUE(delivery.flush());
  // A daemon that went away: the attempt fails; past the deadline no
  // attempt is made at all.
  install(1);
  Log_Capture log;
  ASSERT_TRUE(delivery.add(3, 0xD, 0, json::Array{"db"}, 1));
  EXPECT_FALSE(delivery.flush());
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to deliver 1 alert(s) of job job-g to backupd, HTTP status 0.\n"))
      << log.dump();
  EXPECT_EQ(2u, job.alerts().size());
  install(backupd_.port());
  EXPECT_EQ(1u, delivered("job-g").size());
}

// A job of many VMs commits thousands of alerts: they go BATCH to a
// request, each stored once and in order.
TEST_F(Job_Alerts, ManyAlertsGoInFewRequests) {
  // Forwards every POST to backupd and counts it; a failed forward answers 502.
  Test_Server front;
  std::atomic<int> posts{0};
  front.http().Post("/d2/r/job/alerts", [&](const httplib::Request& req, httplib::Response& res) {
    ++posts;
    httplib::Client daemon("127.0.0.1", backupd_.port());
    auto r = daemon.Post(("/d2/r/job/alerts?job_id=" + req.get_param_value("job_id")).c_str(),
                         {{"X-Access-Key", Backupd_Fixture::ACCESS_KEY}}, req.body, "application/json");
    res.status = r ? r->status : 502;
    if (r) res.set_content(r->body, "application/json");
  });
  ASSERT_GT(front.start(), 0);
  install(front.port());
  // 2·BATCH + 1 alerts need two full requests plus one request for the single alert left over,
  // which makes the three POSTs expected below.
  const int count = 2 * static_cast<int>(Job_Alert_Delivery::BATCH) + 1;
  Job job(definition("job-h"));
  cloudos::Alerter alerter;
  for (int i = 0; i < count; ++i) alerter.success_backup_vm("node", "vm-" + std::to_string(i));
  alerter.commit(job);
  EXPECT_EQ(3, posts.load());
  install(backupd_.port());
  json::Array rows = delivered("job-h");
  ASSERT_EQ(static_cast<std::size_t>(count), rows.size());
  for (int i = 0; i < count; ++i) {
    // Every alert is stored once, in commit order: key i+1 carries the params of vm-i.
    EXPECT_EQ(job.run_id() + "-" + std::to_string(i + 1), rows[i]["key"]);
    EXPECT_EQ(json::Value(json::Array{"node", "vm-" + std::to_string(i)}), rows[i]["params"]);
  }
}

// A job without a definition only records the alert, and write_job_alert still returns true. A
// count of 0 is recorded as 1. A non-string parameter is refused with a log line and is not
// recorded.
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
