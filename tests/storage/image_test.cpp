// Block images in a pool: round trips for every compression, and damaged,
// truncated or half-written objects refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "framework/storage/client_io_ex.h"
#include "framework/storage/compression.h"
#include "framework/storage/image_block_reader.h"
#include "framework/storage/image_block_writer.h"
#include "pool_fixture.h"

namespace {

// One range handed to the read callback, recorded to check joining and alignment.
struct Piece {
  std::uint64_t offset, length;
};

// Reads object `path` back into an image of `size` bytes; `written` marks
// the bytes that came back. Pieces handed out are collected too.
bool read_back(Client_IO_Ex& io, const std::string& path, std::uint64_t buffer_size,
               std::string& image, std::vector<bool>& written, std::vector<Piece>& pieces,
               Image_Block_Reader* keep = nullptr) {
  // Opens the object itself and closes it on both outcomes, so the connection is free for the next
  // call.
  if (!io.open(path, Client_IO::MODE_READ, 0, 0)) return false;
  Image_Block_Reader own(io);
  // A caller-supplied reader stays alive afterwards, so its superblock and counters can be
  // inspected.
  Image_Block_Reader& reader = keep ? *keep : own;
  bool ok = reader.read_blocks_align(buffer_size, [&](const char* d, std::uint64_t n, std::uint64_t o) {
    // Returning false stops reading and makes read_blocks_align fail. The range check comes first
    // so that the copy stays inside image.
    if (o + n > image.size()) return false;
    std::copy(d, d + n, &image[o]);
    for (std::uint64_t i = o; i < o + n; ++i) {
      // The written flags double as a check that pieces never overlap.
      if (written[i]) return false;  // no byte is handed out twice
      written[i] = true;
    }
    pieces.push_back(Piece{o, n});
    return true;
  });
  // The close result is ignored, and only the reader's outcome is returned.
  io.close();
  return ok;
}

TEST(Image_Round_Trip, RandomSparseBlocksForEveryCompression) {
  // read_unit is passed to write_image to limit each source read, and buffer_size sets the
  // reader's pieces.
  struct Row {
    int method;
    int level;
    bool compressible;
    std::uint32_t record_size;
    std::uint64_t read_unit;    // most bytes one read callback hands out
    std::uint64_t buffer_size;  // the reader's piece size
  } rows[] = {
      {COMPR_NONE, 0, true, 65536, 65536, 1 << 20},
      {COMPR_ZSTD, 0, true, 65536, 65536, 4096},
      {COMPR_ZSTD, 9, true, 16384, 5000, 10000},
      {COMPR_AUTO, 0, true, 65536, 65536, 65536},
      {COMPR_LZOP, 0, true, 65536, 1000, 1 << 22},
      {COMPR_ZSTD, 0, false, 65536, 65536, 1 << 20},
      {COMPR_LZOP, 0, false, 4096, 65536, 65536},
  };
  for (const Row& r : rows) {
    for (std::uint64_t seed : {1, 2, 3}) {
      std::string name = compression_value_to_name(r.method) + "/" + std::to_string(r.level) +
                         (r.compressible ? " text" : " random") + " seed " + std::to_string(seed);
      Temp_Dir pool;
      std::string source = make_data(4 << 20, seed, r.compressible);
      std::vector<Block> blocks = random_blocks(source.size(), seed);
      std::uint64_t data_bytes = 0;
      for (const Block& b : blocks) data_bytes += b.length;

      Client_IO_Ex io;
      ASSERT_TRUE(io.connect(pool.url(), options_with(r.method, r.level)));
      ASSERT_TRUE(write_image(io, "/vm/disk_0", blocks, source, r.record_size, r.read_unit))
          << name << ": " << io.error();
      std::uint64_t stored = io.storage_size();
      struct stat st;
      ASSERT_EQ(0, stat((pool.path() + "/vm/disk_0").c_str(), &st));
      EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), stored) << name;
      if (r.compressible && r.method != COMPR_NONE) {
        // Compressible data must be stored in under half of the block bytes.
        EXPECT_LT(stored, data_bytes / 2) << name;
      } else {
        // Stored as is: only headers on top.
        EXPECT_GE(stored, data_bytes) << name;
        // Stored raw, the size is bounded by 1024 bytes of fixed overhead plus 32 bytes per
        // record. With records of at least 4096 bytes, that is at most data_bytes/4096 + blocks +
        // 1 records, the end record included.
        EXPECT_LE(stored, data_bytes + 1024 + 32 * (data_bytes / 4096 + blocks.size() + 1)) << name;
      }

      std::string back(source.size(), '\0');
      std::vector<bool> written(source.size(), false);
      std::vector<Piece> pieces;
      Image_Block_Reader reader(io);
      ASSERT_TRUE(read_back(io, "/vm/disk_0", r.buffer_size, back, written, pieces, &reader))
          << name << ": " << io.error();
      for (const Block& b : blocks) {
        ASSERT_EQ(source.substr(b.offset, b.length), back.substr(b.offset, b.length)) << name;
        // Clearing each block's flags leaves true only where the reader handed out bytes outside
        // any block.
        for (std::uint64_t i = b.offset; i < b.end(); ++i) written[i] = false;
      }
      EXPECT_EQ(std::vector<bool>(source.size(), false), written) << name << ": bytes outside the blocks";
      for (const Piece& p : pieces) {
        ASSERT_LE(p.length, r.buffer_size) << name;
        // The first and last byte of each piece must fall in the same buffer_size unit. For
        // example, with 4096, the piece (4000, 200) spans units 0 and 1 and would fail.
        ASSERT_EQ(p.offset / r.buffer_size, (p.offset + p.length - 1) / r.buffer_size)
            << name << ": piece (" << p.offset << ", " << p.length << ") crosses a boundary";
      }
      const image_format::Superblock& sb = reader.superblock();
      EXPECT_EQ("set-uuid", sb.set_uuid);
      EXPECT_EQ("incarnation-uuid", sb.incarnation);
      EXPECT_EQ(r.record_size, sb.record_size);
      EXPECT_EQ(4096u, sb.block_size);
      EXPECT_EQ(static_cast<std::uint32_t>(r.method), sb.compression_method);
      EXPECT_EQ(source.size(), sb.image_size);
      EXPECT_EQ(1700000000u, sb.created);
      EXPECT_EQ("meta", sb.user_data);
      EXPECT_EQ(data_bytes, reader.bytes());
      // data_end is where the last block ends.
      EXPECT_EQ(blocks.back().end(), reader.data_end());
    }
  }
}

