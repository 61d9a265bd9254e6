#include "framework/storage/pool_s3.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/storage/s3_pool_ops.h"
#include "framework/storage/s3_xml.h"
#include "framework/storage/s3_xml.h"
#include "framework/util/strings.h"

using namespace s3_pool;

namespace {

// Size cap of the secret key file; reading one byte more than this shows when the file is larger
// than the cap even though fstat passed.
const std::size_t MAX_SECRET_BYTES = 4096;

// Loads the key into a secure_string. Error messages show only the path, through log_text, and
// never the key; `secret` is cleared on the read and content failures.
bool read_secret(const std::string& path, secure_string& secret, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = "cannot open the secret key file \"" + log_text(path, 256) + "\": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // Only a regular file no larger than the cap is read, so a directory, device or huge file fails
  // here before any read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(MAX_SECRET_BYTES)) {
    ::close(fd);
    error = "the secret key file \"" + log_text(path, 256) + "\" is not a regular file of at most " +
            std::to_string(MAX_SECRET_BYTES) + " bytes";
    return false;
  }
  // The buffer is one byte longer than the cap, so a read that returns MAX_SECRET_BYTES + 1 bytes
  // is caught below as too large.
  secret.assign(MAX_SECRET_BYTES + 1, '\0');
  ssize_t n = ::read(fd, &secret[0], secret.size());
  ::close(fd);
  if (n < 0 || static_cast<std::size_t>(n) > MAX_SECRET_BYTES) {
    secret.clear();
    error = "cannot read the secret key file \"" + log_text(path, 256) + "\"";
    return false;
  }
  secret.resize(static_cast<std::size_t>(n));
  while (!secret.empty() && std::isspace(static_cast<unsigned char>(secret.back()))) secret.pop_back();
  // After trailing whitespace is trimmed, "key\n" becomes "key", but "a\nb" still holds a newline
  // and is rejected.
  if (secret.empty() || secret.find_first_of("\r\n") != secure_string::npos) {
    secret.clear();
    error = "the secret key file \"" + log_text(path, 256) + "\" must hold the key on one line";
    return false;
  }
  return true;
}

// Examples: "my.bucket-1" passes; "My-bucket" fails on the upper case, "-abc" fails on its first
// character and "ab" is too short.
bool valid_bucket(const std::string& name) {
  if (name.size() < 3 || name.size() > 63) return false;
  for (char c : name) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
          c == '-' || c == '.')) {
      return false;
    }
  }
  return std::isalnum(static_cast<unsigned char>(name.front())) &&
         std::isalnum(static_cast<unsigned char>(name.back()));
}

// An integer member within [low, high]; false with `error`.
bool read_int(const json::Value& options, const char* name, long low, long high, long& out,
              std::string& error) {
  // An absent member leaves `out` untouched, so the caller's default stands.
  auto it = options.find(name);
  if (it == options.end()) return true;
  // The type is checked before get<long long>, so 2.5 or "10" fail with the range message instead
  // of being converted.
  if (!it->is_number_integer() || it->get<long long>() < low || it->get<long long>() > high) {
    error = std::string("the pool option \"") + name + "\" must be a whole number from " +
            std::to_string(low) + " to " + std::to_string(high);
    return false;
  }
  out = static_cast<long>(it->get<long long>());
  return true;
}

bool read_string(const json::Value& options, const char* name, bool required, std::string& out,
                 std::string& error) {
  auto it = options.find(name);
  // A missing required option sets `error` and fails; a missing optional one succeeds and leaves
  // `out` as it was.
  if (it == options.end()) {
    if (required) error = std::string("the s3:// pool needs the option \"") + name + "\"";
    return !required;
  }
  // An empty string is refused even for an optional option.
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
    error = std::string("the pool option \"") + name + "\" must be a non-empty string";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

}  // namespace

