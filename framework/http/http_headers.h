// An ordered list of HTTP header fields. Names compare case-insensitively
// (as HTTP says); the first spelling put is the one sent. Not thread-safe.
#ifndef FRAMEWORK_HTTP_HTTP_HEADERS_H
#define FRAMEWORK_HTTP_HTTP_HEADERS_H

#include <string>
#include <utility>
#include <vector>

class HTTP_Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Field>::const_iterator;

  // Sets `name` to `value`. When the name is already there its value is
  // replaced if `replace` is true and kept otherwise. False (nothing
  // stored) when the name is empty or name or value holds CR, LF or NUL,
  // or the name holds ':' (a field that would split the request).
  bool put(const std::string& name, const std::string& value, bool replace = true);

  // put() of every field of `other`, in its order.
  void merge(const HTTP_Headers& other, bool replace = true);

  // The value of `name`, or null when absent.
  const std::string* get(const std::string& name) const;
  bool has(const std::string& name) const { return get(name) != nullptr; }
  bool remove(const std::string& name);
  void clear() { fields_.clear(); }

  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }

  // Whether a name or value may be sent as it is (see put()).
  static bool valid_name(const std::string& name);
  static bool valid_value(const std::string& value);

 private:
  std::vector<Field>::iterator find_i(const std::string& name);
  std::vector<Field> fields_;
};

#endif