// Pieces join adjacent records and split at multiples of the buffer size.
TEST(Image_Round_Trip, PiecesAreJoinedAndAligned) {
  Temp_Dir pool;
  std::string source = make_data(1 << 20, 4, true);
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(pool.url(), options_with(COMPR_ZSTD)));
  // Two adjacent blocks, a gap, then one block across several boundaries.
  ASSERT_TRUE(write_image(io, "img", {{100, 900}, {1000, 5000}, {20000, 70000}}, source, 4096));
  std::string back(source.size(), '\0');
  std::vector<bool> written(source.size(), false);
  std::vector<Piece> pieces;
  ASSERT_TRUE(read_back(io, "img", 32768, back, written, pieces)) << io.error();
  // Blocks 100–1000 and 1000–6000 join into (100, 5900). The block 20000–90000 is cut at 32768 and
  // 65536 into 12768, 32768 and 24464 bytes.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> got, want = {
      {100, 5900}, {20000, 12768}, {32768, 32768}, {65536, 24464}};
  for (const Piece& p : pieces) got.push_back({p.offset, p.length});
  EXPECT_EQ(want, got);
}

// The object as written, with one byte changed somewhere.
TEST(Image_Damage, OneFlippedByteIsRefused) {
  Temp_Dir pool;
  std::string source = make_data(1 << 20, 8, true);
  std::vector<Block> blocks = {{0, 10000}, {65536, 70000}};
  const std::size_t sb_size = image_format::SUPERBLOCK_FIXED_SIZE + 4 + 4;  // "meta" user data
  // Record headers are 32 bytes. Block 2 (65536–135536, 70000 bytes) takes two 64 KiB records, so
  // the end record is record 4.
  struct Row {
    const char* name;
    int method;
    long position;  // from the start, or from the end when negative
    std::string error;
  } rows[] = {
      {"magic", COMPR_NONE, 0, "not a block image object (bad magic)"},
      {"set uuid", COMPR_NONE, 20, "superblock is damaged (checksum mismatch)"},
      {"superblock checksum", COMPR_NONE, static_cast<long>(sb_size) - 1,
       "superblock is damaged (checksum mismatch)"},
      {"first record's offset", COMPR_NONE, static_cast<long>(sb_size) + 9,
       "image object is damaged: record 1 (after offset 0): header is damaged (checksum mismatch)"},
      {"first record's data", COMPR_NONE, static_cast<long>(sb_size) + 32 + 5000,
       "image object is damaged: record 1 at offset 0: data checksum mismatch"},
      {"second record's data", COMPR_NONE, static_cast<long>(sb_size) + 32 + 10000 + 32 + 7,
       "image object is damaged: record 2 at offset 65536: data checksum mismatch"},
      {"end record", COMPR_NONE, -20,
       "image object is damaged: record 4 (after offset 135536): header is damaged (checksum mismatch)"},
      {"compressed data", COMPR_ZSTD, static_cast<long>(sb_size) + 32 + 40, ""},
      {"lzo data", COMPR_LZOP, static_cast<long>(sb_size) + 32 + 40, ""},
  };
  for (const Row& r : rows) {
    Client_IO_Ex io;
    ASSERT_TRUE(io.connect(pool.url(), options_with(r.method)));
    ASSERT_TRUE(write_image(io, "img", blocks, source)) << io.error();
    std::string file = pool.path() + "/img";
    std::string bytes = read_file(file);
    // Negative positions count from the end, so −20 lies inside the last 32 bytes, the end record.
    std::size_t at = r.position >= 0 ? r.position : bytes.size() + r.position;
    // The same object name is rewritten for each row, and one bit is flipped.
    bytes[at] ^= 0x10;
    write_file(file, bytes);

    std::string back(source.size(), '\0');
    std::vector<bool> written(source.size(), false);
    std::vector<Piece> pieces;
    EXPECT_FALSE(read_back(io, "img", 1 << 20, back, written, pieces)) << r.name;
    if (!r.error.empty()) {
      EXPECT_EQ(r.error, io.error()) << r.name;
    } else {
      // For compressed data only the prefix is fixed, since the detail comes from the
      // decompressor.
      EXPECT_EQ(0u, io.error().find("image object is damaged: record 1 at offset 0: "))
          << r.name << ": " << io.error();
    }
  }
}

