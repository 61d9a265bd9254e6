// A quick check of a stored block image object, made before anything acts
// on it: the superblock is whole and valid and the object ends with a valid
// end record, so it was written to its end. The records between are not
// read (a full read verifies them; see image_block_reader.h).
//
// One thread per connection, as for the connection itself.
#ifndef FRAMEWORK_STORAGE_IMAGE_OBJECT_CHECK_H
#define FRAMEWORK_STORAGE_IMAGE_OBJECT_CHECK_H

#include <cstdint>
#include <string>

#include "framework/storage/client_io_ex.h"
#include "framework/storage/image_format.h"

struct Image_Object_Summary {
  image_format::Superblock superblock;
  image_format::Trailer trailer;
  std::uint64_t stored_bytes = 0;  // the object's size in the pool
};

// Opens object `path` of the connected pool `io` for reading, checks its
// superblock and end record, and closes it again. False with `why` (the
// object named) when the object is missing, damaged or cut short.
bool check_image_object(Client_IO_Ex& io, const std::string& path, Image_Object_Summary& summary,
                        std::string& why);

#endif
