// A registered CloudOS platform: one UCA endpoint, as the backup daemon's
// registry holds it and as servant parameter records carry it ("uca").
#ifndef CLOUDOS_UCA_ENTRY_H
#define CLOUDOS_UCA_ENTRY_H

#include <cstdint>
#include <string>

#include "framework/json/json.h"

namespace cloudos {

struct UCA_Entry {
  std::uint16_t uca_port = 0;
  std::int64_t id = 0;
  std::string uuid;
  std::string name;
  std::string uca_host;
  std::string agent_channel_uuid;
  json::Object extended_attrs;

  // Fills the entry from its JSON form; "id" and "uuid" are optional, the
  // other five members required. False (logged) on any error.
  bool load(const json::Value& value);
  // All seven members.
  json::Object dump() const;

  bool operator==(const UCA_Entry& o) const {
    return uca_port == o.uca_port && id == o.id && uuid == o.uuid && name == o.name &&
           uca_host == o.uca_host && agent_channel_uuid == o.agent_channel_uuid &&
           extended_attrs == o.extended_attrs;
  }
};

}  // namespace cloudos

#endif
