// Applies a retention policy to one VM's sets. A dry run only reports the
// plan. A run removes what goes in two phases, so that it can be cut short
// at any point and run again to the same end:
//   1. every set that goes is marked "deleting" in the catalog (from then
//      on no restore and no backup takes it);
//   2. set by set, newest first, its objects are removed from its pool
//      (an object already gone is removed), then its catalog row.
// A set found marked "deleting" by a later run goes whatever the rules say.
// One thread.
#ifndef AGENT_STORED_PRUNE_H
#define AGENT_STORED_PRUNE_H

#include <cstdint>
#include <string>

#include "agent/stored/retention.h"
#include "agent/stored/set_catalog.h"

namespace stored {

class Pruner {
 public:
  Pruner(Set_Catalog& catalog, const Retention_Policy& policy, std::int64_t now, bool dry_run)
      : catalog_(catalog), policy_(policy), now_(now), dry_run_(dry_run) {}

  // The VM's report: "kept" and "goes" (or "removed" after a run), each set
  // with its type, start and reasons. False when the VM's sets could not
  // be read or a step of the removal failed (the report says which; the
  // sets stay marked for the next run).
  bool prune_vm(const VM_Ref& vm, json::Object& report);

  const std::string& error() const { return error_; }

 private:
  bool remove_set_i(const Set_Row& set);

  Set_Catalog& catalog_;
  Retention_Policy policy_;
  std::int64_t now_;
  bool dry_run_;
  std::string error_;
};

}  // namespace stored

#endif
