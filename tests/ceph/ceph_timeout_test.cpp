// Bounded waits on the micro cluster: the operation timeouts a connection
// gets by default (and their override), and a read of a frozen OSD that
// fails instead of waiting forever.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "ceph_fixture.h"
#include "framework/ceph/rados_connection.h"

namespace {

const std::uint64_t K = 1024, M = K * K;

using Ceph_Timeout_Test = Ceph_Fixture;

TEST_F(Ceph_Timeout_Test, a_connection_bounds_every_wait_unless_the_configuration_says_otherwise) {
  struct Row {
    json::Object overrides;
    const char* mount;
    const char* mon_op;
    const char* osd_op;
  } rows[] = {
      {{}, "30", "60", "120"},
      {{{"rados_osd_op_timeout", "5"}}, "30", "60", "5"},
      {{{"client_mount_timeout", "7"}, {"rados_mon_op_timeout", "0"}}, "7", "0", "120"},
  };
  for (const Row& row : rows) {
    json::Object options = config_.options();
    for (const auto& kv : row.overrides) options[kv.first] = kv.second;
    auto connection = ceph::details::Rados_Connection::connect("admin", options, false);
    ASSERT_TRUE(connection);
    std::string mount, mon_op, osd_op;
    ASSERT_TRUE(connection->option("client_mount_timeout", mount));
    ASSERT_TRUE(connection->option("rados_mon_op_timeout", mon_op));
    ASSERT_TRUE(connection->option("rados_osd_op_timeout", osd_op));
    EXPECT_EQ(row.mount, mount) << json::dump(row.overrides);
    EXPECT_EQ(row.mon_op, mon_op) << json::dump(row.overrides);
    EXPECT_EQ(row.osd_op, osd_op) << json::dump(row.overrides);
  }
}

// Stops (SIGSTOP) the cluster's OSD for its lifetime.
class Frozen_OSD {
 public:
  explicit Frozen_OSD(const std::string& conf_path) {
    std::string dir = conf_path.substr(0, conf_path.rfind('/'));
    std::ifstream in(dir + "/run/osd.0.pid");
    long pid = 0;
    in >> pid;
    pid_ = static_cast<pid_t>(pid);
    frozen_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0;
  }
  ~Frozen_OSD() {
    if (frozen_) ::kill(pid_, SIGCONT);
  }
  bool frozen() const { return frozen_; }

 private:
  pid_t pid_ = 0;
  bool frozen_ = false;
};

TEST_F(Ceph_Timeout_Test, a_read_from_a_frozen_osd_fails_with_etimedout) {
  std::string name = new_image(4 * M);
  {
    ceph::Ceph_Image image;
    ASSERT_TRUE(client_->open_image(name, image, false));
    write_all(image, 0, pattern(64 * K, 1));
    write_all(image, 2 * M, pattern(64 * K, 2));
  }
  json::Object options = config_.options();
  options["rados_osd_op_timeout"] = "2";
  ceph::Ceph_Client client("admin", options);
  ceph::Ceph_Snapshot head;
  ASSERT_TRUE(client.open_snapshot("ceph://" + name, head, true));
  std::vector<char> buffer(64 * K);
  ASSERT_EQ(ssize_t(buffer.size()), head.read(0, buffer.size(), buffer.data()));
  ssize_t r = 0;
  {
    Frozen_OSD osd(conf_path_);
    ASSERT_TRUE(osd.frozen()) << "no OSD pid file next to " << conf_path_;
    // Another object than the one read above, and one that exists, so
    // that neither a cache nor the object map answers for the OSD.
    r = head.read(2 * M, buffer.size(), buffer.data());
  }
  EXPECT_EQ(-ETIMEDOUT, r);
}

}  // namespace
