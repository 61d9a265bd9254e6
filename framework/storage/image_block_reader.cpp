/*
 * Reads an image object through a Client_IO: a superblock, tagged records of compressed,
 * checksummed data, then an end record with counts. read_blocks_align checks each record's
 * lengths, position and CRC, regroups the data into pieces that never cross a multiple of
 * buffer_size, and hands each piece to the callback. Each failure is stored on the connection, so
 * the caller reads its reason from io.error().
 */
#include "framework/storage/image_block_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "framework/storage/crc32c.h"

Image_Block_Reader::Image_Block_Reader(Client_IO& io) : io_(io) {}

bool Image_Block_Reader::fail_i(const std::string& text) {
  io_.set_error(text);
  return false;
}

// "record N at offset X" of the record being read, for error texts.
std::string Image_Block_Reader::where_i() const {
  return "record " + std::to_string(records_ + 1);
}

bool Image_Block_Reader::read_exact_i(char* out, std::size_t length, const std::string& what) {
  std::int64_t n = io_.read(out, length);
  if (n < 0) return false;  // the connection has recorded why
  // A short count means the object ended early, since Client_IO::read returns less only at the
  // end.
  if (static_cast<std::size_t>(n) != length) {
    return fail_i("image object is truncated: " + what + " is cut short (" + std::to_string(n) +
                  " of " + std::to_string(length) + " bytes)");
  }
  return true;
}

bool Image_Block_Reader::read_superblock() {
  have_superblock_ = false;
  std::string bytes(image_format::SUPERBLOCK_FIXED_SIZE, '\0');
  if (!read_exact_i(&bytes[0], bytes.size(), "the superblock")) return false;
  std::size_t rest = 0;
  std::string why;
  if (!image_format::superblock_rest_size(bytes.data(), rest, why)) return fail_i(why);
  // The fixed part tells how much more superblock follows; both parts together are decoded.
  bytes.resize(image_format::SUPERBLOCK_FIXED_SIZE + rest);
  if (!read_exact_i(&bytes[image_format::SUPERBLOCK_FIXED_SIZE], rest, "the superblock")) {
    return false;
  }
  if (!image_format::decode_superblock(bytes, sb_, why)) return fail_i(why);
  have_superblock_ = true;
  return true;
}

bool Image_Block_Reader::read_blocks_align(std::uint64_t buffer_size,
                                           const Block_Callback& callback) {
  if (buffer_size == 0) return fail_i("cannot read blocks into a buffer of 0 bytes");
  if (!callback) return fail_i("no block callback");
  // A superblock read earlier is reused, so read_superblock may be called first to inspect it.
  if (!have_superblock_ && !read_superblock()) return false;
  records_ = bytes_ = last_end_ = 0;
  callback_ = &callback;
  buffer_size_ = buffer_size;
  piece_length_ = 0;
  while (true) {
    char header[image_format::TAG_SIZE];
    std::int64_t n = io_.read(header, sizeof header);
    if (n < 0) return false;
    // A clean end of object before any end record is truncation, not success.
    if (n == 0) {
      return fail_i("image object is truncated: no end record after " + std::to_string(records_) +
                    " records");
    }
    if (static_cast<std::size_t>(n) != sizeof header) {
      return fail_i("image object is truncated: the header of " + where_i() + " is cut short");
    }
    std::uint32_t tag = 0;
    std::string why;
    if (!image_format::check_tag(header, tag, why)) {
      return fail_i("image object is damaged: " + where_i() + " (after offset " +
                    std::to_string(last_end_) + "): " + why);
    }
    // The end record stops the loop; finish_i checks it and flushes the last piece.
    if (tag == image_format::END_TAG) return finish_i(header);
    if (!read_record_i(header)) return false;
  }
}

