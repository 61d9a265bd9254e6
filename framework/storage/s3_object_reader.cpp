// A reader of one object of an s3:// pool: ranged GETs pinned to the
// version or ETag found at open.
#include <algorithm>
#include <cstring>
#include <vector>

#include "framework/storage/s3_pool_ops.h"
#include "framework/util/strings.h"

namespace s3_pool {
namespace {

class S3_Object_Reader : public Pool_Object_Reader {
 public:
  // The setup error is ignored. If setup fails, the client's endpoint stays empty, so every fetch
  // fails and read returns -1 with error_ set.
  S3_Object_Reader(const Config& config, std::string key, std::uint64_t size, std::string version,
                   std::string etag, std::uint64_t offset, std::uint64_t length)
      : config_(config), key_(std::move(key)), size_(size), version_(std::move(version)),
        etag_(std::move(etag)), position_(offset), remaining_(length) {
    std::string error;
    client_.setup(config_.settings, error);
  }

  // Returns the bytes given, 0 once remaining_ is used up, or -1 with error_ set. For example,
  // with 10 bytes remaining and a 4-byte request, 10 bytes go into chunk_, 4 are copied, and the
  // next calls are served from chunk_.
  std::int64_t read(void* buffer, std::size_t length) override {
    char* out = static_cast<char*>(buffer);
    std::size_t given = 0;
    while (given < length) {
      if (next_ == chunk_.size()) {
        if (remaining_ == 0) break;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, S3_Pool_Backend::IO_SIZE));
        // When the caller's space holds the whole fetch, the data goes straight into it and chunk_
        // is not used.
        if (length - given >= want) {  // straight into the caller's buffer
          if (!fetch_i(out + given, want)) return -1;
          given += want;
          continue;
        }
        chunk_.resize(want);
        next_ = 0;
        if (!fetch_i(chunk_.data(), want)) {
          // Clearing makes next_ (0) equal chunk_.size(), and position_ has not moved, so the next
          // read fetches the same range again.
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
    // The Range end is inclusive: position 100 with want 50 sends "bytes=100-149".
    const std::uint64_t last = position_ + want - 1;
    request.headers.emplace_back("Range", "bytes=" + std::to_string(position_) + "-" + std::to_string(last));
    // A version ID pins the read to that version. Without one, If-Match makes a changed object
    // answer 412.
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
    // A 200 is accepted only when the range covers the whole object, such as position 0 and want
    // equal to size_. Every other reply must be a 206 whose Content-Range matches exactly, for
    // example "bytes 100-149/500".
    bool whole = reply.status == 200 && position_ == 0 && want == size_;
    if (reply.sunk != want || (!whole && (reply.status != 206 || reply.header("content-range") != expected))) {
      error_ = "read " + S3_Client::shown(config_.bucket, key_) + ": the service sent " +
               std::to_string(reply.sunk) + " of the " + std::to_string(want) + " bytes asked at offset " +
               std::to_string(position_) + " (HTTP " + std::to_string(reply.status) + ", range \"" +
               log_text(reply.header("content-range"), 80) + "\"): the object is short or damaged";
      return false;
    }
    // position_ and remaining_ advance only after a fetch has been checked in full.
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

}  // namespace

std::unique_ptr<Pool_Object_Reader> open_reader(const Config& config, const std::string& key,
                                                std::uint64_t size, const std::string& version,
                                                const std::string& etag, std::uint64_t offset,
                                                std::uint64_t length) {
  return std::unique_ptr<Pool_Object_Reader>(
      new S3_Object_Reader(config, key, size, version, etag, offset, length));
}

}  // namespace s3_pool
