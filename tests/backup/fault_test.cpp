// Real faults on the lab, each checked for what it must not lose: a servant
// killed mid-backup and mid-restore, backupd down at commit time, a storage
// cluster that refuses the login and a platform that answers garbage.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "backup/job_fixture.h"
#include "cloudos/servant/vm_backup.h"
#include "cloudos/servant/vm_restore.h"
#include "framework/ceph/ceph_image.h"
#include "framework/storage/client_io_ex.h"
#include "framework/storage/image_block_reader.h"

namespace {

// The servant processes a job process started.
std::vector<pid_t> servants_of(pid_t job) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    std::string line, name;
    pid_t parent = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("PPid:", 0) == 0) parent = static_cast<pid_t>(std::stol(line.substr(5)));
    }
    if (name == "cloudos-servant" && parent == job) found.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
  }
  ::closedir(dir);
  return found;
}

bool process_gone(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    std::size_t close = text.rfind(')');
    if (close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool logged(const Log_Capture& log, const std::string& part) {
  for (const Log_Capture::Line& line : log.lines()) {
    if (line.text.find(part) != std::string::npos) return true;
  }
  return false;
}

class Fault_Test : public Backup_Job_Test {
 protected:
  // Every pool file that is a finished object (not a temporary one).
  std::set<std::string> finished_objects() {
    std::set<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(lab_->pool_dir)) {
      std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.find(".part-") == std::string::npos) found.insert(e.path().string());
    }
    return found;
  }
  std::map<std::string, std::vector<char>> contents(const std::string& vm_id, const std::string& snapshot = "") {
    std::map<std::string, std::vector<char>> c;
    for (const Lab_Disk& disk : lab_->vm(vm_id).disks) c[disk.image] = read_image(disk.image, snapshot, disk.size);
    return c;
  }
  void fill(const std::string& vm_id, char seed) {
    for (const Lab_Disk& disk : lab_->vm(vm_id).disks) {
      ceph::Ceph_Image img;
      ASSERT_TRUE(lab_->ceph().open_image(disk.image, img, false));
      std::vector<char> data(disk.size);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(seed + i * 3 + (i >> 16));
      ASSERT_EQ(static_cast<ssize_t>(data.size()), img.write(0, data.size(), data.data()));
    }
  }
  std::vector<std::string> rollback_snaps(const std::string& vm_id) {
    std::vector<std::string> found;
    for (const Lab_Disk& disk : lab_->vm(vm_id).disks) {
      for (const std::string& s : snapshots(disk.image)) {
        if (s.rfind("rollback-quorvel3-", 0) == 0) found.push_back(s);
      }
    }
    return found;
  }
  // Fills the VM's disks with bytes that do not compress, so that a
  // rate-limited copy of them takes seconds.
  void fill_random(const std::string& vm_id) {
    std::mt19937_64 random(42);
    for (const Lab_Disk& disk : lab_->vm(vm_id).disks) {
      ceph::Ceph_Image img;
      ASSERT_TRUE(lab_->ceph().open_image(disk.image, img, false));
      std::vector<std::uint64_t> data(disk.size / 8);
      for (std::uint64_t& word : data) word = random();
      ASSERT_EQ(static_cast<ssize_t>(disk.size), img.write(0, disk.size, reinterpret_cast<const char*>(data.data())));
    }
  }
  bool part_file_exists() {
    for (const auto& e : std::filesystem::recursive_directory_iterator(lab_->pool_dir)) {
      if (e.path().filename().string().find(".part-") != std::string::npos) return true;
    }
    return false;
  }
  // Writes a restore job definition of `vm` from set `set_uuid`, without
  // retries and limited to `rate` bytes per second; its path.
  std::string restore_definition(const std::string& id, const std::string& resource, const Lab_VM& vm,
                                 const std::string& set_uuid, std::uint64_t rate) {
    json::Value def = read_json(std::string(CLOUDOS_SOURCE_DIR) + "/docs/samples/restore-job.json");
    def["id"] = id;
    def["host"] = lab_->host_uuid;
    def["agents"] = json::Array{lab_->agent_uuid};
    def["retry"] = {{"count", 0}, {"interval", 1}};
    def["max_rate_limits"] = json::Array{{{"max_bytes_per_second", rate}}};
    def["source"]["id"] = resource;
    def["source"]["pool_uuid"] = lab_->pool_uuid;
    def["source"]["entries"] = json::Array{{{"source_host_id", vm.host_id}, {"source_host_name", vm.host_name},
                                            {"source_vm_id", vm.id}, {"source_vm_name", vm.name},
                                            {"source_user_id", vm.user_id}, {"catalog_uuid", set_uuid}}};
    std::string path = lab_->dir + "/jobs/test-" + id + ".json";
    std::ofstream(path) << def.dump(2);
    return path;
  }
  // Runs `definition` and kills its servant with SIGKILL in the middle of
  // its work: at the second progress report (a report comes at least every
  // few hundred milliseconds) that finds the VM running with its work
  // sized and `working` true. The job's exit code.
  int job_with_servant_killed(const std::string& definition, const std::function<bool()>& working,
                              Outcome* out = nullptr) {
    bool killed = false;
    int seen = 0;
    Outcome o = job(definition, [&](const json::Value& e, pid_t pid) {
      if (killed || e.value("event", "") != "progress" || e.value("state", "") != "RUNNING" ||
          e.value("total_bytes", std::uint64_t(0)) == 0 || !working() || ++seen < 2) {
        return;
      }
      for (pid_t servant : servants_of(pid)) {
        ::kill(servant, SIGKILL);
        killed = true;
      }
    });
    EXPECT_TRUE(killed) << "the job ended before its servant could be killed";
    if (out != nullptr) *out = o;
    return o.exit_code;
  }
};

