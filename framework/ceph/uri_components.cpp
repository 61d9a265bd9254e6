/*
 * Splits an RBD image or snapshot name into pool, image and snapshot and builds it back, keeping
 * the given text for names that do not parse. parse resets every field before checking, so a
 * failed parse leaves type INVALID and empty parts.
 */
#include "framework/ceph/uri_components.h"

#include <algorithm>

namespace ceph {

namespace {

bool valid_name(const std::string& s) {
  return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
    // The unsigned cast lets bytes 0x80 and above pass instead of counting as control bytes.
    return c == '/' || c == '@' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

}  // namespace

URI_Components::URI_Components(const std::string& pool, const std::string& image,
                               const std::string& snapshot) {
  text_ = std::string(SCHEME) + pool + "/" + image + (snapshot.empty() ? "" : "@" + snapshot);
  parse(text_);
}

bool URI_Components::parse(const std::string& uri) {
  text_ = uri;
  type_ = INVALID;
  pool_.clear();
  image_.clear();
  snapshot_.clear();

  std::string rest = uri;
  const std::string scheme = SCHEME;
  if (rest.compare(0, scheme.size(), scheme) == 0) rest.erase(0, scheme.size());

  size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  std::string pool = rest.substr(0, slash);
  std::string image = rest.substr(slash + 1);
  std::string snapshot;
  // Only the first '@' splits: "p/i@s@t" gives snapshot "s@t", which valid_name refuses, and
  // "p/i@" an empty snapshot, refused too.
  size_t at = image.find('@');
  bool has_snapshot = at != std::string::npos;
  if (has_snapshot) {
    snapshot = image.substr(at + 1);
    image.erase(at);
  }
  if (!valid_name(pool) || !valid_name(image) || (has_snapshot && !valid_name(snapshot))) return false;

  pool_ = pool;
  image_ = image;
  snapshot_ = snapshot;
  type_ = has_snapshot ? SNAPSHOT : IMAGE;
  return true;
}

std::string URI_Components::to_uri() const {
  if (type_ == INVALID) return text_;
  return std::string(SCHEME) + image_name() + (type_ == SNAPSHOT ? "@" + snapshot_ : std::string());
}

std::string URI_Components::image_name() const {
  if (type_ == INVALID) return std::string();
  return pool_ + "/" + image_;
}

const char* URI_Components::type_name(Type type) {
  switch (type) {
    case IMAGE:
      return "IMAGE";
    case SNAPSHOT:
      return "SNAPSHOT";
    default:
      return "INVALID";
  }
}

}  // namespace ceph