bool S3_Pool_Backend::configure(const std::string& url, const json::Value& pool_options, Config& config,
                                std::string& error) {
  // Resetting first means no field from an earlier call survives a failure.
  config = Config();
  if (url.compare(0, 5, "s3://") != 0) {
    error = "not an s3:// pool URL";
    return false;
  }
  std::string rest = url.substr(5);
  std::string::size_type slash = rest.find('/');
  config.bucket = rest.substr(0, slash);
  if (!valid_bucket(config.bucket)) {
    error = "the bucket name \"" + log_text(config.bucket, 80) +
            "\" is not valid (3 to 63 lower-case letters, digits, '.' or '-')";
    return false;
  }
  std::string prefix = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!prefix.empty()) {
    Pool_Object_Name parsed;
    std::string why;
    // Requiring key() to equal the text refuses any prefix that parsing would alter, so key_of
    // joins exactly what the URL shows.
    if (prefix.size() > 512 || !Pool_Object_Name::parse(prefix, parsed, why) || parsed.key() != prefix) {
      error = "the prefix of " + log_text(url, 600) + " is not a plain path: " +
              (why.empty() ? std::string("empty, \".\" or \"..\" components") : why);
      return false;
    }
  }
  config.prefix = prefix;

  if (!pool_options.is_object()) {
    error = "the s3:// pool needs its options (endpoint, access_key, secret_key_file)";
    return false;
  }
  // Every member of the options must be one of these names, so a misspelt option is an error and
  // not a silently ignored default.
  static const char* const KNOWN[] = {"endpoint", "region",         "access_key",    "secret_key_file",
                                      "ca_file",  "insecure",       "object_lock_days", "part_size_mib",
                                      "timeout_seconds"};
  for (auto it = pool_options.begin(); it != pool_options.end(); ++it) {
    if (std::none_of(std::begin(KNOWN), std::end(KNOWN), [&](const char* k) { return it.key() == k; })) {
      error = "unknown s3:// pool option \"" + log_text(it.key(), 64) + "\"";
      return false;
    }
  }
  S3_Client::Settings& s = config.settings;
  std::string secret_file;
  // The chain stops at the first failing option, and its message is the one kept in `error`.
  if (!read_string(pool_options, "endpoint", true, s.endpoint, error) ||
      !read_string(pool_options, "region", false, s.region, error) ||
      !read_string(pool_options, "access_key", true, s.access_key, error) ||
      !read_string(pool_options, "secret_key_file", true, secret_file, error) ||
      !read_string(pool_options, "ca_file", false, s.ca_file, error)) {
    return false;
  }
  auto insecure = pool_options.find("insecure");
  if (insecure != pool_options.end()) {
    if (!insecure->is_boolean()) {
      error = "the pool option \"insecure\" must be true or false";
      return false;
    }
    s.insecure = insecure->get<bool>();
  }
  // The defaults are no Object Lock, 8 MiB parts and the Settings timeout. A present
  // object_lock_days must lie in 1..36500, so 0 means "not given".
  long lock_days = 0, part_mib = 8, timeout = s.timeout_seconds;
  if (!read_int(pool_options, "object_lock_days", 1, 36500, lock_days, error) ||
      !read_int(pool_options, "part_size_mib", 5, 5120, part_mib, error) ||
      !read_int(pool_options, "timeout_seconds", 1, 3600, timeout, error)) {
    return false;
  }
  config.object_lock_days = static_cast<int>(lock_days);
  // For example part_size_mib 16 gives 16 * MIB bytes.
  config.part_size = static_cast<std::size_t>(part_mib) * MIB;
  s.timeout_seconds = timeout;
  // The secret file is read only after every other option has passed.
  if (!read_secret(secret_file, s.secret_key, error)) return false;
  // The settings are checked by the setup of a throwaway client, whose result is the result of
  // configure.
  S3_Client probe;
  return probe.setup(s, error);
}

std::string S3_Pool_Backend::key_of(const Pool_Object_Name& name) const {
  // For example prefix "site/a" and key "x/y" give "site/a/x/y".
  return config_.prefix.empty() ? name.key() : config_.prefix + "/" + name.key();
}

bool S3_Pool_Backend::connect(const std::string& url, const Client_IO_Base::Options& options) {
  error_.clear();
  // The old client is dropped first, so a failed reconnect leaves the backend in the "not
  // connected" state.
  client_.reset();
  auto it = options.extra.find(POOL_OPTIONS);
  // With no POOL_OPTIONS entry, this null Value makes configure fail with its "needs its options"
  // message.
  static const json::Value NONE;
  if (!configure(url, it == options.extra.end() ? NONE : it->second, config_, error_)) return false;
  client_.reset(new S3_Client());
  // The client is only kept if setup succeeds and the bucket passes probe_bucket_i.
  if (!client_->setup(config_.settings, error_) || !probe_bucket_i()) {
    client_.reset();
    return false;
  }
  return true;
}

