/*
 * Counts opening brackets outside string literals in one pass and fails as soon as the count
 * passes the bound. A backslash inside a string hides the next character, so \" does not end it.
 * Unmatched closers never take the depth below zero.
 */
#include "agent/cloudos-websvc/json_depth.h"

bool json_depth_within(const std::string& text, unsigned max_depth) {
  unsigned depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}
