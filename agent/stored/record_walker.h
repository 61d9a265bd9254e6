// Walks the records of one block image object in order, header by header,
// checking what the image reader checks (superblock, every header's
// checksum, lengths, order, the image size, the end record's counts and
// nothing after it) without having to decompress every record: the caller
// decides per record whether its data is read and checked (decompressed,
// data checksum) or skipped. Verify samples records with it; the chain
// reader indexes records with it. One thread at a time.
#ifndef AGENT_STORED_RECORD_WALKER_H
#define AGENT_STORED_RECORD_WALKER_H

#include <cstdint>
#include <string>
#include <vector>

#include "framework/storage/client_io.h"
#include "framework/storage/image_format.h"
#include "framework/storage/record_codec.h"

namespace stored {

class Record_Walker {
 public:
  struct Record {
    std::uint64_t position = 0;  // of its header in the object
    image_format::Record_Header header;
  };
  enum Step { NEXT, END, FAILED };

  // `io` has the object open for reading from its start and outlives the
  // walker. Errors are recorded on it (io.error()).
  explicit Record_Walker(Client_IO& io) : io_(io) {}

  bool read_superblock();
  const image_format::Superblock& superblock() const { return sb_; }

  // The next record's header (NEXT), or END after a valid end record with
  // nothing after it, or FAILED. After NEXT, exactly one of check_data and
  // skip_data must follow before the next call.
  Step next(Record& record);
  // Reads the record's payload, decompresses it and checks its data
  // checksum; the data is in `data` (its first header.length bytes).
  bool check_data(std::vector<char>& data);
  bool skip_data();

  std::uint64_t records() const { return records_; }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t position() const { return position_; }
  const std::string& error() const { return io_.error(); }

  // Decompresses and checks one record's payload (`payload` holds its
  // header.stored_length bytes) into `data`; false with `why`.
  static bool decode(Record_Codec& codec, const image_format::Record_Header& h, const char* payload,
                     std::vector<char>& data, std::string& why);

 private:
  bool read_exact_i(char* out, std::size_t length, const std::string& what);
  bool fail_i(const std::string& text);
  std::string at_i() const;

  Client_IO& io_;
  image_format::Superblock sb_;
  Record_Codec codec_;
  std::vector<char> payload_;
  Record current_;
  bool pending_ = false;
  std::uint64_t position_ = 0;
  std::uint64_t records_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t last_end_ = 0;
};

}  // namespace stored

#endif