// A servant killed while it copies: no set, no finished object of the
// run; the next run removes the killed run's snapshots and succeeds.
TEST_F(Fault_Test, AServantKilledMidBackupCommitsNothingAndTheNextRunSucceeds) {
  fill_random("vm-2");
  std::map<std::string, std::vector<std::string>> before;
  for (const Lab_Disk& disk : lab_->vm("vm-2").disks) before[disk.image] = snapshots(disk.image);
  std::set<std::string> objects = finished_objects();
  // Slow enough that the kill lands during the copy; no retry of the task.
  json::Value slow = {{"id", "job-kill-b"},
                      {"source", {{"id", "res-kill-b"}, {"entries", json::Array{{{"type", "VirtualMachine"},
                                                                                  {"instance_id", "vm-2"},
                                                                                  {"user_id", "user-1"}}}}}},
                      {"retry", {{"count", 0}, {"interval", 1}}},
                      {"max_rate_limits", json::Array{{{"max_bytes_per_second", 2 << 20}}}}};
  EXPECT_EQ(1, job_with_servant_killed(definition("backup_full", slow), [this] { return part_file_exists(); }));
  EXPECT_TRUE(sets("res-kill-b", "vm-2").empty());
  // What carries a final name is whole: every record reads back and checks.
  for (const std::string& file : finished_objects()) {
    if (objects.count(file) != 0) continue;
    Client_IO_Ex io;
    ASSERT_TRUE(io.connect("file://" + std::filesystem::path(file).parent_path().string(), Client_IO_Base::Options()));
    ASSERT_TRUE(io.open("/" + std::filesystem::path(file).filename().string(), Client_IO::MODE_READ)) << io.error();
    Image_Block_Reader reader(io);
    EXPECT_TRUE(reader.read_blocks_align(4 << 20, [](const char*, std::uint64_t, std::uint64_t) { return true; }))
        << file << ": " << reader.error();
  }
  // The killed run's snapshots: there after it, not before.
  std::map<std::string, std::vector<std::string>> killed_snaps;
  bool leftover = false;
  for (const auto& image : before) {
    for (const std::string& s : snapshots(image.first)) {
      if (std::find(image.second.begin(), image.second.end(), s) == image.second.end()) {
        killed_snaps[image.first].push_back(s);
        leftover = true;
      }
    }
  }
  EXPECT_TRUE(leftover) << "the killed run's snapshots should still be there";

  json::Value again = slow;
  again.erase("max_rate_limits");
  again["id"] = "job-kill-b2";
  std::string path = definition("backup_full", again);
  // The definition file keeps the lab's rate limit unless it is replaced.
  json::Value def = read_json(path);
  def["max_rate_limits"] = json::Array();
  std::ofstream(path) << def.dump(2);
  Outcome o = job(path);
  ASSERT_EQ(0, o.exit_code);
  json::Array rows = sets("res-kill-b", "vm-2");
  ASSERT_EQ(1u, rows.size());
  // The killed run's snapshots are gone; the new run's kept one is there.
  for (const auto& image : before) {
    std::vector<std::string> now = snapshots(image.first);
    for (const std::string& s : killed_snaps[image.first]) {
      EXPECT_EQ(now.end(), std::find(now.begin(), now.end(), s)) << image.first << " still has " << s;
    }
    EXPECT_NE(now.end(), std::find(now.begin(), now.end(), rows[0]["snapshot_id"].get<std::string>())) << image.first;
  }
}