TEST(Image_Damage, TruncatedObjectIsRefused) {
  Temp_Dir pool;
  std::string source = make_data(1 << 20, 8, false);
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(pool.url(), options_with(COMPR_NONE)));
  ASSERT_TRUE(write_image(io, "img", {{0, 10000}, {65536, 1000}}, source)) << io.error();
  std::string whole = read_file(pool.path() + "/img");
  const std::size_t sb = image_format::SUPERBLOCK_FIXED_SIZE + 4 + 4;
  // A cut before the fixed part is measured against 132 bytes, while sb − 1 is measured against
  // the 8 bytes after it. Cutting exactly the 32-byte end record leaves 2 records, and cutting 1
  // byte leaves record 3's header short.
  struct Row {
    std::size_t keep;
    std::string error;
  } rows[] = {
      {0, "image object is truncated: the superblock is cut short (0 of 132 bytes)"},
      {100, "image object is truncated: the superblock is cut short (100 of 132 bytes)"},
      {sb - 1, "image object is truncated: the superblock is cut short (7 of 8 bytes)"},
      {sb, "image object is truncated: no end record after 0 records"},
      {sb + 20, "image object is truncated: the header of record 1 is cut short"},
      {sb + 32 + 9999, "image object is truncated: record 1 at offset 0 is cut short (9999 of 10000 bytes)"},
      {sb + 32 + 10000, "image object is truncated: no end record after 1 records"},
      {whole.size() - 32, "image object is truncated: no end record after 2 records"},
      {whole.size() - 1, "image object is truncated: the header of record 3 is cut short"},
  };
  // Each row rewrites the object cut to keep bytes from the intact copy.
  for (const Row& r : rows) {
    write_file(pool.path() + "/img", whole.substr(0, r.keep));
    std::string back(source.size(), '\0');
    std::vector<bool> written(source.size(), false);
    std::vector<Piece> pieces;
    EXPECT_FALSE(read_back(io, "img", 1 << 20, back, written, pieces)) << r.keep;
    EXPECT_EQ(r.error, io.error()) << r.keep;
  }
  // Bytes after the end record are damage too, and so is an end record
  // that counts differently (a record cut out whole).
  write_file(pool.path() + "/img", whole + "x");
  std::string back(source.size(), '\0');
  std::vector<bool> written(source.size(), false);
  std::vector<Piece> pieces;
  EXPECT_FALSE(read_back(io, "img", 1 << 20, back, written, pieces));
  EXPECT_EQ("image object is damaged: data follows the end record", io.error());
  // This keeps the superblock, the first record and the end record. The end record still counts 2
  // records and 10000 + 1000 bytes.
  write_file(pool.path() + "/img", whole.substr(0, sb + 32 + 10000) + whole.substr(whole.size() - 32));
  written.assign(source.size(), false);
  EXPECT_FALSE(read_back(io, "img", 1 << 20, back, written, pieces));
  EXPECT_EQ("image object is damaged: the end record counts 2 records of 11000 bytes, the object "
            "holds 1 of 10000",
            io.error());
}

