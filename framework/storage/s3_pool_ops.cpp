/*
 * Implements the shared S3 pool helpers: digest and hex formatting, ETag unquoting, Object Lock
 * date text, and the requests that read a key's state or remove one version. Each request is built
 * by request_for, which fills in the pool's bucket, and is sent with S3_Client::call. A failed
 * Reply becomes a message through failure, so callers report refusals, missing buckets and missing
 * objects in the same way. list_versions pages through the bucket's version listing with the key
 * as prefix, follows the service's key and version-id markers, and stops once the listing moves
 * past the key.
 */
#include "framework/storage/s3_pool_ops.h"

#include <ctime>

#include <openssl/evp.h>

#include "framework/storage/s3_xml.h"
#include "framework/util/strings.h"

namespace s3_pool {
namespace {

// Caps list_versions at this many pages. With max-keys 1000 per page, that allows about a million
// entries before it gives up with "too many versions".
const int MAX_LISTING_PAGES = 1000;

}  // namespace

std::string md5_of(const char* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // length receives the digest size, 16 bytes for MD5, and that size sets the length of the
  // returned string.
  EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string hex(const std::string& bytes) {
  static const char* const HEX = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    unsigned char u = static_cast<unsigned char>(c);
    // Each byte becomes two characters, high nibble first: 0xA5 gives "a5".
    out += HEX[u >> 4];
    out += HEX[u & 0xF];
  }
  return out;
}

std::string unquote(std::string etag) {
  // Only a value with a quote at each end is trimmed. A lone quote or an unquoted tag comes back
  // unchanged.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

// "2026-12-14T18:52:37Z": now plus `days`.
std::string retain_until(int days) {
  // days is scaled to seconds as time_t before the add, so large counts do not overflow int: 30
  // days adds 2,592,000 seconds.
  std::time_t at = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  // Broken-down UTC time, which matches the trailing Z in the format.
  gmtime_r(&at, &tm);
  char text[32];
  // The text is 20 characters plus the terminator, well inside the 32-byte buffer.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The message for a failed request on `key` (empty: the bucket): a missing
// bucket or object and a refusal said plainly, anything else as the reply.
std::string failure(const Config& config, const std::string& what, const std::string& key,
                    const Reply& reply) {
  const std::string where = S3_Client::shown(config.bucket, key);
  const std::string code = reply.code();
  // NoSuchBucket is checked first because it is also a 404 and would otherwise be reported as a
  // missing object.
  if (reply.status == 404 && code == "NoSuchBucket") {
    return "bucket \"" + config.bucket + "\" does not exist at " + config.settings.endpoint;
  }
  // A 404 with no parsed code counts as a missing object, since HEAD replies carry no body.
  if (reply.status == 404 && !key.empty() && (code.empty() || code == "NoSuchKey")) {
    return what + " " + where + ": no such object";
  }
  if (reply.status == 403) {
    return what + " " + where + ": access denied (" + reply.describe() +
           "); check the pool's access_key and secret_key_file";
  }
  std::string text = what + " " + where + " failed: " + reply.describe();
  // The attempt count appears only when the client made more than one attempt.
  if (reply.attempts > 1) text += " (after " + std::to_string(reply.attempts) + " attempts)";
  return text;
}

Request request_for(const Config& config, const std::string& method, const std::string& key) {
  Request request;
  request.method = method;
  request.bucket = config.bucket;
  request.key = key;
  return request;
}

// HEAD of `key`: 1 there, 0 missing, -1 on error (in `error`).
int head(S3_Client& client, const Config& config, const std::string& key, Reply& reply,
         std::string& error) {
  // The whole Reply goes back to the caller, so it can read the headers of a found object.
  reply = client.call(request_for(config, "HEAD", key));
  if (reply.ok()) return 1;
  // Any 404, including one for a missing bucket, reads as missing here. Only other failures
  // produce an error.
  if (reply.status == 404) return 0;
  error = failure(config, "HEAD", key, reply);
  return -1;
}

// The versions and delete markers of exactly `key`, newest first; false
// with `error`.
bool list_versions(S3_Client& client, const Config& config, const std::string& key,
                   std::vector<Version>& versions, std::string& error) {
  versions.clear();
  std::string key_marker, version_marker;
  for (int page = 0; page < MAX_LISTING_PAGES; ++page) {
    // An empty key makes the request address the bucket itself.
    Request request = request_for(config, "GET", "");
    // The prefix narrows the listing to keys that start with `key`. It still returns longer keys
    // such as key + ".tmp", which the loop below skips.
    request.query = {{"versions", ""}, {"prefix", key}, {"max-keys", "1000"}};
    // Markers are set only after a truncated page, so the first request starts at the beginning of
    // the listing.
    if (!key_marker.empty()) {
      request.query.emplace_back("key-marker", key_marker);
      request.query.emplace_back("version-id-marker", version_marker);
    }
    Reply reply = client.call(request);
    if (!reply.ok()) {
      error = failure(config, "list versions of", key, reply);
      return false;
    }
    bool past_key = false;
    for (const s3_xml::Element& e : s3_xml::elements(reply.body, {"Version", "DeleteMarker"})) {
      std::string name, id;
      if (!s3_xml::text(e.inner, "Key", name) || !s3_xml::text(e.inner, "VersionId", id)) {
        error = "list versions of " + S3_Client::shown(config.bucket, key) +
                ": the service's reply lacks a Key or VersionId";
        return false;
      }
      if (name != key) {
        // Keys are listed in order: the first one after `key` ends its versions.
        if (name > key) past_key = true;
        continue;
      }
      // Newest-first order comes from the service's listing order; nothing is sorted here.
      versions.push_back({id, e.name == "DeleteMarker"});
    }
    std::string truncated;
    s3_xml::text(reply.body, "IsTruncated", truncated);
    // Stopping once past_key is set avoids fetching pages that hold only longer keys.
    if (truncated != "true" || past_key) return true;
    if (!s3_xml::text(reply.body, "NextKeyMarker", key_marker) ||
        !s3_xml::text(reply.body, "NextVersionIdMarker", version_marker) || key_marker.empty()) {
      error = "list versions of " + S3_Client::shown(config.bucket, key) +
              ": a truncated listing without its next marker";
      return false;
    }
    // When the next marker names another key, all of `key`'s versions are already collected. For
    // example, key "a" with next marker "a/b" ends here.
    if (key_marker != key) return true;
  }
  error = "list versions of " + S3_Client::shown(config.bucket, key) + ": too many versions";
  return false;
}

// Deletes one version of `key`; a version under Object Lock is named with
// its retain-until date.
bool delete_version(S3_Client& client, const Config& config, const std::string& key,
                    const std::string& version, std::string& error) {
  Request request = request_for(config, "DELETE", key);
  request.query = {{"versionId", version}};
  Reply reply = client.call(request);
  // A 404 means the version is already gone. That counts as success, so repeated deletes agree.
  if (reply.ok() || reply.status == 404) return true;
  if (reply.status == 403) {
    // A 403 may come from Object Lock, so a HEAD of the same version reads its retention headers
    // to name the lock in the message.
    Request ask = request_for(config, "HEAD", key);
    ask.query = {{"versionId", version}};
    Reply info = client.call(ask);
    std::string until = info.header("x-amz-object-lock-retain-until-date");
    // Without a retain-until header, the refusal falls through to the generic access-denied
    // message from failure.
    if (!until.empty()) {
      error = "cannot remove " + S3_Client::shown(config.bucket, key) + ": it is under Object Lock (" +
              log_text(info.header("x-amz-object-lock-mode"), 32) + ") until " + log_text(until, 64) +
              "; the service refused (" + reply.describe() + ")";
      return false;
    }
  }
  error = failure(config, "DELETE version of", key, reply);
  return false;
}

}  // namespace s3_pool
