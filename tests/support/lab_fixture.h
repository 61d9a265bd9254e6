// The lab as the integration tests stand on it: one `scripts/lab up` per
// test process, on the test suite's Ceph cluster (CLOUDOS_TEST_CEPH_CONF)
// with images of its own, in a temporary directory; `scripts/lab down` when
// the process exits. The lab's lab.json (docs/lab.md) is read into the
// members below, and the agent configuration is installed, so that the
// module's records and clients find the lab's backupd and paths.
//
// Tests that change an image put it back with restore_images() when they
// need the lab's own content.
#ifndef TESTS_SUPPORT_LAB_FIXTURE_H
#define TESTS_SUPPORT_LAB_FIXTURE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/ceph/ceph_client.h"
#include "framework/ceph/ceph_config.h"
#include "framework/json/json.h"

struct Lab_Disk {
  std::string id;
  std::string name;
  std::string image;  // "rbd/<image>"
  std::uint64_t size = 0;
};

struct Lab_VM {
  std::string id;
  std::string name;
  std::string user_id;
  std::string host_id;
  std::string host_name;
  std::vector<Lab_Disk> disks;
};

class Lab {
 public:
  // The process's lab, brought up on first use; null when there is no test
  // cluster (`why` says so) or the lab cannot start (`why` has its output).
  static Lab* get(std::string& why);

  const Lab_VM& vm(const std::string& id) const;
  // A client.admin connection to the lab's cluster.
  ceph::Ceph_Client& ceph() { return *ceph_; }
  // Runs `program` with `args`; its exit status, stdout lines in `out`.
  static int run(const std::string& program, const std::vector<std::string>& args,
                 std::vector<std::string>* out = nullptr,
                 const std::map<std::string, std::string>& env = {});

  json::Value desc;  // lab.json
  std::string dir;
  std::string agent_config;
  std::string access_key;
  std::string host_uuid;
  std::string agent_uuid;
  std::string ceph_conf;
  std::string pool_uuid;
  std::string pool_url;
  std::string pool_dir;
  std::string source_id;
  std::string backupd_host;
  int backupd_port = 0;
  int sim_port = 0;
  std::string cloudos_job;
  std::string cloudosctl;
  std::string module;
  std::vector<Lab_VM> vms;

 private:
  bool up_i(std::string& why);
  bool read_i(std::string& why);

  std::unique_ptr<ceph::Ceph_Client> ceph_;
  ceph::Ceph_Config ceph_config_;
};

#endif
