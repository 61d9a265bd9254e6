// The stored layout of a block image object (docs/backup-object-format.md):
// a superblock, one record per piece of a block, an end record. All
// integers little-endian; every part carries a CRC-32C. Shared by
// Image_Writer and Image_Block_Reader; pure functions, thread-safe.
#ifndef FRAMEWORK_STORAGE_IMAGE_FORMAT_H
#define FRAMEWORK_STORAGE_IMAGE_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace image_format {

const char MAGIC[8] = {'C', 'L', 'O', 'S', 'I', 'M', 'G', '\n'};
const std::uint32_t VERSION = 1;
const std::uint32_t RECORD_TAG = 0x31434552;  // "REC1"
const std::uint32_t END_TAG = 0x31444e45;     // "END1"
const std::size_t SUPERBLOCK_FIXED_SIZE = 132;  // up to the user data
const std::size_t TAG_SIZE = 32;                // a record header or the end record
const std::size_t ID_FIELD_SIZE = 40;           // set uuid and incarnation, NUL-padded
const std::uint32_t MAX_RECORD_SIZE = 64u << 20;
const std::uint32_t MAX_USER_DATA = 1u << 20;

struct Superblock {
  std::uint32_t version = VERSION;
  std::string set_uuid;
  std::string incarnation;
  std::uint32_t record_size = 0;  // largest payload of one record, before compression
  std::uint32_t block_size = 0;   // granularity of the image's block offsets
  std::uint32_t compression_method = 0;  // Compression_Method asked for
  std::int32_t compression_level = 0;
  std::uint64_t image_size = 0;  // 0: not known
  std::uint64_t created = 0;     // seconds since the epoch
  std::string user_data;
};

struct Record_Header {
  std::uint32_t method = 0;  // Record_Codec::Stored_Method
  std::uint64_t offset = 0;
  std::uint32_t length = 0;         // data bytes
  std::uint32_t stored_length = 0;  // payload bytes that follow
  std::uint32_t data_crc = 0;       // CRC-32C of the data bytes
};

struct Trailer {
  std::uint64_t records = 0;
  std::uint64_t bytes = 0;  // sum of the records' lengths
};

// The whole superblock; its size is SUPERBLOCK_FIXED_SIZE + user data + 4.
std::string encode_superblock(const Superblock& sb);
// From the fixed part: what follows it (user data and checksum), or false
// with `why` (wrong magic, unknown version).
bool superblock_rest_size(const char* fixed, std::size_t& rest, std::string& why);
// From the whole superblock; false with `why` when damaged or invalid.
bool decode_superblock(const std::string& bytes, Superblock& sb, std::string& why);

void encode_record_header(const Record_Header& h, char out[TAG_SIZE]);
void encode_trailer(const Trailer& t, char out[TAG_SIZE]);
// The tag of a 32-byte unit after checking its own checksum; false with
// `why` when damaged.
bool check_tag(const char in[TAG_SIZE], std::uint32_t& tag, std::string& why);
void decode_record_header(const char in[TAG_SIZE], Record_Header& h);
void decode_trailer(const char in[TAG_SIZE], Trailer& t);

}  // namespace image_format

#endif
