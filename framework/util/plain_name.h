// Plain names: the one check that a name from outside (an id, an object
// name's component, a version) can stand alone as one component of a file
// path or of a URL path, so that joined into one it neither leaves its
// directory nor adds a component.
#ifndef FRAMEWORK_UTIL_PLAIN_NAME_H
#define FRAMEWORK_UTIL_PLAIN_NAME_H

#include <string>

// Not empty, not "." or "..", without '/' and without NUL.
bool is_plain_name(const std::string& name);

// A plain name as one segment of a URL path, percent-encoded (RFC 3986
// unreserved bytes kept). False, `segment` untouched, when `name` is not a
// plain name.
bool url_path_segment(const std::string& name, std::string& segment);

#endif
