#include "agent/backupd/catalog_engine.h"

#include <ace/Log_Msg.h>

#include "framework/util/secrets.h"

namespace {

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

std::unique_ptr<Catalog_Engine> open_catalog_engine(const std::string& location) {
  if (starts_with(location, "postgresql://") || starts_with(location, "postgres://")) {
    return open_postgresql_catalog(location);
  }
  std::string path = starts_with(location, "sqlite:") ? location.substr(7) : location;
  if (path.empty()) {
    ACE_ERROR((LM_ERROR, "Failed to open the catalog: no SQLite file named in '%s'.\n",
               location.c_str()));
    return nullptr;
  }
  return open_sqlite_catalog(path);
}

std::string masked_location(const std::string& location) {
  std::string out = location;
  // postgresql://user:PASSWORD@host...
  std::size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    std::size_t start = scheme + 3;
    std::size_t end = out.find_first_of("/?", start);
    std::size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= start) {
      std::size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, SECRET_MASK);
    }
  }
  // ...?password=PASSWORD&...
  for (std::size_t p = out.find("password="); p != std::string::npos;
       p = out.find("password=", p + 1)) {
    std::size_t value = p + 9;
    std::size_t end = out.find('&', value);
    out.replace(value, (end == std::string::npos ? out.size() : end) - value, SECRET_MASK);
  }
  return out;
}
