/*
 * Connects to the catalog with the first entry's backupd host, port, SSL flag and access key, and
 * reads the retention policy of the first entry's source. It then prunes each entry's VM with that
 * policy, so the first entry's connection and source stand for all of them. Every failure is
 * logged or ignored and never reported to the caller.
 */
#include "cloudos/job/prune_after_backup.h"

#include <ctime>

#include <ace/Log_Msg.h>

#include "agent/stored/prune.h"

namespace cloudos {

void prune_after_backup(const std::vector<Backup_Params>& entries) {
  if (entries.empty()) return;
  const Backup_Params& first = entries.front();
  stored::Set_Catalog catalog(first.backupd_host_, first.backupd_port_, first.backupd_ssl_, first.access_key_);
  json::Object stored_policy;
  bool found = false;
  // A catalog that is not ready, or a failed read, is logged and ends the prune. A policy that is
  // simply not found is not logged.
  if (!catalog.ready() || !catalog.policy(first.resource_uuid_, stored_policy, found)) {
    ACE_DEBUG((LM_WARNING, "Retention after the backup: cannot read the policy of source %s: %s\n",
               first.resource_uuid_.c_str(), catalog.error().c_str()));
    return;
  }
  stored::Retention_Policy policy;
  std::string why;
  // A missing policy, one that does not load, or one without prune_after_backup ends here without
  // a message.
  if (!found || !stored::Retention_Policy::load(stored_policy, policy, why) || !policy.prune_after_backup) return;
  // The current time, in seconds as a 64-bit value, is the reference point the pruner applies the
  // policy against.
  stored::Pruner pruner(catalog, policy, static_cast<std::int64_t>(std::time(nullptr)), false);
  for (const Backup_Params& p : entries) {
    json::Object report;
    if (!pruner.prune_vm(stored::VM_Ref{p.resource_uuid_, p.domain_id_, p.instance_id_}, report)) {
      ACE_DEBUG((LM_WARNING, "Retention after the backup of VM '%s': %s (the next prune finishes it).\n",
                 p.instance_name_.c_str(), pruner.error().c_str()));
      // One VM's failed prune is logged and the loop goes on to the next VM.
      continue;
    }
    ACE_DEBUG((LM_INFO, "Retention after the backup of VM '%s': %d sets kept, %d removed.\n", p.instance_name_.c_str(),
               static_cast<int>(report["kept"].size()), static_cast<int>(report["removed"].size())));
  }
}

}  // namespace cloudos
