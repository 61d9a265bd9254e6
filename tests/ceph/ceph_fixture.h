// Integration fixture on the micro Ceph cluster named by
// CLOUDOS_TEST_CEPH_CONF (skipped when unset): a connected client.admin,
// fresh images in pool "rbd" removed with their snapshots afterwards, and
// helpers for test data.
#ifndef TESTS_CEPH_CEPH_FIXTURE_H
#define TESTS_CEPH_CEPH_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/ceph/ceph_client.h"
#include "framework/ceph/ceph_config.h"

class Ceph_Fixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates "rbd/<unique name>" of `size` bytes with 2^order-byte objects.
  std::string new_image(std::uint64_t size, int order = 20);

  // Writes `data` at `offset` of the open image, asserting success.
  static void write_all(ceph::Ceph_Image& image, std::uint64_t offset, const std::vector<char>& data);
  // Reads [offset, offset + length) of the image's head, or of its
  // snapshot `snapshot`, with a fresh handle.
  std::vector<char> read_back(const std::string& image, const std::string& snapshot, std::uint64_t offset,
                              std::uint64_t length);

  std::string conf_path_;
  ceph::Ceph_Config config_;
  std::unique_ptr<ceph::Ceph_Client> client_;
  std::vector<std::string> images_;
};

// `length` bytes that differ with `seed` and with the position.
std::vector<char> pattern(std::uint64_t length, std::uint64_t seed);
// SHA-256 of the bytes, in hex.
std::string sha256(const std::vector<char>& data);

#endif
