/*
 * Checks an image object with two opens. The first reads and validates the superblock through
 * Image_Block_Reader and takes the object's stored size. The second opens only the last TAG_SIZE
 * bytes, which must be a valid end record. Every failure goes through fail, which prefixes the
 * object path and closes the connection if it is still open.
 */
#include "framework/storage/image_object_check.h"

#include "framework/storage/image_block_reader.h"

bool check_image_object(Client_IO_Ex& io, const std::string& path, Image_Object_Summary& summary,
                        std::string& why) {
  auto fail = [&](const std::string& text) {
    why = "object '" + path + "': " + text;
    if (io.is_open()) io.close();
    return false;
  };
  if (!io.open(path, Client_IO::MODE_READ, 0, 0)) return fail(io.error());
  Image_Block_Reader reader(io);
  if (!reader.read_superblock()) return fail(io.error());
  summary.superblock = reader.superblock();
  summary.stored_bytes = io.storage_size();
  io.close();
  // Re-encoding the decoded superblock gives its stored length, since the encoded size depends
  // only on the user data length.
  const std::uint64_t head = image_format::encode_superblock(summary.superblock).size();
  // An object too short to hold both the superblock and an end record cannot have been finished.
  if (summary.stored_bytes < head + image_format::TAG_SIZE) {
    return fail("image object is truncated: no end record");
  }
  if (!io.open(path, Client_IO::MODE_READ, summary.stored_bytes - image_format::TAG_SIZE,
               image_format::TAG_SIZE)) {
    return fail(io.error());
  }
  char tail[image_format::TAG_SIZE];
  std::size_t got = 0;
  // Reads until 32 bytes arrive or a read returns 0; a short tail counts as truncation.
  while (got < sizeof tail) {
    std::int64_t n = io.read(tail + got, sizeof tail - got);
    if (n < 0) return fail(io.error());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != sizeof tail) return fail("image object is truncated: no end record");
  std::uint32_t tag = 0;
  std::string bad;
  // A damaged last unit, or a record header in that place, is reported the same way as a missing
  // end record.
  if (!image_format::check_tag(tail, tag, bad) || tag != image_format::END_TAG) {
    return fail("image object is truncated: no end record");
  }
  image_format::decode_trailer(tail, summary.trailer);
  io.close();
  return true;
}
