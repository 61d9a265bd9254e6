/*
 * Implements the shared writing steps. init checks the layout and the connection's compression
 * options. write_superblock encodes and writes the superblock, and write_record_i compresses and
 * writes one record with its header. finish_i writes the end record with the counts write_record_i
 * kept. The flags initialized_, superblock_written_ and finished_ enforce that order, each failure
 * goes onto the connection through fail_i, and the destructor marks an unfinished object failed.
 */
#include "framework/storage/image_writer.h"

#include <ctime>

#include "framework/storage/compression.h"
#include "framework/storage/crc32c.h"

Image_Writer::Image_Writer(Client_IO& io) : io_(io) {}

Image_Writer::~Image_Writer() {
  // An earlier failure already names the reason; a closed object is no
  // longer this writer's.
  if (!finished_ && io_.writing() && !io_.failed()) {
    fail_i("the image writer ended before the end record");
  }
}

bool Image_Writer::fail_i(const std::string& text) {
  // Only records the text; the caller returning false is what stops the sequence.
  io_.set_error(text);
  return false;
}

bool Image_Writer::init(std::uint32_t record_size, std::uint32_t block_size,
                        std::uint32_t version, std::uint64_t image_size) {
  if (version != image_format::VERSION) {
    return fail_i("unsupported image format version " + std::to_string(version));
  }
  if (record_size == 0 || record_size > image_format::MAX_RECORD_SIZE || block_size == 0) {
    return fail_i("invalid image layout: record size " + std::to_string(record_size) +
                  ", block size " + std::to_string(block_size));
  }
  const Client_IO_Base::Options& options = io_.options();
  // The codec must accept the connection's method and level before anything is written; an unknown
  // method fails init.
  if (!codec_.set_method(options.compression_method, options.compression_level)) {
    return fail_i("unsupported compression method " + std::to_string(options.compression_method));
  }
  // A fresh superblock resets every field, including ids and user data left from an earlier init.
  sb_ = image_format::Superblock();
  sb_.record_size = record_size;
  sb_.block_size = block_size;
  sb_.compression_method = static_cast<std::uint32_t>(options.compression_method);
  sb_.compression_level = options.compression_level;
  sb_.image_size = image_size;
  initialized_ = true;
  return true;
}

bool Image_Writer::write_superblock(const std::string& set_uuid, const std::string& incarnation,
                                    std::uint64_t created, const void* user_data,
                                    std::size_t user_data_size) {
  if (!initialized_) return fail_i("cannot write the superblock: writer not initialised");
  if (superblock_written_) return fail_i("the superblock is already written");
  // Ids must leave room for the terminating NUL in the 40-byte field, so they can be at most 39
  // characters.
  if (set_uuid.size() >= image_format::ID_FIELD_SIZE ||
      incarnation.size() >= image_format::ID_FIELD_SIZE) {
    return fail_i("set uuid or incarnation longer than " +
                  std::to_string(image_format::ID_FIELD_SIZE - 1) + " characters");
  }
  // A nonzero size with a null pointer fails; with a zero size the pointer is ignored.
  if (user_data_size > image_format::MAX_USER_DATA || (user_data_size && !user_data)) {
    return fail_i("invalid superblock user data");
  }
  sb_.set_uuid = set_uuid;
  sb_.incarnation = incarnation;
  // A created value of 0 is replaced by the current time from std::time.
  sb_.created = created ? created : static_cast<std::uint64_t>(std::time(nullptr));
  if (user_data_size) sb_.user_data.assign(static_cast<const char*>(user_data), user_data_size);
  std::string bytes = image_format::encode_superblock(sb_);
  // On a failed write the connection holds its own error, so no text is set here and
  // superblock_written_ stays false.
  if (!io_.write(bytes.data(), bytes.size())) return false;
  superblock_written_ = true;
  return true;
}

bool Image_Writer::write_record_i(std::uint64_t offset, const char* data, std::uint32_t length) {
  if (!superblock_written_) return fail_i("cannot write a record before the superblock");
  if (finished_) return fail_i("cannot write a record after the end record");
  if (length == 0 || length > sb_.record_size) {
    return fail_i("invalid record length " + std::to_string(length));
  }
  // Offsets must not go back: after a record (0, 4096), offset 4095 fails and offset 4096 or above
  // passes.
  if (records_ > 0 && offset < last_end_) {
    return fail_i("record at offset " + std::to_string(offset) + " overlaps the previous one");
  }
  const char* payload = nullptr;
  std::size_t stored = 0;
  int method = 0;
  // The codec returns the method, payload and stored size, and the header records them as
  // returned.
  if (!codec_.compress(data, length, payload, stored, method)) {
    return fail_i("compression of the record at offset " + std::to_string(offset) + " failed");
  }
  image_format::Record_Header h;
  h.method = static_cast<std::uint32_t>(method);
  h.offset = offset;
  h.length = length;
  h.stored_length = static_cast<std::uint32_t>(stored);
  // The data checksum covers the uncompressed bytes, not the stored payload.
  h.data_crc = crc32c(0, data, length);
  char header[image_format::TAG_SIZE];
  image_format::encode_record_header(h, header);
  // The counters advance only after both the header and the payload are written.
  if (!io_.write(header, sizeof header) || !io_.write(payload, stored)) return false;
  ++records_;
  bytes_ += length;
  last_end_ = offset + length;
  return true;
}

bool Image_Writer::finish_i() {
  if (!superblock_written_) return fail_i("cannot end an image without a superblock");
  if (finished_) return fail_i("the image is already ended");
  image_format::Trailer t;
  // The end record carries the record count and the uncompressed byte total, which
  // check_image_object reads back.
  t.records = records_;
  t.bytes = bytes_;
  char out[image_format::TAG_SIZE];
  image_format::encode_trailer(t, out);
  if (!io_.write(out, sizeof out)) return false;
  finished_ = true;
  return true;
}
