// Walks the records of one block image object in order, checking what the
// image reader checks (superblock, every header's checksum, lengths, order,
// the image size, the end record's counts and nothing after it) without
// having to decompress every record. Two ways to walk, not to be mixed on
// one walker:
//   - record by record (next, then check_data or skip_data);
//   - segment by segment (next_segment): runs of whole records with their
//     stored bytes, each stored byte read once, for callers that decode the
//     records elsewhere (on other threads, or later) with decode_record.
// Verify and the chain reader use segments. One thread at a time.
#ifndef AGENT_STORED_RECORD_WALKER_H
#define AGENT_STORED_RECORD_WALKER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/storage/client_io.h"
#include "framework/storage/image_format.h"
#include "framework/storage/record_codec.h"

namespace stored {

// Bytes that are not zeroed when they grow (what is read into them is).
// Buffers of a segment's size are recycled between segments: fresh memory
// costs a page fault per page, which a walk would pay on every segment.
class Byte_Buffer {
 public:
  Byte_Buffer() = default;
  ~Byte_Buffer() { release_i(); }
  Byte_Buffer(Byte_Buffer&& other) noexcept { *this = std::move(other); }
  Byte_Buffer& operator=(Byte_Buffer&& other) noexcept;

  char* data() { return bytes_.get(); }
  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // Keeps the first size() bytes.
  void reserve(std::size_t capacity);
  void resize(std::size_t size) {
    reserve(size);
    size_ = size;
  }

 private:
  void release_i();

  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0, capacity_ = 0;
};

class Record_Walker {
 public:
  struct Record {
    std::uint64_t position = 0;  // of its header in the object
    image_format::Record_Header header;
  };
  // Whole records that follow each other in the object, as stored.
  struct Segment {
    std::uint64_t position = 0;    // of its first record's header
    std::uint64_t first_index = 0;  // the first record's index in the object
    std::vector<Record> records;
    Byte_Buffer bytes;  // from `position`: every record's header and payload
    std::uint64_t data_bytes = 0;  // the sum of the records' lengths
  };
  // A segment stops before the record that would take it past one of
  // these; it always holds at least one record.
  struct Segment_Limits {
    std::size_t stored_bytes = 1 << 20;
    std::size_t data_bytes = 4 << 20;
    std::size_t records = 1024;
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

  // The next segment (NEXT), END once the end record has been checked
  // (after the last segment), or FAILED. Headers are checked, payloads
  // are not decoded.
  Step next_segment(Segment& segment, const Segment_Limits& limits);

  std::uint64_t records() const { return records_; }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t position() const { return position_; }
  const std::string& error() const { return io_.error(); }

  // Decompresses and checks one record's payload (`payload` holds its
  // header.stored_length bytes) into `data`; false with `why`.
  static bool decode(Record_Codec& codec, const image_format::Record_Header& h, const char* payload,
                     std::vector<char>& data, std::string& why);
  // The same into `out`, which has room for h.length bytes.
  static bool decode(Record_Codec& codec, const image_format::Record_Header& h, const char* payload, char* out,
                     std::string& why);
  // Record `index` of `segment` into `out` (room for its header.length).
  static bool decode_record(Record_Codec& codec, const Segment& segment, std::size_t index, char* out,
                            std::string& why);
  // The payload of record `index`, and whether it is stored as it is (its
  // data, still to be checked against the data checksum).
  static const char* payload(const Segment& segment, std::size_t index);
  static bool stored_plain(const image_format::Record_Header& h) {
    return h.method == Record_Codec::STORED_NONE && h.stored_length == h.length;
  }
  // Checks record `index` of `segment` without keeping its data (`scratch`
  // holds it when it must be decompressed).
  static bool check_record(Record_Codec& codec, const Segment& segment, std::size_t index,
                           std::vector<char>& scratch, std::string& why);

 private:
  // At least `length` bytes buffered (fewer only at the object's end);
  // false on a read error.
  bool fill_i(std::size_t length);
  std::size_t buffered_i() const { return buffer_end_ - buffer_pos_; }
  void consume_i(std::size_t length);
  // The header at the buffer's front, checked against what came before.
  Step check_header_i(Record& record);
  bool fail_i(const std::string& text);
  std::string at_i(const image_format::Record_Header& h) const;

  Client_IO& io_;
  image_format::Superblock sb_;
  Record_Codec codec_;
  // What was read and not yet walked past, from buffer_pos_ to buffer_end_;
  // a segment being gathered starts at keep_from_. Reads ask for what the
  // walk needs and no more, so a segment takes the buffer with it and
  // leaves at most a record header behind.
  Byte_Buffer buffer_;
  std::size_t buffer_pos_ = 0, buffer_end_ = 0, keep_from_ = 0;
  std::size_t segment_room_ = 0;  // the buffer a segment starts with
  bool eof_ = false;
  Record current_;
  bool pending_ = false;
  bool ended_ = false;
  std::uint64_t position_ = 0;  // in the object, of the buffer's front
  std::uint64_t records_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t last_end_ = 0;
};

}  // namespace stored

#endif
