/*
 * Tests for the alerter, which collects alerts as JSON objects made of an Error_ID's level, code
 * and flags plus a params array. Each named method appends one alert, append adds the elements of
 * an array as they are, and dump returns the list without changing it. Commit writes each alert to
 * a Job and then empties the list. alert_text turns an alert into a level name and a message from
 * the shared text table, with fallbacks for unknown codes, missing params and non-objects. The
 * last test raises, appends and commits from several threads at once.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "cloudos/servant/alerter.h"
#include "framework/alert/alert_text.h"
#include "framework/alert/error_id.h"
#include "framework/job/job.h"
#include "support/log_capture.h"

using namespace cloudos;

namespace {

// Builds the same object shape that dump yields, so a raised alert can be compared with one built
// here from its identifier; the tests also use it to make alerts to append.
json::Object alert_of(std::uint64_t id, json::Array params) {
  Error_ID e(id);
  return json::Object{{"level", e.level()}, {"code", e.code()}, {"flags", e.flags()}, {"params", params}};
}

TEST(Alerter, MethodsRaiseTheirIdentifiersAndParameters) {
  Alerter a;
  a.failed_to_add_entry();
  a.unsupported_storage_type("web", "vm-1", "disk-0", "local");
  a.not_supported_state_for_restore("vm-2", "paused");
  a.success_create_snapshot("disk-0", "quorvel3-1");
  a.changed_block_is_whole_disk("disk-1", "web", "vm-1");
  json::Array alerts = a.dump();
  ASSERT_EQ(5u, alerts.size());
  EXPECT_EQ(json::Value(alert_of(AGENT_CLOUDOS_ERROR_FAILED_TO_ADD_ENTRY, {})), alerts[0]);
  // An alert raised with no params still carries an empty array, not null.
  EXPECT_TRUE(alerts[0]["params"].is_array());
  EXPECT_EQ(json::Value(alert_of(AGENT_CLOUDOS_ERROR_UNSUPPORTED_STORAGE_TYPE,
                                 {"web", "vm-1", "disk-0", "local"})),
            alerts[1]);
  EXPECT_EQ(json::Value(alert_of(AGENT_CLOUDOS_ERROR_NOT_SUPPORTED_STATE_FOR_RESTORE, {"vm-2", "paused"})),
            alerts[2]);
  EXPECT_TRUE(alerts[2]["params"][1].is_string());
  // Pins the level, flags and code that Error_ID derives from these two identifiers.
  EXPECT_EQ(3u, alerts[3]["level"]);
  EXPECT_EQ(7u, alerts[1]["level"]);
  EXPECT_EQ(0x32Fu, alerts[1]["flags"]);
  EXPECT_EQ(0x15u, alerts[1]["code"]);
  // dump leaves the list as it was.
  EXPECT_EQ(5u, a.dump().size());
}

// The command line and the console read alerts in words from one table:
// every alert the module raises has its text, with its params in place.
TEST(Alerter, EveryAlertReadsInWordsFromTheSharedTable) {
  Alerter a;
  a.no_base_full_backup_set_exist("web-01", "vm-1");
  a.disk_size_mismatch("disk-1", "web-01", "40 MiB", 41943040);
  a.vm_left_powered_off("db-01", "it could not be started after the restore");
  a.rollback_snapshot_kept("vda", "rollback-quorvel3-1", "it could not be removed");
  a.failed_create_snapshot("vda", "quorvel3-%1");
  a.unsupported_storage_type("web", "vm-1", "disk-0", "local");
  a.failed_to_add_entry();
  json::Array raised = a.dump();
  // Alerts not raised by this Alerter: an identifier outside the table falls back to "Alert
  // <code>: " with its params joined by ", ", an unknown code with no params gives just "Alert
  // <code>.", and a known text with too few params keeps its unfilled mark as written.
  json::Value other_family = alert_of(0x7000001230000002ULL, {"x", "y"});
  json::Value unknown_code = alert_of(0x70000032F0000FFFULL, {});
  json::Value few_params = alert_of(AGENT_CLOUDOS_ERROR_FAILED_CREATE_SNAPSHOT, {"vda"});
  struct Row {
    json::Value alert;
    const char* level;
    const char* text;
  } rows[] = {
      {raised[0], "ERROR", "No base set to chain on for VM web-01 (vm-1): the incremental backup ran as a full backup."},
      {raised[1], "WARNING", "UCA describes disk disk-1 of VM web-01 as 40 MiB, its image holds 41943040 bytes: the "
                             "image's size was used."},
      {raised[2], "ERROR", "VM db-01 is left powered off: it could not be started after the restore."},
      {raised[3], "WARNING", "Rollback snapshot rollback-quorvel3-1 of disk vda is kept: it could not be removed."},
      // A param's own text is never read for marks.
      {raised[4], "ERROR", "Failed to create snapshot quorvel3-%1 of vda."},
      {raised[5], "ERROR", "Disk disk-0 of VM web (vm-1) is on storage local of a type not supported."},
      {raised[6], "ERROR", "Failed to add an entry."},
      {other_family, "ERROR", "Alert 2: x, y."},
      {unknown_code, "ERROR", "Alert 4095."},
      {few_params, "ERROR", "Failed to create snapshot %2 of vda."},
      {json::Value("not an alert"), "LEVEL 0", "Alert 0."},
  };
  for (const Row& row : rows) {
    // A value that is not an object has no level to read, so it is checked as level 0, which
    // level_name shows as "LEVEL 0".
    std::uint64_t level = row.alert.is_object() ? row.alert["level"].get<std::uint64_t>() : 0;
    EXPECT_EQ(row.level, alert_text::level_name(level)) << row.alert;
    EXPECT_EQ(row.text, alert_text::message(row.alert)) << row.alert;
  }
  // Clears the low 28 bits of one known identifier and ORs in each code from 1 to 0x18 (24); a
  // code in this range with no text would fall back to "Alert <code>." and fail here.
  for (std::uint64_t id = AGENT_CLOUDOS_ERROR_UNKNOWN_STORAGE_TYPE & ~0xFFFFFFFULL, code = 1; code <= 0x18; ++code) {
    json::Value alert = alert_of(id | code, {});
    EXPECT_NE("Alert " + std::to_string(code) + ".", alert_text::message(alert)) << "no text for code " << code;
  }
}

TEST(Alerter, AppendKeepsOrder) {
  // The constructor's array starts the list, append adds its elements after it in order, even the
  // number 7, which is not an alert, and a raised alert goes after both.
  Alerter a(json::Array{alert_of(AGENT_CLOUDOS_WARNING_NO_BACKUP_TARGET, {})});
  a.append(json::Array{alert_of(AGENT_CLOUDOS_INFO_SUCCESS_BACKUP_VM, {"web", "vm-1"}), 7});
  a.failed_commit_catalog();
  json::Array alerts = a.dump();
  ASSERT_EQ(4u, alerts.size());
  EXPECT_EQ(5u, alerts[0]["level"]);
  EXPECT_EQ(0xDu, alerts[1]["code"]);
  EXPECT_EQ(7, alerts[2]);
  EXPECT_EQ(4u, alerts[3]["code"]);
}

TEST(Alerter, CommitWritesEveryAlertAndEmptiesTheList) {
  // Commit writes each alert as a job record keyed by its full identifier ("id") with its params,
  // in list order, and empties the list; committing again adds nothing, so the job still holds 2.
  Alerter a;
  a.success_backup_vm("web", "vm-1");
  a.failed_to_request_api("/uca/compute/v3.0/domain/list");
  Job job;
  a.commit(job);
  json::Array written = job.alerts();
  ASSERT_EQ(2u, written.size());
  EXPECT_EQ(static_cast<std::uint64_t>(AGENT_CLOUDOS_INFO_SUCCESS_BACKUP_VM), written[0]["id"]);
  EXPECT_EQ(json::Value(json::Array{"web", "vm-1"}), written[0]["params"]);
  EXPECT_EQ(static_cast<std::uint64_t>(AGENT_CLOUDOS_ERROR_FAILED_TO_REQUEST_API), written[1]["id"]);
  EXPECT_TRUE(a.dump().empty());
  a.commit(job);
  EXPECT_EQ(2u, job.alerts().size());
}

TEST(Alerter, CommitOfAnEmptyAlerterWritesNothing) {
  Alerter a;
  Job job;
  Log_Capture log;
  a.commit(job);
  EXPECT_TRUE(job.alerts().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST(Alerter, MalformedAppendedElementsAreSkippedOrLogged) {
  // Four broken alerts: a missing flags member and a level given as a string fail when the alert
  // is read back, while a number among the params and a level of 99 are read but refused by the
  // job.
  json::Object no_flags = alert_of(AGENT_CLOUDOS_ERROR_NO_BACKUP_DISKS, {"web", "vm-1"});
  no_flags.erase("flags");
  json::Object string_level = alert_of(AGENT_CLOUDOS_ERROR_NO_BACKUP_DISKS, {"web", "vm-1"});
  string_level["level"] = "7";
  json::Object number_param = alert_of(AGENT_CLOUDOS_ERROR_NO_BACKUP_DISKS, {"web"});
  number_param["params"] = json::Array{"web", 1};
  json::Object huge_level = alert_of(AGENT_CLOUDOS_ERROR_NO_BACKUP_DISKS, {});
  huge_level["level"] = 99;

  Alerter a;
  a.append(json::Array{42, alert_of(AGENT_CLOUDOS_INFO_SUCCESS_CREATE_SNAPSHOT, {"d", "s"}), no_flags,
                       "text", string_level, number_param, huge_level,
                       alert_of(AGENT_CLOUDOS_INFO_SUCCESS_DELETE_SNAPSHOT, {"d", "s"})});
  Job job;
  Log_Capture log;
  a.commit(job);

  json::Array written = job.alerts();
  ASSERT_EQ(2u, written.size()) << "the number and the string are skipped; the bad objects dropped";
  EXPECT_EQ(8u, written[0]["code"]);
  EXPECT_EQ(0xAu, written[1]["code"]);
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to extract alert: JSON member 'flags' not exist in JSON!\n")) << log.dump();
  EXPECT_TRUE(log.has(LM_ERROR,
                      "Failed to extract alert: JSON member 'level' has a value of the wrong type (string) or out of range\n"))
      << log.dump();
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to write alert: " + json::dump(number_param) + "\n")) << log.dump();
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to write alert: " + json::dump(huge_level) + "\n")) << log.dump();
  // The list is emptied even though some of its alerts were never written.
  EXPECT_TRUE(a.dump().empty());
}

TEST(Alerter, ConcurrentRaisingAppendingAndCommitting) {
  Alerter a;
  Job job;
  // Four threads of 200 steps: even threads raise and odd ones append, and each thread commits at
  // steps 0, 50, 100 and 150 while the others keep adding.
  const int threads = 4, per_thread = 200;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        if (t % 2 == 0) {
          a.success_create_snapshot("disk", std::to_string(i));
        } else {
          a.append(json::Array{alert_of(AGENT_CLOUDOS_INFO_SUCCESS_BACKUP_VM, {"vm", "id"})});
        }
        if (i % 50 == 0) a.commit(job);
      }
    });
  }
  for (auto& th : pool) th.join();
  a.commit(job);
  // After the final commit the job must hold exactly 4 × 200 = 800 alerts; a commit that lost an
  // alert added meanwhile, or wrote one twice, would change the count.
  EXPECT_EQ(static_cast<size_t>(threads * per_thread), job.alerts().size());
  EXPECT_TRUE(a.dump().empty());
}

}  // namespace
