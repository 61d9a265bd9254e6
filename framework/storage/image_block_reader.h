// Reads a block image object back through an open pool connection and
// hands its data to a callback, verifying every checksum on the way. Data
// of adjacent records is joined into pieces that never cross a multiple of
// the buffer size, so a caller writing to an image gets aligned writes.
//
// A damaged or truncated object makes the read fail with the record and
// offset in the error text; pieces before the damage have already been
// handed out by then, so a caller that must not act on a bad object reads
// it once with a callback that only returns true (a verification pass).
// One thread at a time.
#ifndef FRAMEWORK_STORAGE_IMAGE_BLOCK_READER_H
#define FRAMEWORK_STORAGE_IMAGE_BLOCK_READER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "framework/storage/client_io.h"
#include "framework/storage/image_format.h"
#include "framework/storage/record_codec.h"

class Image_Block_Reader {
 public:
  // Gets `length` (at most the buffer size) bytes of the image at
  // `offset`; false stops the reading.
  using Block_Callback =
      std::function<bool(const char* data, std::uint64_t length, std::uint64_t offset)>;

  // `io` must have an object open for reading and outlive the reader.
  explicit Image_Block_Reader(Client_IO& io);
  Image_Block_Reader(const Image_Block_Reader&) = delete;
  Image_Block_Reader& operator=(const Image_Block_Reader&) = delete;

  // Reads and checks the superblock (read_blocks_align does it first when
  // it has not been done).
  bool read_superblock();
  const image_format::Superblock& superblock() const { return sb_; }

  // Reads every record to the end record and hands the data to `callback`
  // in pieces of at most `buffer_size` bytes.
  bool read_blocks_align(std::uint64_t buffer_size, const Block_Callback& callback);

  const std::string& error() const { return io_.error(); }
  std::uint64_t records() const { return records_; }
  // Data bytes read (after decompression).
  std::uint64_t bytes() const { return bytes_; }
  // End of the last block read: the image size the data needs.
  std::uint64_t data_end() const { return last_end_; }

 private:
  bool read_exact_i(char* out, std::size_t length, const std::string& what);
  bool read_record_i(const char* header);
  bool add_data_i(const char* data, std::uint64_t length, std::uint64_t offset);
  bool flush_i();
  bool finish_i(const char* trailer);
  bool fail_i(const std::string& text);
  std::string where_i() const;

  Client_IO& io_;
  image_format::Superblock sb_;
  bool have_superblock_ = false;
  Record_Codec codec_;
  std::vector<char> payload_;
  std::vector<char> data_;
  std::uint64_t records_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t last_end_ = 0;

  const Block_Callback* callback_ = nullptr;
  std::uint64_t buffer_size_ = 0;
  std::vector<char> piece_;
  std::uint64_t piece_offset_ = 0;
  std::uint64_t piece_length_ = 0;
};

#endif
