// One HTTP request as the client sends it: method, path, query string and
// header fields (the client adds its own fields and the JSON body).
#ifndef FRAMEWORK_HTTP_HTTP_REQUEST_H
#define FRAMEWORK_HTTP_HTTP_REQUEST_H

#include <cstdint>
#include <string>

#include "framework/http/cgi.h"

class HTTP_Request : public CGI_Base {
 public:
  // `method` is "GET", "POST", ...; `uri` is the path, starting with "/",
  // optionally with a query after "?". With `escape_path` true every byte
  // of the path outside the unreserved set and "/" is percent-encoded;
  // with false the path is sent as given (the caller has encoded it).
  HTTP_Request(const std::string& method, const std::string& uri, bool escape_path = false);

  const std::string& method() const { return method_; }
  const std::string& uri() const { return uri_; }

  // The query string without "?"; callers append to it directly or, better,
  // through append_query().
  std::string& query_string_buffer() { return query_; }
  const std::string& query_string() const { return query_; }

  // Appends name=value, both percent-encoded, preceded by "&" only when the
  // buffer already holds something.
  void append_query(const std::string& name, const std::string& value);
  void append_query(const std::string& name, std::uint64_t value);

  // Path and query as sent on the request line: uri + "?" + query (the "?"
  // only when there is a query; "&" when the uri already holds one).
  std::string target() const;

  // Percent-encodes every byte outside A-Z a-z 0-9 "-" "." "_" "~"
  // (RFC 3986 unreserved); `keep` lists further bytes left as they are.
  static std::string url_encode(const std::string& text, const char* keep = "");
  // Decodes %XX sequences (and "+" as space when `plus_is_space`); a bad
  // sequence is kept as it is.
  static std::string url_decode(const std::string& text, bool plus_is_space = false);

 private:
  std::string method_;
  std::string uri_;
  std::string query_;
};

#endif
