// Standard base64 (RFC 4648, with padding) of byte strings.
#ifndef FRAMEWORK_IDENTITY_BASE64_H
#define FRAMEWORK_IDENTITY_BASE64_H

#include <string>

std::string base64_encode(const std::string& bytes);
// False when `text` is not base64 (white space is not accepted).
bool base64_decode(const std::string& text, std::string& bytes);

#endif
