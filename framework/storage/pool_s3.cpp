#include "framework/storage/pool_s3.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <ace/Log_Msg.h>
#include <openssl/evp.h>

#include "framework/identity/base64.h"
#include "framework/storage/s3_xml.h"
#include "framework/util/strings.h"

namespace {

using Config = S3_Pool_Backend::Config;
using Request = S3_Client::Request;
using Reply = S3_Client::Reply;

const std::size_t MIB = 1u << 20;
const std::size_t MAX_PART_SIZE = 5120 * MIB;
const int MAX_PARTS = 10000;
// Parts grow by part_size every this many parts, so an object can reach
// hundreds of GiB within the service's 10000 parts.
const int PARTS_PER_STEP = 1000;
const int MAX_LISTING_PAGES = 1000;
const std::size_t MAX_SECRET_BYTES = 4096;

std::string md5_of(const char* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string hex(const std::string& bytes) {
  static const char* const HEX = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    unsigned char u = static_cast<unsigned char>(c);
    out += HEX[u >> 4];
    out += HEX[u & 0xF];
  }
  return out;
}

std::string unquote(std::string etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

// "2026-12-14T18:52:37Z": now plus `days`.
std::string retain_until(int days) {
  std::time_t at = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  gmtime_r(&at, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The message for a failed request on `key` (empty: the bucket): a missing
// bucket or object and a refusal said plainly, anything else as the reply.
std::string failure(const Config& config, const std::string& what, const std::string& key,
                    const Reply& reply) {
  const std::string where = S3_Client::shown(config.bucket, key);
  const std::string code = reply.code();
  if (reply.status == 404 && code == "NoSuchBucket") {
    return "bucket \"" + config.bucket + "\" does not exist at " + config.settings.endpoint;
  }
  if (reply.status == 404 && !key.empty() && (code.empty() || code == "NoSuchKey")) {
    return what + " " + where + ": no such object";
  }
  if (reply.status == 403) {
    return what + " " + where + ": access denied (" + reply.describe() +
           "); check the pool's access_key and secret_key_file";
  }
  std::string text = what + " " + where + " failed: " + reply.describe();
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
  reply = client.call(request_for(config, "HEAD", key));
  if (reply.ok()) return 1;
  if (reply.status == 404) return 0;
  error = failure(config, "HEAD", key, reply);
  return -1;
}

struct Version {
  std::string id;
  bool marker = false;  // a delete marker
};

// The versions and delete markers of exactly `key`, newest first; false
// with `error`.
bool list_versions(S3_Client& client, const Config& config, const std::string& key,
                   std::vector<Version>& versions, std::string& error) {
  versions.clear();
  std::string key_marker, version_marker;
  for (int page = 0; page < MAX_LISTING_PAGES; ++page) {
    Request request = request_for(config, "GET", "");
    request.query = {{"versions", ""}, {"prefix", key}, {"max-keys", "1000"}};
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
      versions.push_back({id, e.name == "DeleteMarker"});
    }
    std::string truncated;
    s3_xml::text(reply.body, "IsTruncated", truncated);
    if (truncated != "true" || past_key) return true;
    if (!s3_xml::text(reply.body, "NextKeyMarker", key_marker) ||
        !s3_xml::text(reply.body, "NextVersionIdMarker", version_marker) || key_marker.empty()) {
      error = "list versions of " + S3_Client::shown(config.bucket, key) +
              ": a truncated listing without its next marker";
      return false;
    }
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
  if (reply.ok() || reply.status == 404) return true;
  if (reply.status == 403) {
    Request ask = request_for(config, "HEAD", key);
    ask.query = {{"versionId", version}};
    Reply info = client.call(ask);
    std::string until = info.header("x-amz-object-lock-retain-until-date");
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

// ---------------------------------------------------------------- reading

class S3_Object_Reader : public Pool_Object_Reader {
 public:
  S3_Object_Reader(const Config& config, std::string key, std::uint64_t size, std::string version,
                   std::string etag, std::uint64_t offset, std::uint64_t length)
      : config_(config), key_(std::move(key)), size_(size), version_(std::move(version)),
        etag_(std::move(etag)), position_(offset), remaining_(length) {
    std::string error;
    client_.setup(config_.settings, error);
  }

  std::int64_t read(void* buffer, std::size_t length) override {
    char* out = static_cast<char*>(buffer);
    std::size_t given = 0;
    while (given < length) {
      if (next_ == chunk_.size()) {
        if (remaining_ == 0) break;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, S3_Pool_Backend::IO_SIZE));
        if (length - given >= want) {  // straight into the caller's buffer
          if (!fetch_i(out + given, want)) return -1;
          given += want;
          continue;
        }
        chunk_.resize(want);
        next_ = 0;
        if (!fetch_i(chunk_.data(), want)) {
          chunk_.clear();
          return -1;
        }
      }
      std::size_t n = std::min(length - given, chunk_.size() - next_);
      std::memcpy(out + given, chunk_.data() + next_, n);
      next_ += n;
      given += n;
    }
    return static_cast<std::int64_t>(given);
  }

 private:
  // One ranged GET of `want` bytes at position_, pinned to the version (or
  // ETag) found at open.
  bool fetch_i(char* into, std::size_t want) {
    Request request = request_for(config_, "GET", key_);
    const std::uint64_t last = position_ + want - 1;
    request.headers.emplace_back("Range", "bytes=" + std::to_string(position_) + "-" + std::to_string(last));
    if (!version_.empty()) {
      request.query = {{"versionId", version_}};
    } else if (!etag_.empty()) {
      request.headers.emplace_back("If-Match", etag_);
    }
    request.sink = into;
    request.sink_size = want;
    Reply reply = client_.call(request);
    if (reply.status == 412) {
      error_ = "read " + S3_Client::shown(config_.bucket, key_) + ": the object changed while it was read";
      return false;
    }
    if (!reply.ok()) {
      error_ = failure(config_, "GET", key_, reply);
      return false;
    }
    const std::string expected = "bytes " + std::to_string(position_) + "-" + std::to_string(last) + "/" +
                                 std::to_string(size_);
    bool whole = reply.status == 200 && position_ == 0 && want == size_;
    if (reply.sunk != want || (!whole && (reply.status != 206 || reply.header("content-range") != expected))) {
      error_ = "read " + S3_Client::shown(config_.bucket, key_) + ": the service sent " +
               std::to_string(reply.sunk) + " of the " + std::to_string(want) + " bytes asked at offset " +
               std::to_string(position_) + " (HTTP " + std::to_string(reply.status) + ", range \"" +
               log_text(reply.header("content-range"), 80) + "\"): the object is short or damaged";
      return false;
    }
    position_ += want;
    remaining_ -= want;
    return true;
  }

  Config config_;
  S3_Client client_;
  std::string key_;
  std::uint64_t size_;
  std::string version_;
  std::string etag_;
  std::uint64_t position_;
  std::uint64_t remaining_;
  std::vector<char> chunk_;
  std::size_t next_ = 0;
};

// ---------------------------------------------------------------- writing

class S3_Object_Writer : public Pool_Object_Writer {
 public:
  S3_Object_Writer(const Config& config, std::string key) : config_(config), key_(std::move(key)) {
    std::string error;
    client_.setup(config_.settings, error);
  }
  ~S3_Object_Writer() override {
    if (!finished_) abandon();
  }

  bool write(const void* data, std::size_t length) override {
    if (finished_ || failed_) {
      if (error_.empty()) error_ = "write " + where() + ": the writer is finished";
      return false;
    }
    const char* in = static_cast<const char*>(data);
    while (length > 0) {
      // A full part goes out only when more data follows, so an object of
      // exactly one part stays a single PUT.
      if (buffer_.size() >= part_target_i() && !upload_part_i()) return fail_i();
      std::size_t n = std::min(length, part_target_i() - buffer_.size());
      buffer_.insert(buffer_.end(), in, in + n);
      in += n;
      length -= n;
    }
    return true;
  }

  bool commit(bool no_replace) override {
    if (finished_ || failed_) {
      if (error_.empty()) error_ = "commit " + where() + ": the writer is finished";
      abandon();
      return false;
    }
    bool ok = commit_i(no_replace);
    if (!ok) {
      drop_i();
    }
    finished_ = true;
    return ok;
  }

  void abandon() override {
    if (finished_) return;
    drop_i();
    finished_ = true;
  }

 private:
  std::string where() const { return S3_Client::shown(config_.bucket, key_); }
  std::string claim_key() const { return key_ + "/"; }

  std::size_t part_target_i() const {
    std::size_t step = 1 + parts_.size() / PARTS_PER_STEP;
    return std::min(config_.part_size * step, MAX_PART_SIZE);
  }

  bool fail_i() {
    failed_ = true;
    return false;
  }

  bool commit_i(bool no_replace) {
    std::string error;
    Reply reply;
    if (no_replace) {
      if (!config_.versioned && !claim_i()) return false;
      int there = head(client_, config_, key_, reply, error);
      if (there != 0) {
        error_ = there > 0 ? "commit " + where() + ": the object exists already and is not replaced" : error;
        return false;
      }
    }
    if (!write_final_i(no_replace && !config_.versioned)) return false;
    if (claimed_) release_claim_i();
    if (!config_.versioned) return true;
    if (no_replace && !first_version_i()) return false;
    if (config_.object_lock_days > 0 && !lock_i()) return false;
    return true;
  }

  // Takes the name for this writer: only one writer creates the claim.
  bool claim_i() {
    Request request = request_for(config_, "PUT", claim_key());
    request.headers.emplace_back("If-None-Match", "*");
    // Each claim is unique, so a claim sent again knows its own by ETag.
    const std::string body = "a writer is committing this object: " + uuid_string() + "\n";
    const std::string md5 = md5_of(body.data(), body.size());
    request.body = body.data();
    request.body_size = body.size();
    request.headers.emplace_back("Content-MD5", base64_encode(md5));
    Reply reply = client_.call(request);
    if (reply.ok() || (reply.status == 412 && reply.attempts > 1 && claim_is_ours_i(hex(md5)))) {
      claimed_ = true;
      return true;
    }
    if (reply.status == 412) {
      error_ = "commit " + where() + ": another writer is committing the same name (its claim " +
               S3_Client::shown(config_.bucket, claim_key()) + " exists)";
      return false;
    }
    error_ = failure(config_, "claim", claim_key(), reply);
    return false;
  }

  // After a retried claim met one: ours when an earlier attempt landed.
  bool claim_is_ours_i(const std::string& etag) {
    Reply reply;
    std::string error;
    return head(client_, config_, claim_key(), reply, error) == 1 && unquote(reply.header("etag")) == etag;
  }

  void release_claim_i() {
    Reply reply = client_.call(request_for(config_, "DELETE", claim_key()));
    if (!reply.ok() && reply.status != 404) {
      ACE_DEBUG((LM_WARNING, "S3: could not drop the claim %s: %s\n",
                 S3_Client::shown(config_.bucket, claim_key()).c_str(), reply.describe().c_str()));
    }
    claimed_ = false;
  }

  // The single PUT, or the last part and the completion.
  bool write_final_i(bool if_none_match) {
    if (upload_id_.empty()) return put_whole_i(if_none_match);
    if ((!buffer_.empty() || parts_.empty()) && !upload_part_i()) return false;
    return complete_i();
  }

  bool put_whole_i(bool if_none_match) {
    Request request = request_for(config_, "PUT", key_);
    request.body = buffer_.data();
    request.body_size = buffer_.size();
    std::string md5 = md5_of(buffer_.data(), buffer_.size());
    request.headers.emplace_back("Content-MD5", base64_encode(md5));
    if (if_none_match) request.headers.emplace_back("If-None-Match", "*");
    Reply reply = client_.call(request);
    etag_ = hex(md5);
    if (reply.ok()) {
      version_ = reply.header("x-amz-version-id");
      written_ = true;
      resent_ = reply.attempts > 1;
      return true;
    }
    // A PUT retried after its reply was lost meets its own object: the
    // object's ETag (its MD5) tells.
    if (reply.status == 412 && reply.attempts > 1 && object_is_ours_i(hex(md5))) return true;
    if (reply.status == 412) {
      error_ = "commit " + where() + ": the object exists already and is not replaced";
    } else {
      error_ = failure(config_, "PUT", key_, reply);
    }
    return false;
  }

  bool initiate_i() {
    Request request = request_for(config_, "POST", key_);
    request.query = {{"uploads", ""}};
    request.idempotent = false;  // a retry would start a second upload
    Reply reply = client_.call(request);
    std::string id;
    if (!reply.ok() || !s3_xml::text(reply.body, "UploadId", id) || id.empty()) {
      error_ = reply.ok() ? "start upload of " + where() + ": the reply has no UploadId"
                          : failure(config_, "start upload of", key_, reply);
      return false;
    }
    upload_id_ = id;
    return true;
  }

  bool upload_part_i() {
    if (upload_id_.empty() && !initiate_i()) return false;
    if (static_cast<int>(parts_.size()) >= MAX_PARTS) {
      error_ = "write " + where() + ": the object needs more than " + std::to_string(MAX_PARTS) +
               " parts; raise the pool's part_size_mib";
      return false;
    }
    const std::string number = std::to_string(parts_.size() + 1);
    Request request = request_for(config_, "PUT", key_);
    request.query = {{"partNumber", number}, {"uploadId", upload_id_}};
    request.body = buffer_.data();
    request.body_size = buffer_.size();
    std::string md5 = md5_of(buffer_.data(), buffer_.size());
    request.headers.emplace_back("Content-MD5", base64_encode(md5));
    Reply reply = client_.call(request);  // a part sent again replaces itself
    if (!reply.ok()) {
      error_ = failure(config_, "upload part " + number + " of", key_, reply);
      return false;
    }
    // Content-MD5 had the service check the bytes; the ETag names the part.
    std::string etag = unquote(reply.header("etag"));
    if (etag.empty() || etag.size() > 256) {
      error_ = "upload part " + number + " of " + where() + ": the reply has no usable ETag";
      return false;
    }
    parts_.push_back(etag);
    md5s_ += md5;
    buffer_.clear();
    return true;
  }

  bool complete_i() {
    std::string body = "<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>\"" +
              s3_xml::escape(parts_[i]) + "\"</ETag></Part>";
    }
    body += "</CompleteMultipartUpload>";
    Request request = request_for(config_, "POST", key_);
    request.query = {{"uploadId", upload_id_}};
    request.body = body.data();
    request.body_size = body.size();
    request.headers.emplace_back("Content-MD5", base64_encode(md5_of(body.data(), body.size())));
    // The ETag of the whole: the MD5 of its parts' MD5s, and their count.
    const std::string expected = hex(md5_of(md5s_.data(), md5s_.size())) + "-" + std::to_string(parts_.size());
    Reply reply = client_.call(request);
    std::string code;
    bool clean = reply.ok() && !s3_xml::text(reply.body, "Code", code);
    if (clean && reply.attempts == 1) {
      upload_id_.clear();
      version_ = reply.header("x-amz-version-id");
      written_ = true;
      return true;
    }
    // A completion sent again, or one that failed after it may have
    // landed: the object itself says whether it is ours.
    if (object_is_ours_i(expected)) {
      upload_id_.clear();
      return true;
    }
    error_ = clean ? "complete upload of " + where() + ": the object is not the one uploaded"
                   : failure(config_, "complete upload of", key_, reply);
    return false;
  }

  // Whether the key holds what this writer sent (its ETag is `etag`);
  // notes its version.
  bool object_is_ours_i(const std::string& etag) {
    Reply reply;
    std::string error;
    if (head(client_, config_, key_, reply, error) != 1) return false;
    if (unquote(reply.header("etag")) != etag) return false;
    version_ = reply.header("x-amz-version-id");
    written_ = true;
    return true;
  }

  // Versioned bucket: the oldest version since the last delete marker is
  // the object; a writer whose version is not it drops its own.
  bool first_version_i() {
    std::vector<Version> versions;
    if (resent_ && !drop_own_duplicates_i()) return false;
    std::string error;
    if (version_.empty()) {
      error_ = "commit " + where() + ": the service gave no version id for the new object";
      return false;
    }
    if (!list_versions(client_, config_, key_, versions, error)) {
      error_ = error;
      return false;
    }
    std::string oldest;
    bool seen = false;
    for (const Version& v : versions) {
      if (v.marker) break;
      oldest = v.id;
      if (v.id == version_) seen = true;
    }
    if (!seen) {
      error_ = "commit " + where() + ": its new version " + log_text(version_, 80) +
               " is not among the object's current versions";
      return false;
    }
    if (oldest != version_) {
      error_ = "commit " + where() + ": another writer's version came first; the object is not replaced";
      return false;
    }
    return true;
  }

  // A PUT sent again after a lost reply may have made two versions of this
  // writer's object: the older ones with its ETag are dropped (they can only
  // be its own, or a racing writer's identical bytes).
  bool drop_own_duplicates_i() {
    Request request = request_for(config_, "GET", "");
    request.query = {{"versions", ""}, {"prefix", key_}, {"max-keys", "1000"}};
    Reply reply = client_.call(request);
    if (!reply.ok()) {
      error_ = failure(config_, "list versions of", key_, reply);
      return false;
    }
    bool past_own = false;  // versions are listed newest first
    for (const s3_xml::Element& e : s3_xml::elements(reply.body, {"Version", "DeleteMarker"})) {
      std::string name, id, etag;
      if (e.name != "Version" || !s3_xml::text(e.inner, "Key", name) || name != key_) continue;
      if (!s3_xml::text(e.inner, "VersionId", id)) continue;
      if (id == version_) past_own = true;
      if (!past_own || id == version_) continue;
      if (!s3_xml::text(e.inner, "ETag", etag) || unquote(etag) != etag_) continue;
      std::string error;
      if (!delete_version(client_, config_, key_, id, error)) {
        error_ = error;
        return false;
      }
    }
    return true;
  }

  bool lock_i() {
    const std::string until = retain_until(config_.object_lock_days);
    const std::string body = "<Retention><Mode>COMPLIANCE</Mode><RetainUntilDate>" + until +
                             "</RetainUntilDate></Retention>";
    Request request = request_for(config_, "PUT", key_);
    request.query = {{"retention", ""}, {"versionId", version_}};
    request.body = body.data();
    request.body_size = body.size();
    request.headers.emplace_back("Content-MD5", base64_encode(md5_of(body.data(), body.size())));
    Reply reply = client_.call(request);
    if (!reply.ok()) {
      error_ = failure(config_, "set Object Lock retention on", key_, reply);
      return false;
    }
    locked_ = true;
    return true;
  }

  // Leaves nothing of this writer: its upload aborted, its claim dropped,
  // its own version deleted (never another writer's object).
  void drop_i() {
    if (!upload_id_.empty()) {
      Request request = request_for(config_, "DELETE", key_);
      request.query = {{"uploadId", upload_id_}};
      Reply reply = client_.call(request);
      if (!reply.ok() && reply.status != 404) {
        ACE_DEBUG((LM_WARNING, "S3: could not abort the upload of %s: %s\n", where().c_str(),
                   reply.describe().c_str()));
      }
      upload_id_.clear();
    }
    if (written_ && config_.versioned && !version_.empty() && !locked_) {
      std::string error;
      if (!delete_version(client_, config_, key_, version_, error)) {
        ACE_DEBUG((LM_WARNING, "S3: could not delete the dropped version: %s\n", error.c_str()));
      }
    } else if (written_ && !config_.versioned && claimed_) {
      // Written under this writer's own claim, so the object is its own.
      Reply reply = client_.call(request_for(config_, "DELETE", key_));
      if (!reply.ok() && reply.status != 404) {
        ACE_DEBUG((LM_WARNING, "S3: could not delete %s: %s\n", where().c_str(), reply.describe().c_str()));
      }
    }
    written_ = false;
    if (claimed_) release_claim_i();
    buffer_.clear();
    buffer_.shrink_to_fit();
  }

  Config config_;
  S3_Client client_;
  std::string key_;
  std::vector<char> buffer_;
  std::string upload_id_;
  std::vector<std::string> parts_;  // ETags of the parts sent
  std::string md5s_;                // their MD5s, back to back
  std::string version_;             // of the object written
  std::string etag_;                // of a single PUT
  bool resent_ = false;             // the single PUT was sent more than once
  bool written_ = false;            // the key holds this writer's object
  bool claimed_ = false;
  bool locked_ = false;
  bool failed_ = false;
  bool finished_ = false;
};

bool read_secret(const std::string& path, secure_string& secret, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = "cannot open the secret key file \"" + log_text(path, 256) + "\": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(MAX_SECRET_BYTES)) {
    ::close(fd);
    error = "the secret key file \"" + log_text(path, 256) + "\" is not a regular file of at most " +
            std::to_string(MAX_SECRET_BYTES) + " bytes";
    return false;
  }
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
  if (secret.empty() || secret.find_first_of("\r\n") != secure_string::npos) {
    secret.clear();
    error = "the secret key file \"" + log_text(path, 256) + "\" must hold the key on one line";
    return false;
  }
  return true;
}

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
  auto it = options.find(name);
  if (it == options.end()) return true;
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
  if (it == options.end()) {
    if (required) error = std::string("the s3:// pool needs the option \"") + name + "\"";
    return !required;
  }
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
  long lock_days = 0, part_mib = 8, timeout = s.timeout_seconds;
  if (!read_int(pool_options, "object_lock_days", 1, 36500, lock_days, error) ||
      !read_int(pool_options, "part_size_mib", 5, 5120, part_mib, error) ||
      !read_int(pool_options, "timeout_seconds", 1, 3600, timeout, error)) {
    return false;
  }
  config.object_lock_days = static_cast<int>(lock_days);
  config.part_size = static_cast<std::size_t>(part_mib) * MIB;
  s.timeout_seconds = timeout;
  if (!read_secret(secret_file, s.secret_key, error)) return false;
  S3_Client probe;
  return probe.setup(s, error);
}

std::string S3_Pool_Backend::key_of(const Pool_Object_Name& name) const {
  return config_.prefix.empty() ? name.key() : config_.prefix + "/" + name.key();
}

bool S3_Pool_Backend::connect(const std::string& url, const Client_IO_Base::Options& options) {
  error_.clear();
  client_.reset();
  auto it = options.extra.find(POOL_OPTIONS);
  static const json::Value NONE;
  if (!configure(url, it == options.extra.end() ? NONE : it->second, config_, error_)) return false;
  client_.reset(new S3_Client());
  if (!client_->setup(config_.settings, error_) || !probe_bucket_i()) {
    client_.reset();
    return false;
  }
  return true;
}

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
  if (config_.object_lock_days == 0) return true;

