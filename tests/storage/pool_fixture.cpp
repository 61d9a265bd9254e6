/*
 * Implements the storage-test helpers: a temporary directory removed on destruction, data and
 * block-list makers, an image writer, an options builder and whole-file read and write. make_data
 * and random_blocks draw from mt19937_64 seeded by the caller, so the same seed gives the same
 * bytes and blocks on every run. write_image drives Image_Block_Writer through init, superblock,
 * block list and block data before closing the object.
 */
#include "pool_fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "framework/storage/image_block_writer.h"

namespace fs = std::filesystem;

Temp_Dir::Temp_Dir() {
  char tmpl[] = "/tmp/cloudos-storage-XXXXXX";
  // mkdtemp fills in the X characters in place. Throwing here means no Temp_Dir exists with an
  // empty path.
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

Temp_Dir::~Temp_Dir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  fs::remove_all(path_, ec);
}

std::vector<std::string> Temp_Dir::files() const {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(path_); it != fs::recursive_directory_iterator();
       ++it) {
    // is_directory follows links, so the is_symlink test also lists symlinks to directories. The
    // iterator does not descend into them.
    if (!it->is_directory() || it->is_symlink()) {
      out.push_back(it->path().lexically_relative(path_).string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string make_data(std::size_t size, std::uint64_t seed, bool compressible) {
  std::mt19937_64 rng(seed);
  std::string out;
  out.reserve(size);
  if (!compressible) {
    while (out.size() < size) {
      std::uint64_t v = rng();
      // Each draw gives 8 raw bytes and the last one is cut to fit; size 13 takes 8 then 5. Size 0
      // returns an empty string.
      out.append(reinterpret_cast<const char*>(&v), std::min<std::size_t>(8, size - out.size()));
    }
    return out;
  }
  static const char* words[] = {"block ", "offset ", "snapshot ", "disk ", "backup ",
                                "restore ", "chunk ", "pool ", "\n", "0000 ", "ffff "};
  while (out.size() < size) {
    const char* w = words[rng() % (sizeof words / sizeof words[0])];
    // Words are picked from the fixed list, and the last one is cut to fit.
    out.append(w, std::min<std::size_t>(std::strlen(w), size - out.size()));
  }
  return out;
}

std::vector<Block> random_blocks(std::uint64_t image_size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Block> blocks;
  // The first block starts between 0 and 8999, so an image smaller than the start gets no blocks.
  std::uint64_t at = rng() % 9000;
  while (at < image_size) {
    std::uint64_t length = 0;
    switch (rng() % 4) {
      case 0: length = 1 + rng() % 100; break;             // a few bytes
      case 1: length = 4096 * (1 + rng() % 4); break;      // whole data blocks
      case 2: length = 60000 + rng() % 10000; break;       // around one record
      default: length = 65536 * 2 + rng() % 200000; break; // several records
    }
    // Keeps each block inside the image end.
    length = std::min(length, image_size - at);
    blocks.push_back(Block(at, length));
    // One time in three the next block is adjacent; otherwise a gap of 1 to 50000 bytes follows.
    at += length + (rng() % 3 == 0 ? 0 : 1 + rng() % 50000);  // sometimes adjacent
  }
  return blocks;
}

bool write_image(Client_IO_Ex& io, const std::string& path, const std::vector<Block>& blocks,
                 const std::string& image, std::uint32_t record_size, std::uint64_t read_unit) {
  if (!io.open(path, Client_IO::MODE_WRITE, 0, 0)) return false;
  Image_Block_Writer writer(io);
  if (!writer.init(record_size, 4096, 1, image.size())) return false;
  if (!writer.write_superblock("set-uuid", "incarnation-uuid", 1700000000, "meta", 4)) return false;
  if (!writer.add_blocks(blocks)) return false;
  // Points data at the block's offset in the image and reports at most read_unit bytes, so a block
  // longer than read_unit takes more than one call.
  auto read = [&](const char*& data, std::uint64_t length, std::uint64_t offset) -> std::int64_t {
    data = image.data() + offset;
    return static_cast<std::int64_t>(std::min(length, read_unit));
  };
  if (!writer.write_blocks(nullptr, read)) return false;
  // The object is committed by this close, after all blocks are written.
  return io.close();
}

Client_IO_Base::Options options_with(int method, int level) {
  Client_IO_Base::Options o;
  o.compression_method = method;
  o.compression_level = level;
  return o;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
