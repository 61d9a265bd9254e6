// A writer of one object of an s3:// pool: a single PUT or a multipart
// upload, committed with or without no_replace (pool_s3.h tells how), and
// locked when the pool keeps objects under Object Lock.
#include <algorithm>
#include <future>
#include <vector>

#include <ace/Log_Msg.h>

#include "framework/identity/base64.h"
#include "framework/storage/s3_pool_ops.h"
#include "framework/storage/s3_xml.h"
#include "framework/util/strings.h"

namespace s3_pool {
namespace {

const std::size_t MAX_PART_SIZE = 5120 * MIB;
const int MAX_PARTS = 10000;
// Parts grow by part_size every this many parts, so an object can reach
// hundreds of GiB within the service's 10000 parts.
const int PARTS_PER_STEP = 1000;

class S3_Object_Writer : public Pool_Object_Writer {
 public:
  S3_Object_Writer(const Config& config, std::string key) : config_(config), key_(std::move(key)) {
    std::string error;
    client_.setup(config_.settings, error);
    parts_client_.setup(config_.settings, error);
  }
  ~S3_Object_Writer() override {
    if (!finished_) abandon();
    if (in_flight_.valid()) in_flight_.wait();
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
        error_ = there > 0 ? "cannot finish object " + where() + " (an object of that name exists)" : error;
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
      error_ = "cannot finish object " + where() +
               " (an object of that name exists): another writer is committing it (its claim " +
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
    if ((!buffer_.empty() || (parts_.empty() && !in_flight_.valid())) && !upload_part_i()) return false;
    if (!finish_part_i()) return false;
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
      error_ = "cannot finish object " + where() + " (an object of that name exists)";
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

  // Sends the buffer as the next part on a thread of its own, after the
  // part before it is stored: the worker fills the next part meanwhile.
  bool upload_part_i() {
    if (upload_id_.empty() && !initiate_i()) return false;
    if (!finish_part_i()) return false;
    if (static_cast<int>(parts_.size()) >= MAX_PARTS) {
      error_ = "write " + where() + ": the object needs more than " + std::to_string(MAX_PARTS) +
               " parts; raise the pool's part_size_mib";
      return false;
    }
    const std::string number = std::to_string(parts_.size() + 1);
    sending_.swap(buffer_);
    buffer_.clear();
    in_flight_ = std::async(std::launch::async, [this, number] { return send_part_i(number); });
    return true;
  }

  struct Sent_Part {
    std::string error;  // empty when stored
    std::string etag;
    std::string md5;
  };

  // On the part's thread: only parts_client_ and sending_ are its own.
  Sent_Part send_part_i(const std::string& number) {
    Sent_Part sent;
    Request request = request_for(config_, "PUT", key_);
    request.query = {{"partNumber", number}, {"uploadId", upload_id_}};
    request.body = sending_.data();
    request.body_size = sending_.size();
    sent.md5 = md5_of(sending_.data(), sending_.size());
    request.headers.emplace_back("Content-MD5", base64_encode(sent.md5));
    Reply reply = parts_client_.call(request);  // a part sent again replaces itself
    if (!reply.ok()) {
      sent.error = failure(config_, "upload part " + number + " of", key_, reply);
      return sent;
    }
    // Content-MD5 had the service check the bytes; the ETag names the part.
    sent.etag = unquote(reply.header("etag"));
    if (sent.etag.empty() || sent.etag.size() > 256) {
      sent.error = "upload part " + number + " of " + where() + ": the reply has no usable ETag";
    }
    return sent;
  }

  // Waits for the part in flight: false (error_ set) when it failed.
  bool finish_part_i() {
    if (!in_flight_.valid()) return true;
    Sent_Part sent = in_flight_.get();
    if (!sent.error.empty()) {
      error_ = sent.error;
      return false;
    }
    parts_.push_back(sent.etag);
    md5s_ += sent.md5;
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
      error_ = "cannot finish object " + where() +
               " (an object of that name exists): another writer's version came first";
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
    if (in_flight_.valid()) in_flight_.wait();  // its upload is aborted next
    in_flight_ = std::future<Sent_Part>();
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
    sending_.clear();
    sending_.shrink_to_fit();
  }

  Config config_;
  S3_Client client_;
  S3_Client parts_client_;  // the parts' thread's own
  std::string key_;
  std::vector<char> buffer_;
  std::vector<char> sending_;  // the part in flight
  std::future<Sent_Part> in_flight_;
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

}  // namespace

std::unique_ptr<Pool_Object_Writer> open_writer(const Config& config, const std::string& key) {
  return std::unique_ptr<Pool_Object_Writer>(new S3_Object_Writer(config, key));
}

}  // namespace s3_pool
