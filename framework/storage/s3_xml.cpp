/*
 * Looks up named elements in S3 XML replies by plain string search rather than by parsing.
 * find_start locates an opening tag whose name is followed by '>', whitespace or "/>", so a search
 * for Key does not match KeyMarker. text and elements then take the raw span up to the matching
 * close tag. text passes that span through decode, which rejects embedded markup and any reference
 * it cannot map. elements returns spans undecoded, so a caller can run text on each one, and
 * escape does the reverse for request bodies.
 */
#include "framework/storage/s3_xml.h"

#include <cstdint>
#include <cstdlib>

namespace s3_xml {
namespace {

// Appends code point `cp` as UTF-8; false for one XML does not allow.
bool append_utf8(std::uint32_t cp, std::string& out) {
  // Zero, values past U+10FFFF and UTF-16 surrogates are refused, so &#0; or &#xD800; make the
  // whole decode fail.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes cover U+0800 to U+FFFF: U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return true;
}

bool decode(const std::string& raw, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // A '<' inside the text means a nested element, so the whole value is refused rather than
    // flattened.
    if (c == '<') return false;
    if (c != '&') {
      out += c;
      continue;
    }
    std::size_t end = raw.find(';', i);
    // The ';' must come within 12 characters of the '&'. This bounds the reference and refuses a
    // bare '&' followed much later by an unrelated ';'.
    if (end == std::string::npos || end - i > 12) return false;
    std::string ref = raw.substr(i + 1, end - i - 1);
    if (ref == "amp") {
      out += '&';
    } else if (ref == "lt") {
      out += '<';
    } else if (ref == "gt") {
      out += '>';
    } else if (ref == "quot") {
      out += '"';
    } else if (ref == "apos") {
      out += '\'';
    } else if (ref.size() > 1 && ref[0] == '#') {
      // 'x' selects base 16: &#x41; and &#65; both give 'A'.
      bool hex = ref[1] == 'x';
      std::string digits = ref.substr(hex ? 2 : 1);
      // Eight digits at most keep the number within strtoul's range before append_utf8 checks it.
      if (digits.empty() || digits.size() > 8) return false;
      char* stop = nullptr;
      unsigned long cp = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
      // stop must reach the terminator, so trailing junk such as &#12z; fails.
      if (*stop != '\0' || !append_utf8(static_cast<std::uint32_t>(cp), out)) return false;
    } else {
      return false;
    }
    // This moves to the ';', and the loop's increment steps past it.
    i = end;
  }
  return true;
}

// The position of the next start tag <name> or <name ...> at or after
// `from`, and where its content begins; npos when there is none.
std::size_t find_start(const std::string& xml, const std::string& name, std::size_t from,
                       std::size_t& content) {
  const std::string open = "<" + name;
  for (std::size_t at = xml.find(open, from); at != std::string::npos;
       at = xml.find(open, at + 1)) {
    std::size_t after = at + open.size();
    // A name at the very end of the text cannot begin a complete tag.
    if (after >= xml.size()) return std::string::npos;
    char c = xml[after];
    bool empty = c == '/' && after + 1 < xml.size() && xml[after + 1] == '>';
    if (c == '>' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || empty) {
      std::size_t close = xml.find('>', after);
      if (close == std::string::npos) return std::string::npos;
      content = close + 1;  // an empty <name/> ends in "/>"
      return at;
    }
  }
  return std::string::npos;
}

}  // namespace

bool text(const std::string& xml, const std::string& name, std::string& out) {
  std::size_t content = 0;
  std::size_t at = find_start(xml, name, 0, content);
  if (at == std::string::npos) return false;
  // content - 2 is the character before '>', so a '/' there marks a self-closing <name/> with
  // empty text.
  if (xml[content - 2] == '/') {
    out.clear();
    return true;
  }
  // The first </name> after the start tag ends the content.
  std::size_t end = xml.find("</" + name + ">", content);
  if (end == std::string::npos) return false;
  return decode(xml.substr(content, end - content), out);
}

std::vector<Element> elements(const std::string& xml, const std::vector<std::string>& names) {
  std::vector<Element> found;
  std::size_t from = 0;
  for (;;) {
    std::size_t best = std::string::npos, best_content = 0;
    const std::string* best_name = nullptr;
    for (const std::string& name : names) {
      std::size_t content = 0;
      std::size_t at = find_start(xml, name, from, content);
      // The earliest start among all names wins, which keeps document order across, say, Version
      // and DeleteMarker.
      if (at < best) {
        best = at;
        best_content = content;
        best_name = &name;
      }
    }
    if (best_name == nullptr) return found;
    if (xml[best_content - 2] == '/') {
      found.push_back({*best_name, std::string()});
      from = best_content;
      continue;
    }
    std::size_t end = xml.find("</" + *best_name + ">", best_content);
    // An unclosed element ends the scan, and the elements found so far are kept.
    if (end == std::string::npos) return found;
    found.push_back({*best_name, xml.substr(best_content, end - best_content)});
    // The scan resumes after "</name>", which is the name's length plus 3 characters.
    from = end + best_name->size() + 3;
  }
}

// Replaces each of the five special characters with its predefined entity, the inverse of what
// decode reads back.
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace s3_xml
