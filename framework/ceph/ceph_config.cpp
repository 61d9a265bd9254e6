/*
 * Parses ceph.conf text into a flat option map for one client. The text is first joined into
 * logical lines. Each line is trimmed and then treated as a comment, a section header or "key =
 * value". Options go into one of three layers by section, and the layers are merged only after the
 * whole text has parsed, so a failure leaves the previous options intact. Keys are normalised on
 * every set, get, has and erase, so any spelling of a name reaches the same entry.
 */
#include "framework/ceph/ceph_config.h"

#include <fstream>
#include <sstream>
#include <vector>

#include <ace/Log_Msg.h>

namespace ceph {

namespace {

// '\n' is not listed because getline has already split lines on it.
const char* const BLANKS = " \t\r\f\v";

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(BLANKS);
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(BLANKS);
  return s.substr(b, e - b + 1);
}

bool is_comment_start(char c) { return c == '#' || c == ';'; }

// One logical line: physical lines joined where a line ends in '\'.
struct Line {
  int number;  // of its first physical line
  std::string text;
};

// Joined pieces keep their leading blanks, and a backslash on the last line is simply dropped;
// "mon host = a,\" followed by "b" gives one line "mon host = a,b" that carries the first line's
// number.
std::vector<Line> logical_lines(const std::string& text) {
  std::vector<Line> lines;
  std::istringstream in(text);
  std::string physical;
  int number = 0;
  bool continued = false;
  while (std::getline(in, physical)) {
    ++number;
    // The '\r' of CRLF text goes before the backslash test, so a line ending in "\" plus CR still
    // continues.
    if (!physical.empty() && physical.back() == '\r') physical.pop_back();
    if (continued) {
      lines.back().text += physical;
    } else {
      lines.push_back(Line{number, physical});
    }
    continued = !lines.back().text.empty() && lines.back().text.back() == '\\';
    if (continued) lines.back().text.pop_back();
  }
  return lines;
}

// Parses the value part of "key = value": an optional double-quoted
// string, an optional trailing comment. False when malformed.
bool parse_value(const std::string& raw, std::string& value) {
  std::string v = trim(raw);
  // Inside quotes a backslash takes the next character literally, so "a\"b" yields a"b; '#' and
  // ';' are plain characters there.
  if (!v.empty() && v[0] == '"') {
    std::string out;
    size_t i = 1;
    for (; i < v.size() && v[i] != '"'; ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    if (i >= v.size()) return false;  // no closing quote
    std::string rest = trim(v.substr(i + 1));
    // Only blanks or a comment may follow the closing quote: "x" ; note passes, while "x" y fails.
    if (!rest.empty() && !is_comment_start(rest[0])) return false;
    value = out;
    return true;
  }
  // An unquoted value ends at the first '#' or ';', so "a ; b" gives "a".
  size_t comment = v.find_first_of("#;");
  if (comment != std::string::npos) v = v.substr(0, comment);
  value = trim(v);
  return true;
}

}  // namespace

// Numbers are kept as their JSON text and booleans as "true" or "false", so every stored value is
// a string; arrays, objects and null are skipped with a warning.
Ceph_Config::Ceph_Config(const json::Object& options) {
  for (const auto& kv : options) {
    const json::Value& v = kv.second;
    if (v.is_string()) {
      set(kv.first, v.get<std::string>());
    } else if (v.is_boolean()) {
      set(kv.first, v.get<bool>() ? "true" : "false");
    } else if (v.is_number()) {
      set(kv.first, v.dump());
    } else {
      ACE_ERROR((LM_WARNING, "Ignoring Ceph option %s: its value is not a string, number or boolean.\n",
                 kv.first.c_str()));
    }
  }
}

// Leading and trailing separators vanish and each inner run becomes one '_': " --mon  host_ "
// gives "mon_host".
std::string Ceph_Config::normalize_key(const std::string& key) {
  std::string t = trim(key);
  std::string out;
  bool in_separator = false;
  for (char c : t) {
    if (c == ' ' || c == '\t' || c == '_' || c == '-') {
      in_separator = true;
      continue;
    }
    if (in_separator && !out.empty()) out += '_';
    in_separator = false;
    out += c;
  }
  return out;
}

bool Ceph_Config::parse(const std::string& text, const std::string& client_id) {
  // Options by precedence: 0 [global], 1 [client], 2 [client.<id>].
  json::Object layers[3];
  // A layer of -1 marks a section whose lines are still checked for syntax but whose options are
  // not kept.
  int layer = -1;            // the current section's layer, -1 when skipped
  bool in_section = false;
  const std::string own_section = "client." + client_id;

  for (const Line& line : logical_lines(text)) {
    std::string t = trim(line.text);
    if (t.empty() || is_comment_start(t[0])) continue;
    if (t[0] == '[') {
      size_t close = t.find(']');
      std::string after = close == std::string::npos ? std::string() : trim(t.substr(close + 1));
      std::string name = close == std::string::npos ? std::string() : trim(t.substr(1, close - 1));
      // A header must close with ']' and may be followed only by a comment, so "[global] x" and "[
      // ]" both fail.
      if (name.empty() || (!after.empty() && !is_comment_start(after[0]))) {
        ACE_ERROR((LM_ERROR, "Malformed section header in Ceph configuration, line %d: %s\n", line.number,
                   t.c_str()));
        return false;
      }
      in_section = true;
      if (name == "global") {
        layer = 0;
      } else if (name == "client") {
        layer = 1;
      } else if (!client_id.empty() && name == own_section) {
        layer = 2;
      } else {
        layer = -1;
      }
      continue;
    }
    size_t eq = t.find('=');
    // A line with no '=', or with only blanks and separators before it, gives an empty key and is
    // rejected before its value is parsed.
    std::string key = eq == std::string::npos ? std::string() : normalize_key(t.substr(0, eq));
    std::string value;
    if (key.empty() || !parse_value(t.substr(eq + 1), value)) {
      // The line itself may hold a secret; only its number is logged.
      ACE_ERROR((LM_ERROR, "Malformed option in Ceph configuration, line %d.\n", line.number));
      return false;
    }
    // Options in a skipped section pass this test, because in_section stays true there.
    if (!in_section) {
      ACE_ERROR((LM_ERROR, "Option %s outside any section in Ceph configuration, line %d.\n", key.c_str(),
                 line.number));
      return false;
    }
    if (layer >= 0) layers[layer][key] = value;
  }

  json::Object merged;
  // Merged from lowest to highest precedence: [global], then [client], then [client.<id>].
  for (const json::Object& l : layers) json::update_json(merged, l);
  // options_ changes only here, after every line has parsed.
  options_.swap(merged);
  return true;
}

bool Ceph_Config::load(const std::string& path, const std::string& client_id) {
  // Binary mode hands the bytes over unchanged; CRLF endings are dealt with in logical_lines.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ACE_ERROR((LM_ERROR, "Failed to read Ceph configuration %s: %m.\n", path.c_str()));
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (!parse(text.str(), client_id)) {
    ACE_ERROR((LM_ERROR, "Failed to parse Ceph configuration %s.\n", path.c_str()));
    return false;
  }
  return true;
}

void Ceph_Config::set(const std::string& key, const std::string& value) {
  options_[normalize_key(key)] = value;
}

bool Ceph_Config::get(const std::string& key, std::string& value) const {
  auto it = options_.find(normalize_key(key));
  // Every value stored through this class is a string, so in practice only a missing key returns
  // false.
  if (it == options_.end() || !it->second.is_string()) return false;
  value = it->second.get<std::string>();
  return true;
}

bool Ceph_Config::has(const std::string& key) const { return options_.count(normalize_key(key)) > 0; }

bool Ceph_Config::erase(const std::string& key) { return options_.erase(normalize_key(key)) > 0; }

}  // namespace ceph
