// Ceph client options, read from ceph.conf text or set one by one. The
// options are kept as a JSON object of strings, the form Ceph_Client takes.
//
// Parsing is section-aware: options of [global] apply first, then those of
// [client], then those of [client.<id>] for the client id given; other
// sections ([mon], [osd.0], ...) are skipped. Keys are normalised as Ceph
// does: surrounding blanks dropped, runs of spaces, '-' and '_' become one
// '_' ("mon host" and "mon-host" are both "mon_host"). Comments start with
// '#' or ';' (whole lines, or after a value unless inside quotes); a value
// may be double-quoted; a line ending in '\' continues on the next one.
//
// Not thread-safe for writing; a const object may be read by many threads.
#ifndef FRAMEWORK_CEPH_CEPH_CONFIG_H
#define FRAMEWORK_CEPH_CEPH_CONFIG_H

#include <string>

#include "framework/json/json.h"

namespace ceph {

class Ceph_Config {
 public:
  Ceph_Config() = default;
  explicit Ceph_Config(const json::Object& options);

  // Replaces the options by those of `text` for client `client_id` (the
  // part after "client.", e.g. "admin"; empty: only [global] and
  // [client]). False, with the line logged, when the text is malformed;
  // the options are then unchanged.
  bool parse(const std::string& text, const std::string& client_id = "");
  // parse() of the file at `path`; false when it cannot be read.
  bool load(const std::string& path, const std::string& client_id = "");

  // Sets option `key` (normalised) to `value`.
  void set(const std::string& key, const std::string& value);
  // True with `value` filled when the option is set.
  bool get(const std::string& key, std::string& value) const;
  bool has(const std::string& key) const;
  // Removes the option; false when it was not set.
  bool erase(const std::string& key);

  const json::Object& options() const { return options_; }
  bool empty() const { return options_.empty(); }

  // Ceph's spelling of an option name: "mon host" -> "mon_host".
  static std::string normalize_key(const std::string& key);

 private:
  json::Object options_;
};

}  // namespace ceph

#endif
