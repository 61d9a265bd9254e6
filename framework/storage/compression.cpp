/*
 * Maps compression methods to their names and file suffixes through one table searched linearly;
 * names match case-insensitively, and an unknown name gives false while an unknown value gives "".
 */
#include "framework/storage/compression.h"

#include <strings.h>

namespace {
struct Method {
  int value;
  const char* name;
  const char* suffix;
};
// AUTO stores objects with ZSTD's suffix.
const Method METHODS[] = {
    {COMPR_NONE, "NONE", ""},
    {COMPR_ZSTD, "ZSTD", ".zst"},
    {COMPR_LZOP, "LZOP", ".lzo"},
    {COMPR_AUTO, "AUTO", ".zst"},
};
}  // namespace

bool compression_name_to_value(const std::string& name, int& value) {
  for (const Method& m : METHODS) {
    if (strcasecmp(name.c_str(), m.name) == 0) {
      value = m.value;
      return true;
    }
  }
  return false;
}

std::string compression_value_to_name(int value) {
  for (const Method& m : METHODS) {
    if (m.value == value) return m.name;
  }
  return "";
}

std::string compression_value_to_suffix(int value) {
  for (const Method& m : METHODS) {
    if (m.value == value) return m.suffix;
  }
  return "";
}
