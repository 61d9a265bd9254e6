/*
 * Converts a UCA_Entry to and from its JSON object form. Load reads the members in a fixed order
 * and turns any extraction error into a logged false rather than an exception.
 */
#include "cloudos/uca_entry.h"

#include <ace/Log_Msg.h>

namespace cloudos {

// Each member is assigned as it is extracted, so when a later member throws, the earlier ones are
// already set and a failed load can leave the entry partly filled.
bool UCA_Entry::load(const json::Value& value) {
  try {
    const json::Object& obj = json::as_object(value);
    json::extract(obj, "id", id, false);
    json::extract(obj, "uuid", uuid, false);
    json::extract(obj, "uca_host", uca_host);
    json::extract(obj, "uca_port", uca_port);
    json::extract(obj, "name", name);
    json::extract(obj, "agent_channel_uuid", agent_channel_uuid);
    json::extract(obj, "extended_attrs", extended_attrs);
    return true;
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load UCA_Entry from JSON: %s\n", e.what()));
    return false;
  }
}

json::Object UCA_Entry::dump() const {
  return json::Object{{"id", id},
                      {"uuid", uuid},
                      {"uca_host", uca_host},
                      {"uca_port", uca_port},
                      {"name", name},
                      {"agent_channel_uuid", agent_channel_uuid},
                      {"extended_attrs", extended_attrs}};
}

}  // namespace cloudos
