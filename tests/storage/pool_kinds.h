// The kinds of backup pool the backend suite runs on, each with what a
// test needs beyond the pool client: a fresh pool of its own, and a way to
// damage what the kind stores. "file" runs everywhere; "rados" needs the
// test cluster (CLOUDOS_TEST_CEPH_CONF) and uses a namespace of its own in
// its "rbd" pool; "s3" needs the cluster's gateway (CLOUDOS_TEST_S3_*) and
// uses a prefix of its own in the test bucket.
#ifndef TESTS_STORAGE_POOL_KINDS_H
#define TESTS_STORAGE_POOL_KINDS_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/storage/client_io_ex.h"

class Pool_Kind {
 public:
  virtual ~Pool_Kind() = default;
  // "" when the kind can run here, else why not.
  virtual std::string unavailable() const = 0;
  // A new, empty pool's URL and the options that reach it.
  virtual std::string url() const = 0;
  virtual Client_IO_Base::Options options() const = 0;
  // Shortens the stored item `item` (a name listed by list_stored) to
  // `size` bytes, or flips the byte at `offset` (modulo the item's size).
  void truncate(const std::string& item, std::uint64_t size);
  void flip_byte(const std::string& item, std::uint64_t offset);
  // The same pool with the cluster's or service's credentials refused,
  // and with an endpoint that accepts and never answers ("" when the kind
  // has no endpoint).
  virtual std::string refused_url(Client_IO_Base::Options& options) const { return ""; }
  virtual std::string hanging_url(Client_IO_Base::Options& options, int port) const { return ""; }
  // A pool URL whose pool, bucket or directory does not exist.
  virtual std::string missing_url() const = 0;

  // "file", "rados", ...
  static std::vector<std::string> names();
  static std::unique_ptr<Pool_Kind> make(const std::string& name);

 protected:
  // Reads item `item` whole, lets `change` alter its bytes, stores them back.
  virtual void rewrite(const std::string& item, const std::function<void(std::string&)>& change) = 0;
};

#endif
