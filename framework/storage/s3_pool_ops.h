// What the s3:// pool's backend, readers and writers share: the requests
// they make in common (HEAD, a key's versions, deleting one version), the
// messages for failed requests, and the hashes the service checks.
#ifndef FRAMEWORK_STORAGE_S3_POOL_OPS_H
#define FRAMEWORK_STORAGE_S3_POOL_OPS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/storage/pool_s3.h"
#include "framework/storage/s3_client.h"

namespace s3_pool {

using Config = S3_Pool_Backend::Config;
using Request = S3_Client::Request;
using Reply = S3_Client::Reply;

const std::size_t MIB = 1u << 20;

// The raw MD5 of `size` bytes, and bytes in lower-case hex.
std::string md5_of(const char* data, std::size_t size);
std::string hex(const std::string& bytes);
// An ETag without its quotes.
std::string unquote(std::string etag);
// "2026-12-14T18:52:37Z": now plus `days`.
std::string retain_until(int days);

// The message for a failed request on `key` (empty: the bucket): a missing
// bucket or object and a refusal said plainly, anything else as the reply.
std::string failure(const Config& config, const std::string& what, const std::string& key,
                    const Reply& reply);
Request request_for(const Config& config, const std::string& method, const std::string& key);

// HEAD of `key`: 1 there, 0 missing, -1 on error (in `error`).
int head(S3_Client& client, const Config& config, const std::string& key, Reply& reply,
         std::string& error);

struct Version {
  std::string id;
  bool marker = false;  // a delete marker
};
// The versions and delete markers of exactly `key`, newest first; false
// with `error`.
bool list_versions(S3_Client& client, const Config& config, const std::string& key,
                   std::vector<Version>& versions, std::string& error);
// Deletes one version of `key`; a version under Object Lock is named with
// its retain-until date.
bool delete_version(S3_Client& client, const Config& config, const std::string& key,
                    const std::string& version, std::string& error);

// A reader of `length` bytes of `key` from `offset`, pinned to `version`
// (versioned bucket) or else to `etag`; `size` is the object's.
std::unique_ptr<Pool_Object_Reader> open_reader(const Config& config, const std::string& key,
                                                std::uint64_t size, const std::string& version,
                                                const std::string& etag, std::uint64_t offset,
                                                std::uint64_t length);
// A writer of a new object `key` (see pool_s3.h for how it commits).
std::unique_ptr<Pool_Object_Writer> open_writer(const Config& config, const std::string& key);

}  // namespace s3_pool

#endif