  request.query = {{"object-lock", ""}};
  reply = client_->call(request);
  std::string enabled;
  if (!reply.ok() || !s3_xml::text(reply.body, "ObjectLockEnabled", enabled) || enabled != "Enabled" ||
      !config_.versioned) {
    error_ = "bucket \"" + config_.bucket + "\" does not have Object Lock enabled (" +
             (reply.ok() ? std::string("no ObjectLockEnabled") : reply.describe()) +
             "), which the pool option object_lock_days needs: create the bucket with Object Lock";
    return false;
  }
  std::string rule;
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
  int there = head(*client_, config_, key, reply, error_);
  if (there == 0) {
    error_ = "read " + S3_Client::shown(config_.bucket, key) + ": no such object";
    return nullptr;
  }
  if (there < 0) return nullptr;
  const std::string length_text = reply.header("content-length");
  char* end = nullptr;
  errno = 0;
  unsigned long long whole = std::strtoull(length_text.c_str(), &end, 10);
  if (length_text.empty() || *end != '\0' || errno != 0) {
    error_ = "read " + S3_Client::shown(config_.bucket, key) + ": the service gave no object size";
    return nullptr;
  }
  size = whole;
  if (offset > whole) {
    error_ = "read " + S3_Client::shown(config_.bucket, key) + ": offset " + std::to_string(offset) +
             " is past the object's end (" + std::to_string(whole) + " bytes)";
    return nullptr;
  }
  std::uint64_t left = whole - offset;
  if (length != 0 && length < left) left = length;
  return std::unique_ptr<Pool_Object_Reader>(new S3_Object_Reader(
      config_, key, whole, config_.versioned ? reply.header("x-amz-version-id") : std::string(),
      reply.header("etag"), offset, left));
}

std::unique_ptr<Pool_Object_Writer> S3_Pool_Backend::open_write(const Pool_Object_Name& name) {
  error_.clear();
  if (!client_) {
    error_ = "the s3:// pool is not connected";
    return nullptr;
  }
  return std::unique_ptr<Pool_Object_Writer>(new S3_Object_Writer(config_, key_of(name)));
}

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
  if (!list_versions(*client_, config_, key, versions, error_)) return false;
  for (const Version& v : versions) {
    if (!delete_version(*client_, config_, key, v.id, error_)) return false;
  }
  return true;
}
