// JSON values of the system: objects are maps ordered by key; arrays,
// strings, booleans, 64-bit integers, reals and null. Short aliases over
// nlohmann::json plus the two extraction helpers every loader uses.
//
// Extraction: a required read of a missing member, or of a value of the
// wrong type, throws; an optional read of a missing or mistyped value leaves
// the target unchanged. Loaders catch at their boundary and log e.what().
#ifndef FRAMEWORK_JSON_JSON_H
#define FRAMEWORK_JSON_JSON_H

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace json {

using Value = nlohmann::json;
using Object = nlohmann::json::object_t;
using Array = nlohmann::json::array_t;

namespace details {

template <class T>
struct is_string_like
    : std::integral_constant<bool, std::is_same<T, std::string>::value> {};

// Whether the value can be read as T without losing anything.
template <class T>
bool fits(const Value& v) {
  if constexpr (std::is_same<T, bool>::value) {
    return v.is_boolean();
  } else if constexpr (std::is_integral<T>::value) {
    if (v.is_number_unsigned()) {
      return v.get<std::uint64_t>() <=
             static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    }
    if (v.is_number_integer()) {
      std::int64_t n = v.get<std::int64_t>();
      if (std::is_unsigned<T>::value) return n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max();
      return n >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
             n <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
    }
    return false;
  } else if constexpr (std::is_floating_point<T>::value) {
    return v.is_number();
  } else if constexpr (std::is_same<T, Object>::value) {
    return v.is_object();
  } else if constexpr (std::is_same<T, Array>::value) {
    return v.is_array();
  } else if constexpr (std::is_same<T, Value>::value) {
    return true;
  } else {
    return v.is_string();
  }
}

const char* type_name(const Value& v);

template <class T>
void assign(const Value& v, T& out) {
  if constexpr (std::is_same<T, Value>::value) {
    out = v;
  } else if constexpr (std::is_same<T, Object>::value) {
    out = v.get_ref<const Object&>();
  } else if constexpr (std::is_same<T, Array>::value) {
    out = v.get_ref<const Array&>();
  } else if constexpr (std::is_integral<T>::value || std::is_floating_point<T>::value) {
    out = v.get<T>();
  } else {
    const std::string& s = v.get_ref<const std::string&>();
    out = T(s.begin(), s.end());
  }
}

[[noreturn]] void throw_wrong_type(const std::string& where, const Value& v);

}  // namespace details

// Reads member `name` of `obj` into `out`. Missing required member: throws
// std::domain_error "JSON member '<name>' not exist in JSON!".
template <class T>
void extract(const Object& obj, const std::string& name, T& out, bool required = true) {
  auto it = obj.find(name);
  if (it == obj.end()) {
    if (required) throw std::domain_error("JSON member '" + name + "' not exist in JSON!");
    return;
  }
  if (!details::fits<T>(it->second)) {
    if (required) details::throw_wrong_type("JSON member '" + name + "'", it->second);
    return;
  }
  details::assign(it->second, out);
}

// Reads the value at RFC 6901 pointer `path` of `value` into `out`. Missing
// required value: throws std::domain_error
// "JSON Pointer path '<path>' not exist in JSON!".
template <class T>
void extract_ptr(const Value& value, const std::string& path, T& out, bool required = true) {
  const Value* found = nullptr;
  try {
    Value::json_pointer ptr(path);
    if (value.contains(ptr)) found = &value.at(ptr);
  } catch (const nlohmann::json::exception&) {
    found = nullptr;
  }
  if (found == nullptr) {
    if (required) throw std::domain_error("JSON Pointer path '" + path + "' not exist in JSON!");
    return;
  }
  if (!details::fits<T>(*found)) {
    if (required) details::throw_wrong_type("JSON Pointer path '" + path + "'", *found);
    return;
  }
  details::assign(*found, out);
}

// Takes `value` as an object; throws std::domain_error when it is not one.
const Object& as_object(const Value& value);

// Compact JSON text (pretty with indent 2 when asked).
std::string dump(const Value& value, bool pretty = false);

// Arrays and objects nested deeper than this are refused by load(): the
// value model copies, compares and prints recursively, so outside text must
// not choose the depth of the stack.
const int MAX_DEPTH = 128;

// Parses JSON text; false (and `out` unchanged) when the text is not JSON,
// holds a number too large for a double, or nests deeper than MAX_DEPTH.
// The nesting is checked before anything is parsed. Never throws for
// malformed input.
bool load(const std::string& text, Value& out);
// The same, with the reason of a failure in `why` ("nested deeper than 128
// levels", "parse error at line 1, column 3: ...").
bool load(const std::string& text, Value& out, std::string& why);

// True when arrays and objects in `text` nest deeper than `max_depth`
// (brackets inside strings do not count). Linear, no allocation.
bool nested_deeper_than(const std::string& text, int max_depth);

// Assigns every member of `src` into `dst`, replacing what was there.
void update_json(Object& dst, const Object& src);

// Assigns only the members of `src` that `dst` already has.
void update_json_partial(Object& dst, const Object& src);

}  // namespace json

// Compact JSON text of a value for log lines: JSON_Dump(v).c_str().
class JSON_Dump {
 public:
  explicit JSON_Dump(const json::Value& value) : text_(json::dump(value)) {}
  const char* c_str() const { return text_.c_str(); }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// Loads JSON text, as json::load.
inline bool load_json(const std::string& text, json::Value& out) { return json::load(text, out); }
using json::update_json;
using json::update_json_partial;

#endif
