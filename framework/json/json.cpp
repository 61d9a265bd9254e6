#include "framework/json/json.h"

namespace json {
namespace details {

const char* type_name(const Value& v) {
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
  return value.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool load(const std::string& text, Value& out) {
  Value parsed = Value::parse(text, nullptr, false);
  if (parsed.is_discarded()) return false;
  out = std::move(parsed);
  return true;
}

void update_json(Object& dst, const Object& src) {
  for (const auto& kv : src) dst[kv.first] = kv.second;
}

void update_json_partial(Object& dst, const Object& src) {
  for (const auto& kv : src) {
    auto it = dst.find(kv.first);
    if (it != dst.end()) it->second = kv.second;
  }
}

}  // namespace json
