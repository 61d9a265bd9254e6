/*
 * Keeps header fields in a vector in the order first put, matching names case-insensitively by
 * linear scan. put, get and remove share one name comparison, so the stored spelling is the one
 * first given.
 */
#include "framework/http/http_headers.h"

#include <strings.h>

namespace {

bool same_name(const std::string& a, const std::string& b) {
  // Lengths are compared first, so strncasecmp never reads past either string.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool HTTP_Headers::valid_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    // The unsigned cast lets bytes 0x80 and above pass, while space, control bytes and DEL are
    // refused.
    if (u <= 0x20 || u == 0x7F || c == ':') return false;
  }
  return true;
}

bool HTTP_Headers::valid_value(const std::string& value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::vector<HTTP_Headers::Field>::iterator HTTP_Headers::find_i(const std::string& name) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (same_name(it->first, name)) return it;
  }
  return fields_.end();
}

bool HTTP_Headers::put(const std::string& name, const std::string& value, bool replace) {
  if (!valid_name(name) || !valid_value(value)) return false;
  auto it = find_i(name);
  if (it == fields_.end()) {
    fields_.emplace_back(name, value);
  } else if (replace) {
    it->second = value;
  }
  return true;
}

void HTTP_Headers::merge(const HTTP_Headers& other, bool replace) {
  // Merging a set into itself would change nothing, so it returns at once.
  if (&other == this) return;
  // Invalid fields of other are skipped silently, as put's result is ignored.
  for (const Field& f : other.fields_) put(f.first, f.second, replace);
}

const std::string* HTTP_Headers::get(const std::string& name) const {
  for (const Field& f : fields_) {
    if (same_name(f.first, name)) return &f.second;
  }
  return nullptr;
}

bool HTTP_Headers::remove(const std::string& name) {
  auto it = find_i(name);
  if (it == fields_.end()) return false;
  // put never stores two matching names, so erasing the first match removes the name.
  fields_.erase(it);
  return true;
}
