// Retention after a backup job, through cloudos-job and real servants on
// the lab: with a policy that says so, each successful backup job applies
// it to the VMs it backed up; without, nothing is removed.
#include "backup/job_fixture.h"

namespace {

TEST_F(Backup_Job_Test, APolicyThatSaysSoPrunesAfterEachBackup) {
  if (lab_ == nullptr) GTEST_SKIP();
  auto policy = [&](const std::string& source, const std::string& text) {
    return Lab::run(lab_->cloudosctl, {"sets", "policy", "--config", lab_->agent_config, "--resource-uuid", source,
                                       "--set", text});
  };
  ASSERT_EQ(0, policy("res-prune", "{\"keep_last\": 1, \"prune_after_backup\": true}"));
  ASSERT_EQ(0, policy("res-keep", "{\"keep_last\": 1}"));
  for (const char* source : {"res-prune", "res-keep"}) {
    SCOPED_TRACE(source);
    for (int run = 0; run < 2; ++run) {
      std::string full = definition("backup_full", {{"id", std::string("job-") + source + std::to_string(run)},
                                                    {"source", {{"id", source}}}});
      Outcome o = job(full);
      ASSERT_EQ(0, o.exit_code);
    }
    json::Array rows = sets(source, "vm-1");
    EXPECT_EQ(std::string(source) == "res-prune" ? 1u : 2u, rows.size());
  }
}

}  // namespace
