// The backup executor's preparation against the simulated platform and an
// in-process backupd: which VMs it queues and how, the options it checks,
// the servant count and the rate limit each servant gets.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent/backupd/backupd_db.h"
#include "agent/backupd/backupd_seed.h"
#include "agent/backupd/backupd_server.h"
#include "cloudos/job/backup_executor.h"
#include "cloudos/job/restore_executor.h"
#include "cloudos/job/json_job_parameters.h"
#include "framework/agent/agent_config.h"
#include "framework/upstream/upstream_json_restful_client.h"
#include "framework/identity/rsa_key.h"
#include "framework/job/job.h"
#include "framework/storage/compression.h"
#include "identity/temp_dir.h"
#include "sim/core/sim_server.h"
#include "support/log_capture.h"

namespace {

// The simulated platform: vm-a has both disks on stor-1 (Version V3), vm-b mixes stor-1 and stor-2
// (V4), and vm-c has d-c1 on stor-3 of type nfs. vm-d has no disks, and vm-e's only disk is on
// stor-4, which has no Version here, so its version has to come from the backupd seed (7.1). vm-a
// to vm-c are on h-1, vm-d and vm-e on h-2.
const char* const PLATFORM = R"({"uca":{
  "zones":[{"ZoneId":"z-1"}], "clusters":[{"ClusterId":"c-1"}],
  "hosts":[{"HostId":"h-1","HostName":"cvk-1"},{"HostId":"h-2","HostName":"cvk-2"}],
  "storage_servers":[{"ServerId":"stor-1","Version":"V3"},{"ServerId":"stor-2","Version":"V4"},
                     {"ServerId":"stor-3","ServerType":"nfs"},{"ServerId":"stor-4"}],
  "vms":[{"InstanceId":"vm-a","HostId":"h-1","Disks":[{"DiskId":"d-a1","ServerId":"stor-1"},
                                                      {"DiskId":"d-a2","ServerId":"stor-1"}]},
         {"InstanceId":"vm-b","HostId":"h-1","Disks":[{"DiskId":"d-b1","ServerId":"stor-1"},
                                                      {"DiskId":"d-b2","ServerId":"stor-2"}]},
         {"InstanceId":"vm-c","HostId":"h-1","Disks":[{"DiskId":"d-c1","ServerId":"stor-3"},
                                                      {"DiskId":"d-c2","ServerId":"stor-1"}]},
         {"InstanceId":"vm-d","HostId":"h-2"},
         {"InstanceId":"vm-e","HostId":"h-2","Disks":[{"DiskId":"d-e1","ServerId":"stor-4"}]}]}})";

class Backup_Executor_Test : public ::testing::Test {
 protected:
  // Each test gets a fresh simulator and backupd. The seed points the UCA entry at the simulator's
  // port and adds the stor-4 storage record and a file pool under the temp dir. The agent config
  // installed last points at the backupd port and at the key file written below.
  void SetUp() override {
    sim_.reset(new sim::Sim_Server(json::Value::parse(PLATFORM)));
    int sim_port = sim_->start();
    ASSERT_GT(sim_port, 0);
    json::Value seed = {
        {"uca_entries", {{{"host_uuid", "host-1"}, {"uuid", "entry-1"}, {"name", "lab"},
                          {"uca_host", "127.0.0.1"}, {"uca_port", sim_port}}}},
        {"storages", {{{"host_uuid", "host-1"}, {"entry_uuid", "entry-1"}, {"server_id", "stor-4"},
                       {"server_type", "onestor"}, {"version", "7.1"}}}},
        {"pools", {{{"uuid", "pool-1"}, {"url", "file://" + dir_.path() + "/pool"}}}}};
    // Static, so the 2048-bit key is generated once and shared by every test in the process; the
    // seed and the agent's key file are both made from it.
    static RSA_Key key = RSA_Key::generate(2048);
    ASSERT_TRUE(db_.open(dir_.file("backupd.db")) && load_backupd_seed(db_, seed, key));
    server_.reset(new Backupd_Server(db_, {secure_string("key-1")}));
    // Binding port 0 takes a free port, which is read back into the agent config below.
    ASSERT_TRUE(server_->bind(0) && server_->start());
    std::string key_file = dir_.write("agent.pem", key.private_pem());
    ::chmod(key_file.c_str(), 0600);
    // The config in force before the test is kept so TearDown can put it back.
    saved_ = Agent_Config::current();
    Agent_Config c;
    c.host_uuid = "host-1";
    c.agent_uuid = "agent-1";
    c.access_key = std::string("key-1");
    c.private_key_file = key_file;
    c.backupd.host = "127.0.0.1";
    c.backupd.port = static_cast<std::uint16_t>(server_->port());
    c.root_dir = dir_.path();
    Agent_Config::install(c);
  }
  void TearDown() override {
    if (saved_) Agent_Config::install(*saved_);
    Upstream_JSON_RESTful_Client::release();
    if (server_) server_->stop();
  }