// A backup that fails half-way (here the source read fails) leaves no
// object once the caller removes it, and none even if it closes instead.
TEST(Image_Block_Writer, FailedWriteLeavesNoObject) {
  // With 64 KiB records, source reads come at offsets 0, 65536 and 131072. The third read fails,
  // after 2 × 65536 = 131072 bytes were reported as progress.
  Temp_Dir pool;
  std::string source = make_data(1 << 20, 8, true);
  for (bool remove_instead_of_close : {true, false}) {
    Client_IO_Ex io;
    ASSERT_TRUE(io.connect(pool.url(), options_with(COMPR_ZSTD)));
    ASSERT_TRUE(io.open("vm/chunk_0", Client_IO::MODE_WRITE, 0, 0));
    Image_Block_Writer writer(io);
    ASSERT_TRUE(writer.init(65536, 4096, 1, 0));
    ASSERT_TRUE(writer.write_superblock("s", "i", 0, nullptr, 0));
    ASSERT_TRUE(writer.add_blocks({{0, 300000}}));
    int calls = 0;
    std::uint64_t progress = 0;
    EXPECT_FALSE(writer.write_blocks(
        [&](std::uint64_t n) {
          progress += n;
          return true;
        },
        [&](const char*& data, std::uint64_t length, std::uint64_t offset) -> std::int64_t {
          // A negative return from the source read callback is reported as a failure, and its
          // value appears in the message.
          if (++calls == 3) return -1;
          data = source.data() + offset;
          return static_cast<std::int64_t>(length);
        }));
    EXPECT_EQ("reading the image data at offset 131072 failed (-1)", io.error());
    EXPECT_EQ(131072u, progress);
    // Removing the object or closing it after the failure must both leave the pool empty.
    if (remove_instead_of_close) {
      EXPECT_TRUE(io.remove("vm/chunk_0"));
    } else {
      EXPECT_FALSE(io.close());
    }
    EXPECT_EQ(std::vector<std::string>(), pool.files());
  }
}

// Each row runs on a fresh writer and expects its exact message. The close after it fails and
// keeps nothing.
TEST(Image_Block_Writer, RefusesBadLayoutsAndOrder) {
  Temp_Dir pool;
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(pool.url(), options_with(COMPR_ZSTD)));
  struct Row {
    const char* name;
    std::function<bool(Image_Block_Writer&)> step;
    std::string error;
  } rows[] = {
      {"format version", [](Image_Block_Writer& w) { return w.init(65536, 4096, 2, 0); },
       "unsupported image format version 2"},
      {"record size 0", [](Image_Block_Writer& w) { return w.init(0, 4096, 1, 0); },
       "invalid image layout: record size 0, block size 4096"},
      {"superblock first",
       [](Image_Block_Writer& w) { return w.write_superblock("s", "i", 0, nullptr, 0); },
       "cannot write the superblock: writer not initialised"},
      {"blocks before superblock",
       [](Image_Block_Writer& w) {
         // init succeeds here, so the failure comes from writing blocks before any superblock.
         return w.init(65536, 4096, 1, 0) &&
                w.write_blocks(nullptr, [](const char*&, std::uint64_t, std::uint64_t) { return std::int64_t(0); });
       },
       "cannot write blocks before the superblock"},
      {"overlap",
       [](Image_Block_Writer& w) { return w.add_block({0, 8192}) && w.add_block({4096, 10}); },
       "block (4096, 10) overlaps or precedes the block before it"},
      {"descending",
       [](Image_Block_Writer& w) { return w.add_blocks({{8192, 10}, {0, 10}}); },
       "block (0, 10) overlaps or precedes the block before it"},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(io.open("x", Client_IO::MODE_WRITE, 0, 0));
    Image_Block_Writer writer(io);
    EXPECT_FALSE(r.step(writer)) << r.name;
    EXPECT_EQ(r.error, io.error()) << r.name;
    EXPECT_FALSE(io.close()) << r.name;  // a failed object is not kept
  }
  EXPECT_EQ(std::vector<std::string>(), pool.files());
  // Adjacent blocks are joined, empty ones dropped.
  ASSERT_TRUE(io.open("x", Client_IO::MODE_WRITE, 0, 0));
  Image_Block_Writer writer(io);
  // {0, 4096} and {4096, 4096} join into {0, 8192}, {9000, 0} is dropped, and {10000, 5} stays.
  ASSERT_TRUE(writer.add_blocks({{0, 4096}, {4096, 4096}, {9000, 0}, {10000, 5}}));
  EXPECT_EQ((std::vector<Block>{{0, 8192}, {10000, 5}}), writer.blocks());
  // Removing the object ends the open write without keeping the object.
  EXPECT_TRUE(io.remove("x"));
}

}  // namespace
