// Shared pieces of the storage tests: a pool directory that removes
// itself, image data makers and whole-object write and read helpers.
#ifndef TESTS_STORAGE_POOL_FIXTURE_H
#define TESTS_STORAGE_POOL_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "framework/storage/block.h"
#include "framework/storage/client_io_ex.h"

class Temp_Dir {
 public:
  Temp_Dir();
  ~Temp_Dir();
  const std::string& path() const { return path_; }
  std::string url() const { return "file://" + path_; }
  // Every file and symbolic link below the directory, relative, sorted.
  std::vector<std::string> files() const;

 private:
  std::string path_;
};

// `size` bytes of image data: text-like (compresses well) or random.
std::string make_data(std::size_t size, std::uint64_t seed, bool compressible);

// A random sparse list of blocks inside [0, image_size): ascending, with
// gaps, lengths from a few bytes to several records.
std::vector<Block> random_blocks(std::uint64_t image_size, std::uint64_t seed);

// Writes `blocks` of `image` as object `path`, the read callback handing
// out at most `read_unit` bytes per call. Closes the object on success.
bool write_image(Client_IO_Ex& io, const std::string& path, const std::vector<Block>& blocks,
                 const std::string& image, std::uint32_t record_size = 65536,
                 std::uint64_t read_unit = 65536);

Client_IO_Base::Options options_with(int method, int level = 0);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

#endif
