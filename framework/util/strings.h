// Small string helpers of the framework.
#ifndef FRAMEWORK_UTIL_STRINGS_H
#define FRAMEWORK_UTIL_STRINGS_H

#include <cstddef>
#include <string>

// A random (version 4) UUID in lower-case text, 36 characters.
std::string uuid_string();

// `name` made safe as one file name: path separators, control characters
// and characters that shells or other systems reject become '_'; an empty
// name, "." and ".." become "_".
std::string filenamify(const std::string& name);

// `text` cut to at most `max` bytes without splitting a UTF-8 character
// (a cut inside one drops the whole character).
std::string cut_utf8(const std::string& text, std::size_t max);

#endif
