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

// `text` as one line of a log, for text that came from outside (a request's
// path, method, member): control bytes (CR, LF, ESC, DEL, ...) and a backslash
// are written as \xNN, so the text can neither start a line of its own nor
// pass for an escape; cut to `max` bytes (then ending in "...").
std::string log_text(const std::string& text, std::size_t max = 512);

#endif
