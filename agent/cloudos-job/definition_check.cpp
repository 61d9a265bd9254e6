/*
 * Checks a job definition's source and options JSON against fixed per-type lists of member names
 * and reports the first name not listed. unknown_document_member picks the backup or restore
 * lists, then checks the source object, then each element of its "entries" array under an indexed
 * path, then the options object, stopping at the first hit. unknown_in passes anything that is not
 * an object, so a missing or wrongly typed document is not reported here.
 */
#include "agent/cloudos-job/definition_check.h"

#include <vector>

#include "framework/json/known_members.h"

namespace {

// Allowed names at three levels: the top of the source, each element of the source's "entries",
// and the top of the options.
struct Document_Members {
  std::vector<const char*> source;
  std::vector<const char*> entry;
  std::vector<const char*> options;
};

// docs/job-definition.md lists them with their meaning.
const Document_Members BACKUP = {
    {"id", "name", "entries"},
    {"type", "instance_id", "user_id"},
    {"compression", "compression_level", "parallel_vms", "parallel_vms_per_host", "parallel_disks_per_vm",
     "parallel_workers_per_disk", "reserve_snapshot", "valid_data_backup"},
};
const Document_Members RESTORE = {
    {"id", "name", "pool_uuid", "entries"},
    {"source_host_id", "source_host_name", "source_vm_id", "source_vm_name", "source_user_id", "catalog_uuid", "disks"},
    {"original_restore", "overwrite_vm", "parallel_vms", "parallel_vms_per_host", "parallel_disks_per_vm",
     "parallel_workers_per_disk", "write_buffer_size"},
};

std::string unknown_in(const json::Value& document, const std::string& where,
                       const std::vector<const char*>& known) {
  if (!document.is_object()) return std::string();
  std::string name = json::first_unknown_member(document.get_ref<const json::Object&>(), known);
  return name.empty() ? std::string() : "unknown member '" + name + "' in '" + where + "'";
}

}  // namespace

std::string unknown_document_member(const Job_Definition& definition) {
  const Document_Members* members = definition.type() == JOB_TYPE_BACKUP    ? &BACKUP
                                    : definition.type() == JOB_TYPE_RESTORE ? &RESTORE
                                                                            : nullptr;
  // Job types other than backup and restore have no lists and always pass.
  if (members == nullptr) return std::string();
  const json::Value& source = definition.source_document();
  std::string found = unknown_in(source, "source", members->source);
  // Entries are looked at only when the source's own members all pass. An unknown member in the
  // third entry is reported under "source/entries/2".
  if (found.empty() && source.is_object() && source.contains("entries") && source["entries"].is_array()) {
    const json::Value& entries = source["entries"];
    for (std::size_t i = 0; found.empty() && i < entries.size(); ++i) {
      found = unknown_in(entries[i], "source/entries/" + std::to_string(i), members->entry);
    }
  }
  if (found.empty()) found = unknown_in(definition.options_document(), "options", members->options);
  return found;
}
