// Refusing members a document does not define: a misspelt member is an
// error, never silently ignored.
#ifndef FRAMEWORK_JSON_KNOWN_MEMBERS_H
#define FRAMEWORK_JSON_KNOWN_MEMBERS_H

#include <vector>
#include <string>

#include "framework/json/json.h"

namespace json {

// The name of the first member of `object` (in key order) that is not in
// `known`; empty when every member is known.
inline std::string first_unknown_member(const Object& object, const std::vector<const char*>& known) {
  for (const auto& member : object) {
    bool found = false;
    for (const char* name : known) found = found || member.first == name;
    if (!found) return member.first;
  }
  return std::string();
}

}  // namespace json

#endif