// A GET with ?versioning on the bucket's root gives Status "Enabled" (versioned), "Suspended"
// (refused) or nothing at all (never versioned, treated as unversioned).
bool S3_Pool_Backend::probe_bucket_i() {
  Request request = request_for(config_, "GET", "");
  request.query = {{"versioning", ""}};
  Reply reply = client_->call(request);
  if (!reply.ok()) {
    error_ = failure(config_, "GET versioning of", "", reply);
    return false;
  }
  std::string status;
  s3_xml::text(reply.body, "Status", status);
  if (status == "Suspended") {
    error_ = "bucket \"" + config_.bucket +
             "\" has versioning suspended, where a write can silently replace an object; enable "
             "versioning again or use a bucket that never had it";
    return false;
  }
  config_.versioned = status == "Enabled";
  // The Object Lock configuration is only asked for when object_lock_days was given.
  if (config_.object_lock_days == 0) return true;

  request.query = {{"object-lock", ""}};
  reply = client_->call(request);
  std::string enabled;
  // Object Lock is accepted only if the reply is ok, it carries ObjectLockEnabled "Enabled", and
  // the bucket was found versioned.
  if (!reply.ok() || !s3_xml::text(reply.body, "ObjectLockEnabled", enabled) || enabled != "Enabled" ||
      !config_.versioned) {
    error_ = "bucket \"" + config_.bucket + "\" does not have Object Lock enabled (" +
             (reply.ok() ? std::string("no ObjectLockEnabled") : reply.describe()) +
             "), which the pool option object_lock_days needs: create the bucket with Object Lock";
    return false;
  }
  std::string rule;
  // Any DefaultRetention element in the reply rejects the bucket, whatever rule it holds.
  if (s3_xml::text(reply.body, "DefaultRetention", rule)) {
    error_ = "bucket \"" + config_.bucket +
             "\" has a default Object Lock retention: the pool sets each object's own retention once "
             "it is committed, and a default one would lock a writer's object before the pool can "
             "drop it; remove the bucket's default rule";
    return false;
  }
  return true;
}

std::unique_ptr<Pool_Object_Reader> S3_Pool_Backend::open_read(const Pool_Object_Name& name,
                                                               std::uint64_t offset, std::uint64_t length,
                                                               std::uint64_t& size) {
  error_.clear();
  if (!client_) {
    error_ = "the s3:// pool is not connected";
    return nullptr;
  }
  const std::string key = key_of(name);
  Reply reply;
  // head() returns 1 when the key exists, 0 when it does not, and a negative value when it failed,
  // in which case it has already set error_.
  int there = head(*client_, config_, key, reply, error_);
  if (there == 0) {
    error_ = "object '" + name.text + "' does not exist in the pool (" + S3_Client::shown(config_.bucket, key) + ")";
    return nullptr;
  }
  if (there < 0) return nullptr;
  const std::string length_text = reply.header("content-length");
  char* end = nullptr;
  errno = 0;
  // The size is parsed strictly: an empty header, trailing text such as "12 ", or an overflow
  // (errno set) all fail.
  unsigned long long whole = std::strtoull(length_text.c_str(), &end, 10);
  if (length_text.empty() || *end != '\0' || errno != 0) {
    error_ = "read " + S3_Client::shown(config_.bucket, key) + ": the service gave no object size";
    return nullptr;
  }
  // The size is reported even when the offset check below fails.
  size = whole;
  // An offset equal to the size is allowed and yields a reader of zero bytes.
  if (offset > whole) {
    error_ = "read " + S3_Client::shown(config_.bucket, key) + ": offset " + std::to_string(offset) +
             " is past the object's end (" + std::to_string(whole) + " bytes)";
    return nullptr;
  }
  // For example, with a size of 100 and offset 30: length 0 gives 70 bytes, length 50 gives 50,
  // and length 90 is cut to 70.
  std::uint64_t left = whole - offset;
  if (length != 0 && length < left) left = length;
  // The version id is passed only on a versioned bucket; the ETag is always passed for the reader
  // to pin to.
  return open_reader(config_, key, whole,
                     config_.versioned ? reply.header("x-amz-version-id") : std::string(),
                     reply.header("etag"), offset, left);
}

