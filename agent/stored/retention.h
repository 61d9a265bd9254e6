// Retention policy of a source and the plan it makes for one VM's sets:
// which are kept, by which rule, and which go. Pure: no I/O, any thread.
//
// Rules (each set kept by every rule that names it):
// - keep_last N: the N newest sets;
// - keep_daily / keep_weekly / keep_monthly N: the newest set of each of the
//   N newest UTC days / ISO weeks / months that have sets;
// - min_age_days D: every set younger than D days;
// - a set protected by hand;
// - and whatever a kept set needs: its base, the base's base, up to the
//   full set, so no kept set ever loses its chain.
// Sets already marked "deleting" go whatever the rules say (a removal that
// was cut short is finished).
#ifndef AGENT_STORED_RETENTION_H
#define AGENT_STORED_RETENTION_H

#include <cstdint>
#include <string>
#include <vector>

#include "framework/json/json.h"

namespace stored {

struct Retention_Policy {
  unsigned keep_last = 0;
  unsigned keep_daily = 0;
  unsigned keep_weekly = 0;
  unsigned keep_monthly = 0;
  unsigned min_age_days = 0;
  bool prune_after_backup = false;

  // From its JSON form (members above; unknown members refused). A policy
  // must keep something by a keep_* rule: one of them at least 1.
  static bool load(const json::Value& value, Retention_Policy& policy, std::string& why);
  json::Object dump() const;
};

struct Retention_Input {
  std::string set_uuid;
  std::string backup_type;
  std::int64_t start_time = 0;
  std::string base_set_uuid;  // resolved: "" for a full set or a missing base
  bool is_protected = false;
  bool deleting = false;
};

struct Retention_Decision {
  std::string set_uuid;
  bool keep = false;
  std::vector<std::string> reasons;  // why kept, or why it goes
};

// The decisions for one VM's sets (any order in; newest first out).
std::vector<Retention_Decision> plan_retention(const Retention_Policy& policy, std::vector<Retention_Input> sets,
                                               std::int64_t now);

}  // namespace stored

#endif