// A servant killed while it restores leaves half-written disks and its
// rollback snapshots; the next restore rolls back to them first, so even
// when that restore fails too the disks end as they were before both.
TEST_F(Fault_Test, AServantKilledMidRestoreIsRolledBackByTheNextAttempt) {
  ::setenv("CLOUDOS_RESTORE_POWER_POLL_SECONDS", "0", 1);
  ::setenv("CLOUDOS_RESTORE_PIECE_PAUSE_MS", "0", 1);
  cloudos::Backup_Params bp = params("kill-r-f", "res-kill-r", "vm-2", JOB_DEF_SUBTYPE_FULL);
  bool ok = false;
  json::Value result = run(bp, &ok);
  ASSERT_TRUE(ok) << result;
  json::Value set = sets("res-kill-r", "vm-2")[0];
  auto at_backup = contents("vm-2", set["snapshot_id"]);
  fill("vm-2", 'e');
  auto before = contents("vm-2");
  // A running VM: the killed restore leaves it off, and the next attempt
  // must remember that it ran.
  set_domain_state("vm-2", "running");

  const Lab_VM& vm = lab_->vm("vm-2");
  std::string path = restore_definition("job-kill-r", "res-kill-r", vm, set["set_uuid"], 2 << 20);
  Outcome killed;
  // The pause after each piece holds the restore between its writes long
  // enough for the kill (the copy itself takes well under a report).
  ::setenv("CLOUDOS_RESTORE_PIECE_PAUSE_MS", "20000", 1);
  EXPECT_EQ(1, job_with_servant_killed(path, [this] { return !rollback_snaps("vm-2").empty(); }, &killed));
  ::setenv("CLOUDOS_RESTORE_PIECE_PAUSE_MS", "0", 1);
  {
    // The job says what the killed servant left behind.
    std::string said;
    for (const std::string& line : killed.err) said += line + "\n";
    for (const json::Value& e : killed.events) said += e.dump() + "\n";
    EXPECT_NE(std::string::npos, said.find("The restore of VM vm-2 was cut off while it restored the disks")) << said;
  }
  EXPECT_FALSE(rollback_snaps("vm-2").empty());
  EXPECT_FALSE(contents("vm-2") == before) << "the killed restore should have written";
  EXPECT_NE("running", domain_state("vm-2")) << "the killed restore should have stopped the VM";

  // The next attempt fails (one of its objects is damaged): the disks come
  // back to their content before the killed restore.
  std::string file;
  for (const json::Value& piece : set["pieces"]) {
    if (piece.value("object", "") == vm.disks[1].id) {
      file = lab_->pool_dir + "/" + set["uri"].get<std::string>() + piece["path"].get<std::string>();
      break;
    }
  }
  std::string saved;
  {
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    saved = all.str();
  }
  ASSERT_GT(saved.size(), 1024u);
  std::string bad = saved;
  bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x33);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bad;
  cloudos::Restore_Params rp = restore_params("kill-r-2", "res-kill-r", "vm-2", set["set_uuid"]);
  Log_Capture log;
  {
    cloudos::VM_Restore worker(rp);
    json::Value r;
    EXPECT_FALSE(worker.restore(r));
  }
  EXPECT_TRUE(logged(log, "of an interrupted restore: rolling back to it first.\n")) << log.dump();
  EXPECT_TRUE(logged(log, "ran before restore job job-kill-r was interrupted")) << log.dump();
  EXPECT_TRUE(contents("vm-2") == before) << "the disks should be as before the killed restore";
  EXPECT_TRUE(rollback_snaps("vm-2").empty());
  EXPECT_EQ("running", domain_state("vm-2")) << "the VM ran before the killed restore";

  // With the object whole again, the restore succeeds.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << saved;
  {
    cloudos::VM_Restore worker(rp);
    json::Value r;
    EXPECT_TRUE(worker.restore(r)) << r;
  }
  EXPECT_TRUE(contents("vm-2") == at_backup);
  EXPECT_TRUE(rollback_snaps("vm-2").empty());
  EXPECT_EQ("running", domain_state("vm-2"));
  set_domain_state("vm-2", "poweroff");
}

