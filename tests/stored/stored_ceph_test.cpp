// Verify, the damaged mark and NBD on the lab's cluster: a damaged object
// of a full set found by verify marks the chain; the restore of the
// incremental set built on it is refused before any disk is touched, and
// the next incremental backup of the VM runs full, saying why. Each disk
// served over NBD at a set equals the disk's snapshot of that set.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backup/restore_fixture.h"

namespace {

class Stored_Ceph_Test : public VM_Restore_Test {
 protected:
  // Serves disk `disk` of set `set` of `vm` over NBD and copies it whole to
  // a file; its bytes.
  std::vector<char> export_over_nbd(const std::string& resource, const Lab_VM& vm, const std::string& set,
                                    const std::string& disk) {
    const std::string sock = lab_->dir + "/nbd-" + set + "-" + disk + ".sock";
    const std::string copy = lab_->dir + "/nbd-" + set + "-" + disk + ".raw";
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execl(lab_->cloudosctl.c_str(), lab_->cloudosctl.c_str(), "sets", "serve-nbd", "--config",
              lab_->agent_config.c_str(), "--resource-uuid", resource.c_str(), "--host-id", vm.host_id.c_str(),
              "--vm-id", vm.id.c_str(), "--set-uuid", set.c_str(), "--disk", disk.c_str(), "--socket", sock.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string uri = "nbd+unix:///?socket=" + sock;
    int rc = -1;
    for (int i = 0; i < 600 && rc != 0; ++i) {
      if (std::filesystem::exists(sock)) rc = Lab::run("/usr/bin/nbdcopy", {uri, copy});
      if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(0, rc) << "nbdcopy of " << uri;
    std::ifstream in(copy, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  int cloudosctl(const std::vector<std::string>& args) {
    std::vector<std::string> all{"sets"};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"--config", lab_->agent_config});
    return Lab::run(lab_->cloudosctl, all);
  }
};

TEST_F(Stored_Ceph_Test, ADamagedSetIsNotRestoredNorABaseAndNbdServesEachSnapshot) {
  if (lab_ == nullptr) GTEST_SKIP();
  const std::string res = "res-stored";
  const Lab_VM& vm = lab_->vm("vm-1");
  json::Value full = backup(res + "-f", res, "vm-1", JOB_DEF_SUBTYPE_FULL);
  ASSERT_TRUE(full.is_object());
  Contents at_full = contents("vm-1", full["snapshot_id"]);
  write(vm.disks[0].image, 1 << 20, 1 << 20, 'q');
  json::Value inc = backup(res + "-i", res, "vm-1", JOB_DEF_SUBTYPE_INCREMENTAL);
  ASSERT_EQ("INCREMENTAL", inc["backup_type"]);
  Contents at_inc = contents("vm-1", inc["snapshot_id"]);

  // Every disk over NBD, at each set, is its snapshot.
  for (const Lab_Disk& disk : vm.disks) {
    SCOPED_TRACE(disk.id);
    EXPECT_TRUE(export_over_nbd(res, vm, full["set_uuid"], disk.id) == at_full[disk.image]);
    EXPECT_TRUE(export_over_nbd(res, vm, inc["set_uuid"], disk.id) == at_inc[disk.image]);
  }

  // A whole verify finds nothing, and the newest set restores to its
  // snapshot; then one flipped byte in the full set.
  ASSERT_EQ(0, cloudosctl({"verify", "--resource-uuid", res}));
  {
    std::vector<std::string> out;
    ASSERT_EQ(0, Lab::run(lab_->cloudosctl, {"sets", "verify", "--config", lab_->agent_config, "--resource-uuid", res,
                                             "--host-id", vm.host_id, "--vm-id", "vm-1", "--against-snapshot",
                                             "--ceph-conf", lab_->ceph_conf},
                          &out));
    std::string text;
    for (const std::string& line : out) text += line + "\n";
    json::Value result = json::Value::parse(text);
    json::Value compared;
    for (const json::Value& set : result["sets"]) {
      if (set["set_uuid"] == inc["set_uuid"]) compared = set["against_snapshot"];
    }
    ASSERT_EQ(vm.disks.size(), compared.size()) << text;
    for (const json::Value& disk : compared) EXPECT_EQ("equal", disk["outcome"]) << disk;
  }
  const json::Value& piece = full["pieces"][0];
  std::string file = lab_->pool_dir + "/" + full["uri"].get<std::string>() + "/" + piece["path"].get<std::string>();
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(bytes.size(), 4096u) << file;
  bytes[bytes.size() / 2] ^= 0x40;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_EQ(1, cloudosctl({"verify", "--resource-uuid", res, "--host-id", vm.host_id, "--vm-id", "vm-1"}));
  EXPECT_TRUE(std::filesystem::exists(file)) << "verify never removes an object";

  const std::string full_id = full["set_uuid"], inc_id = inc["set_uuid"];
  {
    Log_Capture log;
    Contents before = contents("vm-1");
    bool ok = true;
    restore(restore_params(res + "-r", res, "vm-1", inc_id), &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(logged(log, "from set " + inc_id + ": set " + inc_id + " is damaged (verify found bad objects in set " +
                                full_id + ", which it builds on)."))
        << log.dump();
    expect_contents("vm-1", before, "the disks before the refused restore");
  }
  {
    Log_Capture log;
    json::Value next = backup(res + "-i2", res, "vm-1", JOB_DEF_SUBTYPE_INCREMENTAL);
    EXPECT_EQ("FULL", next["backup_type"]);
    bool said = false;
    for (const Log_Capture::Line& line : log.lines()) {
      said |= line.text.find("The newest backup set is not taken as the base of an incremental backup: set " +
                             inc_id + " is damaged") != std::string::npos;
    }
    EXPECT_TRUE(said) << log.dump();
  }
}

}  // namespace
