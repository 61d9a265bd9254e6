/*
 * Random UUIDs, file-name sanitizing, UTF-8-aware cutting, and escaping of outside text for log
 * lines.
 */
#include "framework/util/strings.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

#include <openssl/rand.h>

std::string uuid_string() {
  unsigned char b[16];
  // If OpenSSL's generator fails, std::random_device fills the bytes instead.
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (unsigned char& c : b) c = static_cast<unsigned char>(rd());
  }
  // Sets the version nibble to 4 and the variant bits to 10, as a version 4 UUID requires.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 dashes and the terminating NUL.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

std::string filenamify(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return "_";
  std::string out = name;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || std::strchr("/\\:*?\"<>|", c) != nullptr) c = '_';
  }
  return out;
}

std::string cut_utf8(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  // Back off the continuation bytes (10xxxxxx) of a character cut in two.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string log_text(const std::string& text, std::size_t max) {
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  // Cutting happens before escaping, so each escaped byte grows from one byte to four and the
  // output can exceed `max`: a newline becomes "\x0a".
  std::string cut = cut_utf8(text, max);
  for (char c : cut) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '\\') {
      out += "\\x";
      out += HEX[u >> 4];
      out += HEX[u & 0xF];
    } else {
      out += c;
    }
  }
  // A shorter cut means text was dropped, so "..." marks it.
  if (cut.size() < text.size()) out += "...";
  return out;
}