// Two jobs on one VM, in two processes: while a restore job runs, a backup
// and a second restore of the same VM fail at once with the lock's message,
// take no snapshot and write nothing; the first restore ends as if alone.
TEST_F(Fault_Test, ABackupOrRestoreOfAVMARestoreHoldsFailsAtOnce) {
  ::setenv("CLOUDOS_RESTORE_POWER_POLL_SECONDS", "0", 1);
  ::setenv("CLOUDOS_RESTORE_PIECE_PAUSE_MS", "0", 1);
  cloudos::Backup_Params bp = params("two-f", "res-two", "vm-1", JOB_DEF_SUBTYPE_FULL);
  bool ok = false;
  json::Value result = run(bp, &ok);
  ASSERT_TRUE(ok) << result;
  json::Value set = sets("res-two", "vm-1")[0];
  auto at_backup = contents("vm-1", set["snapshot_id"]);
  fill("vm-1", 't');
  const Lab_VM& vm = lab_->vm("vm-1");
  // Slow enough (the stored 13 MiB at 1 MiB/s) for progress reports
  // (every 5 s) to come while it writes.
  std::string path = restore_definition("job-two-r", "res-two", vm, set["set_uuid"], 1 << 20);

  bool tried = false;
  std::vector<std::string> snaps_during;
  Outcome o = job(path, [&](const json::Value& e, pid_t) {
    if (tried || e.value("event", "") != "progress" || e.value("state", "") != "RUNNING" ||
        rollback_snaps("vm-1").empty()) {
      return;
    }
    tried = true;
    snaps_during = snapshots(vm.disks[0].image);
    const std::string busy = "VM " + vm.name + " is being backed up or restored by job job-two-r.\n";
    {
      Log_Capture log;
      bool done = true;
      json::Value r = run(params("two-b", "res-two", "vm-1", JOB_DEF_SUBTYPE_FULL), &done);
      EXPECT_FALSE(done) << r;
      EXPECT_TRUE(logged(log, busy)) << log.dump();
    }
    {
      cloudos::Restore_Params rp = restore_params("two-r2", "res-two", "vm-1", set["set_uuid"]);
      Log_Capture log;
      cloudos::VM_Restore worker(rp);
      json::Value r;
      EXPECT_FALSE(worker.restore(r)) << r;
      EXPECT_TRUE(logged(log, busy)) << log.dump();
    }
    EXPECT_EQ(snaps_during, snapshots(vm.disks[0].image)) << "a refused job took or removed a snapshot";
  });
  auto said = [&] {
    std::string text;
    for (const std::string& line : o.err) text += line + "\n";
    for (const json::Value& e : o.events) text += e.dump() + "\n";
    return text;
  };
  EXPECT_TRUE(tried) << "the restore ended before the other jobs could try\n" << said();
  EXPECT_EQ(0, o.exit_code) << said();
  EXPECT_TRUE(contents("vm-1") == at_backup);
  EXPECT_TRUE(rollback_snaps("vm-1").empty());
}

