/*
 * Masks secrets in JSON and keyring text for logs, and wipes secrets in place. Member names are
 * folded (lower case, '_' and '-' dropped), then matched against a fixed list or a suffix.
 * masked_i builds a masked copy that log_json dumps and cuts. mask_keyring works line by line. The
 * wipe functions overwrite the bytes through secure_details::wipe before clearing the string.
 */
#include "framework/util/secrets.h"

#include <cctype>

#include "framework/util/secure_string.h"
#include "framework/util/strings.h"

const char* const SECRET_MASK = "******";

namespace {

// Containers nested deeper than this are not shown.
const int MAX_SHOWN_DEPTH = 32;

// The name lower-cased, without '_' and '-'.
std::string folded(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '_' || c == '-') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Scalars come back as they are. A secret member's value becomes SECRET_MASK whatever its type and
// is not descended into. A container at depth 32 becomes the string "...".
json::Value masked_i(const json::Value& value, int depth) {
  if (!value.is_object() && !value.is_array()) return value;
  if (depth >= MAX_SHOWN_DEPTH) return "...";
  if (value.is_array()) {
    json::Value out = json::Array();
    for (const json::Value& element : value) out.push_back(masked_i(element, depth + 1));
    return out;
  }
  json::Value out = json::Object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    out[it.key()] = is_secret_member(it.key()) ? json::Value(SECRET_MASK) : masked_i(it.value(), depth + 1);
  }
  return out;
}

}  // namespace

bool is_secret_member(const std::string& name) {
  static const char* const NAMES[] = {"password", "passwd", "pwd",   "pwdhash",    "key",
                                      "keyring",  "secret", "token", "privatekey", "secretkey",
                                      "accesskey"};
  // Folding makes "Access-Key" and "access_key" both become "accesskey", which matches the list.
  // "key" is matched only exactly, so "monkey" is not a secret.
  std::string f = folded(name);
  for (const char* n : NAMES) {
    if (f == n) return true;
  }
  // Suffixes catch compound names: "db_password" folds to "dbpassword".
  return ends_with(f, "password") || ends_with(f, "secret") || ends_with(f, "token");
}

json::Value masked_json(const json::Value& value) { return masked_i(value, 0); }

std::string log_json(const json::Value& value, std::size_t max) {
  std::string text = json::dump(masked_json(value));
  if (text.size() <= max) return text;
  // The "..." is added after the cut, so a cut result can be up to max + 3 bytes long.
  return cut_utf8(text, max) + "...";
}

std::string mask_keyring(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(start, end - start);
    std::size_t at = line.find_first_not_of(" \t");
    std::size_t eq = line.find('=');
    if (at != std::string::npos && eq != std::string::npos &&
        folded(line.substr(at, line.find_last_not_of(" \t", eq - 1) + 1 - at)) == "key") {
      std::size_t value = line.find_first_not_of(" \t", eq + 1);
      // The line keeps everything up to the first non-blank after '=', and SECRET_MASK replaces
      // the rest: "  key = abc" becomes "  key = ******".
      line = line.substr(0, value == std::string::npos ? eq + 1 : value) + SECRET_MASK;
    }
    out += line;
    // A newline is written back only where one was found, so a last line without a newline stays
    // without one.
    if (nl != std::string::npos) out += '\n';
    start = end + 1;
  }
  return out;
}

void wipe_member(json::Value& object, const std::string& name) {
  if (!object.is_object()) return;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return;
  // A reference to the stored string lets the JSON value's own bytes be overwritten, rather than a
  // copy's.
  wipe_string(it->get_ref<std::string&>());
}

void wipe_string(std::string& text) {
  // Only size() bytes are overwritten; the guard avoids indexing an empty string.
  if (!text.empty()) secure_details::wipe(&text[0], text.size());
  text.clear();
}
