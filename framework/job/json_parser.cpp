/*
 * Builds a json::Value from yajl parse events. Each value event goes through put_i, which stores
 * it at the root, under the pending key of the innermost open object, or at the end of the
 * innermost open array. stack_ holds pointers to the open containers: one is pushed when a map or
 * array starts and popped at its end. key_ carries a map key from yajl_map_key to the value that
 * follows it. result() clears this state, so call it before reusing the parser.
 */
#include "framework/job/json_parser.h"

#include <cerrno>
#include <cstdlib>

void JSON_Parser::result(json::Value* target) {
  // A null target falls back to own_, so root_ is never null.
  root_ = target != nullptr ? target : &own_;
  stack_.clear();
  key_.clear();
}

int JSON_Parser::put_i(json::Value value) {
  bool container = value.is_object() || value.is_array();
  json::Value* placed = nullptr;
  if (stack_.empty()) {
    *root_ = std::move(value);
    placed = root_;
  } else if (stack_.back()->is_object()) {
    json::Value& slot = (*stack_.back())[key_];
    slot = std::move(value);
    placed = &slot;
  } else if (stack_.back()->is_array()) {
    stack_.back()->push_back(std::move(value));
    // Address of the element just appended, so a nested container is filled in place.
    placed = &stack_.back()->back();
  } else {
    return 0;
  }
  // Scalars are stored and left behind; only maps and arrays become the target of later events,
  // until their end event pops them.
  if (container) stack_.push_back(placed);
  return 1;
}

int JSON_Parser::pop_i() {
  // An end event with nothing open cancels the parse.
  if (stack_.empty()) return 0;
  stack_.pop_back();
  return 1;
}

int JSON_Parser::yajl_null() { return put_i(json::Value()); }
int JSON_Parser::yajl_boolean(int value) { return put_i(json::Value(value != 0)); }
int JSON_Parser::yajl_integer(long long value) {
  return put_i(json::Value(static_cast<std::int64_t>(value)));
}
int JSON_Parser::yajl_double(double value) { return put_i(json::Value(value)); }

int JSON_Parser::yajl_number(const char* text, std::size_t len) {
  std::string s(text, len);
  // Text with '.', 'e' or 'E' goes straight to strtod. Integers are read as signed when negative
  // and unsigned otherwise, so "-5" becomes int64 -5 and "42" becomes uint64 42.
  bool real = s.find_first_of(".eE") != std::string::npos;
  if (!real) {
    errno = 0;
    char* end = nullptr;
    if (!s.empty() && s[0] == '-') {
      long long v = std::strtoll(s.c_str(), &end, 10);
      if (errno == 0 && end != nullptr && *end == '\0') {
        return put_i(json::Value(static_cast<std::int64_t>(v)));
      }
    } else {
      // An overflow such as "18446744073709551616" sets ERANGE and drops to the double path below.
      unsigned long long v = std::strtoull(s.c_str(), &end, 10);
      if (errno == 0 && end != nullptr && *end == '\0') {
        return put_i(json::Value(static_cast<std::uint64_t>(v)));
      }
    }
  }
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end == nullptr || *end != '\0') return 0;
  return put_i(json::Value(d));
}

int JSON_Parser::yajl_string(const unsigned char* text, std::size_t len) {
  return put_i(json::Value(std::string(reinterpret_cast<const char*>(text), len)));
}

int JSON_Parser::yajl_start_map() { return put_i(json::Value(json::Object())); }

int JSON_Parser::yajl_map_key(const unsigned char* key, std::size_t len) {
  // A key outside an object cancels the parse.
  if (stack_.empty() || !stack_.back()->is_object()) return 0;
  key_.assign(reinterpret_cast<const char*>(key), len);
  return 1;
}

int JSON_Parser::yajl_end_map() { return pop_i(); }
int JSON_Parser::yajl_start_array() { return put_i(json::Value(json::Array())); }
int JSON_Parser::yajl_end_array() { return pop_i(); }
