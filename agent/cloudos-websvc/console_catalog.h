// What the console reads of the backup daemon's catalog and pools: a VM's
// backup sets as the console shows them, the totals of a VM's sets, and
// the console's pool with its size and free space where the pool's kind
// can tell.
//
// Each call opens its own connection to the daemon (the agent
// configuration's backupd endpoint), bounded by CATALOG_TIMEOUT_SECONDS;
// any thread may call. Failures throw Console_Error with the text the
// console shows.
#ifndef AGENT_CLOUDOS_WEBSVC_CONSOLE_CATALOG_H
#define AGENT_CLOUDOS_WEBSVC_CONSOLE_CATALOG_H

#include <cstdint>
#include <string>

#include "framework/json/json.h"

namespace console_catalog {

const int CATALOG_TIMEOUT_SECONDS = 30;

// A set of the catalog as the console shows it: {"set_uuid",
// "backup_type", "incarnation", "pool_uuid", "snapshot_id", "start_time",
// "end_time", "source_size" (the disks' bytes), "set_size" (the bytes read
// into the set), "stored_size" (what the pool stores for it: the
// compressed bytes of its objects where it was written), "disks"}.
json::Value set_row(const json::Value& doc);

// The sets of one VM under `resource`, newest first, at most `limit`
// (0: all), as set_row()s.
json::Array vm_sets(const std::string& resource, const std::string& host_id, const std::string& vm_id,
                    unsigned limit);

// The totals of `rows` (set_row()s, newest first): {"sets", "stored_bytes",
// "read_bytes", "source_bytes", "ratio" (read / stored, 0 when nothing is
// stored), "last_backup" (end time of the newest set, 0 without one),
// "last_set_uuid", "last_type"}.
json::Value totals(const json::Array& rows);

// The pool `pool_uuid`: {"uuid", "name", "kind" ("file", "rados", "s3",
// ...), "size_bytes", "free_bytes"}; the two sizes are null where the
// pool's kind cannot tell (only a directory pool tells today).
json::Value pool(const std::string& pool_uuid);

}  // namespace console_catalog

#endif
