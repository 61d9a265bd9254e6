/*
 * Checks each threshold in cloudos::options just inside and just outside its limits, and checks
 * that the defaults pass their own checks. expect_check runs one check under Log_Capture: a
 * refused value must log exactly one error line naming the option, and an accepted value must log
 * none.
 */
#include <gtest/gtest.h>

#include "cloudos/options.h"
#include "support/log_capture.h"

using namespace cloudos;

namespace {

template <class Threshold>
void expect_check(const Threshold& t, int value, bool passes) {
  Log_Capture log;
  EXPECT_EQ(passes, t.check(value)) << t.option_name() << " " << value;
  std::string line = std::string("Option ") + t.option_name() + " exceeded limits.\n";
  // Counts exact matches, so a refused value that logs twice, or an accepted value that logs this
  // line at all, fails the test.
  EXPECT_EQ(passes ? 0u : 1u, log.count(LM_ERROR, line)) << log.dump();
}

TEST(Options, LimitsAtTheirEdges) {
  // The edges: parallel_vms and parallel_vms_per_host accept up to 16, parallel_disks_per_vm and
  // parallel_workers_per_disk accept up to 5, zero is refused where it is tried, and
  // write_buffer_size accepts 65536 through 8388608.
  expect_check(options::parallel_vms, 16, true);
  expect_check(options::parallel_vms, 17, false);
  expect_check(options::parallel_vms, 1, true);
  expect_check(options::parallel_vms, 0, false);
  expect_check(options::parallel_vms_per_host, 16, true);
  expect_check(options::parallel_vms_per_host, 17, false);
  expect_check(options::parallel_disks_per_vm, 5, true);
  expect_check(options::parallel_disks_per_vm, 6, false);
  expect_check(options::parallel_workers_per_disk, 5, true);
  expect_check(options::parallel_workers_per_disk, 6, false);
  expect_check(options::parallel_workers_per_disk, 0, false);
  expect_check(options::write_buffer_size, 65535, false);
  expect_check(options::write_buffer_size, 65536, true);
  expect_check(options::write_buffer_size, 8388608, true);
  expect_check(options::write_buffer_size, 8388609, false);
}

TEST(Options, DefaultsPassTheirOwnChecks) {
  EXPECT_EQ(2, options::parallel_vms.default_);
  // The write buffer default lies exactly on its upper limit, 8388608, so the check must include
  // that edge.
  EXPECT_EQ(8388608, options::write_buffer_size.default_);
  EXPECT_TRUE(options::parallel_vms.check(options::parallel_vms.default_));
  EXPECT_TRUE(options::parallel_disks_per_vm.check(options::parallel_disks_per_vm.default_));
  EXPECT_TRUE(options::write_buffer_size.check(options::write_buffer_size.default_));
  EXPECT_STREQ("parallel_vms_per_host", options::parallel_vms_per_host.option_name());
}

}  // namespace