  // A job on a definition with these source entries and options.
  Job_Ptr job(const json::Array& entries, const json::Object& options, std::uint64_t rate = 0) {
    // Each call gets a new definition id (exec-1, exec-2, ...). The source holds the entries under
    // "entries", and a nonzero rate adds one rate control with that rate, 0 and 24 * 60 = 1440.
    auto d = std::make_shared<Job_Definition>();
    d->id_ = "exec-" + std::to_string(++jobs_);
    d->name_ = "executor";
    d->type_ = JOB_TYPE_BACKUP;
    d->subtype_ = JOB_DEF_SUBTYPE_FULL;
    d->host_ = "host-1";
    d->agents_ = {"agent-1"};
    d->target_.id_ = "pool-1";
    if (rate != 0) d->max_rate_limits_.push_back(Client_IO_Base::Rate_Control{rate, 0, 24 * 60});
    auto source = std::make_shared<cloudos::JSON_Job_Parameters>();
    source->value() = json::Object{{"id", "res-1"}, {"entries", entries}};
    auto opts = std::make_shared<cloudos::JSON_Job_Parameters>();
    opts->value() = options;
    d->source(source);
    d->options(opts);
    return Job_Ptr(new Job(d), false);
  }

  Temp_Dir dir_;
  Backupd_DB db_;
  std::unique_ptr<Backupd_Server> server_;
  std::unique_ptr<sim::Sim_Server> sim_;
  std::shared_ptr<const Agent_Config> saved_;
  int jobs_ = 0;
};

// With an empty user, the user_id member is left out rather than set to an empty string.
json::Object vm_entry(const std::string& id, const std::string& user = "user-1") {
  json::Object e{{"type", "VirtualMachine"}, {"instance_id", id}};
  if (!user.empty()) e["user_id"] = user;
  return e;
}
json::Object host_entry(const std::string& id) { return {{"type", "HostSystem"}, {"instance_id", id}}; }

TEST_F(Backup_Executor_Test, EntriesAreResolvedIntoOneRecordPerVM) {
  struct Queued {
    std::string vm;
    bool valid;
    std::string lib_version;
  };
  // Each row lists the VMs expected in the queue, in order, with their validity and storage
  // version, and the error lines expected in the log. h-1 expands to vm-a, vm-b and vm-c in
  // platform order, and vm-a named again is refused as already added. vm-b is queued but invalid
  // for its mixed versions, and vm-c for its nfs disk. A missing user or a type spelt in another
  // case queues nothing. h-2 drops vm-d for having no disk and queues vm-e with the seed's 7.1.
  // resolve_entries returns true in every row, even with errors.
  struct Row {
    std::string name;
    json::Array entries;
    std::vector<Queued> queued;
    std::vector<std::string> errors;  // LM_ERROR lines expected
  } rows[] = {
      {"a host and one of its VMs again",
       {host_entry("h-1"), vm_entry("vm-a")},
       {{"vm-a", true, "V3"}, {"vm-b", false, ""}, {"vm-c", false, ""}},
       {"Failed to add VM 'vm-a'(vm-a): it has been added.\n",
        "Not support to backup VM that has disks with difference onestor version.\n",
        "Failed to prepare disks: not support to backup disks from storage that is not onestor, "
        "DISK=d-c1, VM=vm-c, SERVER_TYPE=nfs, SERVER_ID=stor-3.\n"}},
      {"a VM without user", {vm_entry("vm-a", "")}, {}, {"Invalid entry with empty user_id or instance_id.\n"}},
      {"a type in another case",
       {json::Object{{"type", "virtualmachine"}, {"instance_id", "vm-a"}, {"user_id", "user-1"}}},
       {},
       {"Unknown entry type 'virtualmachine'.\n"}},
      {"a VM without disks, a version from backupd",
       {host_entry("h-2")},
       {{"vm-e", true, "7.1"}},
       {"Failed to add VM 'vm-d'(vm-d): it has no disk.\n"}},
  };
  for (const Row& row : rows) {
    // Every row gets a valid compression option, so only the entries differ.
    Job_Ptr j = job(row.entries, {{"compression", "ZSTD"}});
    cloudos::Backup_Executor ex(*j);
    Log_Capture log;
    ASSERT_TRUE(ex.init()) << row.name << log.dump();
    EXPECT_TRUE(ex.resolve_entries()) << row.name;
    ASSERT_EQ(row.queued.size(), ex.entries().size()) << row.name;
    for (std::size_t i = 0; i < row.queued.size(); ++i) {
      EXPECT_EQ(row.queued[i].vm, ex.entries()[i].instance_id_) << row.name;
      EXPECT_EQ(row.queued[i].valid, ex.entries()[i].valid_) << row.name << " " << row.queued[i].vm;
      EXPECT_EQ(row.queued[i].lib_version, ex.entries()[i].lib_version_) << row.name;
    }
    for (const std::string& line : row.errors) EXPECT_TRUE(log.has(LM_ERROR, line)) << row.name << ": " << line;
  }
}

