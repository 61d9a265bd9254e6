// What the backup tests share: the lab, the records a servant worker
// expects (the job's activity record, the VM's progress record), parameter
// records as the backup executor fills them, and checks that read back
// what a run stored: catalog rows, objects laid out per disk, snapshots.
#ifndef TESTS_BACKUP_BACKUP_FIXTURE_H
#define TESTS_BACKUP_BACKUP_FIXTURE_H

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloudos/job/params.h"
#include "framework/json/json.h"
#include "framework/records/job_activity.h"
#include "support/lab_fixture.h"
#include "support/log_capture.h"

// A log capture that also calls `hook` with every line, on the logging
// thread, before the line is kept.
class Log_Hook : public Log_Capture {
 public:
  void log(ACE_Log_Record& record) override;
  std::function<void(const std::string&)> hook;
};

class Backup_Test : public ::testing::Test {
 protected:
  void SetUp() override;

  // A record for VM `vm_id` of a job `def_id` of `type` on resource
  // `resource`, into the lab's pool; the job's records are made ready.
  // The record of a restore of VM `vm_id` from set `set_uuid` onto itself,
  // as the restore executor fills it.
  cloudos::Restore_Params restore_params(const std::string& def_id, const std::string& resource,
                                         const std::string& vm_id, const std::string& set_uuid);
  cloudos::Backup_Params params(const std::string& def_id, const std::string& resource,
                                const std::string& vm_id, Job_Definition_Subtype type,
                                bool reserve_snapshot = true, bool valid_data = false);
  // Runs one VM backup in this process; its result object.
  json::Value run(const cloudos::Backup_Params& p, bool* ok = nullptr);

  // The catalog's sets of a VM of a resource, newest first.
  json::Array sets(const std::string& resource, const std::string& vm_id);
  // The lab's snapshot names of a disk image.
  std::vector<std::string> snapshots(const std::string& image);
  // Bytes of an image's head, or of one of its snapshots.
  std::vector<char> read_image(const std::string& image, const std::string& snapshot,
                               std::uint64_t size);
  // Lays the pieces of `disk_id` of each set of `chain` (oldest first) over
  // `base` (zeros when empty), as a restore would, verifying every object.
  std::vector<char> lay_out(const std::vector<json::Value>& chain, const std::string& disk_id,
                            std::uint64_t size, std::vector<char> base = {});
  // Files under the pool whose names mark an unfinished object.
  std::vector<std::string> partial_objects();
  // Sets the job's activity state (the job asks its servants to cancel).
  void job_state(const std::string& def_id, int state);
  // The simulator's power state of a VM ("running", "poweroff", ...).
  void set_domain_state(const std::string& vm_id, const std::string& domain_state);
  std::string domain_state(const std::string& vm_id);

  Lab* lab_ = nullptr;
  std::vector<std::unique_ptr<Job_Activity_Handle>> activities_;
};

#endif
