/*
 * Removes a VM's backup sets that the retention policy gives up. prune_vm() feeds every set, with
 * its base set's uuid, its protection and its deleting mark, to plan_retention() and reports what
 * is kept and what goes; a dry run stops there. Otherwise every doomed set not yet marked is
 * marked deleting, and only then is each one removed by remove_set_i(), its objects first and its
 * catalog row last. On failure the report names the sets removed and those left marked.
 */
#include "agent/stored/prune.h"

#include <ace/Log_Msg.h>

#include "framework/storage/client_io_ex.h"

namespace stored {

bool Pruner::remove_set_i(const Set_Row& set) {
  std::string url;
  Client_IO_Base::Options options;
  if (!catalog_.pool(set.pool_uuid, url, options)) {
    error_ = catalog_.error();
    return false;
  }
  Client_IO_Ex io;
  // A set with no objects needs no connection and only loses its catalog row.
  if (!set.objects.empty() && !io.connect(url, options)) {
    error_ = "cannot reach pool " + set.pool_uuid + ": " + io.error();
    return false;
  }
  for (const Set_Object& o : set.objects) {
    // Stops at the first object that cannot be removed, leaving the row, and so the set's deleting
    // mark, in place.
    if (!io.remove(o.name)) {
      error_ = "cannot remove object '" + o.name + "' of set " + set.set_uuid + ": " + io.error();
      return false;
    }
  }
  if (!catalog_.remove_row(set.set_uuid)) {
    error_ = catalog_.error();
    return false;
  }
  ACE_DEBUG((LM_INFO, "Removed set %s (%d objects).\n", set.set_uuid.c_str(), static_cast<int>(set.objects.size())));
  return true;
}

bool Pruner::prune_vm(const VM_Ref& vm, json::Object& report) {
  std::vector<Set_Row> rows;
  if (!catalog_.vm_sets(vm, rows)) {
    error_ = catalog_.error();
    return false;
  }
  VM_Sets sets(std::move(rows));
  std::vector<Retention_Input> inputs;
  for (const Set_Row& r : sets.rows()) {
    std::string why;
    // A base that cannot be found gives an empty base uuid; the reason is dropped.
    const Set_Row* base = sets.base_of(r, why);
    inputs.push_back(Retention_Input{r.set_uuid, r.backup_type, r.start_time, base ? base->set_uuid : "",
                                     r.marks.is_protected, r.marks.deleting()});
  }
  std::vector<Retention_Decision> plan = plan_retention(policy_, inputs, now_);
  json::Array kept, goes;
  std::vector<const Set_Row*> doomed;
  for (const Retention_Decision& d : plan) {
    // The row is dereferenced without a check, so every decision must name a set given in the
    // inputs.
    const Set_Row* r = sets.find(d.set_uuid);
    json::Object entry{{"set_uuid", d.set_uuid},
                       {"backup_type", r->backup_type},
                       {"start_time", r->start_time},
                       {"start", utc_time(r->start_time)},
                       {"reasons", json::Value(d.reasons)}};
    (d.keep ? kept : goes).push_back(std::move(entry));
    if (!d.keep) doomed.push_back(r);
  }
  report = json::Object{{"resource_uuid", vm.resource_uuid}, {"host_id", vm.host_id}, {"vm_id", vm.vm_id},
                        {"kept", kept}};
  if (dry_run_) {
    report["goes"] = goes;
    return true;
  }
  // Phase 1: all marks first, so a cut-short run leaves no set half gone
  // that a restore or a backup could still pick.
  for (const Set_Row* r : doomed) {
    // Sets already marked deleting are not marked again.
    if (!r->marks.deleting() && !catalog_.mark_deleting(r->set_uuid)) {
      error_ = catalog_.error();
      report["error"] = error_;
      report["goes"] = goes;
      return false;
    }
  }
  // Phase 2: newest first (doomed is in plan order, newest first).
  json::Array removed;
  for (std::size_t i = 0; i < doomed.size(); ++i) {
    if (!remove_set_i(*doomed[i])) {
      report["error"] = error_;
      report["removed"] = removed;
      json::Array left;
      // The set that failed is included, since its row was not removed.
      for (std::size_t j = i; j < doomed.size(); ++j) left.push_back(doomed[j]->set_uuid);
      report["left_marked_deleting"] = left;
      return false;
    }
    // goes and doomed both take only the sets that are not kept, in plan order, so goes[i]
    // describes doomed[i].
    removed.push_back(goes[i]);
  }
  report["removed"] = removed;
  return true;
}

}  // namespace stored
