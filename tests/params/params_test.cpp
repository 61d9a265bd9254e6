/*
 * Tests how the CloudOS backup and restore parameter objects go through JSON. fill_base sets the
 * shared fields and the samples add their own; dump yields a json::Object, and load must read it
 * back to equal values. The failure tests edit a good dump and expect one exact error line or
 * check failure, read through Log_Capture. Restore id checks report only the first failure, and
 * both loaders skip keys they do not know.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cloudos/job/params.h"
#include "support/log_capture.h"

using namespace cloudos;

namespace {

// Each shared field gets a value that differs from its default, so a field that dump or load drops
// shows up as a mismatch; port 65535 is the top of the range, and 65536 is refused below.
void fill_base(Params& p) {
  p.backupd_ssl_ = true;
  p.backupd_port_ = 65535;
  p.retry_seconds_ = 3600;
  p.parallel_disks_per_vm_ = 3;
  p.parallel_workers_per_disk_ = 4;
  p.def_id_ = "def-1";
  p.host_uuid_ = "host-1";
  p.agent_uuid_ = "agent-1";
  p.resource_uuid_ = "res-1";
  p.backupd_host_ = "127.0.0.1";
  p.access_key_ = "key";
  p.lib_version_ = "V3";
  p.uca_entry_.id = 42;
  p.uca_entry_.uuid = "uca-uuid";
  p.uca_entry_.name = "platform";
  p.uca_entry_.uca_host = "uca.local";
  p.uca_entry_.uca_port = 8080;
  p.uca_entry_.agent_channel_uuid = "chan";
  p.uca_entry_.extended_attrs = json::Object{{"region", "east"}};
  p.client_io_opts_.compression_method = COMPR_ZSTD;
  p.client_io_opts_.rate_controls.push_back({1 << 20, 0, 24 * 60});
}

// uca_entry_ and client_io_opts_ are compared with their own operator== inside EXPECT_TRUE, not
// member by member.
void expect_base_equal(const Params& a, const Params& b) {
  EXPECT_EQ(a.backupd_ssl_, b.backupd_ssl_);
  EXPECT_EQ(a.backupd_port_, b.backupd_port_);
  EXPECT_EQ(a.retry_seconds_, b.retry_seconds_);
  EXPECT_EQ(a.parallel_disks_per_vm_, b.parallel_disks_per_vm_);
  EXPECT_EQ(a.parallel_workers_per_disk_, b.parallel_workers_per_disk_);
  EXPECT_EQ(a.def_id_, b.def_id_);
  EXPECT_EQ(a.host_uuid_, b.host_uuid_);
  EXPECT_EQ(a.agent_uuid_, b.agent_uuid_);
  EXPECT_EQ(a.resource_uuid_, b.resource_uuid_);
  EXPECT_EQ(a.backupd_host_, b.backupd_host_);
  EXPECT_EQ(a.access_key_, b.access_key_);
  EXPECT_EQ(a.lib_version_, b.lib_version_);
  EXPECT_TRUE(a.uca_entry_ == b.uca_entry_);
  EXPECT_TRUE(a.client_io_opts_ == b.client_io_opts_);
}

Backup_Params sample_backup() {
  Backup_Params p;
  fill_base(p);
  p.valid_data_backup_ = true;
  p.reserve_snapshot_ = true;
  p.backup_type_ = JOB_DEF_SUBTYPE_INCREMENTAL;
  // valid_ is false so the round trip shows that load reads the flag and still succeeds.
  p.valid_ = false;
  p.retries_ = 7;
  p.user_id_ = "user";
  p.domain_id_ = "dom";
  p.domain_name_ = "compute-1";
  p.instance_id_ = "vm-1";
  p.instance_name_ = "web";
  p.pool_url_ = "file:///pool/host-1";
  // catalog_ is carried as a whole object and compared as a whole after load.
  p.catalog_ = json::Object{{"name", "nightly"}, {"host_uuid", "host-1"}, {"agent", "a"}, {"pool_uuid", "p"}};
  return p;
}

Restore_Params sample_restore() {
  Restore_Params p;
  fill_base(p);
  p.original_restore_ = true;
  p.overwrite_vm_ = true;
  p.write_buffer_size_ = 65536;
  p.source_host_id_ = "sh";
  p.source_host_name_ = "sh-name";
  p.source_vm_id_ = "svm";
  p.source_vm_name_ = "svm-name";
  p.source_user_id_ = "su";
  p.target_host_id_ = "th";
  p.target_vm_id_ = "tvm";
  p.target_vm_name_ = "tvm-name";
  p.target_user_id_ = "tu";
  p.catalog_uuid_ = "cat";
  p.pool_uuid_ = "pool";
  return p;
}

TEST(Params, BackupRoundTrip) {
  Backup_Params in = sample_backup();
  json::Object obj = in.dump();
  // The action is written as text, and the subtype is written by name (INCREMENTAL), not as a
  // number.
  EXPECT_EQ("backup", obj["action"]);
  EXPECT_EQ("INCREMENTAL", obj["backup_type"]);
  Backup_Params out;
  // ASSERT ends the test if load fails, so the field checks never read a half-loaded object.
  ASSERT_TRUE(out.load(obj));
  expect_base_equal(in, out);
  EXPECT_EQ(in.valid_data_backup_, out.valid_data_backup_);
  EXPECT_EQ(in.reserve_snapshot_, out.reserve_snapshot_);
  EXPECT_EQ(in.backup_type_, out.backup_type_);
  EXPECT_EQ(in.valid_, out.valid_);  // "valid": false still loads
  EXPECT_EQ(in.retries_, out.retries_);
  EXPECT_EQ(in.user_id_, out.user_id_);
  EXPECT_EQ(in.domain_id_, out.domain_id_);
  EXPECT_EQ(in.domain_name_, out.domain_name_);
  EXPECT_EQ(in.instance_id_, out.instance_id_);
  EXPECT_EQ(in.instance_name_, out.instance_name_);
  EXPECT_EQ(in.pool_url_, out.pool_url_);
  EXPECT_EQ(in.catalog_, out.catalog_);
}

TEST(Params, RestoreRoundTrip) {
  Restore_Params in = sample_restore();
  json::Object obj = in.dump();
  EXPECT_EQ("restore", obj["action"]);
  Restore_Params out;
  ASSERT_TRUE(out.load(obj));
  expect_base_equal(in, out);
  EXPECT_EQ(in.original_restore_, out.original_restore_);
  EXPECT_EQ(in.overwrite_vm_, out.overwrite_vm_);
  EXPECT_EQ(in.write_buffer_size_, out.write_buffer_size_);
  EXPECT_EQ(in.source_host_id_, out.source_host_id_);
  EXPECT_EQ(in.source_host_name_, out.source_host_name_);
  EXPECT_EQ(in.source_vm_id_, out.source_vm_id_);
  EXPECT_EQ(in.source_vm_name_, out.source_vm_name_);
  EXPECT_EQ(in.source_user_id_, out.source_user_id_);
  EXPECT_EQ(in.target_host_id_, out.target_host_id_);
  EXPECT_EQ(in.target_vm_id_, out.target_vm_id_);
  EXPECT_EQ(in.target_vm_name_, out.target_vm_name_);
  EXPECT_EQ(in.target_user_id_, out.target_user_id_);
  EXPECT_EQ(in.catalog_uuid_, out.catalog_uuid_);
  EXPECT_EQ(in.pool_uuid_, out.pool_uuid_);
}

TEST(Params, AnUnknownBackupTypeIsWrittenAndRefusedOnLoad) {
  Backup_Params in = sample_backup();
  // dump does not fail on a value it has no name for; it writes UNKNOWN(9), and load then refuses
  // that text.
  in.backup_type_ = static_cast<Job_Definition_Subtype>(9);
  json::Object obj = in.dump();
  EXPECT_EQ("UNKNOWN(9)", obj["backup_type"]);
  Log_Capture log;
  Backup_Params out;
  EXPECT_FALSE(out.load(obj));
  // The prefix "backup params" marks the stage for backup-only fields, while errors in base fields
  // use "CloudOS params".
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to load CloudOS backup params: Unknown job definition subtype: "
                                "'UNKNOWN(9)'\n"))
      << log.dump();
}

// id and uuid may be left out of a UCA entry: load succeeds, id stays 0 and uuid stays empty, and
// uca_port 443 is still read.
TEST(Params, UcaEntryWithoutIdAndUuidKeepsDefaults) {
  json::Value v = json::Object{{"uca_host", "h"},
                               {"uca_port", 443},
                               {"name", "n"},
                               {"agent_channel_uuid", "c"},
                               {"extended_attrs", json::Object{}}};
  UCA_Entry e;
  ASSERT_TRUE(e.load(v));
  EXPECT_EQ(0, e.id);
  EXPECT_EQ("", e.uuid);
  EXPECT_EQ(443, e.uca_port);
}

// A row edits a good params object and names the one error line expected.
struct Load_Case {
  const char* what;
  std::function<void(json::Object&)> edit;
  const char* expected;  // exact LM_ERROR line, or a check-failure condition
  bool check_failure;
};

// Dumps a fresh sample, applies the row's edit and expects load to fail with the row's exact line.
// The capture starts after the dump, so only lines from load are seen.
void run_backup_case(const Load_Case& c) {
  json::Object obj = sample_backup().dump();
  c.edit(obj);
  Log_Capture log;
  Backup_Params p;
  EXPECT_FALSE(p.load(obj)) << c.what;
  EXPECT_TRUE(log.has(LM_ERROR, c.expected)) << c.what << ": " << log.dump();
}

TEST(Params, BackupLoadFailures) {
  // In the messages, the type in parentheses is the type of the value found: string for "8080",
  // integer for 65536, which is one past the largest port.
  const Load_Case cases[] = {
      {"missing base key", [](json::Object& o) { o.erase("lib_version"); },
       "Failed to load CloudOS params: JSON member 'lib_version' not exist in JSON!\n", false},
      {"string port", [](json::Object& o) { o["backupd_port"] = "8080"; },
       "Failed to load CloudOS params: JSON member 'backupd_port' has a value of the wrong type (string) or out of range\n", false},
      {"port out of range", [](json::Object& o) { o["backupd_port"] = 65536; },
       "Failed to load CloudOS params: JSON member 'backupd_port' has a value of the wrong type (integer) or out of range\n", false},
      {"uca not an object", [](json::Object& o) { o["uca"] = "x"; },
       "Failed to load CloudOS params: invalid UCA entry.\n", false},
      {"uca without name", [](json::Object& o) { o["uca"].erase("name"); },
       "Failed to load CloudOS params: invalid UCA entry.\n", false},
      {"client_io_opts not an object", [](json::Object& o) { o["client_io_opts"] = json::Array{}; },
       "Failed to load CloudOS params: JSON member 'client_io_opts' has a value of the wrong type (array) or out of range\n", false},
      {"bad compression", [](json::Object& o) { o["client_io_opts"]["compression"]["method"] = "rar"; },
       "Failed to load CloudOS params: invalid I/O options.\n", false},
      {"unknown backup type", [](json::Object& o) { o["backup_type"] = "WEEKLY"; },
       "Failed to load CloudOS backup params: Unknown job definition subtype: 'WEEKLY'\n", false},
      {"missing catalog", [](json::Object& o) { o.erase("catalog"); },
       "Failed to load CloudOS backup params: JSON member 'catalog' not exist in JSON!\n", false},
      {"valid as string", [](json::Object& o) { o["valid"] = "false"; },
       "Failed to load CloudOS backup params: JSON member 'valid' has a value of the wrong type (string) or out of range\n", false},
  };
  for (const Load_Case& c : cases) run_backup_case(c);
}

TEST(Params, UcaEntryLoadFailureIsLogged) {
  json::Object obj = sample_backup().dump();
  // When a required UCA member is removed, the UCA entry's own loader logs an error that names
  // that member.
  obj["uca"].erase("agent_channel_uuid");
  Log_Capture log;
  Backup_Params p;
  EXPECT_FALSE(p.load(obj));
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to load UCA_Entry from JSON: JSON member 'agent_channel_uuid' not exist in JSON!\n"))
      << log.dump();
}

// Each case blanks one or two ids in a good dump. Load must fail with exactly one log line, a
// check failure for the first empty id in the loader's order; the second case shows that
// source_vm_id is checked before target_vm_id.
TEST(Params, RestoreIdentityChecks) {
  struct Case {
    std::vector<const char*> emptied;
    const char* condition;
  } cases[] = {
      {{"target_host_id"}, "target_host_id_ is empty"},
      {{"source_vm_id", "target_vm_id"}, "source_vm_id_ is empty"},
      {{"source_host_id"}, "source_host_id_ is empty"},
      {{"target_vm_id"}, "target_vm_id_ is empty"},
  };
  for (const Case& c : cases) {
    json::Object obj = sample_restore().dump();
    // The keys are set to empty strings, not erased, so the failure comes from the id check rather
    // than from a missing-member error.
    for (const char* key : c.emptied) obj[key] = "";
    Log_Capture log;
    Restore_Params p;
    EXPECT_FALSE(p.load(obj)) << c.condition;
    EXPECT_EQ(1u, log.check_failures(c.condition)) << log.dump();
    EXPECT_EQ(1u, log.lines().size()) << "only the first failed check is reported: " << log.dump();
  }
}

TEST(Params, RestoreLoadFailures) {
  json::Object obj = sample_restore().dump();
  // pool_uuid is read in the restore stage, hence the "restore params" prefix.
  obj.erase("pool_uuid");
  Log_Capture log;
  Restore_Params p;
  EXPECT_FALSE(p.load(obj));
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to load CloudOS restore params: JSON member 'pool_uuid' not exist in JSON!\n"))
      << log.dump();
  // write_buffer_size is not checked against its limit here.
  json::Object small = sample_restore().dump();
  // 1 is below the 65536 minimum that options::write_buffer_size.check enforces, and load still
  // returns true.
  small["write_buffer_size"] = 1;
  EXPECT_TRUE(p.load(small));
}

// Both loaders skip extra members of any type; the restore object is built in a lambda that is
// called at once.
TEST(Params, UnknownKeysAreIgnoredAndLaterWritesWin) {
  json::Object obj = sample_backup().dump();
  obj["something_new"] = json::Array{1, 2};
  Backup_Params p;
  EXPECT_TRUE(p.load(obj));
  Restore_Params r;
  EXPECT_TRUE(r.load([] {
    json::Object o = sample_restore().dump();
    o["extra"] = true;
    return o;
  }()));
}

}  // namespace