// backupd killed while the chunks are copied: the run fails clearly at its
// commit, and once backupd runs again a later run succeeds.
TEST_F(Fault_Test, BackupdDownAtCommitFailsTheRunAndALaterRunSucceeds) {
  std::string pid_file = lab_->dir + "/run/backupd.pid";
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // Its command line and environment, to start it again as the lab did.
  std::vector<std::string> argv;
  {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) argv.push_back(arg);
  }
  ASSERT_FALSE(argv.empty());

  Log_Hook log;
  bool killed = false;
  log.hook = [&](const std::string& line) {
    if (!killed && line.find("Finished backup chunk") != std::string::npos) {
      killed = true;
      ::kill(pid, SIGKILL);
    }
  };
  cloudos::Backup_Params p = params("bd-1", "res-bd", "vm-1", JOB_DEF_SUBTYPE_FULL);
  bool ok = true;
  json::Value result = run(p, &ok);
  ASSERT_TRUE(killed);
  EXPECT_FALSE(ok);
  EXPECT_EQ(1, result["code"]);
  EXPECT_TRUE(logged(log, "Failed to commit catalog for CloudOS VM 'web-01'.\n")) << log.dump();
  ASSERT_TRUE(process_gone(pid, 10));

  // backupd again, on the same port, database and seed.
  pid_t again = ::fork();
  if (again == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDONLY);
    int out = ::open((lab_->dir + "/log/backupd.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(&a[0]);
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ASSERT_GT(again, 0);
  std::ofstream(pid_file, std::ios::trunc) << again << "\n";
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    JSON_RESTful_Client client;
    Upstream_JSON_RESTful_Client::setup(client, lab_->backupd_host, lab_->backupd_port, false, lab_->access_key);
    HTTP_Request request("GET", "/d2/r/catalog/cloudos/catalogs", false);
    request.append_query("resource_uuid", "res-bd");
    request.append_query("host_id", "host-1");
    request.append_query("vm_id", "vm-1");
    json::Value reply;
    up = client.get(request, &reply);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << "backupd did not come back";
  EXPECT_TRUE(sets("res-bd", "vm-1").empty());

  cloudos::Backup_Params later = params("bd-2", "res-bd", "vm-1", JOB_DEF_SUBTYPE_FULL);
  result = run(later, &ok);
  EXPECT_TRUE(ok) << result;
  EXPECT_EQ(1u, sets("res-bd", "vm-1").size());
}

// The storage cluster refusing the login and the platform answering
// garbage or errors: the run fails with the reason, nothing committed.
TEST_F(Fault_Test, PlatformFaultsFailTheRunClearly) {
  struct Row {
    const char* name;
    json::Value fault;
    const char* message;
  } rows[] = {
      {"OneStor refuses the login",
       {{"method", "POST"}, {"path", "/api/v1/auth/login"}, {"status", 401},
        {"body", {{"code", 401}, {"message", "bad credentials"}}}, {"times", -1}},
       "Failed to login into OneStor server"},
      {"UCA describes the VM with garbage",
       {{"method", "GET"}, {"path", "/uca/compute/v3.0/domain/describe"}, {"status", 200},
        {"body", "<html>garbage"}, {"times", -1}},
       ""},
      {"UCA answers 503 to every disk",
       {{"method", "GET"}, {"path", "/uca/storage/v2.0/disk/describe"}, {"status", 503},
        {"body", "busy"}, {"times", -1}},
       ""},
  };
  JSON_RESTful_Client sim;
  ASSERT_TRUE(sim.reset("127.0.0.1", lab_->sim_port, false));
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string resource = "res-pf-" + std::to_string(n++);
    HTTP_Request add("POST", "/_sim/faults", false);
    ASSERT_TRUE(sim.post(add, &row.fault, nullptr));
    Log_Capture log;
    bool ok = true;
    json::Value result = run(params("pf-" + resource, resource, "vm-1", JOB_DEF_SUBTYPE_FULL), &ok);
    HTTP_Request clear("DELETE", "/_sim/faults", false);
    EXPECT_TRUE(sim.send(clear, nullptr, nullptr, nullptr));
    EXPECT_FALSE(ok);
    EXPECT_EQ(1, result["code"]);
    if (*row.message != '\0') {
      EXPECT_TRUE(logged(log, row.message)) << log.dump();
    }
    EXPECT_FALSE(log.lines().empty());
    EXPECT_TRUE(sets(resource, "vm-1").empty());
  }
}

