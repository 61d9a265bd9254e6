/*
 * Holds pool helpers. Pool_Object_Name::parse turns a slash-separated object path into plain name
 * components, and key joins them back. Pool_Backend::make picks a backend class from the URL's
 * scheme prefix.
 */
#include "framework/storage/pool_backend.h"

#include "framework/storage/pool_file.h"
#include "framework/storage/pool_rados.h"
#include "framework/storage/pool_s3.h"
#include "framework/util/plain_name.h"

const char* const Pool_Backend::POOL_OPTIONS = "pool_options";

std::string Pool_Object_Name::key() const {
  std::string out;
  for (const std::string& p : parts) {
    // key joins with single slashes, so 'a//b' parses to parts a and b and gives key 'a/b', while
    // text keeps the original.
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

bool Pool_Object_Name::parse(const std::string& text, Pool_Object_Name& name, std::string& why) {
  if (text.find('\0') != std::string::npos) {
    why = "it contains a NUL character";
    return false;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The loop runs once past the last slash, so the final component, or an empty one after a
  // trailing slash, is still seen.
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    std::string part = text.substr(start, slash - start);
    // Empty components from doubled or leading slashes are skipped; every other component must
    // pass is_plain_name.
    if (!part.empty() && !is_plain_name(part)) {
      why = "component '" + part + "' is not allowed";
      return false;
    }
    if (!part.empty()) parts.push_back(part);
    start = slash + 1;
  }
  // parts.empty() is tested first, so text.back() is never reached on an empty string; a trailing
  // slash, as in 'a/b/', is refused.
  if (parts.empty() || text.back() == '/') {
    why = "it does not name an object";
    return false;
  }
  name.text = text;
  name.parts = std::move(parts);
  return true;
}

std::unique_ptr<Pool_Backend> Pool_Backend::make(const std::string& url, std::string& error) {
  // Matches the prefix only: the rest of the URL is not examined here, and the backend comes back
  // default-constructed.
  auto starts = [&url](const char* scheme) { return url.compare(0, std::char_traits<char>::length(scheme), scheme) == 0; };
  if (starts("file://")) return std::unique_ptr<Pool_Backend>(new File_Pool_Backend());
  if (starts("rados://")) return std::unique_ptr<Pool_Backend>(new Rados_Pool_Backend());
  if (starts("s3://")) return std::unique_ptr<Pool_Backend>(new S3_Pool_Backend());
  error = "unsupported pool URL '" + url +
          "': expected file:///directory, rados://POOL[/NAMESPACE] or s3://BUCKET[/PREFIX]";
  return nullptr;
}
