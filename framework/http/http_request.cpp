/*
 * Builds the request target from a path and a query buffer, with percent-encoding helpers for
 * both. The constructor may encode the path while keeping any query after '?' as given.
 * append_query adds encoded pairs, and target joins them to the path with '?' or '&'.
 */
#include "framework/http/http_request.h"

#include <cstring>

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

HTTP_Request::HTTP_Request(const std::string& method, const std::string& uri, bool escape_path)
    : method_(method) {
  if (!escape_path) {
    uri_ = uri;
    return;
  }
  std::string::size_type q = uri.find('?');
  // Only the part before '?' is encoded, with '/' kept: "/a b?x=1" becomes "/a%20b?x=1".
  uri_ = url_encode(uri.substr(0, q), "/");
  if (q != std::string::npos) uri_ += uri.substr(q);
}

void HTTP_Request::append_query(const std::string& name, const std::string& value) {
  if (!query_.empty()) query_ += '&';
  query_ += url_encode(name);
  query_ += '=';
  query_ += url_encode(value);
}

void HTTP_Request::append_query(const std::string& name, std::uint64_t value) {
  append_query(name, std::to_string(value));
}

std::string HTTP_Request::target() const {
  if (query_.empty()) return uri_;
  // Example: uri "/p?a=1" with query "b=2" gives "/p?a=1&b=2".
  return uri_ + (uri_.find('?') == std::string::npos ? "?" : "&") + query_;
}

std::string HTTP_Request::url_encode(const std::string& text, const char* keep) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // The u != 0 test keeps NUL encoded, since strchr would find the terminator of keep for it.
    if (unreserved(u) || (u != 0 && std::strchr(keep, c) != nullptr)) {
      out += c;
    } else {
      out += '%';
      // Example: byte 0xE9 becomes "%E9", from its high and low nibbles, with uppercase digits.
      out += HEX[u >> 4];
      out += HEX[u & 0x0F];
    }
  }
  return out;
}

std::string HTTP_Request::url_decode(const std::string& text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::string::size_type i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Needs two bytes after '%': a trailing "%4" or "%zz" keeps the '%' and goes on with the next
    // byte.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Example: "%2F" gives '/', and "%00" a NUL byte.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}
