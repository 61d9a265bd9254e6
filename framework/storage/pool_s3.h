// A backup pool in a bucket of an S3 service: "s3://BUCKET[/PREFIX]". The
// object named N is the key PREFIX/N.key() (N.key() without a prefix). The
// service, keys and limits come from the pool's options (POOL_OPTIONS):
//   endpoint         "http[s]://host[:port]" (required; path-style requests)
//   region           signing region (default "us-east-1")
//   access_key       (required)
//   secret_key_file  file holding the secret key (required; read once at
//                    connect into wiped memory, never shown)
//   ca_file          PEM bundle trusted for https instead of the system's
//   insecure         true: https without certificate checks (explicit only)
//   object_lock_days each object kept under Object Lock (COMPLIANCE) for
//                    this many days; the bucket must have Object Lock
//   part_size_mib    upload part size, 5 to 5120 (default 8)
//   timeout_seconds  connect timeout and the longest stall of a transfer
//                    (default 30)
//
// Writing: an object of one part is one PUT; a larger one is a multipart
// upload whose parts go out as they fill, completed at commit and aborted
// when the writer is abandoned, so the key exists only once it is whole.
// no_replace, on a bucket without versioning: the writer first claims the
// name by creating PREFIX/N.key() + "/" with If-None-Match: * (the one
// atomic test the service offers), checks the key is free, writes it and
// drops the claim. On a versioned bucket (every Object Lock bucket), where
// the service ignores If-None-Match, the writer checks the key is free,
// writes, then lists the key's versions: the oldest one since the last
// delete marker wins, and a loser deletes its own version (not yet locked:
// retention is set only on the winner, after the check). docs/pools.md
// tells the whole scheme.
//
// Reading: a HEAD gives the size (and the version or ETag every later
// ranged GET is pinned to); reads are ranged GETs of io_size() bytes at
// most, and a reply shorter or longer than asked is an error.
//
// Removing: on a versioned bucket every version and delete marker of the
// key is deleted (a plain DELETE would only hide it); a version under
// Object Lock fails the removal with its retain-until date.
//
// One backend, reader or writer is used by one thread at a time; each
// reader and writer has its own connection to the service.
#ifndef FRAMEWORK_STORAGE_POOL_S3_H
#define FRAMEWORK_STORAGE_POOL_S3_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/json/json.h"
#include "framework/storage/pool_backend.h"
#include "framework/storage/s3_client.h"

class S3_Pool_Backend : public Pool_Backend {
 public:
  static constexpr std::size_t IO_SIZE = 8u << 20;

  // What the pool URL and its options say.
  struct Config {
    S3_Client::Settings settings;
    std::string bucket;
    std::string prefix;  // without a trailing '/'; empty for the bucket's root
    std::size_t part_size = 8u << 20;
    int object_lock_days = 0;
    bool versioned = false;  // found at connect
  };

  // Reads `url` and the pool's options (with the secret key file) into
  // `config` without contacting the service; false with `error`.
  static bool configure(const std::string& url, const json::Value& pool_options, Config& config,
                        std::string& error);

  // Also checks that the bucket exists and answers to the keys, whether it
  // is versioned and, with object_lock_days, that it has Object Lock.
  bool connect(const std::string& url, const Client_IO_Base::Options& options) override;
  std::unique_ptr<Pool_Object_Reader> open_read(const Pool_Object_Name& name,
                                                std::uint64_t offset, std::uint64_t length,
                                                std::uint64_t& size) override;
  std::unique_ptr<Pool_Object_Writer> open_write(const Pool_Object_Name& name) override;
  bool remove(const Pool_Object_Name& name) override;
  // The keys below the prefix, and the multipart uploads not yet completed
  // or aborted there (listed as "<key> (upload)").
  bool list_stored(std::vector<std::string>& names) override;
  std::size_t io_size() const override { return IO_SIZE; }

  const Config& config() const { return config_; }
  // The key of object `name` in the bucket.
  std::string key_of(const Pool_Object_Name& name) const;

 private:
  bool probe_bucket_i();

  Config config_;
  std::unique_ptr<S3_Client> client_;
};

#endif
