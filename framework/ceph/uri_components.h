// Names of RBD images and snapshots as URIs:
//   "ceph://pool/image"       type IMAGE
//   "ceph://pool/image@snap"  type SNAPSHOT
// The "ceph://" prefix may be left out when parsing ("pool/image@snap").
// Pool, image and snapshot names are non-empty and hold no '/', '@' or
// control character. Anything else parses as INVALID.
#ifndef FRAMEWORK_CEPH_URI_COMPONENTS_H
#define FRAMEWORK_CEPH_URI_COMPONENTS_H

#include <string>

namespace ceph {

class URI_Components {
 public:
  enum Type { INVALID, IMAGE, SNAPSHOT };

  static constexpr const char* SCHEME = "ceph://";

  URI_Components() = default;
  explicit URI_Components(const std::string& uri) { parse(uri); }
  URI_Components(const std::string& pool, const std::string& image, const std::string& snapshot = "");

  // Parses `uri`; false (type INVALID) when it names no image or snapshot.
  bool parse(const std::string& uri);

  Type type() const { return type_; }
  const std::string& pool() const { return pool_; }
  const std::string& image() const { return image_; }
  const std::string& snapshot() const { return snapshot_; }

  // "ceph://pool/image" or "ceph://pool/image@snap"; for an INVALID parse
  // the text that was given, so it can be quoted in a log line.
  std::string to_uri() const;
  // "pool/image".
  std::string image_name() const;

  static const char* type_name(Type type);

 private:
  Type type_ = INVALID;
  std::string pool_;
  std::string image_;
  std::string snapshot_;
  std::string text_;
};

}  // namespace ceph

#endif
