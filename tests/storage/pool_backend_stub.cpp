// TEMPORARY until the pool interface's own source is on main: the two
// members of pool_backend.h the s3 tests use.
#include "framework/storage/pool_backend.h"

const char* const Pool_Backend::POOL_OPTIONS = "options";

std::string Pool_Object_Name::key() const {
  std::string k;
  for (const std::string& p : parts) k += (k.empty() ? "" : "/") + p;
  return k;
}

bool Pool_Object_Name::parse(const std::string& text, Pool_Object_Name& name, std::string& why) {
  name = Pool_Object_Name();
  name.text = text;
  std::string part;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      if (part == "." || part == "..") { why = "a \".\" or \"..\" component"; return false; }
      if (!part.empty()) name.parts.push_back(part);
      part.clear();
    } else if (text[i] == '\0') {
      why = "a NUL byte"; return false;
    } else {
      part += text[i];
    }
  }
  if (name.parts.empty()) { why = "empty"; return false; }
  return true;
}
