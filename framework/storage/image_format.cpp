/*
 * Encodes and decodes the parts of a block image object: the superblock, 32-byte record headers
 * and the 32-byte end record. Each part keeps a CRC-32C of its earlier bytes in its last four
 * bytes. The put/get helpers write integers byte by byte in little-endian order, so the layout
 * does not depend on the host's byte order. Decoders check the checksum before using fields. The
 * superblock decoder also rejects the record and block sizes Image_Writer::init refuses, and image
 * sizes above INT64_MAX.
 */
#include "framework/storage/image_format.h"

#include <cstdint>
#include <cstring>

#include "framework/storage/crc32c.h"

namespace image_format {

namespace {

void put32(char* p, std::uint32_t v) {
  // Example: 0x01020304 is stored as the bytes 04 03 02 01.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void put64(char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
std::uint32_t get32(const char* p) {
  std::uint32_t v = 0;
  // Reads from the highest byte down so the shifts rebuild what put32 wrote; the unsigned char
  // cast keeps bytes above 0x7f from being sign-extended.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
std::uint64_t get64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
void put_id(char* p, const std::string& id) {
  std::memset(p, 0, ID_FIELD_SIZE);
  // At most ID_FIELD_SIZE - 1 bytes are copied, so the field always ends in a NUL;
  // write_superblock refuses longer ids before this point.
  std::memcpy(p, id.data(), id.size() < ID_FIELD_SIZE - 1 ? id.size() : ID_FIELD_SIZE - 1);
}
// strnlen stops at the first NUL or after 39 bytes, so an id containing a NUL reads back
// shortened.
std::string get_id(const char* p) { return std::string(p, strnlen(p, ID_FIELD_SIZE - 1)); }

// Checksum slot of a 32-byte unit.
const std::size_t TAG_CRC_AT = TAG_SIZE - 4;

}  // namespace

std::string encode_superblock(const Superblock& sb) {
  // Size is 132 fixed bytes, plus the user data, plus a 4-byte checksum; 10 bytes of user data
  // give 146, which is also stored as the size at offset 12.
  std::string out(SUPERBLOCK_FIXED_SIZE + sb.user_data.size() + 4, '\0');
  char* p = &out[0];
  std::memcpy(p, MAGIC, sizeof MAGIC);
  put32(p + 8, sb.version);
  put32(p + 12, static_cast<std::uint32_t>(out.size()));
  put_id(p + 16, sb.set_uuid);
  put_id(p + 56, sb.incarnation);
  put32(p + 96, sb.record_size);
  put32(p + 100, sb.block_size);
  put32(p + 104, sb.compression_method);
  put32(p + 108, static_cast<std::uint32_t>(sb.compression_level));
  put64(p + 112, sb.image_size);
  put64(p + 120, sb.created);
  put32(p + 128, static_cast<std::uint32_t>(sb.user_data.size()));
  std::memcpy(p + SUPERBLOCK_FIXED_SIZE, sb.user_data.data(), sb.user_data.size());
  // The checksum covers every byte before it, including the stored size and the user data.
  std::size_t crc_at = out.size() - 4;
  put32(p + crc_at, crc32c(0, p, crc_at));
  return out;
}

bool superblock_rest_size(const char* fixed, std::size_t& rest, std::string& why) {
  if (std::memcmp(fixed, MAGIC, sizeof MAGIC) != 0) {
    why = "not a block image object (bad magic)";
    return false;
  }
  std::uint32_t version = get32(fixed + 8);
  if (version != VERSION) {
    why = "unsupported image format version " + std::to_string(version);
    return false;
  }
  std::uint32_t size = get32(fixed + 12);
  // The size must leave room for the checksum and at most MAX_USER_DATA bytes of user data, so
  // rest lies between 4 and MAX_USER_DATA + 4.
  if (size < SUPERBLOCK_FIXED_SIZE + 4 || size > SUPERBLOCK_FIXED_SIZE + 4 + MAX_USER_DATA) {
    why = "superblock is damaged (size " + std::to_string(size) + ")";
    return false;
  }
  // Example: size 146 gives rest 14, which is ten bytes of user data plus the checksum; the caller
  // then reads exactly rest more bytes.
  rest = size - SUPERBLOCK_FIXED_SIZE;
  return true;
}

bool decode_superblock(const std::string& bytes, Superblock& sb, std::string& why) {
  std::size_t rest = 0;
  if (bytes.size() < SUPERBLOCK_FIXED_SIZE || !superblock_rest_size(bytes.data(), rest, why)) {
    // why is set only when still empty, so the reason superblock_rest_size gave is kept.
    if (why.empty()) why = "superblock is truncated";
    return false;
  }
  // The string must be exactly the stated size; extra bytes are reported as truncation too.
  if (bytes.size() != SUPERBLOCK_FIXED_SIZE + rest) {
    why = "superblock is truncated";
    return false;
  }
  const char* p = bytes.data();
  std::size_t crc_at = bytes.size() - 4;
  if (get32(p + crc_at) != crc32c(0, p, crc_at)) {
    why = "superblock is damaged (checksum mismatch)";
    return false;
  }
  std::uint32_t user = get32(p + 128);
  // The user data length field must agree with the total size, that is rest minus the checksum.
  if (user != rest - 4) {
    why = "superblock is damaged (user data length)";
    return false;
  }
  sb.version = get32(p + 8);
  sb.set_uuid = get_id(p + 16);
  sb.incarnation = get_id(p + 56);
  sb.record_size = get32(p + 96);
  sb.block_size = get32(p + 100);
  sb.compression_method = get32(p + 104);
  sb.compression_level = static_cast<std::int32_t>(get32(p + 108));
  sb.image_size = get64(p + 112);
  sb.created = get64(p + 120);
  sb.user_data.assign(p + SUPERBLOCK_FIXED_SIZE, user);
  // Same limits as Image_Writer::init; these catch a superblock whose checksum is correct but
  // whose values are unusable.
  if (sb.record_size == 0 || sb.record_size > MAX_RECORD_SIZE || sb.block_size == 0) {
    why = "superblock is invalid (record size " + std::to_string(sb.record_size) +
          ", block size " + std::to_string(sb.block_size) + ")";
    return false;
  }
  // No image is larger than a file offset can say: refused where it is
  // read, so every reader (verify and extract alike) refuses the object.
  if (sb.image_size > static_cast<std::uint64_t>(INT64_MAX)) {
    why = "superblock is invalid (image size " + std::to_string(sb.image_size) + ", past 2^63 - 1)";
    return false;
  }
  return true;
}

void encode_record_header(const Record_Header& h, char out[TAG_SIZE]) {
  put32(out, RECORD_TAG);
  put32(out + 4, h.method);
  put64(out + 8, h.offset);
  put32(out + 16, h.length);
  put32(out + 20, h.stored_length);
  put32(out + 24, h.data_crc);
  // The checksum covers bytes 0 to 27: the tag, then method, offset, length, stored length and
  // data checksum.
  put32(out + TAG_CRC_AT, crc32c(0, out, TAG_CRC_AT));
}

void encode_trailer(const Trailer& t, char out[TAG_SIZE]) {
  put32(out, END_TAG);
  // Bytes 4 and 24 are unused in the end record and are written as zero.
  put32(out + 4, 0);
  put64(out + 8, t.records);
  put64(out + 16, t.bytes);
  put32(out + 24, 0);
  put32(out + TAG_CRC_AT, crc32c(0, out, TAG_CRC_AT));
}

bool check_tag(const char in[TAG_SIZE], std::uint32_t& tag, std::string& why) {
  // The unit's own checksum is checked first, so the tag is read only from bytes that passed it.
  if (get32(in + TAG_CRC_AT) != crc32c(0, in, TAG_CRC_AT)) {
    why = "header is damaged (checksum mismatch)";
    return false;
  }
  tag = get32(in);
  // A unit with a correct checksum but a tag other than the record or end tag still fails.
  if (tag != RECORD_TAG && tag != END_TAG) {
    why = "header is damaged (unknown tag)";
    return false;
  }
  return true;
}

void decode_record_header(const char in[TAG_SIZE], Record_Header& h) {
  h.method = get32(in + 4);
  h.offset = get64(in + 8);
  h.length = get32(in + 16);
  h.stored_length = get32(in + 20);
  h.data_crc = get32(in + 24);
}

void decode_trailer(const char in[TAG_SIZE], Trailer& t) {
  t.records = get64(in + 8);
  t.bytes = get64(in + 16);
}

}  // namespace image_format