bool Image_Block_Reader::read_record_i(const char* header) {
  image_format::Record_Header h;
  image_format::decode_record_header(header, h);
  std::string at = where_i() + " at offset " + std::to_string(h.offset);
  // A record holds 1 to record_size bytes and its stored form must fit the codec's bound, which
  // bounds the buffers resized below.
  if (h.length == 0 || h.length > sb_.record_size ||
      h.stored_length > Record_Codec::stored_bound(h.length)) {
    return fail_i("image object is damaged: " + at + " has impossible lengths");
  }
  // Verify and extract must agree: a record is refused here, before any
  // caller sees it, when it lies outside the image the superblock names
  // (or outside any image a file can hold).
  const std::uint64_t max_end = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Written as a subtraction so offset + length cannot overflow: the end must not pass the largest
  // int64 value.
  if (h.offset > max_end - h.length) {
    return fail_i("image object is damaged: " + at + " lies outside any image");
  }
  // An image_size of 0 disables the size check.
  if (sb_.image_size != 0 && h.offset + h.length > sb_.image_size) {
    return fail_i("image object is damaged: " + at + " ends at " +
                  std::to_string(h.offset + h.length) + ", past the image size " +
                  std::to_string(sb_.image_size));
  }
  // Records must come in rising order without overlap; gaps are allowed and end the current piece.
  if (records_ > 0 && h.offset < last_end_) {
    return fail_i("image object is damaged: " + at + " overlaps the record before it");
  }
  if (payload_.size() < h.stored_length) payload_.resize(h.stored_length);
  if (!read_exact_i(payload_.data(), h.stored_length, at)) return false;
  if (data_.size() < h.length) data_.resize(h.length);
  std::string why;
  if (!codec_.decompress(static_cast<int>(h.method), payload_.data(), h.stored_length,
                         data_.data(), h.length, why)) {
    return fail_i("image object is damaged: " + at + ": " + why);
  }
  if (crc32c(0, data_.data(), h.length) != h.data_crc) {
    return fail_i("image object is damaged: " + at + ": data checksum mismatch");
  }
  ++records_;
  bytes_ += h.length;
  last_end_ = h.offset + h.length;
  return add_data_i(data_.data(), h.length, h.offset);
}

bool Image_Block_Reader::add_data_i(const char* data, std::uint64_t length,
                                    std::uint64_t offset) {
  // A record not adjacent to the held piece ends that piece first.
  if (piece_length_ > 0 && offset != piece_offset_ + piece_length_ && !flush_i()) return false;
  if (piece_.size() < buffer_size_) piece_.resize(buffer_size_);
  while (length > 0) {
    if (piece_length_ == 0) piece_offset_ = offset;
    // With buffer_size 4096, a piece starting at 5000 ends at 8192, so a 6000-byte record at 5000
    // gives 3192 bytes up to 8192, then 2808 from 8192 into a new piece.
    std::uint64_t boundary = (piece_offset_ / buffer_size_ + 1) * buffer_size_;
    std::uint64_t take = std::min(length, boundary - (piece_offset_ + piece_length_));
    std::memcpy(piece_.data() + piece_length_, data, take);
    piece_length_ += take;
    data += take;
    offset += take;
    length -= take;
    // A piece reaching the boundary is handed over at once; a shorter one waits for adjacent data
    // or the end.
    if (piece_offset_ + piece_length_ == boundary && !flush_i()) return false;
  }
  return true;
}

bool Image_Block_Reader::flush_i() {
  if (piece_length_ == 0) return true;
  std::uint64_t offset = piece_offset_, length = piece_length_;
  piece_length_ = 0;
  if (!(*callback_)(piece_.data(), length, offset)) {
    return fail_i("reading stopped at offset " + std::to_string(offset));
  }
  return true;
}

bool Image_Block_Reader::finish_i(const char* trailer) {
  image_format::Trailer t;
  image_format::decode_trailer(trailer, t);
  // The trailer's record and byte counts must match those of the records actually read.
  if (t.records != records_ || t.bytes != bytes_) {
    return fail_i("image object is damaged: the end record counts " + std::to_string(t.records) +
                  " records of " + std::to_string(t.bytes) + " bytes, the object holds " +
                  std::to_string(records_) + " of " + std::to_string(bytes_));
  }
  char extra;
  // One extra byte is tried: anything after the end record counts as damage.
  std::int64_t n = io_.read(&extra, 1);
  if (n < 0) return false;
  if (n > 0) return fail_i("image object is damaged: data follows the end record");
  return flush_i();
}
