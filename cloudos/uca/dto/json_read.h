// Reading helpers shared by the UCA record loaders, on top of the
// framework's extraction functions: optional fields that must tell "absent"
// from "present", and lists of strings.
#ifndef CLOUDOS_UCA_DTO_JSON_READ_H
#define CLOUDOS_UCA_DTO_JSON_READ_H

#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "framework/json/json.h"

namespace cloudos {
namespace dto {

// Sets `out` when the value at pointer `path` is present with type T;
// leaves it unchanged otherwise.
template <class T>
void extract_ptr_opt(const json::Value& base, const std::string& path, boost::optional<T>& out) {
  boost::optional<json::Value> found;
  try {
    json::Value::json_pointer ptr(path);
    if (base.contains(ptr)) found = base.at(ptr);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  if (!found || !json::details::fits<T>(*found)) return;
  T value{};
  json::details::assign(*found, value);
  out = std::move(value);
}

// The same for member `name` of an object.
template <class T>
void extract_opt(const json::Object& obj, const std::string& name, boost::optional<T>& out) {
  auto it = obj.find(name);
  if (it == obj.end() || !json::details::fits<T>(it->second)) return;
  T value{};
  json::details::assign(it->second, value);
  out = std::move(value);
}

// Appends the string elements of `array`, in order; other elements are
// skipped.
inline void append_strings(const json::Array& array, std::vector<std::string>& out) {
  for (const json::Value& v : array) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
}

// Takes `value` as an array; throws std::domain_error when it is not one.
inline const json::Array& as_array(const json::Value& value) {
  if (!value.is_array()) {
    throw std::domain_error(std::string("JSON value is not an array but ") +
                            json::details::type_name(value));
  }
  return value.get_ref<const json::Array&>();
}

}  // namespace dto
}  // namespace cloudos

#endif
