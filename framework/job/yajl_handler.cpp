/*
 * Bridges yajl's C callbacks to YAJL_Handler's virtual methods, wraps a whole parse of a string,
 * and writes a json::Value to a yajl generator. Each on_* function casts yajl's context pointer
 * back to the handler given to yajl_alloc and forwards the event. The function's return value
 * decides whether yajl goes on. yajl_parse_text reduces yajl's statuses and error text to a bool
 * and a single line.
 */
#include "framework/job/yajl_handler.h"

#include <memory>

namespace {

// The context is the handler passed to yajl_alloc.
YAJL_Handler* h(void* ctx) { return static_cast<YAJL_Handler*>(ctx); }

int on_null(void* ctx) { return h(ctx)->yajl_null(); }
int on_boolean(void* ctx, int value) { return h(ctx)->yajl_boolean(value); }
int on_number(void* ctx, const char* text, size_t len) { return h(ctx)->yajl_number(text, len); }
int on_string(void* ctx, const unsigned char* text, size_t len) {
  return h(ctx)->yajl_string(text, len);
}
int on_start_map(void* ctx) { return h(ctx)->yajl_start_map(); }
int on_map_key(void* ctx, const unsigned char* key, size_t len) {
  return h(ctx)->yajl_map_key(key, len);
}
int on_end_map(void* ctx) { return h(ctx)->yajl_end_map(); }
int on_start_array(void* ctx) { return h(ctx)->yajl_start_array(); }
int on_end_array(void* ctx) { return h(ctx)->yajl_end_array(); }

// Fits yajl's error text on one line: null becomes "invalid JSON", CR and LF become spaces, and
// trailing spaces are dropped.
std::string one_line(const unsigned char* text) {
  std::string s = text == nullptr ? std::string("invalid JSON") : reinterpret_cast<const char*>(text);
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

// The integer and double slots stay null, so yajl reports every number through on_number as text
// and handlers can keep full 64-bit values.
const yajl_callbacks YAJL_Handler::callbacks = {
    on_null,      on_boolean, nullptr,    nullptr,        on_number,   on_string,
    on_start_map, on_map_key, on_end_map, on_start_array, on_end_array,
};

bool yajl_parse_text(YAJL_Handler& handler, const std::string& text, std::string& error) {
  std::unique_ptr<yajl_handle_t, void (*)(yajl_handle)> parser(
      yajl_alloc(&YAJL_Handler::callbacks, nullptr, &handler), yajl_free);
  if (!parser) {
    error = "out of memory";
    return false;
  }
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
  yajl_status status = yajl_parse(parser.get(), bytes, text.size());
  // yajl_complete_parse flushes what yajl holds back, such as a top-level number that could still
  // continue, and reports input that ends mid-value.
  if (status == yajl_status_ok) status = yajl_complete_parse(parser.get());
  if (status == yajl_status_ok) return true;
  // A handler callback returned 0.
  if (status == yajl_status_client_canceled) {
    error = "the parser refused the document";
    return false;
  }
  // Gets the non-verbose error text and frees it through the same handle before the handle is
  // released.
  unsigned char* message = yajl_get_error(parser.get(), 0, bytes, text.size());
  error = one_line(message);
  yajl_free_error(parser.get(), message);
  return false;
}

bool yajl_generate_json(yajl_gen gen, const json::Value& value) {
  auto ok = [](yajl_gen_status s) { return s == yajl_gen_status_ok; };
  switch (value.type()) {
    case json::Value::value_t::null:
      return ok(yajl_gen_null(gen));
    case json::Value::value_t::boolean:
      return ok(yajl_gen_bool(gen, value.get<bool>() ? 1 : 0));
    case json::Value::value_t::number_integer:
      return ok(yajl_gen_integer(gen, value.get<std::int64_t>()));
    case json::Value::value_t::number_unsigned: {
      // Unsigned values go out as number text because yajl_gen_integer takes a signed long long,
      // which cannot hold values such as 18446744073709551615.
      std::string text = std::to_string(value.get<std::uint64_t>());
      return ok(yajl_gen_number(gen, text.data(), text.size()));
    }
    case json::Value::value_t::number_float:
      return ok(yajl_gen_double(gen, value.get<double>()));
    case json::Value::value_t::string: {
      const std::string& s = value.get_ref<const std::string&>();
      return ok(yajl_gen_string(gen, reinterpret_cast<const unsigned char*>(s.data()), s.size()));
    }
    case json::Value::value_t::array: {
      if (!ok(yajl_gen_array_open(gen))) return false;
      for (const json::Value& v : value) {
        if (!yajl_generate_json(gen, v)) return false;
      }
      return ok(yajl_gen_array_close(gen));
    }
    case json::Value::value_t::object: {
      if (!ok(yajl_gen_map_open(gen))) return false;
      // Each member is written as a key string followed by its value; a failure anywhere stops the
      // walk.
      for (const auto& kv : value.items()) {
        const std::string& k = kv.key();
        if (!ok(yajl_gen_string(gen, reinterpret_cast<const unsigned char*>(k.data()), k.size())) ||
            !yajl_generate_json(gen, kv.value())) {
          return false;
        }
      }
      return ok(yajl_gen_map_close(gen));
    }
    // Any other type, such as binary, cannot be written.
    default:
      return false;
  }
}
