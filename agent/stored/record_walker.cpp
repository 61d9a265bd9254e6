#include "agent/stored/record_walker.h"

#include <limits>

#include "framework/storage/crc32c.h"

namespace stored {

bool Record_Walker::fail_i(const std::string& text) {
  io_.set_error(text);
  return false;
}

std::string Record_Walker::at_i() const {
  return "record " + std::to_string(records_ + 1) + " at offset " + std::to_string(current_.header.offset);
}

bool Record_Walker::read_exact_i(char* out, std::size_t length, const std::string& what) {
  std::size_t got = 0;
  while (got < length) {
    std::int64_t n = io_.read(out + got, length - got);
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  position_ += got;
  if (got != length) {
    return fail_i("image object is truncated: " + what + " is cut short (" + std::to_string(got) + " of " +
                  std::to_string(length) + " bytes)");
  }
  return true;
}

bool Record_Walker::read_superblock() {
  std::string bytes(image_format::SUPERBLOCK_FIXED_SIZE, '\0');
  if (!read_exact_i(&bytes[0], bytes.size(), "the superblock")) return false;
  std::size_t rest = 0;
  std::string why;
  if (!image_format::superblock_rest_size(bytes.data(), rest, why)) return fail_i(why);
  bytes.resize(image_format::SUPERBLOCK_FIXED_SIZE + rest);
  if (!read_exact_i(&bytes[image_format::SUPERBLOCK_FIXED_SIZE], rest, "the superblock")) return false;
  if (!image_format::decode_superblock(bytes, sb_, why)) return fail_i(why);
  return true;
}

Record_Walker::Step Record_Walker::next(Record& record) {
  if (pending_ && !skip_data()) return FAILED;
  char header[image_format::TAG_SIZE];
  std::uint64_t at = position_;
  std::size_t got = 0;
  while (got < sizeof header) {
    std::int64_t n = io_.read(header + got, sizeof header - got);
    if (n < 0) return FAILED;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  position_ += got;
  if (got == 0) {
    fail_i("image object is truncated: no end record after " + std::to_string(records_) + " records");
    return FAILED;
  }
  if (got != sizeof header) {
    fail_i("image object is truncated: the header of record " + std::to_string(records_ + 1) + " is cut short");
    return FAILED;
  }
  std::uint32_t tag = 0;
  std::string why;
  if (!image_format::check_tag(header, tag, why)) {
    fail_i("image object is damaged: record " + std::to_string(records_ + 1) + " (after offset " +
           std::to_string(last_end_) + "): " + why);
    return FAILED;
  }
  if (tag == image_format::END_TAG) {
    image_format::Trailer t;
    image_format::decode_trailer(header, t);
    if (t.records != records_ || t.bytes != bytes_) {
      fail_i("image object is damaged: the end record counts " + std::to_string(t.records) + " records of " +
             std::to_string(t.bytes) + " bytes, the object holds " + std::to_string(records_) + " of " +
             std::to_string(bytes_));
      return FAILED;
    }
    char extra;
    std::int64_t n = io_.read(&extra, 1);
    if (n < 0) return FAILED;
    if (n > 0) {
      fail_i("image object is damaged: data follows the end record");
      return FAILED;
    }
    return END;
  }
  current_.position = at;
  image_format::decode_record_header(header, current_.header);
  const image_format::Record_Header& h = current_.header;
  if (h.length == 0 || h.length > sb_.record_size || h.stored_length > Record_Codec::stored_bound(h.length)) {
    fail_i("image object is damaged: " + at_i() + " has impossible lengths");
    return FAILED;
  }
  const std::uint64_t max_end = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (h.offset > max_end - h.length) {
    fail_i("image object is damaged: " + at_i() + " lies outside any image");
    return FAILED;
  }
  if (sb_.image_size != 0 && h.offset + h.length > sb_.image_size) {
    fail_i("image object is damaged: " + at_i() + " ends at " + std::to_string(h.offset + h.length) +
           ", past the image size " + std::to_string(sb_.image_size));
    return FAILED;
  }
  if (records_ > 0 && h.offset < last_end_) {
    fail_i("image object is damaged: " + at_i() + " overlaps the record before it");
    return FAILED;
  }
  pending_ = true;
  record = current_;
  return NEXT;
}

bool Record_Walker::decode(Record_Codec& codec, const image_format::Record_Header& h, const char* payload,
                           std::vector<char>& data, std::string& why) {
  if (data.size() < h.length) data.resize(h.length);
  if (!codec.decompress(static_cast<int>(h.method), payload, h.stored_length, data.data(), h.length, why)) {
    return false;
  }
  if (crc32c(0, data.data(), h.length) != h.data_crc) {
    why = "data checksum mismatch";
    return false;
  }
  return true;
}

bool Record_Walker::check_data(std::vector<char>& data) {
  const image_format::Record_Header& h = current_.header;
  if (payload_.size() < h.stored_length) payload_.resize(h.stored_length);
  if (!read_exact_i(payload_.data(), h.stored_length, at_i())) return false;
  std::string why;
  if (!decode(codec_, h, payload_.data(), data, why)) return fail_i("image object is damaged: " + at_i() + ": " + why);
  pending_ = false;
  ++records_;
  bytes_ += h.length;
  last_end_ = h.offset + h.length;
  return true;
}

bool Record_Walker::skip_data() {
  const image_format::Record_Header& h = current_.header;
  if (payload_.size() < h.stored_length) payload_.resize(h.stored_length);
  if (!read_exact_i(payload_.data(), h.stored_length, at_i())) return false;
  pending_ = false;
  ++records_;
  bytes_ += h.length;
  last_end_ = h.offset + h.length;
  return true;
}

}  // namespace stored
