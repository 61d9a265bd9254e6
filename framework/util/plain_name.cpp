/*
 * Checks that an outside name is a single path component, and percent-encodes such a name as one
 * URL path segment.
 */
#include "framework/util/plain_name.h"

#include "framework/http/http_request.h"

bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool url_path_segment(const std::string& name, std::string& segment) {
  // Checking first leaves `segment` unchanged on failure.
  if (!is_plain_name(name)) return false;
  segment = HTTP_Request::url_encode(name);
  return true;
}