// Eight VMs backed up and restored by one job each, all at once: every
// restored disk equals its backup.
TEST_F(Fault_Test, EightVMsBackedUpAndRestoredInParallel) {
  ::setenv("CLOUDOS_RESTORE_POWER_POLL_SECONDS", "0", 1);
  ::setenv("CLOUDOS_RESTORE_PIECE_PAUSE_MS", "0", 1);
  const int n = 8;
  const std::uint64_t size = 8 << 20;
  JSON_RESTful_Client sim;
  ASSERT_TRUE(sim.reset("127.0.0.1", lab_->sim_port, false));
  json::Value saved;
  ASSERT_TRUE(sim.get("/_sim/state", &saved));
  json::Value state = saved;
  std::vector<std::string> images;
  json::Array backup_entries, restore_entries;
  std::string prefix = "rbd/" + lab_->desc["name"].get<std::string>() + "-par-";
  for (int i = 1; i <= n; ++i) {
    std::string id = "vm-p" + std::to_string(i), image = prefix + std::to_string(i);
    ASSERT_TRUE(lab_->ceph().create_image(image, size)) << image;
    images.push_back(image);
    ceph::Ceph_Image img;
    ASSERT_TRUE(lab_->ceph().open_image(image, img, false));
    std::vector<char> data(size);
    for (std::size_t b = 0; b < data.size(); ++b) data[b] = static_cast<char>((b * 31 + i * 7) ^ (b >> 9));
    ASSERT_EQ(static_cast<ssize_t>(size), img.write(0, size, data.data()));
    state["uca"]["vms"].push_back(
        {{"InstanceId", id}, {"DomainName", "par-" + std::to_string(i)}, {"HostId", "host-1"}, {"UserId", "user-1"},
         {"DomainState", i % 2 == 0 ? "running" : "poweroff"}, {"OsType", "linux"},
         {"Disks", json::Array{{{"DiskId", "disk-p" + std::to_string(i)}, {"DiskName", "par-" + std::to_string(i) + "-sys"},
                                {"DiskPath", image}, {"Size", 8}, {"SizeUnit", "MiB"}, {"ServerId", "stor-1"},
                                {"StoragePool", "rbd"}}}}});
    backup_entries.push_back({{"type", "VirtualMachine"}, {"instance_id", id}, {"user_id", "user-1"}});
  }
  HTTP_Request put("PUT", "/_sim/state", false);
  ASSERT_TRUE(sim.send(put, &state, nullptr, nullptr));

  std::string backup_def = definition(
      "backup_full", {{"id", "job-par-b"},
                      {"source", {{"id", "res-par"}, {"entries", backup_entries}}},
                      {"options", {{"parallel_vms", n}, {"parallel_vms_per_host", n}}}});
  Outcome o = job(backup_def);
  EXPECT_EQ(0, o.exit_code) << [&] { std::string t; for (auto& l : o.err) t += l + "\n"; return t; }();
  std::map<std::string, std::vector<char>> want;
  for (int i = 1; i <= n; ++i) {
    std::string id = "vm-p" + std::to_string(i);
    JSON_RESTful_Client client;
    Upstream_JSON_RESTful_Client::setup(client, lab_->backupd_host, lab_->backupd_port, false, lab_->access_key);
    HTTP_Request request("GET", "/d2/r/catalog/cloudos/catalogs", false);
    request.append_query("resource_uuid", "res-par");
    request.append_query("host_id", "host-1");
    request.append_query("vm_id", id);
    json::Value reply;
    ASSERT_TRUE(client.get(request, &reply));
    ASSERT_FALSE(reply["rows"].empty()) << id;
    const json::Value& row = reply["rows"][0];
    want[images[i - 1]] = read_image(images[i - 1], row["snapshot_id"], size);
    restore_entries.push_back({{"source_host_id", "host-1"}, {"source_host_name", "cvk-01"}, {"source_vm_id", id},
                               {"source_vm_name", "par-" + std::to_string(i)}, {"source_user_id", "user-1"},
                               {"catalog_uuid", row["set_uuid"]}});
    ceph::Ceph_Image img;
    ASSERT_TRUE(lab_->ceph().open_image(images[i - 1], img, false));
    std::vector<char> junk(size, static_cast<char>('0' + i));
    ASSERT_EQ(static_cast<ssize_t>(size), img.write(0, size, junk.data()));
  }
  json::Value def = read_json(std::string(CLOUDOS_SOURCE_DIR) + "/docs/samples/restore-job.json");
  def["id"] = "job-par-r";
  def["host"] = lab_->host_uuid;
  def["agents"] = json::Array{lab_->agent_uuid};
  def["source"]["id"] = "res-par";
  def["source"]["pool_uuid"] = lab_->pool_uuid;
  def["source"]["entries"] = restore_entries;
  def["options"]["parallel_vms"] = n;
  def["options"]["parallel_vms_per_host"] = n;
  std::string restore_def = lab_->dir + "/jobs/test-job-par-r.json";
  std::ofstream(restore_def) << def.dump(2);
  o = job(restore_def);
  EXPECT_EQ(0, o.exit_code) << [&] { std::string t; for (auto& l : o.err) t += l + "\n"; return t; }();
  for (const std::string& image : images) {
    EXPECT_TRUE(read_image(image, "", size) == want[image]) << image;
  }

  EXPECT_TRUE(sim.send(put, &saved, nullptr, nullptr));
  for (const std::string& image : images) {
    EXPECT_EQ(0, Lab::run("/usr/bin/rbd", {"-c", lab_->ceph_conf, "snap", "purge", "--no-progress", image}));
    EXPECT_TRUE(lab_->ceph().remove_image(image));
  }
}

}  // namespace
