// A byte range of a disk image: the unit the Ceph access layer lists and
// the backup pool's image writer and reader exchange.
#ifndef FRAMEWORK_STORAGE_BLOCK_H
#define FRAMEWORK_STORAGE_BLOCK_H

#include <cstdint>

struct Block {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  Block() = default;
  Block(std::uint64_t o, std::uint64_t l) : offset(o), length(l) {}

  std::uint64_t end() const { return offset + length; }
  // Drops the first n bytes (n at most `length`).
  void consume(std::uint64_t n) {
    offset += n;
    length -= n;
  }

  bool operator==(const Block& o) const { return offset == o.offset && length == o.length; }
  bool operator!=(const Block& o) const { return !(*this == o); }
  bool operator<(const Block& o) const {
    return offset < o.offset || (offset == o.offset && length < o.length);
  }
};

#endif
