// Compression methods of the backup storage client and their names.
#ifndef FRAMEWORK_STORAGE_COMPRESSION_H
#define FRAMEWORK_STORAGE_COMPRESSION_H

#include <string>

enum Compression_Method {
  COMPR_NONE = 0,
  COMPR_AUTO = 1,  // the client's choice: zstd
  COMPR_LZOP = 2,
  COMPR_ZSTD = 3,
};

// "NONE", "ZSTD", "LZOP", "AUTO" (case-insensitive on input). false for any
// other name, `value` unchanged.
bool compression_name_to_value(const std::string& name, int& value);
// The name of a method, or "" for an unknown value.
std::string compression_value_to_name(int value);
// File-name suffix of objects stored with a method: "", ".zst", ".lzo".
std::string compression_value_to_suffix(int value);

#endif