std::unique_ptr<Pool_Object_Writer> S3_Pool_Backend::open_write(const Pool_Object_Name& name) {
  error_.clear();
  if (!client_) {
    error_ = "the s3:// pool is not connected";
    return nullptr;
  }
  return open_writer(config_, key_of(name));
}

// On an unversioned bucket, a 404 counts as success for both DELETEs, so removing an absent name
// succeeds.
bool S3_Pool_Backend::remove(const Pool_Object_Name& name) {
  error_.clear();
  if (!client_) {
    error_ = "the s3:// pool is not connected";
    return false;
  }
  const std::string key = key_of(name);
  if (!config_.versioned) {
    Reply reply = client_->call(request_for(config_, "DELETE", key));
    if (!reply.ok() && reply.status != 404) {
      error_ = failure(config_, "DELETE", key, reply);
      return false;
    }
    // A claim a crashed writer left behind goes with the name.
    reply = client_->call(request_for(config_, "DELETE", key + "/"));
    if (!reply.ok() && reply.status != 404) {
      error_ = failure(config_, "DELETE", key + "/", reply);
      return false;
    }
    return true;
  }
  std::vector<Version> versions;
  // Every listed version is deleted by id. The first failure stops the loop, and later versions
  // stay in place.
  if (!list_versions(*client_, config_, key, versions, error_)) return false;
  for (const Version& v : versions) {
    if (!delete_version(*client_, config_, key, v.id, error_)) return false;
  }
  return true;
}

bool S3_Pool_Backend::list_stored(std::vector<std::string>& names) {
  const int max_pages = 1000;
  // The trailing '/' keeps prefix "site/a" from also matching keys under "site/ab".
  std::string prefix = config_.prefix.empty() ? "" : config_.prefix + "/";
  // Objects, then uploads under way: both are what the pool stores.
  for (int kind = 0; kind < 2; ++kind) {
    std::string marker, upload_marker;
    // Each pass is capped at 1000 pages of at most 1000 entries.
    for (int page = 0;; ++page) {
      if (page == max_pages) {
        error_ = "cannot list " + S3_Client::shown(config_.bucket, prefix) + ": too many pages";
        return false;
      }
      s3_pool::Request request = s3_pool::request_for(config_, "GET", "");
      if (kind == 0) {
        request.query = {{"list-type", "2"}, {"prefix", prefix}, {"max-keys", "1000"}};
        // Objects page with a continuation token; uploads page with a key marker and an upload-id
        // marker, which are sent together.
        if (!marker.empty()) request.query.emplace_back("continuation-token", marker);
      } else {
        request.query = {{"uploads", ""}, {"prefix", prefix}, {"max-uploads", "1000"}};
        if (!marker.empty()) {
          request.query.emplace_back("key-marker", marker);
          request.query.emplace_back("upload-id-marker", upload_marker);
        }
      }
      S3_Client::Reply reply = client_->call(request);
      if (!reply.ok()) {
        error_ = s3_pool::failure(config_, "list", prefix, reply);
        return false;
      }
      for (const s3_xml::Element& e : s3_xml::elements(reply.body, {kind == 0 ? "Contents" : "Upload"})) {
        std::string key;
        // Full keys are listed with the prefix kept. Each upload is listed under its key with "
        // (upload)" appended.
        if (s3_xml::text(e.inner, "Key", key)) names.push_back(kind == 0 ? key : key + " (upload)");
      }
      std::string truncated;
      s3_xml::text(reply.body, "IsTruncated", truncated);
      // Any value but "true", including a missing IsTruncated, ends the pass.
      if (truncated != "true") break;
      bool next = kind == 0 ? s3_xml::text(reply.body, "NextContinuationToken", marker)
                            : s3_xml::text(reply.body, "NextKeyMarker", marker) &&
                                  s3_xml::text(reply.body, "NextUploadIdMarker", upload_marker);
      // A truncated page without a next marker is an error, since going on without one would fetch
      // the same page again.
      if (!next || marker.empty()) {
        error_ = "cannot list " + S3_Client::shown(config_.bucket, prefix) +
                 ": a truncated listing without its next marker";
        return false;
      }
    }
  }
  return true;
}
