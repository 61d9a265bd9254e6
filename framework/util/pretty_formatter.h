// Byte counts as short human-readable text for log lines: "1.5 GiB" in
// binary units (BASE_BINARY), "1.5 GB" in decimal ones (BASE_DECIMAL).
#ifndef FRAMEWORK_UTIL_PRETTY_FORMATTER_H
#define FRAMEWORK_UTIL_PRETTY_FORMATTER_H

#include <cstdint>
#include <string>

class Pretty_Formatter {
 public:
  enum Base { BASE_BINARY = 1024, BASE_DECIMAL = 1000 };

  explicit Pretty_Formatter(Base base = BASE_BINARY) : base_(base) {}

  // "0 B", "512 B", "4.0 KiB", "1.5 GiB": one decimal from the first unit up.
  std::string format(std::uint64_t bytes) const;

 private:
  Base base_;
};

#endif
