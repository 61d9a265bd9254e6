/*
 * Renders a byte count as text with one decimal, dividing by the formatter's base until the value
 * fits the unit.
 */
#include "framework/util/pretty_formatter.h"

#include <cstdio>

std::string Pretty_Formatter::format(std::uint64_t bytes) const {
  static const char* const BINARY[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  static const char* const DECIMAL[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  const char* const* units = base_ == BASE_BINARY ? BINARY : DECIMAL;
  // Below one base, the exact count with no decimal: 1023 gives "1023 B".
  if (bytes < static_cast<std::uint64_t>(base_)) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  int unit = 0;
  // For example, 1536 in binary gives 1.5 after one division, so the result is "1.5 KiB". The loop
  // stops at index 6, the last unit.
  while (value >= base_ && unit < 6) {
    value /= base_;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}
