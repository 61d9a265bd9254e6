/*
 * Provides the shared setup for the Ceph integration tests. Each test first connects client.admin
 * to the cluster named by CLOUDOS_TEST_CEPH_CONF, or is skipped when it is unset. new_image
 * records every image it makes in images_, and TearDown later opens each one, removes its
 * snapshots and then the image. write_all and read_back wrap single writes and chunked reads in
 * gtest assertions. pattern and sha256 make reproducible test data and compact digests for
 * comparing whole images.
 */
#include "ceph_fixture.h"

#include <cstdlib>
#include <random>

#include <openssl/evp.h>

#include "framework/util/strings.h"

void Ceph_Fixture::SetUp() {
  const char* conf = std::getenv("CLOUDOS_TEST_CEPH_CONF");
  // GTEST_SKIP returns from SetUp, leaving client_ null. images_ is then empty, so TearDown never
  // touches client_.
  if (conf == nullptr || *conf == '\0') GTEST_SKIP() << "CLOUDOS_TEST_CEPH_CONF is not set";
  conf_path_ = conf;
  // The client id "admin" makes [client.admin] sections of the file apply.
  ASSERT_TRUE(config_.load(conf_path_, "admin"));
  client_.reset(new ceph::Ceph_Client("admin", config_));
  ASSERT_TRUE(client_->connect());
}

void Ceph_Fixture::TearDown() {
  for (const std::string& name : images_) {
    ceph::Ceph_Image image;
    // An image that cannot be opened is skipped without a report, e.g. one whose creation failed.
    if (!client_->open_image(name, image, false)) continue;
    std::vector<std::string> snaps;
    image.list_snapshot(snaps);
    // Snapshots go first because RBD does not remove an image that still has snapshots.
    for (const std::string& s : snaps) image.remove_snapshot(s);
    image.close();
    EXPECT_TRUE(client_->remove_image(name)) << name;
  }
}

std::string Ceph_Fixture::new_image(std::uint64_t size, int order) {
  // A UUID keeps names apart across tests and runs. The name is recorded even if creation fails;
  // TearDown then skips it.
  std::string name = "rbd/ceph-test-" + uuid_string();
  EXPECT_TRUE(client_->create_image(name, size, order)) << name;
  images_.push_back(name);
  return name;
}

void Ceph_Fixture::write_all(ceph::Ceph_Image& image, std::uint64_t offset, const std::vector<char>& data) {
  // A fatal assertion here returns only from write_all; the calling test goes on.
  ASSERT_EQ(ssize_t(data.size()), image.write(offset, data.size(), data.data()));
}

std::vector<char> Ceph_Fixture::read_back(const std::string& image, const std::string& snapshot,
                                          std::uint64_t offset, std::uint64_t length) {
  ceph::Ceph_Snapshot view;
  std::string uri = "ceph://" + image + (snapshot.empty() ? "" : "@" + snapshot);
  EXPECT_TRUE(client_->open_snapshot(uri, view, true)) << uri;
  std::vector<char> data(length);
  std::uint64_t done = 0;
  while (done < length) {
    // Reads at most 1 MiB per call. The loop stops at the first failed or empty read.
    ssize_t r = view.read(offset + done, size_t(std::min<std::uint64_t>(length - done, 1 << 20)), &data[done]);
    EXPECT_GT(r, 0) << uri << " at " << offset + done;
    if (r <= 0) break;
    done += std::uint64_t(r);
  }
  // Truncating to the bytes read makes a short read show as a size mismatch, not as trailing
  // zeros.
  data.resize(done);
  return data;
}

std::vector<char> pattern(std::uint64_t length, std::uint64_t seed) {
  std::vector<char> data(length);
  std::mt19937_64 rng(seed);
  // Each 64-bit draw fills 8 bytes, low byte first. So the same seed gives the same bytes, and a
  // shorter length gives a prefix of a longer one.
  for (std::uint64_t i = 0; i < length; i += 8) {
    std::uint64_t v = rng();
    for (std::uint64_t j = 0; j < 8 && i + j < length; ++j) data[i + j] = char(v >> (8 * j));
  }
  return data;
}

std::string sha256(const std::vector<char>& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // One-shot digest; n becomes 32 for SHA-256, so the hex text is 64 characters.
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}
