// Retention after a backup job: when the source's retention policy in the
// catalog says "prune_after_backup", the policy is applied to each VM the
// job backed up (docs/stored-sets.md). Only after a job that succeeded for
// every VM; a prune that fails is logged as a warning and leaves the
// job's outcome as it was (the next prune finishes it). Runs on the job's
// thread.
#ifndef CLOUDOS_JOB_PRUNE_AFTER_BACKUP_H
#define CLOUDOS_JOB_PRUNE_AFTER_BACKUP_H

#include <string>
#include <vector>

#include "cloudos/job/params.h"

namespace cloudos {

void prune_after_backup(const std::vector<Backup_Params>& entries);

}  // namespace cloudos

#endif
