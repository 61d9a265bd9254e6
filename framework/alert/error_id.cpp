/*
 * Packs a level, flags and code into one 64-bit identifier and refuses any part wider than its
 * field.
 */
#include "framework/alert/error_id.h"

bool Error_ID::compose(std::uint64_t level, std::uint64_t code, std::uint64_t flags,
                       std::uint64_t& id) {
  if (level > 0xF || code > 0x0FFFFFFF || flags > 0xFFFFFFFF) return false;
  id = (level << 60) | (flags << 28) | code;
  return true;
}
