// Writes a sparse list of blocks of a disk image as one image object. The
// caller registers the blocks (ascending, not overlapping), writes the
// superblock, then write_blocks() pulls each block's data through the read
// callback, stores it in records of at most record_size bytes and ends the
// object with the end record. One thread at a time.
#ifndef FRAMEWORK_STORAGE_IMAGE_BLOCK_WRITER_H
#define FRAMEWORK_STORAGE_IMAGE_BLOCK_WRITER_H

#include <cstdint>
#include <functional>
#include <vector>

#include "framework/storage/block.h"
#include "framework/storage/image_writer.h"

class Image_Block_Writer : public Image_Writer {
 public:
  // Fetches data of the image at `offset`: sets `data` to at most `length`
  // bytes (valid until the next call) and returns their count; a negative
  // count is a failure (the callback logs why), 0 means no data.
  using Read_Callback =
      std::function<std::int64_t(const char*& data, std::uint64_t length, std::uint64_t offset)>;
  // Told the data bytes stored after each record; false stops the writer.
  using Progress_Callback = std::function<bool(std::uint64_t bytes)>;

  explicit Image_Block_Writer(Client_IO& io);

  // Registers a block after those already added; empty blocks are ignored
  // and a block that continues the previous one extends it.
  bool add_block(const Block& block);
  bool add_blocks(const std::vector<Block>& blocks);
  const std::vector<Block>& blocks() const { return blocks_; }

  // Stores every registered block, then the end record.
  bool write_blocks(const Progress_Callback& progress, const Read_Callback& read);

 private:
  // Fills `length` bytes at `offset`, pointing `data` at them (the
  // callback's own buffer when one call delivers all, else record_).
  bool fetch_i(const Read_Callback& read, std::uint64_t offset, std::uint32_t length,
               const char*& data);

  std::vector<Block> blocks_;
  std::vector<char> record_;
};

#endif
