/*
 * Implements a recycled byte buffer and a walker over the records of one block image object.
 * Byte_Buffer takes its memory from a process-wide pool of spare blocks of 64 KiB to 8 MiB, at
 * most 32 MiB in all, and gives it back there. Record_Walker reads through io_ into buffer_: bytes
 * from buffer_pos_ to buffer_end_ are read but not yet walked, and keep_from_ marks where a
 * segment being gathered begins. check_header_i judges record lengths by sb_, so read_superblock
 * comes before any walk. Both kinds of walk run every header through check_header_i, and failures
 * are recorded on io_ through fail_i.
 */
#include "agent/stored/record_walker.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "framework/storage/crc32c.h"

namespace stored {

namespace {

// Spare buffers of recycled sizes; never destroyed, so a buffer freed at
// exit still finds it.
struct Spares {
  // Only capacities from SMALLEST to LARGEST are pooled, and the pool never holds more than
  // MOST_BYTES in total, so small and oversized buffers go straight to the allocator.
  static const std::size_t MOST_BYTES = 32 << 20;
  static const std::size_t SMALLEST = 64 << 10, LARGEST = 8 << 20;
  std::mutex mutex;
  std::vector<std::pair<std::unique_ptr<char[]>, std::size_t>> buffers;
  std::size_t bytes = 0;
};
Spares& spares() {
  static Spares* s = new Spares();
  return *s;
}

}  // namespace

// This buffer's own block goes back to the pool first, then it takes other's pointer and sizes;
// other is left empty, so its destructor releases nothing. Moving a buffer onto itself changes
// nothing.
Byte_Buffer& Byte_Buffer::operator=(Byte_Buffer&& other) noexcept {
  if (this != &other) {
    release_i();
    bytes_ = std::move(other.bytes_);
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

// A block is kept only if it exists, its capacity is in the pooled range and the pool stays within
// MOST_BYTES; otherwise the reset frees it. For example, with 30 MiB already spare, a 4 MiB block
// would make 34 MiB, so it is freed.
void Byte_Buffer::release_i() {
  if (bytes_ && capacity_ >= Spares::SMALLEST && capacity_ <= Spares::LARGEST) {
    Spares& s = spares();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.bytes + capacity_ <= Spares::MOST_BYTES) {
      s.bytes += capacity_;
      s.buffers.emplace_back(std::move(bytes_), capacity_);
    }
  }
  bytes_.reset();
  size_ = capacity_ = 0;
}

// Never shrinks. The first spare in the pool that is large enough wins, not the smallest, and the
// buffer adopts that spare's whole capacity: asking for 100 KiB when a 1 MiB spare is found first
// gives capacity_ 1 MiB. The first size_ bytes are copied over, and the old block is released by
// the unique_ptr assignment.
void Byte_Buffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  std::unique_ptr<char[]> bigger;
  if (capacity >= Spares::SMALLEST && capacity <= Spares::LARGEST) {
    Spares& s = spares();
    std::lock_guard<std::mutex> guard(s.mutex);
    for (auto it = s.buffers.begin(); it != s.buffers.end(); ++it) {
      if (it->second >= capacity) {
        capacity = it->second;
        // Subtracts exactly what release_i added for this block, so s.bytes stays the sum of the
        // spares' capacities.
        s.bytes -= capacity;
        bigger = std::move(it->first);
        s.buffers.erase(it);
        break;
      }
    }
  }
  // Used when the size is outside the pooled range or no spare is large enough; the memory is not
  // zeroed.
  if (!bigger) bigger.reset(new char[capacity]);
  if (size_ > 0) std::memcpy(bigger.get(), bytes_.get(), size_);
  bytes_ = std::move(bigger);
  capacity_ = capacity;
}

bool Record_Walker::fail_i(const std::string& text) {
  io_.set_error(text);
  return false;
}

// records_ counts the records already walked past, so the record being named is the next one,
// numbered from 1.
std::string Record_Walker::at_i(const image_format::Record_Header& h) const {
  return "record " + std::to_string(records_ + 1) + " at offset " + std::to_string(h.offset);
}

// Returns at once when enough is buffered or the object has ended; callers compare buffered_i()
// with what they need to tell a truncated object apart. Bytes before `keep` are no longer needed
// by a walk or a segment. The buffer is compacted and grown only when it lacks room. Example:
// keep_from_ = buffer_pos_ = 100, buffer_end_ = 110, capacity 128, length 50: wanted is 50 and 128
// - 100 < 50, so 10 bytes move to the front, pos becomes 0 and end becomes 10.
bool Record_Walker::fill_i(std::size_t length) {
  if (buffered_i() >= length || eof_) return true;
  const std::size_t keep = std::min(keep_from_, buffer_pos_);
  const std::size_t wanted = buffer_pos_ - keep + length;  // from `keep` on
  if (buffer_.capacity() - keep < wanted || buffer_.capacity() - buffer_end_ < length - buffered_i()) {
    if (keep > 0) {
      std::memmove(buffer_.data(), buffer_.data() + keep, buffer_end_ - keep);
      buffer_end_ -= keep;
      buffer_pos_ -= keep;
      keep_from_ -= std::min(keep_from_, keep);
    }
    // Setting the size to the live bytes makes reserve copy exactly those into any new block.
    buffer_.resize(buffer_end_);
    buffer_.reserve(std::max(wanted, std::max<std::size_t>(segment_room_, 4096)));
  }
  while (buffered_i() < length) {
    // Asks only for the shortfall, never more, which is what lets a segment that is cut leave at
    // most the next header behind. A return of 0 is the object's end, and eof_ stops any further
    // read.
    std::int64_t n = io_.read(buffer_.data() + buffer_end_, length - buffered_i());
    if (n < 0) return false;
    if (n == 0) {
      eof_ = true;
      break;
    }
    buffer_end_ += static_cast<std::size_t>(n);
  }
  return true;
}

// Moves the buffer offset and the object offset together, so position_ stays the object offset of
// the byte at buffer_pos_.
void Record_Walker::consume_i(std::size_t length) {
  buffer_pos_ += length;
  position_ += length;
}

// Two fills are needed because the size of the superblock's variable part is known only after its
// fixed part. keep_from_ is set to buffer_pos_ so that a compaction inside fill_i keeps the unread
// bytes.
bool Record_Walker::read_superblock() {
  keep_from_ = buffer_pos_;
  if (!fill_i(image_format::SUPERBLOCK_FIXED_SIZE)) return false;
  auto cut_short = [this](std::size_t want) {
    return fail_i("image object is truncated: the superblock is cut short (" + std::to_string(buffered_i()) + " of " +
                  std::to_string(want) + " bytes)");
  };
  if (buffered_i() < image_format::SUPERBLOCK_FIXED_SIZE) return cut_short(image_format::SUPERBLOCK_FIXED_SIZE);
  std::size_t rest = 0;
  std::string why;
  if (!image_format::superblock_rest_size(buffer_.data() + buffer_pos_, rest, why)) return fail_i(why);
  const std::size_t whole = image_format::SUPERBLOCK_FIXED_SIZE + rest;
  if (!fill_i(whole)) return false;
  if (buffered_i() < whole) return cut_short(whole);
  std::string bytes(buffer_.data() + buffer_pos_, whole);
  consume_i(whole);
  if (!image_format::decode_superblock(bytes, sb_, why)) return fail_i(why);
  return true;
}

// Only looks at the header and never consumes it; the callers advance. An empty buffer at this
// point means the object ended with no end record, and a partial tag means a header that was cut
// short.
Record_Walker::Step Record_Walker::check_header_i(Record& record) {
  if (ended_) return END;
  if (!fill_i(image_format::TAG_SIZE)) return FAILED;
  if (buffered_i() == 0) {
    fail_i("image object is truncated: no end record after " + std::to_string(records_) + " records");
    return FAILED;
  }
  if (buffered_i() < image_format::TAG_SIZE) {
    fail_i("image object is truncated: the header of record " + std::to_string(records_ + 1) + " is cut short");
    return FAILED;
  }
  const char* header = buffer_.data() + buffer_pos_;
  std::uint32_t tag = 0;
  std::string why;
  if (!image_format::check_tag(header, tag, why)) {
    fail_i("image object is damaged: record " + std::to_string(records_ + 1) + " (after offset " +
           std::to_string(last_end_) + "): " + why);
    return FAILED;
  }
  // The trailer's counts must equal what the walk has counted. One byte beyond the tag is then
  // requested: at the object's end exactly TAG_SIZE bytes remain. ended_ makes later calls return
  // END without reading.
  if (tag == image_format::END_TAG) {
    image_format::Trailer t;
    image_format::decode_trailer(header, t);
    if (t.records != records_ || t.bytes != bytes_) {
      fail_i("image object is damaged: the end record counts " + std::to_string(t.records) + " records of " +
             std::to_string(t.bytes) + " bytes, the object holds " + std::to_string(records_) + " of " +
             std::to_string(bytes_));
      return FAILED;
    }
    if (!fill_i(image_format::TAG_SIZE + 1)) return FAILED;
    if (buffered_i() > image_format::TAG_SIZE) {
      fail_i("image object is damaged: data follows the end record");
      return FAILED;
    }
    consume_i(image_format::TAG_SIZE);
    ended_ = true;
    return END;
  }
  record.position = position_;
  image_format::decode_record_header(header, record.header);
  const image_format::Record_Header& h = record.header;
  // Impossible lengths are refused before any buffer is sized from them: zero, more than the
  // superblock's record_size, or a stored length above the codec's bound.
  if (h.length == 0 || h.length > sb_.record_size || h.stored_length > Record_Codec::stored_bound(h.length)) {
    fail_i("image object is damaged: " + at_i(h) + " has impossible lengths");
    return FAILED;
  }
  // The test is written as offset > max - length so that the sum cannot overflow: with length 4096
  // the offset may be at most INT64_MAX - 4096.
  const std::uint64_t max_end = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (h.offset > max_end - h.length) {
    fail_i("image object is damaged: " + at_i(h) + " lies outside any image");
    return FAILED;
  }
  // An image_size of 0 turns off this check.
  if (sb_.image_size != 0 && h.offset + h.length > sb_.image_size) {
    fail_i("image object is damaged: " + at_i(h) + " ends at " + std::to_string(h.offset + h.length) +
           ", past the image size " + std::to_string(sb_.image_size));
    return FAILED;
  }
  // Records must go up in offset: a record may start exactly where the last one ended or after a
  // gap, but never before. The first record has no predecessor to compare with.
  if (records_ > 0 && h.offset < last_end_) {
    fail_i("image object is damaged: " + at_i(h) + " overlaps the record before it");
    return FAILED;
  }
  return NEXT;
}

// A payload the caller left pending is skipped first. The header goes into current_ and its tag is
// consumed, so the payload sits at buffer_pos_ for check_data or skip_data.
Record_Walker::Step Record_Walker::next(Record& record) {
  if (pending_ && !skip_data()) return FAILED;
  keep_from_ = buffer_pos_;
  Step step = check_header_i(current_);
  if (step != NEXT) return step;
  consume_i(image_format::TAG_SIZE);
  pending_ = true;
  record = current_;
  return NEXT;
}

bool Record_Walker::decode(Record_Codec& codec, const image_format::Record_Header& h, const char* payload, char* out,
                           std::string& why) {
  if (!codec.decompress(static_cast<int>(h.method), payload, h.stored_length, out, h.length, why)) return false;
  // The checksum covers the h.length decompressed bytes.
  if (crc32c(0, out, h.length) != h.data_crc) {
    why = "data checksum mismatch";
    return false;
  }
  return true;
}

bool Record_Walker::decode(Record_Codec& codec, const image_format::Record_Header& h, const char* payload,
                           std::vector<char>& data, std::string& why) {
  if (data.size() < h.length) data.resize(h.length);
  return decode(codec, h, payload, data.data(), why);
}

bool Record_Walker::decode_record(Record_Codec& codec, const Segment& segment, std::size_t index, char* out,
                                  std::string& why) {
  return decode(codec, segment.records[index].header, payload(segment, index), out, why);
}

// A segment's bytes begin at segment.position. For a segment at 1000 and a record at 1300, the
// payload starts at bytes[300 + TAG_SIZE], past that record's header.
const char* Record_Walker::payload(const Segment& segment, std::size_t index) {
  return segment.bytes.data() + (segment.records[index].position - segment.position) + image_format::TAG_SIZE;
}

bool Record_Walker::check_record(Record_Codec& codec, const Segment& segment, std::size_t index,
                                 std::vector<char>& scratch, std::string& why) {
  const image_format::Record_Header& h = segment.records[index].header;
  // Plain records are checked in place, with no copy and no scratch space.
  if (stored_plain(h)) {
    if (crc32c(0, payload(segment, index), h.length) == h.data_crc) return true;
    why = "data checksum mismatch";
    return false;
  }
  if (scratch.size() < h.length) scratch.resize(h.length);
  return decode(codec, h, payload(segment, index), scratch.data(), why);
}

// The payload is decoded straight from the buffer once it is fully read. skip_data then consumes
// it and counts the record.
bool Record_Walker::check_data(std::vector<char>& data) {
  const image_format::Record_Header& h = current_.header;
  keep_from_ = buffer_pos_;
  if (!fill_i(h.stored_length)) return false;
  if (buffered_i() < h.stored_length) {
    return fail_i("image object is truncated: " + at_i(h) + " is cut short (" + std::to_string(buffered_i()) + " of " +
                  std::to_string(h.stored_length) + " bytes)");
  }
  std::string why;
  if (!decode(codec_, h, buffer_.data() + buffer_pos_, data, why)) {
    return fail_i("image object is damaged: " + at_i(h) + ": " + why);
  }
  return skip_data();
}

// The record is counted, and last_end_ moved for the overlap check, only once its whole payload is
// buffered.
bool Record_Walker::skip_data() {
  const image_format::Record_Header& h = current_.header;
  keep_from_ = buffer_pos_;
  if (!fill_i(h.stored_length)) return false;
  if (buffered_i() < h.stored_length) {
    return fail_i("image object is truncated: " + at_i(h) + " is cut short (" + std::to_string(buffered_i()) + " of " +
                  std::to_string(h.stored_length) + " bytes)");
  }
  consume_i(h.stored_length);
  pending_ = false;
  ++records_;
  bytes_ += h.length;
  last_end_ = h.offset + h.length;
  return true;
}

// The first record is always taken, whatever the limits. Its payload and the next header are
// filled in one read, so the next check_header_i finds that header already buffered. stored_bytes
// stays equal to buffer_pos_ - keep_from_, because compaction in fill_i moves both by the same
// amount.
Record_Walker::Step Record_Walker::next_segment(Segment& segment, const Segment_Limits& limits) {
  // A segment of one record (an object's first) takes no more room than it needs.
  segment_room_ = limits.records > 1 ? limits.stored_bytes + image_format::TAG_SIZE : 0;
  keep_from_ = buffer_pos_;
  segment.position = position_;
  segment.first_index = records_;
  segment.records.clear();
  segment.data_bytes = 0;
  std::size_t stored_bytes = 0;
  // Hands the segment the whole buffer. The bytes read past the segment, at most a header, move
  // into a new small buffer that the walk continues in.
  auto cut = [&]() {
    // The segment takes the buffer; what was read past it starts the next.
    // Small: an object whose walk pauses here holds no more than this.
    Byte_Buffer rest;
    rest.reserve(buffered_i());
    if (buffered_i() > 0) std::memcpy(rest.data(), buffer_.data() + buffer_pos_, buffered_i());
    rest.resize(buffered_i());
    // Needed only when the segment does not start at the front of the buffer.
    if (keep_from_ > 0) std::memmove(buffer_.data(), buffer_.data() + keep_from_, stored_bytes);
    buffer_.resize(stored_bytes);
    segment.bytes = std::move(buffer_);
    buffer_ = std::move(rest);
    buffer_end_ = buffer_.size();
    buffer_pos_ = keep_from_ = 0;
    return NEXT;
  };
  for (;;) {
    Record r;
    Step step = check_header_i(r);
    if (step == FAILED) return FAILED;
    // When the end record comes after some records, those records still form a last segment, and
    // the next call returns END through ended_.
    if (step == END) return segment.records.empty() ? END : cut();
    const std::size_t stored = image_format::TAG_SIZE + r.header.stored_length;
    if (!segment.records.empty() &&
        (stored_bytes + stored > limits.stored_bytes || segment.data_bytes + r.header.length > limits.data_bytes ||
         segment.records.size() >= limits.records)) {
      return cut();
    }
    // The record and the header after it.
    if (!fill_i(stored + image_format::TAG_SIZE)) return FAILED;
    // buffered_i() includes the record's header, so the header is subtracted to report how many
    // payload bytes arrived.
    if (buffered_i() < stored) {
      fail_i("image object is truncated: " + at_i(r.header) + " is cut short (" +
             std::to_string(buffered_i() - std::min(buffered_i(), image_format::TAG_SIZE)) + " of " +
             std::to_string(r.header.stored_length) + " bytes)");
      return FAILED;
    }
    // Counted here just as skip_data counts a record, so the trailer check and the overlap check
    // see segment walks too.
    segment.records.push_back(r);
    segment.data_bytes += r.header.length;
    stored_bytes += stored;
    consume_i(stored);
    ++records_;
    bytes_ += r.header.length;
    last_end_ = r.header.offset + r.header.length;
  }
}

}  // namespace stored