// A selection that names VMs none of which can be backed up fails the job,
// one line per VM saying why; a selection that names none succeeds.
TEST_F(Backup_Executor_Test, ASelectionWithNothingToBackUpFailsUnlessItIsEmpty) {
  // Exposes the protected execute_i so a whole run can be called directly with a null argument.
  struct Run : cloudos::Backup_Executor {
    using Backup_Executor::Backup_Executor;
    using Backup_Executor::execute_i;
  };
  struct Row {
    std::string name;
    json::Array entries;
    bool ok;
    std::vector<std::string> lines;
  } rows[] = {
      {"a VM that does not exist", {vm_entry("vm-gone")}, false, {"Not backed up: VM 'vm-gone': it doesn't exist.\n"}},
      {"a VM without disks and an unknown type",
       {vm_entry("vm-d"), json::Object{{"type", "Disk"}, {"instance_id", "x-1"}, {"user_id", "user-1"}}},
       false,
       {"Not backed up: VM 'vm-d'(vm-d): it has no disk.\n", "Not backed up: entry 'x-1': unknown type 'Disk'.\n"}},
      {"an empty selection", {}, true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Job_Ptr j = job(row.entries, {{"compression", "ZSTD"}});
    Run ex(*j);
    Log_Capture log;
    EXPECT_EQ(row.ok, ex.execute_i(nullptr)) << log.dump();
    // "No VM to backup." is logged in every row, the empty selection included, although only the
    // rows with entries fail.
    EXPECT_TRUE(log.has(LM_ERROR, "No VM to backup.\n")) << log.dump();
    for (const std::string& line : row.lines) EXPECT_TRUE(log.has(LM_ERROR, line)) << line << log.dump();
  }
}

TEST_F(Backup_Executor_Test, OptionsSetThreadsRatesAndCompression) {
  // Each row gives the expected thread count, rate per servant and compression, or the expected
  // error line. h-1 yields three VMs, so parallel_vms 8 gives 3 threads and the default gives 2. A
  // job rate of 1000 split over 3 is 333.3, expected as 334, a rounded-up share; split over 2 it
  // is 500. "NONE" and "" both give COMPR_AUTO. An unknown name or a missing member fails, as do
  // parallel_vms 17 and parallel_disks_per_vm 6.
  struct Row {
    std::string name;
    json::Object options;
    std::uint64_t rate;
    bool ok;
    int threads;
    std::uint64_t rate_each;
    int compression;
    std::string error;
  } rows[] = {
      {"three VMs, parallel_vms 8", {{"compression", "ZSTD"}, {"parallel_vms", 8}}, 1000, true, 3, 334, COMPR_ZSTD, ""},
      {"three VMs, the default", {{"compression", "LZOP"}}, 1000, true, 2, 500, COMPR_LZOP, ""},
      {"no compression asked", {{"compression", "NONE"}}, 0, true, 2, 0, COMPR_AUTO, ""},
      {"the pool's own compression", {{"compression", ""}}, 0, true, 2, 0, COMPR_AUTO, ""},
      {"a misspelt compression", {{"compression", "ZTSD"}}, 0, false, 0, 0, 0,
       "Failed to parse CloudOS job options: unknown compression 'ZTSD'.\n"},
      {"missing compression", {}, 0, false, 0, 0, 0,
       "Failed to parse CloudOS job options: JSON member 'compression' not exist in JSON!\n"},
      {"parallel_vms out of limits", {{"compression", "ZSTD"}, {"parallel_vms", 17}}, 0, false, 0, 0, 0,
       "Option parallel_vms exceeded limits.\n"},
      {"parallel_disks_per_vm out of limits", {{"compression", "ZSTD"}, {"parallel_disks_per_vm", 6}}, 0,
       false, 0, 0, 0, "Option parallel_disks_per_vm exceeded limits.\n"},
  };
  for (const Row& row : rows) {
    Job_Ptr j = job({host_entry("h-1")}, row.options, row.rate);
    cloudos::Backup_Executor ex(*j);
    Log_Capture log;
    ASSERT_TRUE(ex.init() && ex.resolve_entries()) << row.name;
    EXPECT_EQ(row.ok, ex.resolve_options()) << row.name << log.dump();
    if (!row.ok) {
      EXPECT_TRUE(log.has(LM_ERROR, row.error)) << row.name << log.dump();
      continue;
    }
    EXPECT_EQ(row.threads, ex.threads()) << row.name;
    const Client_IO_Base::Options& o = ex.client_io_options();
    EXPECT_EQ(row.compression, o.compression_method) << row.name;
    // A job without a rate has no rate control to check.
    if (row.rate != 0) {
      ASSERT_EQ(1u, o.rate_controls.size());
      EXPECT_EQ(row.rate_each, o.rate_controls[0].max_bytes_per_second) << row.name;
    }
    // Every servant's options carry the access key and the pool URL from the backupd seed.
    EXPECT_EQ("key-1", o.extra.at("X-Access-Key"));
    EXPECT_EQ("file://" + dir_.path() + "/pool", o.extra.at(Client_IO_Base::POOL_ROOT_OPTION));
    EXPECT_EQ(2, o.d2t_access_mode);
  }
}

// The executor with its history in view.
struct Backup_Executor_Peek : cloudos::Backup_Executor {
  using cloudos::Backup_Executor::Backup_Executor;
  // Exposes the history records that handle_vm_result appends to.
  const json::Value& histories() const { return histories_; }
};

// Every VM that ends is in the job's result: a success with its sizes and
// the type it took, a failure with its outcome and the first error that
// caused it (the servant's "error", or why no result came).
TEST_F(Backup_Executor_Test, ResultsCountOnlyWhenCompleteAndFailuresSayWhy) {
  // No entries are needed: handle_vm_result is fed servant replies directly, and each call must
  // add exactly one history record.
  Job_Ptr j = job({}, {{"compression", "ZSTD"}});
  Backup_Executor_Peek ex(*j);
  // Wraps a result as a successful JSON-RPC response.
  auto reply = [](const json::Value& result) {
    auto r = std::make_shared<JSON_RPC_Response>();
    r->result() = result;
    return std::static_pointer_cast<JSON_RPC_Object>(r);
  };
  json::Value good = {{"code", 0}, {"storage_size", 1}, {"source_size", 2}, {"set_size", 3},
                      {"host_id", "h-1"}, {"host_name", "cvk-1"}, {"vm_id", "vm-a"}, {"vm_name", "vm-a"},
                      {"alerts", json::Array()}, {"backup_type", "FULL"}};
  // Variants of the good result: a failure with the servant's error, a failure without one, a
  // result with no code and one with no vm_name.
  json::Value failed = good;
  failed["code"] = 1;
  failed["error"] = "Failed to create snapshot 'quorvel3-1' of image 'rbd/a': Permission denied.";
  json::Value failed_silent = good;
  failed_silent["code"] = 1;
  failed_silent.erase("error");
  json::Value no_code = good;
  no_code.erase("code");
  json::Value no_name = good;
  no_name.erase("vm_name");
  // A failure keeps the servant's error word for word, and a failure without one is recorded with
  // "the servant logged no error". A missing code still counts as failed. A missing vm_name makes
  // the result unrecognized: it is logged once, with the parse error in the record. A JSON-RPC
  // error records its message and logs its errno. Only the good result succeeds, with its backup
  // type and set size.
  struct Row {
    std::shared_ptr<JSON_RPC_Object> reply;
    Task_Base::Error code;
    json::Value record;  // the members the history record must hold; null: none added
    const char* log_line;
  } rows[] = {
      {reply(failed), Task_Base::CODE_FAILED,
       {{"vm_id", "vm-a"}, {"vm_name", "vm-a"}, {"host_name", "cvk-1"}, {"succeeded", false}, {"outcome", "failed"},
        {"error", "Failed to create snapshot 'quorvel3-1' of image 'rbd/a': Permission denied."}},
       nullptr},
      {reply(failed_silent), Task_Base::CODE_FAILED,
       {{"vm_id", "vm-a"}, {"outcome", "failed"}, {"error", "the servant logged no error"}}, nullptr},
      {reply(no_code), Task_Base::CODE_FAILED, {{"vm_id", "vm-a"}, {"outcome", "failed"}}, nullptr},
      {reply(no_name), Task_Base::CODE_FAILED,
       {{"outcome", "failed"}, {"error", "unrecognized result: JSON member 'vm_name' not exist in JSON!"}},
       "Unrecognized CloudOS VM backup response: JSON member 'vm_name' not exist in JSON!.\n"},
      {std::make_shared<JSON_RPC_Error>(json::Value("vm-a"), -32603, "Servant of task vm-a died without answering: signal 9."),
       Task_Base::CODE_FAILED,
       {{"vm_id", "vm-a"}, {"outcome", "failed"}, {"error", "Servant of task vm-a died without answering: signal 9."}},
       "JSON-RPC request returned errno -32603: Servant of task vm-a died without answering: signal 9.\n"},
      {reply(good), Task_Base::CODE_SUCCESS,
       {{"vm_id", "vm-a"}, {"succeeded", true}, {"outcome", "succeeded"}, {"backup_type", "FULL"}, {"set_size", 3}},
       nullptr},
  };
  std::size_t records = 0;
  for (const Row& row : rows) {
    Log_Capture log;
    EXPECT_EQ(row.code, ex.handle_vm_result(row.reply)) << row.record;
    if (row.log_line != nullptr) EXPECT_EQ(1u, log.count(LM_ERROR, row.log_line)) << log.dump();
    ASSERT_TRUE(ex.histories().is_array());
    // One record per call, whatever the outcome.
    ASSERT_EQ(++records, ex.histories().size()) << row.record;
    const json::Value& got = ex.histories().back();
    // Only the members listed in the row are compared; the record may hold more.
    for (const auto& kv : row.record.items()) EXPECT_EQ(kv.value(), got[kv.key()]) << kv.key() << " in " << got;
  }
}

// A restore entry for one VM from set-1; disks is added only when given, so a test can also pass a
// value that is not an array.
json::Object restore_entry(const std::string& vm, const std::string& host = "h-1",
                           const json::Value& disks = json::Value()) {
  json::Object entry{{"source_host_id", host}, {"source_host_name", "cvk"}, {"source_vm_id", vm},
                     {"source_vm_name", vm}, {"source_user_id", "user-1"}, {"catalog_uuid", "set-1"}};
  if (!disks.is_null()) entry["disks"] = disks;
  return entry;
}

// The restore's preparation: options before entries, and every problem with
// an entry fails the whole job.
TEST_F(Backup_Executor_Test, RestorePreparationChecksOptionsThenEveryEntry) {
  // The options a restore accepts: an original restore over the VM with a 64 KiB write buffer.
  const json::Object good{{"original_restore", true}, {"overwrite_vm", true}, {"write_buffer_size", 65536}};
  json::Object no_key = restore_entry("vm-a");
  no_key.erase("catalog_uuid");
  // Any option problem stops the row before the entries are read. Each disk list is checked for a
  // disk the VM lacks (d-c2 belongs to vm-c), for being empty or not an array, for a repeated id
  // and for an id that is not a string. Mixed storage versions across entries, an nfs disk among
  // those restored, a VM without disks and a missing catalog_uuid each make resolve_entries fail.
  struct Row {
    std::string name;
    json::Object options;
    json::Array entries;
    bool options_ok;
    bool entries_ok;
    std::string error;
    std::string lib_version;
    std::vector<std::string> disks;
  } rows[] = {
      {"one VM on one storage version", good, {restore_entry("vm-a")}, true, true, "", "V3"},
      {"one disk of the VM", good, {restore_entry("vm-a", "h-1", json::Array{"d-a2"})}, true, true, "", "V3",
       {"d-a2"}},
      // Only the disks named need storage a restore can write.
      {"the VM's disk on onestor, not the other", good, {restore_entry("vm-c", "h-1", json::Array{"d-c2"})}, true,
       true, "", "V3", {"d-c2"}},
      {"a disk the VM does not have", good, {restore_entry("vm-a", "h-1", json::Array{"d-a1", "d-c2"})}, true,
       false, "Failed to restore CloudOS VM 'vm-a' id 'vm-a': it has no disk 'd-c2'.\n", ""},
      {"no disk named", good, {restore_entry("vm-a", "h-1", json::Array{})}, true, false,
       "Failed to restore CloudOS VM 'vm-a' id 'vm-a': JSON member 'disks' must be an array of 1 to 256 disk "
       "ids.\n", ""},
      {"a disk named twice", good, {restore_entry("vm-a", "h-1", json::Array{"d-a1", "d-a1"})}, true, false,
       "Failed to restore CloudOS VM 'vm-a' id 'vm-a': JSON member 'disks' names disk 'd-a1' twice.\n", ""},
      {"disks not a list", good, {restore_entry("vm-a", "h-1", "d-a1")}, true, false,
       "Failed to restore CloudOS VM 'vm-a' id 'vm-a': JSON member 'disks' must be an array of 1 to 256 disk "
       "ids.\n", ""},
      {"a disk id that is not text", good, {restore_entry("vm-a", "h-1", json::Array{7})}, true, false,
       "Failed to restore CloudOS VM 'vm-a' id 'vm-a': JSON member 'disks' holds 7, not a disk id.\n", ""},
      {"not overwriting", {{"original_restore", true}, {"overwrite_vm", false}, {"write_buffer_size", 65536}},
       {restore_entry("vm-a")}, false, false,
       "CloudOS currently only support original resotre while overwriting VM.\n", ""},
      {"write buffer out of limits",
       {{"original_restore", true}, {"overwrite_vm", true}, {"write_buffer_size", 1024}},
       {restore_entry("vm-a")}, false, false, "Option write_buffer_size exceeded limits.\n", ""},
      {"a missing option", {{"original_restore", true}, {"overwrite_vm", true}}, {restore_entry("vm-a")}, false,
       false, "Failed to resolve CloudOS job options: JSON member 'write_buffer_size' not exist in JSON!\n", ""},
      {"two storage versions", good, {restore_entry("vm-a"), restore_entry("vm-b")}, true, false,
       "Not support to restore VM that has disks with difference onestor version.\n", ""},
      {"a disk on other storage", good, {restore_entry("vm-c")}, true, false,
       "Failed to prepare disks: not support to restore disks to storage that is not onestor, DISK=d-c1, "
       "VM=vm-c, SERVER_TYPE=nfs, SERVER_ID=stor-3.\n", ""},
      {"a VM without disks", good, {restore_entry("vm-d", "h-2")}, true, false,
       "Failed to restore CloudOS VM: VM 'vm-d' id 'vm-d' has no disks to restore.\n", ""},
      {"an entry without its set", good, {no_key}, true, false,
       "Failed to parse CluodOS job definition: JSON member 'catalog_uuid' not exist in JSON!\n", ""},
  };
  for (const Row& row : rows) {
    Job_Ptr j = job(row.entries, row.options);
    cloudos::Restore_Executor ex(*j);
    Log_Capture log;
    ASSERT_TRUE(ex.init()) << row.name << log.dump();
    ASSERT_EQ(row.options_ok, ex.resolve_options()) << row.name << log.dump();
    // Entries are resolved only after the options pass; a row whose options fail also expects
    // entries_ok to be false.
    if (row.options_ok) {
      EXPECT_EQ(row.entries_ok, ex.resolve_entries()) << row.name << log.dump();
    }
    if (!row.error.empty()) {
      EXPECT_TRUE(log.has(LM_ERROR, row.error)) << row.name << log.dump();
    }
    // The remaining checks apply only to rows whose single entry was accepted.
    if (!row.entries_ok) continue;
    ASSERT_EQ(1u, ex.entries().size());
    const cloudos::Restore_Params& p = ex.entries()[0];
    EXPECT_EQ(row.lib_version, p.lib_version_);
    EXPECT_EQ(row.disks, p.disks_) << row.name;
    // The servant gets the same list.
    cloudos::Restore_Params sent;
    // Dumping the params and loading them back must give the same disk list, including the empty
    // list when the entry named no disks.
    json::Object record = p.dump();
    ASSERT_TRUE(sent.load(record)) << row.name;
    EXPECT_EQ(row.disks, sent.disks_) << row.name;
    // An original restore targets the same VM and host it was backed up from.
    EXPECT_EQ(p.source_vm_id_, p.target_vm_id_);
    EXPECT_EQ(p.source_host_id_, p.target_host_id_);
    // A restore uses one thread, and compression stays COMPR_AUTO since the restore options name
    // none.
    EXPECT_EQ(1, ex.threads());
    EXPECT_EQ(COMPR_AUTO, ex.client_io_options().compression_method);
  }
}

}  // namespace
