/*
 * Implements the block walk on top of Image_Writer. add_block keeps blocks_ ascending and merges a
 * block that starts exactly where the previous one ends. write_blocks walks that list and cuts
 * each block into pieces of at most record_size bytes. For each piece, fetch_i pulls the bytes
 * through the read callback, then write_record_i stores them and progress is told the piece's
 * size. After the last block, finish_i writes the end record. write_blocks needs a written
 * superblock and refuses to run after the end record.
 */
#include "framework/storage/image_block_writer.h"

#include <algorithm>
#include <cstring>

Image_Block_Writer::Image_Block_Writer(Client_IO& io) : Image_Writer(io) {}

bool Image_Block_Writer::add_block(const Block& block) {
  // Zero-length blocks are dropped before any check, so they neither fail nor affect the ordering
  // rule.
  if (block.length == 0) return true;
  if (block.end() < block.offset) {
    return fail_i("block at offset " + std::to_string(block.offset) + " passes the end of 64-bit offsets");
  }
  if (!blocks_.empty()) {
    Block& last = blocks_.back();
    // Blocks must come in ascending order: after (0, 4096), a block at offset 2048 fails, because
    // it starts inside the last kept block.
    if (block.offset < last.end()) {
      return fail_i("block (" + std::to_string(block.offset) + ", " + std::to_string(block.length) +
                    ") overlaps or precedes the block before it");
    }
    // Adjacent blocks merge: (0, 4096) followed by (4096, 4096) becomes (0, 8192), so write_blocks
    // sees one run; a gap keeps them separate.
    if (block.offset == last.end()) {
      last.length += block.length;
      return true;
    }
  }
  blocks_.push_back(block);
  return true;
}

bool Image_Block_Writer::add_blocks(const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    // Stops at the first rejected block; the blocks registered before it stay in blocks_.
    if (!add_block(b)) return false;
  }
  return true;
}

bool Image_Block_Writer::fetch_i(const Read_Callback& read, std::uint64_t offset,
                                 std::uint32_t length, const char*& data) {
  std::uint32_t done = 0;
  // Loops because the callback may return fewer bytes than asked; each call asks only for what
  // remains, at offset + done.
  while (done < length) {
    const char* got = nullptr;
    std::int64_t n = read(got, length - done, offset + done);
    if (n < 0) {
      return fail_i("reading the image data at offset " + std::to_string(offset + done) +
                    " failed (" + std::to_string(n) + ")");
    }
    // A zero count, a null pointer or more bytes than asked would stall the loop or overrun
    // record_, so each one fails.
    if (n == 0 || got == nullptr || static_cast<std::uint64_t>(n) > length - done) {
      return fail_i("the read callback gave " + std::to_string(n) + " bytes for offset " +
                    std::to_string(offset + done) + ", wanted " + std::to_string(length - done));
    }
    // The no-copy path applies only on the first call; once part of a piece has been copied, the
    // later parts must be copied after it.
    if (done == 0 && static_cast<std::uint64_t>(n) == length) {
      data = got;  // one call delivered the record: no copy
      return true;
    }
    // record_ grows once to record_size; length never exceeds record_size because write_blocks
    // clamps it.
    if (record_.size() < sb_.record_size) record_.resize(sb_.record_size);
    std::memcpy(record_.data() + done, got, static_cast<std::size_t>(n));
    done += static_cast<std::uint32_t>(n);
  }
  data = record_.data();
  return true;
}

bool Image_Block_Writer::write_blocks(const Progress_Callback& progress,
                                      const Read_Callback& read) {
  if (!superblock_written_) return fail_i("cannot write blocks before the superblock");
  if (finished_) return fail_i("the blocks are already written");
  if (!read) return fail_i("no read callback");
  for (const Block& block : blocks_) {
    Block left = block;
    while (left.length > 0) {
      // Example: with a record_size of 1 MiB, a 2.5 MiB block becomes records of 1, 1 and 0.5 MiB
      // at increasing offsets.
      std::uint32_t n = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(left.length, sb_.record_size));
      const char* data = nullptr;
      if (!fetch_i(read, left.offset, n, data)) return false;
      if (!write_record_i(left.offset, data, n)) return false;
      // The progress callback may be empty; false from it fails after the current record has
      // already been written.
      if (progress && !progress(n)) {
        return fail_i("writing stopped at offset " + std::to_string(left.offset));
      }
      left.consume(n);
    }
  }
  // The end record is written even when blocks_ is empty, giving an object with only a superblock
  // and an end record.
  return finish_i();
}
