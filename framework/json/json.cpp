/*
 * Non-template helpers of the json namespace. They name types for error messages, throw extraction
 * errors, and dump values. They also load text, checking the nesting before nlohmann parses it,
 * and merge objects member by member.
 */
#include "framework/json/json.h"

namespace json {
namespace details {

const char* type_name(const Value& v) {
  // Signed and unsigned integers both report "integer" and reals report "real"; other types keep
  // nlohmann's name, such as "string".
  if (v.is_number_integer()) return "integer";
  if (v.is_number_float()) return "real";
  return v.type_name();
}

void throw_wrong_type(const std::string& where, const Value& v) {
  throw std::domain_error(where + " has a value of the wrong type (" + type_name(v) +
                          ") or out of range");
}

}  // namespace details

const Object& as_object(const Value& value) {
  if (!value.is_object()) {
    throw std::domain_error(std::string("JSON value is not an object but ") +
                            details::type_name(value));
  }
  return value.get_ref<const Object&>();
}

std::string dump(const Value& value, bool pretty) {
  // Indent -1 gives compact text. ensure_ascii is off, and invalid UTF-8 in strings is replaced
  // instead of throwing.
  return value.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool nested_deeper_than(const std::string& text, int max_depth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Example with max_depth 2: "[{[" reaches depth 3 at the third bracket and returns true at
      // once, without reading the rest.
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      // Depth can go below zero on unbalanced text; refusing that is left to the parser.
      --depth;
    }
  }
  return false;
}

bool load(const std::string& text, Value& out, std::string& why) {
  if (nested_deeper_than(text, MAX_DEPTH)) {
    why = "nested deeper than " + std::to_string(MAX_DEPTH) + " levels";
    return false;
  }
  try {
    // Parsing into a local keeps out unchanged on failure. Every nlohmann exception, parse errors
    // and out-of-range numbers alike, lands in the catch.
    Value parsed = Value::parse(text);
    out = std::move(parsed);
    return true;
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 3, ..." without the tag.
    std::string what = e.what();
    std::string::size_type at = what.find("] ");
    why = at == std::string::npos ? what : what.substr(at + 2);
    return false;
  }
}

bool load(const std::string& text, Value& out) {
  std::string why;
  return load(text, out, why);
}

void update_json(Object& dst, const Object& src) {
  // operator[] inserts absent keys, which is what separates this from update_json_partial.
  for (const auto& kv : src) dst[kv.first] = kv.second;
}

void update_json_partial(Object& dst, const Object& src) {
  for (const auto& kv : src) {
    auto it = dst.find(kv.first);
    if (it != dst.end()) it->second = kv.second;
  }
}

}  // namespace json
