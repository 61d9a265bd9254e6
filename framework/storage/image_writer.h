// Writes a block image object through an open pool connection: the
// superblock, then records (Image_Block_Writer adds the block walk), then
// the end record. Records are compressed with the connection's compression
// options. Failures are recorded on the connection (Client_IO::set_error),
// which then refuses to keep the object; so is a writer destroyed before
// its end record, so that an unfinished object never gets its name. One
// thread at a time.
#ifndef FRAMEWORK_STORAGE_IMAGE_WRITER_H
#define FRAMEWORK_STORAGE_IMAGE_WRITER_H

#include <cstdint>
#include <string>

#include "framework/storage/client_io.h"
#include "framework/storage/image_format.h"
#include "framework/storage/record_codec.h"

class Image_Writer {
 public:
  // `io` must have an object open for writing and outlive the writer.
  explicit Image_Writer(Client_IO& io);
  // Marks the connection failed unless the end record was written.
  virtual ~Image_Writer();
  Image_Writer(const Image_Writer&) = delete;
  Image_Writer& operator=(const Image_Writer&) = delete;

  // record_size: the most data bytes one record holds (a longer block is
  // stored as several records); block_size: the granularity of the image's
  // offsets, recorded for readers; version: the format version (1);
  // image_size: the size of the whole image, 0 when not known.
  bool init(std::uint32_t record_size, std::uint32_t block_size, std::uint32_t version,
            std::uint64_t image_size);
  // Writes the superblock: the backup set's uuid, its incarnation, the
  // creation time (seconds, 0: now) and optional user data.
  bool write_superblock(const std::string& set_uuid, const std::string& incarnation,
                        std::uint64_t created, const void* user_data,
                        std::size_t user_data_size);

  const std::string& error() const { return io_.error(); }
  std::uint64_t records_written() const { return records_; }
  // Data bytes written (before compression).
  std::uint64_t bytes_written() const { return bytes_; }

 protected:
  // One record of `length` (1 to record_size) data bytes at `offset`.
  bool write_record_i(std::uint64_t offset, const char* data, std::uint32_t length);
  // The end record; nothing may be written after it.
  bool finish_i();
  // Records `text` on the connection and returns false.
  bool fail_i(const std::string& text);

  Client_IO& io_;
  image_format::Superblock sb_;
  bool initialized_ = false;
  bool superblock_written_ = false;
  bool finished_ = false;

 private:
  Record_Codec codec_;
  std::uint64_t records_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t last_end_ = 0;
};

#endif
