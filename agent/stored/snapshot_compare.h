// Compares one disk of a backup set, read from its chain as a restore
// would lay it out, with the Ceph snapshot the set was read from, when the
// cluster still keeps it (the newest set's snapshot is kept for the next
// incremental backup). One thread.
#ifndef AGENT_STORED_SNAPSHOT_COMPARE_H
#define AGENT_STORED_SNAPSHOT_COMPARE_H

#include <string>

#include "agent/stored/set_catalog.h"
#include "agent/stored/set_row.h"
#include "framework/ceph/ceph_client.h"

namespace stored {

// Fills `out` with "disk_id", "image", "snapshot" and "outcome": "equal",
// "differs" (with "first_difference", the offset), "skipped" (with "why":
// no image path recorded, no such snapshot) or "failed" (with "why": the
// chain could not be read). `bytes` grows by the bytes compared.
void compare_with_snapshot(Set_Catalog& catalog, const VM_Ref& vm, const Set_Row& set, const std::string& disk_id,
                           ceph::Ceph_Client& client, json::Object& out);

}  // namespace stored

#endif
